// libFuzzer target: arbitrary bytes as a renderer's answer to a Metadata or
// Embedded request, read back as the program reads them, inline and from a
// memfd. Both ways agree, and what reads back encodes to an answer that
// reads back the same. Seeds: answers of the real renderer for test-made PDFs.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "app/renderer/object_wire.hpp"

namespace {

// The input in a memfd, as a large answer arrives.
struct Memfd {
    int fd = -1;
    explicit Memfd(std::string_view bytes) {
        fd = ::memfd_create("fuzz-answer", MFD_CLOEXEC);
        if (fd < 0) std::abort();
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) std::abort();
            done += static_cast<size_t>(n);
        }
    }
    ~Memfd() { ::close(fd); }
};

// The error text of a failed read; nothing when it read.
template <class T>
std::optional<std::string> error_of(const Result<T>& r) {
    if (r) return std::nullopt;
    return r.error().full();
}

template <class Read>
void check(std::string_view bytes, const Memfd& file, Read read) {
    const auto inline_read = read(object_wire::Source{bytes});
    const auto file_read = read(object_wire::Source{{}, file.fd});
    if (error_of(inline_read) != error_of(file_read)) std::abort();
    if (!inline_read) {
        if (!inline_read.error().full().starts_with("malformed answer: ")) std::abort();
        return;
    }
    if (*inline_read != *file_read) std::abort();
    const std::string again = object_wire::to_string(object_wire::encode(*inline_read));
    const auto reread = read(object_wire::Source{again});
    if (!reread || *reread != *inline_read) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const Memfd file(bytes);
    check(bytes, file, [](object_wire::Source in) { return object_wire::read_metadata(in); });
    check(bytes, file, [](object_wire::Source in) { return object_wire::read_embedded(in); });
    // Metadata has one encoding: what reads back is written as it came.
    if (auto m = object_wire::read_metadata(object_wire::Source{bytes})) {
        if (object_wire::to_string(object_wire::encode(*m)) != bytes) std::abort();
    }
    return 0;
}
