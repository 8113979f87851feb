// Evidence files: kinds, digests, read-only whole-file opening, output hashing.
#include <fcntl.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/core/evidence.hpp"
#include "base/process.hpp"
#include "test_support.hpp"
#include "base/text_util.hpp"

using namespace test_support;
namespace fs = std::filesystem;

// Counts read(2) calls made by this thread while `g_count_reads` is set; the
// definition here takes the place of the C library's for the code under test.
namespace {
// Set and cleared by the tests themselves around the single call they measure; being thread_local,
// reads made by other threads are never counted.
thread_local bool g_count_reads = false;
thread_local int g_reads = 0;
}  // namespace

// Forwards straight to the system call instead of calling a library read, which here would name
// this same function and recurse; the return value and errno come from the kernel unchanged.
extern "C" ssize_t read(int fd, void* buf, size_t n) {
    if (g_count_reads) ++g_reads;
    return static_cast<ssize_t>(::syscall(SYS_read, fd, buf, n));
}

namespace {

// Builds n deterministic bytes from a linear congruential sequence, keeping the top byte of each
// state, so every byte value can occur and the same n always yields the same content for later
// comparison.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 0x12345678u;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Digest the first Sha256Hex case pairs with empty input; reused to check that a zero-byte
// evidence file gets that digest.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace

TEST(EvidenceKind, FromPathByExtensionOnly) {
    struct Case {
        const char* path;
        EvidenceKind kind;
    };
    const Case cases[] = {
        {"scan.PDF", EvidenceKind::Pdf},
        {"Scan.Pdf", EvidenceKind::Pdf},
        {"/evidence/case 7/scan.pdf", EvidenceKind::Pdf},
        {"..pdf", EvidenceKind::Pdf},  // the last dot is not the first character
        {"scan.pdf/", EvidenceKind::Pdf},
        {"photo.JPEG", EvidenceKind::Image},
        {"page.Tif", EvidenceKind::Image},
        {"a.png", EvidenceKind::Image},
        {"a.jpg", EvidenceKind::Image},
        {"a.tiff", EvidenceKind::Image},
        {"a.BMP", EvidenceKind::Image},
        {".hidden.png", EvidenceKind::Image},
        {"notes", EvidenceKind::Other},
        {".pdf", EvidenceKind::Other},
        {"report.", EvidenceKind::Other},
        {"archive.pdf.gz", EvidenceKind::Other},
        {"notes.txt", EvidenceKind::Other},
        {"scan.pd", EvidenceKind::Other},
        {"scan.pdfx", EvidenceKind::Other},
        {"folder.pdf/notes", EvidenceKind::Other},
        {"folder/scan.pdf/..", EvidenceKind::Other},
        {"..", EvidenceKind::Other},
        {".", EvidenceKind::Other},
        {"/", EvidenceKind::Other},
        {"", EvidenceKind::Other},
        {"scan.\xff", EvidenceKind::Other},            // not UTF-8
        {"scan.\xef\xbc\xb0\xef\xbc\xa4\xef\xbc\xa6", EvidenceKind::Other},  // full-width PDF stays as is
    };
    // The table shows only the final extension decides, case-insensitively, after any trailing
    // slash is dropped; a name whose only dot is its first character, such as ".pdf", has no
    // extension, while "..pdf" does.
    for (const auto& c : cases) {
        EXPECT_EQ(evidence::kind_from_path(c.path), c.kind) << "path: " << c.path;
    }
}

TEST(EvidenceKind, TextForms) {
    EXPECT_EQ(evidence::kind_as_str(EvidenceKind::Pdf), "pdf");
    EXPECT_EQ(evidence::kind_as_str(EvidenceKind::Image), "image");
    EXPECT_EQ(evidence::kind_as_str(EvidenceKind::Other), "other");
}

TEST(Sha256Hex, KnownDigests) {
    struct Case {
        std::string input;
        const char* hex;
    };
    const Case cases[] = {
        {"", kEmptySha.c_str()},
        // "01" and "0a"-style bytes need their leading zero.
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        // Each input also goes through the byte-span overload, which must give the same hex text
        // as the string overload.
        EXPECT_EQ(sha256_hex(c.input), c.hex) << "input size " << c.input.size();
        std::vector<uint8_t> bytes(c.input.begin(), c.input.end());
        EXPECT_EQ(sha256_hex(std::span<const uint8_t>(bytes)), c.hex);
    }
}

TEST(UnixMs, RoundsDownAndIsZeroBeforeEpoch) {
    using namespace std::chrono;
    using tp = system_clock::time_point;
    struct Case {
        tp t;
        uint64_t ms;
    };
    const Case cases[] = {
        {tp{}, 0},
        {tp{} - nanoseconds(1), 0},
        {tp{} - seconds(86400 * 365), 0},
        {tp{} + nanoseconds(999'999), 0},
        {tp{} + nanoseconds(1'999'999'999), 1999},
        {tp{} + nanoseconds(1'700'000'000'123'456'789), 1'700'000'000'123},
    };
    // Times before the epoch clamp to 0 instead of wrapping, and the rest truncate: 1,999,999,999
    // ns gives 1999 ms, not 2000.
    for (const auto& c : cases) EXPECT_EQ(evidence::unix_ms(c.t), c.ms);
}

TEST(VerifiedEvidence, ReadsWholeFileAndAgreesWithOtherDigests) {
    TempDir dir;
    struct Case {
        const char* name;
        size_t size;
        EvidenceKind kind;
    };
    // Sizes around the output chunk and the evidence read chunk (1 MiB).
    const Case cases[] = {
        {"empty.pdf", 0, EvidenceKind::Pdf},
        {"one.png", 1, EvidenceKind::Image},
        {"notes.txt", 65535, EvidenceKind::Other},
        {"chunk.tif", 65536, EvidenceKind::Image},
        {"chunk1.tif", 65537, EvidenceKind::Image},
        {"mib.pdf", 1 << 20, EvidenceKind::Pdf},
        {"mib1.pdf", (1 << 20) + 1, EvidenceKind::Pdf},
        {"big.jpg", (3 << 20) + 17, EvidenceKind::Image},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = pattern(c.size);
        const fs::path p = dir / c.name;
        write_file(p, content);
        // The open time must fall between these two readings, so it is taken during open and not
        // before or after.
        const uint64_t before = evidence::unix_ms_now();
        auto ev = VerifiedEvidence::open(p);
        const uint64_t after = evidence::unix_ms_now();
        ASSERT_TRUE(ev) << ev.error().full();
        EXPECT_EQ(ev->path, p);
        EXPECT_EQ(ev->bytes.size(), c.size);
        EXPECT_TRUE(std::string(ev->bytes.begin(), ev->bytes.end()) == content);
        EXPECT_EQ(ev->size_bytes, c.size);
        EXPECT_EQ(ev->sha256_hex, sha256_hex(content));
        EXPECT_EQ(ev->kind, c.kind);
        EXPECT_GE(ev->opened_at_unix_ms, before);
        EXPECT_LE(ev->opened_at_unix_ms, after);

        // Hashing the same file as an output artifact must agree with the evidence digest and
        // size, so both paths produce interchangeable digests.
        auto out = OutputArtifact::hash_now(p, "json");
        ASSERT_TRUE(out) << out.error().full();
        EXPECT_EQ(out->sha256_hex, ev->sha256_hex);
        EXPECT_EQ(out->size_bytes, c.size);
        EXPECT_EQ(out->path, p);
        EXPECT_EQ(out->format, "json");
    }
    // Reopened after the loop to pin the zero-length case to the known empty-input digest rather
    // than only to sha256_hex of itself.
    auto empty = VerifiedEvidence::open(dir / "empty.pdf");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->sha256_hex, kEmptySha);
}

TEST(VerifiedEvidence, OnlyRegularFilesAreReadAndNothingBlocks) {
    // A FIFO without a writer would block the open for ever, one with a
    // writer or a device the read; each fails at once instead. A link is
    // followed to what it names.
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "x.pdf").c_str(), 0600), 0);
    const std::string content = pattern(5000);
    write_file(dir / "real.pdf", content);
    fs::create_symlink(dir / "x.pdf", dir / "link-to-fifo.pdf");
    fs::create_symlink(dir / "real.pdf", dir / "link-to-file.pdf");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Four bytes wait in the pipe and the writer stays open, so a read from the "/proc/self/fd"
    // entry below would return data rather than block; it must still be refused by file type.
    ASSERT_EQ(::write(fds[1], "data", 4), 4);  // the writer stays open
    const std::string base = text_util::display(dir.path);
    struct Case {
        fs::path path;
        std::string full;  // empty: opens
    };
    const Case cases[] = {
        {dir / "x.pdf", "read evidence file at " + base + "/x.pdf: not a regular file but a FIFO"},
        {dir / "link-to-fifo.pdf", "read evidence file at " + base + "/link-to-fifo.pdf: not a regular file but a FIFO"},
        {fs::path("/proc/self/fd") / std::to_string(fds[0]),
         "read evidence file at /proc/self/fd/" + std::to_string(fds[0]) + ": not a regular file but a FIFO"},
        {"/dev/zero", "read evidence file at /dev/zero: not a regular file but a character device"},
        {dir / "link-to-file.pdf", ""},
    };
    for (const auto& c : cases) {
        // Each case runs under a 20-second limit; the assertion below treats a falsy outcome as
        // the open never returning, which is how a blocking FIFO or device open would show.
        auto outcome = in_child_within(std::chrono::seconds(20), [&] {
            auto ev = VerifiedEvidence::open(c.path);
            if (!ev) return ev.error().full();
            // An empty string means success with the expected digest, matching the empty `full` of
            // the link-to-file case.
            return ev->sha256_hex == sha256_hex(content) ? std::string() : std::string("wrong digest");
        });
        ASSERT_TRUE(outcome) << c.path << " did not return";
        EXPECT_EQ(*outcome, c.full) << c.path;
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(VerifiedEvidence, AWalkedFileIsOpenedOnlyAsTheFileTheWalkFound) {
    TempDir dir;
    write_file(dir / "scan.png", "the scan");
    write_file(dir / "outside.png", "another file");
    // Records the identity of the file as a directory walk would have found it; later opens given
    // this identity must refuse anything else at that path.
    const auto walked = evidence::regular_file_identity(dir / "scan.png");
    ASSERT_TRUE(walked);
    auto ok = VerifiedEvidence::open(dir / "scan.png", *walked);
    ASSERT_TRUE(ok) << ok.error().full();
    EXPECT_EQ(ok->sha256_hex, sha256_hex(std::string_view("the scan")));

    // Swapped for a link to another file: not followed.
    fs::rename(dir / "scan.png", dir / "moved.png");
    fs::create_symlink(dir / "outside.png", dir / "scan.png");
    // The identity lookup itself also refuses the link, so a fresh walk would not pick it up
    // either.
    EXPECT_FALSE(evidence::regular_file_identity(dir / "scan.png"));
    auto link = VerifiedEvidence::open(dir / "scan.png", *walked);
    ASSERT_FALSE(link);
    // The failure is reported at the open step, not the read step, so the link target is never
    // read.
    EXPECT_EQ(link.error().outermost(), "open evidence file read-only at " + (dir / "scan.png").string());
    EXPECT_NE(link.error().full().find("not a regular file"), std::string::npos) << link.error().full();
    // Even a link back to the very file the walk found.
    fs::remove(dir / "scan.png");
    fs::create_symlink(dir / "moved.png", dir / "scan.png");
    // Refused even though the link resolves to the walked file, since the path itself is now a
    // link.
    EXPECT_FALSE(VerifiedEvidence::open(dir / "scan.png", *walked));
    // Replaced by another regular file.
    fs::remove(dir / "scan.png");
    // A copy is a new regular file with a different identity, so opening against the old identity
    // must fail.
    fs::copy_file(dir / "outside.png", dir / "scan.png");
    auto other = VerifiedEvidence::open(dir / "scan.png", *walked);
    ASSERT_FALSE(other);
    EXPECT_NE(other.error().full().find("not a regular file"), std::string::npos) << other.error().full();
    // Without a walk, a link is followed as before.
    EXPECT_TRUE(VerifiedEvidence::open(dir / "scan.png"));
}

TEST(VerifiedEvidence, OpenAndReadErrorsNameStepAndPath) {
    TempDir dir;
    fs::create_directory(dir / "folder.pdf");
    struct Case {
        fs::path path;
        std::string outer;
        std::string inner;
    };
    // Error messages use the display form of the path, so the invalid byte below appears replaced
    // in the message while the path passed in keeps its raw byte.
    const std::string base = text_util::display(dir.path);
    const Case cases[] = {
        {dir / "missing.pdf", "open evidence file read-only at " + base + "/missing.pdf",
         "No such file or directory (os error 2)"},
        {dir / "bad\xff.pdf", "open evidence file read-only at " + base + "/bad\xef\xbf\xbd.pdf",
         "No such file or directory (os error 2)"},
        {dir / "folder.pdf", "read evidence file at " + base + "/folder.pdf", "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        auto ev = VerifiedEvidence::open(c.path);
        ASSERT_FALSE(ev) << c.path;
        EXPECT_EQ(ev.error().outermost(), c.outer);
        // The full message is the step and path, then ": ", then the operating system's text and
        // error number.
        EXPECT_EQ(ev.error().full(), c.outer + ": " + c.inner);
    }
    // Confirms the failed read-only open did not create the file.
    EXPECT_FALSE(fs::exists(dir / "missing.pdf"));  // never created
}

// A read whose work has ended (the program closes, a later open supersedes
// it) stops between blocks: a few reads of a file of gigabytes, not all.
TEST(VerifiedEvidence, AReadStopsBetweenBlocksOnceItsWorkHasEnded) {
    TempDir dir;
    const fs::path large = dir / "large.pdf";
    {
        // Created sparse at 2 GiB so the test needs no disk space yet a full read would take far
        // longer than a few blocks.
        const int fd = ::open(large.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);  // sparse: no room on the disk
        ::close(fd);
    }
    int asked = 0;
    g_reads = 0;
    g_count_reads = true;
    // Starts as a plain failure so a missing assignment would not pass as a stopped error.
    Result<VerifiedEvidence> ev = fail("not run");
    {
        // True from the fourth question on.
        const process::StopWhen stop([&] { return ++asked > 3; });
        // The stop condition lives only for this block; the file has not reached its end after
        // three 1 MiB reads, so only the stop check can end the loop early.
        ev = VerifiedEvidence::open(large);
    }
    g_count_reads = false;
    ASSERT_FALSE(ev);
    EXPECT_EQ(ev.error().kind(), Error::Kind::stopped);
    EXPECT_EQ(ev.error().outermost(), "read evidence file at " + text_util::display(large));
    EXPECT_EQ(ev.error().messages().back(), process::kStoppedText);
    // Three questions answered false, three reads; the fourth answer stops the loop before a
    // fourth read.
    EXPECT_EQ(g_reads, 3);  // of 1 MiB each
}

TEST(OutputArtifact, OpenAndReadErrorsNameStepAndPath) {
    TempDir dir;
    fs::create_directory(dir / "out");
    const std::string base = text_util::display(dir.path);
    auto missing = OutputArtifact::hash_now(dir / "missing.json", "json");
    ASSERT_FALSE(missing);
    // Output hashing names its own steps, distinct from the evidence messages, so the two sources
    // of failure can be told apart.
    EXPECT_EQ(missing.error().full(),
              "open output for hashing at " + base + "/missing.json: No such file or directory (os error 2)");
    auto folder = OutputArtifact::hash_now(dir / "out", "csv");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().full(), "read output for hashing at " + base + "/out: Is a directory (os error 21)");
}

TEST(OutputArtifact, ReadsInChunksOf65536Bytes) {
    TempDir dir;
    struct Case {
        size_t size;
        int reads;  // the last read returns 0
    };
    // Expected reads are the 65536-byte chunks rounded up plus one final read returning 0: 65537
    // bytes take a full read, a 1-byte read and a 0 read, so 3.
    const Case cases[] = {{0, 1}, {1, 2}, {65535, 2}, {65536, 2}, {65537, 3}, {131072, 3}, {131073, 4}};
    for (const auto& c : cases) {
        const std::string content = pattern(c.size);
        const fs::path p = dir / ("out-" + std::to_string(c.size));
        write_file(p, content);
        g_reads = 0;
        g_count_reads = true;
        auto out = OutputArtifact::hash_now(p, "hocr");
        g_count_reads = false;
        ASSERT_TRUE(out) << out.error().full();
        EXPECT_EQ(g_reads, c.reads) << "size " << c.size;
        EXPECT_EQ(out->size_bytes, c.size);
        EXPECT_EQ(out->sha256_hex, sha256_hex(content));
    }
}

namespace {

// Snapshot of metadata and content taken before and after an open, to prove the open changed
// neither.
struct FileState {
    struct stat st;
    std::string content;
};

FileState state_of(const fs::path& p) {
    FileState s{};
    // EXPECT rather than ASSERT because a helper returning a value cannot use ASSERT; a failed
    // stat is still reported.
    EXPECT_EQ(::stat(p.c_str(), &s.st), 0);
    s.content = read_file(p);
    return s;
}

// Compares both fields, so a change of a few nanoseconds on file systems with fine timestamps
// still counts.
bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

void set_times(const fs::path& p, time_t atime, time_t mtime) {
    // utimensat takes access time first and modification time second; flag 0 follows a link at the
    // path.
    const timespec ts[2] = {{atime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

}  // namespace

TEST(VerifiedEvidence, LeavesFileAndFolderUntouched) {
    TempDir dir;
    const fs::path p = dir / "scan.pdf";
    write_file(p, pattern(300000), 0644);
    // Non-blocking, so the drain loops below end when read reports no more events instead of
    // waiting.
    const int ino = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(ino, 0);
    ASSERT_GE(::inotify_add_watch(ino, p.c_str(), IN_ALL_EVENTS), 0);
    // The folder watch covers only entries created, deleted or moved, so any folder event means
    // the open added or removed a file beside the evidence.
    ASSERT_GE(::inotify_add_watch(ino, dir.path.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM), 0);
    const FileState before = state_of(p);
    // Drain the events of reading the state above.
    alignas(inotify_event) char buf[8192];
    // Drains the open, access and close events caused by state_of, so only events from the
    // evidence open remain.
    while (::read(ino, buf, sizeof buf) > 0) {
    }

    auto ev = VerifiedEvidence::open(p);
    ASSERT_TRUE(ev) << ev.error().full();

    uint32_t file_events = 0, dir_events = 0;
    for (;;) {
        const ssize_t n = ::read(ino, buf, sizeof buf);
        if (n <= 0) break;
        // Events vary in length: each is a fixed header followed by `len` name bytes, so the
        // cursor advances by both.
        for (char* q = buf; q < buf + n;) {
            auto* e = reinterpret_cast<inotify_event*>(q);
            (e->len ? dir_events : file_events) |= e->mask;
            q += sizeof(inotify_event) + e->len;
        }
    }
    ::close(ino);
    EXPECT_TRUE(file_events & IN_OPEN);
    EXPECT_TRUE(file_events & IN_CLOSE_NOWRITE);
    // No write close, modification or attribute change may appear; an access-time update would
    // show as IN_ATTRIB or IN_MODIFY depending on kernel, and neither may occur.
    EXPECT_FALSE(file_events & (IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB)) << std::hex << file_events;
    EXPECT_EQ(dir_events, 0u) << std::hex << dir_events;

    const FileState after = state_of(p);
    EXPECT_EQ(after.content, before.content);
    EXPECT_EQ(after.st.st_size, before.st.st_size);
    EXPECT_EQ(after.st.st_mode, before.st.st_mode);
    EXPECT_TRUE(same_time(after.st.st_mtim, before.st.st_mtim));
    // An unchanged ctime proves no metadata was altered, including by an access-time write.
    EXPECT_TRUE(same_time(after.st.st_ctim, before.st.st_ctim));
}

TEST(VerifiedEvidence, KeepsAccessTimeWhereAllowed) {
    TempDir dir;
    const fs::path evidence_path = dir / "scan.pdf";
    const fs::path control = dir / "control.pdf";
    // An access time older than the modification time: a plain read updates it
    // even on file systems mounted with relatime.
    for (const auto& p : {evidence_path, control}) {
        write_file(p, pattern(5000));
        // Access 1000000000 and modification 1100000000 seconds: access older than modification,
        // so relatime still updates it on read.
        set_times(p, 1000000000, 1100000000);
    }
    EXPECT_EQ(read_file(control).size(), 5000u);
    struct stat st{};
    ASSERT_EQ(::stat(control.c_str(), &st), 0);
    // The control file shows whether plain reads update access times here; if not, an unchanged
    // access time on the evidence would prove nothing.
    if (st.st_atim.tv_sec == 1000000000) GTEST_SKIP() << "this file system does not update access times";

    auto ev = VerifiedEvidence::open(evidence_path);
    ASSERT_TRUE(ev) << ev.error().full();
    ASSERT_EQ(::stat(evidence_path.c_str(), &st), 0);
    // The evidence open must leave the access time as set, unlike the plain read of the control
    // file.
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
}

TEST(VerifiedEvidenceDeathTest, AnotherUsersFilesAsUnprivilegedUser) {
    // As an unprivileged user, a readable file of another owner still opens
    // (the access-time flag is refused there), and an unreadable one fails.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    TempDir dir;
    // Walks up from the temporary folder: the folder itself is made world-readable and searchable,
    // and every ancestor must already be searchable by others, or the unprivileged child could not
    // reach the files.
    for (fs::path p = dir.path; p != p.root_path(); p = p.parent_path()) {
        struct stat st{};
        if (p == dir.path) ::chmod(p.c_str(), 0755);
        else if (::stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
            GTEST_SKIP() << "temporary folder not reachable by other users";
    }
    const fs::path readable = dir / "readable.pdf";
    const fs::path secret = dir / "secret.pdf";
    const std::string content = pattern(70000);
    write_file(readable, content, 0644);
    write_file(secret, "x", 0600);
    const std::string secret_msg =
        "open evidence file read-only at " + text_util::display(secret) + ": Permission denied (os error 13)";

    // Runs in a child process, so dropping privileges there leaves the test process as root;
    // distinct exit codes tell which step failed.
    EXPECT_EXIT(
        {
            const gid_t nobody = 65534;
            if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
                ::setresuid(nobody, nobody, nobody) != 0) {
                std::fprintf(stderr, "cannot drop privileges\n");
                std::_Exit(2);
            }
            auto ok = VerifiedEvidence::open(readable);
            if (!ok) {
                std::fprintf(stderr, "readable: %s\n", ok.error().full().c_str());
                std::_Exit(3);
            }
            if (ok->sha256_hex != sha256_hex(content)) std::_Exit(4);
            auto denied = VerifiedEvidence::open(secret);
            if (denied || denied.error().full() != secret_msg) {
                std::fprintf(stderr, "secret: %s\n", denied ? "opened" : denied.error().full().c_str());
                std::_Exit(5);
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
