#pragma once
// PDFium, loaded at run time: page counting and page rendering of PDFs held in
// memory. Every operation reparses the document from the bytes it is given.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "app/core/engine.hpp"
#include "ui/base/error.hpp"

namespace pdf_render::detail {

// PDFium's public C interface, as far as this program calls it.
using FPDF_DOCUMENT = void*;
using FPDF_PAGE = void*;
using FPDF_BITMAP = void*;
using FPDF_FORMHANDLE = void*;
using FPDF_TEXTPAGE = void*;
using FPDF_BOOL = int;
using FPDF_DWORD = unsigned long;

// The form-fill information record up to version 2. Every callback stays
// empty, so they are declared as plain pointers; the layout is what matters.
struct FPDF_FORMFILLINFO {
    int version;
    void* Release;
    void* FFI_Invalidate;
    void* FFI_OutputSelectedRect;
    void* FFI_SetCursor;
    void* FFI_SetTimer;
    void* FFI_KillTimer;
    void* FFI_GetLocalTime;
    void* FFI_OnChange;
    void* FFI_GetPage;
    void* FFI_GetCurrentPage;
    void* FFI_GetRotation;
    void* FFI_ExecuteNamedAction;
    void* FFI_SetTextFieldFocus;
    void* FFI_DoURIAction;
    void* FFI_DoGoToAction;
    void* m_pJsPlatform;
    // version 2
    FPDF_BOOL xfa_disabled;
    void* FFI_DisplayCaret;
    void* FFI_GetCurrentPageIndex;
    void* FFI_SetCurrentPage;
    void* FFI_GotoURL;
    void* FFI_GetPageViewRect;
    void* FFI_PageEvent;
    void* FFI_PopupMenu;
    void* FFI_OpenFile;
    void* FFI_EmailTo;
    void* FFI_UploadTo;
    void* FFI_GetPlatform;
    void* FFI_GetLanguage;
    void* FFI_DownloadFromURL;
    void* FFI_PostRequestURL;
    void* FFI_PutRequestURL;
    void* FFI_OnFocusChange;
    void* FFI_DoURIActionWithKeyboardModifier;
};

inline constexpr int kBitmapBGRA = 4;        // FPDFBitmap_BGRA
inline constexpr int kRenderAnnot = 0x01;    // FPDF_ANNOT
inline constexpr int kReverseBytes = 0x10;   // FPDF_REVERSE_BYTE_ORDER: R, G, B, A in memory
inline constexpr int kRenderFlags = kRenderAnnot | kReverseBytes;

// Entry points bound by name.
struct Api {
    void (*FPDF_InitLibrary)();
    void (*FPDF_DestroyLibrary)();
    FPDF_DOCUMENT (*FPDF_LoadMemDocument64)(const void* data, size_t size, const char* password);
    unsigned long (*FPDF_GetLastError)();
    FPDF_FORMHANDLE (*FPDFDOC_InitFormFillEnvironment)(FPDF_DOCUMENT doc, FPDF_FORMFILLINFO* info);
    int (*FPDF_GetFormType)(FPDF_DOCUMENT doc);
    void (*FPDFDOC_ExitFormFillEnvironment)(FPDF_FORMHANDLE form);
    void (*FPDF_CloseDocument)(FPDF_DOCUMENT doc);
    int (*FPDF_GetPageCount)(FPDF_DOCUMENT doc);
    FPDF_PAGE (*FPDF_LoadPage)(FPDF_DOCUMENT doc, int index);
    float (*FPDF_GetPageWidthF)(FPDF_PAGE page);
    float (*FPDF_GetPageHeightF)(FPDF_PAGE page);
    void (*FPDF_ClosePage)(FPDF_PAGE page);
    FPDF_BITMAP (*FPDFBitmap_CreateEx)(int width, int height, int format, void* first_scan, int stride);
    // Returns FPDF_BOOL in newer releases and nothing in older ones: ignored.
    void (*FPDFBitmap_FillRect)(FPDF_BITMAP bitmap, int left, int top, int width, int height, FPDF_DWORD color);
    void (*FPDF_RenderPageBitmap)(FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y, int size_x,
                                  int size_y, int rotate, int flags);
    void (*FPDF_FFLDraw)(FPDF_FORMHANDLE form, FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y,
                         int size_x, int size_y, int rotate, int flags);
    void* (*FPDFBitmap_GetBuffer)(FPDF_BITMAP bitmap);
    int (*FPDFBitmap_GetStride)(FPDF_BITMAP bitmap);
    int (*FPDFBitmap_GetFormat)(FPDF_BITMAP bitmap);
    int (*FPDFBitmap_GetWidth)(FPDF_BITMAP bitmap);
    int (*FPDFBitmap_GetHeight)(FPDF_BITMAP bitmap);
    void (*FPDFBitmap_Destroy)(FPDF_BITMAP bitmap);
    FPDF_TEXTPAGE (*FPDFText_LoadPage)(FPDF_PAGE page);
    int (*FPDFText_CountChars)(FPDF_TEXTPAGE text);
    unsigned int (*FPDFText_GetUnicode)(FPDF_TEXTPAGE text, int index);
    FPDF_BOOL (*FPDFText_GetCharBox)(FPDF_TEXTPAGE text, int index, double* left, double* right, double* bottom,
                                     double* top);
    void (*FPDFText_ClosePage)(FPDF_TEXTPAGE text);
};

}  // namespace pdf_render::detail

// The loaded and initialised PDFium library. Only one exists per process at a
// time: a second `pdf_render::init_pdfium` waits until the first handle is
// gone. Shared between threads through std::shared_ptr.
class PdfiumHandle {
public:
    ~PdfiumHandle();
    PdfiumHandle(const PdfiumHandle&) = delete;
    PdfiumHandle& operator=(const PdfiumHandle&) = delete;

    const pdf_render::detail::Api& api() const { return api_; }

private:
    friend struct PdfiumHandleAccess;
    PdfiumHandle(void* library, const pdf_render::detail::Api& api) : library_(library), api_(api) {}
    void* library_;
    pdf_render::detail::Api api_;
};

namespace pdf_render {

// Loads libpdfium from the executable's folder ("libpdfium.so", then
// "libpdfium.so.1"), else through the loader's search path, and initialises
// it. Error: "no pdfium found in cache/exe-dir/system: {}".
Result<std::shared_ptr<PdfiumHandle>> init_pdfium();

// Number of pages (a 16-bit value widened). Error "load pdf" over PDFium's code.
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

// Largest bitmap a rendering may create: 1 GiB (268,435,456 pixels at four
// bytes each). A rendering holds two such buffers at its peak (PDFium's bitmap
// and the copy). A0 at 400 dpi or A2 at 600 dpi still fits; a 200-inch page at
// 1200 dpi fails as a bitmap error instead of exhausting memory.
inline constexpr uint64_t kMaxBitmapBytes = uint64_t{1} << 30;

namespace detail {

// Held for the whole of every operation of this module and of pdf_text, so
// that two threads never enter PDFium at once.
std::unique_lock<std::mutex> lock_operations();

// Rounds half away from zero and converts with saturation (NaN gives 0).
int32_t round_to_i32(float v);

// Description of PDFium's last error code.
std::string describe_last_error(const PdfiumHandle& pdfium);

// An open document with its form-fill environment (kept only when the
// document has an interactive form). Closed on destruction.
class Document {
public:
    Document(const Api& api, FPDF_DOCUMENT doc);
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    FPDF_DOCUMENT get() const { return doc_; }
    FPDF_FORMHANDLE form() const { return form_; }

private:
    const Api& api_;
    FPDF_DOCUMENT doc_;
    FPDF_FORMHANDLE form_ = nullptr;
    FPDF_FORMFILLINFO info_{};  // PDFium keeps a pointer to it while the form lives
};

struct Page {
    const Api* api = nullptr;
    FPDF_PAGE page = nullptr;
    Page() = default;
    Page(const Api* a, FPDF_PAGE p) : api(a), page(p) {}
    Page(Page&& o) noexcept : api(o.api), page(o.page) { o.page = nullptr; }
    Page& operator=(Page&&) = delete;
    ~Page() {
        if (page) api->FPDF_ClosePage(page);
    }
};

// Why opening a document or a page failed; callers word the message.
struct OpenFailure {
    bool page = false;  // false: the document did not open
    std::string cause;
};

// Opens the document from the bytes with an empty password.
std::expected<std::unique_ptr<Document>, OpenFailure> open_document(const PdfiumHandle& pdfium,
                                                                    std::span<const uint8_t> pdf);
// Loads page `index`; an index at or beyond the page count fails.
std::expected<Page, OpenFailure> load_page(const PdfiumHandle& pdfium, const Document& doc, uint16_t index);

}  // namespace detail
}  // namespace pdf_render
