// The registry of files no save may replace: a kept file is found through
// every name that leads to it, and never confused with a later file that
// took its inode number.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "test_support.hpp"
#include "base/kept_files.hpp"

namespace fs = std::filesystem;

TEST(KeptFiles, AKeptFileIsFoundUnderEveryNameThatLeadsToIt) {
    test_support::TempDir dir;
    const fs::path kept = dir / "evidence.pdf";
    test_support::write_file(kept, "%PDF-1.7 kept");
    test_support::write_file(dir / "other.pdf", "%PDF-1.7 other");
    kept_files::Registry r;
    {
        const int fd = ::open(kept.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        r.keep_open_file(fd, kept);
        ::close(fd);
    }
    fs::rename(kept, dir / "renamed.pdf");
    fs::create_hard_link(dir / "renamed.pdf", dir / "hard.pdf");
    fs::create_symlink(dir / "renamed.pdf", dir / "link.pdf");
    fs::create_directories(dir / "sub");
    fs::rename(dir / "hard.pdf", dir / "sub" / "moved.pdf");
    fs::create_symlink("sub/moved.pdf", dir / "relative.pdf");
    // A bind mount shows the same files under another folder.
    fs::create_directories(dir / "bound");
    const bool bound = ::mount((dir / "sub").c_str(), (dir / "bound").c_str(), nullptr, MS_BIND, nullptr) == 0;
    struct Unmount {
        fs::path at;
        bool on;
        ~Unmount() {
            if (on) ::umount2(at.c_str(), MNT_DETACH);
        }
    } unmount{dir / "bound", bound};

    const kept_files::Snapshot snap = r.snapshot();
    std::vector<fs::path> refused = {dir / "renamed.pdf", dir / "sub" / "moved.pdf", dir / "link.pdf",
                                     dir / "relative.pdf"};
    if (bound) refused.push_back(dir / "bound" / "moved.pdf");
    for (const fs::path& p : refused) {
        SCOPED_TRACE(p);
        EXPECT_EQ(snap.refusal(p, p),
                  "refusing to overwrite " + p.string() + ": it is the same file as " + kept.string());
    }
    for (const char* free : {"other.pdf", "missing.pdf", "sub"}) EXPECT_FALSE(snap.refusal(dir / free, dir / free)) << free;
    if (!bound) GTEST_SKIP() << "no bind mount can be made here (" << std::strerror(errno) << ")";
}

TEST(KeptFiles, ALaterFileOnTheSameInodeNumberIsNotTheKeptOne) {
    test_support::TempDir dir;
    const fs::path kept = dir / "gone.pdf";
    test_support::write_file(kept, "kept");
    kept_files::Registry r;
    const auto id = kept_files::identity_at(kept, false);
    ASSERT_TRUE(id);
    if (id->handle.empty()) GTEST_SKIP() << "this file system gives no file handles: a reused inode is refused";
    r.keep_file(kept);
    fs::remove(kept);
    // Files are made until one gets the deleted file's inode number.
    std::optional<fs::path> reused;
    for (int i = 0; i < 2000 && !reused; ++i) {
        const fs::path p = dir / ("new-" + std::to_string(i));
        test_support::write_file(p, "new");
        const auto now = kept_files::identity_at(p, false);
        ASSERT_TRUE(now);
        if (now->device == id->device && now->inode == id->inode) reused = p;
        else fs::remove(p);
    }
    if (!reused) GTEST_SKIP() << "the file system handed out no inode number twice";
    EXPECT_FALSE(r.snapshot().refusal(*reused, *reused));
}

// A listed file is kept as the regular file found, without reading it or
// blocking on anything else at its name; a link there keeps nothing.
TEST(KeptFiles, AListedRegularFileIsKeptWithoutBeingRead) {
    test_support::TempDir dir;
    test_support::write_file(dir / "listed.png", "listed");
    test_support::write_file(dir / "elsewhere.png", "elsewhere");
    fs::create_symlink(dir / "elsewhere.png", dir / "link.png");
    ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);  // no writer: opening it to read would hang
    kept_files::Registry r;
    for (const char* name : {"link.png", "fifo.png", "missing.png"})
        EXPECT_FALSE(r.keep_regular_file(dir / name)) << name;
    const auto id = r.keep_regular_file(dir / "listed.png");
    ASSERT_TRUE(id);
    EXPECT_TRUE(id->same_file(*kept_files::identity_at(dir / "listed.png", false)));
    fs::rename(dir / "listed.png", dir / "renamed.png");
    const kept_files::Snapshot snap = r.snapshot();
    EXPECT_TRUE(snap.refusal(dir / "renamed.png", dir / "renamed.png"));
    EXPECT_FALSE(snap.refusal(dir / "elsewhere.png", dir / "elsewhere.png"));
}
