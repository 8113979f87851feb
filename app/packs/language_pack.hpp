#pragma once
// Records of installed Tesseract language models and of their downloads.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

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
};

// One recorded installation in a tessdata folder.
struct SidecarEntry {
    std::string variant;
    std::string sha256_hex;
    std::uint64_t size_bytes = 0;
    unsigned __int128 installed_at_unix_ms = 0;
};
