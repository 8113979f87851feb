/*
 * Tests read_regular_file. Regular files and symlinks to them are read whole. FIFOs, folders,
 * dangling or missing paths and devices give nullopt, and a file longer than the cap is refused.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "test_support.hpp"
#include "ui/base/files.hpp"

namespace fs = std::filesystem;

TEST(ReadRegularFile, WholeRegularFilesOnlyAndNeverBlocks) {
    test_support::TempDir dir;
    const std::string big(100000, 'x');  // more than one read
    test_support::write_file(dir / "big", big + "end");
    test_support::write_file(dir / "empty", "");
    // The mkfifo result is checked with ASSERT, since the later FIFO check would prove nothing
    // without a FIFO.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
    fs::create_directories(dir / "folder");
    fs::create_symlink(dir / "big", dir / "link");
    fs::create_symlink(dir / "missing", dir / "dangling");

    EXPECT_EQ(read_regular_file(dir / "big"), big + "end");
    EXPECT_EQ(read_regular_file(dir / "empty"), std::string());
    EXPECT_EQ(read_regular_file(dir / "link"), big + "end");  // a link to a regular file is followed
    // Each of these names is a non-regular or missing path, and the name is printed with any
    // failure.
    for (const char* name : {"fifo", "folder", "dangling", "missing"})
        EXPECT_EQ(read_regular_file(dir / name), std::nullopt) << name;
    // /dev/null is empty but is a device, so it is refused.
    EXPECT_EQ(read_regular_file("/dev/null"), std::nullopt);
}

TEST(ReadRegularFile, CappedReadRefusesLongerFiles) {
    test_support::TempDir dir;
    test_support::write_file(dir / "ten", "0123456789");
    // A cap equal to the size is accepted, one byte less is refused, and a cap of 0 refuses any
    // non-empty file.
    EXPECT_EQ(read_regular_file(dir / "ten", 10), "0123456789");
    EXPECT_EQ(read_regular_file(dir / "ten", 9), std::nullopt);
    EXPECT_EQ(read_regular_file(dir / "ten", 0), std::nullopt);
    // /dev/zero is refused as a device, not because of its size.
    EXPECT_EQ(read_regular_file("/dev/zero", 1 << 20), std::nullopt);
}
