#pragma once
// PDFium itself, loaded at run time: what the renderer process does for each
// request. Nothing here is thread-safe; one process uses one library.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/renderer/protocol.hpp"

namespace pdfium_engine {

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
    // Bound when the library has it (else null): 1 when PDFium found no
    // Unicode mapping for the character's glyph, 0 when it did, -1 on failure.
    int (*FPDFText_HasUnicodeMapError)(FPDF_TEXTPAGE text, int index);
};

// The loaded and initialised library; destroyed and closed with the object.
class Library {
public:
    // From the executable's folder ("libpdfium.so", then "libpdfium.so.1"),
    // else through the loader's search path. The error is the last attempt's.
    static std::expected<std::unique_ptr<Library>, std::string> load();
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    const Api& api() const { return api_; }

private:
    Library(void* dl, const Api& api) : dl_(dl), api_(api) {}
    void* dl_;
    Api api_;
};

// Why an operation failed: the answer's status and the cause text. PDFium
// keeps one last-error code for the whole process and sets it only when a
// document fails to load, so only that failure carries its code; every other
// one says what failed.
struct Failure {
    pdfium_protocol::Status status;
    std::string cause;
};

// The page count as PDFium reports it.
std::expected<int32_t, Failure> page_count(const Library& lib, std::span<const uint8_t> pdf);

// Where a rendering puts its pixels: `bytes` writable bytes for a bitmap of
// width x height (rows of width x 4 bytes), or nullptr when they cannot be had.
using PixelBuffer = std::function<uint8_t*(uint32_t width, uint32_t height, size_t bytes)>;

struct Rendered {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> own;  // the pixels when no PixelBuffer was given
};

// The page on opaque white, at `dpi` (at least 64 pixels wide) or exactly
// `width` pixels wide for a thumbnail. Without `into`, PDFium draws into a
// bitmap of its own that is then copied out. Any unexpected failure is
// reported as Panicked.
std::expected<Rendered, Failure> render(const Library& lib, std::span<const uint8_t> pdf, uint32_t page_index,
                                        bool thumbnail, uint32_t dpi, int32_t width, const PixelBuffer& into);

struct PageText {
    float page_height = 0;
    // Boxes only for Unicode scalar values; kCharUnmapped only where the
    // library can tell.
    std::vector<pdfium_protocol::TextChar> chars;
};

// The page's characters, or nothing when the page has no text page or fewer
// than 8 characters. More characters than an answer may carry fail as
// TooLarge, before any is read. Any unexpected failure is reported as
// Panicked.
std::expected<std::optional<PageText>, Failure> text_chars(const Library& lib, std::span<const uint8_t> pdf,
                                                           uint32_t page_index);

// The heap as a renderer process keeps it: blocks under 32 MiB (a decoded
// page image, PDFium's working buffers) come from the heap, and up to 64 MiB
// freed at its top stay there between requests. Left to itself, glibc
// returns such blocks after every request, and every page then faults its
// working memory in anew: some 4,000 faults, 13 ms of a 100 ms scan page.
void keep_working_memory();

// Rounds half away from zero and converts with saturation (NaN gives 0).
int32_t round_to_i32(float v);

}  // namespace pdfium_engine
