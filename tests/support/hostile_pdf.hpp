#pragma once
// Hostile PDFs for the renderer tests: a stream filtered [/FlateDecode
// /FlateDecode] whose inner layer expands to `expanded` bytes (64 GiB by
// default) while the file stays small. Built without expanding anything:
// full-flush deflate chunks of zeros are byte-identical, so the inner layer
// is one chunk repeated, and the outer layer compresses that repetition the
// same way.

#include <zlib.h>

#include <algorithm>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace hostile_pdf {

namespace detail {

// Deflates `data` on `z` and flushes with `flush`; the output appended to `out`.
inline void deflate_into(z_stream& z, const std::string& data, int flush, std::string& out) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    char buf[1 << 16];
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        const int rc = ::deflate(&z, flush);
        if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
        out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0 || z.avail_in > 0);
}

// A zlib stream of `head` + `unit` x `count` + `tail`, with `unit` compressed
// once per `group` repetitions.
inline std::string zlib_repeated(const std::string& head, const std::string& unit, uint64_t count,
                                 const std::string& tail, uint64_t group) {
    z_stream z{};
    if (::deflateInit(&z, 9) != Z_OK) throw std::runtime_error("deflateInit failed");
    std::string out;
    deflate_into(z, head, Z_FULL_FLUSH, out);
    std::string block;
    for (uint64_t i = 0; i < group; ++i) block += unit;
    std::string once, twice;
    deflate_into(z, block, Z_FULL_FLUSH, once);
    deflate_into(z, block, Z_FULL_FLUSH, twice);
    if (once != twice) throw std::runtime_error("full-flush chunks differ");
    const uint64_t reps = count / group;
    if (reps < 2) throw std::runtime_error("too few repetitions");
    uLong adler = ::adler32(1, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size()));
    const uLong block_adler = ::adler32(1, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size()));
    out += once;
    out += twice;
    for (uint64_t i = 0; i < reps; ++i) {
        if (i >= 2) out += once;
        adler = ::adler32_combine(adler, block_adler, static_cast<z_off_t>(block.size()));
    }
    std::string rest;
    for (uint64_t i = 0; i < count % group; ++i) rest += unit;
    rest += tail;
    std::string end;
    deflate_into(z, rest, Z_FINISH, end);
    ::deflateEnd(&z);
    // Our own trailer: the stream's own one covers only what went through it.
    adler = ::adler32(adler, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(rest.size()));
    end.resize(end.size() - 4);
    out += end;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((adler >> shift) & 0xFF));
    return out;
}

// Two Flate layers over `head` followed by zeros up to `expanded` bytes.
inline std::string nested_flate(const std::string& head, uint64_t expanded) {
    constexpr uint64_t kUnit = 1 << 20;
    if (expanded < 4 * kUnit || head.size() >= kUnit) throw std::runtime_error("bad size");
    // Inner layer: the head padded to one unit, then units of zeros.
    const std::string first = head + std::string(kUnit - head.size(), '\0');
    z_stream z{};
    if (::deflateInit(&z, 9) != Z_OK) throw std::runtime_error("deflateInit failed");
    std::string inner_head, zero_chunk, again;
    deflate_into(z, first, Z_FULL_FLUSH, inner_head);
    const std::string zeros(kUnit, '\0');
    deflate_into(z, zeros, Z_FULL_FLUSH, zero_chunk);
    deflate_into(z, zeros, Z_FULL_FLUSH, again);
    ::deflateEnd(&z);
    if (zero_chunk != again) throw std::runtime_error("full-flush chunks differ");
    const uint64_t units = expanded / kUnit;
    // Adler-32 of the whole inner text: zeros leave the low half alone.
    uLong adler = ::adler32(1, reinterpret_cast<const Bytef*>(first.data()), static_cast<uInt>(first.size()));
    const uint64_t zero_bytes = (units - 1) * kUnit;
    const uint64_t a = adler & 0xFFFF, b = (adler >> 16) & 0xFFFF;
    adler = static_cast<uLong>((((b + (zero_bytes % 65521) * a) % 65521) << 16) | a);
    std::string tail = "\x03\x00";  // an empty final block
    tail.resize(2);
    for (int shift = 24; shift >= 0; shift -= 8) tail.push_back(static_cast<char>((adler >> shift) & 0xFF));
    // The inner stream is inner_head + zero_chunk x (units - 1) + tail.
    const uint64_t count = units - 1;
    return zlib_repeated(inner_head, zero_chunk, count, tail, std::min<uint64_t>(4096, count / 2));
}

inline std::string object(int n, const std::string& body) { return std::to_string(n) + " 0 obj\n" + body + "\nendobj\n"; }

// A classic PDF of the objects 1..n with an xref table; `trailer` is added
// to the trailer dictionary after /Size.
inline std::string with_xref(const std::vector<std::string>& bodies, const std::string& trailer) {
    std::string out = "%PDF-1.7\n";
    char line[32];
    std::string xref = "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t i = 0; i < bodies.size(); ++i) {
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", out.size());
        xref += line;
        out += object(static_cast<int>(i + 1), bodies[i]);
    }
    const size_t at = out.size();
    out += xref + "trailer\n<< /Size " + std::to_string(bodies.size() + 1) + " " + trailer + " >>\nstartxref\n" +
           std::to_string(at) + "\n%%EOF\n";
    return out;
}

}  // namespace detail

inline constexpr uint64_t kDefaultExpansion = uint64_t{64} << 30;

// A blank page titled "Slow" with `count` attachments that each decode
// (nested Flate) to 1 GiB: reading its embedded objects takes seconds up to
// the reader's cap, while PDFium opens and draws the page at once.
inline std::string attachment_bombs(int count = 12) {
    const std::string bomb = detail::nested_flate("", uint64_t{1} << 30);
    std::vector<std::string> objs = {
        "<< /Type /Catalog /Pages 2 0 R /Names << /EmbeddedFiles 4 0 R >> >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>",
        "",
    };
    std::string names;
    for (int i = 0; i < count; ++i) {
        const size_t spec = objs.size() + 1;
        char name[32];
        std::snprintf(name, sizeof name, "bomb-%02d.bin", i);
        names += "(" + std::string(name) + ") " + std::to_string(spec) + " 0 R ";
        objs.push_back("<< /Type /Filespec /F (" + std::string(name) + ") /EF << /F " + std::to_string(spec + 1) +
                       " 0 R >> >>");
        objs.push_back("<< /Type /EmbeddedFile /Filter [/FlateDecode /FlateDecode] /Length " +
                       std::to_string(bomb.size()) + " >>\nstream\n" + bomb + "\nendstream");
    }
    objs[3] = "<< /Names [" + names + "] >>";
    return detail::with_xref(objs, "/Root 1 0 R /Info << /Title (Slow) >>");
}

// A one-page PDF whose page content stream is nested Flate.
inline std::string nested_content_stream(uint64_t expanded = kDefaultExpansion) {
    const std::string data = detail::nested_flate("BT /F1 12 Tf 72 700 Td (Hi) Tj ET\n", expanded);
    return detail::with_xref(
        {
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
            "<< /Length " + std::to_string(data.size()) + " /Filter [/FlateDecode /FlateDecode] >>\nstream\n" + data +
                "\nendstream",
        },
        "/Root 1 0 R");
}

// A PDF whose catalog, page tree and page sit in a nested-Flate object
// stream, found through an xref stream: loading it expands the stream.
inline std::string nested_object_stream(uint64_t expanded = kDefaultExpansion) {
    const std::string o1 = "<< /Type /Catalog /Pages 2 0 R >>";
    const std::string o2 = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
    const std::string o3 = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>";
    const std::string index =
        "1 0 2 " + std::to_string(o1.size() + 1) + " 3 " + std::to_string(o1.size() + o2.size() + 2) + " ";
    const std::string data = detail::nested_flate(index + o1 + " " + o2 + " " + o3 + " ", expanded);
    std::string out = "%PDF-1.7\n";
    const size_t at4 = out.size();
    out += detail::object(4, "<< /Type /ObjStm /N 3 /First " + std::to_string(index.size()) + " /Length " +
                                 std::to_string(data.size()) + " /Filter [/FlateDecode /FlateDecode] >>\nstream\n" +
                                 data + "\nendstream");
    const size_t at5 = out.size();
    // Rows of the xref stream: type (1 byte), field 2 (4 bytes), field 3 (2 bytes).
    std::string rows;
    auto row = [&](int type, uint32_t f2, uint16_t f3) {
        rows.push_back(static_cast<char>(type));
        for (int s = 24; s >= 0; s -= 8) rows.push_back(static_cast<char>((f2 >> s) & 0xFF));
        rows.push_back(static_cast<char>(f3 >> 8));
        rows.push_back(static_cast<char>(f3 & 0xFF));
    };
    row(0, 0, 65535);
    row(2, 4, 0);
    row(2, 4, 1);
    row(2, 4, 2);
    row(1, static_cast<uint32_t>(at4), 0);
    row(1, static_cast<uint32_t>(at5), 0);
    out += detail::object(5, "<< /Type /XRef /Size 6 /W [1 4 2] /Root 1 0 R /Length " + std::to_string(rows.size()) +
                                 " >>\nstream\n" + rows + "\nendstream");
    out += "startxref\n" + std::to_string(at5) + "\n%%EOF\n";
    return out;
}

}  // namespace hostile_pdf
