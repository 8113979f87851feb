// libFuzzer target: an evidence file holding the input is read whole, and its
// bytes, size and digest are exactly the input's.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "app/core/evidence.hpp"

namespace {

// One path per process, made on the first call in a fresh directory under /dev/shm; every input
// overwrites the same file.
const std::filesystem::path& file() {
    static const std::filesystem::path p = [] {
        char dir[] = "/dev/shm/fuzz-evidence-XXXXXX";
        if (!::mkdtemp(dir)) std::abort();
        return std::filesystem::path(dir) / "evidence.pdf";
    }();
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // O_TRUNC keeps a short input from leaving the tail of a longer earlier one in the file.
    const int fd = ::open(file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    // write may take fewer bytes than asked, so this loops until all of them are written; a return
    // of zero or less aborts.
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += size_t(n);
    }
    ::close(fd);
    const std::span<const uint8_t> input(data, size);
    // The file is opened twice, first by path alone and then with the identity of the regular
    // file; both ways must give the same checks.
    for (const bool walked : {false, true}) {
        auto ev = walked ? VerifiedEvidence::open(file(), *evidence::regular_file_identity(file()))
                         : VerifiedEvidence::open(file());
        if (!ev) std::abort();
        if (ev->size_bytes != size || ev->bytes.size() != size) std::abort();
        if (!std::equal(ev->bytes.begin(), ev->bytes.end(), input.begin())) std::abort();
        if (ev->sha256_hex != sha256_hex(input)) std::abort();
        // Any input, even one that is not a PDF, must come back as kind Pdf.
        if (ev->kind != EvidenceKind::Pdf) std::abort();
    }
    return 0;
}
