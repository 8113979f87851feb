/*
 * Opens files and renders page images for the document view on background threads, so the UI
 * thread only asks for work and collects answers. load_evidence turns verified file bytes into a
 * LoadedDocument, and read_document reads the file first. DocumentWorkers wraps each request from
 * the UI in a Job and queues it on one of three WorkLane threads: opening, the page shown, or
 * thumbnails. Each lane runs its jobs with its own renderer and a superseded check, then asks for
 * a repaint. Answers return over two channels and are taken by take_image and take_open, which
 * also clear the record of what is still waiting.
 */
#include "app/document/workers.hpp"

#include <fmt/format.h>

#include "app/document/jobs.hpp"
#include "app/document/view_single.hpp"
#include "base/dbg_log.hpp"
#include "base/process.hpp"
#include "ui/fonts.hpp"
#include "ui/toolkit.hpp"

namespace view_single {

// When the file cannot be read and hashed, this returns that error before any renderer work;
// otherwise it passes the verified evidence on unchanged.
Result<LoadedDocument> read_document(const PdfiumHandle* pdfium, std::filesystem::path path) {
    auto opened = VerifiedEvidence::open(std::move(path));
    if (!opened) return std::unexpected(std::move(opened.error()));
    return load_evidence(pdfium, std::move(*opened));
}

Result<LoadedDocument> load_evidence(const PdfiumHandle* pdfium, VerifiedEvidence evidence) {
    LoadedDocument doc;
    doc.evidence = std::move(evidence);
    // The reference is taken after the move, so it points at the evidence inside `doc`, the value
    // that is returned.
    const VerifiedEvidence& ev = doc.evidence;
    switch (ev.kind) {
        case EvidenceKind::Pdf: {
            // Only PDFs need the renderer: a null handle fails here, while images load without
            // one.
            if (!pdfium) return fail(std::string(kPdfiumUnavailable));
            auto count = pdf_render::page_count(*pdfium, ev.bytes);
            if (!count) return std::unexpected(std::move(count.error()));
            // A PDF that parses but has no pages is refused, so it is never loaded with nothing to
            // show.
            if (*count == 0) return fail(std::string(kZeroPages));
            doc.page_count = *count;
            // Read by the renderer's object reader: one that fails leaves them
            // empty, and the status line says so.
            auto read_meta = metadata::try_extract(*pdfium, ev.bytes, ev.kind);
            auto read_objects = embedded::try_extract_from_pdf(*pdfium, ev.bytes);
            // The two reads do not depend on each other: each success is kept even when the other
            // read failed, and each failure is only logged here.
            if (read_meta) doc.metadata = std::move(*read_meta);
            else dbg_logf("load_file metadata not read: {}", read_meta.error().full());
            if (read_objects) doc.objects = std::move(*read_objects);
            else dbg_logf("load_file embedded objects not read: {}", read_objects.error().full());
            if (!read_meta || !read_objects) {
                // The message names what failed but carries a single error: the metadata error
                // when that read failed, otherwise the objects error. When both fail it reads "
                // Metadata and embedded objects could not be read: " followed by the metadata
                // error's shown text.
                const char* what = !read_meta && !read_objects ? "Metadata and embedded objects"
                                   : !read_meta                 ? "Metadata"
                                                                : "Embedded objects";
                doc.unread = fmt::format(" {} could not be read: {}", what,
                                         (!read_meta ? read_meta.error() : read_objects.error()).shown());
            }
            break;
        }
        // An image counts as one page, its metadata comes straight from the bytes without a
        // renderer, and its embedded objects stay empty.
        case EvidenceKind::Image:
            doc.page_count = 1;
            doc.metadata.value = metadata::image_metadata(ev.bytes);
            break;
        // Any other kind fails. Every other path falls through and returns the filled document.
        case EvidenceKind::Other:
            return fail(std::string(kUnsupported));
    }
    return doc;
}

// ---------------------------------------------------------------------------
// Lanes

WorkLane::WorkLane(std::shared_ptr<PdfiumHandle> like, std::shared_ptr<toolkit::Waker> waker, bool keep_renderer)
    : like_(std::move(like)), waker_(std::move(waker)), keep_renderer_(keep_renderer), thread_([this] { loop(); }) {}

// Setting ending_ and clearing the queue under the lock makes the waiting thread wake and break,
// and makes a running job's superseded check true. The join then blocks until that job returns.
WorkLane::~WorkLane() {
    {
        std::lock_guard lock(mu_);
        ending_ = true;
        jobs_.clear();
    }
    cv_.notify_all();
    thread_.join();
}

// Appends the job without moving the generation, so the queued and running jobs all go on and run
// in order.
void WorkLane::post(Job job) {
    {
        std::lock_guard lock(mu_);
        jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
}

// Moving current_ past the generation that the running job captured makes its superseded check
// true. The new job reads the new value when it is popped. For example, a job running at
// generation 2 sees 3 != 2 once replace stores 3.
void WorkLane::replace(Job job) {
    {
        std::lock_guard lock(mu_);
        jobs_.clear();
        jobs_.push_back(std::move(job));
        // The job under way, if any, is asked to stop.
        current_.store(++issued_);
    }
    cv_.notify_all();
}

void WorkLane::loop() {
    // A renderer of the lane's own, started at its first request.
    std::shared_ptr<PdfiumHandle> renderer;
    for (;;) {
        Job job;
        std::uint64_t generation = 0;
        {
            std::unique_lock lock(mu_);
            // The predicate guards against spurious wakeups. Ending wins over queued jobs, so work
            // still waiting at shutdown is dropped.
            cv_.wait(lock, [&] { return ending_ || !jobs_.empty(); });
            if (ending_) break;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            // The generation is read under the same lock as the pop. A replace therefore comes
            // either before this point, so the job carries the new number, or after it, so the job
            // is superseded.
            generation = current_.load();
        }
        // The renderer is created on first use and only when like_ is set; without like_ every job
        // gets a null renderer.
        if (like_ && !renderer) renderer = pdf_render::new_renderer(*like_);
        // Captures generation by reference and reads both atomics on every call, so the check
        // turns true as soon as a replace or shutdown happens.
        const std::function<bool()> superseded = [&] { return ending_.load() || current_.load() != generation; };
        {
            // The StopWhen guard is held for exactly the duration of the job call, which the
            // braces bound.
            const process::StopWhen stop(superseded);
            // Exceptions are logged and swallowed, so one failing job never ends the lane's
            // thread.
            try {
                job(renderer.get(), superseded);
            } catch (const std::exception& e) {
                dbg_logf("document worker job failed: {}", e.what());
            } catch (...) {
                dbg_log("document worker job failed");
            }
        }
        // With keep_renderer_ off, as on the open lane, each job starts with a fresh renderer.
        if (!keep_renderer_) renderer.reset();
        // A repaint is asked for after every job, whether or not it sent an answer. It is skipped
        // once the lane is ending.
        if (!ending_) waker_->request_repaint();
    }
    // The renderer has ended by the time the thread does.
    renderer.reset();
}

// ---------------------------------------------------------------------------
// The document view's lanes

DocumentWorkers::DocumentWorkers(std::shared_ptr<PdfiumHandle> like, std::shared_ptr<toolkit::Waker> waker)
    : like_(like),
      // Opening is rare: its renderer does not wait between files.
      open_lane_(like, waker, false),
      page_lane_(like, waker),
      thumb_lane_(like, waker) {
    // Each sender is kept here and copied into every job; the receivers are drained by take_image
    // and take_open.
    auto [itx, irx] = make_channel<ImageAnswer>();
    image_tx_ = std::move(itx);
    image_rx_ = std::move(irx);
    auto [otx, orx] = make_channel<OpenAnswer>();
    open_tx_ = std::move(otx);
    open_rx_ = std::move(orx);
}

// Members are destroyed in reverse order of declaration, so the lanes join their threads before
// the channels and the request records go.
DocumentWorkers::~DocumentWorkers() = default;

namespace {

// The page is clamped to 16 bits: page 70000 becomes 65535, and page 12 stays 12. Picture requests
// ignore both the page and the renderer.
Result<RgbaImage> make_image(const ImageKey& key, const PdfiumHandle* renderer, const SharedBytes& bytes) {
    const auto page = static_cast<std::uint16_t>(std::min<std::uint32_t>(key.page, 0xFFFF));
    switch (key.kind) {
        case ImageKind::Page:
            if (!renderer) return fail(std::string(kPdfiumUnavailable));
            return pdf_render::render_page_to_rgba(*renderer, bytes, page, key.dpi);
        case ImageKind::Thumbnail:
            if (!renderer) return fail(std::string(kPdfiumUnavailable));
            return pdf_render::render_thumbnail(*renderer, bytes, page, std::int32_t(key.dpi));
        case ImageKind::Picture: return load_image_from_bytes(bytes);
    }
    // Reached only for a kind value outside the enum.
    return fail("unknown image request");
}

// The key and bytes are captured by value, so the job owns what it renders from after the caller
// returns.
WorkLane::Job image_job(ImageKey key, SharedBytes bytes, Sender<ImageAnswer> tx) {
    return [key, bytes = std::move(bytes), tx = std::move(tx)](const PdfiumHandle* renderer,
                                                               const std::function<bool()>& superseded) {
        Result<RgbaImage> image = make_image(key, renderer, bytes);
        // A superseded request's failure is its stop, not the page's.
        if (!image && superseded()) return;
        // A success is sent even when the request has been superseded, and take_image still clears
        // its record.
        tx.send(ImageAnswer{key, std::move(image)});
    };
}

}  // namespace

void DocumentWorkers::want_page(const ImageKey& key, SharedBytes bytes) {
    // Asking again for the key still waiting does nothing. Once take_image clears page_asked_, the
    // same key can be asked again.
    if (page_asked_ == key) return;
    page_asked_ = key;
    page_lane_.replace(image_job(key, std::move(bytes), image_tx_));
}

bool DocumentWorkers::want_thumbnail(const ImageKey& key, SharedBytes bytes) {
    // Returns false without queuing when the key is already waiting or three thumbnails are.
    // Thumbnails are posted, not replaced, so no thumbnail stops another.
    if (thumbs_asked_.count(key) || thumbs_asked_.size() >= kThumbsInFlight) return false;
    thumbs_asked_.insert(key);
    thumb_lane_.post(image_job(key, std::move(bytes), image_tx_));
    return true;
}

std::uint64_t DocumentWorkers::open(std::filesystem::path path) {
    // Tickets start at 1 and only grow. open_asked_ holds only the latest ticket, so an earlier
    // ticket's answer does not clear it.
    const std::uint64_t ticket = ++tickets_;
    open_asked_ = ticket;
    open_lane_.replace([ticket, path = std::move(path), tx = open_tx_](const PdfiumHandle* renderer,
                                                                        const std::function<bool()>& superseded) {
        auto opened = VerifiedEvidence::open(path);
        // The check runs after each slow step, so a superseded open sends nothing once it reaches
        // that point.
        if (superseded()) return;
        if (!opened) {
            tx.send(OpenAnswer{ticket, path, std::unexpected(std::move(opened.error())), std::nullopt});
            return;
        }
        // The digest is copied out before the evidence is moved into load_evidence.
        ReadDigest digest{opened->sha256_hex, opened->size_bytes, opened->kind};
        Result<LoadedDocument> loaded = load_evidence(renderer, std::move(*opened));
        if (superseded()) return;
        std::optional<ReadDigest> read_unloaded;
        // read_unloaded is set only when the file was read and hashed but loading failed. An open
        // failure and a success both carry nullopt.
        if (!loaded) read_unloaded = std::move(digest);
        tx.send(OpenAnswer{ticket, path, std::move(loaded), std::move(read_unloaded)});
    });
    return ticket;
}

std::optional<ImageAnswer> DocumentWorkers::take_image() {
    auto a = image_rx_.try_recv();
    if (!a) return a;
    // A thumbnail answer frees its slot. Other answers clear page_asked_ only when they match the
    // latest key, so a late answer for an older page leaves the newer request marked.
    if (a->key.kind == ImageKind::Thumbnail) thumbs_asked_.erase(a->key);
    else if (page_asked_ == a->key) page_asked_.reset();
    return a;
}

std::optional<OpenAnswer> DocumentWorkers::take_open() {
    auto a = open_rx_.try_recv();
    if (!a) return a;
    // Only the answer for the latest ticket clears the pending open. Answers for older tickets are
    // still returned to the caller.
    if (open_asked_ == a->ticket) open_asked_.reset();
    return a;
}

}  // namespace view_single
