#include "app/core/pdf_render.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <optional>
#include <semaphore>
#include <stdexcept>

#include <fmt/format.h>

using namespace pdf_render::detail;

namespace {

// Held by the one live handle; released from whichever thread drops it last,
// hence a semaphore rather than a mutex.
std::binary_semaphore g_instance{1};
std::mutex g_operations;

// A failed consistency check inside an operation; the guard reports it like
// any other unexpected failure.
struct InternalFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Library {
    void* dl = nullptr;
    Api api{};
};

template <class F>
bool bind(void* dl, const char* name, F& slot, std::string& missing) {
    void* sym = ::dlsym(dl, name);
    if (!sym) {
        if (missing.empty()) missing = name;
        return false;
    }
    slot = reinterpret_cast<F>(sym);
    return true;
}

std::expected<Library, std::string> open_library(const std::string& name) {
    void* dl = ::dlopen(name.c_str(), RTLD_LAZY);
    if (!dl) {
        const char* e = ::dlerror();
        return std::unexpected(fmt::format("cannot load {}: {}", name, e ? e : "unknown loader error"));
    }
    Library lib;
    lib.dl = dl;
    Api& a = lib.api;
    std::string missing;
#define TORVANEL_BIND(fn) bind(dl, #fn, a.fn, missing)
    bool ok = TORVANEL_BIND(FPDF_InitLibrary) & TORVANEL_BIND(FPDF_DestroyLibrary) &
              TORVANEL_BIND(FPDF_LoadMemDocument64) & TORVANEL_BIND(FPDF_GetLastError) &
              TORVANEL_BIND(FPDFDOC_InitFormFillEnvironment) & TORVANEL_BIND(FPDF_GetFormType) &
              TORVANEL_BIND(FPDFDOC_ExitFormFillEnvironment) & TORVANEL_BIND(FPDF_CloseDocument) &
              TORVANEL_BIND(FPDF_GetPageCount) & TORVANEL_BIND(FPDF_LoadPage) & TORVANEL_BIND(FPDF_GetPageWidthF) &
              TORVANEL_BIND(FPDF_GetPageHeightF) & TORVANEL_BIND(FPDF_ClosePage) &
              TORVANEL_BIND(FPDFBitmap_CreateEx) & TORVANEL_BIND(FPDFBitmap_FillRect) &
              TORVANEL_BIND(FPDF_RenderPageBitmap) & TORVANEL_BIND(FPDF_FFLDraw) &
              TORVANEL_BIND(FPDFBitmap_GetBuffer) & TORVANEL_BIND(FPDFBitmap_GetStride) &
              TORVANEL_BIND(FPDFBitmap_GetFormat) & TORVANEL_BIND(FPDFBitmap_GetWidth) &
              TORVANEL_BIND(FPDFBitmap_GetHeight) & TORVANEL_BIND(FPDFBitmap_Destroy) &
              TORVANEL_BIND(FPDFText_LoadPage) & TORVANEL_BIND(FPDFText_CountChars) &
              TORVANEL_BIND(FPDFText_GetUnicode) & TORVANEL_BIND(FPDFText_GetCharBox) &
              TORVANEL_BIND(FPDFText_ClosePage);
#undef TORVANEL_BIND
    if (!ok) {
        ::dlclose(dl);
        return std::unexpected(fmt::format("{} lacks the entry point {}", name, missing));
    }
    return lib;
}

std::string error_text(unsigned long code) {
    const char* what = "unknown error";
    switch (code) {
        case 0: what = "no error"; break;
        case 1: what = "unknown error"; break;
        case 2: what = "file not found or could not be opened"; break;
        case 3: what = "file not in PDF format or corrupted"; break;
        case 4: what = "password required or incorrect password"; break;
        case 5: what = "unsupported security scheme"; break;
        case 6: what = "page not found or content error"; break;
        default: break;
    }
    return fmt::format("pdfium error {} ({})", code, what);
}

// RAII for a PDFium bitmap.
struct Bitmap {
    const Api* api;
    FPDF_BITMAP bmp;
    ~Bitmap() {
        if (bmp) api->FPDFBitmap_Destroy(bmp);
    }
};

enum class Sizing { dpi, width };

// Shared body of the two renderers. `bitmap_msg` is the message of a bitmap
// that cannot be created.
Result<RgbaImage> render_body(const PdfiumHandle& pdfium, std::span<const uint8_t> pdf, uint16_t page_index,
                              Sizing sizing, uint32_t dpi, int32_t width, const char* bitmap_msg) {
    const Api& api = pdfium.api();
    auto doc = open_document(pdfium, pdf);
    if (!doc) return std::unexpected(Error(doc.error().cause).context("load pdf"));
    auto page = load_page(pdfium, **doc, page_index);
    if (!page) return std::unexpected(Error(page.error().cause).context(fmt::format("get page {}", page_index)));

    const float page_w = api.FPDF_GetPageWidthF(page->page);
    int32_t target_w = width;
    if (sizing == Sizing::dpi) {
        float w = std::round(static_cast<float>(dpi) / 72.0f * page_w);
        if (!(w >= 64.0f)) w = 64.0f;  // also lifts NaN
        target_w = round_to_i32(w);
    }
    const float scale = static_cast<float>(target_w) / page_w;
    const float page_h = api.FPDF_GetPageHeightF(page->page);
    const int32_t bw = round_to_i32(page_w * scale);
    const int32_t bh = round_to_i32(page_h * scale);

    if (bw > 0 && bh > 0 && static_cast<uint64_t>(bw) * static_cast<uint64_t>(bh) * 4 > pdf_render::kMaxBitmapBytes) {
        return std::unexpected(Error(fmt::format("a bitmap of {} x {} pixels exceeds the limit of {} bytes", bw, bh,
                                                 pdf_render::kMaxBitmapBytes))
                                   .context(bitmap_msg));
    }
    Bitmap bitmap{&api, api.FPDFBitmap_CreateEx(bw, bh, kBitmapBGRA, nullptr, 0)};
    if (!bitmap.bmp) {
        return std::unexpected(
            Error(fmt::format("{} for a bitmap of {} x {} pixels", describe_last_error(pdfium), bw, bh))
                .context(bitmap_msg));
    }
    api.FPDFBitmap_FillRect(bitmap.bmp, 0, 0, bw, bh, 0xFFFFFFFFul);
    api.FPDF_RenderPageBitmap(bitmap.bmp, page->page, 0, 0, bw, bh, 0, kRenderFlags);
    if ((*doc)->form()) api.FPDF_FFLDraw((*doc)->form(), bitmap.bmp, page->page, 0, 0, bw, bh, 0, kRenderFlags);

    const auto* buf = static_cast<const uint8_t*>(api.FPDFBitmap_GetBuffer(bitmap.bmp));
    const int stride = api.FPDFBitmap_GetStride(bitmap.bmp);
    const int height = api.FPDFBitmap_GetHeight(bitmap.bmp);
    const int format = api.FPDFBitmap_GetFormat(bitmap.bmp);
    const int got_w = api.FPDFBitmap_GetWidth(bitmap.bmp);
    if (!buf || format != kBitmapBGRA || got_w != bw || height != bh || stride < bw * 4) {
        throw InternalFailure("unexpected bitmap layout");
    }
    RgbaImage img;
    img.width = static_cast<uint32_t>(bw);
    img.height = static_cast<uint32_t>(bh);
    const size_t row = static_cast<size_t>(bw) * 4;
    if (static_cast<size_t>(stride) == row) {
        img.data.assign(buf, buf + row * static_cast<size_t>(bh));
    } else {
        img.data.resize(row * static_cast<size_t>(bh));
        for (int y = 0; y < bh; ++y) {
            std::memcpy(img.data.data() + row * static_cast<size_t>(y), buf + static_cast<size_t>(stride) * y, row);
        }
    }
    return img;
}

}  // namespace

struct PdfiumHandleAccess {
    static std::shared_ptr<PdfiumHandle> make(void* dl, const Api& api) {
        return std::shared_ptr<PdfiumHandle>(new PdfiumHandle(dl, api));
    }
};

PdfiumHandle::~PdfiumHandle() {
    {
        std::lock_guard lock(g_operations);
        api_.FPDF_DestroyLibrary();
    }
    g_instance.release();
    ::dlclose(library_);
}

namespace pdf_render {

Result<std::shared_ptr<PdfiumHandle>> init_pdfium() {
    std::optional<Library> found;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) {
        for (const char* name : {"libpdfium.so", "libpdfium.so.1"}) {
            const std::string path = (exe.parent_path() / name).string();
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) continue;
            auto lib = open_library(path);
            if (lib) {
                found = *lib;
                break;
            }
        }
    }
    if (!found) {
        auto lib = open_library("libpdfium.so");
        if (!lib) return fail("no pdfium found in cache/exe-dir/system: {}", lib.error());
        found = *lib;
    }
    g_instance.acquire();
    try {
        auto handle = PdfiumHandleAccess::make(found->dl, found->api);
        std::lock_guard lock(g_operations);
        found->api.FPDF_InitLibrary();
        return handle;
    } catch (...) {
        g_instance.release();
        ::dlclose(found->dl);
        return fail("no pdfium found in cache/exe-dir/system: out of memory");
    }
}

Result<uint32_t> page_count(const PdfiumHandle& pdfium, std::span<const uint8_t> pdf) {
    try {
        auto lock = detail::lock_operations();
        auto doc = detail::open_document(pdfium, pdf);
        if (!doc) return std::unexpected(Error(doc.error().cause).context("load pdf"));
        const int n = pdfium.api().FPDF_GetPageCount((*doc)->get());
        return static_cast<uint32_t>(static_cast<uint16_t>(n));
    } catch (const std::exception& e) {
        // Only our own allocations can throw here.
        return std::unexpected(Error(fmt::format("unexpected failure: {}", e.what())).context("load pdf"));
    }
}

Result<RgbaImage> render_page_to_rgba(const PdfiumHandle& pdfium, std::span<const uint8_t> pdf, uint16_t page_index,
                                      uint32_t dpi) {
    try {
        auto lock = detail::lock_operations();
        return render_body(pdfium, pdf, page_index, Sizing::dpi, dpi, 0, "render page bitmap");
    } catch (...) {
        return fail("pdfium panicked rendering page {} at {} dpi", page_index, dpi);
    }
}

Result<RgbaImage> render_thumbnail(const PdfiumHandle& pdfium, std::span<const uint8_t> pdf, uint16_t page_index,
                                   int32_t width) {
    try {
        auto lock = detail::lock_operations();
        return render_body(pdfium, pdf, page_index, Sizing::width, 0, width, "render thumbnail");
    } catch (...) {
        return fail("pdfium panicked rendering thumbnail {}", page_index);
    }
}

namespace detail {

std::unique_lock<std::mutex> lock_operations() { return std::unique_lock(g_operations); }

int32_t round_to_i32(float v) {
    if (std::isnan(v)) return 0;
    const float r = std::round(v);
    if (r >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    if (r <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(r);
}

std::string describe_last_error(const PdfiumHandle& pdfium) { return error_text(pdfium.api().FPDF_GetLastError()); }

Document::Document(const Api& api, FPDF_DOCUMENT doc) : api_(api), doc_(doc) {
    info_.version = 2;
    form_ = api_.FPDFDOC_InitFormFillEnvironment(doc_, &info_);
    if (form_ && api_.FPDF_GetFormType(doc_) == 0) {
        api_.FPDFDOC_ExitFormFillEnvironment(form_);
        form_ = nullptr;
    }
}

Document::~Document() {
    if (form_) api_.FPDFDOC_ExitFormFillEnvironment(form_);
    api_.FPDF_CloseDocument(doc_);
}

std::expected<std::unique_ptr<Document>, OpenFailure> open_document(const PdfiumHandle& pdfium,
                                                                    std::span<const uint8_t> pdf) {
    const Api& api = pdfium.api();
    FPDF_DOCUMENT doc = api.FPDF_LoadMemDocument64(pdf.data(), pdf.size(), "");
    if (!doc) return std::unexpected(OpenFailure{false, describe_last_error(pdfium)});
    try {
        return std::make_unique<Document>(api, doc);
    } catch (...) {
        api.FPDF_CloseDocument(doc);
        throw;
    }
}

std::expected<Page, OpenFailure> load_page(const PdfiumHandle& pdfium, const Document& doc, uint16_t index) {
    const Api& api = pdfium.api();
    const int count = api.FPDF_GetPageCount(doc.get());
    if (static_cast<int>(index) >= count) {
        return std::unexpected(
            OpenFailure{true, fmt::format("page index {} is out of range for {} pages", index, count)});
    }
    FPDF_PAGE page = api.FPDF_LoadPage(doc.get(), index);
    if (!page) return std::unexpected(OpenFailure{true, describe_last_error(pdfium)});
    return Page(&api, page);
}

}  // namespace detail
}  // namespace pdf_render
