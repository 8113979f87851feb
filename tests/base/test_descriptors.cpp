// Owned descriptors, whole reads and writes, and descriptors given to a child.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/process.hpp"
#include "test_support.hpp"

namespace {

std::atomic<int> g_interruptions{0};

void count_interruption(int) { ++g_interruptions; }

// SIGUSR1 interrupts system calls (no SA_RESTART) while one lives.
struct Interrupting {
    struct sigaction before{};
    Interrupting() {
        struct sigaction sa{};
        sa.sa_handler = count_interruption;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGUSR1, &sa, &before);
    }
    ~Interrupting() { ::sigaction(SIGUSR1, &before, nullptr); }
};

// Whether thread `tid` of this process is blocked in system call `nr`.
bool blocked_in(pid_t tid, long nr) {
    std::ifstream in(fmt::format("/proc/self/task/{}/syscall", tid));
    std::string first;
    return in >> first && first == std::to_string(nr);
}

// A thread running `work`, its kernel id known once it has started.
struct Worker {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::thread thread;
    explicit Worker(std::function<void()> work) : thread([this, work = std::move(work)] {
        tid = ::gettid();
        work();
        done = true;
    }) {
        while (tid == 0) std::this_thread::yield();
    }
    ~Worker() {
        if (thread.joinable()) thread.join();
    }
    // Sends SIGUSR1 once the thread is blocked in system call `nr`, and
    // waits until the handler has run; false when the work ended first.
    bool interrupt(long nr) {
        while (!blocked_in(tid, nr)) {
            if (done) return false;
            std::this_thread::yield();
        }
        const int seen = g_interruptions;
        ::pthread_kill(thread.native_handle(), SIGUSR1);
        while (g_interruptions == seen) std::this_thread::yield();
        return true;
    }
};

// All of `want` moved, without an error.
void expect_moved(const io::Transfer& t, const char* buf, std::string_view want) {
    EXPECT_EQ(t.error, 0);
    ASSERT_EQ(t.bytes, want.size());
    EXPECT_EQ(std::string_view(buf, t.bytes), want);
}

struct Pipe {
    Fd read, write;
    Pipe() {
        int p[2];
        EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
        read.reset(p[0]);
        write.reset(p[1]);
    }
};

int unread(int fd) {
    int n = 0;
    ::ioctl(fd, FIONREAD, &n);
    return n;
}

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
    return s;
}

}  // namespace

TEST(Fd, OwnsExactlyOneDescriptor) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    Fd a(p[0]);
    Fd b(std::move(a));
    EXPECT_EQ(a.get(), -1);
    EXPECT_EQ(b.get(), p[0]);
    {
        Fd c(p[1]);
        c = std::move(b);  // closes p[1], takes p[0]
        EXPECT_EQ(::fcntl(p[1], F_GETFD), -1);
        const int raw = c.release();
        EXPECT_EQ(raw, p[0]);
    }
    // Neither the moved-from nor the released owner closed it.
    EXPECT_NE(::fcntl(p[0], F_GETFD), -1);
    ::close(p[0]);
}

TEST(WholeTransfers, ReadGathersShortReadsAndEndsShortAtTheEnd) {
    Pipe pipe;
    char buf[10];
    io::Transfer got;
    std::thread reader([&] { got = io::read_all(pipe.read.get(), buf, sizeof buf); });
    ASSERT_EQ(::write(pipe.write.get(), "abcd", 4), 4);
    // The reader has taken the first four bytes in a read of their own.
    while (unread(pipe.read.get()) > 0) std::this_thread::yield();
    ASSERT_EQ(::write(pipe.write.get(), "efghij", 6), 6);
    reader.join();
    expect_moved(got, buf, "abcdefghij");

    ASSERT_EQ(::write(pipe.write.get(), "xy", 2), 2);
    pipe.write.reset();
    expect_moved(io::read_all(pipe.read.get(), buf, sizeof buf), buf, "xy");
}

TEST(WholeTransfers, InterruptedReadIsMadeAgain) {
    const Interrupting interrupting;
    Pipe pipe;
    char buf[6];
    io::Transfer got;
    Worker reader([&] { got = io::read_all(pipe.read.get(), buf, sizeof buf); });
    ASSERT_TRUE(reader.interrupt(SYS_read));
    ASSERT_EQ(::write(pipe.write.get(), "filled", 6), 6);
    reader.thread.join();
    expect_moved(got, buf, "filled");
}

TEST(WholeTransfers, WriteGoesOnAfterShortAndInterruptedWrites) {
    const Interrupting interrupting;
    Pipe pipe;
    ASSERT_GT(::fcntl(pipe.write.get(), F_SETPIPE_SZ, 4096), 0);
    const std::string data = pattern(256 * 1024);
    io::Transfer put;
    Worker writer([&] {
        put = io::write_all(pipe.write.get(), data.data(), data.size());
        pipe.write.reset();
    });
    // The pipe fills and the write blocks: interrupted with part written it
    // returns short; the next one blocks on a full pipe and is interrupted
    // before writing anything (EINTR).
    EXPECT_TRUE(writer.interrupt(SYS_write));
    EXPECT_TRUE(writer.interrupt(SYS_write));
    std::string back(data.size(), '\0');
    const io::Transfer got = io::read_all(pipe.read.get(), back.data(), back.size());
    writer.thread.join();
    EXPECT_EQ(put.error, 0);
    EXPECT_EQ(put.bytes, data.size());
    EXPECT_EQ(got.bytes, data.size());
    EXPECT_TRUE(back == data);
}

TEST(WholeTransfers, WaitReadableEndsAtTheDeadlineOrWhenStopped) {
    Pipe pipe;
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(io::wait_readable(pipe.read.get(), now), ETIMEDOUT);
    EXPECT_EQ(io::wait_readable(pipe.read.get(), now + std::chrono::hours(1), [] { return true; }), ECANCELED);
    ASSERT_EQ(::write(pipe.write.get(), "x", 1), 1);
    EXPECT_EQ(io::wait_readable(pipe.read.get(), now + std::chrono::hours(1), [] { return false; }), 0);
}

namespace {

// The child's standard output, once it has ended; its exit status in `status`.
std::string output_of(pid_t pid, Fd& out, int& status) {
    std::string text;
    char buf[4096];
    for (;;) {
        const io::Transfer t = io::read_all(out.get(), buf, sizeof buf);
        text.append(buf, t.bytes);
        if (t.error || t.bytes < sizeof buf) break;
    }
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return text;
}

std::string cat_program() {
    const auto cat = process::find_on_search_path("cat");
    return cat ? cat->string() : std::string("/bin/cat");
}

size_t open_descriptors() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

}  // namespace

TEST(Spawn, GivesEachDescriptorAtItsNumberWhateverItsNumberHere) {
    // Three inputs at numbers of their own, close-on-exec like every
    // descriptor of the program: the first two swap places in the child, the
    // third is given at the number it already has.
    Pipe in[3];
    const char* texts[3] = {"first ", "second ", "third"};
    int at[3];
    for (int i = 0; i < 3; ++i) {
        const ssize_t len = static_cast<ssize_t>(std::strlen(texts[i]));
        ASSERT_EQ(::write(in[i].write.get(), texts[i], static_cast<size_t>(len)), len);
        in[i].write.reset();
        in[i].read.reset(::fcntl(in[i].read.get(), F_DUPFD_CLOEXEC, i == 0 ? 100 : at[i - 1] + 1));
        at[i] = in[i].read.get();
        ASSERT_GE(at[i], 100);
    }
    Pipe out;
    const std::string cat = cat_program();
    const std::vector<std::string> argv = {cat, fmt::format("/dev/fd/{}", at[0]), fmt::format("/dev/fd/{}", at[1]),
                                           fmt::format("/dev/fd/{}", at[2])};
    const size_t before = open_descriptors();
    auto pid = process::spawn(cat, argv,
                              {{0, process::kNullDevice},
                               {1, out.write.get()},
                               {at[0], at[1]},
                               {at[1], at[0]},
                               {at[2], at[2]}});
    ASSERT_TRUE(pid) << pid.error().full();
    EXPECT_EQ(open_descriptors(), before);  // nothing of the start is left open here
    out.write.reset();
    int status = 0;
    EXPECT_EQ(output_of(*pid, out.read, status), "second first third");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Spawn, ChildStartsWithDefaultSignalHandlingAndAnEmptyMask) {
    struct sigaction ignore{}, before{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGHUP, &ignore, &before);
    sigset_t blocked, mask_before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &mask_before);
    Pipe out;
    const std::string cat = cat_program();
    auto pid = process::spawn(cat, {cat, "/proc/self/status"}, {{1, out.write.get()}});
    ::pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
    ::sigaction(SIGHUP, &before, nullptr);
    ASSERT_TRUE(pid) << pid.error().full();
    out.write.reset();
    int status = 0;
    const std::string text = output_of(*pid, out.read, status);
    const auto bit = [&](std::string_view field, int sig) {
        const size_t at = text.find(fmt::format("\n{}:\t", field));
        if (at == std::string::npos) return true;
        return (std::stoull(text.substr(at + field.size() + 3, 16), nullptr, 16) >> (sig - 1) & 1) != 0;
    };
    EXPECT_FALSE(bit("SigBlk", SIGUSR2)) << text;
    EXPECT_FALSE(bit("SigIgn", SIGHUP)) << text;
}

namespace {

// What `ls -l /proc/self/fd` printed: each descriptor's number and what it
// names, leaving out ls's own reading of that folder.
std::map<int, std::string> listed_descriptors(const std::string& text) {
    std::map<int, std::string> out;
    std::istringstream in(text);
    const std::regex entry(R"(.* ([0-9]+) -> (.*))");
    const std::regex own_listing(R"(/proc/[0-9]+/fd)");
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
        if (!std::regex_match(line, m, entry) || std::regex_match(m[2].str(), own_listing)) continue;
        out[std::stoi(m[1].str())] = m[2].str();
    }
    return out;
}

std::vector<int> numbers_of(const std::map<int, std::string>& fds) {
    std::vector<int> out;
    for (const auto& [n, target] : fds) out.push_back(n);
    return out;
}

}  // namespace

// Descriptors open without close-on-exec (one at the lowest free number,
// one far above every number given) reach no child, whether it is started
// by run() or given descriptors of its own at chosen numbers by spawn().
TEST(Spawn, AChildHoldsOnlyTheStandardDescriptorsAndItsOwn) {
    test_support::TempDir tmp;
    Fd low(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(low);
    ASSERT_EQ(::dup2(low.get(), 900), 900);
    Fd high(900);
    ASSERT_EQ(::fcntl(low.get(), F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(::fcntl(high.get(), F_GETFD) & FD_CLOEXEC, 0);
    const auto ls = process::find_on_search_path("ls");
    ASSERT_TRUE(ls);

    auto ran = process::run("ls", {"-l", "/proc/self/fd"});
    ASSERT_TRUE(ran) << ran.error().full();
    ASSERT_TRUE(ran->status.success()) << ran->err;
    EXPECT_EQ(numbers_of(listed_descriptors(ran->out)), (std::vector<int>{0, 1, 2})) << ran->out;

    // Given at a number above the inherited low one and at one below the
    // high one: both stay, at their numbers, and the inherited ones go.
    test_support::write_file(tmp / "given-a", "a");
    test_support::write_file(tmp / "given-b", "b");
    Fd a(::open((tmp / "given-a").c_str(), O_RDONLY | O_CLOEXEC));
    Fd b(::open((tmp / "given-b").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(a && b);
    const int at_a = low.get() + 5, at_b = 600;
    Pipe out;
    auto pid = process::spawn(ls->string(), {ls->string(), "-l", "/proc/self/fd"},
                              {{0, process::kNullDevice}, {1, out.write.get()}, {at_a, a.get()}, {at_b, b.get()}});
    ASSERT_TRUE(pid) << pid.error().full();
    out.write.reset();
    int status = 0;
    const std::string text = output_of(*pid, out.read, status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto fds = listed_descriptors(text);
    EXPECT_EQ(numbers_of(fds), (std::vector<int>{0, 1, 2, at_a, at_b})) << text;
    EXPECT_EQ(fds.count(at_a) ? fds.at(at_a) : "", std::filesystem::canonical(tmp / "given-a").string());
    EXPECT_EQ(fds.count(at_b) ? fds.at(at_b) : "", std::filesystem::canonical(tmp / "given-b").string());
    EXPECT_EQ(fds.count(0) ? fds.at(0) : "", "/dev/null");
}
