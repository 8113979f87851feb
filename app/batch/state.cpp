/*
 * Builds, filters and orders the batch's file list. load_folder walks a folder recursively, keeps
 * regular, visibly named files with a supported extension, sorts them by path, and installs a
 * fresh BatchState with one skip flag per file. The table's rows are built in two stages.
 * refresh_filter_cache picks the indices whose lowercased name contains the lowercased filter, and
 * recomputes only when the filter or the generation has changed. rebuild_display then splits those
 * indices into unfinished and done files, sorts each group by the chosen column, and places a
 * divider carrying the done count between them.
 */
#include "app/batch/view_batch.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <limits>
#include <system_error>

#include "app/app.hpp"
#include "app/batch/view_draw.hpp"
#include "base/kept_files.hpp"
#include "base/text_util.hpp"
#include "ui/fonts.hpp"

namespace {

std::string lower_full(std::string_view s) {
    // Root-locale ICU lowercasing folds non-ASCII names as well, so the filter and the names it is
    // matched against are folded the same way.
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

bool supported_extension(std::string_view ext) {
    static constexpr std::array<std::string_view, 7> kExts = {"pdf", "png", "jpg", "jpeg", "tif", "tiff", "bmp"};
    std::string lower(ext);
    // Only ASCII letters are folded; every listed extension is ASCII, so nothing else could match
    // anyway.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return std::find(kExts.begin(), kExts.end(), lower) != kExts.end();
}

// Whether a walked entry is taken as a batch file.
bool take_entry(const std::filesystem::directory_entry& entry) {
    std::error_code ec;
    // symlink_status does not follow links, so a symbolic link is never taken, even one pointing
    // to a PDF; an error reading the entry also drops it.
    const auto st = entry.symlink_status(ec);
    if (ec || st.type() != std::filesystem::file_type::regular) return false;
    const std::filesystem::path& p = entry.path();
    const std::string name = p.filename().native();
    if (name.empty() || !text_util::is_valid_utf8(name)) return false;
    if (name.front() == '.' || name.front() == '~') return false;
    const std::string ext = p.extension().native();
    // The extension includes its dot, so an extension of "." alone, or none at all, is rejected;
    // "scan.PDF" yields "PDF", which supported_extension folds to "pdf".
    if (ext.size() < 2) return false;
    const std::string_view bare = std::string_view(ext).substr(1);
    if (!text_util::is_valid_utf8(bare)) return false;
    return supported_extension(bare);
}

}  // namespace

BatchState BatchState::make_default() { return BatchState{}; }

std::string BatchState::status_line() const {
    const std::size_t n = files.size();
    if (n == 0) return "Idle.";
    // The counters are widened before adding, so two large uint32 values cannot wrap.
    const std::uint64_t finished = std::uint64_t(done) + failed;
    // Cancel is checked before pause, so a run that is both paused and cancelled reads as
    // cancelling.
    if (running && cancel->load()) {
        // Files in hand stop after their current page; until the run's end
        // arrives it is cancelling, not running.
        std::size_t stopping = 0;
        for (const auto& f : files)
            if (f.status == FileStatus::Running || f.status == FileStatus::Cancelling) ++stopping;
        return fmt::format("Cancelling: {} still stopping, {} of {} files", stopping, finished, n);
    }
    if (running && pause->load()) return fmt::format("Paused at {}/{}", finished, n);
    if (running) {
        std::size_t active = 0;
        for (const auto& f : files)
            if (f.status == FileStatus::Running) ++active;
        return fmt::format("Running: {} active, {} of {} files", active, finished, n);
    }
    // No summary while not running means a folder is loaded but no run has ended.
    if (!summary) return fmt::format("Loaded - {} files queued", n);
    if (!summary->cancelled)
        return fmt::format("Done - {} files in {}", summary->done, view_batch::format_elapsed(summary->elapsed_ms));
    return fmt::format("Cancelled - {} of {} done", summary->done, n);
}

std::optional<std::string> BatchState::hint_line() const {
    // There is nothing to report until a page has been recognised or a file has failed.
    if (files.empty() || (pages_ocrd == 0 && failed == 0)) return std::nullopt;
    float sum = 0.0f;
    std::uint64_t count = 0;
    for (const auto& f : files) {
        for (const auto& p : f.pages) {
            sum += p.mean_confidence;
            ++count;
        }
    }
    std::string suffix;
    // The average is taken over each stored page's mean confidence; pages at 90 and 70 give 80%,
    // and with no stored pages the suffix is left out.
    if (count != 0) suffix = fmt::format(", avg conf {:.0f}%", sum / float(count));
    return fmt::format("{} pages OCR'd, {} failed{}", pages_ocrd, failed, suffix);
}

void BatchState::refresh_filter_cache() {
    const std::string key = lower_full(filter);
    // Work is skipped when neither the folded filter nor the file list's generation has changed.
    if (key == filter_cache_key && generation == filter_cache_generation) return;
    std::vector<std::size_t> matching;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // An empty filter matches every file.
        if (key.empty() || files[i].name_lower.find(key) != std::string::npos) matching.push_back(i);
    }
    filter_cache_key = key;
    filter_cache_generation = generation;
    // The same files again (a skip, a start): the rows are the view's to
    // rebuild, which holds their order while the pointer is on the table.
    if (matching == filter_cache) return;
    filter_cache = std::move(matching);
    rebuild_display();
}

void BatchState::rebuild_display() {
    std::vector<std::size_t> unfinished, finished;
    for (std::size_t i : filter_cache) {
        // Cached indices past the file list are dropped.
        if (i >= files.size()) continue;
        (files[i].status == FileStatus::Done ? finished : unfinished).push_back(i);
    }
    auto less = [&](std::size_t a, std::size_t b) {
        return view_batch::compare_files(*this, sort_column, sort_descending, a, b);
    };
    // stable_sort keeps index order, which is path order from load_folder, among files with equal
    // keys.
    std::stable_sort(unfinished.begin(), unfinished.end(), less);
    std::stable_sort(finished.begin(), finished.end(), less);
    display_rows.clear();
    // The extra slot is for the divider row.
    display_rows.reserve(unfinished.size() + finished.size() + 1);
    for (std::size_t i : unfinished) display_rows.push_back(DisplayRow{DisplayRow::File{i}});
    // The divider appears only when at least one shown file is Done; its count is clamped to
    // uint32.
    if (!finished.empty()) {
        const auto count = std::uint32_t(std::min<std::size_t>(finished.size(), std::numeric_limits<std::uint32_t>::max()));
        display_rows.push_back(DisplayRow{DisplayRow::DoneDivider{count}});
        for (std::size_t i : finished) display_rows.push_back(DisplayRow{DisplayRow::File{i}});
    }
}

void BatchState::click_header(SortColumn column) {
    if (column == sort_column) {
        // Clicking the active column flips its direction; a new column starts ascending.
        sort_descending = !sort_descending;
    } else {
        sort_column = column;
        sort_descending = false;
    }
    rebuild_display();
}

namespace view_batch {

std::string_view label(FileStatus s) {
    switch (s) {
        case FileStatus::Queued: return "Queued";
        case FileStatus::Running: return "Running";
        case FileStatus::Done: return "Done";
        case FileStatus::Failed: return "Failed";
        case FileStatus::Skipped: return "Skipped";
        case FileStatus::Cancelled: return "Cancelled";
        case FileStatus::Cancelling: return "Cancelling...";
    }
    // Reached only for a value outside the listed enumerators.
    return "Queued";
}

Color32 color(FileStatus s, const Tokens& t) {
    switch (s) {
        case FileStatus::Queued: return t.text_faint;
        case FileStatus::Running: return t.info;
        case FileStatus::Done: return t.success;
        case FileStatus::Failed: return t.danger;
        case FileStatus::Skipped: return t.warning;
        case FileStatus::Cancelled: return t.warning;
        case FileStatus::Cancelling: return t.text_faint;
    }
    return t.text_faint;
}

namespace {

// The rank orders the Status column: running first, then cancelling and queued, with done last.
int status_rank(FileStatus s) {
    switch (s) {
        case FileStatus::Running: return 0;
        case FileStatus::Cancelling: return 1;
        case FileStatus::Queued: return 2;
        case FileStatus::Failed: return 3;
        case FileStatus::Cancelled: return 4;
        case FileStatus::Skipped: return 5;
        case FileStatus::Done: return 6;
    }
    return 2;
}

float progress(const BatchFile& f) {
    // A file whose page count is unknown (zero) sorts as having no progress, so there is no
    // division by zero.
    if (f.pages_total == 0) return 0.0f;
    return float(f.pages_done) / float(f.pages_total);
}

// Ascending comparison of the column's key: -1, 0 or 1.
int compare_key(const BatchFile& a, const BatchFile& b, SortColumn column) {
    auto cmp = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
    switch (column) {
        case SortColumn::Filename: {
            // The lowercased names are compared byte-wise.
            const int c = a.name_lower.compare(b.name_lower);
            return c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
        case SortColumn::Pages: return cmp(a.pages_total, b.pages_total);
        case SortColumn::Size: return cmp(a.size_bytes, b.size_bytes);
        case SortColumn::Progress: return cmp(progress(a), progress(b));  // NaN compares equal
        case SortColumn::Elapsed: return cmp(a.elapsed_ms, b.elapsed_ms);
        case SortColumn::Status: return cmp(status_rank(a.status), status_rank(b.status));
    }
    return 0;
}

}  // namespace

bool compare_files(const BatchState& state, SortColumn column, bool descending, std::size_t a, std::size_t b) {
    // Out-of-range indices compare as not less, so neither sorts before the other.
    if (a >= state.files.size() || b >= state.files.size()) return false;
    const int c = compare_key(state.files[a], state.files[b], column);
    // Descending flips the test on the key, so equal keys stay unordered in both directions and
    // stable_sort keeps their order.
    return descending ? c > 0 : c < 0;
}

std::uint32_t load_folder(App& app, std::filesystem::path folder) {
    namespace fs = std::filesystem;
    std::vector<BatchFile> files;
    std::error_code ec;
    // skip_permission_denied steps past unreadable subfolders; if the top folder cannot be opened,
    // the loop never runs and the new state has no files.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    const fs::recursive_directory_iterator end;
    while (!ec && it != end) {
        const fs::directory_entry entry = *it;
        if (take_entry(entry)) {
            BatchFile f;
            f.path = entry.path();
            fonts::note_text(text_util::display(f.path));
            // From now on no save replaces it, under this name or another,
            // whether a worker has read it or not.
            if (const auto kept = kept_files::session().keep_regular_file(f.path))
                f.identity = evidence::FileIdentity{kept->device, kept->inode};
            std::error_code size_ec;
            const auto size = fs::file_size(f.path, size_ec);
            // A size that cannot be read counts as 0 bytes.
            f.size_bytes = size_ec ? 0 : std::uint64_t(size);
            // The filter matches the name as the table shows it.
            f.name_lower = lower_full(view_batch::display_safe(f.path.filename().native()));
            files.push_back(std::move(f));
        }
        it.increment(ec);
        if (ec) {
            // An entry that vanished or a folder that cannot be read: step
            // over it and go on with its siblings.
            ec.clear();
            if (it == end) break;
            // pop leaves the failing directory and continues with its parent's next entry; a
            // failed pop ends the walk, keeping the files gathered so far.
            it.pop(ec);
            if (ec) break;
        }
    }
    // Sorting by path makes the order independent of how the filesystem lists entries.
    std::stable_sort(files.begin(), files.end(), [](const BatchFile& a, const BatchFile& b) { return a.path < b.path; });

    auto skip = std::make_shared<SkipFlags>();
    skip->reserve(files.size());
    // Each flag sits at its file's index; each atomic is held behind unique_ptr because
    // std::atomic cannot be moved when the vector reallocates.
    for (std::size_t i = 0; i < files.size(); ++i) skip->push_back(std::make_unique<std::atomic<bool>>(false));

    const auto count = std::uint32_t(std::min<std::size_t>(files.size(), std::numeric_limits<std::uint32_t>::max()));
    // The whole batch state is replaced, so the previous run's summary, counters, filter text and
    // sort choice are dropped.
    BatchState s = BatchState::make_default();
    s.folder = std::move(folder);
    s.files = std::move(files);
    s.skip_flags = std::move(skip);
    // The generation is raised before the refresh below builds the rows for the new files.
    s.generation += 1;
    s.refresh_filter_cache();
    app.batch = std::move(s);
    return count;
}

std::string format_elapsed(std::uint64_t ms) {
    // Examples: 59 999 ms gives "59s", and 3 723 000 ms gives "1h 02m 03s".
    if (ms < 1000) return fmt::format("{} ms", ms);
    if (ms < 60000) return fmt::format("{}s", ms / 1000);
    if (ms < 3600000) return fmt::format("{}m {:02}s", ms / 60000, (ms / 1000) % 60);
    return fmt::format("{}h {:02}m {:02}s", ms / 3600000, (ms / 60000) % 60, (ms / 1000) % 60);
}

}  // namespace view_batch
