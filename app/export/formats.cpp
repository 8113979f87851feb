/*
 * Maps each export format to its id, label, extension and file-name suffix, and formats the small
 * values the renderers share: shortened digests, kilobytes, fixed decimals and UTC timestamps. It
 * also escapes text for CSV, HTML and XML. Every write_* function renders the whole output into
 * memory first and only then hands the bytes to replace_file, so a render failure leaves the
 * target untouched. replace_file checks the target against the kept-files snapshot and its file
 * type, writes a temporary file beside it, syncs it and moves it into place, checking again
 * whatever sits at the target at that moment. write_format is the single dispatch from a format to
 * its writer.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "app/export/utf8_walk.hpp"
#include "app/export/writers.hpp"
#include "base/files.hpp"
#include "base/kept_files.hpp"
#include "base/text_util.hpp"

namespace view_export {

namespace {

// One row of kInfo: the format's stable id, the label shown to the user, the file extension
// without its dot, and a suffix appended to the default stem.
struct FormatInfo {
    std::string_view id, label, extension, suffix;
};

// Indexed by the enum's value, so the rows must stay in the same order as ExportFormat's
// enumerators.
constexpr FormatInfo kInfo[] = {
    {"txt", "Plain text", "txt", ""},
    {"csv", "CSV summary", "csv", ""},
    {"json", "JSON", "json", ""},
    {"hocr", "hOCR", "hocr", ""},
    {"edrm-xml", "EDRM XML", "xml", ""},
    {"searchable-pdf", "Searchable PDF", "pdf", "-searchable"},
    {"signed-report", "Signed forensic report", "pdf", "-report"},
};

const FormatInfo& info(ExportFormat f) { return kInfo[static_cast<std::size_t>(f)]; }

}  // namespace

std::string_view id(ExportFormat f) { return info(f).id; }
std::string_view label(ExportFormat f) { return info(f).label; }
std::string_view extension(ExportFormat f) { return info(f).extension; }
std::string_view name_suffix(ExportFormat f) { return info(f).suffix; }

// One source "scan.pdf" exported as SearchablePdf gives "scan-searchable.pdf". Zero sources keep
// the fixed stem, and two or more get the batch stem.
std::string default_file_name(Sources sources, ExportFormat f) {
    std::string stem = "torvanel-ocr";
    if (sources.size() > 1) {
        stem = "torvanel-ocr-batch";
    } else if (sources.size() == 1) {
        const std::string s = sources[0].path.stem().native();
        // A stem that is empty or not valid UTF-8 falls back to the fixed stem, so the name is
        // always showable text.
        if (!s.empty() && text_util::is_valid_utf8(s)) stem = s;
    }
    return fmt::format("{}{}.{}", stem, name_suffix(f), extension(f));
}

// Keeps texts of up to 15 characters whole and shortens longer ones to their first 10 and last 6
// characters around an ellipsis. A 64-character hex digest becomes 10 + 1 + 6 = 17 characters.
std::string short_sha(std::string_view digest) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < digest.size();) {
        utf8::next(digest, i);
        ++chars;
    }
    if (chars <= 15) return std::string(digest);
    // Digests are ASCII; other texts are cut at character boundaries.
    std::size_t head = 0;
    for (int k = 0; k < 10; ++k) utf8::next(digest, head);
    std::size_t tail = 0, skipped = 0;
    // Moves tail past all but the last 6 characters; with 64 characters it skips 58.
    while (skipped < chars - 6) {
        utf8::next(digest, tail);
        ++skipped;
    }
    return fmt::format("{}\u2026{}", digest.substr(0, head), digest.substr(tail));
}

std::string size_kb(std::uint64_t bytes) {
    // The 0.1 floor makes an empty or tiny file show as "0.1" rather than "0.0"; 1536 bytes gives
    // "1.5".
    const double kb = std::max(static_cast<double>(bytes) / 1024.0, 0.1);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", kb);
    return buf;
}

std::string fixed(float v, int decimals) {
    // NaN and the infinities get fixed spellings instead of what the C library's printf would
    // choose.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // glibc prints the exact binary value, rounding ties to even.
    char buf[128];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, static_cast<double>(v));
    return buf;
}

// Formats in UTC through gmtime_r and always ends with a +00:00 offset.
std::string rfc3339(std::int64_t unix_seconds, std::uint32_t nanos) {
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // The fraction uses the shortest of 3, 6 or 9 digits that holds the value exactly. 500000000
    // ns gives ".500", 2000 ns gives ".000002" and 1500 ns gives ".000001500"; zero nanos omits
    // the fraction.
    if (nanos != 0) {
        if (nanos % 1000000 == 0)
            out += fmt::format(".{:03}", nanos / 1000000);
        else if (nanos % 1000 == 0)
            out += fmt::format(".{:06}", nanos / 1000);
        else
            out += fmt::format(".{:09}", nanos);
    }
    out += "+00:00";
    return out;
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    std::int64_t secs = ns / 1000000000;
    std::int64_t rem = ns % 1000000000;
    // C++ division truncates toward zero, so a time before the epoch is floored here: -1 ns
    // becomes secs -1 and rem 999999999, which is 23:59:59.999999999 of the previous day.
    if (rem < 0) {
        rem += 1000000000;
        --secs;
    }
    return rfc3339(secs, static_cast<std::uint32_t>(rem));
}

// Quotes a field only when it holds a comma, quote, CR or LF, and doubles inner quotes, so a"b
// becomes "a""b".
std::string csv_escape(std::string_view text) {
    if (text.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

namespace {

// Decodes text one code point at a time. The entity callback returns a replacement string, an
// empty string to drop the character, or nullptr to copy it re-encoded. NUL code points are always
// dropped.
template <class Entity>
std::string escape_with(std::string_view text, Entity entity) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = utf8::next(text, i);
        if (const char* e = entity(c)) {
            out += e;
        } else if (c != 0) {
            utf8::append(out, c);
        }
    }
    return out;
}

}  // namespace

// Replaces the five HTML-special characters with entities and drops characters that
// utf8::xml_forbidden rejects.
std::string html_escape(std::string_view text) {
    return escape_with(text, [](char32_t c) -> const char* {
        switch (c) {
            case '&': return "&amp;";
            case '<': return "&lt;";
            case '>': return "&gt;";
            case '"': return "&quot;";
            case '\'': return "&#39;";
            default: return utf8::xml_forbidden(c) ? "" : nullptr;
        }
    });
}

// Works like html_escape but uses &apos;. It also drops every C0 control except tab and newline,
// so carriage return is dropped too.
std::string xml_escape(std::string_view text) {
    return escape_with(text, [](char32_t c) -> const char* {
        switch (c) {
            case '"': return "&quot;";
            case '&': return "&amp;";
            case '\'': return "&apos;";
            case '<': return "&lt;";
            case '>': return "&gt;";
            case '\t':
            case '\n': return nullptr;
            default: return (c < 0x20 || utf8::xml_forbidden(c)) ? "" : nullptr;
        }
    });
}

// Appends one self-closing Tag element indented by ten spaces, with each attribute value
// XML-escaped.
void write_tag(std::string& out, std::string_view name, std::string_view data_type, std::string_view value) {
    out += "          <Tag TagName=\"";
    out += xml_escape(name);
    out += "\" TagDataType=\"";
    out += xml_escape(data_type);
    out += "\" TagValue=\"";
    out += xml_escape(value);
    out += "\" />\n";
}

namespace {

// "{what}: {the system's message}" as one line, so that the user sees why.
std::unexpected<Error> os_failure(int err, const std::string& what) {
    return fail("{}: {}", what, Error::from_errno(err).outermost());
}

}  // namespace

// Never opens the target itself for writing: the bytes go to a temporary file that is then moved
// over it. Any refusal or system failure returns an error naming the displayed path.
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes) {
    const std::string shown = text_util::display(target);
    // Never the evidence of this run or a file the program keeps.
    const kept_files::Snapshot kept = kept_files::session().snapshot();
    // The pre-write check passes the target as both paths; the later check in refuse passes the
    // moved-out path instead.
    if (auto refused = kept.refusal(target, target)) return fail(std::move(*refused));
    // Only a regular file the user may write is replaced; a device, a FIFO
    // or a socket is never opened.
    struct stat old {};
    const bool existed = ::stat(target.c_str(), &old) == 0;
    if (existed) {
        if (!S_ISREG(old.st_mode)) return fail("refusing to overwrite {}: it is not a regular file", shown);
        // AT_EACCESS checks with the effective user and group, the same ones the write would use.
        if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
            return os_failure(errno, fmt::format("write {}", shown));
    }
    std::filesystem::path tmp;
    const int fd = create_beside(target, tmp);
    if (fd < 0) return os_failure(errno, fmt::format("create {}", shown));
    // Failure path once the temporary file exists: closes it and removes it, so no partial file is
    // left beside the target.
    const auto abandon = [&](int err, std::string what) -> Result<void> {
        ::close(fd);
        ::unlink(tmp.c_str());
        return os_failure(err, what);
    };
    // The new file keeps the permission bits of the one it replaces.
    if (existed && ::fchmod(fd, old.st_mode & 0777) != 0) return abandon(errno, fmt::format("create {}", shown));
    if (!write_all(fd, bytes)) return abandon(errno, fmt::format("write {}", shown));
    // Syncs before the move, so the new contents are on disk before they can take the old file's
    // place.
    if (::fsync(fd) != 0) return abandon(errno, fmt::format("write {}", shown));
    if (::close(fd) != 0) {
        // Saves errno first because unlink may overwrite it.
        const int err = errno;
        ::unlink(tmp.c_str());
        return os_failure(err, fmt::format("write {}", shown));
    }
    // The file at the target when the new one takes its place is looked at
    // once it is out of the way, so that a file put there while the new one
    // was written is refused too: a kept file or anything but a regular
    // file goes back to its place, untouched.
    const auto refuse = [&](const std::filesystem::path& moved_out) -> std::optional<std::string> {
        struct stat there {};
        if (::stat(moved_out.c_str(), &there) == 0 && !S_ISREG(there.st_mode))
            return fmt::format("refusing to overwrite {}: it is not a regular file", shown);
        return kept.refusal(moved_out, target, true);
    };
    if (auto moved = move_into_place(tmp, target, refuse, shown); !moved) return moved;
    // The rename itself reaches the disk with the folder.
    std::filesystem::path folder = target.parent_path();
    // A bare file name has an empty parent, which means the current directory.
    if (folder.empty()) folder = ".";
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that can't be opened or synced does not turn the export into an error, because the
    // file is already in place.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

// Builds a one-off snapshot from the given paths and applies the same refusal replace_file uses. A
// path for which identity_at returns nothing is left out.
Result<void> refuse_overwrite(const std::filesystem::path& target, std::span<const std::filesystem::path> kept) {
    kept_files::Snapshot snap;
    for (const auto& k : kept)
        if (auto id = kept_files::identity_at(k, true)) snap.files.push_back(kept_files::Kept{std::move(*id), k, {}, {}});
    if (auto refused = snap.refusal(target, target)) return fail(std::move(*refused));
    return {};
}

Result<void> write_txt(Sources sources, const std::filesystem::path& target) {
    return replace_file(target, render_txt(sources));
}
Result<void> write_csv(Sources sources, const std::filesystem::path& target) {
    return replace_file(target, render_csv(sources));
}
Result<void> write_json(Sources sources, const std::filesystem::path& target) {
    // JSON and EDRM XML are stamped with the current time, so two exports of the same results
    // differ.
    return replace_file(target, render_json(sources, std::chrono::system_clock::now()));
}
Result<void> write_hocr(Sources sources, const std::filesystem::path& target) {
    return replace_file(target, render_hocr(sources));
}
Result<void> write_edrm_xml(Sources sources, const std::filesystem::path& target) {
    return replace_file(target, render_edrm_xml(sources, std::chrono::system_clock::now()));
}
Result<void> write_searchable_pdf(Sources sources, const std::filesystem::path& target) {
    auto pdf = render_searchable_pdf(sources);
    // A failed render returns its error before replace_file runs, so the target is not touched.
    if (!pdf) return std::unexpected(std::move(pdf.error()));
    return replace_file(target, *pdf);
}
Result<void> write_signed_report(const ReportContext& ctx, Sources sources, const std::filesystem::path& target) {
    auto pdf = render_signed_report(ctx, sources, std::chrono::system_clock::now());
    if (!pdf) return std::unexpected(std::move(pdf.error()));
    return replace_file(target, *pdf);
}

Result<void> write_format(ExportFormat f, const ReportContext& ctx, Sources sources,
                          const std::filesystem::path& target) {
    switch (f) {
        case ExportFormat::PlainText: return write_txt(sources, target);
        case ExportFormat::CsvSummary: return write_csv(sources, target);
        case ExportFormat::Json: return write_json(sources, target);
        case ExportFormat::Hocr: return write_hocr(sources, target);
        case ExportFormat::EdrmXml: return write_edrm_xml(sources, target);
        case ExportFormat::SearchablePdf: return write_searchable_pdf(sources, target);
        case ExportFormat::SignedReport: return write_signed_report(ctx, sources, target);
    }
    // Reached only for a value outside the named enumerators, such as one cast from an integer.
    return fail("unknown export format");
}

}  // namespace view_export
