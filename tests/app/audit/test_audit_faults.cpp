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
#include <limits>
#include <optional>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/audit/audit_log.hpp"
#include "app/audit/file_calls.hpp"
#include "app/core/evidence.hpp"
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

// The line a removal of `removed` from the end of `log` adds to the recovery
// file.
std::string removal_line(uint64_t ms, const fs::path& log, const std::string& removed) {
    return fmt::format("{} torn-append-removed original={} bytes={} sha256={}\n", ms, log.string(), removed.size(),
                       sha256_hex(std::string_view(removed)));
}

// The Unix milliseconds that begin a recovery line.
uint64_t ms_of(const std::string& recovery_line) {
    return std::stoull(recovery_line.substr(0, recovery_line.find(' ')));
}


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

// Groups of eight entries of about 200 KiB each, so that every line crosses
// many page boundaries, with characters of two and three bytes that a page
// boundary can cut.
std::vector<AuditEvent> long_lines(uint32_t g) {
    std::vector<AuditEvent> out;
    for (uint32_t i = 0; i < 8; ++i) {
        std::string reason = fmt::format("group {} entry {} ", g, i);
        const size_t size = 200000 + 997 * ((g * 8 + i) % 41);
        while (reason.size() < size) reason += "caf\xc3\xa9 \xe2\x82\xac ";
        out.emplace_back(AuditEvent::LanguagePackDownloadRejected{"eng", "best", std::move(reason)});
    }
    return out;
}

// A process appending groups of long lines, killed again and again: mostly
// while a line is being copied into the file (the file's end is inside a
// line), which cuts the line at a page boundary; now and then at any moment.
// Each next start removes the cut line, says so in the recovery file, and
// goes on from the last whole entry: nothing is quarantined, and the chain
// verifies from line 1 at the end.
TEST_F(AuditFaultTest, AKillWhileALineIsWrittenCostsTheChainNothing) {
    constexpr int kKills = 40;
    std::mt19937 rng(20240612);
    int cut = 0;
    std::string recovery;
    for (int run = 0; run < kKills; ++run) {
        SCOPED_TRACE(run);
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(60);  // never outlives a test that stopped early
            auto lg = audit_log::Logger::open();
            if (!lg) ::_exit(3);
            lg->set_signing_key(test_seed());
            if (::write(ready[1], "r", 1) != 1) ::_exit(4);
            for (uint32_t g = 0;; ++g) (void)lg->log_all(long_lines(g));
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child did not open the log";
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        if (run % 5 != 4) {
            // Until the file ends inside a line: the child is copying one.
            const int fd = ::open(log_path().c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            for (char last = '\n'; std::chrono::steady_clock::now() < deadline;) {
                struct stat st{};
                if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 &&
                    last != '\n')
                    break;
                std::this_thread::sleep_for(std::chrono::microseconds(10));
            }
            ::close(fd);
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        const std::string text = read_file(log_path());
        const std::string tail = text.substr(text.rfind('\n') + 1);
        if (!tail.empty()) ++cut;
        // As the next start does.
        auto lg = audit_log::Logger::open();
        ASSERT_TRUE(lg) << lg.error().full();
        ASSERT_TRUE(broken_files().empty()) << "quarantined after kill " << run;
        EXPECT_EQ(read_file(log_path()).size(), text.size() - tail.size());
        EXPECT_TRUE(ends_with_line_feed(log_path()));
        const std::string now = fs::exists(dir() / "audit-recovery.log") ? read_file(dir() / "audit-recovery.log") : "";
        if (tail.empty()) {
            EXPECT_EQ(now, recovery);
        } else {
            ASSERT_TRUE(now.starts_with(recovery));
            const std::string added = now.substr(recovery.size());
            EXPECT_EQ(added, removal_line(ms_of(added), log_path(), tail));
        }
        recovery = now;
        if (HasFailure()) return;
    }
    // The kills did cut lines.
    EXPECT_GE(cut, kKills / 4);
    const ChainCheck chain = check_chain_of(read_file(log_path()));
    EXPECT_EQ(chain.fault, "");
    EXPECT_EQ(chain.unreadable, 0u);
    ASSERT_FALSE(chain.sequences.empty());
    std::vector<uint64_t> whole(chain.sequences.size());
    std::iota(whole.begin(), whole.end(), uint64_t{1});
    EXPECT_EQ(chain.sequences, whole) << runs_of(chain.sequences);
    RecordProperty("kills_that_cut_a_line", cut);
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
    // A line another program left unended: the group ends it first.
    std::ofstream(log_path(), std::ios::app | std::ios::binary) << "{\"note";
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
    EXPECT_TRUE(read_file(log_path()).ends_with("{\"note" + all));
}

// ---------------------------------------------------------------------------
// Tails: text after the log's last line feed, found at a start.

// The lines of a log as the logger writes them: a first entry, then entries
// with every kind of value (texts with escapes and characters of two, three
// and four bytes, a float written as null, negative numbers, records inside
// records, optional values present and absent), signed, and last one
// unsigned.
std::vector<std::string> written_lines(const fs::path& programdata) {
    ScopedEnv pd("PROGRAMDATA", programdata.string());
    const std::string odd =
        "tab\there \"quoted\" back\\slash \x01\x1f\b\f\r\n caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80";
    {
        auto lg = audit_log::Logger::open();
        if (!lg) return {};
        lg->set_signing_key(test_seed());
        AuditEvent::SessionStart start{"torvanel-ocr", "0.1.0",
                                       OperatorIdentity{"alice", "CORP", "box", "linux x86_64", std::nullopt},
                                       EngineIdentity{"Tesseract 5.3.0", "5.3.0", "/usr/bin/tesseract",
                                                      std::string(64, 'e'), 3}};
        AuditEvent::PageOcrComplete page;
        page.path = "/evidence/" + odd;
        page.source_sha256_hex = std::string(64, 'a');
        page.page_index = 12;
        page.elapsed_ms = 18446744073709551615u;
        page.mean_confidence = std::numeric_limits<float>::quiet_NaN();
        page.line_count = 4294967295u;
        page.preproc.languages = "eng+deu";
        page.preproc.binarize = true;
        page.preproc.rotate_degrees = -90;
        page.preproc.low_conf_threshold = 60.0f;
        page.preproc.upscale_factor_applied = 1.0e20f;
        page.preproc.auto_rotate_degrees = -2147483647 - 1;
        page.preproc.deskew_degrees_applied = -0.000125f;
        page.preproc.char_whitelist = odd;
        AuditEvent::EmbeddedObjectExtracted object{"/evidence/a.pdf", std::string(64, 'b'), "image",
                                                   std::string(64, 'c'), 0, std::nullopt, 7};
        AuditEvent::ExportWritten out{"json", "/out/r.json", std::string(64, 'd'), 123456, 3, std::nullopt, "x"};
        for (AuditEvent e : {AuditEvent(start), AuditEvent(page), AuditEvent(object), AuditEvent(out),
                             AuditEvent(AuditEvent::SessionEnd{})})
            if (!lg->log(std::move(e))) return {};
    }
    auto unsigned_lg = audit_log::Logger::open();
    if (!unsigned_lg || !unsigned_lg->log(AuditEvent::LanguagePackRemoved{"deu"})) return {};
    std::vector<std::string> lines;
    const std::string text = read_file(programdata / "Torvanel" / "ocr" / "audit.jsonl");
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl + 1 - start));
    return lines;
}

// Each line cut after every one of its bytes but the last (its line feed),
// as a kill leaves it: the next start removes the piece, says so in the
// recovery file and goes on from the entry before it. The line whole but
// for its line feed is an entry, and the chain goes on from it.
TEST_F(AuditFaultTest, WhatAKilledAppendLeavesIsRemovedAtTheNextStart) {
    TempDir source;
    const std::vector<std::string> lines = written_lines(source.path);
    ASSERT_EQ(lines.size(), 6u);
    // Thousands of starts, each forcing two files to disk: in memory where
    // there is a memory file system.
    std::optional<ScopedEnv> in_memory;
    if (fs::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0) in_memory.emplace("TMPDIR", "/dev/shm");
    TempDir here;
    in_memory.reset();
    ScopedEnv pd("PROGRAMDATA", here.path.string());
    const fs::path dir = here.path / "Torvanel" / "ocr", log_path = dir / "audit.jsonl";
    const auto broken_files = [&] {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().starts_with("audit.jsonl.broken-")) out.push_back(e.path());
        return out;
    };
    size_t cuts = 0;
    for (size_t k = 0; k < lines.size(); ++k) {
        std::string before;
        for (size_t i = 0; i < k; ++i) before += lines[i];
        const AuditEntry after = k ? audit_log::parse_entry(lines[k - 1].substr(0, lines[k - 1].size() - 1)).value()
                                   : AuditEntry{0, 0, {}, "", std::string(audit_log::GENESIS_PREV_HASH), ""};
        const std::string& line = lines[k];
        for (size_t cut = 1; cut < line.size(); ++cut) {
            SCOPED_TRACE(fmt::format("line {} cut after {} of its {} bytes", k + 1, cut, line.size()));
            fs::remove_all(dir);
            fs::create_directories(dir);
            const std::string piece = line.substr(0, cut);
            write_file(log_path, before + piece);
            const uint64_t t0 = evidence::unix_ms_now();
            auto lg = audit_log::Logger::open();
            const uint64_t t1 = evidence::unix_ms_now();
            ASSERT_TRUE(lg) << lg.error().full();
            ASSERT_TRUE(broken_files().empty());
            if (cut == line.size() - 1) {
                // An entry that lacks only its line feed.
                EXPECT_EQ(read_file(log_path), before + piece);
                EXPECT_FALSE(fs::exists(dir / "audit-recovery.log"));
                auto next = lg->log(AuditEvent::SessionEnd{});
                ASSERT_TRUE(next);
                EXPECT_EQ(next->sequence, after.sequence + 2);
                EXPECT_EQ(read_file(log_path), before + line + audit_log::entry_line(*next).value());
                continue;
            }
            ++cuts;
            EXPECT_EQ(read_file(log_path), before);
            EXPECT_EQ(lg->last_sequence(), after.sequence);
            EXPECT_EQ(lg->prev_hash(), after.hash);
            const std::string recovery = read_file(dir / "audit-recovery.log");
            ASSERT_FALSE(recovery.empty());
            const uint64_t ms = ms_of(recovery);
            EXPECT_GE(ms, t0);
            EXPECT_LE(ms, t1);
            EXPECT_EQ(recovery, removal_line(ms, log_path, piece));
            if (HasFailure()) return;
        }
    }
    EXPECT_GT(cuts, 3000u);
}

// The first occurrence of `from` in `s` replaced by `to`.
std::string replaced(std::string s, std::string_view from, std::string_view to) {
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// `line` up to and including the first `upto` in it, and `more` bytes after.
std::string cut_after(const std::string& line, std::string_view upto, size_t more = 0) {
    const size_t at = line.find(upto);
    EXPECT_NE(at, std::string::npos) << upto;
    return line.substr(0, at == std::string::npos ? 0 : at + upto.size() + more);
}

// Tails that are damage, not the beginning of the line due next, send the
// log to quarantine as before (or stop the start, when they are not UTF-8);
// the beginning of the line due next is removed also where blank lines come
// before it.
TEST_F(AuditFaultTest, ATailThatIsNotTheLineDueNextIsQuarantined) {
    TempDir source;
    const std::vector<std::string> lines = written_lines(source.path);
    ASSERT_EQ(lines.size(), 6u);
    // A whole entry, then the page line due next (sequence 2).
    const std::string& base = lines[0];
    const std::string& next = lines[1];
    const std::string whole = next.substr(0, next.size() - 1);
    ASSERT_NE(next.find("\"sequence\":2,"), std::string::npos);
    const std::string hash_before = audit_log::parse_entry(base.substr(0, base.size() - 1)).value().hash;
    const size_t sig = next.find("\"signature\":\"") + 13;
    std::string capitals = next;
    for (size_t i = sig; i < sig + 20; ++i) capitals[i] = static_cast<char>(std::toupper(capitals[i]));

    enum Outcome { removed, quarantined, not_utf8 };
    struct Case {
        std::string name;
        std::string content;
        Outcome outcome;
        std::string tail;  // what is removed
    };
    const std::vector<Case> cases = {
        {"the line due next after blank lines", base + "\n \r\n\t\n" + next.substr(0, 99), removed, next.substr(0, 99)},
        {"the first line after blank lines only", " \n\n" + base.substr(0, 70), removed, base.substr(0, 70)},
        {"a sequence that is not the next", base + replaced(next, "\"sequence\":2,", "\"sequence\":3,").substr(0, 40),
         quarantined, ""},
        {"the last entry's sequence again", base + base.substr(0, 40), quarantined, ""},
        {"a first line that is not sequence 1", "{\"sequence\":2,\"tim", quarantined, ""},
        {"a previous hash that is not the last entry's",
         base + replaced(cut_after(next, "\"prev_hash\":\"", 10), hash_before.substr(0, 10),
                         hash_before.substr(0, 9) + (hash_before[9] == '0' ? "1" : "0")),
         quarantined, ""},
        {"a hash that is not that of the text before it",
         base + cut_after(next, ",\"hash\":\"") + (next[next.find(",\"hash\":\"") + 9] == '0' ? "1" : "0"),
         quarantined, ""},
        {"foreign text", base + "hello", quarantined, ""},
        {"a whole line with a byte more", base + whole + "}", quarantined, ""},
        {"a kind that does not exist",
         base + cut_after(replaced(next, "\"page_ocr_complete\"", "\"page_ocr_completed\""), "completed\"", 3),
         quarantined, ""},
        {"bytes after a line feed", base + next.substr(0, 50) + "\n" + next.substr(0, 50), quarantined, ""},
        {"a signature in capitals", base + capitals.substr(0, sig + 20), quarantined, ""},
        {"a signature a digit short", base + whole.substr(0, sig + 127) + "\"", quarantined, ""},
        {"a raw control character in a text",
         base + cut_after(replaced(next, "tab\\there", "tab\there"), "tab\t", 4), quarantined, ""},
        {"white space the writer never writes",
         base + replaced(next, "\"sequence\":2,", "\"sequence\": 2,").substr(0, 30), quarantined, ""},
        {"a time with a leading zero", base + cut_after(replaced(next, "_ms\":", "_ms\":0"), "_ms\":", 5), quarantined,
         ""},
        {"a negative time", base + cut_after(replaced(next, "_ms\":", "_ms\":-"), "_ms\":", 5), quarantined, ""},
        {"a float the writer writes otherwise",
         base + cut_after(replaced(next, "threshold\":60.0,", "threshold\":60,"), "threshold\":60,"),
         quarantined, ""},
        {"a number beyond its type",
         base + cut_after(replaced(next, "\"line_count\":4294967295,", "\"line_count\":4294967296,"), "4294967296,"),
         quarantined, ""},
        {"an escape the writer writes otherwise",
         base + cut_after(replaced(next, "tab\\there", "tab\\u0009here"), "tab\\u0009"), quarantined, ""},
        {"bytes that are not UTF-8 inside", base + cut_after(replaced(next, "caf\xc3\xa9", "caf\xff\xa9"), "caf", 5),
         not_utf8, ""},
        {"a byte that begins no character, at the end", base + cut_after(next, "caf") + "\xff", not_utf8, ""},
        {"a character that cannot be completed, at the end", base + cut_after(next, "caf") + "\xe0\x80", not_utf8, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir());
        fs::create_directories(dir());
        write_file(log_path(), c.content);
        auto lg = audit_log::Logger::open();
        if (c.outcome == not_utf8) {
            ASSERT_FALSE(lg);
            EXPECT_EQ(lg.error().full(),
                      "read audit log " + log_path().string() + ": stream did not contain valid UTF-8");
            EXPECT_EQ(read_file(log_path()), c.content);
            EXPECT_FALSE(fs::exists(dir() / "audit-recovery.log"));
            continue;
        }
        ASSERT_TRUE(lg) << lg.error().full();
        const std::string recovery = read_file(dir() / "audit-recovery.log");
        if (c.outcome == removed) {
            ASSERT_TRUE(c.content.ends_with(c.tail));
            EXPECT_TRUE(broken_files().empty());
            EXPECT_EQ(read_file(log_path()), c.content.substr(0, c.content.size() - c.tail.size()));
            EXPECT_EQ(recovery, removal_line(ms_of(recovery), log_path(), c.tail));
        } else {
            const auto broken = broken_files();
            ASSERT_EQ(broken.size(), 1u);
            EXPECT_EQ(read_file(broken[0]), c.content);
            EXPECT_EQ(recovery, fmt::format("{} corrupt-tail-quarantined original={} moved_to={}\n", ms_of(recovery),
                                            log_path().string(), broken[0].string()));
            EXPECT_EQ(read_file(log_path()), "");
            EXPECT_EQ(lg->last_sequence(), 0u);
        }
    }
}

// Another instance of the program killed in the middle of its line, while
// this one runs: this one's next append, under the lock, removes the
// beginning of that line, goes on from an entry that lacks only its line
// feed, and ends any other text first.
TEST_F(AuditFaultTest, AnAppendGoesOnFromWhatAKilledInstanceLeft) {
    enum Outcome { removed, continued, ended };
    struct Case {
        const char* name;
        Outcome outcome;
    };
    const Case cases[] = {
        {"cut inside its line", removed},
        {"cut before its closing brace", removed},
        {"whole but its line feed", continued},
        {"other text", ended},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir());
        auto a = audit_log::Logger::open();
        ASSERT_TRUE(a) << a.error().full();
        ASSERT_TRUE(a->log(AuditEvent::FolderOpened{"/evidence/a", 1}));
        auto b = audit_log::Logger::open();
        ASSERT_TRUE(b) << b.error().full();
        b->set_signing_key(test_seed());
        auto last = b->log(AuditEvent::FolderOpened{"/evidence/b", 2});
        ASSERT_TRUE(last);
        const std::string kept = read_file(log_path());
        std::string tail = "{\"note";
        if (c.outcome != ended) {
            auto next = b->log(AuditEvent::FolderOpened{"/evidence/b killed", 3});
            ASSERT_TRUE(next);
            const std::string line = audit_log::entry_line(*next).value();
            tail = line.substr(0, c.outcome == continued ? line.size() - 1
                                  : c.name[4] == 'i'    ? 60
                                                        : line.size() - 2);
        }
        write_file(log_path(), kept + tail);

        auto e = a->log(AuditEvent::FolderOpened{"/evidence/a", 4});
        ASSERT_TRUE(e) << e.error().full();
        const std::string line = audit_log::entry_line(*e).value();
        const std::string text = read_file(log_path());
        const ChainCheck chain = check_chain_of(text);
        EXPECT_EQ(chain.fault, "");
        const std::string recovery =
            fs::exists(dir() / "audit-recovery.log") ? read_file(dir() / "audit-recovery.log") : "";
        switch (c.outcome) {
            case removed:
                EXPECT_EQ(text, kept + line);
                EXPECT_EQ(e->prev_hash, last->hash);
                EXPECT_EQ(recovery, removal_line(ms_of(recovery), log_path(), tail));
                EXPECT_EQ(runs_of(chain.sequences), "1-3");
                break;
            case continued:
                EXPECT_EQ(text, kept + tail + "\n" + line);
                EXPECT_EQ(e->sequence, 4u);
                EXPECT_EQ(recovery, "");
                EXPECT_EQ(runs_of(chain.sequences), "1-4");
                break;
            case ended:
                EXPECT_EQ(text, kept + tail + "\n" + line);
                EXPECT_EQ(e->prev_hash, last->hash);
                EXPECT_EQ(recovery, "");
                EXPECT_EQ(chain.unreadable, 1u);
                EXPECT_EQ(runs_of(chain.sequences), "1-3");
                break;
        }
        // And the next start goes on from the new entry.
        auto again = audit_log::Logger::open();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->prev_hash(), e->hash);
        EXPECT_TRUE(broken_files().empty());
    }
}

// The cut back refused, or not forced to disk: nothing is lost, the
// recovery file says what became of the bytes, and the next start is sound.
TEST_F(AuditFaultTest, ARemovalWhoseCutFailsLosesNothing) {
    struct Case {
        const char* name;
        bool in_append;  // found by a running logger's append, not at a start
        bool truncate_fails;
        // The recovery file's lines, by their words after the time.
        std::vector<std::string> recorded;
        bool quarantined;   // the log, piece and all, moved aside
        bool piece_stays;   // the piece stays in the log, ended
    };
    const Case cases[] = {
        {"at a start, the cut refused", false, true,
         {"torn-append-removed", "torn-append-kept", "corrupt-tail-quarantined"}, true, false},
        {"at a start, the cut not forced to disk", false, false, {"torn-append-removed"}, false, false},
        {"in an append, the cut refused", true, true, {"torn-append-removed", "torn-append-kept"}, false, true},
        {"in an append, the cut not forced to disk", true, false, {"torn-append-removed"}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir());
        std::optional<audit_log::Logger> running;
        if (c.in_append) {
            running.emplace(audit_log::Logger::open().value());
            ASSERT_TRUE(running->log(AuditEvent::FolderOpened{"/evidence/running", 1}));
        }
        AuditEntry last;
        std::string piece;
        {
            auto other = audit_log::Logger::open();
            ASSERT_TRUE(other);
            last = other->log(AuditEvent::FolderOpened{"/evidence/other", 2}).value();
            AuditEntry next = last;
            next.sequence += 1;
            next.prev_hash = last.hash;
            piece = audit_log::entry_line(next).value().substr(0, 50);
        }
        const std::string kept = read_file(log_path());
        write_file(log_path(), kept + piece);

        std::optional<audit_log::Logger> lg;
        std::optional<AuditEntry> during;  // an entry written while the disk failed
        {
            FaultyDisk faulty;
            disk.armed = true;
            disk.truncate_fails = c.truncate_fails;
            disk.flush = c.truncate_fails ? FlushFault::none : FlushFault::all;
            if (c.in_append) {
                auto e = running->log(AuditEvent::FolderOpened{"/evidence/running", 3});
                // Its own flush fails too where the cut's does.
                EXPECT_EQ(e.has_value(), c.truncate_fails) << (e ? "" : e.error().full());
                if (e) {
                    EXPECT_EQ(e->prev_hash, last.hash);
                    during = *e;
                }
                lg = std::move(running);
            } else {
                auto opened = audit_log::Logger::open();
                ASSERT_TRUE(opened) << opened.error().full();
                lg.emplace(std::move(*opened));
            }
        }
        const std::string recovery = read_file(dir() / "audit-recovery.log");
        std::vector<std::string> recorded;
        for (size_t at = 0, nl; (nl = recovery.find('\n', at)) != std::string::npos; at = nl + 1) {
            const std::string l = recovery.substr(at, nl - at);
            const size_t word = l.find(' ') + 1;
            recorded.push_back(l.substr(word, l.find(' ', word) - word));
            if (recorded.back().starts_with("torn-append-"))
                EXPECT_EQ(l + "\n", fmt::format("{} {} original={} bytes={} sha256={}\n", ms_of(l), recorded.back(),
                                                log_path().string(), piece.size(),
                                                sha256_hex(std::string_view(piece))));
        }
        EXPECT_EQ(recorded, c.recorded);
        const auto broken = broken_files();
        ASSERT_EQ(broken.size(), c.quarantined ? 1u : 0u);
        if (c.quarantined) EXPECT_EQ(read_file(broken[0]), kept + piece);
        const std::string text = read_file(log_path());
        if (c.piece_stays) EXPECT_TRUE(text.starts_with(kept + piece + "\n")) << text;
        else if (!c.quarantined) EXPECT_TRUE(text.starts_with(kept)) << text;

        // The disk well again: the next entry and the next start go on.
        auto e = lg->log(AuditEvent::FolderOpened{"/evidence/after", 4});
        ASSERT_TRUE(e) << e.error().full();
        if (!c.quarantined) EXPECT_EQ(e->prev_hash, during ? during->hash : last.hash);
        lg.reset();
        auto again = audit_log::Logger::open();
        ASSERT_TRUE(again) << again.error().full();
        EXPECT_EQ(again->prev_hash(), e->hash);
        EXPECT_EQ(broken_files().size(), c.quarantined ? 1u : 0u);
        const ChainCheck chain = check_chain_of(read_file(log_path()));
        EXPECT_EQ(chain.fault, "");
        EXPECT_EQ(chain.unreadable, c.piece_stays ? 1u : 0u);
        EXPECT_TRUE(chain.ends_whole);
    }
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
        // A first line that is not sequence 1: damage, not a cut append.
        const std::string torn = "{\"sequence\":2,\"tim";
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
// not swallow the next one, a quarantine's or a removal's.
TEST_F(AuditFaultTest, AnUnendedRecoveryLineIsEndedBeforeTheNextOne) {
    const std::string unended = "1700000000000 corrupt-tail-quarantined original=/x moved_to=/x.brok";
    for (const bool damage : {true, false}) {
        SCOPED_TRACE(damage ? "a damaged tail" : "a cut append");
        fs::remove_all(dir());
        fs::create_directories(dir());
        write_file(dir() / "audit-recovery.log", unended);
        const std::string tail = damage ? "{\"sequence\":2,\"tim" : "{\"sequence\":1,\"tim";
        write_file(log_path(), tail);
        auto lg = audit_log::Logger::open();
        ASSERT_TRUE(lg) << lg.error().full();
        const std::string recovery = read_file(dir() / "audit-recovery.log");
        ASSERT_TRUE(recovery.starts_with(unended + "\n")) << recovery;
        const std::string added = recovery.substr(unended.size() + 1);
        const auto broken = broken_files();
        if (damage) {
            ASSERT_EQ(broken.size(), 1u);
            const std::string ms = broken[0].filename().string().substr(std::string("audit.jsonl.broken-").size());
            EXPECT_EQ(added, fmt::format("{} corrupt-tail-quarantined original={} moved_to={}\n", ms,
                                         log_path().string(), broken[0].string()));
        } else {
            EXPECT_TRUE(broken.empty());
            EXPECT_EQ(added, removal_line(ms_of(added), log_path(), tail));
        }
        EXPECT_EQ(read_file(log_path()), "");
    }
}

}  // namespace
