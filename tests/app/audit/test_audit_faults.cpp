// The audit log when its disk fails, its writer is killed, or it ends in a
// long run of blank lines: the chain read back from the file alone must
// hold, and the next start must go on from the last whole entry.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/audit/audit_log.hpp"
#include "app/audit/file_calls.hpp"
#include "base/sha256.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

namespace {

std::array<uint8_t, 32> test_seed() {
    std::array<uint8_t, 32> s{};
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(3 * i + 11);
    return s;
}

// ---------------------------------------------------------------------------
// The chain as the file holds it, checked from line 1 without the writer:
// every non-blank line is read with the strict reader, each entry's hash is
// the SHA-256 of its canonical text, its sequence is one more than the entry
// before it and its prev_hash is that entry's hash.

struct ChainCheck {
    std::vector<uint64_t> sequences;
    size_t unreadable = 0;  // non-blank lines that are not entries
    std::string fault;      // the first break of the chain; empty when it holds
    bool ends_whole = true;  // the file ends with a line feed (or is empty)
};

// "1-7, 18-23": the sequences as runs.
std::string runs_of(const std::vector<uint64_t>& seqs) {
    std::string out;
    for (size_t i = 0; i < seqs.size();) {
        size_t j = i;
        while (j + 1 < seqs.size() && seqs[j + 1] == seqs[j] + 1) ++j;
        if (!out.empty()) out += ", ";
        out += j == i ? std::to_string(seqs[i]) : fmt::format("{}-{}", seqs[i], seqs[j]);
        i = j + 1;
    }
    return out.empty() ? "none" : out;
}

ChainCheck check_chain_of(const std::string& text) {
    ChainCheck c;
    c.ends_whole = text.empty() || text.back() == '\n';
    std::string prev(audit_log::GENESIS_PREV_HASH);
    uint64_t seq = 0;
    size_t line_no = 0;
    for (size_t start = 0; start < text.size();) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(start, nl - start);
        start = nl + 1;
        ++line_no;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto e = audit_log::parse_entry(line);
        if (!e) {
            ++c.unreadable;
            continue;
        }
        c.sequences.push_back(e->sequence);
        if (!c.fault.empty()) continue;
        const std::string canonical = line.substr(0, line.rfind(",\"hash\":")) + "}";
        if (e->hash != sha256_hex(std::string_view(canonical)))
            c.fault = fmt::format("line {}: the hash is not that of its text", line_no);
        else if (e->sequence != seq + 1)
            c.fault = fmt::format("line {}: sequence {} after {}", line_no, e->sequence, seq);
        else if (e->prev_hash != prev)
            c.fault = fmt::format("line {}: chain broken: prev_hash matches no earlier entry", line_no);
        prev = e->hash;
        seq = e->sequence;
    }
    return c;
}

class AuditFaultTest : public ::testing::Test {
protected:
    TempDir tmp;
    ScopedEnv programdata{"PROGRAMDATA", tmp.path.string()};
    fs::path dir() const { return tmp.path / "Torvanel" / "ocr"; }
    fs::path log_path() const { return dir() / "audit.jsonl"; }
    std::vector<fs::path> broken_files() const {
        std::vector<fs::path> out;
        if (!fs::exists(dir())) return out;
        for (const auto& e : fs::directory_iterator(dir()))
            if (e.path().filename().string().starts_with("audit.jsonl.broken-")) out.push_back(e.path());
        return out;
    }
};

// ---------------------------------------------------------------------------
// A disk that fails on demand, through the logger's file calls.

enum class WriteFault { none, at_once, half_then_error };
enum class FlushFault { none, append_only, all };

struct DiskFaults {
    bool armed = false;
    WriteFault write = WriteFault::none;
    int write_errno = EIO;
    FlushFault flush = FlushFault::none;  // append_only: the cut-back's own flush succeeds
    bool truncate_fails = false;
    // State of the calls.
    bool half_written = false;  // the last write moved half its bytes: the next one fails
    bool after_truncate = false;
};
DiskFaults disk;

ssize_t faulty_write(int fd, const void* data, size_t len) {
    if (disk.armed && disk.write == WriteFault::at_once) {
        errno = disk.write_errno;
        return -1;
    }
    if (disk.armed && disk.write == WriteFault::half_then_error) {
        if (disk.half_written || len < 2) {
            disk.half_written = false;
            errno = disk.write_errno;
            return -1;
        }
        disk.half_written = true;
        return audit_log::system_file_calls().write(fd, data, len / 2);
    }
    return audit_log::system_file_calls().write(fd, data, len);
}

int faulty_fsync(int fd) {
    const bool cut_back = std::exchange(disk.after_truncate, false);
    if (disk.armed && (disk.flush == FlushFault::all || (disk.flush == FlushFault::append_only && !cut_back))) {
        errno = EIO;
        return -1;
    }
    return audit_log::system_file_calls().fsync(fd);
}

int faulty_ftruncate(int fd, off_t length) {
    if (disk.armed && disk.truncate_fails) {
        errno = EIO;
        return -1;
    }
    const int r = audit_log::system_file_calls().ftruncate(fd, length);
    disk.after_truncate = r == 0;
    return r;
}

// Routes the logger's writes, flushes and cut-backs through `disk` while it
// lives.
struct FaultyDisk {
    FaultyDisk() {
        disk = DiskFaults{};
        auto& calls = audit_log::file_calls();
        calls.write = faulty_write;
        calls.fsync = faulty_fsync;
        calls.ftruncate = faulty_ftruncate;
    }
    ~FaultyDisk() {
        audit_log::file_calls() = audit_log::system_file_calls();
        disk = DiskFaults{};
    }
};

std::vector<AuditEvent> group_of(uint32_t n, uint32_t from) {
    std::vector<AuditEvent> g;
    for (uint32_t i = 0; i < n; ++i) g.emplace_back(AuditEvent::FolderOpened{"/evidence/group", from + i});
    return g;
}

// Each way an append can fail, followed by appends that must chain on the
// file's last whole entry, in the running logger and after a new start.
TEST_F(AuditFaultTest, AfterAFailedAppendTheChainGoesOnFromTheFilesLastWholeEntry) {
    struct Case {
        const char* name;
        WriteFault write;
        int write_errno;
        FlushFault flush;
        bool truncate_fails;
        // What the failed appends leave in the file when they cannot be cut
        // back: their entries whole (their write went through), or a torn
        // piece each, ended by the next append's line feed, after whatever
        // whole entries the piece began with.
        bool entries_stay;
        bool pieces_stay;
    };
    const Case cases[] = {
        {"write fails at once", WriteFault::at_once, EIO, FlushFault::none, false, false, false},
        {"write cut short", WriteFault::half_then_error, EIO, FlushFault::none, false, false, false},
        {"disk full part-way", WriteFault::half_then_error, ENOSPC, FlushFault::none, false, false, false},
        {"fsync fails, the cut-back is flushed", WriteFault::none, 0, FlushFault::append_only, false, false, false},
        {"fsync fails, the cut-back's fsync too", WriteFault::none, 0, FlushFault::all, false, false, false},
        {"fsync fails, the cut-back refused", WriteFault::none, 0, FlushFault::all, true, true, false},
        {"write cut short, the cut-back refused", WriteFault::half_then_error, EIO, FlushFault::none, true, false,
         true},
    };
    constexpr uint32_t kFailedSingles = 5, kFailedGroups = 5, kGroup = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir());
        FaultyDisk faulty;
        size_t expected = 0;
        {
            auto lg = audit_log::Logger::open();
            ASSERT_TRUE(lg) << lg.error().full();
            lg->set_signing_key(test_seed());
            for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(lg->log(AuditEvent::FolderOpened{"/evidence/before", i}));
            ASSERT_TRUE(lg->log_all(group_of(4, 0)));
            expected += 7;

            disk.armed = true;
            disk.write = c.write;
            disk.write_errno = c.write_errno;
            disk.flush = c.flush;
            disk.truncate_fails = c.truncate_fails;
            for (uint32_t i = 0; i < kFailedSingles + kFailedGroups; ++i) {
                const bool single = i % 2 == 0;
                if (single) {
                    auto e = lg->log(AuditEvent::FolderOpened{"/evidence/failing", i});
                    EXPECT_FALSE(e) << "append " << i << " did not fail";
                } else {
                    auto n = lg->log_all(group_of(kGroup, 100 * i));
                    EXPECT_FALSE(n) << "group " << i << " did not fail";
                }
                if (c.entries_stay) expected += single ? 1 : kGroup;
            }
            disk = DiskFaults{};

            for (uint32_t i = 0; i < 3; ++i) {
                auto e = lg->log(AuditEvent::FolderOpened{"/evidence/after", i});
                ASSERT_TRUE(e) << e.error().full();
            }
            ASSERT_TRUE(lg->log_all(group_of(kGroup, 1000)));
            expected += 3 + kGroup;
        }
        // The next start goes on from the same entry.
        {
            auto lg = audit_log::Logger::open();
            ASSERT_TRUE(lg) << lg.error().full();
            lg->set_signing_key(test_seed());
            for (uint32_t i = 0; i < 2; ++i) ASSERT_TRUE(lg->log(AuditEvent::FolderOpened{"/evidence/next run", i}));
            expected += 2;
        }
        EXPECT_TRUE(broken_files().empty());
        const ChainCheck chain = check_chain_of(read_file(log_path()));
        EXPECT_EQ(chain.fault, "") << "sequences in the file: " << runs_of(chain.sequences);
        if (c.pieces_stay) {
            EXPECT_GE(chain.sequences.size(), expected);
            EXPECT_EQ(runs_of(chain.sequences), fmt::format("1-{}", chain.sequences.size()));
        } else {
            EXPECT_EQ(runs_of(chain.sequences), fmt::format("1-{}", expected));
        }
        EXPECT_EQ(chain.unreadable, c.pieces_stay ? kFailedSingles + kFailedGroups : 0u);
        EXPECT_TRUE(chain.ends_whole);
    }
}

// The failing flush of a network file system, as it was seen: a span of
// appends whose fsync fails, the cut-back's own included, then appends go
// through again. No sequence number is used up by a failed append.
TEST_F(AuditFaultTest, AppendsWhileTheFlushFailsUseUpNoSequenceNumber) {
    FaultyDisk faulty;
    auto lg = audit_log::Logger::open();
    ASSERT_TRUE(lg) << lg.error().full();
    std::vector<uint64_t> acknowledged;
    for (uint32_t i = 0; i < 45; ++i) {
        disk.armed = i >= 15 && i < 25;
        disk.flush = FlushFault::all;
        auto e = lg->log(AuditEvent::FolderOpened{"/evidence/fuse", i});
        EXPECT_EQ(e.has_value(), !disk.armed) << i;
        if (e) acknowledged.push_back(e->sequence);
    }
    disk = DiskFaults{};
    const ChainCheck chain = check_chain_of(read_file(log_path()));
    EXPECT_EQ(runs_of(chain.sequences), "1-35");
    EXPECT_EQ(runs_of(acknowledged), "1-35");
    EXPECT_EQ(chain.fault, "");
    EXPECT_EQ(lg->last_sequence(), 35u);
}

// ---------------------------------------------------------------------------
// Kills.

// Entries of about 585 bytes, as the batch writes them for a frame.
std::vector<AuditEvent> table_group(uint32_t g) {
    std::vector<AuditEvent> out;
    for (uint32_t i = 0; i < 1000; ++i)
        out.emplace_back(AuditEvent::TableExtracted{"/evidence/case-17/batch/scan " + std::to_string(g) + ".pdf",
                                                    std::string(64, 'c'), i, std::string(64, 't'), 5, 3});
    return out;
}

// Whether the file ends with a line feed (or is empty).
bool ends_with_line_feed(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    struct stat st{};
    char last = '\n';
    if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1) last = 0;
    ::close(fd);
    return last == '\n';
}

// A process appending groups of 1,000 entries, killed at random moments:
// each next start finds whole entries only and resumes the chain, which
// verifies from line 1 at the end.
TEST_F(AuditFaultTest, KillsDuringGroupedAppendsLeaveWholeEntries) {
    // The moments spread over a group's time here, whatever the build.
    std::chrono::microseconds group_time{};
    {
        TempDir scratch;
        ScopedEnv pd("PROGRAMDATA", scratch.path.string());
        auto lg = audit_log::Logger::open();
        ASSERT_TRUE(lg) << lg.error().full();
        lg->set_signing_key(test_seed());
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(lg->log_all(table_group(0)));
        group_time = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    }
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int64_t> moment(group_time.count() / 10, group_time.count() * 5 / 2);
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(60);  // never outlives a test that stopped early
            auto lg = audit_log::Logger::open();
            if (!lg) ::_exit(3);
            lg->set_signing_key(test_seed());
            for (uint32_t g = 0;; ++g) (void)lg->log_all(table_group(g));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(moment(rng)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        EXPECT_TRUE(ends_with_line_feed(log_path()));
        // As the next start does.
        auto lg = audit_log::Logger::open();
        ASSERT_TRUE(lg) << lg.error().full();
        ASSERT_TRUE(broken_files().empty());
    }
    const ChainCheck chain = check_chain_of(read_file(log_path()));
    EXPECT_EQ(chain.fault, "");
    EXPECT_EQ(chain.unreadable, 0u);
    EXPECT_GE(chain.sequences.size(), 1000u);
}

// What a kill can stop is a write, at a page boundary inside it: a group's
// entries each go in a write of their own, so that a kill never cuts the
// group between two of its entries' pages, and the group is still forced
// to disk once.
std::vector<std::string> recorded_writes;
int recorded_fsyncs = 0;
ssize_t recording_write(int fd, const void* data, size_t len) {
    recorded_writes.emplace_back(static_cast<const char*>(data), len);
    return audit_log::system_file_calls().write(fd, data, len);
}
int recording_fsync(int fd) {
    ++recorded_fsyncs;
    return audit_log::system_file_calls().fsync(fd);
}

TEST_F(AuditFaultTest, AGroupGoesToTheFileOneEntryToAWriteAndIsFlushedOnce) {
    auto lg = audit_log::Logger::open();
    ASSERT_TRUE(lg);
    ASSERT_TRUE(lg->log(AuditEvent::FolderOpened{"/evidence/first", 1}));
    // A line torn by another writer: the group ends it first.
    std::ofstream(log_path(), std::ios::app | std::ios::binary) << "{\"seq";
    recorded_writes.clear();
    recorded_fsyncs = 0;
    audit_log::file_calls().write = recording_write;
    audit_log::file_calls().fsync = recording_fsync;
    auto n = lg->log_all(table_group(7));
    audit_log::file_calls() = audit_log::system_file_calls();
    ASSERT_TRUE(n) << n.error().full();
    ASSERT_EQ(*n, 1000u);
    EXPECT_EQ(recorded_fsyncs, 1);
    ASSERT_EQ(recorded_writes.size(), 1000u);
    std::string prev = lg->prev_hash();
    for (size_t i = recorded_writes.size(); i-- > 0;) {
        SCOPED_TRACE(i);
        std::string line = recorded_writes[i];
        if (i == 0) {
            ASSERT_TRUE(line.starts_with("\n"));
            line.erase(0, 1);
        }
        ASSERT_TRUE(line.ends_with("\n"));
        line.pop_back();
        EXPECT_EQ(line.find('\n'), std::string::npos);
        auto e = audit_log::parse_entry(line);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->hash, prev);
        prev = e->prev_hash;
    }
    std::string all;
    for (const auto& w : recorded_writes) all += w;
    EXPECT_TRUE(read_file(log_path()).ends_with("{\"seq" + all));
}

// ---------------------------------------------------------------------------
// Blank tails.

// The last entry followed by blank text of many kinds, in runs longer than
// the blocks the log is read back in: the chain resumes from that entry, or
// the tail decides as it always did. Each opening is quick.
TEST_F(AuditFaultTest, ALongRunOfBlankLinesIsPassedOverQuickly) {
    AuditEntry last{41, 5, AuditEvent::LanguagePackRemoved{"eng"}, "prev", "last-hash", ""};
    const std::string entry = audit_log::entry_line(last).value();
    AuditEntry wide = last;
    wide.event = AuditEvent::FolderOpened{"/" + std::string(100000, 'w'), 2};
    wide.hash = "wide-hash";
    const std::string long_entry = audit_log::entry_line(wide).value();
    const auto repeat = [](const std::string& piece, size_t n) {
        std::string out;
        out.reserve(piece.size() * n);
        for (size_t i = 0; i < n; ++i) out += piece;
        return out;
    };
    const std::string em_space = "\xe2\x80\x83";
    enum Outcome { resumes, resumes_wide, fresh, quarantined, not_utf8 };
    struct Case {
        std::string name;
        std::string content;
        Outcome outcome;
    };
    std::vector<Case> cases = {
        {"three million line feeds", entry + std::string(3000000, '\n'), resumes},
        {"blank lines of every white space",
         entry + repeat("\r\n \t\n" + em_space + "\n\v\f\n\xc2\xa0\r\n", 60000), resumes},
        {"one blank line longer than a block", entry + std::string(70000, ' ') + "\n\n\n", resumes},
        {"an entry longer than a block", long_entry + std::string(100000, '\n'), resumes_wide},
        {"nothing but line feeds", std::string(1000000, '\n'), fresh},
        {"a torn line before the blank ones", entry + "{\"seq\n" + std::string(200000, '\n'), quarantined},
        {"a zero-width space is not blank", entry + "\xe2\x80\x8b\n" + std::string(200000, '\n'), quarantined},
        {"bytes that are not UTF-8", entry + "\xff\n" + std::string(200000, '\n'), not_utf8},
    };
    // A white-space character cut by every block boundary.
    for (size_t after = 65533; after <= 65536; ++after)
        cases.push_back({fmt::format("white space {} bytes from the end", after),
                         entry + em_space + std::string(after, '\n'), resumes});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir());
        fs::create_directories(dir());
        write_file(log_path(), c.content);
        const auto t0 = std::chrono::steady_clock::now();
        auto lg = audit_log::Logger::open();
        const auto took = std::chrono::steady_clock::now() - t0;
        // Reading a block per blank line took seconds for these tails.
        EXPECT_LT(took, std::chrono::seconds(2));
        if (c.outcome == not_utf8) {
            ASSERT_FALSE(lg);
            EXPECT_EQ(lg.error().full(),
                      "read audit log " + log_path().string() + ": stream did not contain valid UTF-8");
            EXPECT_EQ(read_file(log_path()), c.content);
            continue;
        }
        ASSERT_TRUE(lg) << lg.error().full();
        EXPECT_EQ(broken_files().size(), c.outcome == quarantined ? 1u : 0u);
        const uint64_t sequence = c.outcome == resumes || c.outcome == resumes_wide ? 41 : 0;
        const std::string hash = c.outcome == resumes        ? "last-hash"
                                 : c.outcome == resumes_wide ? "wide-hash"
                                                             : std::string(audit_log::GENESIS_PREV_HASH);
        EXPECT_EQ(lg->last_sequence(), sequence);
        EXPECT_EQ(lg->prev_hash(), hash);
        // The next entry follows the blank lines in the same file.
        auto e = lg->log(AuditEvent::SessionEnd{});
        ASSERT_TRUE(e);
        EXPECT_EQ(e->sequence, sequence + 1);
        const std::string line = audit_log::entry_line(*e).value();
        EXPECT_EQ(read_file(log_path()), c.outcome == quarantined ? line : c.content + line);
    }
}

// ---------------------------------------------------------------------------
// Moving a damaged log aside.

// Plants a file at `at` as another program would create one there: only
// where the name is free.
bool plant(const char* at) {
    const int fd = ::open(at, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = ::write(fd, "another file", 12) == 12;
    ::close(fd);
    return ok;
}

struct MoveFaults {
    int flag_errno = EINVAL;  // what the rename that must not replace answers
    bool links_refused = false;
    std::vector<std::string> planted;  // names a file appeared at
};
MoveFaults moves;

int refusing_renameat2(int, const char*, int, const char*, unsigned int) {
    errno = moves.flag_errno;
    return -1;
}
// A file appears under the new name just before the first step that takes
// it, whatever that step is.
void first_appearance(const char* to) {
    if (moves.planted.empty() && plant(to)) moves.planted.push_back(to);
}
int racing_link(const char* from, const char* to) {
    first_appearance(to);
    if (moves.links_refused) {
        errno = EPERM;
        return -1;
    }
    return audit_log::system_file_calls().link(from, to);
}
int racing_rename(const char* from, const char* to) {
    first_appearance(to);
    return audit_log::system_file_calls().rename(from, to);
}

// Where the file system refuses a rename that must not replace, the log is
// still moved aside without replacing anything: not a file that appears
// under the chosen name meanwhile, and not an earlier quarantined log.
TEST_F(AuditFaultTest, WithoutARenameThatMustNotReplaceTheMoveAsideStillReplacesNothing) {
    const struct {
        const char* name;
        int flag_errno;
        bool links_refused;
    } cases[] = {
        {"flag refused (EINVAL), links made", EINVAL, false},
        {"flag unknown (ENOSYS), links made", ENOSYS, false},
        {"flag refused, links refused too", EINVAL, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir());
        fs::create_directories(dir());
        const std::string torn = "{\"sequence\":1,\"tim";
        write_file(log_path(), torn);
        const uint64_t now = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        // An earlier quarantined log under a name the move may try.
        write_file(dir() / fmt::format("audit.jsonl.broken-{}", now + 1), "earlier");

        moves = MoveFaults{c.flag_errno, c.links_refused, {}};
        auto& calls = audit_log::file_calls();
        calls.renameat2 = refusing_renameat2;
        calls.link = racing_link;
        calls.rename = racing_rename;
        auto lg = audit_log::Logger::open();
        audit_log::file_calls() = audit_log::system_file_calls();
        ASSERT_TRUE(lg) << lg.error().full();

        ASSERT_EQ(moves.planted.size(), 1u) << "no file appeared during the move";
        EXPECT_EQ(read_file(moves.planted[0]), "another file");
        EXPECT_EQ(read_file(dir() / fmt::format("audit.jsonl.broken-{}", now + 1)), "earlier");
        // The log is under one new name, whole; nothing else was left there.
        std::vector<fs::path> holding;
        for (const auto& b : broken_files()) {
            const std::string text = read_file(b);
            if (text == torn) holding.push_back(b);
            else EXPECT_TRUE(text == "another file" || text == "earlier") << b << ": " << text;
        }
        ASSERT_EQ(holding.size(), 1u);
        EXPECT_EQ(broken_files().size(), 3u);
        const std::string recovery = read_file(dir() / "audit-recovery.log");
        EXPECT_TRUE(recovery.ends_with(" moved_to=" + holding[0].string() + "\n")) << recovery;
        EXPECT_EQ(read_file(log_path()), "");
        EXPECT_EQ(lg->last_sequence(), 0u);
    }
}

// A recovery line left unended (a write that failed or was cut short) does
// not swallow the next one.
TEST_F(AuditFaultTest, AnUnendedRecoveryLineIsEndedBeforeTheNextOne) {
    fs::create_directories(dir());
    const std::string unended = "1700000000000 corrupt-tail-quarantined original=/x moved_to=/x.brok";
    write_file(dir() / "audit-recovery.log", unended);
    write_file(log_path(), "{\"sequence\":1,\"tim");
    auto lg = audit_log::Logger::open();
    ASSERT_TRUE(lg) << lg.error().full();
    const auto broken = broken_files();
    ASSERT_EQ(broken.size(), 1u);
    const std::string ms = broken[0].filename().string().substr(std::string("audit.jsonl.broken-").size());
    EXPECT_EQ(read_file(dir() / "audit-recovery.log"),
              unended + "\n" +
                  fmt::format("{} corrupt-tail-quarantined original={} moved_to={}\n", ms, log_path().string(),
                              broken[0].string()));
}

}  // namespace
