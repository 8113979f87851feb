#pragma once
// Work of the document view kept off the UI thread: opening a file (read,
// hash, page count, metadata, embedded objects) and the page images (the
// page shown, thumbnails, the decoded image file). Each kind runs on a
// thread with a renderer of its own; the answers are messages that the
// frame takes in.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/core/embedded.hpp"
#include "app/core/engine.hpp"
#include "app/core/evidence.hpp"
#include "app/core/metadata.hpp"
#include "app/core/pdf_render.hpp"
#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/shared_bytes.hpp"

namespace toolkit {
class Waker;
}

namespace view_single {

// What opening a file found, before it becomes the open document.
struct LoadedDocument {
    VerifiedEvidence evidence;
    std::uint32_t page_count = 0;
    FileMetadata metadata;
    std::vector<EmbeddedObject> objects;
    // What the object reader could not read, and why (empty when all was read).
    std::string unread;
};

// Counts the pages of the evidence and reads its metadata and embedded
// objects through `pdfium` (absent: PDFs fail). Any thread.
Result<LoadedDocument> load_evidence(const PdfiumHandle* pdfium, VerifiedEvidence evidence);
// Reads and hashes the file, then load_evidence. Any thread.
Result<LoadedDocument> read_document(const PdfiumHandle* pdfium, std::filesystem::path path);

// What the record keeps of a file that was read and hashed.
struct ReadDigest {
    std::string sha256_hex;
    std::uint64_t size_bytes = 0;
    EvidenceKind kind = EvidenceKind::Other;
};

enum class ImageKind : std::uint8_t { Page, Thumbnail, Picture };

// One page image asked for, of the document loaded as `serial`: a page at
// `dpi`, its thumbnail (`dpi` holds the width in pixels), or the image file
// decoded (page 0, both textures).
struct ImageKey {
    std::uint64_t serial = 0;
    ImageKind kind = ImageKind::Page;
    std::uint32_t page = 0;
    std::uint32_t dpi = 0;
    auto tie() const { return std::tie(serial, kind, page, dpi); }
    bool operator==(const ImageKey& o) const { return tie() == o.tie(); }
    bool operator<(const ImageKey& o) const { return tie() < o.tie(); }
};

struct ImageAnswer {
    ImageKey key;
    Result<RgbaImage> image;
};

struct OpenAnswer {
    std::uint64_t ticket = 0;
    std::filesystem::path path;
    Result<LoadedDocument> loaded;
    // The file was read and hashed, then could not be loaded.
    std::optional<ReadDigest> read_unloaded;
};

// One thread taking jobs in order; a job asked for by `replace` drops the
// waiting ones and stops the one under way (its renderer request ends at
// once). Each job runs with the lane's renderer and is told whether it has
// been superseded (or the lane is ending) before it answers.
class WorkLane {
public:
    using Job = std::function<void(const PdfiumHandle* renderer, const std::function<bool()>& superseded)>;
    // `keep_renderer` off: the renderer ends after each job.
    WorkLane(std::shared_ptr<PdfiumHandle> like, std::shared_ptr<toolkit::Waker> waker, bool keep_renderer = true);
    ~WorkLane();
    WorkLane(const WorkLane&) = delete;
    WorkLane& operator=(const WorkLane&) = delete;
    void post(Job job);
    void replace(Job job);

private:
    void loop();
    std::shared_ptr<PdfiumHandle> like_;
    std::shared_ptr<toolkit::Waker> waker_;
    bool keep_renderer_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    std::atomic<bool> ending_{false};
    // The generation of the job under way; a replace moves it on.
    std::atomic<std::uint64_t> current_{0};
    std::uint64_t issued_ = 0;
    std::thread thread_;
};

// The three lanes of the document view and what the UI thread has asked of
// them. Everything but the lanes is touched on the UI thread only. Ending
// it stops what runs (renderers end) and waits for the threads.
class DocumentWorkers {
public:
    DocumentWorkers(std::shared_ptr<PdfiumHandle> like, std::shared_ptr<toolkit::Waker> waker);
    ~DocumentWorkers();

    // The page shown (or the image file): a new key supersedes the one
    // asked before. Asking again for the key in flight does nothing.
    void want_page(const ImageKey& key, SharedBytes bytes);
    // A thumbnail; at most `kThumbsInFlight` wait at once.
    bool want_thumbnail(const ImageKey& key, SharedBytes bytes);
    bool page_in_flight(std::uint64_t serial, std::uint32_t page) const {
        return page_asked_ && page_asked_->serial == serial && page_asked_->kind == ImageKind::Page &&
               page_asked_->page == page;
    }
    bool thumbnail_asked(const ImageKey& key) const { return thumbs_asked_.count(key) != 0; }
    std::size_t thumbnails_in_flight() const { return thumbs_asked_.size(); }
    // Opens `path`; a later open supersedes it. Returns its ticket.
    std::uint64_t open(std::filesystem::path path);
    std::optional<std::uint64_t> open_pending() const { return open_asked_; }

    std::optional<ImageAnswer> take_image();
    std::optional<OpenAnswer> take_open();
    // Nothing asked is still unanswered.
    bool idle() const { return !page_asked_ && thumbs_asked_.empty() && !open_asked_; }

    static constexpr std::size_t kThumbsInFlight = 3;
    const std::shared_ptr<PdfiumHandle>& like() const { return like_; }

private:
    std::shared_ptr<PdfiumHandle> like_;
    Sender<ImageAnswer> image_tx_;
    Receiver<ImageAnswer> image_rx_;
    Sender<OpenAnswer> open_tx_;
    Receiver<OpenAnswer> open_rx_;
    std::optional<ImageKey> page_asked_;
    std::set<ImageKey> thumbs_asked_;
    std::optional<std::uint64_t> open_asked_;
    std::uint64_t tickets_ = 0;
    // Last, so that they end first.
    WorkLane open_lane_;
    WorkLane page_lane_;
    WorkLane thumb_lane_;
};

}  // namespace view_single
