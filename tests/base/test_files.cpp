#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>

#include "test_support.hpp"
#include "base/files.hpp"
#include "base/text_util.hpp"

namespace fs = std::filesystem;

TEST(ReadRegularFile, WholeRegularFilesOnlyAndNeverBlocks) {
    test_support::TempDir dir;
    const std::string big(100000, 'x');  // more than one read
    test_support::write_file(dir / "big", big + "end");
    test_support::write_file(dir / "empty", "");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
    fs::create_directories(dir / "folder");
    fs::create_symlink(dir / "big", dir / "link");
    fs::create_symlink(dir / "missing", dir / "dangling");

    EXPECT_EQ(read_regular_file(dir / "big"), big + "end");
    EXPECT_EQ(read_regular_file(dir / "empty"), std::string());
    EXPECT_EQ(read_regular_file(dir / "link"), big + "end");  // a link to a regular file is followed
    for (const char* name : {"fifo", "folder", "dangling", "missing"})
        EXPECT_EQ(read_regular_file(dir / name), std::nullopt) << name;
    EXPECT_EQ(read_regular_file("/dev/null"), std::nullopt);
    // A size cap: a file of exactly the cap is read, one byte more is refused.
    EXPECT_EQ(read_regular_file(dir / "big", big.size() + 3), big + "end");
    EXPECT_EQ(read_regular_file(dir / "big", big.size() + 2), std::nullopt);
    EXPECT_EQ(read_regular_file(dir / "empty", 0), std::string());
}

TEST(CreateBeside, SiblingNameFitsTheFolderWhateverTheTargetsLength) {
    test_support::TempDir dir;
    std::string accented;
    for (int i = 0; i < 127; ++i) accented += "\xC3\xA9";  // 254 bytes
    for (const std::string& name : {std::string("short.txt"), std::string(250, 'a'), std::string(255, 'b'), accented}) {
        SCOPED_TRACE(name.size());
        fs::path tmp;
        const int fd = create_beside(dir / name, tmp);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ::close(fd);
        const std::string sibling = tmp.filename().native();
        EXPECT_EQ(tmp.parent_path(), dir.path);
        EXPECT_LE(sibling.size(), 255u);
        // Hidden, starting with as much of the target's name as fits, cut
        // between characters.
        std::smatch m;
        ASSERT_TRUE(std::regex_match(sibling, m, std::regex(R"(\.(.*)\.\d+-\d+\.part)"))) << sibling;
        const std::string kept = m[1];
        EXPECT_TRUE(name.starts_with(kept)) << sibling;
        EXPECT_TRUE(text_util::is_valid_utf8(kept)) << sibling;
        if (name.size() < 200) EXPECT_EQ(kept, name);
        else EXPECT_GT(kept.size(), 200u);
        EXPECT_TRUE(fs::is_regular_file(tmp));
        fs::remove(tmp);
    }
}

TEST(ReadRegularFile, CappedReadRefusesLongerFiles) {
    test_support::TempDir dir;
    test_support::write_file(dir / "ten", "0123456789");
    EXPECT_EQ(read_regular_file(dir / "ten", 10), "0123456789");
    EXPECT_EQ(read_regular_file(dir / "ten", 9), std::nullopt);
    EXPECT_EQ(read_regular_file(dir / "ten", 0), std::nullopt);
    EXPECT_EQ(read_regular_file("/dev/zero", 1 << 20), std::nullopt);
}
