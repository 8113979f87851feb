// The logger: the hash chain, signing, resumption of the chain at start-up
// and the quarantine of a log whose last line is not an entry. It stays
// whole: all of it works on the one log file under its lock.

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "app/audit/audit_log.hpp"
#include "app/audit/event_fields.hpp"
#include "app/audit/file_calls.hpp"
#include "app/core/evidence.hpp"
#include "base/dbg_log.hpp"
#include "base/fd.hpp"
#include "base/installation.hpp"
#include "base/kept_files.hpp"
#include "base/sha256.hpp"
#include "base/text_util.hpp"

namespace {

// "{step} {path}: {the system's message}".
Error os_error(int err, std::string_view step, const std::filesystem::path& path) {
    return Error::from_errno(err).context(fmt::format("{} {}", step, text_util::display(path)));
}

// All `len` bytes through the logger's write call; a write that moves
// nothing fails with EIO.
io::Transfer write_all(int fd, const char* data, size_t len) {
    const auto write = audit_log::file_calls().write;
    io::Transfer t = io::transfer_all(len, [&](size_t done) { return write(fd, data + done, len - done); });
    if (t.bytes < len && t.error == 0) t.error = EIO;
    return t;
}

// Reads exactly `n` bytes of the log at `at`: the end of the file before
// them is an error.
Result<void> pread_exactly(int fd, char* buf, size_t n, off_t at, const std::filesystem::path& path) {
    const io::Transfer t = io::pread_all(fd, buf, n, at);
    if (t.error) return std::unexpected(os_error(t.error, "read audit log", path));
    if (t.bytes < n) return std::unexpected(os_error(EIO, "read audit log", path));
    return {};
}

void sync_folder(const std::filesystem::path& file) {
    const auto parent = file.parent_path();
    const int d = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return;
    ::fsync(d);
    ::close(d);
}

// The log and the recovery file are opened without following a symbolic link
// and without blocking on a FIFO; only a regular file is accepted.
constexpr int kOpenFlags = O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;

// A refused link (ELOOP) and a FIFO without a reader opened for writing
// (ENXIO) are named for what they are.
Error open_error(int err, std::string_view step, const std::filesystem::path& path) {
    struct stat st{};
    if ((err == ELOOP || err == ENXIO) && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return Error(fmt::format("{} is {}, not a regular file", text_util::display(path),
                                 evidence::file_type_text(st.st_mode)));
    return os_error(err, step, path);
}

// Refuses anything but a regular file at `fd`, then makes its reads and
// writes blocking again.
Result<void> require_regular(int fd, std::string_view step, const std::filesystem::path& path) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno, step, path));
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR, step, path));
    if (!S_ISREG(st.st_mode))
        return fail("{} is {}, not a regular file", text_util::display(path), evidence::file_type_text(st.st_mode));
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return std::unexpected(os_error(errno, step, path));
    return {};
}

// The block in which the log is read back from its end.
constexpr size_t kBackBlock = 65536;

// Reads the log back from its end one block at a time, keeping the last
// block read, so that the lines found in it are not read again.
class BackReader {
public:
    BackReader(int fd, const std::filesystem::path& path) : fd_(fd), path_(path), block_(kBackBlock) {}

    // The offset of the last line feed before `pos`, or -1.
    Result<off_t> line_feed_before(off_t pos) {
        while (pos > 0) {
            if (auto held = hold_before(pos); !held) return std::unexpected(std::move(held.error()));
            const size_t n = static_cast<size_t>(pos - at_);
            if (const void* nl = ::memrchr(block_.data(), '\n', n))
                return at_ + static_cast<off_t>(static_cast<const char*>(nl) - block_.data());
            pos = at_;
        }
        return off_t(-1);
    }

    // Where the run of ASCII white space before `pos` begins: the offset of
    // the last other byte before `pos` (-1 when there is none), and of the
    // first line feed after that byte (`pos` when there is none). Line feeds
    // are white space here, so a run of blank lines costs one pass over it.
    struct BlankRun {
        off_t last_other;
        off_t next_line_feed;
    };
    Result<BlankRun> blank_run_before(off_t pos) {
        BlankRun run{-1, pos};
        while (pos > 0) {
            if (auto held = hold_before(pos); !held) return std::unexpected(std::move(held.error()));
            for (off_t i = pos; i > at_;) {
                // Eight line feeds at a time, the usual blank tail.
                constexpr uint64_t kEightLineFeeds = 0x0a0a0a0a0a0a0a0aULL;
                uint64_t word = 0;
                if (i - at_ >= 8) std::memcpy(&word, block_.data() + (i - 8 - at_), sizeof word);
                if (word == kEightLineFeeds) {
                    i -= 8;
                    run.next_line_feed = i;
                    continue;
                }
                --i;
                const char c = block_[static_cast<size_t>(i - at_)];
                if (c == '\n') {
                    run.next_line_feed = i;
                } else if (c != ' ' && (c < '\t' || c > '\r')) {
                    run.last_other = i;
                    return run;
                }
            }
            pos = at_;
        }
        return run;
    }

    // The bytes [from, to), from the block when it holds them.
    Result<std::string> text(off_t from, off_t to) {
        if (from >= at_ && to <= at_ + static_cast<off_t>(len_))
            return std::string(block_.data() + (from - at_), static_cast<size_t>(to - from));
        std::string out(static_cast<size_t>(to - from), '\0');
        if (auto read = pread_exactly(fd_, out.data(), out.size(), from, path_); !read)
            return std::unexpected(std::move(read.error()));
        return out;
    }

private:
    // Makes the block hold the byte before `pos`, reading the block that
    // ends at `pos` when it does not.
    Result<void> hold_before(off_t pos) {
        if (len_ > 0 && pos > at_ && pos <= at_ + static_cast<off_t>(len_)) return {};
        const size_t n = static_cast<size_t>(std::min<off_t>(pos, static_cast<off_t>(kBackBlock)));
        len_ = 0;
        if (auto read = pread_exactly(fd_, block_.data(), n, pos - static_cast<off_t>(n), path_); !read)
            return read;
        at_ = pos - static_cast<off_t>(n);
        len_ = n;
        return {};
    }

    int fd_;
    const std::filesystem::path& path_;
    std::vector<char> block_;
    off_t at_ = 0;
    size_t len_ = 0;
};

// The last non-blank line among the first `size` bytes of the log, without
// its line end, read back from the end in blocks: only that line and the
// blank ones after it are read, each byte once. With `complete_only`, text
// after the last line feed (a line another process is writing, or a torn
// one) is passed over. A line whose bytes are not UTF-8 is never blank.
// Nothing when every line is blank.
Result<std::optional<std::string>> last_line(int fd, off_t size, bool complete_only,
                                             const std::filesystem::path& path) {
    BackReader back(fd, path);
    off_t end = size;         // the lines before `end` are left to look at
    bool terminated = false;  // `end` is a line feed
    if (complete_only) {
        auto nl = back.line_feed_before(size);
        if (!nl) return std::unexpected(std::move(nl.error()));
        if (*nl < 0) return std::optional<std::string>();
        end = *nl;
        terminated = true;
    }
    while (true) {
        // Lines of ASCII white space are passed over at once; a line with
        // anything else in it is taken whole and trimmed.
        auto run = back.blank_run_before(end);
        if (!run) return std::unexpected(std::move(run.error()));
        if (run->last_other < 0) return std::optional<std::string>();
        auto nl = back.line_feed_before(run->last_other);
        if (!nl) return std::unexpected(std::move(nl.error()));
        const off_t line_end = run->next_line_feed;
        auto line = back.text(*nl + 1, line_end);
        if (!line) return std::unexpected(std::move(line.error()));
        if ((terminated || line_end < end) && !line->empty() && line->back() == '\r') line->pop_back();
        if (!text_util::is_valid_utf8(*line) || !text_util::trim(*line).empty())
            return std::optional<std::string>(std::move(*line));
        if (*nl < 0) return std::optional<std::string>();
        end = *nl;
        terminated = true;
    }
}

// ---------------------------------------------------------------------------
// What an append killed part-way leaves. A kill stops a write between the
// pages it copies, so a line that crosses a page can be cut anywhere: what is
// left is the beginning of the line the writer appends after the log's last
// entry, without its line feed. The text is held to the writer's own form,
// member by member, as far as it goes.

class LinePrefix {
public:
    explicit LinePrefix(std::string_view text) : t_(text) {}

    bool used_up() const { return at_ == t_.size(); }
    size_t at() const { return at_; }
    char peek() const { return used_up() ? '\0' : t_[at_]; }

    // `s`, or as much of it as the text still holds.
    bool lit(std::string_view s) {
        const size_t n = std::min(s.size(), t_.size() - at_);
        if (t_.substr(at_, n) != s.substr(0, n)) return false;
        at_ += n;
        return true;
    }

    // A string as the writer escapes it: a quote, a backslash and the
    // control characters escaped (\t \n \r \b \f by name, the others as
    // \u00xx in lower case), everything else as it is.
    bool string() {
        if (!lit("\"")) return false;
        while (!used_up()) {
            const auto c = static_cast<unsigned char>(t_[at_]);
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20) return false;
            ++at_;
            if (c == '\\' && !escape()) return false;
        }
        return true;
    }

    // An integer as std::to_chars writes it.
    template <class I>
    bool integer() {
        const std::string_view tok = number_token();
        if (!used_up()) {
            I v{};
            const auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
            if (r.ec != std::errc() || r.ptr != tok.data() + tok.size()) return false;
            char buf[24];
            const auto w = std::to_chars(buf, buf + sizeof buf, v);
            return std::string_view(buf, static_cast<size_t>(w.ptr - buf)) == tok;
        }
        // Cut inside: the digits so far, with no leading zero and no "-0".
        std::string_view digits = tok;
        if (std::is_signed_v<I> && digits.starts_with('-')) {
            digits.remove_prefix(1);
            if (digits.starts_with('0')) return false;
        }
        if (digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
        return digits.size() <= 20 && !(digits.size() > 1 && digits[0] == '0');
    }

    // A 32-bit float as the writer writes it: null, or its shortest digits.
    bool float32() {
        if (peek() == 'n') return lit("null");
        const std::string_view tok = number_token();
        if (!used_up()) {
            float v = 0;
            const auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
            if (r.ec != std::errc() || r.ptr != tok.data() + tok.size()) return false;
            return audit_log::float_json(v) == tok;
        }
        // Cut inside: a beginning of -?(0|[1-9]digits)[.digits][e(+|-)digits].
        enum { start, minus, zero, whole, point, fraction, e, e_sign, exponent } state = start;
        for (const char c : tok) {
            const bool digit = c >= '0' && c <= '9';
            switch (state) {
                case start:
                case minus:
                    if (c == '-' && state == start) state = minus;
                    else if (digit) state = c == '0' ? zero : whole;
                    else return false;
                    break;
                case zero:
                case whole:
                    if (c == '.') state = point;
                    else if (c == 'e') state = e;
                    else if (!digit || state == zero) return false;
                    break;
                case point:
                case fraction:
                    if (digit) state = fraction;
                    else if (c == 'e' && state == fraction) state = e;
                    else return false;
                    break;
                case e:
                    if (c != '+' && c != '-') return false;
                    state = e_sign;
                    break;
                case e_sign:
                case exponent:
                    if (!digit) return false;
                    state = exponent;
                    break;
            }
        }
        return true;
    }

    bool boolean() { return lit(peek() == 't' ? "true" : "false"); }

    // The name of an event's kind, up to its closing quote: one of the
    // known names, or the beginning of one when the text ends inside it.
    std::optional<size_t> kind() {
        const size_t quote = t_.find('"', at_);
        const std::string_view name = quote == std::string_view::npos ? t_.substr(at_) : t_.substr(at_, quote - at_);
        const auto& names = audit_log::detail::KIND_NAMES;
        if (quote == std::string_view::npos) {
            for (const std::string_view known : names)
                if (known.starts_with(name)) {
                    at_ = t_.size();
                    return names.size();
                }
            return std::nullopt;
        }
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) {
                at_ = quote + 1;
                return i;
            }
        return std::nullopt;
    }

    // Lower-case hexadecimal digits from here on.
    size_t hex_run() {
        const size_t from = at_;
        while (!used_up() && ((t_[at_] >= '0' && t_[at_] <= '9') || (t_[at_] >= 'a' && t_[at_] <= 'f'))) ++at_;
        return at_ - from;
    }

private:
    // After a backslash.
    bool escape() {
        if (used_up()) return true;
        const char e = t_[at_++];
        if (std::string_view("\"\\tnrbf").find(e) != std::string_view::npos) return true;
        if (e != 'u') return false;
        // \u00 and two digits: 0 or 1, then one lower-case hexadecimal digit
        // that does not make a character with a name of its own.
        const std::string_view hex = t_.substr(at_, 4);
        if (!lit("00")) return false;
        if (hex.size() >= 3 && hex[2] != '0' && hex[2] != '1') return false;
        if (hex.size() == 4) {
            const char d = hex[3];
            const bool digit = (d >= '0' && d <= '9') || (d >= 'a' && d <= 'f');
            if (!digit) return false;
            const int code = (hex[2] - '0') * 16 + (d <= '9' ? d - '0' : d - 'a' + 10);
            if (code == '\t' || code == '\n' || code == '\r' || code == '\b' || code == '\f') return false;
        }
        at_ += std::min<size_t>(2, t_.size() - at_);
        return true;
    }

    // The characters that can make up a number, from here on.
    std::string_view number_token() {
        const size_t from = at_;
        while (!used_up() && std::string_view("0123456789-+.e").find(t_[at_]) != std::string_view::npos) ++at_;
        return t_.substr(from, at_ - from);
    }

    std::string_view t_;
    size_t at_ = 0;
};

template <class T>
bool match_value(LinePrefix& p);

// The members of a record in their written order, each preceded by "," when
// `comma_first`.
template <class T>
bool match_members(LinePrefix& p, bool comma_first) {
    bool ok = true;
    bool first = !comma_first;
    std::apply(
        [&](const auto&... field) {
            (
                [&] {
                    if (!ok || p.used_up()) return;
                    using M = std::remove_cvref_t<decltype(std::declval<T&>().*(field.ptr))>;
                    ok = (first || p.lit(",")) && p.lit("\"") && p.lit(field.name) && p.lit("\":") &&
                         match_value<M>(p);
                    first = false;
                }(),
                ...);
        },
        audit_log::detail::Fields<T>::list);
    return ok;
}

template <size_t... I>
constexpr auto kind_matchers(std::index_sequence<I...>) {
    return std::array<bool (*)(LinePrefix&), sizeof...(I)>{[](LinePrefix& p) {
        return match_members<std::variant_alternative_t<I, AuditEvent::Variant>>(p, true);
    }...};
}

bool match_event(LinePrefix& p) {
    static constexpr auto members =
        kind_matchers(std::make_index_sequence<std::variant_size_v<AuditEvent::Variant>>());
    if (!p.lit("{\"kind\":\"")) return false;
    if (p.used_up()) return true;
    const auto kind = p.kind();
    if (!kind) return false;
    if (*kind == members.size()) return true;  // cut inside the name
    return members[*kind](p) && p.lit("}");
}

template <class T>
bool match_value(LinePrefix& p) {
    if (p.used_up()) return true;
    if constexpr (std::is_same_v<T, std::string>) return p.string();
    else if constexpr (std::is_same_v<T, bool>) return p.boolean();
    else if constexpr (std::is_same_v<T, float>) return p.float32();
    else if constexpr (std::is_integral_v<T>) return p.integer<T>();
    else if constexpr (audit_log::detail::is_optional<T>::value)
        return p.peek() == 'n' ? p.lit("null") : match_value<typename T::value_type>(p);
    else if constexpr (std::is_same_v<T, AuditEvent>) return match_event(p);
    else return p.lit("{") && match_members<T>(p, false) && p.lit("}");
}

// Valid UTF-8 but for a character cut short at the very end.
bool utf8_but_the_last_character(std::string_view s) {
    if (text_util::is_valid_utf8(s)) return true;
    size_t lead = s.size();
    for (size_t back = 0; back < 3 && lead > 0; ++back)
        if ((static_cast<unsigned char>(s[--lead]) & 0xC0) != 0x80) break;
    const auto b = static_cast<unsigned char>(s[lead]);
    const size_t need = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    const size_t have = s.size() - lead;
    if (have >= need || !text_util::is_valid_utf8(s.substr(0, lead))) return false;
    // Some continuation makes it whole: these cover every lead byte's range.
    for (const char fill : {'\x80', '\x90', '\xa0'}) {
        std::string whole(s.substr(lead));
        whole.append(need - have, fill);
        if (text_util::is_valid_utf8(whole)) return true;
    }
    return false;
}

// Whether `tail`, the text after the log's last line feed, is the beginning
// of the line this writer appends after the entry of `sequence` and `hash`
// (sequence 0 and the genesis hash when no entry comes before): its members
// in order, the sequence the next one, the previous hash that entry's hash,
// and as far as they go the hash that of the canonical form before it and a
// signature of 128 lower-case hexadecimal digits or none.
bool is_cut_append(std::string_view tail, uint64_t sequence, std::string_view hash) {
    if (tail.empty() || tail.find('\n') != std::string_view::npos) return false;
    if (sequence == std::numeric_limits<uint64_t>::max()) return false;
    if (!utf8_but_the_last_character(tail)) return false;
    LinePrefix p(tail);
    if (!p.lit(fmt::format("{{\"sequence\":{},\"timestamp_unix_ms\":", sequence + 1))) return false;
    if (p.peek() == '-' || !match_value<int64_t>(p)) return false;  // the clock's time, never negative
    if (!p.lit(",\"event\":") || !match_event(p)) return false;
    if (!p.lit(",\"prev_hash\":") || !p.lit(audit_log::string_json(hash))) return false;
    const size_t canonical_end = p.at();
    if (!p.lit(",\"hash\":\"")) return false;
    if (!p.used_up()) {
        std::string canonical(tail.substr(0, canonical_end));
        canonical += '}';
        if (!p.lit(sha256_hex(std::string_view(canonical)))) return false;
    }
    if (!p.lit("\",\"signature\":\"")) return false;
    const size_t signature = p.hex_run();
    if (signature > 128) return false;
    if (p.used_up()) return true;
    return (signature == 0 || signature == 128) && p.lit("\"}") && p.used_up();
}

// How the log ends: with a line feed (or empty), or in text after its last
// line feed, which reads as a whole entry, is what a killed append leaves, or
// is neither.
struct LogEnd {
    enum Kind { ended, whole_entry, cut_append, other } kind = ended;
    off_t tail_from = 0;  // where the text after the last line feed begins
    std::string tail;
    std::optional<AuditEntry> entry;  // the tail's entry, when it is whole
};

Result<LogEnd> log_end(int fd, off_t size, const std::filesystem::path& path) {
    LogEnd end;
    if (size == 0) return end;
    BackReader back(fd, path);
    auto last = back.text(size - 1, size);
    if (!last) return std::unexpected(std::move(last.error()));
    if (*last == "\n") return end;
    auto nl = back.line_feed_before(size);
    if (!nl) return std::unexpected(std::move(nl.error()));
    end.tail_from = *nl + 1;
    auto tail = back.text(end.tail_from, size);
    if (!tail) return std::unexpected(std::move(tail.error()));
    end.tail = std::move(*tail);
    end.kind = LogEnd::other;
    if (text_util::is_valid_utf8(end.tail)) {
        if (auto entry = audit_log::parse_entry(end.tail)) {
            end.kind = LogEnd::whole_entry;
            end.entry = std::move(*entry);
            return end;
        }
    }
    // The entry the writer appends after: the last non-blank line before
    // the tail, or the genesis when there is none.
    auto before = last_line(fd, end.tail_from, false, path);
    if (!before) return std::unexpected(std::move(before.error()));
    uint64_t sequence = 0;
    std::string hash(audit_log::GENESIS_PREV_HASH);
    if (*before) {
        if (!text_util::is_valid_utf8(**before)) return end;
        auto entry = audit_log::parse_entry(**before);
        if (!entry) return end;
        sequence = entry->sequence;
        hash = std::move(entry->hash);
    }
    if (is_cut_append(end.tail, sequence, hash)) end.kind = LogEnd::cut_append;
    return end;
}

// Moves `from` to `to` where a rename cannot be told not to replace: a
// link, which is never made over an existing name, then `from` removed. Where
// the file system has no links either, an empty file is made at `to` first,
// only if the name is free, and the rename replaces that file alone. Returns
// 0 or the errno (EEXIST: `to` is taken).
int move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    const audit_log::FileCalls& calls = audit_log::file_calls();
    if (calls.link(from.c_str(), to.c_str()) == 0) {
        if (::unlink(from.c_str()) == 0) return 0;
        const int err = errno;
        ::unlink(to.c_str());
        return err;
    }
    const int err = errno;
    if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS) return err;
    Fd placeholder(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!placeholder) return errno;
    placeholder.reset();
    if (calls.rename(from.c_str(), to.c_str()) == 0) return 0;
    const int rename_err = errno;
    ::unlink(to.c_str());
    return rename_err;
}

// Below this much free room an entry's room is reserved before it is written.
constexpr uint64_t kReserveBelow = uint64_t(64) << 20;

// How long an append waits for other processes' appends to the same log.
constexpr auto kLockPatience = std::chrono::seconds(10);

// Appends are serialised by a write lock on the log's first byte. A writer
// waiting for it holds the second byte meanwhile, which the holder must take
// before its next append: so two busy writers take turns.
constexpr off_t kLogByte = 0;
constexpr off_t kGateByte = 1;

bool set_lock(int fd, off_t byte, short type) {
    struct flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    while (::fcntl(fd, F_OFD_SETLK, &fl) != 0)
        if (errno != EINTR) return false;
    return true;
}

bool wait_for_lock(int fd, off_t byte, std::chrono::steady_clock::time_point deadline, const char* what) {
    while (!set_lock(fd, byte, F_WRLCK)) {
        if (errno != EAGAIN && errno != EACCES) {
            dbg_logf("audit log not locked for {}: set lock: {}", what, Error::from_errno(errno).outermost());
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            dbg_logf("audit log not locked for {}: another process has held the lock for 10 s", what);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The lock of one append. A lock held far longer than an append takes (by
// a process that is not appending) or a file system without locks makes the
// append go ahead without it rather than stall the program.
// The log's last entry is read at start under the same lock, so that an
// append in progress is waited for, never read half-written.
struct LogLock {
    int fd;
    bool held = false;
    explicit LogLock(int f, const char* what = "this entry") : fd(f) {
        const auto deadline = std::chrono::steady_clock::now() + kLockPatience;
        const bool gate = wait_for_lock(fd, kGateByte, deadline, what);
        held = wait_for_lock(fd, kLogByte, deadline, what);
        if (gate) set_lock(fd, kGateByte, F_UNLCK);
    }
    ~LogLock() {
        if (held) set_lock(fd, kLogByte, F_UNLCK);
    }
    LogLock(const LogLock&) = delete;
    LogLock& operator=(const LogLock&) = delete;
};

[[noreturn]] void signature_failed() {
    std::fputs("signature operation failed\n", stderr);
    std::abort();
}

int64_t now_unix_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return 0;
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::filesystem::path user_data_home() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    if (home && home[0]) return std::filesystem::path(home) / ".local" / "share";
    // No HOME: the account database's home folder.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* res = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && pw.pw_dir && pw.pw_dir[0])
        return std::filesystem::path(pw.pw_dir) / ".local" / "share";
    return std::filesystem::path(".local") / "share";
}

// Appends one line to "audit-recovery.log" beside the log and forces it to
// disk.
Result<void> append_recovery_line(const std::filesystem::path& log_path, std::string line) {
    const auto recovery = log_path.parent_path() / "audit-recovery.log";
    Fd fd(::open(recovery.c_str(), O_RDWR | O_APPEND | O_CREAT | kOpenFlags, 0666));
    if (!fd) return std::unexpected(open_error(errno, "open audit recovery file", recovery));
    if (auto regular = require_regular(fd.get(), "open audit recovery file", recovery); !regular)
        return std::unexpected(std::move(regular.error()));
    // A line left unended by an earlier write that failed or was cut short
    // is ended first, so that this one stays a line of its own.
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno, "read audit recovery file", recovery));
    if (st.st_size > 0) {
        char byte = '\n';
        if (::pread(fd.get(), &byte, 1, st.st_size - 1) < 0)
            return std::unexpected(os_error(errno, "read audit recovery file", recovery));
        if (byte != '\n') line.insert(line.begin(), '\n');
    }
    if (const io::Transfer t = io::write_all(fd.get(), line.data(), line.size()); t.error)
        return std::unexpected(os_error(t.error, "write audit recovery file", recovery));
    if (::fsync(fd.get()) != 0) return std::unexpected(os_error(errno, "fsync audit recovery file", recovery));
    if (::close(fd.release()) != 0) return std::unexpected(os_error(errno, "close audit recovery file", recovery));
    return {};
}

// Removes what a killed append left at the log's end, under the log's lock:
// its size and SHA-256 go to the recovery file and to disk first, then the
// log is cut back to where the text begins. So the bytes are never gone
// without their record: a stop between the two leaves them in the log, and
// the next look removes them again. When the record or the cut fails, a
// second line says the bytes were kept, and the caller goes on as with any
// other damaged tail. True when they are gone.
bool remove_cut_append(int fd, const std::filesystem::path& log_path, const LogEnd& end) {
    const std::string digest = sha256_hex(std::string_view(end.tail));
    const std::string shown = text_util::display(log_path);
    const auto line = [&](std::string_view what) {
        return fmt::format("{} {} original={} bytes={} sha256={}\n", now_unix_ms(), what, shown, end.tail.size(),
                           digest);
    };
    auto recorded = append_recovery_line(log_path, line("torn-append-removed"));
    std::optional<Error> failed;
    if (!recorded) failed = std::move(recorded.error());
    else if (audit_log::file_calls().ftruncate(fd, end.tail_from) != 0)
        failed = os_error(errno, "cut audit log back", log_path);
    if (failed) {
        dbg_logf("audit log: the end of an append cut short stays: {}", failed->full());
        (void)append_recovery_line(log_path, line("torn-append-kept"));
        return false;
    }
    // The cut is what every reader sees now; one that is not on disk yet
    // gets there with the next entry's flush.
    if (audit_log::file_calls().fsync(fd) != 0)
        dbg_logf("audit log: the cut back to {} bytes is not forced to disk yet: {}", end.tail_from,
                 Error::from_errno(errno).outermost());
    dbg_logf("audit log: removed {} bytes that an append cut short left after its last whole entry", end.tail.size());
    return true;
}

}  // namespace

namespace audit_log {

const FileCalls& system_file_calls() {
    static const FileCalls calls{
        [](int fd, const void* data, std::size_t len) { return ::write(fd, data, len); },
        [](int fd) { return ::fsync(fd); },
        [](int fd, off_t length) { return ::ftruncate(fd, length); },
        [](int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
            return ::renameat2(from_dir, from, to_dir, to, flags);
        },
        [](const char* from, const char* to) { return ::link(from, to); },
        [](const char* from, const char* to) { return ::rename(from, to); },
    };
    return calls;
}

FileCalls& file_calls() {
    static FileCalls calls = system_file_calls();
    return calls;
}

std::filesystem::path default_log_path() {
    std::string base;
    std::filesystem::path dir;
    if (text_util::env_unicode("PROGRAMDATA", base)) dir = std::filesystem::path(base);
    else dir = user_data_home();
    return dir / "Torvanel" / "ocr" / "audit.jsonl";
}

Result<void> quarantine_log(const std::filesystem::path& log_path) {
    int64_t ms = now_unix_ms();
    const std::string file = log_path.filename().native();
    const std::string name = text_util::is_valid_utf8(file) && !file.empty() ? file : "audit.jsonl";
    const auto folder = log_path.parent_path();
    std::filesystem::path moved;
    const auto rename_failed = [&](int err) {
        return std::unexpected(Error::from_errno(err).context(fmt::format(
            "move audit log {} aside to {}", text_util::display(log_path), text_util::display(moved))));
    };
    // Never replace an earlier quarantined log, nor a file that appears
    // under the name meanwhile: on a clash take the next millisecond.
    for (int attempt = 0;; ++attempt) {
        moved = folder / fmt::format("{}.broken-{}", name, ms);
        if (file_calls().renameat2(AT_FDCWD, log_path.c_str(), AT_FDCWD, moved.c_str(), RENAME_NOREPLACE) == 0) break;
        int err = errno;
        if (err == EINVAL || err == ENOSYS) {
            err = move_without_replacing(log_path, moved);
            if (err == 0) break;
        }
        if (err == EEXIST && attempt < 1000) {
            ++ms;
            continue;
        }
        return rename_failed(err);
    }
    sync_folder(log_path);
    // The damaged log is evidence of the damage: no save may replace it.
    kept_files::session().keep_file(moved);

    return append_recovery_line(log_path, fmt::format("{} corrupt-tail-quarantined original={} moved_to={}\n", ms,
                                                      text_util::display(log_path), text_util::display(moved)));
}

// ---------------------------------------------------------------------------
// Logger.

Result<Logger> Logger::open() {
    Logger lg;
    lg.path_ = default_log_path();
    const auto parent = lg.path_.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected(os_error(ec.value(), "create audit log folder", parent));
    }

    bool quarantine = false, resumed = false;
    {
        // Opened for writing too, which the lock needs; appends need it anyway.
        Fd fd(::open(lg.path_.c_str(), O_RDWR | kOpenFlags));
        if (!fd) {
            if (errno != ENOENT) return std::unexpected(open_error(errno, "open audit log", lg.path_));
        } else {
            if (auto regular = require_regular(fd.get(), "open audit log", lg.path_); !regular)
                return std::unexpected(std::move(regular.error()));
            const LogLock reading(fd.get(), "reading its last entry");
            struct stat st{};
            if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno, "read audit log", lg.path_));
            // Under the lock nobody is in the middle of a line: text after
            // the last line feed that begins the line due next was left by
            // an append that was killed, and is removed, so that the chain
            // goes on from the last whole entry. Any other tail decides as
            // below.
            if (reading.held) {
                auto end = log_end(fd.get(), st.st_size, lg.path_);
                if (!end) return std::unexpected(std::move(end.error()));
                if (end->kind == LogEnd::cut_append && remove_cut_append(fd.get(), lg.path_, *end))
                    st.st_size = end->tail_from;
            }
            // Only the last non-blank line decides how the chain goes on:
            // it alone is read, back from the end.
            auto last = last_line(fd.get(), st.st_size, false, lg.path_);
            if (!last) return std::unexpected(std::move(last.error()));
            if (*last && !text_util::is_valid_utf8(**last))
                return std::unexpected(Error("stream did not contain valid UTF-8")
                                           .context(fmt::format("read audit log {}", text_util::display(lg.path_))));
            lg.known_size_ = static_cast<int64_t>(st.st_size);
            if (*last) {
                if (auto entry = parse_entry(**last)) {
                    lg.last_sequence_ = entry->sequence;
                    lg.prev_hash_ = std::move(entry->hash);
                    resumed = true;
                } else {
                    quarantine = true;
                }
            }
        }
    }
    if (quarantine) {
        if (auto q = quarantine_log(lg.path_); !q) return std::unexpected(std::move(q.error()));
        lg.known_size_ = 0;
    }
    if (!resumed) {
        lg.prev_hash_ = std::string(GENESIS_PREV_HASH);
        lg.last_sequence_ = 0;
    }

    lg.fd_ = ::open(lg.path_.c_str(), O_RDWR | O_APPEND | O_CREAT | kOpenFlags, 0666);
    if (lg.fd_ < 0) return std::unexpected(open_error(errno, "open audit log", lg.path_));
    if (auto regular = require_regular(lg.fd_, "open audit log", lg.path_); !regular)
        return std::unexpected(std::move(regular.error()));
    // A last line without its line feed is ended before the first entry.
    struct stat st{};
    if (::fstat(lg.fd_, &st) != 0) return std::unexpected(os_error(errno, "read audit log", lg.path_));
    if (st.st_size > 0) {
        char byte = '\n';
        if (::pread(lg.fd_, &byte, 1, st.st_size - 1) < 0)
            return std::unexpected(os_error(errno, "read audit log", lg.path_));
        lg.torn_ = byte != '\n';
    }
    sync_folder(lg.path_);
    // No save may replace the log, its quarantined copies or the recovery
    // file, by whatever name it reaches them.
    kept_files::Registry& kept = kept_files::session();
    kept.keep_open_file(lg.fd_, lg.path_);
    kept.keep_name(lg.path_);
    kept.keep_name(parent / "audit-recovery.log");
    const std::string file = lg.path_.filename().native();
    kept.keep_names(parent.empty() ? std::filesystem::path(".") : parent,
                    (text_util::is_valid_utf8(file) && !file.empty() ? file : std::string("audit.jsonl")) + ".broken-",
                    "");
    return lg;
}

Logger::Logger(Logger&& o) noexcept
    : path_(std::move(o.path_)),
      prev_hash_(std::move(o.prev_hash_)),
      last_sequence_(o.last_sequence_),
      fd_(std::exchange(o.fd_, -1)),
      torn_(o.torn_),
      known_size_(o.known_size_),
      key_(std::exchange(o.key_, nullptr)),
      public_key_(o.public_key_) {}

Logger& Logger::operator=(Logger&& o) noexcept {
    if (this != &o) {
        drop_key();
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(o.path_);
        prev_hash_ = std::move(o.prev_hash_);
        last_sequence_ = o.last_sequence_;
        fd_ = std::exchange(o.fd_, -1);
        torn_ = o.torn_;
        known_size_ = o.known_size_;
        key_ = std::exchange(o.key_, nullptr);
        public_key_ = o.public_key_;
    }
    return *this;
}

Logger::~Logger() {
    drop_key();
    if (fd_ >= 0) ::close(fd_);
}

void Logger::drop_key() {
    // OpenSSL wipes the private key when the key object is freed.
    if (key_) EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
    key_ = nullptr;
    OPENSSL_cleanse(public_key_.data(), public_key_.size());
}

void Logger::set_signing_key(const std::array<uint8_t, 32>& seed) {
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    if (!key) signature_failed();
    std::array<uint8_t, 32> pub{};
    size_t len = pub.size();
    if (EVP_PKEY_get_raw_public_key(key, pub.data(), &len) != 1 || len != pub.size()) {
        EVP_PKEY_free(key);
        signature_failed();
    }
    drop_key();
    key_ = key;
    public_key_ = pub;
}

std::optional<std::string> Logger::public_key_hex() const {
    if (!key_) return std::nullopt;
    return Sha256::to_hex(public_key_.data(), public_key_.size());
}

Result<AuditEntry> Logger::log(AuditEvent event) {
    std::vector<AuditEvent> one;
    one.push_back(std::move(event));
    std::vector<AuditEntry> written;
    if (auto r = append(one, &written); !r) return std::unexpected(std::move(r.error()));
    return std::move(written.front());
}

Result<std::size_t> Logger::log_all(std::vector<AuditEvent> events) {
    if (events.empty()) return std::size_t{0};
    return append(events, nullptr);
}

Result<std::size_t> Logger::append(std::vector<AuditEvent>& events, std::vector<AuditEntry>* written_entries) {
    if (fd_ < 0) return fail("append to audit log {}: the log is not open", text_util::display(path_));
    const LogLock lock(fd_);
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return std::unexpected(os_error(errno, "look at audit log", path_));
    if (st.st_size != known_size_) {
        // Another process appended since this one last did, or a failed
        // append of this one left what it could not take back: continue
        // from the file's last whole entry.
        auto last = last_line(fd_, st.st_size, true, path_);
        if (!last) return std::unexpected(std::move(last.error()));
        if (*last) {
            if (auto found = parse_entry(**last)) {
                last_sequence_ = found->sequence;
                prev_hash_ = std::move(found->hash);
            }
        }
        // Under the lock nobody is writing, so a last line without its line
        // feed was cut short: what a killed append left is removed; an
        // entry that lacks only its line feed is the last entry; anything
        // else is ended first.
        if (lock.held) {
            auto end = log_end(fd_, st.st_size, path_);
            if (!end) return std::unexpected(std::move(end.error()));
            torn_ = end->kind != LogEnd::ended;
            if (end->kind == LogEnd::whole_entry) {
                last_sequence_ = end->entry->sequence;
                prev_hash_ = std::move(end->entry->hash);
            } else if (end->kind == LogEnd::cut_append && remove_cut_append(fd_, path_, *end)) {
                st.st_size = end->tail_from;
                torn_ = false;
            }
        }
        known_size_ = st.st_size;
    }

    // The lines of every entry, chained one to the next, forced to disk
    // once.
    std::string lines;
    // A torn line is ended first, so that every complete entry stays on a
    // line of its own. Without the lock the file's last byte is not
    // consulted: another process may be in the middle of its own line.
    if (torn_) lines.push_back('\n');
    struct Ends {
        std::size_t end;
        uint64_t sequence;
        std::string hash;
    };
    std::vector<Ends> ends;
    ends.reserve(events.size());
    uint64_t sequence = last_sequence_;
    std::string prev = prev_hash_;
    for (AuditEvent& event : events) {
        if (sequence == std::numeric_limits<uint64_t>::max()) {
            if (ends.empty()) return fail("audit log sequence exhausted: no entry can follow sequence {}", sequence);
            break;
        }
        AuditEntry entry;
        entry.timestamp_unix_ms = now_unix_ms();
        entry.sequence = sequence + 1;
        entry.event = std::move(event);
        entry.prev_hash = prev;

        auto canonical = canonical_json(entry);
        if (!canonical) {
            if (ends.empty())
                return std::unexpected(std::move(canonical.error())
                                           .context(fmt::format("append to audit log {}", text_util::display(path_))));
            break;
        }
        entry.hash = sha256_hex(std::string_view(*canonical));

        if (key_) {
            EVP_MD_CTX* ctx = EVP_MD_CTX_new();
            unsigned char sig[64];
            size_t sig_len = sizeof sig;
            const bool ok = ctx &&
                            EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
                            EVP_DigestSign(ctx, sig, &sig_len, reinterpret_cast<const unsigned char*>(entry.hash.data()),
                                           entry.hash.size()) == 1 &&
                            sig_len == sizeof sig;
            EVP_MD_CTX_free(ctx);
            if (!ok) signature_failed();
            entry.signature = Sha256::to_hex(sig, sig_len);
        }

        // The line: the canonical form without its "}", then hash and signature.
        lines.append(*canonical, 0, canonical->size() - 1);
        lines += ",\"hash\":\"";
        lines += entry.hash;
        lines += "\",\"signature\":\"";
        lines += entry.signature;
        lines += "\"}\n";
        sequence = entry.sequence;
        prev = entry.hash;
        ends.push_back(Ends{lines.size(), entry.sequence, entry.hash});
        if (written_entries) written_entries->push_back(std::move(entry));
    }

    // The entries are whole or absent. Under the lock the file ends where it
    // was looked at, and a write or a forcing that fails cuts the file back
    // to that length, so nothing of them stays. Where the file system is
    // short of room their room is reserved first, so that a full disk
    // refuses them before any byte is written (a reservation costs a
    // metadata update, which plentiful room does not need). The entries
    // before them are never touched.
    const off_t before = st.st_size;
    if (lock.held) {
        rlimit limit{};
        if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
            static_cast<uint64_t>(before) + lines.size() > limit.rlim_cur)
            return std::unexpected(os_error(EFBIG, "append to audit log", path_));
        struct statvfs vfs{};
        const bool scarce = ::fstatvfs(fd_, &vfs) != 0 ||
                            static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize < kReserveBelow + lines.size();
        if (scarce && ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, before, static_cast<off_t>(lines.size())) != 0) {
            const int err = errno;
            // A file system without reservations is written without one.
            if (err != EOPNOTSUPP && err != ENOSYS && err != EINVAL && err != EINTR && err != EPERM)
                return std::unexpected(os_error(err, "reserve room in audit log", path_));
        }
    }
    const FileCalls& calls = file_calls();
    const auto cut_back = [&](int err, std::string_view step) -> Result<std::size_t> {
        Error e = os_error(err, step, path_);
        if (written_entries) written_entries->clear();
        if (lock.held && calls.ftruncate(fd_, before) == 0) {
            // The file ends where it did, at the entry before these, and the
            // chain goes on from there. A cut-back that is not on disk yet
            // gets there with the next entry's flush.
            (void)calls.fsync(fd_);
            known_size_ = before;
            return std::unexpected(std::move(e));
        }
        // What stays of these entries is not known here, and without the
        // lock another process may have appended after them. The chain
        // stays at the entry before them, and the file's size is no longer
        // the one known: the next append reads the file's last whole entry
        // again, and ends a torn line first.
        struct stat now{};
        if (::fstat(fd_, &now) == 0 && now.st_size > 0) {
            char byte = '\n';
            if (::pread(fd_, &byte, 1, now.st_size - 1) == 1) torn_ = byte != '\n';
        }
        return std::unexpected(std::move(e));
    };
    // Each entry's line in a write of its own: a kill stops a write only
    // between the pages it fills, so what a kill leaves of a group is whole
    // entries and at most the beginning of one line, which the next look at
    // the log under its lock removes.
    size_t from = 0;
    for (const Ends& line : ends) {
        const io::Transfer t = write_all(fd_, lines.data() + from, line.end - from);
        if (t.error) return cut_back(t.error, "append to audit log");
        from = line.end;
    }
    if (calls.fsync(fd_) != 0) return cut_back(errno, "fsync audit log");
    torn_ = false;
    if (::fstat(fd_, &st) == 0) known_size_ = st.st_size;
    last_sequence_ = ends.back().sequence;
    prev_hash_ = ends.back().hash;
    return ends.size();
}

Result<bool> install_signing_key(Logger& logger, const installation::Settings& settings) {
    if (!settings.audit_signing_key_file) {
        dbg_log("audit log unsigned: the installation names no signing key file");
        return false;
    }
    auto seed = installation::read_signing_seed(settings);
    if (!seed) {
        dbg_logf("audit log unsigned: {}", seed.error().full());
        return std::unexpected(std::move(seed.error()));
    }
    logger.set_signing_key(*seed);
    OPENSSL_cleanse(seed->data(), seed->size());
    dbg_log("audit log signing key installed");
    return true;
}

}  // namespace audit_log
