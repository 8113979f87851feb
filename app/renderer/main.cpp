// torvanel_pdfium: the PDF renderer process. Started by the program with its
// end of a socket as descriptor 3; answers one request at a time until the
// socket closes, and dies with the program.
//
//   torvanel_pdfium --parent PID --protocol N [--memory-limit BYTES [--memory-most BYTES]]
//
// N is the protocol version the program speaks; another than the
// renderer's own is refused (exit status 4).
// The memory limit is the ceiling of the address space; the program may
// move it later, up to the most (by default the limit itself).

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/renderer/object_wire.hpp"
#include "app/renderer/pdf_objects.hpp"
#include "app/renderer/pdfium_engine.hpp"
#include "app/renderer/protocol.hpp"
#include "base/fd.hpp"

namespace {

using namespace pdfium_protocol;

constexpr int kFd = kChannelFd;

bool write_all(const void* data, size_t len, int attach_fd = -1) {
    const auto* p = static_cast<const char*>(data);
    return io::transfer_all(len, [&](size_t done) {
               const ssize_t n = send_some(kFd, p + done, len - done, attach_fd);
               if (n > 0) attach_fd = -1;
               return n;
           }).bytes == len;
}

// Reads exactly `len` bytes; a descriptor that comes with them lands in
// `got_fd`. False at the end of the stream or on an error.
bool read_all(void* data, size_t len, int& got_fd) {
    auto* p = static_cast<char*>(data);
    return io::transfer_all(len, [&](size_t done) { return receive_some(kFd, p + done, len - done, got_fd, 0); })
               .bytes == len;
}

bool answer(Status status, std::string_view payload = {}, uint32_t width = 0, uint32_t height = 0,
            int attach_fd = -1) {
    Answer a;
    a.status = status;
    a.width = width;
    a.height = height;
    a.size = payload.size();
    // The header and its payload in one write where they fit.
    std::string message(reinterpret_cast<const char*>(&a), sizeof a);
    message.append(payload);
    return write_all(message.data(), message.size(), attach_fd);
}

bool answer_failure(const pdfium_engine::Failure& f) { return answer(f.status, f.cause); }

// The document of the requests that follow: a read-only mapping of a sealed
// memfd.
struct Held {
    const uint8_t* data = nullptr;
    size_t size = 0;
    bool present = false;
    void drop() {
        if (data && size) ::munmap(const_cast<uint8_t*>(data), size);
        data = nullptr;
        size = 0;
        present = false;
    }
    std::span<const uint8_t> bytes() const {
        static const uint8_t none = 0;
        return {size ? data : &none, size};
    }
};

bool take_document(Held& held, int fd, uint64_t size) {
    held.drop();
    if (fd < 0) return answer(Status::BadRequest, "a document comes with its descriptor");
    constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    const int seals = ::fcntl(fd, F_GET_SEALS);
    struct stat st {};
    if (seals < 0 || (seals & kSeals) != kSeals || ::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != size) {
        ::close(fd);
        return answer(Status::BadRequest, "the document is not a sealed memfd of the announced size");
    }
    if (size > 0) {
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) {
            const int err = errno;
            ::close(fd);
            return answer(Status::BadRequest, std::string("cannot map the document: ") + std::strerror(err));
        }
        held.data = static_cast<const uint8_t*>(map);
    }
    ::close(fd);
    held.size = size;
    held.present = true;
    return answer(Status::Ok);
}

// The pixels of every rendering, in one memfd that the program maps once:
// sent again only when it had to be made anew. Its pages stay in place
// between renderings, so neither side faults them in again.
struct PixelFile {
    int fd = -1;
    void* map = nullptr;
    size_t size = 0;
    void drop() {
        if (map) ::munmap(map, size);
        if (fd >= 0) ::close(fd);
        map = nullptr;
        fd = -1;
        size = 0;
    }
    ~PixelFile() { drop(); }
    // Room for `bytes`; true in `fresh` when the file is a new one.
    uint8_t* room(size_t bytes, bool& fresh) {
        // A file far larger than needed (after a huge page) is given back.
        if (map && bytes <= size && bytes >= size / 4) return static_cast<uint8_t*>(map);
        drop();
        fresh = true;
        fd = ::memfd_create("torvanel-page", MFD_CLOEXEC);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) return nullptr;
        void* m = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m == MAP_FAILED) return nullptr;
        map = m;
        size = bytes;
        return static_cast<uint8_t*>(map);
    }
};

bool render(const pdfium_engine::Library& lib, const Held& held, PixelFile& file, const Request& req) {
    bool fresh = false, placed = false;
    auto into = [&](uint32_t, uint32_t, size_t bytes) -> uint8_t* {
        uint8_t* p = file.room(bytes, fresh);
        if (!p) file.drop();
        placed = p != nullptr;
        return p;
    };
    const bool thumbnail = req.op == Op::Thumbnail;
    auto r = pdfium_engine::render(lib, held.bytes(), req.page, thumbnail,
                                   thumbnail ? 0 : req.value, thumbnail ? static_cast<int32_t>(req.value) : 0, into);
    if (!r) {
        // The program keeps the file it has; a new one that was not sent is dropped.
        if (fresh) file.drop();
        return answer_failure(r.error());
    }
    if (!placed) return answer(Status::Panicked);
    return answer(Status::Ok, {}, r->width, r->height, fresh ? file.fd : -1);
}

bool text(const pdfium_engine::Library& lib, const Held& held, const Request& req) {
    auto r = pdfium_engine::text_chars(lib, held.bytes(), req.page);
    if (!r) return answer_failure(r.error());
    if (!*r) return answer(Status::NoText);
    TextHeader h;
    h.page_height = (*r)->page_height;
    h.count = static_cast<int32_t>((*r)->chars.size());
    std::string payload(reinterpret_cast<const char*>(&h), sizeof h);
    payload.append(reinterpret_cast<const char*>((*r)->chars.data()), (*r)->chars.size() * sizeof(TextChar));
    return answer(Status::Ok, payload);
}

// Whether this process has an address-space ceiling; the program may move it.
bool g_memory_limited = false;

unsigned long long memory_ceiling() {
    rlimit rl{};
    if (!g_memory_limited || ::getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
    return rl.rlim_cur;
}

// Set by the new-handler while qpdf reads: qpdf turns some failed
// allocations into warnings and reads on, so an answer read meanwhile would
// lack what the file holds without saying so.
bool g_out_of_memory = false;

void note_out_of_memory() {
    g_out_of_memory = true;
    throw std::bad_alloc();
}

// Metadata or embedded objects of the held document, read by qpdf: inline,
// or in a memfd when large.
bool read_objects(const Held& held, Op op) {
    g_out_of_memory = false;
    std::set_new_handler(note_out_of_memory);
    std::optional<object_wire::Encoded> encoded;
    std::string failure;
    try {
        if (op == Op::Metadata) {
            if (auto m = pdf_objects::read_metadata(held.bytes())) encoded = object_wire::encode(*m);
        } else {
            encoded = object_wire::encode(pdf_objects::read_embedded(held.bytes()));
        }
    } catch (const std::bad_alloc&) {
        g_out_of_memory = true;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    std::set_new_handler(nullptr);
    if (g_out_of_memory) {
        encoded.reset();
        const unsigned long long ceiling = memory_ceiling();
        return answer(Status::OutOfMemory,
                      ceiling ? fmt::format("out of memory within the renderer's ceiling of {} MiB", ceiling >> 20)
                              : std::string("out of memory"));
    }
    if (!failure.empty()) return answer(Status::Panicked, failure);
    if (!encoded) return answer(Status::LoadFailed, "qpdf cannot load the document");
    if (encoded->size() <= object_wire::kInlineBytes) return answer(Status::Ok, object_wire::to_string(*encoded));
    auto fd = object_wire::to_memfd(*encoded);
    encoded.reset();
    if (!fd) return answer(Status::Panicked, fd.error().full());
    const bool sent = answer(Status::Ok, {}, 0, 0, *fd);
    ::close(*fd);
    return sent;
}

bool serve_one(const pdfium_engine::Library& lib, Held& held, PixelFile& pixels) {
    Request req;
    int fd = -1;
    if (!read_all(&req, sizeof req, fd)) return false;
    if (req.magic != kMagic) return false;
    // Bytes after the header that no op takes would be read as the next request.
    if (const Bounds* b = bounds(req.op); b && req.size > b->request) {
        if (fd >= 0) ::close(fd);
        return answer(Status::BadRequest, "the request carries bytes its op does not take");
    }
    if (req.op == Op::Document) return take_document(held, fd, req.size);
    if (fd >= 0) ::close(fd);
    if (!held.present) return answer(Status::BadRequest, "no document");
    switch (req.op) {
        case Op::PageCount: {
            auto n = pdfium_engine::page_count(lib, held.bytes());
            if (!n) return answer_failure(n.error());
            const int32_t count = *n;
            return answer(Status::Ok, std::string_view(reinterpret_cast<const char*>(&count), sizeof count));
        }
        case Op::Render:
        case Op::Thumbnail: return render(lib, held, pixels, req);
        case Op::TextChars: return text(lib, held, req);
        case Op::Metadata:
        case Op::Embedded: return read_objects(held, req.op);
        default: return answer(Status::BadRequest, "unknown request");
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Dies with the program; a program already gone leaves nothing to serve.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    long parent = -1;
    unsigned long protocol = 0;  // a program that names none speaks no version of this one
    unsigned long long memory_limit = 0, memory_most = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view key = argv[i];
        if (key == "--parent") parent = std::strtol(argv[i + 1], nullptr, 10);
        else if (key == "--protocol") protocol = std::strtoul(argv[i + 1], nullptr, 10);
        else if (key == "--memory-limit") memory_limit = std::strtoull(argv[i + 1], nullptr, 10);
        else if (key == "--memory-most") memory_most = std::strtoull(argv[i + 1], nullptr, 10);
    }
    if (parent <= 0 || ::getppid() != static_cast<pid_t>(parent)) return 2;
    if (protocol != kVersion) {
        const std::string refusal = fmt::format("the PDF renderer {} speaks protocol version {}; the program that "
                                                "started it speaks version {}",
                                                argv[0], kVersion, protocol);
        std::fprintf(stderr, "%s\n", refusal.c_str());
        // Greeted still, so that a program of any version reads why.
        answer(Status::BadRequest, refusal, kVersion);
        return kExitOtherVersion;
    }
#if defined(__SANITIZE_ADDRESS__)
    memory_limit = 0;  // the address sanitizer reserves terabytes of address space
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)  // clang's way of saying so
    memory_limit = 0;
#endif
#endif
    if (memory_limit > 0) {
        rlimit rl{memory_limit, std::max(memory_limit, memory_most)};
        if (::setrlimit(RLIMIT_AS, &rl) != 0) return 3;
    }
    g_memory_limited = memory_limit > 0;
    ::signal(SIGPIPE, SIG_IGN);
    pdfium_engine::keep_working_memory();

    // PDFium exports the entry points of the FreeType it carries, so in a
    // process that has the system's FreeType loaded (the program has, through
    // GTK) PDFium draws its glyphs with that one. Loaded first here as well,
    // glyphs come out exactly as in the program itself.
    ::dlopen("libfreetype.so.6", RTLD_NOW | RTLD_GLOBAL);
    auto lib = pdfium_engine::Library::load();
    if (!lib) {
        answer(Status::NoLibrary, lib.error(), kVersion);
        return 1;
    }
    if (!answer(Status::Ok, {}, kVersion)) return 0;
    Held held;
    PixelFile pixels;
    while (serve_one(**lib, held, pixels)) {
    }
    held.drop();
    return 0;
}
