// The report's reader of audit entries: whole lines in file order whatever
// the read boundaries, and nothing, without blocking, from what is not a file.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include <fmt/format.h>

#include "app/audit/audit_log.hpp"
#include "app/export/writers.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

namespace {

// A log of `n` entries whose paths grow so that lines straddle every read.
fs::path write_log(const TempDir& dir, int n) {
    ScopedEnv programdata("PROGRAMDATA", (dir / "pd").string());
    auto logger = audit_log::Logger::open();
    EXPECT_TRUE(logger) << logger.error().full();
    for (int i = 0; i < n; ++i) {
        AuditEvent::FolderOpened e;
        e.path = fmt::format("/f{}/{}", i, std::string(std::size_t(i) * 997 % 150000, 'x'));
        EXPECT_TRUE(logger->log(AuditEvent(e)));
    }
    return logger->path();
}

TEST(ReadAuditEntries, EveryLineWholeWhateverTheReadBoundaries) {
    TempDir dir;
    const fs::path log = write_log(dir, 40);
    const auto want = test_support::read_audit_entries(log);
    ASSERT_EQ(want.size(), 40u);
    // A 40 MB line that is no entry, then the log again: the entries after it still come.
    const std::string text = test_support::read_file(log);
    test_support::write_file(dir / "long.jsonl", text + std::string(40u << 20, 'z') + "\n" + text);
    for (const auto& [path, count] : {std::pair{log, 40u}, std::pair{dir / "long.jsonl", 80u}}) {
        const auto got = view_export::read_audit_entries(path);
        ASSERT_EQ(got.size(), count) << path;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].hash, want[i % 40].hash) << i;
            EXPECT_EQ(got[i].sequence, want[i % 40].sequence) << i;
        }
    }
}

TEST(ReadAuditEntries, NothingFromAFifoOrADeviceAndNeverBlocks) {
    TempDir dir;
    const fs::path fifo = dir / "audit.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto read = std::async(std::launch::async, [&] { return view_export::read_audit_entries(fifo); });
    if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "blocked on a FIFO";
        const int unblock = ::open(fifo.c_str(), O_RDWR);  // lets the blocked open and read end
        ::close(unblock);
    }
    EXPECT_TRUE(read.get().empty());
    EXPECT_TRUE(view_export::read_audit_entries("/dev/zero").empty());
    EXPECT_TRUE(view_export::read_audit_entries(dir.path).empty());
}

}  // namespace
