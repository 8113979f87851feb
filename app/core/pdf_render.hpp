#pragma once
// PDF pages through PDFium, which runs in a renderer process of its own
// (torvanel_pdfium, beside the program): page counting and page rendering of
// PDFs held in memory. Every operation reparses the document from the bytes
// it is given; the renderer receives exactly those bytes in a sealed memfd.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "app/core/engine.hpp"
#include "app/renderer/protocol.hpp"
#include "base/error.hpp"

namespace pdf_render::detail {
struct SealedDocument;
struct Channel;
struct PendingStart;
}  // namespace pdf_render::detail

// One renderer process and the channel to it. The process is started on
// first use and replaced after it dies; one request runs at a time, so a
// handle shared between threads serialises them, and parallel work takes a
// handle of its own (`pdf_render::new_renderer`). Dropping the handle ends
// its process.
class PdfiumHandle {
public:
    ~PdfiumHandle();
    PdfiumHandle(const PdfiumHandle&) = delete;
    PdfiumHandle& operator=(const PdfiumHandle&) = delete;

private:
    friend struct PdfiumHandleAccess;
    explicit PdfiumHandle(std::filesystem::path renderer);
    std::filesystem::path renderer_;
    mutable std::mutex mu_;
    mutable std::unique_ptr<pdf_render::detail::Channel> channel_;
    // The first renderer while it starts on a thread of its own.
    mutable std::shared_ptr<pdf_render::detail::PendingStart> pending_;
};

namespace pdf_render {

// Starts the renderer beside the running executable, which loads libpdfium
// from its folder ("libpdfium.so", then "libpdfium.so.1"), else through the
// loader's search path, and initialises it; waits for its greeting (see
// Limits::greeting). Errors: "no pdfium found in cache/exe-dir/system: {}"
// when there is no renderer or it cannot load the library; else what
// happened to the renderer ("the PDF renderer {} sent no greeting within {}",
// "... speaks protocol version {}; this program needs version {}", ...).
Result<std::shared_ptr<PdfiumHandle>> init_pdfium();

// As init_pdfium, without waiting for the greeting: the handle comes back at
// once (an error only when there is no renderer to start), its renderer
// starts on a thread of its own, and requests on the handle wait for that
// start (a request whose StopWhen answers true stops waiting). A start that
// fails fails the requests that waited for it with its error; the next
// request starts a renderer anew. `settled` is called on that thread with
// the outcome, init_pdfium's error when it failed, unless the handle has been
// dropped by then (which also ends the start at once).
Result<std::shared_ptr<PdfiumHandle>> start_pdfium(std::function<void(const Result<void>&)> settled);

// A handle with a renderer process of its own, started on its first request.
std::shared_ptr<PdfiumHandle> new_renderer(const PdfiumHandle& like);

// Page indices are 16-bit, so a document has at most this many pages.
inline constexpr uint32_t kMaxPages = 65535;

// Number of pages. Errors: "load pdf" over PDFium's code; "the PDF has {}
// pages; at most 65535 pages can be opened".
Result<uint32_t> page_count(const PdfiumHandle& pdfium, std::span<const uint8_t> pdf);

// The page drawn on opaque white, dpi / 72 pixels per point, at least 64 pixels
// wide. Errors: "load pdf", "get page {}", "render page bitmap",
// "pdfium panicked rendering page {} at {} dpi".
Result<RgbaImage> render_page_to_rgba(const PdfiumHandle& pdfium, std::span<const uint8_t> pdf, uint16_t page_index,
                                      uint32_t dpi);

// The page drawn on opaque white, exactly `width` pixels wide. Errors: "load
// pdf", "get page {}", "render thumbnail", "pdfium panicked rendering thumbnail {}".
Result<RgbaImage> render_thumbnail(const PdfiumHandle& pdfium, std::span<const uint8_t> pdf, uint16_t page_index,
                                   int32_t width);

// Every operation above also fails with "PDF renderer stopped: {}" when the
// renderer dies during it (a signal, its memory ceiling, no answer within the
// time limit); the next request starts a new renderer.
//
// The same renderer reads PDF objects with qpdf for `metadata::extract` and
// `embedded::extract_from_pdf`, which word their own failures.

// Largest bitmap a rendering may create: 1 GiB (268,435,456 pixels at four
// bytes each). A0 at 400 dpi or A2 at 600 dpi still fits; a 200-inch page at
// 1200 dpi fails as a bitmap error instead of exhausting memory.
inline constexpr uint64_t kMaxBitmapBytes = pdfium_protocol::kMaxBitmapBytes;

namespace detail {

// A renderer's address-space ceiling: its share of half the machine's
// memory among the renderers running at once, never below what the largest
// bitmap and the drawing into it need, and never above 4 GiB, so that a page
// whose content expands without end meets it within seconds.
inline constexpr uint64_t kLeastRendererCeiling = kMaxBitmapBytes + (uint64_t{256} << 20);
inline constexpr uint64_t kMostRendererCeiling = uint64_t{4} << 30;
uint64_t renderer_ceiling(uint64_t physical_memory, size_t renderers);

// The renderers running now with a shared ceiling. A start lowers the
// others to the new share at once; a renderer takes a larger share, after
// others have ended, at its next request.
size_t running_renderers();

// Limits of the renderers started from now on: the address space of the
// process (RLIMIT_AS) and the time one request may take.
struct Limits {
    uint64_t memory_bytes = 0;  // 0: the shared ceiling above; else a ceiling of its own
    std::chrono::milliseconds per_request{std::chrono::seconds(60)};
    // A renderer's greeting at its start: a sound one greets within
    // milliseconds, loading PDFium included.
    std::chrono::milliseconds greeting{std::chrono::seconds(5)};
    // Reading a document's metadata or embedded objects with qpdf: a
    // thousand pages take milliseconds, decoding an attachment to its 256 MiB
    // cap seconds; the memory ceiling ends runaway expansion.
    std::chrono::milliseconds objects_request{std::chrono::seconds(30)};
};
Limits limits();
void set_limits(const Limits& limits);

// The process id of the handle's renderer, or -1 while none runs.
pid_t renderer_pid(const PdfiumHandle& pdfium);

// One request: the document (sent when the renderer does not hold these
// bytes yet), then the request itself. The answer's payload lands in
// `payload`, a descriptor that comes with it in `fd` (-1 when none), and the
// pixels of a rendering, copied out of the renderer's pixel memfd, in `pixels`.
struct Reply {
    pdfium_protocol::Answer answer;
    std::string payload;
    int fd = -1;
    std::vector<uint8_t> pixels;
    Reply() = default;
    Reply(Reply&& o) noexcept
        : answer(o.answer), payload(std::move(o.payload)), fd(o.fd), pixels(std::move(o.pixels)) {
        o.fd = -1;
    }
    Reply& operator=(Reply&&) = delete;
    ~Reply();
};
Result<Reply> request(const PdfiumHandle& pdfium, std::span<const uint8_t> pdf, pdfium_protocol::Request req);

// A Metadata or Embedded request. Ok (the answer in the payload, or in the
// memfd `fd`) and LoadFailed come back as replies; OutOfMemory and Panicked
// as the error "PDF object reader failed: {}".
Result<Reply> read_objects(const PdfiumHandle& pdfium, std::span<const uint8_t> pdf, pdfium_protocol::Op op);

}  // namespace detail
}  // namespace pdf_render
