// Finding the engine: its candidates, its version, languages and model folder, and the run's one model folder.

#include "app/core/tesseract_discovery.hpp"

#include <sys/stat.h>

#include "app/core/tesseract_bundle.hpp"
#include "app/core/tesseract_subprocess.hpp"
#include "base/dbg_log.hpp"
#include "base/strict_tokens.hpp"
#include "base/text_util.hpp"

namespace tesseract_subprocess {

namespace {

// Lines split at line feeds, a carriage return before the feed removed.
std::vector<std::string_view> split_lines(std::string_view s) {
    // A trailing line feed adds no empty last line, and empty input gives no lines. For example
    // "a\r\nb\n" gives "a" and "b". A '\r' is removed only when a feed follows it.
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < s.size()) {
        size_t nl = s.find('\n', start);
        const size_t end = nl == std::string_view::npos ? s.size() : nl;
        std::string_view line = s.substr(start, end - start);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// The parent folder as the engine search sees it: "tesseract" has the
// empty parent (the working folder), "/" and "" have none.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& p) {
    // Trailing slashes are stripped, but a lone "/" is kept, so "/usr/bin/" has the parent "/usr"
    // and "tesseract" has the empty path as its parent.
    std::string s = p.native();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (s.empty() || s == "/") return std::nullopt;
    return std::filesystem::path(s).parent_path();
}

bool is_dir(const std::filesystem::path& p) {
    // The error_code form makes a missing or unreadable path give false instead of throwing.
    std::error_code ec;
    return std::filesystem::is_directory(p, ec);
}

std::optional<std::filesystem::path> tessdata_beside(const std::filesystem::path& exe) {
    // Looks in the executable's folder and then in that folder's parent. For example,
    // /opt/t/bin/tesseract tries /opt/t/bin/tessdata and then /opt/t/tessdata. A bare name tries
    // "tessdata" in the working folder only.
    const auto parent = parent_of(exe);
    if (!parent) return std::nullopt;
    if (auto d = *parent / "tessdata"; is_dir(d)) return d;
    const auto grand = parent_of(*parent);
    if (!grand) return std::nullopt;
    if (auto d = *grand / "tessdata"; is_dir(d)) return d;
    return std::nullopt;
}

// One informational run of the engine (--version, --list-langs): its
// standard output, else its standard error, as text.
Result<std::string> engine_info(const std::filesystem::path& exe, const std::string& flag) {
    const std::string shown = text_util::display(exe);
    auto out = run_engine(exe, {flag});
    // A start failure keeps its own error with the command added; a non-zero exit becomes a plain
    // failure.
    if (!out) return std::unexpected(std::move(out.error()).context(fmt::format("run {} {}", shown, flag)));
    if (!out->status.success()) return fail("{} {} failed", shown, flag);
    return text_util::utf8_lossy(out->out.empty() ? out->err : out->out);
}

}  // namespace

std::string version_from_output(std::string_view text) {
    // Only the first line counts: its second whitespace word, with every leading 'v' removed, so
    // "tesseract v5.3.0" gives "5.3.0".
    const auto lines = split_lines(text);
    const std::string_view first = lines.empty() ? std::string_view{} : lines.front();
    const auto words = strict_tokens::split_ws(text_util::trim(first), 2);
    if (words.size() < 2) return "unknown";
    std::string_view v = words[1];
    while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
    // Nothing but "v"s: the word itself is all there is to show.
    return std::string(v.empty() ? words[1] : v);
}

std::vector<std::string> languages_from_output(std::string_view text) {
    std::vector<std::string> langs;
    for (auto line : split_lines(text)) {
        line = text_util::trim(line);
        // Every other trimmed line with no space is taken as a language code; duplicates are
        // dropped and first-seen order is kept.
        if (line.empty() || line.starts_with("List of") || line.find(' ') != std::string_view::npos) continue;
        bool seen = false;
        for (const auto& l : langs) seen = seen || l == line;
        if (!seen) langs.emplace_back(line);
    }
    return langs;
}

std::optional<std::filesystem::path> tessdata_from_list_heading(std::string_view text) {
    // For example, List of available languages in "/usr/share/tessdata/" (3): gives
    // /usr/share/tessdata, taking the text up to the last quote and stripping its trailing
    // slashes.
    static constexpr std::string_view head = "List of available languages in \"";
    for (auto line : split_lines(text)) {
        line = text_util::trim(line);
        if (!line.starts_with(head)) continue;
        const std::string_view rest = line.substr(head.size());
        const size_t close = rest.rfind('"');
        // Only the first heading line is used. An empty quoted name or a missing closing quote
        // gives nullopt without looking further.
        if (close == std::string_view::npos || close == 0) return std::nullopt;
        std::string dir(rest.substr(0, close));
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        return std::filesystem::path(dir);
    }
    return std::nullopt;
}

}  // namespace tesseract_subprocess

Result<TesseractSubprocess> TesseractSubprocess::try_at(const std::filesystem::path& candidate) {
    using namespace tesseract_subprocess;
    auto version_text = engine_info(candidate, "--version");
    // Without a version the candidate is rejected; a failing language list is tolerated further
    // down.
    if (!version_text) return std::unexpected(std::move(version_text.error()));

    // The language list also names the engine's own model folder, which is
    // where a distribution install keeps it (nowhere near the executable).
    auto langs_text = engine_info(candidate, "--list-langs");
    std::optional<std::filesystem::path> tessdata = tessdata_beside(candidate);
    // A folder beside the executable wins over the one the heading names, and the named one counts
    // only if it is a directory.
    if (!tessdata && langs_text) {
        if (auto named = tessdata_from_list_heading(*langs_text); named && is_dir(*named)) tessdata = *named;
    }
    if (!tessdata)
        return fail("Tesseract found at {} but no tessdata directory beside it", text_util::display(candidate));

    TesseractSubprocess t;
    t.exe_ = candidate;
    t.tessdata_ = std::move(*tessdata);
    t.version_ = version_from_output(*version_text);
    t.name_ = "Tesseract " + t.version_;
    // A failing language list leaves the list empty; the engine still counts.
    if (langs_text) t.languages_ = languages_from_output(*langs_text);
    return t;
}

namespace tesseract_subprocess {

std::optional<EngineDescriptor> discover() {
    // On this platform this always fails, so the only effect is a debug log entry before the
    // search goes on.
    if (auto bundle = tesseract_bundle::ensure_extracted(); !bundle)
        dbg_logf("tesseract_bundle::ensure_extracted failed (falling back to system tesseract): {}",
                 bundle.error().full());

    // Candidates are tried in this order: TESSERACT_PATH, the two program-files installs, a
    // "tesseract" folder beside this program, then the search path. The first that exists and
    // passes try_at wins.
    std::vector<std::filesystem::path> candidates;
    std::string v;
    if (text_util::env_unicode("TESSERACT_PATH", v)) candidates.emplace_back(v);
    if (text_util::env_unicode("PROGRAMFILES", v))
        candidates.push_back(std::filesystem::path(v) / "Tesseract-OCR" / "tesseract.exe");
    if (text_util::env_unicode("PROGRAMFILES(X86)", v))
        candidates.push_back(std::filesystem::path(v) / "Tesseract-OCR" / "tesseract.exe");
    {
        std::error_code ec;
        // A failed read of /proc/self/exe just skips that candidate.
        const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec) {
            if (auto dir = parent_of(self)) candidates.push_back(*dir / "tesseract" / "tesseract.exe");
        }
    }
    // The bare name is admitted only through the absolute folders of the
    // executable search path, never from the working folder.
    if (auto found = process::find_on_search_path("tesseract")) candidates.push_back(std::move(*found));

    for (const auto& c : candidates) {
        struct stat st {};
        // This only filters out paths that do not exist; every existing candidate is still run by
        // try_at until one passes.
        if (::stat(c.c_str(), &st) != 0) continue;
        auto engine = TesseractSubprocess::try_at(c);
        if (!engine) continue;
        EngineDescriptor d;
        d.name = engine->name();
        d.version = engine->version();
        d.exe_path = engine->exe();
        d.languages.assign(engine->languages().begin(), engine->languages().end());
        d.tessdata = engine->tessdata();
        // The engine is moved into the shared pointer only after its fields have been copied into
        // the descriptor.
        d.engine = std::make_shared<const TesseractSubprocess>(std::move(*engine));
        return d;
    }
    return std::nullopt;
}

void settle_model_folder(EngineDescriptor& d) {
    // Nothing changes when there is no model folder or when this user can already write to it.
    if (d.tessdata.empty() || tesseract_bundle::folder_writable(d.tessdata)) return;
    const auto* sub = dynamic_cast<const TesseractSubprocess*>(d.engine.get());
    // On failure the descriptor is left exactly as it was. On success only the model folder is
    // switched: exe_path still names the original engine.
    auto copy = tesseract_bundle::link_engine_copy(d.exe_path, d.tessdata);
    if (!copy) {
        dbg_logf("settle_model_folder failed: {}", copy.error().full());
        return;
    }
    dbg_logf("settle_model_folder: {} is read-only, models from {}", text_util::display(d.tessdata),
             text_util::display(copy->tessdata));
    d.tessdata = copy->tessdata;
    // An engine of another type keeps running with its old folder, and only `d.tessdata` changes.
    if (sub) d.engine = std::make_shared<const TesseractSubprocess>(sub->with_tessdata(copy->tessdata));
}

}  // namespace tesseract_subprocess
