#pragma once
// What the download and removal threads report, their channel, their
// bodies, and the language lookups of the pickers. No GUI.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/packs/language_pack.hpp"
#include "base/channel.hpp"

// The result a download or removal thread sends when it ends.
struct ModalEvent {
    // The download is over and its digest the expected one; the model goes
    // into place when this is taken in, just before its audit entry.
    struct Downloaded {
        language_pack::VerifiedModel model;
    };
    struct InstallFailed {
        std::string code;
        InstallError error;
        bool best = false;
    };
    struct Removed {
        std::string code;
    };
    struct RemoveFailed {
        std::string code;
        InstallError error;
    };
    std::variant<Downloaded, InstallFailed, Removed, RemoveFailed> value;
};

// The workers' channel: the sending side (cloned into each worker), then
// the receiving side read by the window.
struct EventBus {
    Sender<ModalEvent> tx;
    Receiver<ModalEvent> rx;
};

// The download and removal threads, each joined once it has ended, and
// all of them when this goes.
class WorkerThreads {
public:
    WorkerThreads() = default;
    WorkerThreads(WorkerThreads&&) noexcept = default;
    WorkerThreads& operator=(WorkerThreads&& other) noexcept;
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;
    ~WorkerThreads();

    // Runs `body` on a thread of its own; throws std::system_error when no
    // thread can be started.
    void start(std::function<void()> body);
    // Joins the threads whose body has returned; never waits for one that runs.
    void reap();
    // Waits until every thread has ended.
    void join_all();
    // Threads whose body has not returned yet.
    std::size_t running() const;

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    std::vector<Worker> threads_;
};

namespace language_modal {

// Body of a download thread: the download and its checks, then its one
// event (Downloaded or InstallFailed).
void download_worker(Sender<ModalEvent> tx, std::filesystem::path tessdata, language_pack::ManifestEntry row,
                     DownloadHandle handle, bool best);
// Body of a removal thread.
void remove_worker(Sender<ModalEvent> tx, std::string code, std::filesystem::path tessdata);

// The English name of a code, or the code itself when the manifest has none.
std::string display_name_lookup(std::string_view code);

// "eng", "osd" and every code recorded in the engine copy's model folder
// under the configuration folder, sorted, without repeats. The record is
// read again only when it has changed.
std::vector<std::string> installed_codes_for_picker();

// The recognition languages of a model folder: the manifest codes, in
// manifest order, whose model is there (a link is followed), without "osd"
// (the orientation model, which recognises no text). Looked up again only
// when the folder has changed.
std::vector<std::string> recognition_languages(const std::filesystem::path& tessdata);

// "366 KB", "3.9 MB", "512 B".
std::string size_text(std::uint64_t bytes);
// Indices of the manifest rows the filter lists, in manifest order: the
// search with A-Z lowered found in the code or in the lowered name.
std::vector<std::size_t> filtered_rows(std::string_view search);
// "Installed deu (fast) - 1.5 MB - sha256:19d219bbb667..."
std::string installed_line(const InstalledPack& pack);

}  // namespace language_modal
