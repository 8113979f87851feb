#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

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

namespace {

// File systems by the rename flags they refuse.
struct Mode {
    const char* name;
    unsigned refused;
};
constexpr Mode kModes[] = {{"every flag", 0},
                           {"no exchange (exFAT)", RENAME_EXCHANGE},
                           {"no flags (NFS)", RENAME_NOREPLACE | RENAME_EXCHANGE}};

// The mode's flags refused while it lives.
struct FlagsRefused {
    explicit FlagsRefused(unsigned flags) { files_for_tests::refuse_renames_with(flags); }
    ~FlagsRefused() { files_for_tests::refuse_renames_with(0); }
};

ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// A finished new file beside `target`, as a save makes it.
fs::path new_file_beside(const fs::path& target, const std::string& bytes) {
    fs::path tmp;
    const int fd = create_beside(target, tmp);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    EXPECT_TRUE(write_all(fd, bytes));
    ::close(fd);
    return tmp;
}

std::string outcome(const Result<void>& r) { return r ? std::string("placed") : r.error().outermost(); }

}  // namespace

TEST(MoveIntoPlace, TakesAFreeNameAndReplacesAFileTheGuardAllowsButNeverAFolder) {
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        test_support::TempDir dir;
        const FlagsRefused refused(m.refused);
        const fs::path target = dir / "out.txt";
        const ReplaceGuard allow = [](const fs::path&) -> std::optional<std::string> { return std::nullopt; };
        EXPECT_EQ(outcome(move_into_place(new_file_beside(target, "first\n"), target, allow, "out")), "placed");
        // The old file has a second name: that one stays, the target's goes.
        fs::create_hard_link(target, dir / "second-name");
        EXPECT_EQ(outcome(move_into_place(new_file_beside(target, "second\n"), target, allow, "out")), "placed");
        EXPECT_EQ(test_support::read_file(target), "second\n");
        EXPECT_EQ(test_support::read_file(dir / "second-name"), "first\n");
        EXPECT_EQ(fs::hard_link_count(dir / "second-name"), 1u);
        EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"out.txt", "second-name"}));

        // A folder is not a file to replace, even where the guard lets it go.
        const fs::path folder = dir / "folder";
        fs::create_directories(folder / "inside");
        const fs::path tmp = new_file_beside(folder, "third\n");
        EXPECT_EQ(outcome(move_into_place(tmp, folder, allow, "folder")),
                  "replace folder: Is a directory (os error 21)");
        EXPECT_TRUE(fs::is_directory(folder / "inside"));
        EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"folder", "out.txt", "second-name"}));
    }
}

TEST(MoveIntoPlace, WhatTheGuardRefusesGoesBackUntouched) {
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        for (const bool folder : {false, true}) {
            SCOPED_TRACE(folder ? "a folder" : "a kept file");
            test_support::TempDir dir;
            const FlagsRefused refused(m.refused);
            const fs::path target = dir / "out.txt";
            if (folder) {
                fs::create_directories(target);
                test_support::write_file(target / "inside", "inside\n");
            } else {
                test_support::write_file(target, "the evidence\n");
            }
            const ino_t was = inode_of(target);
            // The guard sees the target's file out of its place, by its inode.
            const ReplaceGuard refuse = [&](const fs::path& moved_out) -> std::optional<std::string> {
                if (inode_of(moved_out) != was) return std::nullopt;
                return "refusing to overwrite out: kept";
            };
            const fs::path tmp = new_file_beside(target, "an export\n");
            EXPECT_EQ(outcome(move_into_place(tmp, target, refuse, "out")), "refusing to overwrite out: kept");
            EXPECT_EQ(inode_of(target), was);
            if (folder) {
                EXPECT_EQ(test_support::read_file(target / "inside"), "inside\n");
            } else {
                EXPECT_EQ(test_support::read_file(target), "the evidence\n");
                EXPECT_EQ(fs::hard_link_count(target), 1u);
            }
            EXPECT_EQ(names_in(dir.path), std::set<std::string>{"out.txt"});
        }
    }
}

// Another file comes to the target's name while the old file is out of the
// way: nothing is replaced, nothing is lost, and the failure says where
// the file that was there now is.
TEST(MoveIntoPlace, AFileThatTakesTheNameMeanwhileIsNeitherReplacedNorLost) {
    struct Case {
        Mode mode;
        bool refused;
        std::string line;  // "{}" is where a file now is
    };
    std::vector<Case> cases;
    for (const Mode& m : {kModes[1], kModes[2]}) {
        cases.push_back(
            {m, true, "refusing to overwrite out: kept; another file took its place meanwhile, so it is now {}"});
        cases.push_back({m, false,
                         "replace out: another file took its place while it was being saved, so the file that was "
                         "there is now {}"});
    }
    // Where the two change places, the new file is at the target when the
    // old one is looked at: it goes, and another comes in its place.
    cases.push_back({kModes[0], true, "refusing to overwrite out: kept; the file put at its name meanwhile is now {}"});
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}, {}", c.mode.name, c.refused ? "a kept file" : "an ordinary file"));
        test_support::TempDir dir;
        const FlagsRefused refused(c.mode.refused);
        const bool exchanged = c.mode.refused == 0;
        const fs::path target = dir / "out.txt";
        test_support::write_file(target, "was there\n");
        const ino_t was = inode_of(target);
        fs::path moved_out;
        const ReplaceGuard guard = [&](const fs::path& p) -> std::optional<std::string> {
            moved_out = p;
            if (exchanged) fs::rename(target, dir / "the new file, moved away");
            test_support::write_file(target, "came meanwhile\n");
            if (!c.refused) return std::nullopt;
            return "refusing to overwrite out: kept";
        };
        const fs::path tmp = new_file_beside(target, "an export\n");
        const std::string line = outcome(move_into_place(tmp, target, guard, "out"));
        ASSERT_FALSE(moved_out.empty());
        if (exchanged) {
            // The kept file is back; the one that came is where the new one was.
            EXPECT_EQ(line, fmt::format(fmt::runtime(c.line), tmp.string()));
            EXPECT_EQ(inode_of(target), was);
            EXPECT_EQ(test_support::read_file(target), "was there\n");
            EXPECT_EQ(test_support::read_file(tmp), "came meanwhile\n");
            EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"out.txt", tmp.filename().string(),
                                                                  "the new file, moved away"}));
        } else {
            EXPECT_EQ(line, fmt::format(fmt::runtime(c.line), moved_out.string()));
            EXPECT_EQ(inode_of(moved_out), was);
            EXPECT_EQ(test_support::read_file(moved_out), "was there\n");
            EXPECT_EQ(test_support::read_file(target), "came meanwhile\n");
            // The new file is gone; nothing else is left.
            EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"out.txt", moved_out.filename().string()}));
        }
    }
}
