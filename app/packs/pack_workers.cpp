/*
 * Runs the download and removal threads, turns each thread's outcome into exactly one event on the
 * window's channel, and answers the manifest lookups of the pickers and the window. WorkerThreads
 * pairs every std::thread with a shared flag that is set once its body returns, so reap can join
 * finished threads without waiting while join_all and the destructor wait for all of them.
 * recognition_languages keeps its own cache keyed by folder path and stamped from stat, and
 * installed_codes_for_picker relies on the record's cached load, so both are cheap to call every
 * frame until the folder or record changes.
 */
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "app/core/tesseract_bundle.hpp"
#include "app/packs/pack_events.hpp"
#include "base/dbg_log.hpp"

namespace {

// Only the bytes A-Z are lowered; every other byte, UTF-8 sequences included, is kept, so "Ä"
// never matches "ä".
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

}  // namespace

// The held threads are joined before the other's are taken, because assigning over a joinable
// std::thread calls std::terminate.
WorkerThreads& WorkerThreads::operator=(WorkerThreads&& other) noexcept {
    if (this != &other) {
        join_all();
        threads_ = std::move(other.threads_);
    }
    return *this;
}

WorkerThreads::~WorkerThreads() { join_all(); }

void WorkerThreads::start(std::function<void()> body) {
    // Room first: a thread that is started is always kept.
    threads_.reserve(threads_.size() + 1);
    // The flag is shared by the vector and the thread's lambda and is set only after body has
    // returned; reap and running read it.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread t([body = std::move(body), ended] {
        body();
        ended->store(true);
    });
    // The reserve above means this push_back cannot reallocate, so it cannot throw and destroy a
    // joinable thread, which would call std::terminate.
    threads_.push_back(Worker{std::move(t), std::move(ended)});
}

// A thread is joined only after its flag is set, so join returns at once apart from the lambda's
// last step; joined threads leave the vector.
void WorkerThreads::reap() {
    std::erase_if(threads_, [](Worker& w) {
        if (!w.ended->load()) return false;
        w.thread.join();
        return true;
    });
}

// A thread whose body has returned counts as ended here even before reap has joined it.
std::size_t WorkerThreads::running() const {
    return std::size_t(std::count_if(threads_.begin(), threads_.end(), [](const Worker& w) { return !w.ended->load(); }));
}

// Blocks as long as any body runs, e.g. a download until it ends, times out or sees its cancel
// flag.
void WorkerThreads::join_all() {
    for (Worker& w : threads_)
        if (w.thread.joinable()) w.thread.join();
    threads_.clear();
}

namespace language_modal {

void download_worker(Sender<ModalEvent> tx, std::filesystem::path tessdata, language_pack::ManifestEntry row,
                     DownloadHandle handle, bool best) {
    // The settings are read afresh on this thread for each download.
    auto r = language_pack::download_verified(row, best, tessdata, handle,
                                              language_pack::DownloadOptions::from_installation());
    if (r) {
        dbg_logf("download_worker ok code={} variant={} bytes={}", row.code, best ? "best" : "fast",
                 handle.downloaded->load());
        (void)tx.send(ModalEvent{ModalEvent::Downloaded{std::move(*r)}});
    } else {
        dbg_logf("download_worker failed code={} variant={}: {}", row.code, best ? "best" : "fast", r.error().display());
        (void)tx.send(ModalEvent{ModalEvent::InstallFailed{std::string(row.code), std::move(r.error()), best}});
    }
}

void remove_worker(Sender<ModalEvent> tx, std::string code, std::filesystem::path tessdata) {
    auto r = language_pack::remove_pack(tessdata, code);
    if (r) {
        dbg_logf("remove_worker ok code={}", code);
        (void)tx.send(ModalEvent{ModalEvent::Removed{std::move(code)}});
    } else {
        dbg_logf("remove_worker failed code={}: {}", code, r.error().display());
        (void)tx.send(ModalEvent{ModalEvent::RemoveFailed{std::move(code), std::move(r.error())}});
    }
}

// A linear search of the manifest; a code it lacks is shown as it stands.
std::string display_name_lookup(std::string_view code) {
    if (const auto* row = language_pack::find(code)) return std::string(row->name);
    return std::string(code);
}

// The std::set sorts and drops repeats; "eng" and "osd" are listed even when no bundled engine
// copy exists.
std::vector<std::string> installed_codes_for_picker() {
    std::set<std::string> codes(language_pack::BASE_PACK_CODES.begin(), language_pack::BASE_PACK_CODES.end());
    if (auto bundled = tesseract_bundle::extracted_paths_if_present()) {
        for (const auto& [code, entry] : InstalledSidecar::load_cached(bundled->tessdata).entries) codes.insert(code);
    }
    return {codes.begin(), codes.end()};
}

std::vector<std::string> recognition_languages(const std::filesystem::path& tessdata) {
    // The folder's entry changes whenever a model is renamed into it or
    // deleted from it.
    struct Stamp {
        bool present = false;
        dev_t dev = 0;
        ino_t ino = 0;
        long mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
        bool operator==(const Stamp&) const = default;
    };
    static std::mutex mu;
    static std::map<std::string, std::pair<Stamp, std::vector<std::string>>> cache;
    Stamp now;
    struct stat st {};
    if (::stat(tessdata.c_str(), &st) == 0)
        now = Stamp{true, st.st_dev, st.st_ino, long(st.st_mtim.tv_sec), long(st.st_mtim.tv_nsec),
                    long(st.st_ctim.tv_sec), long(st.st_ctim.tv_nsec)};
    std::lock_guard lock(mu);
    // The cached list is returned as a copy, so callers may keep it while the cache changes.
    if (auto it = cache.find(tessdata.native()); it != cache.end() && it->second.first == now)
        return it->second.second;
    std::vector<std::string> codes;
    if (now.present) {
        for (const auto& row : language_pack::MANIFEST) {
            if (row.code == "osd") continue;
            const std::filesystem::path model = tessdata / (std::string(row.code) + ".traineddata");
            // stat follows links, and S_ISREG keeps only regular files, so a dangling link or a
            // folder named like a model is left out.
            if (::stat(model.c_str(), &st) == 0 && S_ISREG(st.st_mode)) codes.emplace_back(row.code);
        }
    }
    cache.insert_or_assign(tessdata.native(), std::make_pair(now, codes));
    return codes;
}

// E.g. 375000 bytes is 366.2 KiB, shown "366 KB"; 4089446 is 3.9 MiB, "3.9 MB"; 1048575 rounds to
// "1024 KB".
std::string size_text(std::uint64_t s) {
    if (s < 1024) return fmt::format("{} B", s);
    if (s < 1048576) return fmt::format("{:.0f} KB", double(s) / 1024.0);
    return fmt::format("{:.1f} MB", double(s) / 1048576.0);
}

std::vector<std::size_t> filtered_rows(std::string_view search) {
    const std::string needle = lower_ascii(search);
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < language_pack::MANIFEST.size(); ++i) {
        const auto& r = language_pack::MANIFEST[i];
        // The code is compared as stored and only the name is lowered; an empty search lists all
        // 125 rows.
        if (needle.empty() || r.code.find(needle) != std::string_view::npos ||
            lower_ascii(r.name).find(needle) != std::string::npos)
            out.push_back(i);
    }
    return out;
}

std::string installed_line(const InstalledPack& p) {
    // A digest of 12 or more characters shows its first 12 and "..."; a shorter one is shown
    // whole.
    const std::string digest = p.sha256_hex.size() < 12 ? p.sha256_hex : p.sha256_hex.substr(0, 12) + "...";
    // The size is always in MiB with one decimal: 1572864 bytes gives "1.5 MB".
    return fmt::format("Installed {} ({}) - {:.1f} MB - sha256:{}", p.code, p.best ? "best" : "fast",
                       double(p.size_bytes) / 1048576.0, digest);
}

}  // namespace language_modal
