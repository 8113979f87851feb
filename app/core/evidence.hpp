#pragma once
// Evidence files opened read-only and whole with their SHA-256, and written
// output files re-read and fingerprinted.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/shared_bytes.hpp"
#include "base/error.hpp"
#include "base/sha256.hpp"

enum class EvidenceKind { Pdf, Image, Other };

namespace evidence {

// Kind by the extension of the final path component, ASCII letters lower-cased:
// pdf; png, jpg, jpeg, tif, tiff, bmp; anything else (or none) is Other.
EvidenceKind kind_from_path(const std::filesystem::path& path);
// "pdf", "image" or "other".
std::string_view kind_as_str(EvidenceKind kind);

// Milliseconds since 1970-01-01T00:00:00Z, rounded down; 0 before the epoch.
uint64_t unix_ms(std::chrono::system_clock::time_point t);
uint64_t unix_ms_now();

// What a file of `mode` is when it is not a regular file or a folder, for
// error texts: "a FIFO", "a character device", "a block device", "a socket".
std::string_view file_type_text(mode_t mode);

// Which file a path named when it was looked at: device and inode.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the regular file at `path` itself (a link is not
// followed); nothing for anything else or when it cannot be looked at.
std::optional<FileIdentity> regular_file_identity(const std::filesystem::path& path);

}  // namespace evidence

// One evidence file held in memory; never changed after `open` returns.
struct VerifiedEvidence {
    std::filesystem::path path;
    SharedBytes bytes;  // shared by every copy, never changed
    std::string sha256_hex;
    uint64_t size_bytes = 0;
    uint64_t opened_at_unix_ms = 0;
    EvidenceKind kind = EvidenceKind::Other;

    // Reads the whole file through a read-only descriptor (access time left
    // alone where the system allows it) and hashes it. Anything but a regular
    // file fails at once ("read evidence file at {}"), without blocking. The file is never
    // created, written, truncated or locked. The thread's process::StopWhen is
    // asked before each block: once it answers true the read ends, of kind stopped.
    static Result<VerifiedEvidence> open(std::filesystem::path path);
    // The same for a file a folder walk found as `walked`: a link now at the
    // path is not followed, and another file there (or a link) fails "not a
    // regular file" under "open evidence file read-only at {}".
    static Result<VerifiedEvidence> open(std::filesystem::path path, const evidence::FileIdentity& walked);

private:
    static Result<VerifiedEvidence> open_as(std::filesystem::path path, const evidence::FileIdentity* walked);
};

// The fingerprint of one written output file.
struct OutputArtifact {
    std::filesystem::path path;
    std::string sha256_hex;
    std::string format;
    uint64_t size_bytes = 0;
    uint64_t hashed_at_unix_ms = 0;

    // Re-reads the file in 65,536-byte chunks into one running SHA-256.
    static Result<OutputArtifact> hash_now(std::filesystem::path path, std::string format);
};
