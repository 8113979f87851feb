/*
 * Reads and writes the JSON record of the packs installed in one tessdata folder. Reading walks
 * the text with a SAX reader that fills the record as it goes and stops the whole parse at the
 * first breach of its rules; load adds a size-capped read, and load_cached reuses a result until
 * the file's stat stamp moves. Writing renders a fixed layout and renames a new file over the old
 * one. WriterLock serialises writers inside the process with one mutex and across processes with
 * flock on the folder, to be held around a writer's load, change and save.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/packs/language_pack.hpp"
#include "base/dbg_log.hpp"
#include "base/files.hpp"
#include "base/kept_files.hpp"
#include "base/text_util.hpp"

namespace fs = std::filesystem;

namespace {

// Digits are produced lowest first and each is inserted at the front: 305 gives '5', then "05",
// then "305".
std::string u128_text(unsigned __int128 v) {
    if (v == 0) return "0";
    std::string s;
    while (v != 0) {
        s.insert(s.begin(), char('0' + int(v % 10)));
        v /= 10;
    }
    return s;
}

// nlohmann quotes and escapes the string; non-ASCII UTF-8 is kept as is by the default dump.
std::string json_string(const std::string& s) { return nlohmann::json(s).dump(); }

// A number of decimal digits only, up to 2^128 - 1.
std::optional<unsigned __int128> u128_from_digits(std::string_view t) {
    // Leading zeros pass ("007" is 7); a sign, a point or an exponent refuses the text.
    if (t.empty()) return std::nullopt;
    constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
    unsigned __int128 v = 0;
    for (const char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        const unsigned d = unsigned(c - '0');
        // v * 10 + d fits in 128 bits exactly when v <= (kMax - d) / 10 in integer division, so
        // the check runs before any step can wrap.
        if (v > (kMax - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Builds the record while the parser walks the text; any breach of the
// reading rules stops the parse.
class RecordReader : public nlohmann::json_sax<nlohmann::json> {
public:
    InstalledSidecar record;

    // null and booleans are taken only as the value of an ignored key or inside an ignored value;
    // anywhere else they end the parse.
    bool null() override { return scalar(Kind::Other); }
    bool boolean(bool) override { return scalar(Kind::Other); }
    bool number_integer(number_integer_t v) override {
        // A negative integer is never a valid size or time, so it too passes only where it is
        // ignored.
        if (v < 0) return scalar(Kind::Other);
        return number(static_cast<std::uint64_t>(v));
    }
    bool number_unsigned(number_unsigned_t v) override { return number(v); }
    // Integers beyond 64 bits reach the parser as floating-point numbers; the
    // time of installation keeps them whole from their text.
    bool number_float(number_float_t, const string_t& text) override {
        // A float under an ignored key is skipped; elsewhere only installed_at_unix_ms takes one,
        // so a size_bytes beyond 64 bits ends the parse.
        if (skipping() || pending_ == Pending::Skip || depth_ != 3 || pending_ != Pending::Field || field_ != 3)
            return scalar(Kind::Other);
        // The raw text decides: "1.5", "1e3" or a negative number fails u128_from_digits and ends
        // the parse.
        const auto v = u128_from_digits(text);
        if (!v) return false;
        entry_.installed_at_unix_ms = *v;
        pending_ = Pending::None;
        return true;
    }
    bool string(string_t& s) override {
        if (skipping()) return true;
        // Only the fields of an entry hold text; a string as the entries object or as an entry
        // ends the parse.
        if (depth_ == 3) return set_text(s);
        return scalar(Kind::Other);
    }
    // Binary values are refused.
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override { return open(true); }
    bool end_object() override {
        // skip_ counts nested levels inside an ignored value; reaching zero here closes the
        // outermost one.
        if (skip_ > 0) {
            --skip_;
            return true;
        }
        if (depth_ == 3) {
            // An entry lacking any of its four fields ends the whole parse, not just that entry.
            if (seen_ != 0b1111) return false;
            // Only the manifest's codes name models: anything else (a path,
            // control characters, an empty name) is never taken for one.
            if (language_pack::find(code_)) {
                // A code that appears twice keeps its last entry.
                record.entries.insert_or_assign(code_, entry_);
            } else {
                dbg_logf("installed-pack record: entry {} is no code of the manifest, ignored",
                         nlohmann::json(code_).dump(-1, ' ', true));
            }
        }
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override {
        // Arrays are opened only while skipping, so only skipped ones ever close here.
        if (skip_ > 0) --skip_;
        return true;
    }
    bool key(string_t& k) override {
        if (skipping()) return true;
        switch (depth_) {
            case 1:
                // A second "entries" ends the parse; other top-level keys are ignored with their
                // values.
                if (k == "entries") {
                    if (entries_seen_) return false;
                    entries_seen_ = true;
                    pending_ = Pending::Entries;
                } else {
                    pending_ = Pending::Skip;
                }
                return true;
            case 2:
                // Every key in the entries object is taken as a code; its value must be an object.
                code_ = k;
                pending_ = Pending::Entry;
                return true;
            case 3: {
                int bit = -1;
                if (k == "variant") bit = 0;
                else if (k == "sha256_hex") bit = 1;
                else if (k == "size_bytes") bit = 2;
                else if (k == "installed_at_unix_ms") bit = 3;
                if (bit < 0) {
                    pending_ = Pending::Skip;
                    return true;
                }
                // A field named twice in one entry ends the parse.
                if (seen_ & (1u << bit)) return false;
                seen_ |= 1u << bit;
                field_ = bit;
                pending_ = Pending::Field;
                return true;
            }
            default: return false;
        }
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    // A text without a top-level "entries" object does not load, so "{}" gives nothing.
    bool complete() const { return entries_seen_; }

private:
    enum class Kind { Other };
    enum class Pending { None, Entries, Entry, Field, Skip };

    bool skipping() const { return skip_ > 0; }

    // A value that is neither an object nor an array.
    bool scalar(Kind) {
        // Consumes a pending ignored key's single value; otherwise a bare value in this position
        // breaks the layout.
        if (skipping()) return true;
        if (pending_ == Pending::Skip) {
            pending_ = Pending::None;
            return true;
        }
        return false;
    }
    bool number(std::uint64_t v) {
        if (skipping()) return true;
        if (pending_ == Pending::Skip) return scalar(Kind::Other);
        // Only size_bytes (2) and installed_at_unix_ms (3) take numbers; a number for variant or
        // sha256_hex ends the parse.
        if (depth_ != 3 || pending_ != Pending::Field || (field_ != 2 && field_ != 3)) return false;
        if (field_ == 2) entry_.size_bytes = v;
        else entry_.installed_at_unix_ms = v;
        pending_ = Pending::None;
        return true;
    }
    bool set_text(const std::string& s) {
        if (pending_ == Pending::Skip) return scalar(Kind::Other);
        // Only variant and sha256_hex take text; its content is not checked here against variants
        // or hex.
        if (pending_ != Pending::Field || (field_ != 0 && field_ != 1)) return false;
        if (field_ == 0) entry_.variant = s;
        else entry_.sha256_hex = s;
        pending_ = Pending::None;
        return true;
    }
    bool open(bool object) {
        // Containers nested inside an ignored value only deepen the skip count.
        if (skipping()) {
            ++skip_;
            return true;
        }
        if (pending_ == Pending::Skip) {
            pending_ = Pending::None;
            skip_ = 1;
            return true;
        }
        // Outside skipped values an array is never part of the layout, and the top level must be
        // an object.
        if (!object) return false;
        if (depth_ == 0) {
            depth_ = 1;
            return true;
        }
        if (depth_ == 1 && pending_ == Pending::Entries) {
            depth_ = 2;
        } else if (depth_ == 2 && pending_ == Pending::Entry) {
            depth_ = 3;
            // Each entry starts from an empty entry and an empty field mask, so nothing from the
            // previous entry carries over.
            entry_ = SidecarEntry{};
            seen_ = 0;
        } else {
            return false;
        }
        pending_ = Pending::None;
        return true;
    }

    // pending_ says what the next value must be; seen_ holds one bit per entry field, bit 0
    // variant to bit 3 installed_at_unix_ms; field_ is the bit of the current field.
    int depth_ = 0;  // 1 top, 2 entries, 3 one entry
    unsigned skip_ = 0;
    Pending pending_ = Pending::None;
    bool entries_seen_ = false;
    std::string code_;
    SidecarEntry entry_;
    unsigned seen_ = 0;
    int field_ = -1;
};

}  // namespace

std::optional<InstalledSidecar> InstalledSidecar::parse(std::string_view text) {
    // Text that is not valid UTF-8 is refused before the parser sees it.
    if (!text_util::is_valid_utf8(text)) return std::nullopt;
    RecordReader reader;
    bool ok = false;
    try {
        // The last argument asks for the whole input to be consumed, so text after the closing
        // brace makes the parse fail.
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, true);
    } catch (...) {
        ok = false;
    }
    if (!ok || !reader.complete()) return std::nullopt;
    return std::move(reader.record);
}

InstalledSidecar InstalledSidecar::load(const fs::path& folder) {
    const auto text = read_regular_file(folder / kFileName, kMaxFileBytes);
    if (!text) return {};
    // A malformed record loads as empty, so a writer that loads it and saves writes none of its
    // old entries.
    return parse(*text).value_or(InstalledSidecar{});
}

InstalledSidecar InstalledSidecar::load_cached(const fs::path& folder) {
    // What identifies one version of the file: every save renames a new
    // file into place, and a change in place moves its times.
    struct Stamp {
        bool present = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        long mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
        bool operator==(const Stamp&) const = default;
    };
    static std::mutex mu;
    static std::map<std::string, std::pair<Stamp, InstalledSidecar>> cache;

    Stamp now;
    struct stat st {};
    // A missing file stamps present as false and caches an empty record without any read.
    if (::stat((folder / kFileName).c_str(), &st) == 0)
        now = Stamp{true, st.st_dev, st.st_ino, st.st_size, long(st.st_mtim.tv_sec), long(st.st_mtim.tv_nsec),
                    long(st.st_ctim.tv_sec), long(st.st_ctim.tv_nsec)};
    // The mutex covers the lookup and the load, so callers wait for each other even across
    // folders; each gets a copy.
    std::lock_guard lock(mu);
    auto it = cache.find(folder.native());
    if (it != cache.end() && it->second.first == now) return it->second.second;
    InstalledSidecar loaded = now.present ? load(folder) : InstalledSidecar{};
    cache.insert_or_assign(folder.native(), std::make_pair(now, loaded));
    return loaded;
}

std::string InstalledSidecar::render() const {
    // The empty record still names "entries", which parse requires.
    if (entries.empty()) return "{\n  \"entries\": {}\n}";
    std::string out = "{\n  \"entries\": {\n";
    size_t i = 0;
    // std::map iterates in code order, so the file lists codes sorted; parse reads this text back
    // to the same entries while every code is a manifest code.
    for (const auto& [code, e] : entries) {
        out += "    " + json_string(code) + ": {\n";
        out += "      \"variant\": " + json_string(e.variant) + ",\n";
        out += "      \"sha256_hex\": " + json_string(e.sha256_hex) + ",\n";
        out += "      \"size_bytes\": " + std::to_string(e.size_bytes) + ",\n";
        out += "      \"installed_at_unix_ms\": " + u128_text(e.installed_at_unix_ms) + "\n";
        out += ++i < entries.size() ? "    },\n" : "    }\n";
    }
    out += "  }\n}";
    return out;
}

Result<void> InstalledSidecar::save(const fs::path& folder) const {
    const fs::path path = folder / kFileName;
    // A new file beside the record, put in its place once whole: a reader or
    // a failed write never meets half a record, a link planted at the
    // record's name is replaced, not followed, and the evidence or another
    // file the program keeps, moved to that name, is never replaced.
    const kept_files::Snapshot kept = kept_files::session().snapshot_besides(path);
    fs::path tmp;
    // On success tmp receives the new file's path.
    const int fd = create_beside(path, tmp);
    if (fd < 0) return fail_errno(errno, fmt::format("create a new record beside {}", text_util::display(path)));
    const std::string text = render();
    int err = 0;
    if (!write_all(fd, text)) err = errno;
    // close is attempted even after a failed write so the descriptor is not leaked; the first
    // error is the one reported.
    if (::close(fd) != 0 && !err) err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        return fail_errno(err, fmt::format("write {}", text_util::display(tmp)));
    }
    const auto refuse = [&](const fs::path& moved_out) { return kept.refusal(moved_out, path); };
    // A failed move keeps its error and adds which rename failed.
    if (auto moved = move_into_place(tmp, path, refuse, text_util::display(path)); !moved)
        return std::unexpected(std::move(moved.error())
                                   .context(fmt::format("rename {} to {}", text_util::display(tmp),
                                                        text_util::display(path))));
    return {};
}

namespace {
std::mutex& writer_mutex() {
    // One mutex for every folder: writers to different folders within the process also take turns.
    static std::mutex mu;
    return mu;
}
}  // namespace

// The process-wide mutex is taken in the initializer, before the folder lock, so every writer
// takes the two locks in the same order.
InstalledSidecar::WriterLock::WriterLock(const fs::path& folder) : local_(writer_mutex()) {
    // O_CLOEXEC keeps child processes from inheriting the descriptor and with it the folder lock.
    folder_fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd_ < 0) return;  // no folder yet: nothing to share with others
    // The lock is retried only when a signal interrupts the wait; on any other failure the writer
    // goes on holding only the in-process lock.
    while (::flock(folder_fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

InstalledSidecar::WriterLock::~WriterLock() {
    // Closing the descriptor releases the flock; local_ is destroyed after this body, so the
    // folder lock is released first.
    if (folder_fd_ >= 0) ::close(folder_fd_);
}
