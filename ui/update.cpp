/*
 * Keeps the About window's settings file, appends to a diagnostics log, asks the installation's
 * HTTPS site for the newest version and posts feature requests. Settings travel as key=value text:
 * parse_settings and settings_text convert between text and struct, load_settings reads with a
 * size cap, and save_settings replaces the file through a temporary file. Both network tasks build
 * a curl command line, run it through process::run and judge its output. The version check
 * validates the returned text and compares it numerically. The feature request writes its JSON
 * body to a private temporary file and reads the HTTP status that curl appends, logging details of
 * a failure to diagnostics.log while the caller gets only Sent or Failed.
 */
#include "ui/update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <vector>

#include "base/config_dir.hpp"
#include "base/dbg_log.hpp"
#include "base/files.hpp"
#include "base/kept_files.hpp"
#include "base/installation.hpp"
#include "base/process.hpp"
#include "base/temp_files.hpp"
#include "base/text_util.hpp"

namespace fs = std::filesystem;

namespace update {

namespace {

// The prefix that read_status_marker searches for; it must match the literal "HTTP_STATUS:" in the
// -w argument built in submit_feature_request.
constexpr std::string_view kStatusMarker = "HTTP_STATUS:";

// The site's scheme and host from the installation, when it names an
// HTTPS address: what the user typed never travels in clear.
std::optional<std::string> site_base_url() {
    auto s = installation::load();
    if (!s.site_base_url) return std::nullopt;
    const std::string& url = *s.site_base_url;
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size()) return std::nullopt;
    for (size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return std::nullopt;
    return url;
}

// An optional certificate bundle from the installation; when present, both curl calls add --cacert
// with it.
std::optional<fs::path> ca_bundle() { return installation::load().ca_bundle; }

// Writes the request body into the file reserved for it.
Result<void> write_body(const fs::path& path, std::string_view body) {
    // There is no O_CREAT, so the file must already exist, as reserved by temp_files::reserve;
    // O_NOFOLLOW refuses a symbolic link at the path, and O_TRUNC empties any leftovers.
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail_errno(errno, fmt::format("open {}", text_util::display(path)));
    // errno from a failed write is captured before close can overwrite it; a close error is
    // reported only when the write itself succeeded.
    int err = write_all(fd, body) ? 0 : errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (err) return fail_errno(err, fmt::format("write {}", text_util::display(path)));
    return {};
}

// The innermost message of an error: the operating system's own text.
std::string os_text(const Error& e) { return e.messages().back(); }

}  // namespace

// ---- settings.ini ----

namespace {
// Upper bound in bytes for reading settings.ini, here 65536.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;
}  // namespace

// Lines are split on \n with one trailing \r removed, so Windows line ends read the same. Blank
// lines, lines starting with # and lines without = are skipped. Unknown keys are ignored, and a
// repeated key keeps its last value. Example: "check_updates_weekly = Yes" leaves false, because
// only the exact lowercase values 1, true, yes and on count.
Settings parse_settings(std::string_view text) {
    Settings s;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // On a last line without a newline, start becomes text.size() + 1, which ends the loop.
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = text_util::trim(line);
        if (line.empty() || line.front() == '#') continue;
        // The split is at the first =, so a value may itself contain =.
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = text_util::trim(line.substr(0, eq));
        const std::string_view value = text_util::trim(line.substr(eq + 1));
        if (key == "check_updates_weekly") {
            s.check_updates_weekly = value == "1" || value == "true" || value == "yes" || value == "on";
        } else if (key == "last_check") {
            s.last_check = std::string(value);
        } else if (key == "display_timezone") {
            s.display_timezone = std::string(value);
        }
    }
    return s;
}

std::string settings_text(const Settings& s) {
    // check_updates_weekly is always written, as true or false; the optional keys are written only
    // when set. Values without line breaks or surrounding spaces therefore come back unchanged
    // through parse_settings.
    std::string out = fmt::format("check_updates_weekly={}\n", s.check_updates_weekly ? "true" : "false");
    if (s.last_check) out += fmt::format("last_check={}\n", *s.last_check);
    if (s.display_timezone) out += fmt::format("display_timezone={}\n", *s.display_timezone);
    return out;
}

Settings load_settings() {
    // Three short lines when this program wrote it; a longer file is broken.
    const auto text = read_regular_file(torvanel_config_dir() / "settings.ini", kMaxSettingsBytes);
    // Whatever read_regular_file refuses, including a file over the size cap, falls back to the
    // defaults, as does text that is not valid UTF-8.
    if (!text || !text_util::is_valid_utf8(*text)) return Settings{};
    return parse_settings(*text);
}

Result<void> save_settings(const Settings& settings) {
    const fs::path path = torvanel_config_dir() / "settings.ini";
    const fs::path dir = path.parent_path();
    std::error_code ec;
    if (!dir.empty()) {
        // Creates the configuration folder on the first save; an error here stops the save before
        // any file is made.
        fs::create_directories(dir, ec);
        if (ec) return fail_errno(ec.value(), fmt::format("create folder {}", text_util::display(dir)));
    }

    // A new file beside the old one, put in its place once complete, so that
    // an interrupted save leaves either the old or the new content; never
    // over the evidence or another file the program keeps, moved there.
    const kept_files::Snapshot kept = kept_files::session().snapshot_besides(path);
    fs::path tmp;
    const int fd = create_beside(path, tmp);
    if (fd < 0) return fail_errno(errno, fmt::format("create {}", text_util::display(tmp)));

    // Keep the permission bits of the file being replaced.
    struct stat old {};
    // Applies only when the old path is a regular file. The 07777 mask keeps the permission,
    // setuid, setgid and sticky bits and drops the file-type bits.
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(fd, old.st_mode & 07777);

    const std::string text = settings_text(settings);
    const std::string shown = text_util::display(path);
    int err = 0;
    // fsync runs before the move so the content is on disk before it replaces the old file. On any
    // failure the temporary file is unlinked and the old settings stay.
    if (!write_all(fd, text) || ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        return fail_errno(err, fmt::format("write settings file {}", shown));
    }
    const auto refuse = [&](const fs::path& moved_out) { return kept.refusal(moved_out, path); };
    // move_into_place puts tmp over path; its error gets the same context text as a write failure.
    if (auto moved = move_into_place(tmp, path, refuse, shown); !moved)
        return std::unexpected(std::move(moved.error()).context(fmt::format("write settings file {}", shown)));
    return {};
}

// ---- diagnostics.log ----

void log_diagnostic(std::string_view message) {
    const fs::path path = torvanel_config_dir() / "diagnostics.log";
    std::error_code ec;
    // A failure to create the folder is ignored; the append below then fails, and its result is
    // discarded as well.
    if (!path.parent_path().empty()) fs::create_directories(path.parent_path(), ec);
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // One write per line, so concurrent appends stay whole; a link, a FIFO
    // or anything but a file of our own at the path gets nothing.
    const std::string line = fmt::format("[{}] {}\n", secs < 0 ? 0 : secs, message);
    (void)append_to_own_log(path, line, 0666);
}

// ---- version check ----

std::optional<std::string> validate_version(std::string_view text) {
    // Accepts trimmed text of at most 32 bytes. A leading v is dropped, and the rest must start
    // with a digit and hold only ASCII letters, digits, dots and hyphens. Example: "
    // v1.2.3-beta\n" gives "1.2.3-beta", while "v", "1 2" and "<html>" give nothing.
    std::string_view t = text_util::trim(text);
    if (t.empty() || t.size() > 32) return std::nullopt;
    if (t.find_first_of("\n\r <>/") != std::string_view::npos) return std::nullopt;
    if (t.front() == 'v') t.remove_prefix(1);
    // A leading digit is required after the optional v, so "v.1" or "beta" is refused.
    if (t.empty() || t.front() < '0' || t.front() > '9') return std::nullopt;
    for (const char c : t) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                        c == '-';
        if (!ok) return std::nullopt;
    }
    return std::string(t);
}

namespace {
// The numeric pieces of a version text; empty and out-of-range pieces are dropped.
std::vector<uint32_t> version_numbers(std::string_view v) {
    std::vector<uint32_t> out;
    size_t i = 0;
    // Each pass reads one run of digits starting at i and then skips the single character after
    // it, so any non-digit separates numbers. Example: "1.10-rc2" gives 1, 10, 2; "4294967296.1"
    // gives only 1, because the first piece overflows.
    while (i <= v.size()) {
        size_t j = i;
        while (j < v.size() && v[j] >= '0' && v[j] <= '9') ++j;
        if (j > i) {
            uint64_t n = 0;
            bool overflow = false;
            for (size_t k = i; k < j; ++k) {
                n = n * 10 + static_cast<uint64_t>(v[k] - '0');
                // Stopping once the value passes UINT32_MAX keeps n from wrapping on long digit
                // runs; the piece is dropped, not clamped.
                if (n > UINT32_MAX) {
                    overflow = true;
                    break;
                }
            }
            if (!overflow) out.push_back(static_cast<uint32_t>(n));
        }
        i = j + 1;
    }
    return out;
}
}  // namespace

// Compares piece by piece, treating missing pieces as 0, so "1.2" equals "1.2.0" and "1.10" is
// greater than "1.9". Letters are ignored: "2.0-rc1" against "2.0" compares 2,0,1 with 2,0,0 and
// is therefore greater.
bool version_gt(std::string_view a, std::string_view b) {
    const auto na = version_numbers(a);
    const auto nb = version_numbers(b);
    const size_t len = std::max(na.size(), nb.size());
    for (size_t i = 0; i < len; ++i) {
        const uint32_t x = i < na.size() ? na[i] : 0;
        const uint32_t y = i < nb.size() ? nb[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

// Fetches <site>/pages/version/<product_id>.txt with curl set to run silently, fail on HTTP
// errors, follow redirects, stop after 8 seconds and refuse bodies above 256 bytes. A failure to
// run, an unsuccessful exit or a body that validate_version rejects becomes Failed. An update is
// offered only when the server's version is strictly greater than current_version.
CheckResult check_version_only(const std::string& product_id, const std::string& current_version) {
    const auto site = site_base_url();
    if (!site) return CheckResult::not_configured();
    const std::string url = *site + fmt::format("/pages/version/{}.txt", product_id);
    const std::string agent = fmt::format("{}/{}", product_id, current_version);
    std::vector<std::string> args = {"-sfL", "--max-time", "8", "--max-filesize", "256", "-A", agent};
    if (const auto ca = ca_bundle()) {
        args.push_back("--cacert");
        args.push_back(ca->string());
    }
    args.push_back(url);

    const auto run = process::run("curl", args);
    if (!run || !run->status.success()) return CheckResult::failed();
    // The output is converted with utf8_lossy; validate_version then admits only ASCII, so any
    // other text fails.
    const auto version = validate_version(text_util::utf8_lossy(run->out));
    if (!version) return CheckResult::failed();
    if (version_gt(*version, current_version)) return CheckResult::update_available(*version);
    return CheckResult::up_to_date();
}

CheckResult check_now(const std::string& product_id, const std::string& current_version) {
    // Gives exactly what check_version_only gives.
    return check_version_only(product_id, current_version);
}

// ---- feature requests ----

std::string json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    text_util::append_json_escaped(out, text, text_util::JsonControls::unicode_escapes);
    return out;
}

std::string feature_request_body(std::string_view product_id, std::string_view version, std::string_view email,
                                 std::string_view request) {
    // Each field is escaped, so quotes or line breaks the user typed cannot end a string early;
    // the result is a single JSON object of four strings.
    return fmt::format(R"({{"product":"{}","version":"{}","email":"{}","request":"{}"}})", json_escape(product_id),
                       json_escape(version), json_escape(email), json_escape(request));
}

std::optional<uint32_t> read_status_marker(std::string_view out) {
    // rfind takes the last marker, because the response body printed before it could contain the
    // same text.
    const size_t at = out.rfind(kStatusMarker);
    if (at == std::string_view::npos) return std::nullopt;
    // Spaces around the number and one leading + are accepted. Any other non-digit, an empty rest
    // or a value above UINT32_MAX gives nothing. Example: "okHTTP_STATUS:201" gives 201, and
    // "HTTP_STATUS:000" gives 0.
    std::string_view rest = text_util::trim(out.substr(at + kStatusMarker.size()));
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    uint64_t n = 0;
    for (const char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
        if (n > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(n);
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                           static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
                    // C1 controls U+0080..U+009F.
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
                    // Skips the continuation byte already written as part of the escape.
                    ++i;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

// Checks the site first, then writes the JSON body to a reserved file and passes it to curl as
// --data-binary @path, so the user's text never appears on a command line. The file is removed
// right after curl returns, whatever the outcome. Only an HTTP status from 200 to 299 counts as
// Sent. A failure logs curl's exit, the status, the body's size and curl's stderr, but not the
// body itself.
SubmitResult submit_feature_request(const std::string& product_id, const std::string& version,
                                    const std::string& email, const std::string& request) {
    const std::string body = feature_request_body(product_id, version, email, request);
    const std::string agent = fmt::format("{}/{}", product_id, version);
    const auto site = site_base_url();
    if (!site) {
        log_diagnostic("feature-request: no HTTPS SITE_BASE_URL in the installation settings");
        return SubmitResult::Failed;
    }

    // The body holds what the user typed: a file of our own, created
    // exclusively and readable by us alone.
    auto reserved = temp_files::reserve("torvanel-feature", {".json"});
    if (!reserved) {
        log_diagnostic(fmt::format("feature-request body-tempfile write failed: {}", os_text(reserved.error())));
        return SubmitResult::Failed;
    }
    const fs::path body_path = reserved->paths.front();
    // A failed write removes the reserved file before returning.
    if (auto written = write_body(body_path, body); !written) {
        ::unlink(body_path.c_str());
        log_diagnostic(fmt::format("feature-request body-tempfile write failed: {}", os_text(written.error())));
        return SubmitResult::Failed;
    }

    // -sS hides progress but keeps errors on stderr, which the failure log quotes. Unlike the
    // version check there is no -f, so an HTTP error response still yields a status through -w.
    std::vector<std::string> args = {"-sS",
            "--max-time",
            "30",
            "-X",
            "POST",
            "-H",
            "Content-Type: application/json",
            "-w",
            "HTTP_STATUS:%{http_code}",
            "-A",
            agent,
            "--data-binary",
            "@" + body_path.string()};
    if (const auto ca = ca_bundle()) {
        args.push_back("--cacert");
        args.push_back(ca->string());
    }
    args.push_back(*site + "/api/feature-request.php");

    const auto run = process::run("curl", args);
    std::error_code ec;
    // The body file is removed before the result is examined, so no path after curl leaves it
    // behind; a removal error is ignored.
    fs::remove(body_path, ec);

    if (!run) {
        log_diagnostic(fmt::format("feature-request curl spawn failed: {}", os_text(run.error())));
        return SubmitResult::Failed;
    }
    const std::string out = text_util::utf8_lossy(run->out);
    const std::string err = text_util::utf8_lossy(run->err);
    const auto status = read_status_marker(out);
    // A missing or unreadable marker, as when curl fails before any response, falls through to the
    // log with status 0.
    if (status && *status >= 200 && *status <= 299) return SubmitResult::Sent;

    // The exit is shown as Some(code) when curl exited normally and as None otherwise.
    const std::string exit = run->status.exited ? fmt::format("Some({})", run->status.code) : "None";
    log_diagnostic(fmt::format("feature-request: exit={} http_status={} body_bytes={} stderr={}", exit,
                               status.value_or(0), body.size(), debug_quoted(text_util::trim(err))));
    return SubmitResult::Failed;
}

}  // namespace update
