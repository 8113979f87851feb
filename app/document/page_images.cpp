// Page images asked of the document view's workers and taken in when they
// arrive: the page shown, thumbnails and the decoded image file.

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/document/document_view.hpp"
#include "base/dbg_log.hpp"

namespace view_single {

// The workers are kept across calls. They are replaced, destroying the previous ones, when absent
// or when their like() no longer matches app.pdfium.
DocumentWorkers& workers(App& app, toolkit::Ui& ui) {
    // Renderers are started like the program's own.
    if (!app.doc_workers || app.doc_workers->like() != app.pdfium)
        app.doc_workers = std::make_unique<DocumentWorkers>(app.pdfium, ui.waker());
    return *app.doc_workers;
}

// With no workers there is nothing pending.
bool workers_idle(const App& app) { return !app.doc_workers || app.doc_workers->idle(); }

namespace {

void take_page(SingleState& s, toolkit::Ui& ui, ImageAnswer& a) {
    if (a.key.page >= s.pages.size()) return;
    // Made at a resolution no longer shown.
    if (a.key.dpi != s.dpi || a.key.dpi != s.view_dpi) return;
    PageEntry& page = s.pages[a.key.page];
    // A failed render is recorded, but it replaces only a status that is not Done, so a finished
    // recognition stays shown. status_from_image marks the failure as the image's, so a later
    // successful render can clear it and failure_text can word it as such.
    if (!a.image) {
        dbg_logf("ensure_rendered_full: render error {}", a.image.error().full());
        page.render_failure = fmt::format("render: {}", a.image.error().shown());
        if (page.status.kind != PageStatus::Kind::Done) {
            page.status = PageStatus::failed(*page.render_failure);
            page.status_from_image = true;
        }
        return;
    }
    page.texture = upload_rgba_texture(ui, fmt::format("single-page-{}", a.key.page), *a.image);
    // Shown now (at another resolution): the page's failure to show is over.
    if (page.status_from_image) {
        page.status = PageStatus::queued();
        page.status_from_image = false;
    }
    dbg_logf("ensure_rendered_full: rasterized ok {}x{}, tex stored", a.image->width, a.image->height);
}

void take_thumbnail(SingleState& s, toolkit::Ui& ui, ImageAnswer& a) {
    if (a.key.page >= s.pages.size()) return;
    PageEntry& page = s.pages[a.key.page];
    // Unlike the full page, a missing thumbnail leaves the page's status alone.
    if (!a.image) {
        dbg_logf("thumbnail page={} not rendered: {}", a.key.page, a.image.error().full());
        page.thumb_failed = true;
        return;
    }
    page.thumbnail = upload_rgba_texture(ui, fmt::format("single-thumb-{}", a.key.page), *a.image);
}

void take_picture(SingleState& s, toolkit::Ui& ui, ImageAnswer& a) {
    if (s.pages.empty()) return;
    // The decoded image always lands on entry 0.
    PageEntry& page = s.pages[0];
    if (!a.image) {
        // This takes the outermost message of the error, where a failed page render uses shown().
        page.render_failure = fmt::format("decode: {}", a.image.error().outermost());
        page.thumb_failed = true;
        if (page.status.kind != PageStatus::Kind::Done) {
            page.status = PageStatus::failed(*page.render_failure);
            page.status_from_image = true;
        }
        return;
    }
    // One decoded image serves both textures. Each is uploaded only when not yet present, so a
    // repeated answer uploads nothing.
    if (!page.thumbnail) page.thumbnail = upload_rgba_texture(ui, "single-image-thumb", *a.image);
    if (!page.texture) page.texture = upload_rgba_texture(ui, "single-image-full", *a.image);
}

}  // namespace

void drain_images(App& app, toolkit::Ui& ui) {
    if (!app.doc_workers) return;
    SingleState& s = app.single;
    bool took = false;
    // Every waiting answer is emptied in one call. Answers for another serial are dropped but
    // still count as taken, so they too cause a repaint.
    while (auto a = app.doc_workers->take_image()) {
        took = true;
        // Asked for a document no longer open.
        if (!s.evidence || a->key.serial != s.serial) continue;
        switch (a->key.kind) {
            case ImageKind::Page: take_page(s, ui, *a); break;
            case ImageKind::Thumbnail: take_thumbnail(s, ui, *a); break;
            case ImageKind::Picture: take_picture(s, ui, *a); break;
        }
    }
    if (took) ui.request_repaint();
}

}  // namespace view_single
