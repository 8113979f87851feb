#pragma once
// PDFium in the benchmark's own process doing what a renderer process and the
// program do together for one page rendered at a resolution, so that a
// comparison with pdf_render::render_page_to_rgba measures the process
// boundary and nothing else:
// - the system's FreeType loaded before PDFium, as the renderer loads it (its
//   glyphs are drawn with it);
// - the heap kept as the renderer keeps it (pdfium_engine::keep_working_memory:
//   whatever this process did before, its freed working memory stays as a
//   renderer's does);
// - the document opened from the bytes, the page rendered on white by the
//   renderer's own code (pdfium_engine::render: the form-fill environment,
//   format BGRA with reverse byte order, flags FPDF_ANNOT |
//   FPDF_REVERSE_BYTE_ORDER), into a pixel buffer kept between renders (a
//   shared memfd mapping, as the renderer keeps its pixel file);
// - the pixels copied into a new image, as the program copies them out of
//   that file (pixel_buffer::assign).

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "app/core/engine.hpp"
#include "app/renderer/pdfium_engine.hpp"
#include "base/error.hpp"
#include "base/pixel_buffer.hpp"

namespace bench_support {

class InProcessRenderer {
public:
    // What each render does, for the benchmarks' reports.
    static constexpr const char* kWork =
        "heap as a renderer keeps it; open the PDF from memory, render the page at the dpi on white into a pixel buffer kept between renders "
        "(BGRA with reverse byte order = RGBA, flags FPDF_ANNOT | FPDF_REVERSE_BYTE_ORDER, form fields drawn), "
        "copy the pixels into a new image";

    static Result<std::unique_ptr<InProcessRenderer>> load() {
        ::dlopen("libfreetype.so.6", RTLD_NOW | RTLD_GLOBAL);
        pdfium_engine::keep_working_memory();
        auto lib = pdfium_engine::Library::load();
        if (!lib) return fail("{}", lib.error());
        return std::unique_ptr<InProcessRenderer>(new InProcessRenderer(std::move(*lib)));
    }
    ~InProcessRenderer() {
        if (map_) ::munmap(map_, size_);
        if (fd_ >= 0) ::close(fd_);
    }
    InProcessRenderer(const InProcessRenderer&) = delete;
    InProcessRenderer& operator=(const InProcessRenderer&) = delete;

    const pdfium_engine::Library& library() const { return *lib_; }

    Result<RgbaImage> render(std::span<const uint8_t> pdf, uint16_t page, uint32_t dpi) {
        auto into = [this](uint32_t, uint32_t, size_t bytes) { return room(bytes); };
        auto r = pdfium_engine::render(*lib_, pdf, page, false, dpi, 0, into);
        if (!r) return fail("in-process render failed: {}", r.error().cause);
        RgbaImage img;
        img.width = r->width;
        img.height = r->height;
        pixel_buffer::assign(img.data, static_cast<const uint8_t*>(map_), size_t{r->width} * r->height * 4);
        return img;
    }

private:
    explicit InProcessRenderer(std::unique_ptr<pdfium_engine::Library> lib) : lib_(std::move(lib)) {}
    // As the renderer's pixel file: kept while the page fits.
    uint8_t* room(size_t bytes) {
        if (map_ && bytes <= size_ && bytes >= size_ / 4) return static_cast<uint8_t*>(map_);
        if (map_) ::munmap(map_, size_);
        if (fd_ >= 0) ::close(fd_);
        map_ = nullptr;
        fd_ = ::memfd_create("bench-page", MFD_CLOEXEC);
        if (fd_ < 0 || ::ftruncate(fd_, static_cast<off_t>(bytes)) != 0) return nullptr;
        void* m = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (m == MAP_FAILED) return nullptr;
        map_ = m;
        size_ = bytes;
        return static_cast<uint8_t*>(map_);
    }
    std::unique_ptr<pdfium_engine::Library> lib_;
    int fd_ = -1;
    void* map_ = nullptr;
    size_t size_ = 0;
};

}  // namespace bench_support
