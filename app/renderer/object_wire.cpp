/*
 * Serialises PDF metadata and embedded objects into one byte layout: a u64 record length, the
 * records, then the raw buffers back to back. encode builds an Encoded of records plus buffers;
 * to_string and to_memfd emit that same layout in memory or in a memfd. read_metadata and
 * read_embedded take a Source of bytes or a descriptor, locate the records with open_answer and
 * parse them with Reader. Integers are copied in host byte order, so writer and reader must share
 * it. Every count, length and reference is checked against the bytes actually present before
 * anything is allocated.
 */
#include "app/renderer/object_wire.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <type_traits>

#include <fmt/format.h>

namespace object_wire {

namespace {

class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}
    template <class T>
    void num(T v) {
        static_assert(std::is_integral_v<T>);
        // Raw host-order bytes of the integer, with no length or tag.
        out_.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    void str(std::string_view s) {
        // A u64 length, then the bytes themselves.
        num<uint64_t>(s.size());
        out_.append(s);
    }
    void opt(const std::optional<std::string>& s) {
        // One byte, 0 or 1, then the value only when present.
        num<uint8_t>(s.has_value());
        if (s) str(*s);
    }
    void opt(const std::optional<uint32_t>& v) {
        num<uint8_t>(v.has_value());
        if (v) num(*v);
    }

private:
    std::string& out_;
};

// Reads what Writer wrote; any read past the end, or a value out of its
// range, leaves it failed.
class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}
    template <class T>
    T num() {
        static_assert(std::is_integral_v<T>);
        T v{};
        // On short input the reader fails and returns zero; bad() empties the input, so every
        // later read also fails and yields defaults.
        if (in_.size() < sizeof v) return bad(), v;
        std::memcpy(&v, in_.data(), sizeof v);
        in_.remove_prefix(sizeof v);
        return v;
    }
    bool flag() {
        const auto v = num<uint8_t>();
        // Only 0 and 1 are valid; any other byte fails the reader.
        if (v > 1) bad();
        return v == 1;
    }
    std::string str() {
        const auto n = num<uint64_t>();
        // Checked before the cast and substring, so a huge length fails instead of copying.
        if (n > in_.size()) return bad(), std::string();
        std::string s(in_.substr(0, static_cast<size_t>(n)));
        in_.remove_prefix(static_cast<size_t>(n));
        return s;
    }
    std::optional<std::string> opt_str() {
        if (!flag()) return std::nullopt;
        return str();
    }
    std::optional<uint32_t> opt_u32() {
        if (!flag()) return std::nullopt;
        return num<uint32_t>();
    }
    // A count of items of at least `min_bytes` each: more than the bytes left
    // can hold is malformed, so no count reserves memory it cannot fill.
    uint64_t count(size_t min_bytes) {
        const auto n = num<uint64_t>();
        // For example, 40 bytes left and 16 bytes per item allow at most 2; a count of 3 fails and
        // returns 0.
        if (n > in_.size() / min_bytes) return bad(), 0;
        return n;
    }
    void bad() {
        ok_ = false;
        in_ = {};
    }
    bool ok() const { return ok_; }
    // Requires every byte to be consumed, so trailing bytes count as malformed.
    bool done() const { return ok_ && in_.empty(); }

private:
    std::string_view in_;
    bool ok_ = true;
};

Result<void> pwrite_all(int fd, const void* data, size_t len, off_t at) {
    const auto* p = static_cast<const char*>(data);
    while (len > 0) {
        const ssize_t n = ::pwrite(fd, p, len, at);
        if (n < 0) {
            // Interrupted writes are retried; short writes advance the offset and continue.
            if (errno == EINTR) continue;
            return fail_errno(errno, "write the answer");
        }
        p += n;
        at += n;
        len -= static_cast<size_t>(n);
    }
    return {};
}

// Copies `len` bytes at `at` of the answer, `what` of it, into `data`.
Result<void> read_at(const Source& in, void* data, size_t len, uint64_t at, std::string_view what) {
    if (in.fd < 0) {
        // Tests at first, so size minus at cannot wrap around.
        if (at > in.bytes.size() || len > in.bytes.size() - at)
            return fail("malformed answer: it ends early, within {}", what);
        if (len) std::memcpy(data, in.bytes.data() + at, len);
        return {};
    }
    auto* p = static_cast<char*>(data);
    while (len > 0) {
        const ssize_t n = ::pread(in.fd, p, len, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno, fmt::format("read {} of the answer", what));
        }
        // End of file before len bytes means the answer was truncated.
        if (n == 0) return fail("malformed answer: it ends early, within {}", what);
        p += n;
        at += static_cast<uint64_t>(n);
        len -= static_cast<size_t>(n);
    }
    return {};
}

// The records of the answer, and where its buffers begin and end.
struct Opened {
    std::string records;
    uint64_t buffers_at = 0;
    uint64_t end = 0;
};

Result<Opened> open_answer(const Source& in) {
    Opened o;
    if (in.fd < 0) {
        o.end = in.bytes.size();
    } else {
        struct stat st {};
        if (::fstat(in.fd, &st) != 0) return fail_errno(errno, "read the size of the answer");
        o.end = static_cast<uint64_t>(st.st_size);
    }
    uint64_t n = 0;
    if (o.end < sizeof n) return fail("malformed answer: no length");
    if (auto r = read_at(in, &n, sizeof n, 0, "its length"); !r) return std::unexpected(std::move(r.error()));
    // Checked before the resize, so a bogus length cannot allocate more than the answer holds.
    if (n > o.end - sizeof n) return fail("malformed answer: records past its end");
    o.records.resize(static_cast<size_t>(n));
    if (auto r = read_at(in, o.records.data(), o.records.size(), sizeof n, "its records"); !r)
        return std::unexpected(std::move(r.error()));
    // Buffers start just past the length word and the records.
    o.buffers_at = sizeof n + n;
    return o;
}

void put_fields(Writer& w, const std::vector<MetadataField>& fields) {
    // A u64 count of key/value pairs; read_metadata sizes each pair at 16 bytes at least, two
    // empty strings.
    w.num<uint64_t>(fields.size());
    for (const auto& f : fields) {
        w.str(f.key);
        w.str(f.value);
    }
}

}  // namespace

Encoded encode(const PdfMetadata& m) {
    Encoded e;
    Writer w(e.records);
    // Field order must match read_metadata exactly. Metadata carries no buffers, which is why the
    // reader rejects bytes after the records.
    put_fields(w, m.info);
    w.opt(m.xmp_raw);
    w.opt(m.id_original);
    w.opt(m.id_modified);
    w.opt(m.pdf_version);
    w.num<uint32_t>(m.page_count);
    w.num<uint8_t>(m.encrypted);
    w.num<uint8_t>(m.linearized);
    return e;
}

Encoded encode(const std::vector<EmbeddedObject>& objects) {
    Encoded e;
    // Each buffer once, by identity: occurrences of one stream share theirs.
    std::map<const uint8_t*, uint64_t> index;
    std::vector<uint64_t> refs;
    refs.reserve(objects.size());
    for (const auto& o : objects) {
        if (o.bytes.empty()) {
            // Reference 0 means no bytes; other references are a buffer index plus one.
            refs.push_back(0);
            continue;
        }
        // For objects A, B, and C sharing A's data pointer, buffers become [A, B] and refs 1, 2,
        // 1.
        auto [it, fresh] = index.try_emplace(o.bytes.data(), e.buffers.size());
        if (fresh) e.buffers.push_back(o.bytes);
        refs.push_back(it->second + 1);
    }
    Writer w(e.records);
    w.num<uint64_t>(e.buffers.size());
    for (const auto& b : e.buffers) w.num<uint64_t>(b.size());
    w.num<uint64_t>(objects.size());
    for (size_t i = 0; i < objects.size(); ++i) {
        const auto& o = objects[i];
        w.num<uint8_t>(static_cast<uint8_t>(o.kind));
        w.str(o.label);
        w.str(o.sha256);
        w.str(o.media_type);
        w.num<uint64_t>(refs[i]);
        w.opt(o.filename);
        w.opt(o.page_index);
        w.num<uint64_t>(o.size_bytes);
        w.num<uint32_t>(o.sequence_in_parent);
    }
    return e;
}

uint64_t Encoded::size() const {
    // Equals the length that to_string and to_memfd produce: the length word, the records and
    // every buffer.
    uint64_t n = sizeof(uint64_t) + records.size();
    for (const auto& b : buffers) n += b.size();
    return n;
}

std::string to_string(const Encoded& e) {
    std::string out;
    out.reserve(static_cast<size_t>(e.size()));
    const uint64_t n = e.records.size();
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
    out += e.records;
    for (const auto& b : e.buffers) out.append(reinterpret_cast<const char*>(b.data()), b.size());
    return out;
}

Result<int> to_memfd(const Encoded& e) {
    const int fd = ::memfd_create("torvanel-objects", MFD_CLOEXEC);
    if (fd < 0) return fail_errno(errno, "memfd_create");
    auto put = [&]() -> Result<void> {
        const uint64_t n = e.records.size();
        off_t at = 0;
        if (auto r = pwrite_all(fd, &n, sizeof n, at); !r) return r;
        at += sizeof n;
        if (auto r = pwrite_all(fd, e.records.data(), e.records.size(), at); !r) return r;
        at += static_cast<off_t>(e.records.size());
        for (const auto& b : e.buffers) {
            if (auto r = pwrite_all(fd, b.data(), b.size(), at); !r) return r;
            at += static_cast<off_t>(b.size());
        }
        return {};
    };
    if (auto r = put(); !r) {
        ::close(fd);
        return std::unexpected(std::move(r.error()));
    }
    return fd;
}

Result<PdfMetadata> read_metadata(Source in) {
    auto opened = open_answer(in);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (opened->buffers_at != opened->end) return fail("malformed answer: bytes after the records");
    Reader r(opened->records);
    PdfMetadata m;
    const uint64_t n = r.count(2 * sizeof(uint64_t));
    m.info.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n && r.ok(); ++i) {
        MetadataField f;
        f.key = r.str();
        f.value = r.str();
        m.info.push_back(std::move(f));
    }
    m.xmp_raw = r.opt_str();
    m.id_original = r.opt_str();
    m.id_modified = r.opt_str();
    m.pdf_version = r.opt_str();
    m.page_count = r.num<uint32_t>();
    m.encrypted = r.flag();
    m.linearized = r.flag();
    if (!r.done()) return fail("malformed answer: metadata records");
    return m;
}

Result<std::vector<EmbeddedObject>> read_embedded(Source in) {
    auto opened = open_answer(in);
    if (!opened) return std::unexpected(std::move(opened.error()));
    Reader r(opened->records);
    const uint64_t buffers = r.count(sizeof(uint64_t));
    std::vector<uint64_t> sizes;
    sizes.reserve(static_cast<size_t>(buffers));
    uint64_t total = 0;
    for (uint64_t i = 0; i < buffers && r.ok(); ++i) {
        sizes.push_back(r.num<uint64_t>());
        // open_answer keeps buffers_at at or below end and total never passes the space left, so
        // this subtraction cannot wrap.
        if (sizes.back() > opened->end - opened->buffers_at - total) return fail("malformed answer: buffers past its end");
        total += sizes.back();
    }
    // The buffer sizes must account for every byte up to the end of the answer.
    if (r.ok() && opened->buffers_at + total != opened->end) return fail("malformed answer: bytes after the buffers");
    // The smallest object record: kind, three empty strings, buffer,
    // two absent options, size and sequence.
    constexpr size_t kMinObject = 1 + 3 * 8 + 8 + 2 + 8 + 4;
    const uint64_t n = r.count(kMinObject);
    std::vector<EmbeddedObject> out;
    out.reserve(static_cast<size_t>(n));
    std::vector<uint64_t> refs;
    refs.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n && r.ok(); ++i) {
        EmbeddedObject o;
        const auto kind = r.num<uint8_t>();
        // Kinds past Unsupported fail the reader; the cast below then only stores a value that
        // done() will reject.
        if (kind > static_cast<uint8_t>(EmbeddedKind::Unsupported)) r.bad();
        o.kind = static_cast<EmbeddedKind>(kind);
        o.label = r.str();
        o.sha256 = r.str();
        o.media_type = r.str();
        refs.push_back(r.num<uint64_t>());
        // A reference may equal the buffer count because references are one-based, with 0 for no
        // bytes.
        if (refs.back() > buffers) r.bad();
        o.filename = r.opt_str();
        o.page_index = r.opt_u32();
        o.size_bytes = r.num<uint64_t>();
        o.sequence_in_parent = r.num<uint32_t>();
        out.push_back(std::move(o));
    }
    if (!r.done()) return fail("malformed answer: embedded-object records");
    // Each buffer read once, straight into the vector that keeps it.
    std::vector<SharedBytes> held;
    held.reserve(sizes.size());
    uint64_t at = opened->buffers_at;
    for (const uint64_t size : sizes) {
        // Buffers are read only after every record is validated, so a malformed record allocates
        // no buffer memory.
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        if (auto ok = read_at(in, bytes.data(), bytes.size(), at, fmt::format("buffer {}", held.size() + 1)); !ok)
            return std::unexpected(std::move(ok.error()));
        at += size;
        held.emplace_back(std::move(bytes));
    }
    for (size_t i = 0; i < out.size(); ++i)
        if (refs[i] > 0) out[i].bytes = held[static_cast<size_t>(refs[i] - 1)];
    return out;
}

}  // namespace object_wire
