// libFuzzer target: the readers of the engine's outputs on one text: the
// version line, the language list and its heading, the orientation report,
// and tables found in the lines of hOCR. Languages are listed once each and
// hold no space; the orientation is a whole number of degrees below 360;
// every table row has a cell and the table's digest is that of its cells.

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "app/core/preprocess.hpp"
#include "app/core/tables.hpp"
#include "app/core/tesseract_subprocess.hpp"
#include "base/sha256.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (tesseract_subprocess::version_from_output(text).empty()) std::abort();
    const auto langs = tesseract_subprocess::languages_from_output(text);
    if (std::set<std::string>(langs.begin(), langs.end()).size() != langs.size()) std::abort();
    for (const auto& l : langs)
        if (l.empty() || l.find_first_of(" \n") != std::string::npos) std::abort();
    (void)tesseract_subprocess::tessdata_from_list_heading(text);
    for (const int32_t r : {preprocess::parse_rotate(text, ""), preprocess::parse_rotate("", text)})
        if (r < 0 || r >= 360) std::abort();

    const auto lines = tesseract_subprocess::parse_hocr_lines(text);
    for (const auto& t : tables::detect_from_lines(0, lines)) {
        std::string joined;
        for (size_t r = 0; r < t.cells.size(); ++r) {
            if (t.cells[r].empty()) std::abort();
            if (r) joined += '\n';
            for (size_t c = 0; c < t.cells[r].size(); ++c) joined += (c ? "\t" : "") + t.cells[r][c];
        }
        if (t.sha256_hex != sha256_hex(std::string_view(joined))) std::abort();
        (void)tables::to_json(t);
        (void)tables::to_csv(t);
    }
    return 0;
}
