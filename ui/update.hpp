#pragma once
// The About window's settings file, the diagnostics log, the version check
// and the feature request (both sent through the curl command line).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

// The three persistent settings of "settings.ini".
struct Settings {
    bool check_updates_weekly = false;
    std::optional<std::string> last_check;
    // IANA identifier; the empty text stands for the system's local zone.
    std::optional<std::string> display_timezone;

    bool operator==(const Settings&) const = default;
};

// Outcome of one version check.
struct CheckResult {
    // NotConfigured: the installation names no HTTPS site to ask.
    enum class Kind : uint8_t { UpToDate, UpdateAvailable, Failed, NotConfigured };
    Kind kind = Kind::Failed;
    std::string version;  // the server's normalised version, for UpdateAvailable only

    static CheckResult up_to_date() { return {Kind::UpToDate, {}}; }
    static CheckResult update_available(std::string v) { return {Kind::UpdateAvailable, std::move(v)}; }
    static CheckResult failed() { return {Kind::Failed, {}}; }
    static CheckResult not_configured() { return {Kind::NotConfigured, {}}; }
    bool operator==(const CheckResult&) const = default;
};

// Outcome of one feature request.
enum class SubmitResult : uint8_t { Sent = 0, Failed = 1 };

namespace update {

// Reads "settings.ini" in the configuration folder; defaults when it is
// missing, unreadable or not UTF-8.
Settings load_settings();
// Writes the whole file (through a temporary file and a rename).
Result<void> save_settings(const Settings& settings);
// Appends "[{unix seconds}] {message}\n" to "diagnostics.log"; never fails.
void log_diagnostic(std::string_view message);

// The file's text as read and as written.
Settings parse_settings(std::string_view text);
std::string settings_text(const Settings& settings);

// Runs one check on the calling thread (blocks up to curl's time limit).
CheckResult check_now(const std::string& product_id, const std::string& current_version);
CheckResult check_version_only(const std::string& product_id, const std::string& current_version);
// The normalised version text, or nothing when `text` is not acceptable.
std::optional<std::string> validate_version(std::string_view text);
// True when version `a` is numerically greater than `b`.
bool version_gt(std::string_view a, std::string_view b);

// Posts the request to the maker's site; blocks up to curl's time limit.
SubmitResult submit_feature_request(const std::string& product_id, const std::string& version,
                                    const std::string& email, const std::string& request);
// JSON string escaping, without the surrounding quotes.
std::string json_escape(std::string_view text);
// The one-line JSON body of a feature request.
std::string feature_request_body(std::string_view product_id, std::string_view version, std::string_view email,
                                 std::string_view request);
// The number after the last "HTTP_STATUS:" in curl's output, when readable.
std::optional<uint32_t> read_status_marker(std::string_view out);
// A text in quoted debug form: "a\"b\n\u{1b}".
std::string debug_quoted(std::string_view text);

}  // namespace update
