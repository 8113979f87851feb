// libFuzzer target: the report's reader of audit entries on a file holding
// the input gives exactly the entries a plain split at line feeds finds.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/audit/audit_log.hpp"
#include "app/export/writers.hpp"
#include "base/text_util.hpp"

namespace {

// A function-local static makes the folder once per run, and every input reuses the same file
// path. The run aborts if the folder cannot be made.
const std::filesystem::path& file() {
    static const std::filesystem::path p = [] {
        char dir[] = "/dev/shm/fuzz-audit-reader-XXXXXX";
        if (!::mkdtemp(dir)) std::abort();
        return std::filesystem::path(dir) / "audit.jsonl";
    }();
    return p;
}

}  // namespace

// O_TRUNC replaces the previous input. A short write aborts the run, so a partial file cannot
// produce a false mismatch.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const int fd = ::open(file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size())) std::abort();
    ::close(fd);
    std::vector<AuditEntry> want;
    // The expected list comes from splitting at '\n', trimming each line and keeping only the
    // non-empty lines that parse. A last line with no line feed counts too. The reader must give
    // the same entries in the same order.
    for (std::string_view rest = text; !rest.empty();) {
        const size_t nl = rest.find('\n');
        const std::string_view line = text_util::trim(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.empty()) continue;
        if (auto e = audit_log::parse_entry(line)) want.push_back(std::move(*e));
    }
    if (view_export::read_audit_entries(file()) != want) std::abort();
    return 0;
}
