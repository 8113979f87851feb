#pragma once
// Owning file descriptors, and whole reads and writes on descriptors.

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>

// A file descriptor closed when its owner goes; move-only. Closing is never
// retried after EINTR: Linux has closed the descriptor by then.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held, if any, and holds `fd`.
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

namespace io {

// How a whole read or write ended: the bytes it moved, and the errno of the
// call that failed (0 when none did). A read ends short without an error at
// the end of the stream.
struct Transfer {
    std::size_t bytes = 0;
    int error = 0;
};

// Calls `step(done)` until `len` bytes have moved. `step` moves up to the
// bytes from offset `done` on in one call and returns what read(2) does: the
// count moved, 0 at the end, or -1 with errno set. An interrupted call
// (EINTR) is made again; a short one is followed by another.
template <class Step>
Transfer transfer_all(std::size_t len, Step&& step) {
    Transfer t;
    while (t.bytes < len) {
        const ssize_t n = step(t.bytes);
        if (n < 0) {
            if (errno == EINTR) continue;
            t.error = errno;
            break;
        }
        if (n == 0) break;
        t.bytes += static_cast<std::size_t>(n);
    }
    return t;
}

// `len` bytes, short only at the end of the stream.
Transfer read_all(int fd, void* data, std::size_t len);
// `len` bytes from offset `at`, short only at the end of the file.
Transfer pread_all(int fd, void* data, std::size_t len, off_t at);
// All `len` bytes; a write that moves nothing fails with EIO.
Transfer write_all(int fd, const void* data, std::size_t len);

// Waits until `fd` can be read: 0, ETIMEDOUT once `deadline` has passed,
// ECANCELED once `stop` (asked about every 50 ms when given) answers true,
// or the errno of poll(2).
int wait_readable(int fd, std::chrono::steady_clock::time_point deadline, bool (*stop)() = nullptr);

}  // namespace io
