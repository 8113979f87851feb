// Owning file descriptors, and whole reads and writes on descriptors.

#include "base/fd.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

void Fd::reset(int fd) noexcept {
    // Resetting to the descriptor already held leaves it open rather than closing the one it then
    // holds.
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

namespace io {

namespace {

// Linux moves at most about 2 GiB in one call.
constexpr std::size_t kMostPerCall = std::size_t{1} << 30;

}  // namespace

Transfer read_all(int fd, void* data, std::size_t len) {
    auto* p = static_cast<char*>(data);
    // transfer_all repeats these capped reads until len bytes arrive or the stream ends.
    return transfer_all(len,
                        [&](std::size_t done) { return ::read(fd, p + done, std::min(len - done, kMostPerCall)); });
}

Transfer pread_all(int fd, void* data, std::size_t len, off_t at) {
    auto* p = static_cast<char*>(data);
    return transfer_all(len, [&](std::size_t done) {
        // The offset advances with the bytes done, so the descriptor's file position is neither
        // used nor moved.
        return ::pread(fd, p + done, std::min(len - done, kMostPerCall), at + static_cast<off_t>(done));
    });
}

Transfer write_all(int fd, const void* data, std::size_t len) {
    const auto* p = static_cast<const char*>(data);
    Transfer t = transfer_all(
        len, [&](std::size_t done) { return ::write(fd, p + done, std::min(len - done, kMostPerCall)); });
    // transfer_all stops quietly when write returns 0; here that short count becomes EIO so that
    // callers see a failure.
    if (t.bytes < len && t.error == 0) t.error = EIO;
    return t;
}

int wait_readable(int fd, std::chrono::steady_clock::time_point deadline, bool (*stop)()) {
    for (;;) {
        // Rounded up: with 0.2 ms left, one more 1 ms poll runs rather than ending early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return ETIMEDOUT;
        if (stop && stop()) return ECANCELED;
        pollfd pfd{fd, POLLIN, 0};
        // With a stop check, each poll waits at most 50 ms so that stop is asked again; without
        // one, a single poll may cover the wait, capped at INT_MAX ms.
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, stop ? 50 : INT_MAX)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Hang-ups and errors also count as ready, so the next read reports them. A result of 0
        // loops back to check the deadline.
        if (ready > 0) return 0;
    }
}

}  // namespace io
