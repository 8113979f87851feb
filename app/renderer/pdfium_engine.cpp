/*
 * Loads PDFium at run time by binding its entry points into an Api table, then answers three
 * requests on a PDF held in memory: its page count, a page rendered to RGBA pixels, and a page's
 * characters with their boxes. Each request opens the document afresh from the bytes and loads the
 * page. Small owning wrappers close the page, bitmap, text page and document in reverse order of
 * creation. The public functions wrap the internal bodies in try/catch so that any exception
 * becomes a Failure. Library::load must succeed first, since every request goes through its Api
 * after FPDF_InitLibrary.
 */
#include "app/renderer/pdfium_engine.hpp"

#include <dlfcn.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace pdfium_engine {
namespace {

using pdfium_protocol::Status;

// A failed consistency check inside an operation; reported like any other
// unexpected failure.
struct InternalFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Stores the symbol, cast to the slot's function type. On a miss, only the first missing name is
// kept, so the error names one entry point.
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

std::expected<std::pair<void*, Api>, std::string> open_library(const std::string& name) {
    void* dl = ::dlopen(name.c_str(), RTLD_LAZY);
    if (!dl) {
        const char* e = ::dlerror();
        return std::unexpected(fmt::format("cannot load {}: {}", name, e ? e : "unknown loader error"));
    }
    Api a{};
    std::string missing;
#define TORVANEL_BIND(fn) bind(dl, #fn, a.fn, missing)
    // Bitwise & rather than && makes every bind run after a miss, so each slot is tried and
    // `missing` keeps the first absent one in the listed order.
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
    // Older releases lack it; their text layers are judged by their codes alone.
    a.FPDFText_HasUnicodeMapError =
        reinterpret_cast<decltype(a.FPDFText_HasUnicodeMapError)>(::dlsym(dl, "FPDFText_HasUnicodeMapError"));
    // The handle passes to the caller; Library's destructor closes it.
    return std::pair{dl, a};
}

// Codes outside 0 to 6 read as unknown, e.g. 9 gives "pdfium error 9 (unknown error)".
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

// Read right after the failed load: of the calls made here only a failing
// load sets the code, and a success leaves an earlier document's in place.
std::string describe_load_error(const Api& api) { return error_text(api.FPDF_GetLastError()); }

// An open document with its form-fill environment (kept only when the
// document has an interactive form). Closed on destruction.
class Document {
public:
    // Version 2 matches the record's declared layout. When FPDF_GetFormType reports 0, the
    // environment is dropped, form() stays null and rendering skips FPDF_FFLDraw.
    Document(const Api& api, FPDF_DOCUMENT doc) : api_(api), doc_(doc) {
        info_.version = 2;
        form_ = api_.FPDFDOC_InitFormFillEnvironment(doc_, &info_);
        if (form_ && api_.FPDF_GetFormType(doc_) == 0) {
            api_.FPDFDOC_ExitFormFillEnvironment(form_);
            form_ = nullptr;
        }
    }
    // The form environment is exited before its document is closed.
    ~Document() {
        if (form_) api_.FPDFDOC_ExitFormFillEnvironment(form_);
        api_.FPDF_CloseDocument(doc_);
    }
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    FPDF_DOCUMENT get() const { return doc_; }
    FPDF_FORMHANDLE form() const { return form_; }

private:
    // Held by reference, so the Api, which lives in Library, must outlive every Document.
    const Api& api_;
    FPDF_DOCUMENT doc_;
    FPDF_FORMHANDLE form_ = nullptr;
    FPDF_FORMFILLINFO info_{};  // PDFium keeps a pointer to it while the form lives
};

// The move constructor nulls the source so only one Page closes the handle; this lets load_page
// return it inside std::expected.
struct Page {
    const Api* api = nullptr;
    FPDF_PAGE page = nullptr;
    Page(const Api* a, FPDF_PAGE p) : api(a), page(p) {}
    Page(Page&& o) noexcept : api(o.api), page(o.page) { o.page = nullptr; }
    Page& operator=(Page&&) = delete;
    ~Page() {
        if (page) api->FPDF_ClosePage(page);
    }
};

// Owns a bitmap handle; a null handle is skipped on destruction.
struct Bitmap {
    const Api* api;
    FPDF_BITMAP bmp;
    ~Bitmap() {
        if (bmp) api->FPDFBitmap_Destroy(bmp);
    }
};

// Owns a text page handle; a null handle is skipped on destruction.
struct TextPage {
    const Api* api;
    FPDF_TEXTPAGE text;
    ~TextPage() {
        if (text) api->FPDFText_ClosePage(text);
    }
};

// Opens the document from the bytes with an empty password.
std::expected<std::unique_ptr<Document>, Failure> open_document(const Api& api, std::span<const uint8_t> pdf) {
    // With an empty password, a document that needs a user password fails here as LoadFailed.
    FPDF_DOCUMENT doc = api.FPDF_LoadMemDocument64(pdf.data(), pdf.size(), "");
    if (!doc) return std::unexpected(Failure{Status::LoadFailed, describe_load_error(api)});
    // If allocating the Document throws, nothing owns the handle yet, so it is closed here before
    // the exception goes on.
    try {
        return std::make_unique<Document>(api, doc);
    } catch (...) {
        api.FPDF_CloseDocument(doc);
        throw;
    }
}

// Loads page `index`; an index at or beyond the page count fails.
std::expected<Page, Failure> load_page(const Api& api, const Document& doc, uint32_t index) {
    const int count = api.FPDF_GetPageCount(doc.get());
    // Widening to int64 keeps the comparison from mixing signed and unsigned. A negative count
    // fails every index.
    if (static_cast<int64_t>(index) >= count) {
        return std::unexpected(
            Failure{Status::PageFailed, fmt::format("page index {} is out of range for {} pages", index, count)});
    }
    FPDF_PAGE page = api.FPDF_LoadPage(doc.get(), static_cast<int>(index));
    if (!page) {
        return std::unexpected(Failure{Status::PageFailed,
                                       "PDFium cannot load the page (no reason given; the page tree or the page may "
                                       "be damaged)"});
    }
    return Page(&api, page);
}

std::expected<Rendered, Failure> render_body(const Api& api, std::span<const uint8_t> pdf, uint32_t page_index,
                                             bool thumbnail, uint32_t dpi, int32_t width, const PixelBuffer& into) {
    auto doc = open_document(api, pdf);
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto page = load_page(api, **doc, page_index);
    if (!page) return std::unexpected(std::move(page.error()));

    const float page_w = api.FPDF_GetPageWidthF(page->page);
    int32_t target_w = width;
    if (!thumbnail) {
        // Points are 1/72 inch: at 150 dpi a 612-point-wide page gives round(150 / 72 * 612) =
        // 1275 pixels. A thumbnail takes `width` unchanged.
        float w = std::round(static_cast<float>(dpi) / 72.0f * page_w);
        if (!(w >= 64.0f)) w = 64.0f;  // also lifts NaN
        target_w = round_to_i32(w);
    }
    // The height follows the page's aspect: 612 x 792 at 1275 wide gives scale 2.0833 and bh =
    // round(792 * 2.0833) = 1650.
    const float scale = static_cast<float>(target_w) / page_w;
    const float page_h = api.FPDF_GetPageHeightF(page->page);
    const int32_t bw = round_to_i32(page_w * scale);
    const int32_t bh = round_to_i32(page_h * scale);

    // A zero or negative size skips the limit and the caller's buffer and reaches
    // FPDFBitmap_CreateEx as is; a null bitmap ends as BitmapFailed.
    const bool positive = bw > 0 && bh > 0;
    const uint64_t bytes = positive ? static_cast<uint64_t>(bw) * static_cast<uint64_t>(bh) * 4 : 0;
    // For 1275 x 1650 this is 8,415,000 bytes, far under the 1 GiB limit.
    if (bytes > pdfium_protocol::kMaxBitmapBytes) {
        return std::unexpected(Failure{Status::BitmapFailed,
                                       fmt::format("a bitmap of {} x {} pixels exceeds the limit of {} bytes", bw, bh,
                                                   pdfium_protocol::kMaxBitmapBytes)});
    }
    uint8_t* target = nullptr;
    // With a caller buffer, PDFium draws straight into it at stride bw * 4, and no copy is made
    // afterwards.
    if (into && positive) {
        target = into(static_cast<uint32_t>(bw), static_cast<uint32_t>(bh), static_cast<size_t>(bytes));
        // Thrown rather than returned, so render reports it as Panicked.
        if (!target) throw InternalFailure("no memory for the pixels");
    }
    Bitmap bitmap{&api, api.FPDFBitmap_CreateEx(bw, bh, kBitmapBGRA, target, target ? bw * 4 : 0)};
    if (!bitmap.bmp) {
        return std::unexpected(
            Failure{Status::BitmapFailed, fmt::format("PDFium cannot create a bitmap of {} x {} pixels", bw, bh)});
    }
    // White fill first, so the page is drawn over opaque white. Form fields are drawn after the
    // page content so they lie on top.
    api.FPDFBitmap_FillRect(bitmap.bmp, 0, 0, bw, bh, 0xFFFFFFFFul);
    api.FPDF_RenderPageBitmap(bitmap.bmp, page->page, 0, 0, bw, bh, 0, kRenderFlags);
    if ((*doc)->form()) api.FPDF_FFLDraw((*doc)->form(), bitmap.bmp, page->page, 0, 0, bw, bh, 0, kRenderFlags);

    const auto* buf = static_cast<const uint8_t*>(api.FPDFBitmap_GetBuffer(bitmap.bmp));
    const int stride = api.FPDFBitmap_GetStride(bitmap.bmp);
    const int height = api.FPDFBitmap_GetHeight(bitmap.bmp);
    const int format = api.FPDFBitmap_GetFormat(bitmap.bmp);
    const int got_w = api.FPDFBitmap_GetWidth(bitmap.bmp);
    // The layout is checked before any byte is read. With a caller buffer, PDFium must have used
    // exactly that memory at a tight stride.
    if (!buf || format != kBitmapBGRA || got_w != bw || height != bh || stride < bw * 4 ||
        (target && (buf != target || stride != bw * 4))) {
        throw InternalFailure("unexpected bitmap layout");
    }
    Rendered out;
    out.width = static_cast<uint32_t>(bw);
    out.height = static_cast<uint32_t>(bh);
    // The pixels are already in the caller's buffer; `own` stays empty.
    if (target) return out;
    const size_t row = static_cast<size_t>(bw) * 4;
    // A tight stride copies in one step; otherwise each row is copied alone, dropping the padding.
    if (static_cast<size_t>(stride) == row) {
        out.own.assign(buf, buf + row * static_cast<size_t>(bh));
    } else {
        out.own.resize(row * static_cast<size_t>(bh));
        for (int y = 0; y < bh; ++y) {
            std::memcpy(out.own.data() + row * static_cast<size_t>(y), buf + static_cast<size_t>(stride) * y, row);
        }
    }
    return out;
}

// True for U+0000..U+10FFFF except the surrogates U+D800..U+DFFF.
bool is_scalar(uint32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

std::expected<std::optional<PageText>, Failure> text_body(const Api& api, std::span<const uint8_t> pdf,
                                                          uint32_t page_index) {
    auto doc = open_document(api, pdf);
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto page = load_page(api, **doc, page_index);
    if (!page) return std::unexpected(std::move(page.error()));
    PageText out;
    out.page_height = api.FPDF_GetPageHeightF(page->page);
    TextPage text{&api, api.FPDFText_LoadPage(page->page)};
    // No text page or fewer than 8 characters gives an empty optional, which the protocol answers
    // as NoText.
    if (!text.text) return std::optional<PageText>{};
    const int count = api.FPDFText_CountChars(text.text);
    if (count < 8) return std::optional<PageText>{};
    using pdfium_protocol::TextChar;
    // TextChars is listed in kBounds, so the pointer is not null. The answer is 8 header bytes
    // plus 40 per character, so 64 MiB allows 1,677,721 characters.
    const uint64_t bound = pdfium_protocol::bounds(pdfium_protocol::Op::TextChars)->answer;
    const uint64_t bytes = sizeof(pdfium_protocol::TextHeader) + uint64_t{static_cast<uint32_t>(count)} * sizeof(TextChar);
    if (bytes > bound) {
        return std::unexpected(Failure{Status::TooLarge,
                                       fmt::format("its {} characters make an answer of {} bytes, over the limit of {} "
                                                   "bytes",
                                                   count, bytes, bound)});
    }
    out.chars.resize(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        TextChar& ch = out.chars[static_cast<size_t>(i)];
        ch.code = api.FPDFText_GetUnicode(text.text, i);
        if (api.FPDFText_HasUnicodeMapError && api.FPDFText_HasUnicodeMapError(text.text, i) == 1)
            ch.flags |= pdfium_protocol::kCharUnmapped;
        // A code that is not a scalar value keeps its code and flags but gets no box; its
        // coordinates stay 0.
        if (!is_scalar(ch.code)) continue;
        if (api.FPDFText_GetCharBox(text.text, i, &ch.left, &ch.right, &ch.bottom, &ch.top))
            ch.flags |= pdfium_protocol::kCharHasBox;
    }
    return std::optional<PageText>{std::move(out)};
}

}  // namespace

// Only names that stat finds are tried in the executable's folder. Otherwise the loader's search
// path is used, and its error is returned. FPDF_InitLibrary runs once binding has succeeded.
std::expected<std::unique_ptr<Library>, std::string> Library::load() {
    std::optional<std::pair<void*, Api>> found;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) {
        for (const char* name : {"libpdfium.so", "libpdfium.so.1"}) {
            const std::string path = (exe.parent_path() / name).string();
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) continue;
            if (auto lib = open_library(path)) {
                found = *lib;
                break;
            }
        }
    }
    if (!found) {
        auto lib = open_library("libpdfium.so");
        if (!lib) return std::unexpected(lib.error());
        found = *lib;
    }
    found->second.FPDF_InitLibrary();
    return std::unique_ptr<Library>(new Library(found->first, found->second));
}

// FPDF_DestroyLibrary must run before dlclose unmaps the code it points into.
Library::~Library() {
    api_.FPDF_DestroyLibrary();
    ::dlclose(dl_);
}

// An open failure is returned as LoadFailed with PDFium's error code. Exceptions are turned into
// LoadFailed as well.
std::expected<int32_t, Failure> page_count(const Library& lib, std::span<const uint8_t> pdf) {
    try {
        auto doc = open_document(lib.api(), pdf);
        if (!doc) return std::unexpected(std::move(doc.error()));
        return lib.api().FPDF_GetPageCount((*doc)->get());
    } catch (const std::exception& e) {
        // Only our own allocations can throw here.
        return std::unexpected(Failure{Status::LoadFailed, fmt::format("unexpected failure: {}", e.what())});
    }
}

// Catches everything, InternalFailure and allocation failures included, as Panicked with no cause
// text.
std::expected<Rendered, Failure> render(const Library& lib, std::span<const uint8_t> pdf, uint32_t page_index,
                                        bool thumbnail, uint32_t dpi, int32_t width, const PixelBuffer& into) {
    try {
        return render_body(lib.api(), pdf, page_index, thumbnail, dpi, width, into);
    } catch (...) {
        return std::unexpected(Failure{Status::Panicked, {}});
    }
}

// Like render: any exception from the body becomes Panicked with an empty cause.
std::expected<std::optional<PageText>, Failure> text_chars(const Library& lib, std::span<const uint8_t> pdf,
                                                           uint32_t page_index) {
    try {
        return text_body(lib.api(), pdf, page_index);
    } catch (...) {
        return std::unexpected(Failure{Status::Panicked, {}});
    }
}

// Setting either threshold explicitly also turns off glibc's dynamic adjustment of the mmap
// threshold, so the values stay fixed for the process.
void keep_working_memory() {
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

// The bounds are compared as floats because 2147483647 has no exact float; 2^31 does. For example,
// 3e9 gives INT32_MAX and -2.5 gives -3.
int32_t round_to_i32(float v) {
    if (std::isnan(v)) return 0;
    const float r = std::round(v);
    if (r >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    if (r <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(r);
}

}  // namespace pdfium_engine
