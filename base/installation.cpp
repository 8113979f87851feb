/*
 * Reads the installation's settings from a line-based KEY = value file, and the audit signing seed
 * from the key file those settings name. load() splits the text into lines, trims them, skips
 * comment, section and '='-less lines, and matches exact keys: web addresses pass through
 * web_address and paths through file_path. read_signing_seed opens the key file without blocking,
 * checks its type and permissions on the same descriptor, reads into a fixed buffer and decodes 64
 * hexadecimal digits, wiping the buffers on every path after the read.
 */
#include "base/installation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/files.hpp"
#include "base/text_util.hpp"

namespace installation {

namespace {

// Longer settings files are not read at all.
constexpr size_t kMaxSettingsBytes = 64 * 1024;

std::string_view trim_ascii(std::string_view s) {
    // ASCII white space only, so bytes of multibyte characters are never trimmed.
    const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// An http(s) address with a host and no white space or control characters.
std::optional<std::string> web_address(std::string_view v, bool strip_trailing_slash) {
    size_t scheme;
    if (starts_with_nocase(v, "https://")) scheme = 8;
    else if (starts_with_nocase(v, "http://")) scheme = 7;
    else return std::nullopt;
    // Rejects space, every control byte and DEL; bytes from 0x80 up are left to the UTF-8 check.
    for (unsigned char c : v)
        if (c <= 0x20 || c == 0x7f) return std::nullopt;
    if (!text_util::is_valid_utf8(v)) return std::nullopt;
    if (strip_trailing_slash)
        while (v.size() > scheme && v.back() == '/') v.remove_suffix(1);
    if (v.size() == scheme || v[scheme] == '/') return std::nullopt;
    return std::string(v);
}

std::filesystem::path file_path(std::string_view v, const std::filesystem::path& settings_file) {
    std::filesystem::path p{std::string(v)};
    // A relative "models/x" read from /etc/torvanel/ocr.ini becomes /etc/torvanel/models/x;
    // absolute paths are kept as given.
    if (p.is_relative()) p = settings_file.parent_path() / p;
    return p;
}

// Value of one hexadecimal digit in either case, or -1 for any other character.
int hex_val(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::filesystem::path settings_path() {
    const char* v = std::getenv("TORVANEL_INSTALLATION");
    // An empty variable counts as unset.
    if (v && v[0]) return v;
    return "/etc/torvanel/ocr.ini";
}

Settings load() {
    Settings s;
    const auto file = settings_path();
    // A regular file of a sane size only, read without blocking: this runs
    // before every network call.
    const auto text = read_regular_file(file, kMaxSettingsBytes);
    if (!text) return s;
    for (std::string_view rest = *text; !rest.empty();) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        // substr(0, npos) takes the whole rest, so a last line without a newline is still read and
        // the loop then ends.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const std::string_view t = trim_ascii(line);
        // Comment and section markers count only as a line's first non-blank character; a '#'
        // after a value belongs to the value.
        if (t.empty() || t.front() == '#' || t.front() == ';' || t.front() == '[') continue;
        // Split at the first '=', so a value may itself contain '='.
        const size_t eq = t.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = trim_ascii(t.substr(0, eq));
        const std::string_view value = trim_ascii(t.substr(eq + 1));
        if (key == "AUDIT_SIGNING_KEY_FILE") {
            // An empty value clears what an earlier line set.
            if (value.empty()) s.audit_signing_key_file.reset();
            else s.audit_signing_key_file = file_path(value, file);
        } else if (key == "SITE_BASE_URL") {
            // A value that is no web address is ignored: what an earlier line set stays.
            if (auto v = web_address(value, true)) s.site_base_url = std::move(*v);
        } else if (key == "MODEL_HOST") {
            if (auto v = web_address(value, true)) s.model_host = std::move(*v);
        } else if (key == "ENGINE_INSTALL_PAGE") {
            // The install page keeps its trailing slashes.
            if (auto v = web_address(value, false)) s.engine_install_page = std::move(*v);
        } else if (key == "CA_BUNDLE") {
            if (value.empty()) s.ca_bundle.reset();
            else s.ca_bundle = file_path(value, file);
        }
    }
    return s;
}

Result<std::array<uint8_t, 32>> read_signing_seed(const Settings& settings) {
    if (!settings.audit_signing_key_file) return fail("no signing key file is configured");
    const auto& path = *settings.audit_signing_key_file;
    const std::string shown = text_util::display(path);
    // O_NONBLOCK: a FIFO in the key file's place must not hang the start.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return fail_errno(errno, fmt::format("open signing key file {}", shown));
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return fail_errno(err, fmt::format("read signing key file {}", shown));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("signing key file {} is not a regular file", shown);
    }
    // Any group or other permission bit refuses the file; the message shows all twelve mode bits,
    // e.g. 0644.
    if (st.st_mode & 077) {
        ::close(fd);
        return fail("permissions {:04o} for signing key file {} are too open: it must not be accessible by group or "
                    "others",
                    static_cast<unsigned>(st.st_mode & 07777), shown);
    }
    char buf[4096];
    size_t len = 0;
    int err = 0;
    // Stops once the buffer is full; a file of 4096 bytes or more leaves len at 4096 and fails
    // below with the default message.
    while (len < sizeof buf) {
        const ssize_t n = ::read(fd, buf + len, sizeof buf - len);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) break;
        len += static_cast<size_t>(n);
    }
    ::close(fd);
    // This failure stands for an overlong file, a wrong length or a non-hexadecimal character.
    Result<std::array<uint8_t, 32>> out = fail("signing key file {} does not hold 64 hexadecimal characters", shown);
    if (err) {
        out = fail_errno(err, fmt::format("read signing key file {}", shown));
    } else if (len < sizeof buf) {
        const std::string_view t = trim_ascii(std::string_view(buf, len));
        bool ok = t.size() == 64;
        std::array<uint8_t, 32> seed{};
        for (size_t i = 0; ok && i < 32; ++i) {
            // Two digits make one byte: "a7" gives 10 * 16 + 7 = 167.
            const int hi = hex_val(t[2 * i]), lo = hex_val(t[2 * i + 1]);
            if (hi < 0 || lo < 0) ok = false;
            else seed[i] = static_cast<uint8_t>(hi * 16 + lo);
        }
        // The seed is copied into the result before the local array is wiped.
        if (ok) out = seed;
        ::explicit_bzero(seed.data(), seed.size());
    }
    ::explicit_bzero(buf, sizeof buf);
    return out;
}

}  // namespace installation
