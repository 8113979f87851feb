// The PDF object reader through the renderer process: its answers are the
// reader's own, byte for byte and with shared buffers still shared; answers
// that do not hold together are refused; a PDF that runs qpdf out of memory
// or out of time fails its read alone, and the next read works.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "app/core/embedded.hpp"
#include "app/core/metadata.hpp"
#include "app/core/pdf_render.hpp"
#include "app/renderer/object_wire.hpp"
#include "hostile_pdf.hpp"
#include "pdf_fixtures.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;

namespace {

using pdf_fixtures::Builder;

// Borrows the string's bytes without copying; the span is valid only while s lives, which holds
// for a temporary used within the same call expression.
std::span<const uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Starts a new renderer handle through init_pdfium on each call; a failure throws with the full
// error text.
std::shared_ptr<PdfiumHandle> handle() {
    auto h = pdf_render::init_pdfium();
    if (!h) throw std::runtime_error(h.error().full());
    return *h;
}

// saved is initialised before the constructor body runs, so it holds the limits in force before
// set_limits; the destructor restores them, so one test's ceilings do not reach later tests.
struct ScopedLimits {
    pdf_render::detail::Limits saved = pdf_render::detail::limits();
    explicit ScopedLimits(pdf_render::detail::Limits l) { pdf_render::detail::set_limits(l); }
    ~ScopedLimits() { pdf_render::detail::set_limits(saved); }
};

QPDFObjectHandle str(const std::string& s) { return QPDFObjectHandle::newString(s); }

// What is hard to carry: a NUL inside an information string, an XMP packet
// with invalid UTF-8 and a NUL, both identifiers, one image drawn on two
// pages, images of every kind, and attachments of every byte value, empty
// and compressed.
std::string rich_pdf() {
    Builder b;
    auto p0 = b.add_page();
    auto p1 = b.add_page();
    auto shared = b.image(pdf_fixtures::make_jpeg(10, 10), QPDFObjectHandle::newName("/DCTDecode"), 10, 10);
    b.draw(p0, "Im0", shared);
    b.draw(p1, "Im0", shared);
    b.draw(p1, "Im1", b.image("jpx-tagged bytes", QPDFObjectHandle::newName("/JPXDecode"), 2, 2));
    b.draw(p1, "Im2", b.image(pdf_fixtures::flate(std::string(12, 'p')), QPDFObjectHandle::newName("/FlateDecode"), 2, 2));
    // An explicit length of 8 is needed because a char pointer alone would end at the NUL after
    // Case.
    b.info().replaceKey("/Title", str(std::string("Case\0 17", 8)));
    // Stored as UTF-16BE; the test expects it back as UTF-8.
    b.info().replaceKey("/Author", str(pdf_fixtures::utf16be(u"Ad\u00e4 Examiner")));
    // A single byte 0x93 before nancial, which the test expects read as U+FB01, so the reader must
    // map this byte through the PDF text encoding rather than take it as UTF-8.
    b.info().replaceKey("/Subject", str("\x93nancial"));
    std::string xmp = "<?xpacket begin=\"\"?><x:xmpmeta>\xff\xc0 bad ";
    // The NUL is appended as a character because a string literal would stop at it.
    xmp += '\0';
    xmp += " nul</x:xmpmeta><?xpacket end=\"w\"?>";
    b.set_xmp(xmp, false);
    // Each byte value from 0 to 255 exactly once, in order.
    std::string every(256, '\0');
    for (int i = 0; i < 256; ++i) every[i] = static_cast<char>(i);
    auto names = QPDFObjectHandle::newArray();
    // Appends a key and its file specification to the flat name-tree array; the a-, b- and c-
    // prefixes keep keys in the sorted order name trees require and fix the order the test
    // indexes.
    auto add = [&](const std::string& name, QPDFObjectHandle file) {
        names.appendItem(str(name));
        names.appendItem(b.filespec(std::nullopt, str(name), file));
    };
    add("a-every-byte.bin", b.embedded_file(every));
    add("b-empty.txt", b.embedded_file(""));
    add("c-notes.txt", b.embedded_file(pdf_fixtures::flate("compressed notes\n"), true));
    auto leaf = QPDFObjectHandle::newDictionary();
    leaf.replaceKey("/Names", names);
    b.set_embedded_files(leaf);
    return b.write();
}

// The first info entry with this key, or nullopt when there is none, so a missing field shows up
// as a failed comparison.
std::optional<std::string> field(const PdfMetadata& m, const std::string& key) {
    for (const auto& f : m.info)
        if (f.key == key) return f.value;
    return std::nullopt;
}

std::string text(const SharedBytes& b) { return std::string(b.begin(), b.end()); }

// The bytes of the memfd `fd`.
std::string contents(int fd) {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

// Owns a descriptor and closes it when destroyed; the string form creates and fills a memfd, and
// the int form adopts one, such as the result of to_memfd.
struct Memfd {
    int fd = -1;
    explicit Memfd(const std::string& bytes) : fd(::memfd_create("test-answer", MFD_CLOEXEC)) {
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    explicit Memfd(int f) : fd(f) {}
    ~Memfd() { ::close(fd); }
};

}  // namespace

TEST(PdfObjectReader, AnswersAreTheReadersOwn) {
    auto h = handle();
    const std::string pdf = rich_pdf();

    // The renderer's answer is compared with read_metadata run on the same bytes in this process.
    auto m = metadata::try_extract(*h, as_bytes(pdf), EvidenceKind::Pdf);
    ASSERT_TRUE(m) << m.error().full();
    ASSERT_TRUE(m->pdf());
    const auto here = pdf_objects::read_metadata(as_bytes(pdf));
    ASSERT_TRUE(here);
    EXPECT_EQ(*m->pdf(), *here);
    EXPECT_EQ(field(*m->pdf(), "Title"), std::string("Case\0 17", 8));
    EXPECT_EQ(field(*m->pdf(), "Author"), "Ad\u00e4 Examiner");
    EXPECT_EQ(field(*m->pdf(), "Subject"), "\ufb01nancial");
    ASSERT_TRUE(m->pdf()->xmp_raw);
    // Each invalid byte of the XMP packet must come back as U+FFFD, with the NUL kept.
    EXPECT_NE(m->pdf()->xmp_raw->find("\ufffd\ufffd bad " + std::string(1, '\0') + " nul"), std::string::npos)
        << *m->pdf()->xmp_raw;
    EXPECT_TRUE(m->pdf()->id_original && m->pdf()->id_modified);
    EXPECT_EQ(m->pdf()->page_count, 2u);

    auto objs = embedded::try_extract_from_pdf(*h, as_bytes(pdf));
    ASSERT_TRUE(objs) << objs.error().full();
    const auto local = pdf_objects::read_embedded(as_bytes(pdf));
    // Seven objects: the image on page 0, the same image on page 1, the JPX and Flate images, then
    // the three attachments in name-tree order.
    ASSERT_EQ(objs->size(), 7u);
    EXPECT_EQ(*objs, local);
    const auto& o = *objs;
    EXPECT_EQ(o[0].page_index, 0u);
    EXPECT_EQ(o[1].page_index, 1u);
    EXPECT_EQ(o[2].label, "JPEG 2000 image");
    // The Flate image is reported as Unsupported without bytes, yet with the size the local reader
    // computed.
    EXPECT_EQ(o[3].kind, EmbeddedKind::Unsupported);
    EXPECT_TRUE(o[3].bytes.empty());
    EXPECT_EQ(o[3].size_bytes, local[3].size_bytes);
    EXPECT_EQ(o[4].filename, "a-every-byte.bin");
    EXPECT_EQ(o[4].bytes.size(), 256u);
    EXPECT_EQ(o[4].sha256, sha256_hex(o[4].bytes));
    EXPECT_EQ(o[5].kind, EmbeddedKind::Attachment);
    // The empty attachment is still an Attachment, with no bytes.
    EXPECT_TRUE(o[5].bytes.empty());
    EXPECT_EQ(text(o[6].bytes), "compressed notes\n");
    // One stream drawn on two pages arrives as one buffer, as the reader
    // holds it; other streams keep their own.
    EXPECT_TRUE(o[0].bytes.shares_with(o[1].bytes));
    // The local reader shares as well, so the channel keeps existing sharing rather than creating
    // it.
    EXPECT_TRUE(local[0].bytes.shares_with(local[1].bytes));
    EXPECT_FALSE(o[0].bytes.shares_with(o[2].bytes));
}

TEST(PdfObjectReader, LargeAnswersArriveWholeThroughTheirMemfd) {
    auto h = handle();
    // Three attachments of 1.5 MiB each, past what travels inline.
    Builder b;
    b.add_page();
    auto names = QPDFObjectHandle::newArray();
    std::vector<std::string> files;
    uint32_t x = 7;
    for (int i = 0; i < 3; ++i) {
        // 3 << 19 is 1,572,864 bytes, 1.5 MiB per file.
        std::string file(3 << 19, '\0');
        // The top byte of each step of a 32-bit linear congruential sequence seeded with 7,
        // wrapping by unsigned overflow: repeatable, and different in each file, so a chunk put in
        // the wrong place is caught.
        for (char& c : file) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
        names.appendItem(str(fmt::format("big-{}.bin", i)));
        names.appendItem(b.filespec(std::nullopt, str(fmt::format("big-{}.bin", i)), b.embedded_file(file)));
        files.push_back(std::move(file));
    }
    auto leaf = QPDFObjectHandle::newDictionary();
    leaf.replaceKey("/Names", names);
    b.set_embedded_files(leaf);
    const std::string pdf = b.write();
    // Guards the premise: the encoded answer must exceed kInlineBytes, so the request below really
    // goes through a memfd.
    ASSERT_GT(object_wire::encode(pdf_objects::read_embedded(as_bytes(pdf))).size(), object_wire::kInlineBytes);
    auto objs = embedded::try_extract_from_pdf(*h, as_bytes(pdf));
    ASSERT_TRUE(objs) << objs.error().full();
    EXPECT_EQ(*objs, pdf_objects::read_embedded(as_bytes(pdf)));
    ASSERT_EQ(objs->size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(text((*objs)[i].bytes), files[i]) << i;
}

TEST(PdfObjectReader, AnswersThatDoNotHoldTogetherAreRefused) {
    const std::string pdf = rich_pdf();
    const auto m = pdf_objects::read_metadata(as_bytes(pdf));
    const auto objs = pdf_objects::read_embedded(as_bytes(pdf));
    ASSERT_TRUE(m);
    for (const bool embedded : {false, true}) {
        const auto encoded = embedded ? object_wire::encode(objs) : object_wire::encode(*m);
        auto fd = object_wire::to_memfd(encoded);
        ASSERT_TRUE(fd) << fd.error().full();
        // The temporary Memfd adopts the descriptor and closes it once contents has read it.
        const std::string whole = contents(Memfd(*fd).fd);
        EXPECT_EQ(whole, object_wire::to_string(encoded));
        EXPECT_EQ(whole.size(), encoded.size());
        // Read inline and from a memfd: both must agree.
        auto read = [&](const std::string& bytes) -> std::optional<std::string> {
            Memfd f(bytes);
            std::optional<std::string> errs[2];
            for (const object_wire::Source in : {object_wire::Source{bytes}, object_wire::Source{{}, f.fd}}) {
                // errs[0] holds the inline result and errs[1] the memfd result.
                auto& err = errs[in.fd >= 0];
                if (embedded) {
                    auto r = object_wire::read_embedded(in);
                    if (r) EXPECT_EQ(*r, objs);
                    else err = r.error().full();
                } else {
                    auto r = object_wire::read_metadata(in);
                    if (r) EXPECT_EQ(*r, *m);
                    else err = r.error().full();
                }
            }
            EXPECT_EQ(errs[0], errs[1]);
            return errs[0];
        };
        EXPECT_EQ(read(whole), std::nullopt);
        // The answer starts with a 64-bit length of the records in native byte order, then the
        // records, then the buffers, which stay untouched below.
        uint64_t records = 0;
        std::memcpy(&records, whole.data(), sizeof records);
        const std::string buffers = whole.substr(sizeof records + records);
        // Records cut anywhere, announced at the length they were cut to.
        for (uint64_t n = 0; n < records; ++n) {
            std::string cut(reinterpret_cast<const char*>(&n), sizeof n);
            cut += whole.substr(sizeof records, n) + buffers;
            const auto err = read(cut);
            ASSERT_TRUE(err) << embedded << " records cut to " << n;
            EXPECT_TRUE(err->starts_with("malformed answer: ")) << *err;
        }
        // The file cut short, or with a byte too many.
        for (const std::string& bad : {whole.substr(0, whole.size() - 1), whole + "x", whole.substr(0, 7)})
            EXPECT_TRUE(read(bad)) << embedded << " " << bad.size() << " of " << whole.size();
    }
}

TEST(PdfObjectReader, HostileObjectStreamMeetsTheCeilingAndTheNextReads) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the renderer has no memory ceiling under the address sanitizer";
#endif
    // A small ceiling: the 64 GiB object stream meets it soon.
    pdf_render::detail::Limits l;
    // 256 << 20 is 268,435,456 bytes, the 256 MiB named in the expected error.
    l.memory_bytes = 256u << 20;
    ScopedLimits limits(l);
    auto h = handle();
    const std::string hostile = hostile_pdf::nested_object_stream();
    const std::string good = rich_pdf();
    // The renderer's process id before the hostile reads, to show that a failure ends the request,
    // not the process.
    const pid_t pid = pdf_render::detail::renderer_pid(*h);
    const std::string cause = "PDF object reader failed: out of memory within the renderer's ceiling of 256 MiB";
    for (const bool embedded : {false, true}) {
        const auto t0 = std::chrono::steady_clock::now();
        std::optional<Error> err;
        if (embedded) {
            auto r = embedded::try_extract_from_pdf(*h, as_bytes(hostile));
            if (!r) err = r.error();
        } else {
            auto r = metadata::try_extract(*h, as_bytes(hostile), EvidenceKind::Pdf);
            if (!r) err = r.error();
        }
        // The elapsed time is only printed; no bound is asserted on it.
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%s of the hostile object stream: %.2f s\n", embedded ? "embedded objects" : "metadata", secs);
        ASSERT_TRUE(err) << embedded;
        EXPECT_EQ(err->full(), cause);
        // The renderer lives on and reads the next PDF whole.
        EXPECT_EQ(pdf_render::detail::renderer_pid(*h), pid);
        // A good PDF read right after must equal the in-process reading and still give all seven
        // objects.
        auto m = metadata::try_extract(*h, as_bytes(good), EvidenceKind::Pdf);
        ASSERT_TRUE(m && m->pdf()) << (m ? "none" : m.error().full());
        EXPECT_EQ(*m->pdf(), *pdf_objects::read_metadata(as_bytes(good)));
        auto objs = embedded::try_extract_from_pdf(*h, as_bytes(good));
        ASSERT_TRUE(objs) << objs.error().full();
        EXPECT_EQ(objs->size(), 7u);
    }
    // The forms that never fail give what an unreadable PDF gives.
    EXPECT_EQ(metadata::extract(*h, as_bytes(hostile), EvidenceKind::Pdf).kind(), "none");
    EXPECT_TRUE(embedded::extract_from_pdf(*h, as_bytes(hostile)).empty());
}

TEST(PdfObjectReader, AReadPastItsTimeLimitEndsTheRendererAndTheNextReads) {
    pdf_render::detail::Limits l;
    // A one-second limit on object requests only; page_count below is another kind of request.
    l.objects_request = 1s;
    ScopedLimits limits(l);
    auto h = handle();
    const std::string hostile = hostile_pdf::nested_object_stream();
    const pid_t pid = pdf_render::detail::renderer_pid(*h);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = metadata::try_extract(*h, as_bytes(hostile), EvidenceKind::Pdf);
    const auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "PDF renderer stopped: no answer within 1 s");
    EXPECT_EQ(r.error().kind(), Error::Kind::timeout);
    // The caller waited out at least the whole limit before the renderer was stopped.
    EXPECT_GE(waited, 1s);
    // -1 once the timed-out renderer has been ended and none is running.
    EXPECT_EQ(pdf_render::detail::renderer_pid(*h), -1);
    // Other requests keep their own limit, and the next read works in a new renderer.
    auto n = pdf_render::page_count(*h, as_bytes(rich_pdf()));
    ASSERT_TRUE(n) << n.error().full();
    EXPECT_EQ(*n, 2u);
    // A different pid: the next request started a new renderer process.
    EXPECT_NE(pdf_render::detail::renderer_pid(*h), pid);
    auto objs = embedded::try_extract_from_pdf(*h, as_bytes(rich_pdf()));
    ASSERT_TRUE(objs) << objs.error().full();
    EXPECT_EQ(objs->size(), 7u);
}
