// The session identities: who runs the program, and the engine it found.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "app/audit/audit_log.hpp"
#include "app/core/engine.hpp"
#include "base/sha256.hpp"
#include "base/text_util.hpp"

namespace {

// The digest of a whole file, streamed; empty when it cannot be read.
std::string file_sha256_hex(const std::filesystem::path& path) {
    // The file is opened read-only and close-on-exec. A file that cannot be opened yields the same
    // empty digest as a read error.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    Sha256 hasher;
    char buf[65536];
    bool ok = true;
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A read interrupted by a signal is retried. Any other read error ends the loop and
            // discards the partial digest.
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        // The file is hashed in 64 KiB pieces, so it is never held in memory whole.
        hasher.update(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok ? hasher.hex() : std::string();
}

}  // namespace

OperatorIdentity OperatorIdentity::from_env() {
    OperatorIdentity id;
    std::string v;
    // USERNAME is tried before USER. When neither is set, the name becomes "unknown", as the host
    // does below.
    if (text_util::env_unicode("USERNAME", v) || text_util::env_unicode("USER", v)) id.username = v;
    else id.username = "unknown";
    // The user domain is left at its default when USERDOMAIN is unset.
    if (text_util::env_unicode("USERDOMAIN", v)) id.user_domain = v;
    if (text_util::env_unicode("COMPUTERNAME", v) || text_util::env_unicode("HOSTNAME", v)) id.host = v;
    else id.host = "unknown";
#if defined(__linux__)
    constexpr std::string_view os = "linux";
#elif defined(__APPLE__)
    constexpr std::string_view os = "macos";
#else
    constexpr std::string_view os = "unknown";
#endif
#if defined(__x86_64__)
    constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__)
    constexpr std::string_view arch = "aarch64";
#elif defined(__i386__)
    constexpr std::string_view arch = "x86";
#elif defined(__arm__)
    constexpr std::string_view arch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    constexpr std::string_view arch = "riscv64";
#else
    constexpr std::string_view arch = "unknown";
#endif
    // Both parts are fixed at compile time, giving for example "linux x86_64".
    id.os = fmt::format("{} {}", os, arch);
    // LANG is preferred over LC_ALL. The locale stays unset when neither is present.
    if (text_util::env_unicode("LANG", v) || text_util::env_unicode("LC_ALL", v)) id.locale = v;
    return id;
}

EngineIdentity EngineIdentity::from_descriptor(const EngineDescriptor& d) {
    EngineIdentity id;
    id.name = d.name;
    id.version = d.version;
    id.exe_path = text_util::display(d.exe_path);
    id.exe_sha256_hex = file_sha256_hex(d.exe_path);
    // The count of the descriptor's languages is narrowed to 32 bits.
    id.language_count = static_cast<uint32_t>(d.languages.size());
    return id;
}

namespace audit_log {

AuditEvent session_start(const std::optional<EngineDescriptor>& engine) {
    AuditEvent::SessionStart ev;
    // The engine identity stays empty when no engine was found, while the operator identity is
    // always filled.
    if (engine) ev.engine = EngineIdentity::from_descriptor(*engine);
    ev.operator_ = OperatorIdentity::from_env();
    ev.product_id = "torvanel-ocr";
    ev.version = "0.1.0";
    return ev;
}

}  // namespace audit_log
