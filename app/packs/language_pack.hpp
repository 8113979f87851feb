#pragma once
// Tesseract language models: the built-in manifest, their download over
// HTTPS with a digest check, installation, removal, and the record of the
// packs this program installed in a tessdata folder.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"

// The shared progress of one download.
struct DownloadHandle {
    std::shared_ptr<std::atomic<std::uint64_t>> downloaded = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> total = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);

    static DownloadHandle make(std::uint64_t expected_total) {
        DownloadHandle h;
        h.total->store(expected_total);
        return h;
    }
};

// A successful installation.
struct InstalledPack {
    unsigned __int128 installed_at_unix_ms = 0;
    std::string code;
    std::string sha256_hex;
    std::string source_url;
    std::uint64_t size_bytes = 0;
    bool best = false;
};

// Why an installation or a removal failed.
struct InstallError {
    struct NotInManifest {};
    struct Network {
        std::string message;
    };
    struct Cancelled {};
    struct ShaMismatch {
        std::string expected;
        std::string computed;
        std::uint64_t bytes = 0;
    };
    struct Io {
        std::string message;
    };
    std::variant<NotInManifest, Network, Cancelled, ShaMismatch, Io> value;

    // "network error: ...", "sha256 mismatch (N bytes): expected X, got Y", ...
    std::string display() const;
};

// One recorded installation in a tessdata folder.
struct SidecarEntry {
    std::string variant;
    std::string sha256_hex;
    std::uint64_t size_bytes = 0;
    unsigned __int128 installed_at_unix_ms = 0;

    bool operator==(const SidecarEntry&) const = default;
};

// The record ".torvanel-installed.json" of one tessdata folder.
struct InstalledSidecar {
    std::map<std::string, SidecarEntry> entries;

    static constexpr std::string_view kFileName = ".torvanel-installed.json";
    // A record of every manifest row takes some 25 KB; a larger file is
    // not read.
    static constexpr std::size_t kMaxFileBytes = 1 << 20;

    // The folder's record; a missing, unreadable, oversized or malformed
    // file gives an empty record. Entries whose code is not one of the
    // manifest's are left out (with a debug-log line).
    static InstalledSidecar load(const std::filesystem::path& folder);
    // The same, read again only when the file has changed since the last
    // call for that folder (for callers that draw every frame).
    static InstalledSidecar load_cached(const std::filesystem::path& folder);
    // Writes the whole record: a new file in the folder renamed over the old
    // one. Does not create the folder. The error names the step and the path.
    Result<void> save(const std::filesystem::path& folder) const;
    // The pretty-printed file text, no line break after the final "}".
    std::string render() const;
    // Reading rules applied to a text; nothing when the text does not load.
    static std::optional<InstalledSidecar> parse(std::string_view text);

    // Held by every writer over its load, change and save: a lock within
    // this process and an advisory lock on the folder shared with other
    // instances of the program.
    class WriterLock {
    public:
        explicit WriterLock(const std::filesystem::path& folder);
        ~WriterLock();
        WriterLock(const WriterLock&) = delete;
        WriterLock& operator=(const WriterLock&) = delete;

    private:
        std::unique_lock<std::mutex> local_;
        int folder_fd_ = -1;
    };

    bool operator==(const InstalledSidecar&) const = default;
};

namespace language_pack {

// One model of the manifest.
struct ManifestEntry {
    std::string_view code;
    std::string_view name;
    std::optional<std::string_view> fast_sha256;
    std::uint64_t fast_size = 0;
    std::optional<std::string_view> best_sha256;
    std::uint64_t best_size = 0;

    std::optional<std::string_view> digest(bool best) const { return best ? best_sha256 : fast_sha256; }
    std::uint64_t size(bool best) const { return best ? best_size : fast_size; }
};

// 125 rows ordered by code.
extern const std::array<ManifestEntry, 125> MANIFEST;

inline constexpr std::string_view TESSDATA_TAG = "4.1.0";
inline constexpr std::array<std::string_view, 2> BASE_PACK_CODES = {"eng", "osd"};

bool is_base_pack(std::string_view code);
// The row of a code (linear search), or nullptr.
const ManifestEntry* find(std::string_view code);

// The host of the downloads: the installation's MODEL_HOST setting.
std::string MODEL_HOST();
// https://host/tesseract-ocr/{repo}/raw/{tag}/{code}.traineddata
std::string model_url(std::string_view host, std::string_view code, bool best);

// How one download talks to the server.
struct DownloadOptions {
    std::string host;                           // MODEL_HOST
    std::optional<std::filesystem::path> ca_bundle;  // the installation's CA bundle, when set
    long timeout_ms = 600'000;                  // the whole exchange, body included
    long connect_timeout_ms = 30'000;
    // From the request on, fewer than this many bytes (response heads
    // included) in any stretch of this length is a stalled download.
    std::uint64_t stall_min_bytes = 1024;
    long stall_window_ms = 30'000;

    // Host and CA bundle from the installation settings.
    static DownloadOptions from_installation();
};

// A downloaded model whose digest is the expected one, still in its
// temporary file beside the model's name: `install_verified` moves it into
// place; otherwise the file is deleted when this goes. It keeps the code's
// download slot in the folder until then.
class VerifiedModel {
public:
    VerifiedModel(VerifiedModel&& other) noexcept;
    VerifiedModel& operator=(VerifiedModel&& other) noexcept;
    VerifiedModel(const VerifiedModel&) = delete;
    VerifiedModel& operator=(const VerifiedModel&) = delete;
    ~VerifiedModel();

    const std::string& code() const { return code_; }
    bool best() const { return best_; }

private:
    VerifiedModel() = default;
    void discard();
    friend struct Verifier;

    std::filesystem::path tessdata_;
    std::filesystem::path partial_;
    int fd_ = -1;
    std::string code_;
    std::string sha256_hex_;
    std::string source_url_;
    std::uint64_t size_bytes_ = 0;
    bool best_ = false;
    std::shared_ptr<void> slot_;
};

// The download and its checks (worker threads only): the body goes into a
// temporary file of this download's own and ends past the row's size; the
// file is flushed and its digest checked. Nothing is moved into place.
// Temporary files of the code left by programs that are gone are deleted
// first.
std::expected<VerifiedModel, InstallError> download_verified(const ManifestEntry& row, bool best,
                                                             const std::filesystem::path& tessdata,
                                                             const DownloadHandle& handle,
                                                             const DownloadOptions& options);
// Moves a verified model into place and records it; quick (no network, no
// flush), so the thread that writes the installation's audit entry can do
// it: the model is nowhere to be used before that entry is written.
std::expected<InstalledPack, InstallError> install_verified(VerifiedModel model);

// Both steps at once; blocks for the whole download (worker threads only).
std::expected<InstalledPack, InstallError> download_and_install(const ManifestEntry& row, bool best,
                                                                const std::filesystem::path& tessdata,
                                                                const DownloadHandle& handle);
std::expected<InstalledPack, InstallError> download_and_install(const ManifestEntry& row, bool best,
                                                                const std::filesystem::path& tessdata,
                                                                const DownloadHandle& handle,
                                                                const DownloadOptions& options);

// Deletes one installed model (the file or link in `tessdata`, never what a
// link points to) and its record entry; the base packs and codes that are
// not the manifest's are refused.
std::expected<void, InstallError> remove_pack(const std::filesystem::path& tessdata, std::string_view code);

}  // namespace language_pack
