// The audit log file: chain, resume, quarantine, signing, crash safety.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "app/audit/audit_log.hpp"
#include "app/core/evidence.hpp"
#include "base/process.hpp"
#include "base/sha256.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

namespace {

// RFC 8032, section 7.1, test 1.
constexpr const char* RFC_SEED_HEX = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public key that must come from the seed above. SignaturesVerifyWithTheRfc8032KeyPair
// compares public_key_hex() with it and verifies signatures against it.
constexpr const char* RFC_PUBLIC_HEX = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

std::array<uint8_t, 32> seed_from_hex(std::string_view hex) {
    std::array<uint8_t, 32> out{};
    // Reads two hex characters per byte, so only the first 64 characters of hex are used; a
    // shorter string makes substr or stoi throw.
    for (size_t i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return out;
}

// ---------------------------------------------------------------------------
// The crash child: this test binary started again with TORVANEL_AUDIT_CHILD
// set logs in a tight loop until its own timer sends it SIGKILL.

[[noreturn]] void crash_child() {
    // The delay before the self-kill, in microseconds; the parent picks a value from 1000 to 9999.
    const long kill_us = std::atol(std::getenv("TORVANEL_AUDIT_KILL_US"));
    // The kill comes from a detached thread, so it lands at whatever point the main thread has
    // reached. SIGKILL cannot be caught, so no destructor, flush or cleanup runs, just as in a
    // real crash.
    const auto arm = [kill_us] {
        std::thread([kill_us] {
            std::this_thread::sleep_for(std::chrono::microseconds(kill_us));
            ::kill(::getpid(), SIGKILL);
        }).detach();
    };
    // Early: the kill may land while the log is opened or quarantined.
    const bool early = std::getenv("TORVANEL_AUDIT_KILL_EARLY") != nullptr;
    // In early mode the timer starts before the logger is opened, so the kill can land while the
    // log is being resumed or quarantined. Otherwise it starts at the later call, after opening,
    // and lands during appends.
    if (early) arm();
    if (const char* limit = std::getenv("TORVANEL_AUDIT_FSIZE")) {
        // Writes past this size stop part-way, as on a full disk.
        ::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered. With SIGXFSZ ignored, a write that crosses it is cut at
        // the limit or fails with EFBIG instead of killing the process, which leaves torn lines
        // for the next run to deal with.
        rlimit rl{};
        ::getrlimit(RLIMIT_FSIZE, &rl);
        rl.rlim_cur = static_cast<rlim_t>(std::atoll(limit));
        ::setrlimit(RLIMIT_FSIZE, &rl);
    }
    auto logger = audit_log::Logger::open();
    // Exit code 3 marks a failed opening. The parent expects death by SIGKILL, so any normal exit
    // shows up as a failure there.
    if (!logger) ::_exit(3);
    // Signing makes every line carry a 128-character signature, which check_chain requires of
    // every entry in the files this child writes.
    logger->set_signing_key(seed_from_hex(RFC_SEED_HEX));
    if (!early) arm();
    // Results are ignored because appends are expected to fail once the file-size limit is
    // reached. The loop only ends when the timer kills the process, and file_count carries the
    // loop counter.
    for (uint32_t i = 0;; ++i) (void)logger->log(AuditEvent::FolderOpened{"/evidence/batch", i});
}

// The appending child: logs TORVANEL_AUDIT_APPEND_COUNT entries that name it.
[[noreturn]] void append_child(const char* name) {
    // Exit codes are 3 when the logger cannot be opened, 4 when an append is refused and 0 when
    // all entries were logged. The parent test requires 0 from each child.
    auto logger = audit_log::Logger::open();
    if (!logger) ::_exit(3);
    const uint32_t count = static_cast<uint32_t>(std::atol(std::getenv("TORVANEL_AUDIT_APPEND_COUNT")));
    // file_count takes the values 0 through count-1, which lets the parent check that every entry
    // of this writer appears exactly once and in order.
    for (uint32_t i = 0; i < count; ++i)
        if (!logger->log(AuditEvent::FolderOpened{name, i})) ::_exit(4);
    ::_exit(0);
}

// The initializer of a namespace-scope variable runs before main. A re-run of this binary with
// either variable set therefore becomes a child and never reaches the tests, since both child
// functions end the process. In a normal run it just yields false.
const bool child_mode = [] {
    if (std::getenv("TORVANEL_AUDIT_CHILD")) crash_child();
    if (const char* name = std::getenv("TORVANEL_AUDIT_APPEND_CHILD")) append_child(name);
    return false;
}();

// ---------------------------------------------------------------------------

struct Lines {
    std::vector<std::string> complete;  // lines ended by a line feed
    std::string tail;                   // text after the last line feed
};

// Splits on "\n" only, so a "\r" stays at the end of its line. For example, "a\nb" gives the line
// "a" with tail "b", and "a\n" gives the line "a" with an empty tail. Empty text gives no lines
// and an empty tail.
Lines split(const std::string& text) {
    Lines l;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        l.complete.push_back(text.substr(start, nl - start));
    l.tail = text.substr(start);
    return l;
}

// The canonical form recovered from the line's text: up to the "," before
// "hash", closed with "}".
std::string canonical_of(const std::string& line) {
    // The search is taken from the end so that it finds the real hash key. Escaping inside string
    // values puts a backslash before every quote, and "prev_hash" puts "prev_" before its "hash",
    // so neither can contain this pattern. For example, {"a":1,"hash":"h","signature":""} gives
    // {"a":1}.
    const size_t at = line.rfind(",\"hash\":");
    return line.substr(0, at) + "}";
}

// Hashes through the sha256sum command on a file, which gives a check that does not depend on the
// logger's own hash code. The first 64 characters of the output are the hex digest. If the tool
// cannot run, it returns empty text and the comparison that uses it fails as well.
std::string sha256sum_tool(const fs::path& dir, const std::string& text) {
    const auto file = dir / "hash-input";
    write_file(file, text);
    auto r = process::run("sha256sum", {file.string()});
    EXPECT_TRUE(r && r->status.success());
    return r ? r->out.substr(0, 64) : std::string();
}

std::string hex_decode(const std::string& hex) {
    std::string out;
    // Reads pairs of characters; a final odd character is ignored.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Verifies an Ed25519 signature with the openssl command-line tool.
bool openssl_verifies(const fs::path& dir, const std::string& public_hex, const std::string& message,
                      const std::string& signature_hex) {
    // SubjectPublicKeyInfo for Ed25519 (RFC 8410) around the raw key.
    write_file(dir / "pub.der", hex_decode("302a300506032b6570032100" + public_hex));
    // The key is converted from DER to PEM before it is passed to pkeyutl.
    auto conv = process::run("openssl", {"pkey", "-pubin", "-inform", "DER", "-in", (dir / "pub.der").string(), "-out",
                                         (dir / "pub.pem").string()});
    if (!conv || !conv->status.success()) return false;
    write_file(dir / "msg", message);
    write_file(dir / "sig", hex_decode(signature_hex));
    // -rawin is needed because Ed25519 signs the message itself rather than a digest prepared
    // beforehand. The tool exits successfully only when the signature matches the message.
    auto r = process::run("openssl", {"pkeyutl", "-verify", "-pubin", "-inkey", (dir / "pub.pem").string(), "-rawin",
                                      "-in", (dir / "msg").string(), "-sigfile", (dir / "sig").string()});
    return r && r->status.success();
}

// An open-file-description lock of `len` bytes from `start` (0: to the end).
bool ofd_lock(int fd, short type, off_t start, off_t len) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    // F_OFD_SETLK does not wait: it returns false at once on a conflicting lock. OFD locks belong
    // to the open file description, so two descriptors in this one process still conflict, which
    // the tests need because the logger runs in the same process.
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Whether another open file description holds a lock on `len` bytes from
// `start` that a write lock through `fd` would conflict with.
bool locked_elsewhere(int fd, off_t start, off_t len) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    // F_OFD_GETLK sets l_type to F_UNLCK when no lock held through another open file description
    // would block the described write lock.
    return ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

// Each test gets a fresh temporary folder with PROGRAMDATA pointing at it, so the logger's default
// path falls inside that folder. tmp is declared before programdata so it is constructed first and
// its path already exists when the variable is set.
class AuditLogTest : public ::testing::Test {
protected:
    TempDir tmp;
    ScopedEnv programdata{"PROGRAMDATA", tmp.path.string()};
    fs::path dir() const { return tmp.path / "Torvanel" / "ocr"; }
    fs::path log_path() const { return dir() / "audit.jsonl"; }

    // Opens at the default path and reports the full error chain as a test failure if the opening
    // fails.
    audit_log::Logger open() {
        auto lg = audit_log::Logger::open();
        EXPECT_TRUE(lg) << (lg ? "" : lg.error().full());
        return std::move(*lg);
    }
    std::vector<fs::path> broken_files() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir()))
            if (e.path().filename().string().starts_with("audit.jsonl.broken-")) out.push_back(e.path());
        // Sorting gives a fixed order, so front() and back() pick the same files on every run.
        std::sort(out.begin(), out.end());
        return out;
    }
    // A valid line as the writer makes it.
    std::string some_line(uint64_t sequence, const std::string& hash) {
        // The hash is arbitrary text rather than a real digest. Resuming takes the last line's
        // sequence and hash without recomputing them, as the "last-hash" cases show.
        AuditEntry e{sequence, 5, AuditEvent::LanguagePackRemoved{"eng"}, "prev", hash, ""};
        return audit_log::entry_line(e).value();
    }
};

// Folders several levels deep, with a space in a name, are created on the first opening. A new
// chain starts at sequence 0 with a prev_hash of 64 zeros. Without a key, the logger reports no
// public key and writes an empty signature.
TEST_F(AuditLogTest, FirstEntryStartsAFreshChainInNewFolders) {
    ScopedEnv deeper("PROGRAMDATA", (tmp.path / "data dir" / "deeper").string());
    auto lg = open();
    const fs::path expected = tmp.path / "data dir" / "deeper" / "Torvanel" / "ocr" / "audit.jsonl";
    EXPECT_EQ(lg.path(), expected);
    EXPECT_EQ(lg.last_sequence(), 0u);
    EXPECT_EQ(lg.prev_hash(), std::string(64, '0'));
    EXPECT_FALSE(lg.public_key_hex());

    const auto before = evidence::unix_ms_now();
    auto e = lg.log(AuditEvent::FileOpened{"/evidence/a.pdf", std::string(64, 'a')});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sequence, 1u);
    EXPECT_EQ(e->prev_hash, std::string(64, '0'));
    EXPECT_EQ(e->signature, "");
    // The timestamp must fall between two readings of the clock taken around the call.
    EXPECT_GE(static_cast<uint64_t>(e->timestamp_unix_ms), before);
    EXPECT_LE(static_cast<uint64_t>(e->timestamp_unix_ms), evidence::unix_ms_now());

    const std::string text = read_file(expected);
    EXPECT_EQ(text, audit_log::entry_line(*e).value());
    // Drops the final line feed; the log must not write a carriage return before it.
    const std::string line = text.substr(0, text.size() - 1);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    // The hash is recomputed with an outside tool from the text actually in the file, which ties
    // it to the bytes on disk rather than to any structure in memory.
    EXPECT_EQ(e->hash, sha256sum_tool(tmp.path, canonical_of(line)));
    EXPECT_EQ(canonical_of(line), audit_log::canonical_json(*e).value());
}

TEST_F(AuditLogTest, ChainContinuesAcrossARestart) {
    std::string first_hash;
    {
        auto lg = open();
        auto a = lg.log(AuditEvent::FolderOpened{"/e", 3});
        auto b = lg.log(AuditEvent::SessionEnd{});
        ASSERT_TRUE(a && b);
        EXPECT_EQ(b->prev_hash, a->hash);
        EXPECT_EQ(b->sequence, 2u);
        first_hash = b->hash;
    }
    // The second opening reads the last line of the file to pick up the next sequence number and
    // the hash to chain from.
    auto lg = open();
    EXPECT_EQ(lg.last_sequence(), 2u);
    EXPECT_EQ(lg.prev_hash(), first_hash);
    auto c = lg.log(AuditEvent::LanguagePackRemoved{"deu"});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->sequence, 3u);
    EXPECT_EQ(c->prev_hash, first_hash);

    // Recompute every hash from the file's text with an outside tool.
    const auto lines = split(read_file(log_path()));
    ASSERT_EQ(lines.complete.size(), 3u);
    EXPECT_EQ(lines.tail, "");
    std::string prev(64, '0');
    for (const auto& l : lines.complete) {
        auto entry = audit_log::parse_entry(l);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->prev_hash, prev);
        EXPECT_EQ(entry->hash, sha256sum_tool(tmp.path, canonical_of(l)));
        prev = entry->hash;
    }
    EXPECT_TRUE(broken_files().empty());
}

// Entries written together are chained in order, each on its own line, and
// a group follows whatever another writer appended before it.
TEST_F(AuditLogTest, EntriesWrittenTogetherChainInOrder) {
    // log_all gives a group consecutive sequence numbers and returns how many it wrote. The second
    // logger's entry added in between makes lg's later group follow that entry, although lg itself
    // last wrote sequence 4. An empty group writes nothing and returns 0, and value_or(99) turns
    // an error into a visible mismatch.
    auto lg = open();
    ASSERT_TRUE(lg.log(AuditEvent::FolderOpened{"/e", 3}));
    std::vector<AuditEvent> group;
    group.emplace_back(AuditEvent::LanguagePackRemoved{"deu"});
    group.emplace_back(AuditEvent::LanguagePackRemoved{"fra"});
    group.emplace_back(AuditEvent::SessionEnd{});
    auto n = lg.log_all(std::move(group));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 3u);
    EXPECT_EQ(lg.last_sequence(), 4u);
    {
        auto other = open();
        ASSERT_TRUE(other.log(AuditEvent::FolderOpened{"/other", 1}));
    }
    std::vector<AuditEvent> later;
    later.emplace_back(AuditEvent::LanguagePackRemoved{"spa"});
    later.emplace_back(AuditEvent::LanguagePackRemoved{"ita"});
    ASSERT_TRUE(lg.log_all(std::move(later)));
    EXPECT_EQ(lg.log_all({}).value_or(99), 0u);

    const auto lines = split(read_file(log_path()));
    // The seven lines are the first entry, the group of three, the other logger's entry and the
    // group of two.
    ASSERT_EQ(lines.complete.size(), 7u);
    EXPECT_EQ(lines.tail, "");
    const std::vector<std::string> kinds = {"folder_opened",         "language_pack_removed", "language_pack_removed",
                                            "session_end",           "folder_opened",         "language_pack_removed",
                                            "language_pack_removed"};
    std::string prev(64, '0');
    for (std::size_t i = 0; i < lines.complete.size(); ++i) {
        auto entry = audit_log::parse_entry(lines.complete[i]);
        ASSERT_TRUE(entry) << i;
        EXPECT_EQ(entry->sequence, i + 1);
        EXPECT_EQ(entry->event.kind_name(), kinds[i]);
        EXPECT_EQ(entry->prev_hash, prev);
        EXPECT_EQ(entry->hash, sha256sum_tool(tmp.path, canonical_of(lines.complete[i])));
        prev = entry->hash;
    }
}

TEST_F(AuditLogTest, ResumeFromWhatTheFileHolds) {
    // Case inputs put complete entries in front of the tested tail. A chain is resumed from the
    // last line that is not blank; whitespace-only lines, including ones ending in CRLF, are
    // skipped.
    const std::string good = some_line(41, "last-hash");
    std::string odd_hash = some_line(7, "X");
    odd_hash.replace(odd_hash.find("\"hash\":\"X\""), 10, R"("hash":"any \"text\" \u00e9")");
    struct Case {
        const char* name;
        std::string content;
        bool resumes;
        uint64_t sequence;  // when resumed
        std::string prev;   // when resumed
    } cases[] = {
        {"empty file", "", false, 0, ""},
        {"only blank lines", "\n  \n\t\r\n\xe2\x80\x83\n", false, 0, ""},
        {"last line ends with CRLF", good.substr(0, good.size() - 1) + "\r\n", true, 41, "last-hash"},
        {"trailing blank lines", good + "\n \n\r\n", true, 41, "last-hash"},
        {"last line without a line feed", good.substr(0, good.size() - 1), true, 41, "last-hash"},
        {"damaged earlier lines", "garbage\n{\"sequence\":\n" + good, true, 41, "last-hash"},
        {"hash of any text", good + odd_hash, true, 7, "any \"text\" \xc3\xa9"},
        {"torn last line", good + good.substr(0, 60), false, 0, ""},
        {"foreign text", good + "hello\n", false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir());
        fs::create_directories(dir());
        write_file(log_path(), c.content);
        auto lg = open();
        const bool quarantined = !broken_files().empty();
        // Only the empty case and the whitespace case contain neither character. For them nothing
        // is resumed, yet the file is reused in place without a quarantine.
        const bool blank_only = c.content.find('{') == std::string::npos && c.content.find('h') == std::string::npos;
        // A quarantine happens exactly for the torn last line and for the foreign text.
        EXPECT_EQ(quarantined, !c.resumes && !blank_only);
        if (c.resumes) {
            EXPECT_EQ(lg.last_sequence(), c.sequence);
            EXPECT_EQ(lg.prev_hash(), c.prev);
        } else {
            EXPECT_EQ(lg.last_sequence(), 0u);
            EXPECT_EQ(lg.prev_hash(), std::string(64, '0'));
        }
        auto e = lg.log(AuditEvent::SessionEnd{});
        ASSERT_TRUE(e);
        const std::string now = read_file(log_path());
        const std::string line = audit_log::entry_line(*e).value();
        // After a quarantine the log holds only the new line, and the moved file keeps the old
        // content byte for byte.
        if (quarantined) {
            EXPECT_EQ(now, line);
            EXPECT_EQ(read_file(broken_files().front()), c.content);
        } else {
            // Appended to the same file, on a line of its own.
            const std::string kept = c.content.empty() || c.content.back() == '\n' ? c.content : c.content + "\n";
            EXPECT_EQ(now, kept + line);
        }
        // And it resumes from the new line next time.
        auto again = open();
        EXPECT_EQ(again.prev_hash(), e->hash);
        EXPECT_EQ(again.last_sequence(), e->sequence);
    }
}

TEST_F(AuditLogTest, TornTailIsQuarantinedWithOneRecoveryLine) {
    {
        auto lg = open();
        ASSERT_TRUE(lg.log(AuditEvent::FolderOpened{"/e", 1}));
    }
    const std::string intact = read_file(log_path());
    // Adding half of a valid line leaves a last line that cannot be parsed.
    const std::string torn = intact + intact.substr(0, intact.size() / 2);
    write_file(log_path(), torn);

    const uint64_t t0 = evidence::unix_ms_now();
    auto lg = open();
    const uint64_t t1 = evidence::unix_ms_now();
    const auto broken = broken_files();
    ASSERT_EQ(broken.size(), 1u);
    const std::string name = broken[0].filename().string();
    // The number after the prefix is the moment of the quarantine in Unix milliseconds, so it must
    // lie between the two clock readings.
    const uint64_t ms = std::stoull(name.substr(std::string("audit.jsonl.broken-").size()));
    EXPECT_GE(ms, t0);
    EXPECT_LE(ms, t1);
    EXPECT_EQ(read_file(broken[0]), torn);
    // The recovery record is the millisecond value, the event name, the old path and the new path,
    // on one line.
    EXPECT_EQ(read_file(dir() / "audit-recovery.log"),
              fmt::format("{} corrupt-tail-quarantined original={} moved_to={}\n", ms, log_path().string(),
                          (dir() / name).string()));
    EXPECT_EQ(lg.last_sequence(), 0u);
    EXPECT_EQ(lg.prev_hash(), std::string(64, '0'));
    auto e = lg.log(AuditEvent::SessionEnd{});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sequence, 1u);
    EXPECT_EQ(read_file(log_path()), audit_log::entry_line(*e).value());
}

// A float that is not finite is written as null and reads back as NaN: the
// line written again is the same text, so its hash holds, and the chain
// resumes from it at the next start.
TEST_F(AuditLogTest, NonFiniteFloatsReadBackAndTheChainResumesFromThem) {
    // Five float fields times three non-finite values make 15 entries. Each is written by a newly
    // opened logger, so every opening must resume from a last line that contains null.
    const float kinds[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity()};
    using Set = void (*)(AuditEvent::PageOcrComplete&, float);
    const std::pair<const char*, Set> fields[] = {
        {"mean_confidence", [](AuditEvent::PageOcrComplete& p, float v) { p.mean_confidence = v; }},
        {"low_conf_threshold", [](AuditEvent::PageOcrComplete& p, float v) { p.preproc.low_conf_threshold = v; }},
        {"line_drop_threshold", [](AuditEvent::PageOcrComplete& p, float v) { p.preproc.line_drop_threshold = v; }},
        {"upscale_factor_applied",
         [](AuditEvent::PageOcrComplete& p, float v) { p.preproc.upscale_factor_applied = v; }},
        {"deskew_degrees_applied",
         [](AuditEvent::PageOcrComplete& p, float v) { p.preproc.deskew_degrees_applied = v; }},
    };
    uint64_t sequence = 0;
    std::string hash;
    for (const float v : kinds) {
        for (const auto& [name, set] : fields) {
            SCOPED_TRACE(fmt::format("{} = {}", name, v));
            {
                auto lg = open();
                EXPECT_EQ(lg.last_sequence(), sequence);
                AuditEvent::PageOcrComplete page;
                page.path = "/evidence/scan.pdf";
                page.mean_confidence = 88.5f;
                set(page, v);
                auto e = lg.log(page);
                ASSERT_TRUE(e);
                sequence = e->sequence;
                hash = e->hash;
            }
            const auto lines = split(read_file(log_path()));
            ASSERT_FALSE(lines.complete.empty());
            const std::string& line = lines.complete.back();
            // The field must appear as the literal null.
            EXPECT_NE(line.find(fmt::format("\"{}\":null", name)), std::string::npos) << line;
            auto back = audit_log::parse_entry(line);
            ASSERT_TRUE(back) << back.error().full();
            const auto& page = std::get<AuditEvent::PageOcrComplete>(back->event.value);
            // Picks the field this pass set, matching the names in fields above.
            const float read = std::string_view(name) == "mean_confidence" ? page.mean_confidence
                               : std::string_view(name) == "low_conf_threshold" ? page.preproc.low_conf_threshold
                               : std::string_view(name) == "line_drop_threshold" ? page.preproc.line_drop_threshold
                               : std::string_view(name) == "upscale_factor_applied"
                                   ? page.preproc.upscale_factor_applied
                                   : page.preproc.deskew_degrees_applied;
            EXPECT_TRUE(std::isnan(read));
            // Writing the parsed entry again gives the same line, which shows that NaN is written
            // back as null.
            EXPECT_EQ(audit_log::entry_line(*back).value(), line + "\n");
            EXPECT_EQ(sha256_hex(std::string_view(canonical_of(line))), back->hash);
        }
    }
    auto lg = open();
    EXPECT_TRUE(broken_files().empty());
    // All 15 entries form one chain, and none of the openings treated a null-bearing line as
    // damage.
    EXPECT_EQ(lg.last_sequence(), 15u);
    EXPECT_EQ(lg.prev_hash(), hash);
}

TEST_F(AuditLogTest, QuarantineNeverReplacesAnEarlierQuarantinedLog) {
    // The 300 files take every broken-<ms> name from now for the next 300 milliseconds. The
    // quarantine must choose a name that is not already used and leave each old file as it was.
    fs::create_directories(dir());
    const uint64_t now = evidence::unix_ms_now();
    for (uint64_t ms = now; ms < now + 300; ++ms)
        write_file(dir() / fmt::format("audit.jsonl.broken-{}", ms), fmt::format("old {}", ms));
    write_file(log_path(), "torn");
    ASSERT_TRUE(audit_log::quarantine_log(log_path()));
    for (uint64_t ms = now; ms < now + 300; ++ms)
        EXPECT_EQ(read_file(dir() / fmt::format("audit.jsonl.broken-{}", ms)), fmt::format("old {}", ms));
    const auto broken = broken_files();
    ASSERT_EQ(broken.size(), 301u);
    int found = 0;
    // Exactly one of the 301 files, the new one, holds the quarantined text.
    for (const auto& b : broken) found += read_file(b) == "torn";
    EXPECT_EQ(found, 1);
    EXPECT_FALSE(fs::exists(log_path()));
    const std::string recovery = read_file(dir() / "audit-recovery.log");
    EXPECT_NE(recovery.find(" corrupt-tail-quarantined original="), std::string::npos);
}

TEST_F(AuditLogTest, InvalidUtf8LastLineIsLeftAloneAndOpeningFails) {
    fs::create_directories(dir());
    // Unlike a torn line, a last line holding bytes that are not valid UTF-8 makes the opening
    // fail, with the file left untouched and nothing moved aside.
    const std::string content = some_line(1, "h") + "\xff\xfe\n";
    write_file(log_path(), content);
    auto lg = audit_log::Logger::open();
    ASSERT_FALSE(lg);
    EXPECT_EQ(lg.error().full(), "read audit log " + log_path().string() + ": stream did not contain valid UTF-8");
    EXPECT_EQ(read_file(log_path()), content);
    EXPECT_TRUE(broken_files().empty());
}

// Only the last non-blank line is read: damage before it, foreign bytes
// included, is neither read nor reported, and the chain goes on.
TEST_F(AuditLogTest, DamageBeforeTheLastLineNeverStopsTheLog) {
    // Each damage is placed between two valid lines, and the last line is followed by blank lines,
    // one of them ending in CRLF. The opening resumes at 5 without writing to the file.
    fs::create_directories(dir());
    for (const std::string& damage : {std::string("\xff\xfe not text\n"), std::string("{\"sequence\":7,\"tim\n"),
                                      std::string("\xc3\x28\r\n\n")}) {
        SCOPED_TRACE(damage);
        const std::string content = some_line(4, "four") + damage + some_line(5, "five") + " \r\n\n";
        write_file(log_path(), content);
        auto lg = open();
        EXPECT_EQ(lg.last_sequence(), 5u);
        EXPECT_EQ(lg.prev_hash(), "five");
        EXPECT_TRUE(broken_files().empty());
        EXPECT_EQ(read_file(log_path()), content);
    }
}

// Error text names the step, the path and the system message with its errno number.
TEST_F(AuditLogTest, OpeningFailsNamingTheStepAndThePath) {
    // A file where a folder must be created.
    write_file(tmp / "plain-file", "x");
    {
        ScopedEnv pd("PROGRAMDATA", (tmp / "plain-file").string());
        auto lg = audit_log::Logger::open();
        ASSERT_FALSE(lg);
        // The logger tries to create its folder under a regular file, which fails with ENOTDIR.
        EXPECT_EQ(lg.error().full(), "create audit log folder " + (tmp / "plain-file" / "Torvanel" / "ocr").string() +
                                         ": Not a directory (os error 20)");
    }
    // A folder in the log file's place.
    fs::create_directories(log_path());
    // A folder standing in the log file's place fails at the open step with EISDIR.
    auto lg = audit_log::Logger::open();
    ASSERT_FALSE(lg);
    EXPECT_EQ(lg.error().full(), "open audit log " + log_path().string() + ": Is a directory (os error 21)");
    // Callers can add their own prefix to the full chain without changing it.
    EXPECT_EQ(fmt::format("audit log unavailable: {}", lg.error().full()),
              "audit log unavailable: open audit log " + log_path().string() + ": Is a directory (os error 21)");
}

TEST_F(AuditLogTest, OnlyRegularFilesAreOpenedAsTheLogAndTheRecoveryFile) {
    // A FIFO would block the start for ever and a link could lead anywhere
    // (a dangling one would have the log created at its target): each makes
    // the opening fail at once, and nothing is created or changed elsewhere.
    const fs::path recovery = dir() / "audit-recovery.log";
    const fs::path elsewhere = tmp / "elsewhere.log";
    const fs::path nowhere = tmp / "nowhere.log";
    const std::string kept = some_line(3, "kept");
    struct Case {
        const char* name;
        fs::path at;
        std::string kind;  // "fifo", "fifo with reader", "link", "dangling" or "folder"
    };
    // The log-path cases replace the log file itself. The recovery-path cases leave a valid log
    // whose tail forces a write to the recovery file.
    const Case cases[] = {
        {"fifo log", log_path(), "fifo"},
        {"fifo log with a reader", log_path(), "fifo with reader"},
        {"linked log", log_path(), "link"},
        {"dangling log link", log_path(), "dangling"},
        {"fifo recovery file", recovery, "fifo"},
        {"fifo recovery file with a reader", recovery, "fifo with reader"},
        {"linked recovery file", recovery, "link"},
        {"dangling recovery link", recovery, "dangling"},
        {"recovery folder", recovery, "folder"},
    };
    // A log that ends in the beginning of the line due next, or in other
    // text, makes the opening write to the recovery file: the record of a
    // removal, or of a quarantine.
    for (const auto& [c, tail] : [&] {
             // Recovery cases run with both tails: "{\"seq" leads to a removal record and "hello"
             // to a quarantine record. Log cases run once, so 14 runs in all.
             std::vector<std::pair<Case, std::string>> runs;
             for (const auto& c : cases)
                 for (const std::string tail : {"{\"seq", "hello"})
                     if (c.at == recovery || tail == "hello") runs.emplace_back(c, tail);
             return runs;
         }()) {
        SCOPED_TRACE(c.name + (" after " + tail));
        fs::remove_all(dir());
        fs::remove(nowhere);
        fs::create_directories(dir());
        write_file(elsewhere, kept);
        // Only recovery cases need a log; for log cases the path is taken by the FIFO, link or
        // folder.
        if (c.at == recovery) write_file(log_path(), kept + tail);
        if (c.kind.starts_with("fifo")) {
            ASSERT_EQ(::mkfifo(c.at.c_str(), 0600), 0);
        }
        // O_NONBLOCK lets this read end open without waiting for a writer. With a reader present,
        // an opening for writing by the logger would not block, so this case checks refusal by
        // file type and not merely a timeout.
        const int reader = c.kind == "fifo with reader" ? ::open(c.at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        if (c.kind == "link") fs::create_symlink(elsewhere, c.at);
        if (c.kind == "dangling") fs::create_symlink(nowhere, c.at);
        if (c.kind == "folder") fs::create_directory(c.at);
        // Runs in a child with a time limit, so an opening that blocks shows up as a missing
        // outcome instead of hanging the test process.
        const auto outcome = test_support::in_child_within(std::chrono::seconds(20), [] {
            auto lg = audit_log::Logger::open();
            return lg ? std::string("opened") : lg.error().full();
        });
        ASSERT_TRUE(outcome) << "the opening did not return";
        // A recovery folder gets past the type check and fails when opened, with EISDIR.
        if (c.kind == "folder")
            EXPECT_EQ(*outcome, "open audit recovery file " + c.at.string() + ": Is a directory (os error 21)");
        else
            EXPECT_EQ(*outcome, c.at.string() + (c.kind.starts_with("fifo") ? " is a FIFO" : " is a symbolic link") +
                                    ", not a regular file");
        // Nothing was written through a link, and a dangling link target was not created.
        EXPECT_EQ(read_file(elsewhere), kept);
        EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
        if (reader >= 0) {
            char buf[64];
            // Zero (end of file, no writer) or -1 (nothing to read) both show that no bytes
            // reached the FIFO.
            EXPECT_LE(::read(reader, buf, sizeof buf), 0);
            ::close(reader);
        }
    }
}

// Re-runs this binary as two append children, which write at the same time through separate logger
// instances.
TEST_F(AuditLogTest, TwoProcessesAppendingKeepOneValidChain) {
    // Two instances of the program on one log: their entries interleave, and
    // each must follow the file's last entry, whoever wrote it.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    fs::create_directories(dir());
    constexpr uint32_t count = 1500;
    const std::vector<std::string> names = {"/writer/a", "/writer/b"};
    std::vector<std::thread> writers;
    std::vector<int> codes(names.size(), -1);
    for (size_t i = 0; i < names.size(); ++i)
        writers.emplace_back([&, i] {
            std::map<std::string, std::string> env{{"TORVANEL_AUDIT_APPEND_CHILD", names[i]},
                                                   {"TORVANEL_AUDIT_APPEND_COUNT", std::to_string(count)},
                                                   {"PROGRAMDATA", tmp.path.string()}};
            auto r = process::run(self, {}, process::Options{env, false});
            // -1 stands for a child that could not be started or did not exit normally.
            codes[i] = r && r->status.exited ? r->status.code : -1;
        });
    for (auto& w : writers) w.join();
    EXPECT_EQ(codes, std::vector<int>(names.size(), 0));

    // Every line is an entry of one chain from the genesis; every entry of
    // each writer is there once, in its order.
    const auto lines = split(read_file(log_path()));
    EXPECT_EQ(lines.tail, "");
    ASSERT_EQ(lines.complete.size(), names.size() * count);
    // Every chain begins from the logger's own genesis constant.
    std::string prev(audit_log::GENESIS_PREV_HASH);
    std::map<std::string, uint32_t> next_of;
    size_t turns = 0;
    std::string last_writer;
    for (size_t n = 0; n < lines.complete.size(); ++n) {
        const auto& l = lines.complete[n];
        auto e = audit_log::parse_entry(l);
        ASSERT_TRUE(e) << "line " << n + 1 << ": " << l;
        ASSERT_EQ(e->sequence, n + 1) << "line " << n + 1;
        ASSERT_EQ(e->prev_hash, prev) << "line " << n + 1;
        ASSERT_EQ(e->hash, sha256_hex(std::string_view(canonical_of(l)))) << "line " << n + 1;
        prev = e->hash;
        const auto& ev = std::get<AuditEvent::FolderOpened>(e->event.value);
        // file_count must count up from 0 for each writer, so each of its entries appears once and
        // in the order it was written.
        EXPECT_EQ(ev.file_count, next_of[ev.path]++) << ev.path;
        // A sequential run would give 2 turns, the start plus one switch, so the later check for
        // more than 2 needs real interleaving.
        if (ev.path != last_writer) ++turns;
        last_writer = ev.path;
    }
    for (const auto& name : names) EXPECT_EQ(next_of[name], count) << name;
    // The writers took turns, not one after the other.
    EXPECT_GT(turns, 2u);
}

TEST_F(AuditLogTest, AnotherWritersEntryIsFollowedWhateverComesAfterIt) {
    // Two loggers on one log, as two instances hold it. One writes an entry
    // longer than any read-back window, then blank lines, the beginning of
    // a line that a writer killed part-way left, and a line another program
    // left unended follow: each next entry still follows the last one.
    auto a = open();
    auto b = open();
    // A 300000-character path makes one very long line that the other logger must still find as
    // the last entry.
    auto big = a.log(AuditEvent::FolderOpened{"/" + std::string(300000, 'p'), 1});
    ASSERT_TRUE(big);
    {
        std::ofstream out(log_path(), std::ios::app | std::ios::binary);
        // 100000 line feeds, a CRLF and a line of spaces lie between that entry and the end of the
        // file, and the next append must look back past all of them.
        out << std::string(100000, '\n') << "\r\n  \n";
    }
    // b opened while the file was empty and never saw a's entry. It must re-read the file's last
    // entry before writing, not rely on its own last state.
    auto after_blanks = b.log(AuditEvent::FolderOpened{"/b", 2});
    ASSERT_TRUE(after_blanks);
    EXPECT_EQ(after_blanks->prev_hash, big->hash);
    EXPECT_EQ(after_blanks->sequence, big->sequence + 1);
    {
        std::ofstream out(log_path(), std::ios::app | std::ios::binary);
        // An unterminated fragment that begins like an entry line, as an append killed part-way
        // would leave it.
        out << "{\"seq";
    }
    // The fragment is cut off before the append, and the recovery file records its 5 bytes and
    // their SHA-256.
    auto after_torn = a.log(AuditEvent::FolderOpened{"/a", 3});
    ASSERT_TRUE(after_torn);
    EXPECT_EQ(after_torn->prev_hash, after_blanks->hash);
    EXPECT_EQ(after_torn->sequence, after_blanks->sequence + 1);
    // The beginning of the line due next was removed, on the record.
    std::string text = read_file(log_path());
    EXPECT_TRUE(
        text.ends_with(audit_log::entry_line(*after_blanks).value() + audit_log::entry_line(*after_torn).value()))
        << text.substr(text.size() - 300);
    const std::string recovery = read_file(dir() / "audit-recovery.log");
    // The leading timestamp is copied from the record itself because its value cannot be known in
    // advance.
    EXPECT_EQ(recovery, fmt::format("{} torn-append-removed original={} bytes=5 sha256={}\n",
                                    recovery.substr(0, recovery.find(' ')), log_path().string(),
                                    sha256_hex(std::string_view("{\"seq"))));
    {
        std::ofstream out(log_path(), std::ios::app | std::ios::binary);
        // This fragment does not begin like an entry line, so it is kept, ended with a line feed
        // and followed by the new entry, with no recovery record.
        out << "{\"note";
    }
    auto after_note = b.log(AuditEvent::FolderOpened{"/b", 4});
    ASSERT_TRUE(after_note);
    EXPECT_EQ(after_note->prev_hash, after_torn->hash);
    // Other text is ended first: the new entry is a line of its own.
    text = read_file(log_path());
    EXPECT_TRUE(text.ends_with("{\"note\n" + audit_log::entry_line(*after_note).value()))
        << text.substr(text.size() - 300);
    EXPECT_EQ(read_file(dir() / "audit-recovery.log"), recovery);
}

TEST_F(AuditLogTest, ALockHeldByAnotherProcessDelaysButDoesNotStopAnEntry) {
    // Whoever can read the log can lock it: an append waits a while for
    // the lock, then goes ahead without it.
    fs::create_directories(dir());
    {
        auto lg = open();
        ASSERT_TRUE(lg.log(AuditEvent::FolderOpened{"/before", 1}));
    }
    // A read-only descriptor can take a read lock, and a length of 0 covers the whole file, so the
    // logger's lock attempt conflicts with it.
    const int holder = ::open(log_path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_TRUE(ofd_lock(holder, F_RDLCK, 0, 0));
    // The limit of 60 seconds gives the logger time to wait out the lock and go ahead; "logged"
    // shows the append succeeded while the lock was still held.
    const auto outcome = test_support::in_child_within(std::chrono::seconds(60), [] {
        auto lg = audit_log::Logger::open();
        if (!lg) return lg.error().full();
        auto e = lg->log(AuditEvent::FolderOpened{"/while locked", 2});
        return e ? std::string("logged") : e.error().full();
    });
    ::close(holder);
    ASSERT_TRUE(outcome) << "the append did not return";
    EXPECT_EQ(*outcome, "logged");
    const auto entries = test_support::read_audit_entries(log_path());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].prev_hash, entries[0].hash);
    EXPECT_EQ(entries[1].sequence, 2u);
}

TEST_F(AuditLogTest, StartingWhileAnotherInstanceWritesItsEntryWaitsForTheWholeLine) {
    // A second instance starts while the first is halfway through a line:
    // it must resume after that entry, not take the half line for a broken
    // tail and quarantine a live log.
    fs::create_directories(dir());
    AuditEntry last;
    {
        auto lg = open();
        ASSERT_TRUE(lg.log(AuditEvent::FolderOpened{"/first", 1}));
        auto e = lg.log(AuditEvent::FolderOpened{"/second", 2});
        ASSERT_TRUE(e);
        last = *e;
    }
    const std::string all = read_file(log_path());
    const std::string line = audit_log::entry_line(last).value();
    ASSERT_TRUE(all.ends_with(line));
    // Drops the last line so it can be written again by hand below.
    write_file(log_path(), all.substr(0, all.size() - line.size()));

    // The first instance's append: its lock, then the line in two writes.
    const int writer = ::open(log_path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // Takes the same one-byte lock at offset 0 as an append in progress.
    ASSERT_TRUE(ofd_lock(writer, F_WRLCK, 0, 1));
    const size_t half = line.size() / 2;
    ASSERT_EQ(::write(writer, line.data(), half), static_cast<ssize_t>(half));
    std::optional<Result<audit_log::Logger>> second;
    std::atomic<bool> returned{false};
    // The opening runs in a thread because it is expected to wait for the lock held above.
    std::thread starting([&] {
        second = audit_log::Logger::open();
        returned = true;
    });
    // A waiter for the log's lock holds the byte after it: the second
    // instance is waiting once that byte is taken (or it did not wait).
    while (!locked_elsewhere(writer, 1, 1) && !returned) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Completes the line before unlocking, so the waiting opener sees one whole entry.
    ASSERT_EQ(::write(writer, line.data() + half, line.size() - half), static_cast<ssize_t>(line.size() - half));
    ofd_lock(writer, F_UNLCK, 0, 1);
    ::close(writer);
    starting.join();

    ASSERT_TRUE(second && *second) << (second ? second->error().full() : "");
    EXPECT_EQ(broken_files(), std::vector<fs::path>{});
    EXPECT_EQ((*second)->last_sequence(), last.sequence);
    EXPECT_EQ((*second)->prev_hash(), last.hash);
    // The opener must neither quarantine nor trim the file it waited on.
    EXPECT_EQ(read_file(log_path()), all);
}

TEST_F(AuditLogTest, NoEntryFollowsTheLastSequenceNumber) {
    fs::create_directories(dir());
    // The last line already holds the largest uint64_t sequence.
    const std::string content = some_line(std::numeric_limits<uint64_t>::max(), "top");
    write_file(log_path(), content);
    auto lg = open();
    EXPECT_EQ(lg.last_sequence(), std::numeric_limits<uint64_t>::max());
    // No sequence can follow it, so the append fails without writing and leaves the logger's state
    // unchanged.
    auto e = lg.log(AuditEvent::SessionEnd{});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().outermost(),
              "audit log sequence exhausted: no entry can follow sequence 18446744073709551615");
    EXPECT_EQ(read_file(log_path()), content);
    EXPECT_EQ(lg.last_sequence(), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(lg.prev_hash(), "top");
}

TEST_F(AuditLogTest, EmptyProgramDataIsTheWorkingFolder) {
    // An empty PROGRAMDATA gives a relative path, resolved against the working folder at the time
    // of the opening.
    ScopedEnv pd("PROGRAMDATA", "");
    const fs::path old = fs::current_path();
    fs::current_path(tmp.path);
    auto lg = audit_log::Logger::open();
    // The working folder is restored before asserting, so a failed opening cannot leave the
    // process inside the temporary folder.
    fs::current_path(old);
    ASSERT_TRUE(lg);
    EXPECT_EQ(lg->path(), fs::path("Torvanel/ocr/audit.jsonl"));
    ASSERT_TRUE(lg->log(AuditEvent::SessionEnd{}));
    EXPECT_TRUE(fs::exists(tmp.path / "Torvanel" / "ocr" / "audit.jsonl"));
}

// Precedence as the cases show it. PROGRAMDATA wins when set, and an empty value gives a relative
// path. A value that is not valid UTF-8 is ignored. XDG_DATA_HOME is used only when it is
// non-empty and absolute. Otherwise HOME/.local/share is used.
TEST(AuditLogPath, DefaultLocation) {
    const struct {
        std::optional<std::string> programdata, xdg, home;
        std::string expected;
    } cases[] = {
        {"/var/lib", "/x", "/home/u", "/var/lib/Torvanel/ocr/audit.jsonl"},
        {"", "/x", "/home/u", "Torvanel/ocr/audit.jsonl"},
        {std::nullopt, "/x/data", "/home/u", "/x/data/Torvanel/ocr/audit.jsonl"},
        {"\xff", "/x/data", "/home/u", "/x/data/Torvanel/ocr/audit.jsonl"},
        {std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/Torvanel/ocr/audit.jsonl"},
        {std::nullopt, "", "/home/u", "/home/u/.local/share/Torvanel/ocr/audit.jsonl"},
        {std::nullopt, "relative", "/home/u", "/home/u/.local/share/Torvanel/ocr/audit.jsonl"},
    };
    for (const auto& c : cases) {
        ScopedEnv a("PROGRAMDATA", c.programdata), b("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
        EXPECT_EQ(audit_log::default_log_path(), fs::path(c.expected)) << c.expected;
    }
    // Even with all three variables unset, the path still ends in the usual suffix and never falls
    // back to a ProgramData folder.
    ScopedEnv a("PROGRAMDATA", std::nullopt), b("XDG_DATA_HOME", std::nullopt), h("HOME", std::nullopt);
    const std::string p = audit_log::default_log_path().string();
    EXPECT_EQ(p.find("ProgramData"), std::string::npos);
    EXPECT_TRUE(p.ends_with("/Torvanel/ocr/audit.jsonl"));
}

TEST_F(AuditLogTest, SignaturesVerifyWithTheRfc8032KeyPair) {
    auto lg = open();
    // Setting the seed derives the public key, which must match the expected public key exactly.
    lg.set_signing_key(seed_from_hex(RFC_SEED_HEX));
    ASSERT_TRUE(lg.public_key_hex());
    EXPECT_EQ(*lg.public_key_hex(), RFC_PUBLIC_HEX);
    auto a = lg.log(AuditEvent::FileOpened{"/e/a.pdf", "aa"});
    auto b = lg.log(AuditEvent::SessionEnd{});
    ASSERT_TRUE(a && b);
    for (const auto& e : {*a, *b}) {
        // 128 lowercase hex characters hold a 64-byte signature.
        ASSERT_EQ(e.signature.size(), 128u);
        EXPECT_EQ(e.signature.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_TRUE(openssl_verifies(tmp.path, RFC_PUBLIC_HEX, e.hash, e.signature));
        // Over the 64 hexadecimal characters, not the raw digest bytes.
        EXPECT_FALSE(openssl_verifies(tmp.path, RFC_PUBLIC_HEX, hex_decode(e.hash), e.signature));
    }
    const auto lines = split(read_file(log_path()));
    ASSERT_EQ(lines.complete.size(), 2u);
    // The signature is stored in the entry's line in the file.
    EXPECT_NE(lines.complete[1].find(b->signature), std::string::npos);

    // A new key replaces the old one.
    auto other = seed_from_hex(RFC_SEED_HEX);
    // Flipping one bit of the seed gives a different key pair.
    other[0] ^= 1;
    lg.set_signing_key(other);
    EXPECT_NE(*lg.public_key_hex(), RFC_PUBLIC_HEX);
    auto c = lg.log(AuditEvent::SessionEnd{});
    ASSERT_TRUE(c);
    EXPECT_FALSE(openssl_verifies(tmp.path, RFC_PUBLIC_HEX, c->hash, c->signature));
    // Signatures after the change verify only under the new public key.
    EXPECT_TRUE(openssl_verifies(tmp.path, *lg.public_key_hex(), c->hash, c->signature));
}

// An entry that cannot be written whole leaves nothing of itself: the file
// keeps its length and the next entry follows the last whole one.
TEST_F(AuditLogTest, AnEntryThatCannotBeWrittenWholeLeavesNothing) {
    // The file size after one entry is the baseline that must survive the failed append.
    auto lg = open();
    auto a = lg.log(AuditEvent::FolderOpened{"/e", 1});
    ASSERT_TRUE(a);
    const auto size = fs::file_size(log_path());

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // 25 bytes of room is less than the next line needs, so the write is cut part-way. SIGXFSZ is
    // ignored so that the write fails with EFBIG instead of ending the process.
    small.rlim_cur = size + 25;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto b = lg.log(AuditEvent::FolderOpened{"/e", 2});
    // The limit and the handler are restored before any assertion, so a failure cannot leave them
    // in place for later tests.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().full(), "append to audit log " + log_path().string() + ": File too large (os error 27)");
    EXPECT_EQ(lg.last_sequence(), 1u);
    EXPECT_EQ(lg.prev_hash(), a->hash);
    // The length is unchanged, so no part of the refused line stays in the file.
    EXPECT_EQ(fs::file_size(log_path()), size);

    auto c = lg.log(AuditEvent::FolderOpened{"/e", 3});
    ASSERT_TRUE(c);
    // The refused entry's sequence number is not used up: the next entry takes 2.
    EXPECT_EQ(c->sequence, 2u);
    EXPECT_EQ(c->prev_hash, a->hash);
    const auto lines = split(read_file(log_path()));
    ASSERT_EQ(lines.complete.size(), 2u);
    EXPECT_EQ(lines.tail, "");
    EXPECT_EQ(lines.complete[0] + "\n", audit_log::entry_line(*a).value());
    EXPECT_EQ(lines.complete[1] + "\n", audit_log::entry_line(*c).value());

    auto again = open();
    EXPECT_EQ(again.last_sequence(), 2u);
    EXPECT_EQ(again.prev_hash(), c->hash);
}

// Checks one log file: every complete line but a torn last one reads, its
// hash matches its text, and it links to the line before; the chain starts
// at sequence 1 with the genesis hash. Returns the number of entries.
size_t check_chain(const std::string& text, bool allow_torn_tail) {
    const auto lines = split(text);
    std::string prev(64, '0');
    uint64_t seq = 0;
    size_t count = 0;
    for (size_t i = 0; i < lines.complete.size(); ++i) {
        const auto& l = lines.complete[i];
        auto e = audit_log::parse_entry(l);
        EXPECT_TRUE(e) << "line " << i << ": " << l;
        // Stops at the first line that cannot be read, because no later line can be linked without
        // it.
        if (!e) return count;
        EXPECT_EQ(e->sequence, seq + 1);
        EXPECT_EQ(e->prev_hash, prev);
        EXPECT_EQ(e->hash, sha256_hex(std::string_view(canonical_of(l))));
        // Every entry these files hold was written with a signing key set.
        EXPECT_EQ(e->signature.size(), 128u);
        prev = e->hash;
        seq = e->sequence;
        ++count;
    }
    if (!lines.tail.empty()) {
        EXPECT_TRUE(allow_torn_tail) << "unexpected unterminated tail";
        // A tail that parses as an entry would mean an entry lost its line feed.
        EXPECT_FALSE(audit_log::parse_entry(lines.tail)) << "complete entry without its line feed";
    }
    return count;
}

// The log on a small memory file system that fills up while entries are
// appended: every acknowledged entry is in the file, nothing else is, the
// chain verifies, and both the running logger and a new start go on from
// the last whole entry once there is room again.
TEST_F(AuditLogTest, AFullDiskKeepsEveryAcknowledgedEntryAndTheChainGoesOn) {
    // Mounting needs privileges, so the test is skipped where a tmpfs cannot be mounted.
    const fs::path small = tmp / "small";
    fs::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here (" << std::strerror(errno)
                     << "): the full-disk case needs the right to mount";
    struct Unmount {
        fs::path at;
        // MNT_DETACH lets the unmount go ahead even while the logger still holds files open there.
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};
    ScopedEnv pd("PROGRAMDATA", small.string());
    const fs::path log = small / "Torvanel" / "ocr" / "audit.jsonl";
    std::string expected;
    uint64_t last_sequence = 0;
    std::string last_hash;
    {
        auto lg = audit_log::Logger::open();
        ASSERT_TRUE(lg) << lg.error().full();
        lg->set_signing_key(seed_from_hex(RFC_SEED_HEX));
        // The filler leaves about 56 KiB of the 256 KiB free.
        write_file(small / "filler", std::string(200 * 1024, 'f'));
        size_t refused = 0;
        // Runs until five appends have been refused, with a cap of 1000. Each refusal must leave
        // nothing behind, so later appends still work.
        for (uint32_t i = 0; refused < 5 && i < 1000; ++i) {
            // Entries of some kilobytes, so that the disk fills inside one.
            auto e = lg->log(AuditEvent::LanguagePackDownloadRejected{"eng", "fast", std::string(3000 + 97 * i, 'r')});
            if (!e) {
                ++refused;
                EXPECT_NE(e.error().full().find(log.string()), std::string::npos) << e.error().full();
                EXPECT_NE(e.error().full().find("No space left on device (os error 28)"), std::string::npos)
                    << e.error().full();
                continue;
            }
            // Only acknowledged lines are added to the expected text, and the file must equal
            // exactly that.
            expected += audit_log::entry_line(*e).value();
            last_sequence = e->sequence;
            last_hash = e->hash;
        }
        ASSERT_EQ(refused, 5u);
        ASSERT_GT(last_sequence, 0u);
        EXPECT_EQ(read_file(log), expected);
        EXPECT_EQ(check_chain(read_file(log), false), last_sequence);

        // Freeing the filler makes room again; the same logger must then chain from the last
        // acknowledged entry.
        fs::remove(small / "filler");
        auto next = lg->log(AuditEvent::FolderOpened{"/evidence/after", 1});
        ASSERT_TRUE(next) << next.error().full();
        EXPECT_EQ(next->sequence, last_sequence + 1);
        EXPECT_EQ(next->prev_hash, last_hash);
        expected += audit_log::entry_line(*next).value();
        last_sequence = next->sequence;
        last_hash = next->hash;
    }
    // A new opening resumes from the same entry and finds nothing to quarantine.
    auto again = audit_log::Logger::open();
    ASSERT_TRUE(again) << again.error().full();
    EXPECT_EQ(again->last_sequence(), last_sequence);
    EXPECT_EQ(again->prev_hash(), last_hash);
    for (const auto& e : fs::directory_iterator(log.parent_path()))
        EXPECT_FALSE(e.path().filename().string().starts_with("audit.jsonl.broken-")) << e.path();
    EXPECT_EQ(read_file(log), expected);
}

TEST_F(AuditLogTest, SurvivesSigkillAtRandomMoments) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    fs::create_directories(dir());

    // The fixed seed makes the kill delays and size limits the same on every run.
    std::mt19937 rng(12345);
    size_t quarantines = 0, torn_runs = 0;
    const fs::path recovery = dir() / "audit-recovery.log";
    for (int run = 0; run < 100; ++run) {
        SCOPED_TRACE(run);
        // Now and then the log ends in a line torn by some other writer: no
        // append of this log begins a line with sequence 0.
        const bool planted = run % 8 == 1 && fs::exists(log_path());
        // A fragment with sequence 0 cannot be left by an append of this log. It must be
        // quarantined, never removed as a torn append, which the check on planted below relies on.
        if (planted) std::ofstream(log_path(), std::ios::app | std::ios::binary) << "{\"sequence\":0,\"timest";
        const std::string before = fs::exists(log_path()) ? read_file(log_path()) : std::string();
        const std::string recovery_before = fs::exists(recovery) ? read_file(recovery) : std::string();
        const size_t broken_before = broken_files().size();
        std::map<std::string, std::string> env{{"TORVANEL_AUDIT_CHILD", "1"},
                                               {"PROGRAMDATA", tmp.path.string()},
                                               {"TORVANEL_AUDIT_KILL_US", std::to_string(1000 + rng() % 9000)}};
        // Runs 5, 15, 25 and so on arm the kill before the opening.
        if (run % 10 == 5) env["TORVANEL_AUDIT_KILL_EARLY"] = "1";
        if (run % 4 == 3) {
            // A size limit a little above the current length makes the child's writes stop
            // part-way, which leaves a torn line for the next run.
            env["TORVANEL_AUDIT_FSIZE"] = std::to_string(before.size() + 20 + rng() % 600);
            ++torn_runs;
        }
        auto r = process::run(self, {}, process::Options{env, false});
        ASSERT_TRUE(r);
        // The child must end by SIGKILL; a normal exit, such as code 3 from a failed opening, is a
        // failure.
        ASSERT_FALSE(r->status.exited) << r->status.to_string() << r->err;
        EXPECT_EQ(r->status.signal, SIGKILL);

        const auto broken = broken_files();
        const std::string after = fs::exists(log_path()) ? read_file(log_path()) : std::string();
        const auto lines = split(before);
        // A non-empty tail means the previous run, or a planted fragment, left a torn line.
        const bool tail_torn = !lines.tail.empty();
        const std::string recovery_after = fs::exists(recovery) ? read_file(recovery) : std::string();
        // Only the recovery text added in this run is examined.
        const std::string added = recovery_after.substr(std::min(recovery_before.size(), recovery_after.size()));
        // A removal record must give the size and SHA-256 of exactly the torn tail, and everything
        // before the tail must be kept.
        if (tail_torn && added.find(" torn-append-removed ") != std::string::npos) {
            // What the last child's kill left was removed, on the record,
            // and the chain went on after the entry before it.
            EXPECT_FALSE(planted);
            EXPECT_EQ(broken.size(), broken_before);
            EXPECT_EQ(added, fmt::format("{} torn-append-removed original={} bytes={} sha256={}\n",
                                         added.substr(0, added.find(' ')), log_path().string(), lines.tail.size(),
                                         sha256_hex(std::string_view(lines.tail))));
            const size_t kept = before.size() - lines.tail.size();
            EXPECT_EQ(after.substr(0, kept), before.substr(0, kept));
        } else if (tail_torn) {
            // The torn log was moved aside whole (or the child died before).
            if (broken.size() == broken_before + 1) {
                ++quarantines;
                EXPECT_EQ(read_file(broken.back()), before);
            } else {
                EXPECT_EQ(after, before);
            }
        } else {
            // Nothing already in the file is lost or changed.
            EXPECT_EQ(broken.size(), broken_before);
            // Without a torn tail, the old content must be an unchanged prefix of the new one.
            EXPECT_EQ(after.substr(0, before.size()), before);
        }
        // Stops at the first failure so that one fault does not repeat over all the remaining
        // runs.
        if (HasFatalFailure() || HasFailure()) return;
    }
    // The runs must have exercised at least one quarantine and at least one size limit.
    EXPECT_GT(quarantines, 0u);
    EXPECT_GT(torn_runs, 0u);

    // The current log and every quarantined file must each hold a verifying chain, allowing a torn
    // tail; together they must hold more than 50 entries.
    size_t entries = check_chain(read_file(log_path()), true);
    for (const auto& b : broken_files()) entries += check_chain(read_file(b), true);
    EXPECT_GT(entries, 50u);
}

}  // namespace
