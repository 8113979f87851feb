#pragma once
// The channel between the program and its PDF renderer process
// (torvanel_pdfium): a stream socket on which every message is a fixed header
// followed by `size` payload bytes. Descriptors travel beside the first byte
// of a header as SCM_RIGHTS. Both ends run on the same machine, so integers
// are in host order.
//
// The program passes its protocol version at start (--protocol N). At start
// the renderer sends one Answer, its greeting, whose `width` is the
// renderer's own protocol version: Ok once PDFium is loaded, else NoLibrary
// with the loader's message, or BadRequest with its refusal when the
// program's version is not its own, and then it exits. Either end refuses
// the other's version when it differs from its own.
//
// Requests and their answers:
//   Document   size = byte count, with the sealed memfd of the PDF  -> Ok
//   PageCount                                       -> Ok, payload int32 count
//   Render     page, value = dpi                    -> Ok, width, height, memfd of the pixels
//   Thumbnail  page, value = width (int32 bits)     -> Ok, width, height, memfd of the pixels
//   TextChars  page                                 -> Ok, payload TextHeader + TextChar[count]
//                                                      or NoText when the page has no text page
//                                                      or fewer than 8 characters;
//                                                      past kMaxAnswerBytes, TooLarge
//   Metadata                                        -> Ok, the document's metadata
//   Embedded                                        -> Ok, its embedded objects
//                                                      (both read by qpdf, laid out as
//                                                      app/renderer/object_wire.hpp says:
//                                                      the payload, or past 1 MiB a memfd),
//                                                      or LoadFailed when qpdf cannot load it
// Failures: LoadFailed, PageFailed, BitmapFailed, TooLarge (an answer that
// would pass its op's bound) (payload: the cause text), Panicked (an
// unexpected failure inside the operation), OutOfMemory (an object read that
// met the memory ceiling), BadRequest.
// Pixels are R, G, B, A, rows from the top down without padding.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace pdfium_protocol {

// One sendmsg of up to `len` bytes, with `attach_fd` beside them unless -1.
inline ssize_t send_some(int fd, const void* data, size_t len, int attach_fd) {
    iovec iov{const_cast<void*>(data), len};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (attach_fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &attach_fd, sizeof(int));
    }
    return ::sendmsg(fd, &msg, MSG_NOSIGNAL);
}

// One recvmsg of up to `len` bytes; a descriptor that comes with them
// replaces `got_fd` (closing the one it held).
inline ssize_t receive_some(int fd, void* data, size_t len, int& got_fd, int flags) {
    iovec iov{data, len};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | flags);
    if (n <= 0) return n;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int got;
            std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            if (got_fd >= 0) ::close(got_fd);
            got_fd = got;
        }
    }
    return n;
}

inline constexpr uint32_t kMagic = 0x46445054;  // "TPDF"
// Raised with every change to the messages below.
inline constexpr uint32_t kVersion = 2;
// The renderer's end of the socket.
inline constexpr int kChannelFd = 3;
// The renderer's exit status when the program speaks another version.
inline constexpr int kExitOtherVersion = 4;

enum class Op : uint32_t {
    Document = 1,
    PageCount = 2,
    Render = 3,
    Thumbnail = 4,
    TextChars = 5,
    Metadata = 6,
    Embedded = 7,
};

enum class Status : uint32_t {
    Ok = 0,
    NoLibrary = 1,
    LoadFailed = 2,
    PageFailed = 3,
    BitmapFailed = 4,
    Panicked = 5,
    NoText = 6,
    BadRequest = 7,
    OutOfMemory = 8,
    TooLarge = 9,
};

struct Request {
    uint32_t magic = kMagic;
    Op op = Op::PageCount;
    uint32_t page = 0;
    uint32_t value = 0;
    uint64_t size = 0;
};

struct Answer {
    uint32_t magic = kMagic;
    Status status = Status::Ok;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t size = 0;
};

struct TextHeader {
    float page_height = 0;
    int32_t count = 0;
};

// TextChar::flags
inline constexpr uint32_t kCharHasBox = 1;    // left..top hold the character's box
inline constexpr uint32_t kCharUnmapped = 2;  // PDFium found no Unicode mapping for its glyph

struct TextChar {
    uint32_t code = 0;
    uint32_t flags = 0;
    double left = 0, right = 0, bottom = 0, top = 0;
};

// What one request and its answer may hold. `request` bounds the request's
// `size`: the bytes of the memfd a Document comes with, else payload bytes
// after the header (none). `answer` bounds the payload after an answer's
// header, a failure's cause included; past it the renderer is ended.
struct Bounds {
    Op op;
    uint64_t request;
    uint64_t answer;
};

inline constexpr uint64_t kMaxAnswerBytes = uint64_t{64} << 20;

inline constexpr Bounds kBounds[] = {
    {Op::Document, UINT64_MAX, kMaxAnswerBytes},  // any size the memfd has
    {Op::PageCount, 0, kMaxAnswerBytes},
    {Op::Render, 0, kMaxAnswerBytes},
    {Op::Thumbnail, 0, kMaxAnswerBytes},
    {Op::TextChars, 0, kMaxAnswerBytes},
    {Op::Metadata, 0, kMaxAnswerBytes},
    {Op::Embedded, 0, kMaxAnswerBytes},
};

// The bounds of `op`; null for an op this version does not know.
constexpr const Bounds* bounds(Op op) {
    for (const Bounds& b : kBounds)
        if (b.op == op) return &b;
    return nullptr;
}

// The cause a failed greeting carries is read up to this many bytes.
inline constexpr uint64_t kMaxGreetingCause = uint64_t{1} << 16;

// Largest bitmap a rendering may create: 1 GiB (268,435,456 pixels at four
// bytes each).
inline constexpr uint64_t kMaxBitmapBytes = uint64_t{1} << 30;

static_assert(sizeof(Request) == 24 && sizeof(Answer) == 24 && sizeof(TextChar) == 40);

}  // namespace pdfium_protocol
