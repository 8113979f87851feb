// libFuzzer target: the audit log resumed from a prepared file holding the
// input. When the last non-blank line is an entry the chain continues from it
// (its sequence plus one, its hash as the previous hash); otherwise a fresh
// chain starts at sequence 1 from the genesis hash. Text after the last line
// feed that the logger removes as what a killed append left is exactly that
// text, never a whole entry, named by its size and SHA-256 in the recovery
// file, and the chain continues as if the file had ended before it. The
// appended line reads back as the entry returned.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/audit/audit_log.hpp"
#include "base/sha256.hpp"
#include "base/text_util.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& folder() {
    static const fs::path p = [] {
        char dir[] = "/dev/shm/fuzz-audit-XXXXXX";
        if (!::mkdtemp(dir)) std::abort();
        ::setenv("PROGRAMDATA", dir, 1);
        ::setenv("TMPDIR", dir, 1);
        return fs::path(dir) / "Torvanel" / "ocr";
    }();
    return p;
}

// The last non-blank line; a line that is not UTF-8 is never blank.
std::optional<std::string_view> last_line(std::string_view text) {
    bool terminated = false;
    while (!text.empty()) {
        size_t start = text.rfind('\n', text.size() - 1);
        std::string_view line = start == std::string_view::npos ? text : text.substr(start + 1);
        text = start == std::string_view::npos ? std::string_view() : text.substr(0, start);
        if (terminated && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        terminated = true;
        if (text_util::is_valid_utf8(line) && text_util::trim(line).empty()) continue;
        return line;
    }
    return std::nullopt;
}

std::string read_all(const fs::path& p) {
    std::string out;
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    ::close(fd);
    return out;
}

std::optional<AuditEntry> last_entry(std::string_view text) {
    if (auto line = last_line(text)) {
        auto e = audit_log::parse_entry(*line);
        if (!e) return std::nullopt;
        return std::move(*e);
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path dir = folder();
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    const std::string text(reinterpret_cast<const char*>(data), size);
    {
        const int fd = ::open((dir / "audit.jsonl").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size())) std::abort();
        ::close(fd);
    }
    auto logger = audit_log::Logger::open();
    if (!logger) {
        // Only a last line that is not UTF-8 stops the start.
        const auto last = last_line(text);
        if (!last || text_util::is_valid_utf8(*last)) std::abort();
        return 0;
    }
    // A removal: the text after the last line feed, and only when it is not
    // an entry.
    std::string_view kept = text;
    const std::string recovery = read_all(dir / "audit-recovery.log");
    if (recovery.find(" torn-append-removed ") != std::string::npos) {
        const size_t nl = text.rfind('\n');
        const std::string_view tail = std::string_view(text).substr(nl == std::string::npos ? 0 : nl + 1);
        if (tail.empty() || (text_util::is_valid_utf8(tail) && audit_log::parse_entry(tail))) std::abort();
        const std::string line = fmt::format(" torn-append-removed original={} bytes={} sha256={}\n",
                                             (dir / "audit.jsonl").string(), tail.size(), sha256_hex(tail));
        if (!recovery.ends_with(line) || recovery.find('\n') != recovery.size() - 1) std::abort();
        kept.remove_suffix(tail.size());
    } else if (!recovery.empty() && recovery.find(" corrupt-tail-quarantined ") == std::string::npos) {
        std::abort();
    }
    const auto resumed = last_entry(kept);
    auto entry = logger->log(AuditEvent::SessionEnd{});
    if (!entry) return 0;  // a sequence that cannot go on
    if (resumed) {
        if (entry->sequence != resumed->sequence + 1 || entry->prev_hash != resumed->hash) std::abort();
    } else {
        if (entry->sequence != 1 || entry->prev_hash != audit_log::GENESIS_PREV_HASH) std::abort();
    }
    auto line = audit_log::entry_line(*entry);
    if (!line) std::abort();
    const std::string written = read_all(dir / "audit.jsonl");
    if (!written.ends_with(*line)) std::abort();
    if (kept.size() < text.size() && written != std::string(kept) + *line) std::abort();
    return 0;
}
