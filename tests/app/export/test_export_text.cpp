// The formats' names, the number and time forms, the escapes, and the text
// writers (plain text, CSV, hOCR, JSON) on results of the real engine, each
// file read back by a reader of its own format.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "export_fixtures.hpp"
#include "base/files.hpp"
#include "base/kept_files.hpp"

namespace fs = std::filesystem;
using test_support::read_csv;
using namespace view_export;
using export_fixtures::recognised;
using test_support::read_file;
using test_support::run_command;
using test_support::TempDir;

namespace {

// Returns s with its path replaced; s is taken by value, so the caller's copy keeps its own path.
SourceFile with_path(SourceFile s, fs::path p) {
    s.path = std::move(p);
    return s;
}

// The file as Python's json module reads it, dumped back in its key order.
nlohmann::ordered_json read_json(const fs::path& p) {
    // A second, independent parser reads the file, so it must be valid JSON to more than the
    // writer's own library. Python keeps object keys in file order and json.dumps writes them back
    // in that order, so the parsed ordered_json keeps the file's key order.
    const auto r = run_command({"python3", "-c",
                                "import json,sys\n"
                                "print(json.dumps(json.load(open(sys.argv[1], encoding='utf-8'))))\n",
                                p.string()});
    // A non-zero exit means Python rejected the file, and its error text is shown; empty output
    // would then also make the parse below throw.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return nlohmann::ordered_json::parse(r.out);
}

void expect_well_formed_xml(const fs::path& p) {
    // With --noout, xmllint only parses and sets its exit code, so the hOCR output must be strict
    // well-formed XML, not just HTML a browser would tolerate.
    const auto r = run_command({"xmllint", "--noout", p.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// Collects an object's keys in their stored order, so key-order checks compare whole sequences.
std::vector<std::string> keys(const nlohmann::ordered_json& o) {
    std::vector<std::string> out;
    for (const auto& [k, v] : o.items()) out.push_back(k);
    return out;
}

// Builds a page with one line per text. Lines are numbered from 1, have confidence 90, and have a
// box at x 10 and y 20 times the line number, 100 wide and 18 high, so the second line's box is
// 10, 40, 100, 18. Words with the given confidences, each with text "w" and an empty box, go on
// the first line only; with no texts there are no lines and the confidences are dropped.
OcrPageResult page_with(std::vector<std::string> texts, std::vector<float> word_conf = {}) {
    OcrPageResult r;
    uint32_t n = 0;
    for (auto& t : texts) {
        TextLine l;
        l.text = std::move(t);
        // Pre-increment, so the first line is numbered 1 and its box sits at y 20 rather than 0.
        l.line_number = ++n;
        l.confidence = 90;
        l.bbox = {10, 20 * n, 100, 18};
        r.lines.push_back(std::move(l));
    }
    if (!r.lines.empty())
        for (float c : word_conf) r.lines[0].words.push_back({"w", {}, c});
    return r;
}

}  // namespace

// Each row pins one format's identifier, label, extension and two suggested names. The rows must
// follow kFormats's order, which the size check and the per-index comparison enforce.
TEST(ExportFormats, IdsLabelsExtensionsAndSuggestedNames) {
    struct Case {
        ExportFormat f;
        const char* id;
        const char* label;
        const char* ext;
        const char* single;  // suggested for scan-042.pdf
        const char* batch;   // for three sources
    };
    const Case cases[] = {
        {ExportFormat::PlainText, "txt", "Plain text", "txt", "scan-042.txt", "torvanel-ocr-batch.txt"},
        {ExportFormat::CsvSummary, "csv", "CSV summary", "csv", "scan-042.csv", "torvanel-ocr-batch.csv"},
        {ExportFormat::Json, "json", "JSON", "json", "scan-042.json", "torvanel-ocr-batch.json"},
        {ExportFormat::Hocr, "hocr", "hOCR", "hocr", "scan-042.hocr", "torvanel-ocr-batch.hocr"},
        {ExportFormat::EdrmXml, "edrm-xml", "EDRM XML", "xml", "scan-042.xml", "torvanel-ocr-batch.xml"},
        {ExportFormat::SearchablePdf, "searchable-pdf", "Searchable PDF", "pdf", "scan-042-searchable.pdf",
         "torvanel-ocr-batch-searchable.pdf"},
        {ExportFormat::SignedReport, "signed-report", "Signed forensic report", "pdf", "scan-042-report.pdf",
         "torvanel-ocr-batch-report.pdf"},
    };
    // A format added to kFormats without a row here fails this check instead of going untested.
    ASSERT_EQ(std::size(cases), kFormats.size());
    SourceFile one;
    one.path = "/cases/scan-042.pdf";
    // Three copies of one path still get the batch name, so the choice depends on how many sources
    // there are, not on whether their names differ.
    const std::vector<SourceFile> three(3, one);
    for (std::size_t i = 0; i < kFormats.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.id);
        EXPECT_EQ(kFormats[i], c.f);
        EXPECT_EQ(id(c.f), c.id);
        EXPECT_EQ(label(c.f), c.label);
        EXPECT_EQ(extension(c.f), c.ext);
        // One source gives its stem plus the format's extension. The two PDF formats add
        // -searchable or -report before .pdf, so no suggestion equals the source's own
        // scan-042.pdf.
        EXPECT_EQ(default_file_name(std::span(&one, 1), c.f), c.single);
        EXPECT_EQ(default_file_name(three, c.f), c.batch);
    }
    SourceFile bad;
    // A file name that is not valid UTF-8 falls back to a fixed generic name with the format's
    // extension, so those bytes never reach the suggestion.
    bad.path = fs::path(std::string("/cases/\xff\xfe.pdf"));
    EXPECT_EQ(default_file_name(std::span(&bad, 1), ExportFormat::PlainText), "torvanel-ocr.txt");
    SourceFile dots;
    dots.path = "/cases/archive.tar.gz";
    // Only the last extension is dropped: archive.tar.gz becomes archive.tar, then .json is added.
    EXPECT_EQ(default_file_name(std::span(&dots, 1), ExportFormat::Json), "archive.tar.json");
}

TEST(ExportFormats, ShortDigestsSizesFixedDecimalsAndTimes) {
    const std::string d64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    struct Sha {
        std::string in, want;
    };
    // A digest of up to 15 characters is shown whole. From 16 characters on, the first 10, an
    // ellipsis and the last 6 are shown, and 16 is the shortest length that gets shortened. An
    // empty digest stays empty.
    for (const auto& c : std::vector<Sha>{{d64, "0123456789\u2026abcdef"},
                                          {"0123456789abcde", "0123456789abcde"},
                                          {"0123456789abcdef", "0123456789\u2026abcdef"},
                                          {"", ""}}) {
        EXPECT_EQ(short_sha(c.in), c.want) << c.in;
    }
    EXPECT_EQ(short_sha(d64).size(), 10u + 3u + 6u);  // 17 characters, the ellipsis in 3 bytes

    struct Kb {
        uint64_t bytes;
        const char* want;
    };
    // Sizes are in units of 1024 bytes with one decimal: 1536 gives 1.5 and 1048576 gives 1024.0.
    // 256 bytes (0.25) shows as 0.2, and both 0 and 102 bytes show as 0.1, so none of these cases
    // reads 0.0.
    for (const auto& c : {Kb{0, "0.1"}, Kb{256, "0.2"}, Kb{1536, "1.5"}, Kb{102, "0.1"}, Kb{1024 * 1024, "1024.0"}})
        EXPECT_EQ(size_kb(c.bytes), c.want) << c.bytes;

    struct Fx {
        float v;
        int decimals;
        const char* want;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Ties round to even: 92.5 gives 92 and 93.5 gives 94, and 0.125 and 0.375, exact in binary,
    // give 0.12 and 0.38. NaN and the infinities print as NaN, inf and -inf whatever the number of
    // decimals.
    for (const auto& c : {Fx{92.5f, 0, "92"}, Fx{93.5f, 0, "94"}, Fx{87.0f, 2, "87.00"}, Fx{0.125f, 2, "0.12"},
                          Fx{0.375f, 2, "0.38"}, Fx{79.99f, 2, "79.99"}, Fx{nan, 2, "NaN"}, Fx{inf, 1, "inf"},
                          Fx{-inf, 2, "-inf"}})
        EXPECT_EQ(fixed(c.v, c.decimals), c.want) << c.v;

    struct Time {
        int64_t secs;
        uint32_t nanos;
        const char* want;
    };
    // The fraction uses 3, 6 or 9 digits, the fewest that hold the nanoseconds exactly. 417 ms
    // gives .417, 250 ms keeps .250 rather than .25, 417.5 ms needs .417500, one nanosecond needs
    // all nine digits, and zero nanoseconds give no fraction. Every case writes the offset as
    // +00:00, not Z.
    for (const auto& c : {Time{1772356502, 0, "2026-03-01T09:15:02+00:00"},
                          Time{1772356502, 417000000, "2026-03-01T09:15:02.417+00:00"},
                          Time{1772356502, 250000000, "2026-03-01T09:15:02.250+00:00"},
                          Time{1772356502, 417500000, "2026-03-01T09:15:02.417500+00:00"},
                          Time{1772356502, 1, "2026-03-01T09:15:02.000000001+00:00"},
                          Time{0, 0, "1970-01-01T00:00:00+00:00"}})
        EXPECT_EQ(rfc3339(c.secs, c.nanos), c.want);
    // The time_point overload must agree with the seconds-and-nanoseconds one: 250 ms past the
    // same second gives the same .250 text.
    const auto tp = std::chrono::system_clock::time_point(std::chrono::seconds(1772356502)) +
                    std::chrono::milliseconds(250);
    EXPECT_EQ(rfc3339(tp), "2026-03-01T09:15:02.250+00:00");
}

TEST(ExportFormats, Escapes) {
    struct Case {
        std::string in, csv, html, xml;
    };
    // CSV quotes a field only when it holds a comma, a double quote, LF or CR, doubling any inner
    // quotes, and leaves other control bytes and invalid UTF-8 alone. Both markup escapes drop
    // control characters other than tab and LF, keep DEL, drop the final three-byte sequence of
    // the accented case, and turn an invalid byte into three bytes. They differ in two ways: HTML
    // keeps CR and writes &#39;, while XML drops CR and writes &apos;.
    const std::vector<Case> cases = {
        {"", "", "", ""},
        {"plain", "plain", "plain", "plain"},
        {"/cases/a,b.pdf", "\"/cases/a,b.pdf\"", "/cases/a,b.pdf", "/cases/a,b.pdf"},
        {"say \"hi\"", "\"say \"\"hi\"\"\"", "say &quot;hi&quot;", "say &quot;hi&quot;"},
        {"a\nb", "\"a\nb\"", "a\nb", "a\nb"},
        {"a\rb", "\"a\rb\"", "a\rb", "ab"},
        {"<tag> & 'q'", "<tag> & 'q'", "&lt;tag&gt; &amp; &#39;q&#39;", "&lt;tag&gt; &amp; &apos;q&apos;"},
        {"t\tab\x01\x1f\x7f", "t\tab\x01\x1f\x7f", "t\tab\x7f", "t\tab\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xef\xbf\xbf", "caf\xc3\xa9 \xe2\x82\xac \xef\xbf\xbf", "caf\xc3\xa9 \xe2\x82\xac ",
         "caf\xc3\xa9 \xe2\x82\xac "},
        {"bad\xff", "bad\xff", "bad\xef\xbf\xbd", "bad\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(csv_escape(c.in), c.csv);
        EXPECT_EQ(html_escape(c.in), c.html);
        EXPECT_EQ(xml_escape(c.in), c.xml);
    }
    std::string tag;
    // write_tag indents by ten spaces, passes the value through the XML escape and closes the
    // element with " />" and a line feed.
    write_tag(tag, "#Title", "Text", "R&D <draft>");
    EXPECT_EQ(tag, "          <Tag TagName=\"#Title\" TagDataType=\"Text\" TagValue=\"R&amp;D &lt;draft&gt;\" />\n");
}

TEST(TextWriters, PlainTextOfRecognisedBatch) {
    const auto& r = recognised();
    auto batch = r.batch();
    // A third page for the first source, carrying the blank fixture's text.
    batch[0].pages.push_back(r.blank);                  // a page without text
    batch[1].pages[0].plain_text = "ends in CR\r";      // gets its line feed
    batch[1].pages.push_back(batch[1].pages[0]);
    batch[1].pages[1].plain_text = "already ended\n";  // no second one
    TempDir dir;
    ASSERT_TRUE(write_txt(batch, dir / "out.txt"));
    const std::string txt = read_file(dir / "out.txt");

    // The expected text is built from the writer's rules. Each source opens with its path between
    // runs of five equals signs, and each page with a 1-based "--- page N ---" header. A page's
    // text always ends in a line feed, added only when missing. Pages of one source are separated
    // by a form feed on its own line, and sources by an empty line.
    std::string want = "===== " + r.pdf.string() + " =====\n";
    want += "--- page 1 ---\n" + batch[0].pages[0].plain_text;
    if (want.back() != '\n') want += '\n';
    want += "\f\n--- page 2 ---\n" + batch[0].pages[1].plain_text;
    if (want.back() != '\n') want += '\n';
    // The blank page's whitespace-only text comes out as a single empty line.
    want += "\f\n--- page 3 ---\n\n";
    want += "\n===== " + r.png.string() + " =====\n";
    // A trailing CR does not end the line, so LF is still appended after it, while text already
    // ending in LF gets none. The last page of the last source has no form feed after it.
    want += "--- page 1 ---\nends in CR\r\n\f\n--- page 2 ---\nalready ended\n";
    EXPECT_EQ(txt, want);
    // The engine read the pages.
    EXPECT_NE(txt.find("Harbour"), std::string::npos);
    EXPECT_NE(txt.find("Quay"), std::string::npos);
    // The blank fixture holds at most spaces and line feeds, which is why its page above is empty.
    EXPECT_EQ(r.blank.plain_text.find_first_not_of(" \n"), std::string::npos);
}

TEST(TextWriters, CsvSummaryReadBackByCsvReader) {
    const auto& r = recognised();
    auto batch = r.batch();
    // A name holding a comma and double quotes forces the CSV writer to quote it and double the
    // inner quotes.
    batch[0].path = r.dir / "a,b \"quoted\".pdf";
    batch[1].sha256.clear();
    // The word confidences are 80, 79.99, NaN and 12. Only 79.99 and 12 are below 80, and NaN
    // compares false, so this page's low-confidence count is 2.
    batch[1].pages.push_back(page_with({"x"}, {80.0f, 79.99f, std::nanf(""), 12.0f}));
    // 92.125 is exact in binary and rounds to even at two decimals, giving 92.12 in the row
    // checked below.
    batch[1].pages.back().mean_confidence = 92.125f;
    batch[1].pages.back().elapsed_ms = 1234;
    batch[1].pages.push_back(r.blank);
    TempDir dir;
    ASSERT_TRUE(write_csv(batch, dir / "out.csv"));
    const std::string text = read_file(dir / "out.csv");
    // Rows end in LF alone, never CRLF.
    EXPECT_EQ(text.find('\r'), std::string::npos);
    const auto rows = read_csv(dir / "out.csv");
    // One header row, then the first source's two pages, then the second source's three pages: its
    // own page, the built page and the blank one.
    ASSERT_EQ(rows.size(), 1u + 2u + 3u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"source_path", "source_sha256", "page_index", "language",
                                                 "mean_confidence", "line_count", "low_conf_word_count",
                                                 "elapsed_ms"}));
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& page = batch[0].pages[i];
        std::size_t low = 0;
        for (const auto& l : page.lines)
            for (const auto& w : l.words) low += w.confidence < 80.0f;
        // The second column holds the full digest, not short_sha's form, and the page index
        // restarts at 0 for each source.
        EXPECT_EQ(rows[1 + i], (std::vector<std::string>{batch[0].path.string(), batch[0].sha256, std::to_string(i),
                                                         "eng", fixed(page.mean_confidence, 2),
                                                         std::to_string(page.lines.size()), std::to_string(low),
                                                         std::to_string(page.elapsed_ms)}));
        EXPECT_GT(page.lines.size(), 0u);
    }
    // A page with no recorded recognition (a text layer's) names no language.
    EXPECT_EQ(rows[4], (std::vector<std::string>{r.png.string(), "", "1", "", "92.12", "1", "2", "1234"}));
    // The blank page has no lines and so no words, which gives zeros in both the line and
    // low-confidence columns.
    EXPECT_EQ(rows[5][5], "0");
    EXPECT_EQ(rows[5][6], "0");
    // The digest is never quoted; the path with a comma is.
    EXPECT_NE(text.find("\"" + r.dir.path.string() + "/a,b \"\"quoted\"\".pdf\"," + batch[0].sha256 + ",0,eng,"),
              std::string::npos);
}

// Each page's own languages and resolution, as its intake recorded them;
// a page taken from a text layer has neither.
TEST(TextWriters, CsvAndJsonNameEachPagesLanguagesAndResolution) {
    struct Case {
        std::optional<RecognisedWith> with;
        std::string csv;          // the language cell as read back
        nlohmann::json languages;  // and the JSON values
        nlohmann::json dpi;
    };
    // An absent record gives an empty CSV cell but JSON nulls. A record with an empty language
    // string gives "" in JSON, so JSON tells the two apart where the CSV cannot.
    const std::vector<Case> cases = {
        {RecognisedWith{"eng+deu", 200}, "eng+deu", "eng+deu", 200},
        {RecognisedWith{"chi_sim", 400}, "chi_sim", "chi_sim", 400},
        {std::nullopt, "", nullptr, nullptr},
        {RecognisedWith{"a,b", 300}, "a,b", "a,b", 300},  // a model file's name is any text
        {RecognisedWith{"", 150}, "", "", 150},           // recorded with no languages
    };
    const auto& r = recognised();
    // Two sources: the values go with the page, not with its source.
    std::vector<SourceFile> sources = {r.image, r.image};
    // Both sources start empty, so each holds only the pages built below.
    sources[0].pages.clear();
    sources[1].pages.clear();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        OcrPageResult page = r.image.pages[0];
        page.recognised_with = cases[i].with;
        // The first two cases go to the first source and the other three to the second. JSON page
        // i therefore sits at index i in source 0 when i is below 2, and at i minus 2 in source 1.
        sources[i < 2 ? 0 : 1].pages.push_back(page);
    }
    TempDir dir;
    ASSERT_TRUE(write_csv(sources, dir / "out.csv"));
    ASSERT_TRUE(write_json(sources, dir / "out.json"));
    const auto rows = read_csv(dir / "out.csv");
    const auto j = read_json(dir / "out.json");
    // One header plus one row per case, in case order, since rows follow sources and then pages.
    ASSERT_EQ(rows.size(), 1 + cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // The "a,b" language must stay one quoted cell, keeping the row at eight columns.
        ASSERT_EQ(rows[1 + i].size(), 8u);
        EXPECT_EQ(rows[1 + i][3], cases[i].csv);
        const auto& page = j["sources"][i < 2 ? 0 : 1]["pages"][i < 2 ? i : i - 2];
        EXPECT_EQ(page["languages"], cases[i].languages);
        EXPECT_EQ(page["dpi"], cases[i].dpi);
    }
}

TEST(TextWriters, HocrIsWellFormedAndCountsPagesAcrossSources) {
    const auto& r = recognised();
    auto batch = r.batch();
    // The apostrophe, angle brackets, ampersand and double quotes in this name exercise both the
    // escaping and the replacement of double quotes in titles.
    batch[1].path = r.dir / "o'neil <&> \"x\".png";
    // The built page gets two lines; the \x01 in the first is a control byte that the HTML escape
    // drops.
    batch[1].pages.push_back(page_with({"a < b > c 'd' & \x01 end", "second"}));
    // 92.5 and 93.5 round to even, giving x_wconf 92 and 94.
    batch[1].pages.back().lines[0].confidence = 92.5f;
    batch[1].pages.back().lines[1].confidence = 93.5f;
    TempDir dir;
    ASSERT_TRUE(write_hocr(batch, dir / "out.hocr"));
    expect_well_formed_xml(dir / "out.hocr");
    const std::string h = read_file(dir / "out.hocr");
    // The head is fixed text, and attributes are single-quoted, which is why apostrophes inside
    // values must become &#39;.
    EXPECT_TRUE(h.starts_with("<!DOCTYPE html>\n<html>\n<head>\n  <meta charset='utf-8' />\n"
                              "  <meta name='ocr-system' content='torvanel-ocr 0.1.0' />\n"
                              "  <meta name='ocr-capabilities' content='ocr_page ocr_line' />\n"
                              "  <title>torvanel-ocr hOCR</title>\n</head>\n<body>\n"));
    EXPECT_TRUE(h.ends_with("  </div>\n</body>\n</html>\n"));
    // In title properties the double quotes of the name are replaced.
    const std::string esc = html_escape((r.dir / "o'neil <&> \xEF\xBF\xBDx\xEF\xBF\xBD.png").string());
    // The document element's title holds the escaped path after "source", without quotes.
    EXPECT_NE(h.find("  <div class='ocr_document' title='source " + esc + "'>\n"), std::string::npos);
    // The second file's first page follows the first file's two pages.
    EXPECT_NE(h.find("    <div class='ocr_page' id='page_2' title='image \"" + esc + "\"; ppageno 0'>\n"),
              std::string::npos);
    // Page ids count across all sources, while ppageno restarts at 0 for each source. The png's
    // pages are therefore page_2 and page_3, with ppageno 0 and 1.
    EXPECT_NE(h.find("id='page_3' title='image \"" + esc + "\"; ppageno 1'>"), std::string::npos);
    // A line id joins the batch-wide page number and the line number. The bbox gives corners (x,
    // y, x plus width, y plus height), so the box 10, 20, 100, 18 becomes 10 20 110 38. The
    // dropped \x01 leaves two spaces before "end".
    EXPECT_NE(h.find("<span class='ocr_line' id='line_3_1' title='bbox 10 20 110 38; x_wconf 92'>"
                     "a &lt; b &gt; c &#39;d&#39; &amp;  end</span>"),
              std::string::npos);
    EXPECT_NE(h.find("id='line_3_2' title='bbox 10 40 110 58; x_wconf 94'>second</span>"), std::string::npos);
    // Every recognised line of the first page is there with its box.
    for (const auto& l : batch[0].pages[0].lines) {
        const auto& b = l.bbox;
        // x_wconf is fixed with no decimals, the same rounding that gave 92 and 94 above.
        EXPECT_NE(h.find(fmt::format("id='line_0_{}' title='bbox {} {} {} {}; x_wconf {}'>{}</span>", l.line_number,
                                     b.x, b.y, b.x + b.width, b.y + b.height, fixed(l.confidence, 0),
                                     html_escape(l.text))),
                  std::string::npos)
            << l.text;
    }
}

namespace {

// The title attributes of the hOCR elements of one class, as Python's HTML
// parser decodes them.
std::vector<std::string> hocr_titles(const fs::path& p, const std::string& cls) {
    // Start tags are parsed with convert_charrefs on, so each title comes back with its entities
    // decoded, as an hOCR reader would see it. The script prints the titles as a JSON list in
    // document order.
    const auto r = run_command({"python3", "-c",
                                "import html.parser,json,sys\n"
                                "out = []\n"
                                "class P(html.parser.HTMLParser):\n"
                                "    def handle_starttag(self, tag, attrs):\n"
                                "        a = dict(attrs)\n"
                                "        if a.get('class') == sys.argv[2]: out.append(a.get('title'))\n"
                                "p = P(convert_charrefs=True)\n"
                                "p.feed(open(sys.argv[1], encoding='utf-8').read())\n"
                                "print(json.dumps(out))\n",
                                p.string(), cls});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return nlohmann::json::parse(r.out).get<std::vector<std::string>>();
}

// An hOCR title as readers take it: properties separated by ";" outside
// double quotes, each a name and its values; a quoted value ends at the next
// double quote.
std::vector<std::pair<std::string, std::vector<std::string>>> hocr_properties(std::string_view title) {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    std::size_t i = 0;
    const auto skip_space = [&] {
        while (i < title.size() && title[i] == ' ') ++i;
    };
    while (i < title.size()) {
        skip_space();
        std::string name;
        while (i < title.size() && title[i] != ' ' && title[i] != ';') name += title[i++];
        std::vector<std::string> values;
        for (;;) {
            skip_space();
            // A semicolon ends the current property's values; the outer loop then steps past it.
            if (i >= title.size() || title[i] == ';') break;
            std::string v;
            if (title[i] == '"') {
                // A quoted value keeps its quotes and runs to the next double quote, with no
                // escape for a quote inside. That is why a double quote in a file name must never
                // reach a title unchanged.
                const std::size_t end = title.find('"', i + 1);
                // When no closing quote exists, end is npos, and a count of npos makes substr take
                // the rest of the title.
                v = std::string(title.substr(i, end == std::string_view::npos ? end : end + 1 - i));
                i = end == std::string_view::npos ? title.size() : end + 1;
            } else {
                while (i < title.size() && title[i] != ' ' && title[i] != ';') v += title[i++];
            }
            values.push_back(std::move(v));
        }
        out.emplace_back(std::move(name), std::move(values));
        if (i < title.size()) ++i;  // the ";"
    }
    return out;
}

}  // namespace

TEST(TextWriters, HocrTitlesHoldAnyFileName) {
    TempDir folder;
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string name, in_title;
    };
    // Each name holds characters that would break a title if written as they are. Double quotes,
    // semicolons, backslashes, tab, LF, CR and DEL are each replaced by the fffd bytes.
    // Apostrophes, angle brackets, ampersands and the accented bytes survive, coming back decoded
    // from their entities. In the first case the "bbox 1 2 3 4" stays words of the one source
    // property and never becomes a property of its own.
    const std::vector<Case> cases = {
        {"a\"; bbox 1 2 3 4; x.png", "a" + fffd + fffd + " bbox 1 2 3 4" + fffd + " x.png"},
        {"semi;x_wconf 99.png", "semi" + fffd + "x_wconf 99.png"},
        {"back\\slash\\", "back" + fffd + "slash" + fffd},
        {"tab\tnl\ncr\rdel\x7f.png", "tab" + fffd + "nl" + fffd + "cr" + fffd + "del" + fffd + ".png"},
        {"o'neil <&> caf\xC3\xA9.png", "o'neil <&> caf\xC3\xA9.png"},
    };
    std::vector<SourceFile> sources;
    for (const auto& c : cases) {
        SourceFile src;
        src.path = folder / c.name;
        // One page per source, so each source adds exactly one document element and one page
        // element, and index i addresses both lists.
        src.pages = {page_with({"a line"})};
        sources.push_back(std::move(src));
    }
    TempDir dir;
    ASSERT_TRUE(write_hocr(sources, dir / "names.hocr"));
    expect_well_formed_xml(dir / "names.hocr");
    const auto documents = hocr_titles(dir / "names.hocr", "ocr_document");
    const auto pages = hocr_titles(dir / "names.hocr", "ocr_page");
    ASSERT_EQ(documents.size(), cases.size());
    ASSERT_EQ(pages.size(), cases.size());
    using Props = std::vector<std::pair<std::string, std::vector<std::string>>>;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // The expected title text is the whole path with the case's replacements applied; only the
        // name is replaced, so the folder part must need none.
        const std::string shown = (folder / cases[i].in_title).string();
        // The folder has no space of its own.
        ASSERT_EQ(folder.path.string().find(' '), std::string::npos);
        std::vector<std::string> words;
        // The source property takes the path unquoted, so the path splits at every space into
        // words, with an empty word between adjacent spaces; the image property keeps the quoted
        // path as a single value.
        for (std::size_t a = 0, b; a <= shown.size(); a = b + 1) {
            b = std::min(shown.find(' ', a), shown.size());
            words.push_back(shown.substr(a, b - a));
        }
        // With no semicolon left in the title, every word stays a value of the single source
        // property.
        EXPECT_EQ(hocr_properties(documents[i]), (Props{{"source", words}})) << documents[i];
        // A page title has exactly two properties: the quoted path, and ppageno 0.
        EXPECT_EQ(hocr_properties(pages[i]), (Props{{"image", {"\"" + shown + "\""}}, {"ppageno", {"0"}}})) << pages[i];
    }
}

TEST(JsonWriter, DocumentAndBatchSourcesReadBackByJsonParser) {
    const auto& r = recognised();
    std::vector<SourceFile> sources = {r.document, r.image};
    // Clearing the digest and dropping the metadata lead to the null sha256 and the missing
    // metadata key checked near the end.
    sources[1].sha256.clear();
    sources[1].metadata.reset();
    // The second page copies the first, then gets a NaN confidence and text holding a tab, a
    // quote, a backslash, a control byte and accented bytes.
    sources[1].pages.push_back(sources[1].pages[0]);
    sources[1].pages[1].mean_confidence = std::nanf("");
    sources[1].pages[1].plain_text = "tab\tquote\" back\\ \x01 caf\xc3\xa9";
    // A third source with metadata that is present but default, which is written as kind none
    // rather than left out.
    SourceFile none = r.image;
    none.metadata = FileMetadata{};
    sources.push_back(none);
    TempDir dir;
    ASSERT_TRUE(write_json(sources, dir / "out.json"));
    const std::string text = read_file(dir / "out.json");
    ASSERT_FALSE(text.empty());
    // The file ends at the closing brace, with no trailing line feed.
    EXPECT_EQ(text.back(), '}');
    // The top keys come in a fixed order with two-space indentation, so the start of the text can
    // be compared literally.
    EXPECT_TRUE(text.starts_with("{\n  \"tool\": \"torvanel-ocr\",\n  \"version\": \"0.1.0\",\n  \"generated_at\": \""));
    EXPECT_NE(text.find("\\u0001"), std::string::npos);

    const auto j = read_json(dir / "out.json");
    EXPECT_EQ(keys(j), (std::vector<std::string>{"tool", "version", "generated_at", "engine", "sources"}));
    EXPECT_EQ(j["engine"], nlohmann::ordered_json::parse(R"({"name":"tesseract","version":"0.1.0"})"));
    const std::string at = j["generated_at"];
    // generated_at is in UTC, written with +00:00 as rfc3339 does.
    EXPECT_TRUE(at.ends_with("+00:00")) << at;
    ASSERT_EQ(j["sources"].size(), 3u);

    const auto& doc = j["sources"][0];
    // The PDF source lists metadata, embedded and tables; the image source checked below lists
    // none of the three.
    EXPECT_EQ(keys(doc), (std::vector<std::string>{"path", "sha256", "size_bytes", "page_count", "metadata", "pages",
                                                   "embedded", "tables"}));
    EXPECT_EQ(doc["path"], r.pdf.string());
    EXPECT_EQ(doc["sha256"], r.document.sha256);
    // size_bytes must equal the file's size on disk.
    EXPECT_EQ(doc["size_bytes"], fs::file_size(r.pdf));
    EXPECT_EQ(doc["metadata"]["kind"], "pdf");
    ASSERT_EQ(doc["pages"].size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& p = doc["pages"][i];
        const auto& want = r.document.pages[i];
        EXPECT_EQ(keys(p), (std::vector<std::string>{"page_index", "languages", "dpi", "mean_confidence",
                                                     "elapsed_ms", "plain_text", "lines"}));
        EXPECT_EQ(p["page_index"], i);
        EXPECT_EQ(p["languages"], "eng");
        EXPECT_EQ(p["dpi"], 300);
        // Compared as a float, because the number passed through Python's double formatting on its
        // way back.
        EXPECT_FLOAT_EQ(p["mean_confidence"].get<float>(), want.mean_confidence);
        EXPECT_EQ(p["plain_text"], want.plain_text);
        ASSERT_EQ(p["lines"].size(), want.lines.size());
        for (std::size_t k = 0; k < want.lines.size(); ++k) {
            const auto& l = p["lines"][k];
            EXPECT_EQ(keys(l), (std::vector<std::string>{"text", "bbox", "confidence", "line_number", "words"}));
            EXPECT_EQ(l["text"], want.lines[k].text);
            const auto& b = want.lines[k].bbox;
            // Unlike hOCR's corners, the JSON bbox is x, y, width and height as stored.
            EXPECT_EQ(l["bbox"], nlohmann::ordered_json({b.x, b.y, b.width, b.height}));
            EXPECT_EQ(l["words"].size(), want.lines[k].words.size());
            if (!want.lines[k].words.empty())
                EXPECT_EQ(keys(l["words"][0]), (std::vector<std::string>{"text", "bbox", "confidence"}));
        }
    }
    ASSERT_EQ(doc["embedded"].size(), r.document.embedded.size());
    // The fixture's PDF yields at least an embedded image followed by an attachment.
    ASSERT_GE(doc["embedded"].size(), 2u);
    const auto& img = doc["embedded"][0];
    EXPECT_EQ(keys(img), (std::vector<std::string>{"kind", "label", "sha256", "size_bytes", "page_index",
                                                   "sequence_in_parent", "media_type", "ocr"}));
    EXPECT_EQ(img["kind"], "image");
    // An embedded image carries its own OCR result, but without the languages, dpi and page index
    // keys of a page.
    EXPECT_EQ(keys(img["ocr"]), (std::vector<std::string>{"mean_confidence", "elapsed_ms", "plain_text", "lines"}));
    EXPECT_NE(img["ocr"]["plain_text"].get<std::string>().find("Receipt"), std::string::npos);
    const auto& att = doc["embedded"][1];
    EXPECT_EQ(att["kind"], "attachment");
    // An attachment sits on no page, so its page_index is null; it carries a filename but no ocr
    // object.
    EXPECT_TRUE(att["page_index"].is_null());
    EXPECT_TRUE(att.contains("filename"));
    EXPECT_FALSE(att.contains("ocr"));
    ASSERT_EQ(doc["tables"].size(), r.document.tables.size());
    ASSERT_FALSE(r.document.tables.empty()) << "the invoice's rows make a table";
    // Tables use the keys page_idx and sha256_hex, not the page entries' page_index and sha256.
    EXPECT_EQ(keys(doc["tables"][0]),
              (std::vector<std::string>{"page_idx", "bbox", "cells", "sha256_hex", "mean_confidence"}));

    const auto& image = j["sources"][1];
    EXPECT_EQ(keys(image), (std::vector<std::string>{"path", "sha256", "size_bytes", "page_count", "pages"}));
    // A cleared digest is written as null rather than an empty string, and a NaN confidence is
    // written as null too.
    EXPECT_TRUE(image["sha256"].is_null());
    EXPECT_TRUE(image["pages"][1]["mean_confidence"].is_null());
    // The special characters come back unchanged after being escaped and parsed.
    EXPECT_EQ(image["pages"][1]["plain_text"], sources[1].pages[1].plain_text);
    EXPECT_EQ(j["sources"][2]["metadata"], nlohmann::ordered_json::parse(R"({"kind":"none"})"));
}

namespace {

// Counts a folder's direct entries without recursing; the tests use it to show that no temporary
// file was left beside the target.
std::size_t entries_in(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Turns a result into "written" or its outermost error line, so success and failure compare as one
// string.
std::string failure_of(const Result<void>& r) { return r ? std::string("written") : r.error().outermost(); }

}  // namespace

TEST(ReplaceFile, FailedWriteLeavesTheOldFileAndNoLeftovers) {
    TempDir dir;
    const fs::path target = dir / "report.txt";
    test_support::write_file(target, "old content\n");
    // A file size limit makes the write fail part-way, whoever runs the test.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // Only the soft limit is lowered, so the process can raise it back to the old value
    // afterwards.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto r = replace_file(target, std::string(100000, 'x'));
    // The limit is restored before any check, so a failing expectation cannot leave it in place
    // for later tests.
    setrlimit(RLIMIT_FSIZE, &old);
    // The line the user sees carries the system's reason.
    EXPECT_EQ(failure_of(r), "write " + target.string() + ": File too large (os error 27)");
    // The old content is intact and the folder holds only the target, so the partial data neither
    // reached the target nor stayed behind.
    EXPECT_EQ(read_file(target), "old content\n");
    EXPECT_EQ(entries_in(dir.path), 1u);

    // The same path succeeds once the limit is back.
    ASSERT_TRUE(replace_file(target, "new\n"));
    EXPECT_EQ(read_file(target), "new\n");
    const fs::path missing = dir / "missing" / "x.txt";
    // A missing parent folder fails at the create step with error 2, and the message says
    // "create", not "write".
    EXPECT_EQ(failure_of(replace_file(missing, "y")),
              "create " + missing.string() + ": No such file or directory (os error 2)");
}

TEST(ReplaceFile, DiskFullOnASmallFileSystem) {
    TempDir dir;
    const fs::path mnt = dir / "small";
    fs::create_directories(mnt);
    const fs::path target = mnt / "export.json";
    // A private mount namespace keeps the small file system to the child.
    const auto out = test_support::in_child_within(std::chrono::seconds(60), [&]() -> std::string {
        // A new mount namespace is not enough while / is shared; making / private recursively
        // keeps the tmpfs mount from propagating out. These calls need privilege, so a failure
        // here skips the test instead of failing it.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
            return fmt::format("skip: no tmpfs mount here ({})", std::strerror(errno));
        test_support::write_file(target, "previous\n");
        // One MiB into a 64 KiB tmpfs runs out of space partway through.
        const auto r = replace_file(target, std::string(1 << 20, 'x'));
        std::string left;
        // Names each file left on the small file system, followed by a space.
        for (const auto& e : fs::directory_iterator(mnt)) left += e.path().filename().string() + " ";
        // Everything comes back as one string with its three parts joined by "|", so the parent
        // can check them after the child and its mounts are gone.
        return fmt::format("{}|{}|{}", failure_of(r), read_file(target), left);
    });
    // Fails when the child gave no result within its 60 seconds.
    ASSERT_TRUE(out);
    if (out->starts_with("skip: ")) GTEST_SKIP() << *out;
    // The old content survives, and export.json is the only file left on the small file system.
    EXPECT_EQ(*out, "write " + target.string() + ": No space left on device (os error 28)|previous\n|export.json ");
}

TEST(ReplaceFile, RefusesSpecialFilesWithoutOpeningThem) {
    TempDir dir;
    // A FIFO without a reader: opening it for writing would block.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    fs::create_directories(dir / "folder");
    // Binding a Unix socket creates a socket file at sock_path.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = (dir / "sock").string();
    // The path plus its terminating NUL must fit in sun_path, because the memcpy below copies that
    // NUL too.
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::vector<std::string> names = {"fifo", "folder", "sock"};
    // A device node of its own (the null device's numbers) where that is allowed.
    if (::mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) names.push_back("null");
    // fs::status follows links, so the type recorded below for this link is the FIFO's.
    fs::create_symlink(dir / "fifo", dir / "link-to-fifo");
    names.push_back("link-to-fifo");
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const fs::path target = dir / name;
        const auto type = fs::status(target).type();
        // Each attempt runs in a child with a time limit, so an open that blocks on the FIFO fails
        // this check instead of hanging the whole run.
        const auto r = test_support::in_child_within(std::chrono::seconds(20),
                                                     [&] { return failure_of(replace_file(target, "export\n")); });
        ASSERT_TRUE(r) << "the export blocked on " << name;
        // Every special file, the link included, is refused with the same message naming the path
        // as given.
        EXPECT_EQ(*r, "refusing to overwrite " + target.string() + ": it is not a regular file");
        // The refused path keeps its type, so nothing was put in its place.
        EXPECT_EQ(fs::status(target).type(), type);
    }
    ::close(sock);
    // Nothing was added beside the special files.
    EXPECT_EQ(entries_in(dir.path), names.size());
}

TEST(ReplaceFile, KeepsThePermissionBitsOfTheReplacedFile) {
    TempDir dir;
    // A known mask makes the new-file modes below predictable; the old mask is put back at the
    // end.
    const mode_t old_mask = ::umask(022);
    for (const mode_t mode : {mode_t(0600), mode_t(0640), mode_t(0444), mode_t(0755)}) {
        SCOPED_TRACE(fmt::format("{:o}", mode));
        const fs::path target = dir / fmt::format("kept-{:o}.txt", mode);
        test_support::write_file(target, "old\n");
        ASSERT_EQ(::chmod(target.c_str(), mode), 0);
        // Without root, a file lacking the owner's write bit is refused, so 0444 is only replaced
        // when running as root.
        if (::geteuid() != 0 && !(mode & 0200)) continue;  // refused below as not writable
        ASSERT_TRUE(replace_file(target, "new\n"));
        EXPECT_EQ(read_file(target), "new\n");
        struct stat st{};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        // The replaced file keeps exactly the mode set before, 0755 included, rather than a mode
        // derived from the mask.
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
    // A new file: 0666 less the process mask.
    for (const mode_t mask : {mode_t(022), mode_t(077)}) {
        ::umask(mask);
        const fs::path target = dir / fmt::format("new-{:o}.txt", mask);
        ASSERT_TRUE(replace_file(target, "x"));
        struct stat st{};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        // A new file gets 0666 less the mask: 0644 with 022, and 0600 with 077.
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
    }
    ::umask(old_mask);
}

TEST(ReplaceFile, RefusesAFileTheUserMayNotWrite) {
    TempDir dir;
    // A folder anyone may write: only the file's own permission stops the user.
    const fs::path folder = dir / "shared";
    fs::create_directories(folder);
    // The temporary folder is made traversable, so a user without privilege can still reach the
    // shared folder.
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    const fs::path locked = folder / "locked.txt", open = folder / "open.txt";
    test_support::write_file(locked, "read-only\n");
    ASSERT_EQ(::chmod(locked.c_str(), 0444), 0);
    test_support::write_file(open, "anyone\n");
    ASSERT_EQ(::chmod(open.c_str(), 0666), 0);
    const auto r = test_support::in_child_within(std::chrono::seconds(20), [&]() -> std::string {
        // As root, supplementary groups are cleared and the gid is changed before the uid, because
        // a process no longer root cannot change them afterwards.
        if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            return "could not drop root";
        return failure_of(replace_file(locked, "replaced\n")) + "|" + failure_of(replace_file(open, "replaced\n"));
    });
    ASSERT_TRUE(r);
    // The read-only file fails at the write step with error 13, while the 0666 file is replaced.
    EXPECT_EQ(*r, "write " + locked.string() + ": Permission denied (os error 13)|written");
    EXPECT_EQ(read_file(locked), "read-only\n");
    EXPECT_EQ(read_file(open), "replaced\n");
    // Both files remain and nothing else is left in the folder.
    EXPECT_EQ(entries_in(folder), 2u);
}

TEST(ReplaceFile, LongNamesUpToTheLimit) {
    TempDir dir;
    const std::string accented = [] {
        std::string s;
        for (int i = 0; i < 127; ++i) s += "\xC3\xA9";  // 254 bytes of two-byte characters
        return s;
    }();
    // The names are 250, 255, 254 and 255 bytes, and 255 is the usual per-name limit on Linux.
    // Both the first save and the replacing save must work at these lengths.
    for (const std::string& name : {std::string(246, 'n') + ".txt", std::string(251, 'm') + ".csv", accented,
                                    accented + "x"}) {
        SCOPED_TRACE(name.size());
        const fs::path target = dir / name;
        EXPECT_EQ(failure_of(replace_file(target, "first\n")), "written");
        EXPECT_EQ(failure_of(replace_file(target, "second\n")), "written");
        EXPECT_EQ(read_file(target), "second\n");
    }
    // Four targets, and no leftover temporary files.
    EXPECT_EQ(entries_in(dir.path), 4u);
}

// A kept file moved onto the target while the new file is being written is
// found at the rename and put back: it never loses its last name, however
// the moves and the saves fall.
TEST(ReplaceFile, AKeptFileMovedToTheTargetDuringTheSaveIsPutBack) {
    TempDir dir;
    const fs::path kept = dir / "evidence.pdf", target = dir / "out.txt";
    const std::string bytes = "%PDF-1.7 the evidence\n";
    test_support::write_file(kept, bytes);
    // Marks the file as kept for this session; the refusals counted below come from it turning up
    // at the target.
    kept_files::session().keep_file(kept);
    struct stat was {};
    // Its inode identifies it at the end, whatever name it has by then.
    ASSERT_EQ(::stat(kept.c_str(), &was), 0);
    std::atomic<bool> stop{false};
    // The mover swaps the two names, or takes a free one: it never replaces
    // a file itself (a plain rename would replace the export the save put
    // there, and with it the kept file it names next), so whatever is lost
    // is the save's doing.
    const auto swap = [](const fs::path& from, const fs::path& to) {
        // RENAME_EXCHANGE swaps the two names atomically when both exist; if one is absent,
        // RENAME_NOREPLACE moves the other only onto the free name.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0)
            ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    };
    std::thread mover([&] {
        // Keeps the kept file moving between the two names as fast as possible while the saves
        // run.
        while (!stop) {
            swap(kept, target);
            swap(target, kept);
        }
    });
    int refused = 0, written = 0;
    // 2000 saves give many chances for the kept file to land on the target partway through a save.
    for (int i = 0; i < 2000; ++i) {
        const auto r = replace_file(target, "an export\n");
        // A failure that is not a refusal counts in neither tally.
        if (r) ++written;
        else if (r.error().outermost().starts_with("refusing to overwrite ")) ++refused;
    }
    stop = true;
    // stop is set before the join, so the mover leaves its loop.
    mover.join();
    // The kept file is still there under one of the names, whole.
    int found = 0;
    for (const auto& e : fs::directory_iterator(dir.path)) {
        struct stat st {};
        // Matched by inode rather than name, because the last swap may leave the file at either
        // name.
        if (::stat(e.path().c_str(), &st) == 0 && st.st_ino == was.st_ino) {
            ++found;
            EXPECT_EQ(test_support::read_file(e.path()), bytes) << e.path();
        }
    }
    // Exactly one name holds the inode, so the file was neither lost nor left under two names.
    EXPECT_EQ(found, 1);
    // At least one refusal shows that the kept file was seen at the target.
    EXPECT_GT(refused, 0);
    EXPECT_GT(written + refused, 0);
}

// Where the file system has no flagged renames (NFS, SMB, most FUSE file
// systems) or cannot exchange two names (exFAT), the evidence moved onto
// the target every 0 to 2 ms while 300 saves run is never replaced: after
// every save its inode still has a name and its bytes. The exports have the
// evidence's size, so every look at the target hashes it (a file with the
// evidence's bytes is refused too): a look takes about as long as one on a
// network file system.
TEST(ReplaceFile, WithoutFlaggedRenamesAFileMovedOntoTheTargetIsNeverReplaced) {
    struct Mode {
        const char* name;
        unsigned refused;
    };
    // Each mode is the set of flags the saves must do without: the first round refuses both
    // RENAME_NOREPLACE and RENAME_EXCHANGE, the second refuses only the exchange.
    for (const Mode& mode :
         {Mode{"no flags", RENAME_NOREPLACE | RENAME_EXCHANGE}, Mode{"no exchange", RENAME_EXCHANGE}}) {
        SCOPED_TRACE(mode.name);
        TempDir dir;
        const fs::path target = dir / "out.txt";
        const std::string bytes = "%PDF-1.7 the evidence\n" + std::string(64 * 1024, 'e');
        const auto export_of = [&](int i) {
            std::string out = fmt::format("export {}\n", i);
            // Each export is padded with x to the evidence's exact size, so size alone never tells
            // them apart.
            out.resize(bytes.size(), 'x');
            return out;
        };
        // Sets the mask for the saves; Restore's destructor sets it back to 0 however the round
        // ends, including an early return from a failed ASSERT.
        files_for_tests::refuse_renames_with(mode.refused);
        struct Restore {
            ~Restore() { files_for_tests::refuse_renames_with(0); }
        } restore;
        // The target starts out as an ordinary export of the same size.
        test_support::write_file(target, export_of(-1));

        // The evidence of this round, opened as the program opens it. The test
        // changes it only while the mover rests.
        fs::path kept;
        kept_files::Identity id;
        // Each round's evidence gets a fresh name, is opened through VerifiedEvidence, and has its
        // identity recorded, so the checks below find it by identity rather than by name.
        const auto new_evidence = [&](int round) {
            kept = dir / fmt::format("evidence-{}.pdf", round);
            test_support::write_file(kept, bytes);
            ASSERT_TRUE(VerifiedEvidence::open(kept));
            id = *kept_files::identity_at(kept, false);
        };
        new_evidence(0);
        // True only when the file now at p is this round's evidence; a missing file yields no
        // identity and so false.
        const auto is_evidence = [&](const fs::path& p) {
            const auto now = kept_files::identity_at(p, false);
            return now && now->same_file(id);
        };

        // The mover swaps the evidence with whatever is at the target, and back,
        // 0 to 2 ms apart, with the real flagged renames: it never replaces a
        // file itself, so whatever is lost is the save's doing.
        std::atomic<bool> stop{false}, rest{false}, resting{false};
        const auto swap = [](const fs::path& from, const fs::path& to) {
            if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0)
                ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
        };
        std::thread mover([&] {
            // A fixed seed repeats the sequence of gaps from run to run, though thread timing
            // still varies.
            std::mt19937 rng(40);
            std::uniform_int_distribution<int> gap_us(0, 2000);
            while (!stop) {
                // While rest is set, the mover only sleeps and reports that it is resting, so the
                // test can search the folder with nothing moving.
                if (rest) {
                    resting = true;
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    continue;
                }
                resting = false;
                std::this_thread::sleep_for(std::chrono::microseconds(gap_us(rng)));
                // Only the evidence itself is moved onto the target, and only while it is still at
                // kept; the second swap moves it back only if it is at the target, so the mover
                // never carries an export around.
                if (is_evidence(kept)) swap(kept, target);
                std::this_thread::sleep_for(std::chrono::microseconds(gap_us(rng)));
                if (is_evidence(target)) swap(target, kept);
            }
        });
        // Sets rest, then polls until the mover reports that it is resting.
        const auto pause_mover = [&] {
            rest = true;
            while (!resting) std::this_thread::sleep_for(std::chrono::microseconds(100));
        };

        int replaced = 0, written = 0, refused = 0;
        std::set<fs::path> reported;  // names a failure says a displaced file now has
        for (int i = 0; i < 300; ++i) {
            const auto r = replace_file(target, export_of(i));
            // The mover is paused before the folder is searched, so the search sees a still state.
            pause_mover();
            if (r) {
                ++written;
            } else {
                const std::string& line = r.error().outermost();
                if (line.starts_with("refusing to overwrite ")) ++refused;
                // A failure that displaced a file ends its line with " is now " and the file's new
                // name; 8 is the length of that marker, so what follows it is the path.
                if (const auto at = line.rfind(" is now "); at != std::string::npos)
                    reported.insert(fs::path(line.substr(at + 8)));
            }
            std::optional<fs::path> found;
            for (const auto& e : fs::directory_iterator(dir.path))
                if (is_evidence(e.path()) && test_support::read_file(e.path()) == bytes) found = e.path();
            // Lost evidence is counted and replaced by a fresh file, so the remaining rounds still
            // test something.
            if (!found) {
                ++replaced;
                new_evidence(i + 1);
            } else if (*found != kept) {
                swap(*found, kept);  // home again, for the mover
            }
            // The mover resumes only after the evidence is back under its home name.
            rest = false;
        }
        stop = true;
        mover.join();
        // The counts are printed for whoever reads the log; only the expectations below decide the
        // result.
        std::cout << mode.name << ": saves that replaced the evidence: " << replaced << " of 300 (" << written
                  << " written, " << refused << " refused)\n";
        EXPECT_EQ(replaced, 0);
        // The race was run: saves went through and saves were refused.
        EXPECT_GT(written, 0);
        EXPECT_GT(refused, 0);
        // Nothing of the saves is left behind but what a failure named.
        for (const auto& e : fs::directory_iterator(dir.path)) {
            const fs::path& p = e.path();
            // The target and the evidence files of each round are expected; any other entry must
            // be a name that some failure reported.
            if (p == target || p.filename().string().starts_with("evidence-")) continue;
            EXPECT_TRUE(reported.contains(p)) << p;
        }
    }
}

TEST(ReplaceFile, RefusesEvidenceAndTheLogUnderAnyName) {
    TempDir dir;
    const fs::path evidence = dir / "evidence.pdf", log = dir / "audit.jsonl";
    test_support::write_file(evidence, "%PDF");
    test_support::write_file(log, "{}\n");
    // A hard link shares the evidence's inode, so the refusal must go by the file itself, not by
    // its path.
    fs::create_hard_link(evidence, dir / "hard.pdf");
    // A symbolic link to the log is expected to be refused as well.
    fs::create_symlink(log, dir / "link.jsonl");
    test_support::write_file(dir / "other.txt", "x");
    const std::vector<fs::path> kept = {evidence, log};
    struct Case {
        const char* name;
        bool refused;
    };
    // Only other.txt, an unrelated existing file, and new.txt, a name that does not exist yet, may
    // be written.
    for (const auto& c : {Case{"evidence.pdf", true}, Case{"hard.pdf", true}, Case{"link.jsonl", true},
                          Case{"audit.jsonl", true}, Case{"other.txt", false}, Case{"new.txt", false}}) {
        const auto r = refuse_overwrite(dir / c.name, kept);
        // A refusing result is falsy, hence the negation.
        EXPECT_EQ(!r, c.refused) << c.name;
        if (!r) {
            EXPECT_NE(r.error().outermost().find("refusing to overwrite"), std::string::npos);
        }
    }
}
