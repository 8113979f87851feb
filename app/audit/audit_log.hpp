#pragma once
// The audit chain: the event model, its compact JSON form, the strict reader
// of one log line, and the append-only, hash-chained, signed log.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "app/core/engine.hpp"
#include "base/error.hpp"

namespace installation {
struct Settings;
}

// Recognition and pre-processing settings recorded with each page result.
struct PreprocConfig {
    std::string languages;
    uint32_t dpi = 0;
    uint32_t psm = 0;
    uint32_t oem = 0;
    bool binarize = false;
    bool deskew = false;
    int32_t rotate_degrees = 0;
    float low_conf_threshold = 0.0f;
    float line_drop_threshold = 0.0f;
    float upscale_factor_applied = 0.0f;
    int32_t auto_rotate_degrees = 0;
    float deskew_degrees_applied = 0.0f;
    std::string char_whitelist;
    std::string char_blacklist;
    std::string user_words_path;
    std::string user_patterns_path;

    bool operator==(const PreprocConfig&) const = default;
};

// The OCR engine as found at start-up.
struct EngineIdentity {
    std::string name;
    std::string version;
    std::string exe_path;        // display form
    std::string exe_sha256_hex;  // empty when the executable could not be read
    uint32_t language_count = 0;

    // Reads and hashes the whole executable; never fails.
    static EngineIdentity from_descriptor(const EngineDescriptor& descriptor);

    bool operator==(const EngineIdentity&) const = default;
};

// Who runs the program and where, from the environment only.
struct OperatorIdentity {
    std::string username;
    std::optional<std::string> user_domain;
    std::string host;
    std::string os;
    std::optional<std::string> locale;

    static OperatorIdentity from_env();

    bool operator==(const OperatorIdentity&) const = default;
};

// One audit record; the alternatives are in their fixed declaration order.
struct AuditEvent {
    struct SessionStart {
        std::string product_id;
        std::string version;
        OperatorIdentity operator_;  // "operator"
        std::optional<EngineIdentity> engine;
        bool operator==(const SessionStart&) const = default;
    };
    struct EvidenceVerified {
        std::string path;
        std::string sha256_hex;
        uint64_t size_bytes = 0;
        std::string evidence_kind;
        bool operator==(const EvidenceVerified&) const = default;
    };
    struct FileOpened {
        std::string path;
        std::string sha256_hex;
        bool operator==(const FileOpened&) const = default;
    };
    struct FolderOpened {
        std::string path;
        uint32_t file_count = 0;
        bool operator==(const FolderOpened&) const = default;
    };
    struct PageOcrComplete {
        std::string path;
        std::string source_sha256_hex;
        uint32_t page_index = 0;
        uint64_t elapsed_ms = 0;
        float mean_confidence = 0.0f;
        uint32_t line_count = 0;
        uint32_t low_confidence_word_count = 0;
        PreprocConfig preproc;
        bool operator==(const PageOcrComplete&) const = default;
    };
    struct BatchStarted {
        std::string path;
        uint32_t file_count = 0;
        std::string languages;
        bool operator==(const BatchStarted&) const = default;
    };
    struct BatchCompleted {
        std::string path;
        uint32_t files_done = 0;
        uint32_t files_failed = 0;
        uint32_t total_pages = 0;
        uint64_t elapsed_ms = 0;
        bool operator==(const BatchCompleted&) const = default;
    };
    struct EmbeddedObjectExtracted {
        std::string parent_path;
        std::string parent_sha256_hex;
        std::string child_kind;
        std::string child_sha256_hex;
        uint64_t child_size_bytes = 0;
        std::optional<uint32_t> page_index;
        uint32_t sequence_in_parent = 0;
        bool operator==(const EmbeddedObjectExtracted&) const = default;
    };
    struct TextLayerExtracted {
        std::string path;
        std::string source_sha256_hex;
        uint32_t page_index = 0;
        uint32_t char_count = 0;
        uint64_t elapsed_ms = 0;
        bool operator==(const TextLayerExtracted&) const = default;
    };
    struct TableExtracted {
        std::string path;
        std::string source_sha256_hex;
        uint32_t page_index = 0;
        std::string table_sha256_hex;
        uint32_t rows = 0;
        uint32_t cols = 0;
        bool operator==(const TableExtracted&) const = default;
    };
    struct ExportWritten {
        std::string format;
        std::string target_path;
        std::string target_sha256_hex;
        uint64_t target_size_bytes = 0;
        uint32_t page_count = 0;
        std::optional<std::string> source_path;
        std::optional<std::string> source_sha256_hex;
        bool operator==(const ExportWritten&) const = default;
    };
    struct LanguagePackInstalled {
        std::string code;
        std::string variant;
        uint64_t size_bytes = 0;
        std::string sha256_hex;
        std::string source_url;
        bool operator==(const LanguagePackInstalled&) const = default;
    };
    struct LanguagePackRemoved {
        std::string code;
        bool operator==(const LanguagePackRemoved&) const = default;
    };
    struct LanguagePackDownloadRejected {
        std::string code;
        std::string variant;
        std::string reason;
        bool operator==(const LanguagePackDownloadRejected&) const = default;
    };
    struct SessionEnd {
        bool operator==(const SessionEnd&) const = default;
    };

    using Variant = std::variant<SessionStart, EvidenceVerified, FileOpened, FolderOpened, PageOcrComplete,
                                 BatchStarted, BatchCompleted, EmbeddedObjectExtracted, TextLayerExtracted,
                                 TableExtracted, ExportWritten, LanguagePackInstalled, LanguagePackRemoved,
                                 LanguagePackDownloadRejected, SessionEnd>;
    Variant value;

    AuditEvent() : value(SessionEnd{}) {}
    template <class T>
        requires std::is_constructible_v<Variant, T&&> &&
                 (!std::is_same_v<std::remove_cvref_t<T>, AuditEvent>)
    AuditEvent(T&& kind) : value(std::forward<T>(kind)) {}

    // The tag as written in "kind", e.g. "page_ocr_complete".
    std::string_view kind_name() const;

    bool operator==(const AuditEvent&) const = default;
};

// One signed, hash-chained line of the audit log.
struct AuditEntry {
    uint64_t sequence = 0;
    int64_t timestamp_unix_ms = 0;
    AuditEvent event;
    std::string prev_hash;
    std::string hash;
    std::string signature;

    bool operator==(const AuditEntry&) const = default;
};

namespace audit_log {

// 64 "0" characters: the prev_hash of the first entry of a chain.
inline constexpr std::string_view GENESIS_PREV_HASH =
    "0000000000000000000000000000000000000000000000000000000000000000";

// Compact JSON of an event. Fails (invalid data) when a text is not UTF-8.
Result<std::string> to_json(const AuditEvent& event);
// The written form of a 32-bit float: shortest digits, plain or scientific.
std::string float_json(float v);
// A JSON string literal with the log's escaping.
std::string string_json(std::string_view s);

// The canonical form of an entry (what its hash covers).
Result<std::string> canonical_json(const AuditEntry& entry);
// The whole line of an entry, ending in one line feed.
Result<std::string> entry_line(const AuditEntry& entry);

// Reads the text of one line (without its line end) as an entry.
Result<AuditEntry> parse_entry(std::string_view line);

// PROGRAMDATA/Torvanel/ocr/audit.jsonl when PROGRAMDATA is set and valid
// Unicode, else the per-user data folder (XDG_DATA_HOME, else
// HOME/.local/share) / Torvanel/ocr/audit.jsonl.
std::filesystem::path default_log_path();

// Moves the log aside to "{name}.broken-{ms}" and appends one line to
// "audit-recovery.log" in the same folder.
Result<void> quarantine_log(const std::filesystem::path& log_path);

// Builds the session_start event: engine identity first (when an engine was
// found), then the operator identity.
AuditEvent session_start(const std::optional<EngineDescriptor>& engine);

class Logger {
public:
    // Opens the log at default_log_path, resuming its chain or starting a new
    // one (quarantining a log whose last non-blank line is not an entry).
    // Text after the last line feed that is the beginning of the line this
    // writer appends next, what a killed append leaves, is removed instead,
    // with a line in "audit-recovery.log" naming its size and SHA-256; so
    // is such text found by an append, under the lock, after another
    // process appended.
    static Result<Logger> open();

    Logger(Logger&& other) noexcept;
    Logger& operator=(Logger&& other) noexcept;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    ~Logger();

    // Installs the key pair derived from a 32-byte Ed25519 seed, wiping any
    // earlier key.
    void set_signing_key(const std::array<uint8_t, 32>& seed);
    // Appends one entry and forces it to disk before returning. Processes
    // appending to the same log take turns under an exclusive lock on it, and
    // each entry follows the file's last entry, whoever wrote it.
    Result<AuditEntry> log(AuditEvent event);
    // Appends several entries in order under one turn of the lock, each
    // line in a write of its own and one flush to disk for all; returns how
    // many are in the log. A failed append, single or grouped, leaves the
    // chain at the file's last whole entry and uses up no sequence number.
    Result<std::size_t> log_all(std::vector<AuditEvent> events);
    // The public key as 64 lower-case hexadecimal characters, if keyed.
    std::optional<std::string> public_key_hex() const;

    const std::filesystem::path& path() const { return path_; }
    const std::string& prev_hash() const { return prev_hash_; }
    uint64_t last_sequence() const { return last_sequence_; }

private:
    Logger() = default;
    void drop_key();
    Result<std::size_t> append(std::vector<AuditEvent>& events, std::vector<AuditEntry>* written);

    std::filesystem::path path_;
    std::string prev_hash_;
    uint64_t last_sequence_ = 0;
    int fd_ = -1;
    bool torn_ = false;  // the file ends inside a line: end it before the next entry
    // The file's size after this process's last look at it: another size
    // means another process appended, and the chain continues from its line.
    int64_t known_size_ = 0;
    void* key_ = nullptr;  // EVP_PKEY*, holds the secret; freed with a wipe
    std::array<uint8_t, 32> public_key_{};
};

// Installs the signing key that the installation's settings name. True when
// it was installed; false when the settings name no key file, so the log is
// unsigned as the installation asks; the error, when the named key cannot be
// used, says why (never with the key's bytes), and the logger stays
// unsigned. The debug log says which. The seed is wiped after use.
Result<bool> install_signing_key(Logger& logger, const installation::Settings& settings);

}  // namespace audit_log
