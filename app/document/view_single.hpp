#pragma once
// The single-document workspace: its state, the loading of a file, the
// footer's status text, the intake of worker messages and the view.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/audit/audit_log.hpp"
#include "app/core/engine.hpp"
#include "base/error.hpp"
#include "app/core/evidence.hpp"
#include "app/core/embedded.hpp"
#include "app/core/metadata.hpp"
#include "app/core/preprocess.hpp"
#include "app/core/tables.hpp"
#include "app/document/workers.hpp"
#include "ui/theme.hpp"
#include "ui/toolkit.hpp"

struct App;

// A page image uploaded as a GUI texture (0: none). The texture is freed
// when the last copy of `keep` goes.
struct PageTexture {
    std::uint64_t id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::shared_ptr<const void> keep;
};

// Recognition state of a page or an embedded object.
struct PageStatus {
    enum class Kind : std::uint8_t { Queued, Running, Done, Failed };
    Kind kind = Kind::Queued;
    std::string message;  // Failed only

    static PageStatus queued() { return {Kind::Queued, {}}; }
    static PageStatus running() { return {Kind::Running, {}}; }
    static PageStatus done() { return {Kind::Done, {}}; }
    static PageStatus failed(std::string m) { return {Kind::Failed, std::move(m)}; }
    bool operator==(const PageStatus&) const = default;
};

struct PageEntry {
    std::optional<PageTexture> thumbnail;
    std::optional<PageTexture> texture;
    PageStatus status;
    std::optional<OcrPageResult> result;
    std::vector<DetectedTable> tables;
    // The resolution the result's boxes are in pixels of (0: the document's).
    std::uint32_t result_dpi = 0;
    // Why the page image could not be made ("render: ..." or "decode: ..."):
    // not asked again until the resolution changes or the file is opened again.
    std::optional<std::string> render_failure;
    // The status was set by a failure of the page image, not by a
    // recognition (a run clears it, and so does the image made later).
    bool status_from_image = false;
    // The thumbnail could not be made; not asked again for this load.
    bool thumb_failed = false;
};

struct EmbeddedBatchRow;

struct EmbeddedEntry {
    EmbeddedObject object;
    PageStatus status;
    std::optional<OcrPageResult> result;

    // One queued entry without a result per object, in the same order.
    static std::vector<EmbeddedEntry> from_object(std::vector<EmbeddedObject> objects);
    // The rows of a batch file: a result gives Done, else an error Failed,
    // else Queued; in the same order.
    static std::vector<EmbeddedEntry> from_batch_row(std::vector<EmbeddedBatchRow> rows);
};

// A region of interest in pixels of the page rendered at the document dpi.
struct RoiRect {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t page = 0;
    bool operator==(const RoiRect&) const = default;
};

struct RoiPoint {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
};

// The rectangle being dragged on a page.
struct RoiDrag {
    RoiPoint start;
    RoiPoint current;
    std::uint32_t page = 0;
};

enum class Preset : std::uint8_t { Document, Photo, Receipt, Paragraph, BestQuality, Custom };

struct SingleState {
    std::optional<VerifiedEvidence> evidence;
    std::optional<FileMetadata> metadata;
    std::vector<PageEntry> pages;
    std::vector<std::string> languages{"eng"};
    std::string status = "Ready";
    std::vector<EmbeddedEntry> embedded;
    std::string char_whitelist;
    std::string char_blacklist;
    std::string user_words_path;
    std::string user_patterns_path;
    std::vector<RoiRect> rois;
    std::optional<RoiDrag> roi_drag;
    PreprocessOptions preprocess;
    std::uint32_t page_count = 0;
    std::uint32_t current_page = 0;
    float zoom = 1.0f;
    std::uint32_t dpi = 300;
    std::uint32_t in_flight = 0;
    float low_conf_threshold = 80.0f;
    float line_drop_threshold = 0.0f;
    std::uint32_t psm = 3;
    std::uint32_t oem = 1;
    bool show_boxes = false;
    bool fit_width = true;
    bool run_all_active = false;
    bool show_metadata = false;
    bool show_embedded = false;
    bool low_conf_only = false;
    bool drop_garbage = false;
    bool multi_pass = false;
    bool use_text_layer = true;
    bool show_tables = false;
    bool roi_mode = false;
    bool advanced_open = false;
    bool auto_ocr_embedded = false;
    Preset preset = Preset::Document;
    // Pages and embedded entries handed to the workers of the latest run;
    // a later run settles those it leaves behind.
    std::vector<std::uint32_t> run_pages;
    std::vector<std::uint32_t> run_embedded;
    // Set by a batch hand-over of a file that changed on disk since the batch
    // read it: the warning the status line shows until the next run, and the
    // digest the carried-over results belong to (kept until the next load).
    std::string batch_warning;
    std::string carried_batch_sha256;
    // Items of the latest run not yet started; they count in `in_flight`.
    std::uint32_t run_queued = 0;
    // The resolution the page textures and the regions are in pixels of.
    std::uint32_t view_dpi = 300;
    // Why the last "Save .csv..." of the tables window failed.
    std::optional<std::string> table_save_error;
    std::optional<std::string> table_save_result;  // where the last table went
    // Which load this is: page images asked for an earlier one are dropped.
    std::uint64_t serial = 0;

    // The empty workspace: no document, "eng", 300 dpi, psm 3, oem 1.
    static SingleState make_default();
    // The footer text of the workspace.
    std::string status_line() const;
    // After a change of `dpi`: the regions are scaled to it and the PDF
    // page textures dropped (rendered again at it when shown).
    void follow_dpi();
};

// Messages of the workspace's recognition jobs.
struct OcrMsg {
    struct PageStarted {
        std::uint32_t page = 0;
    };
    struct PageDone {
        std::uint32_t page = 0;
        OcrPageResult result;
        // The settings the job recognised with and what pre-processing
        // applied (the low-confidence threshold is the intake's).
        PreprocConfig preproc;
    };
    struct PageFailed {
        std::uint32_t page = 0;
        std::string message;
    };
    struct EmbeddedStarted {
        std::uint32_t index = 0;
    };
    struct EmbeddedDone {
        std::uint32_t index = 0;
        OcrPageResult result;
    };
    struct EmbeddedFailed {
        std::uint32_t index = 0;
        std::string message;
    };
    std::variant<PageStarted, PageDone, PageFailed, EmbeddedStarted, EmbeddedDone, EmbeddedFailed> value;
};

namespace view_single {

inline constexpr std::string_view kPdfiumUnavailable = "pdfium unavailable; cannot open PDFs";
inline constexpr std::string_view kZeroPages = "file has zero pages";
inline constexpr std::string_view kUnsupported = "unsupported file extension (expected pdf / png / jpg / tif / bmp)";
// The prompts of a loaded document, with an engine and without one.
inline constexpr std::string_view kLoaded = "Loaded; click Run OCR to begin.";
inline constexpr std::string_view kLoadedNoEngine = "Loaded; no OCR engine found.";
inline constexpr std::string_view kClickRun = "Click Run OCR to begin.";
inline constexpr std::string_view kNoEngine = "No OCR engine found.";

// Opens `path` as evidence and makes it the open document. Nothing in
// `app` changes on failure. Waits for the file and the renderer: the
// window opens files through `begin_open` instead.
Result<void> load_file(App& app, std::filesystem::path path);
// Makes what `read_document` found the open document: a fresh recognition
// channel, the embedded objects' audit entries, the new state.
void install_document(App& app, LoadedDocument doc);

// The document view's workers, started at the first use.
DocumentWorkers& workers(App& app, toolkit::Ui& ui);
// Nothing asked of the document view's workers is unanswered.
bool workers_idle(const App& app);
// Takes in the page images the workers have made.
void drain_images(App& app, toolkit::Ui& ui);

// The first `n` Unicode scalar values of `text` and "..." when it is longer.
std::string truncate(std::string_view text, std::size_t n);

// Applies every waiting message of `App::ocr_rx` to the workspace, then
// writes their audit entries in message order.
void drain(App& app, toolkit::Ui& ui);

// The document view.
void draw(const toolkit::Rect& area, const Tokens& t, App& app, toolkit::Ui& ui);

}  // namespace view_single
