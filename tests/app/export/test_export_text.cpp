// The formats' names, the number and time forms, the escapes, and the text
// writers (plain text, CSV, hOCR, JSON) on results of the real engine, each
// file read back by a reader of its own format.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "export_fixtures.hpp"

namespace fs = std::filesystem;
using namespace view_export;
using export_fixtures::recognised;
using test_support::read_file;
using test_support::run_command;
using test_support::TempDir;

namespace {

SourceFile with_path(SourceFile s, fs::path p) {
    s.path = std::move(p);
    return s;
}

// Rows of a CSV file as Python's csv module reads them, one JSON array each.
std::vector<std::vector<std::string>> read_csv(const fs::path& p) {
    const auto r = run_command({"python3", "-c",
                                "import csv,json,sys\n"
                                "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
                                "    print(json.dumps(list(csv.reader(f, strict=True))))\n",
                                p.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return nlohmann::json::parse(r.out).get<std::vector<std::vector<std::string>>>();
}

// The file as Python's json module reads it, dumped back in its key order.
nlohmann::ordered_json read_json(const fs::path& p) {
    const auto r = run_command({"python3", "-c",
                                "import json,sys\n"
                                "print(json.dumps(json.load(open(sys.argv[1], encoding='utf-8'))))\n",
                                p.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return nlohmann::ordered_json::parse(r.out);
}

void expect_well_formed_xml(const fs::path& p) {
    const auto r = run_command({"xmllint", "--noout", p.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

std::vector<std::string> keys(const nlohmann::ordered_json& o) {
    std::vector<std::string> out;
    for (const auto& [k, v] : o.items()) out.push_back(k);
    return out;
}

OcrPageResult page_with(std::vector<std::string> texts, std::vector<float> word_conf = {}) {
    OcrPageResult r;
    uint32_t n = 0;
    for (auto& t : texts) {
        TextLine l;
        l.text = std::move(t);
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
    ASSERT_EQ(std::size(cases), kFormats.size());
    SourceFile one;
    one.path = "/cases/scan-042.pdf";
    const std::vector<SourceFile> three(3, one);
    for (std::size_t i = 0; i < kFormats.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.id);
        EXPECT_EQ(kFormats[i], c.f);
        EXPECT_EQ(id(c.f), c.id);
        EXPECT_EQ(label(c.f), c.label);
        EXPECT_EQ(extension(c.f), c.ext);
        EXPECT_EQ(default_file_name(std::span(&one, 1), c.f), c.single);
        EXPECT_EQ(default_file_name(three, c.f), c.batch);
    }
    SourceFile bad;
    bad.path = fs::path(std::string("/cases/\xff\xfe.pdf"));
    EXPECT_EQ(default_file_name(std::span(&bad, 1), ExportFormat::PlainText), "torvanel-ocr.txt");
    SourceFile dots;
    dots.path = "/cases/archive.tar.gz";
    EXPECT_EQ(default_file_name(std::span(&dots, 1), ExportFormat::Json), "archive.tar.json");
}

TEST(ExportFormats, ShortDigestsSizesFixedDecimalsAndTimes) {
    const std::string d64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    struct Sha {
        std::string in, want;
    };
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
    for (const auto& c : {Kb{0, "0.1"}, Kb{256, "0.2"}, Kb{1536, "1.5"}, Kb{102, "0.1"}, Kb{1024 * 1024, "1024.0"}})
        EXPECT_EQ(size_kb(c.bytes), c.want) << c.bytes;

    struct Fx {
        float v;
        int decimals;
        const char* want;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (const auto& c : {Fx{92.5f, 0, "92"}, Fx{93.5f, 0, "94"}, Fx{87.0f, 2, "87.00"}, Fx{0.125f, 2, "0.12"},
                          Fx{0.375f, 2, "0.38"}, Fx{79.99f, 2, "79.99"}, Fx{nan, 2, "NaN"}, Fx{inf, 1, "inf"},
                          Fx{-inf, 2, "-inf"}})
        EXPECT_EQ(fixed(c.v, c.decimals), c.want) << c.v;

    struct Time {
        int64_t secs;
        uint32_t nanos;
        const char* want;
    };
    for (const auto& c : {Time{1772356502, 0, "2026-03-01T09:15:02+00:00"},
                          Time{1772356502, 417000000, "2026-03-01T09:15:02.417+00:00"},
                          Time{1772356502, 250000000, "2026-03-01T09:15:02.250+00:00"},
                          Time{1772356502, 417500000, "2026-03-01T09:15:02.417500+00:00"},
                          Time{1772356502, 1, "2026-03-01T09:15:02.000000001+00:00"},
                          Time{0, 0, "1970-01-01T00:00:00+00:00"}})
        EXPECT_EQ(rfc3339(c.secs, c.nanos), c.want);
    const auto tp = std::chrono::system_clock::time_point(std::chrono::seconds(1772356502)) +
                    std::chrono::milliseconds(250);
    EXPECT_EQ(rfc3339(tp), "2026-03-01T09:15:02.250+00:00");
}

TEST(ExportFormats, Escapes) {
    struct Case {
        std::string in, csv, html, xml;
    };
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
    write_tag(tag, "#Title", "Text", "R&D <draft>");
    EXPECT_EQ(tag, "          <Tag TagName=\"#Title\" TagDataType=\"Text\" TagValue=\"R&amp;D &lt;draft&gt;\" />\n");
}

TEST(TextWriters, PlainTextOfRecognisedBatch) {
    const auto& r = recognised();
    auto batch = r.batch();
    batch[0].pages.push_back(r.blank);                  // a page without text
    batch[1].pages[0].plain_text = "ends in CR\r";      // gets its line feed
    batch[1].pages.push_back(batch[1].pages[0]);
    batch[1].pages[1].plain_text = "already ended\n";  // no second one
    TempDir dir;
    ASSERT_TRUE(write_txt(batch, dir / "out.txt"));
    const std::string txt = read_file(dir / "out.txt");

    std::string want = "===== " + r.pdf.string() + " =====\n";
    want += "--- page 1 ---\n" + batch[0].pages[0].plain_text;
    if (want.back() != '\n') want += '\n';
    want += "\f\n--- page 2 ---\n" + batch[0].pages[1].plain_text;
    if (want.back() != '\n') want += '\n';
    want += "\f\n--- page 3 ---\n\n";
    want += "\n===== " + r.png.string() + " =====\n";
    want += "--- page 1 ---\nends in CR\r\n\f\n--- page 2 ---\nalready ended\n";
    EXPECT_EQ(txt, want);
    // The engine read the pages.
    EXPECT_NE(txt.find("Harbour"), std::string::npos);
    EXPECT_NE(txt.find("Quay"), std::string::npos);
    EXPECT_EQ(r.blank.plain_text.find_first_not_of(" \n"), std::string::npos);
}

TEST(TextWriters, CsvSummaryReadBackByCsvReader) {
    const auto& r = recognised();
    auto batch = r.batch();
    batch[0].path = r.dir / "a,b \"quoted\".pdf";
    batch[1].sha256.clear();
    batch[1].pages.push_back(page_with({"x"}, {80.0f, 79.99f, std::nanf(""), 12.0f}));
    batch[1].pages.back().mean_confidence = 92.125f;
    batch[1].pages.back().elapsed_ms = 1234;
    batch[1].pages.push_back(r.blank);
    TempDir dir;
    ASSERT_TRUE(write_csv(batch, dir / "out.csv"));
    const std::string text = read_file(dir / "out.csv");
    EXPECT_EQ(text.find('\r'), std::string::npos);
    const auto rows = read_csv(dir / "out.csv");
    ASSERT_EQ(rows.size(), 1u + 2u + 3u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"source_path", "source_sha256", "page_index", "language",
                                                 "mean_confidence", "line_count", "low_conf_word_count",
                                                 "elapsed_ms"}));
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& page = batch[0].pages[i];
        std::size_t low = 0;
        for (const auto& l : page.lines)
            for (const auto& w : l.words) low += w.confidence < 80.0f;
        EXPECT_EQ(rows[1 + i], (std::vector<std::string>{batch[0].path.string(), batch[0].sha256, std::to_string(i),
                                                         "eng", fixed(page.mean_confidence, 2),
                                                         std::to_string(page.lines.size()), std::to_string(low),
                                                         std::to_string(page.elapsed_ms)}));
        EXPECT_GT(page.lines.size(), 0u);
    }
    EXPECT_EQ(rows[4], (std::vector<std::string>{r.png.string(), "", "1", "eng", "92.12", "1", "2", "1234"}));
    EXPECT_EQ(rows[5][5], "0");
    EXPECT_EQ(rows[5][6], "0");
    // The digest is never quoted; the path with a comma is.
    EXPECT_NE(text.find("\"" + r.dir.path.string() + "/a,b \"\"quoted\"\".pdf\"," + batch[0].sha256 + ",0,eng,"),
              std::string::npos);
}

TEST(TextWriters, HocrIsWellFormedAndCountsPagesAcrossSources) {
    const auto& r = recognised();
    auto batch = r.batch();
    batch[1].path = r.dir / "o'neil <&> \"x\".png";
    batch[1].pages.push_back(page_with({"a < b > c 'd' & \x01 end", "second"}));
    batch[1].pages.back().lines[0].confidence = 92.5f;
    batch[1].pages.back().lines[1].confidence = 93.5f;
    TempDir dir;
    ASSERT_TRUE(write_hocr(batch, dir / "out.hocr"));
    expect_well_formed_xml(dir / "out.hocr");
    const std::string h = read_file(dir / "out.hocr");
    EXPECT_TRUE(h.starts_with("<!DOCTYPE html>\n<html>\n<head>\n  <meta charset='utf-8' />\n"
                              "  <meta name='ocr-system' content='torvanel-ocr 0.1.0' />\n"
                              "  <meta name='ocr-capabilities' content='ocr_page ocr_line' />\n"
                              "  <title>torvanel-ocr hOCR</title>\n</head>\n<body>\n"));
    EXPECT_TRUE(h.ends_with("  </div>\n</body>\n</html>\n"));
    const std::string esc = html_escape(batch[1].path.string());
    EXPECT_NE(h.find("  <div class='ocr_document' title='source " + esc + "'>\n"), std::string::npos);
    // The second file's first page follows the first file's two pages.
    EXPECT_NE(h.find("    <div class='ocr_page' id='page_2' title='image \"" + esc + "\"; ppageno 0'>\n"),
              std::string::npos);
    EXPECT_NE(h.find("id='page_3' title='image \"" + esc + "\"; ppageno 1'>"), std::string::npos);
    EXPECT_NE(h.find("<span class='ocr_line' id='line_3_1' title='bbox 10 20 110 38; x_wconf 92'>"
                     "a &lt; b &gt; c &#39;d&#39; &amp;  end</span>"),
              std::string::npos);
    EXPECT_NE(h.find("id='line_3_2' title='bbox 10 40 110 58; x_wconf 94'>second</span>"), std::string::npos);
    // Every recognised line of the first page is there with its box.
    for (const auto& l : batch[0].pages[0].lines) {
        const auto& b = l.bbox;
        EXPECT_NE(h.find(fmt::format("id='line_0_{}' title='bbox {} {} {} {}; x_wconf {}'>{}</span>", l.line_number,
                                     b.x, b.y, b.x + b.width, b.y + b.height, fixed(l.confidence, 0),
                                     html_escape(l.text))),
                  std::string::npos)
            << l.text;
    }
}

TEST(JsonWriter, DocumentAndBatchSourcesReadBackByJsonParser) {
    const auto& r = recognised();
    std::vector<SourceFile> sources = {r.document, r.image};
    sources[1].sha256.clear();
    sources[1].metadata.reset();
    sources[1].pages.push_back(sources[1].pages[0]);
    sources[1].pages[1].mean_confidence = std::nanf("");
    sources[1].pages[1].plain_text = "tab\tquote\" back\\ \x01 caf\xc3\xa9";
    SourceFile none = r.image;
    none.metadata = FileMetadata{};
    sources.push_back(none);
    TempDir dir;
    ASSERT_TRUE(write_json(sources, dir / "out.json"));
    const std::string text = read_file(dir / "out.json");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '}');
    EXPECT_TRUE(text.starts_with("{\n  \"tool\": \"torvanel-ocr\",\n  \"version\": \"0.1.0\",\n  \"generated_at\": \""));
    EXPECT_NE(text.find("\\u0001"), std::string::npos);

    const auto j = read_json(dir / "out.json");
    EXPECT_EQ(keys(j), (std::vector<std::string>{"tool", "version", "generated_at", "engine", "sources"}));
    EXPECT_EQ(j["engine"], nlohmann::ordered_json::parse(R"({"name":"tesseract","version":"0.1.0"})"));
    const std::string at = j["generated_at"];
    EXPECT_TRUE(at.ends_with("+00:00")) << at;
    ASSERT_EQ(j["sources"].size(), 3u);

    const auto& doc = j["sources"][0];
    EXPECT_EQ(keys(doc), (std::vector<std::string>{"path", "sha256", "size_bytes", "page_count", "metadata", "pages",
                                                   "embedded", "tables"}));
    EXPECT_EQ(doc["path"], r.pdf.string());
    EXPECT_EQ(doc["sha256"], r.document.sha256);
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
        EXPECT_FLOAT_EQ(p["mean_confidence"].get<float>(), want.mean_confidence);
        EXPECT_EQ(p["plain_text"], want.plain_text);
        ASSERT_EQ(p["lines"].size(), want.lines.size());
        for (std::size_t k = 0; k < want.lines.size(); ++k) {
            const auto& l = p["lines"][k];
            EXPECT_EQ(keys(l), (std::vector<std::string>{"text", "bbox", "confidence", "line_number", "words"}));
            EXPECT_EQ(l["text"], want.lines[k].text);
            const auto& b = want.lines[k].bbox;
            EXPECT_EQ(l["bbox"], nlohmann::ordered_json({b.x, b.y, b.width, b.height}));
            EXPECT_EQ(l["words"].size(), want.lines[k].words.size());
            if (!want.lines[k].words.empty())
                EXPECT_EQ(keys(l["words"][0]), (std::vector<std::string>{"text", "bbox", "confidence"}));
        }
    }
    ASSERT_EQ(doc["embedded"].size(), r.document.embedded.size());
    ASSERT_GE(doc["embedded"].size(), 2u);
    const auto& img = doc["embedded"][0];
    EXPECT_EQ(keys(img), (std::vector<std::string>{"kind", "label", "sha256", "size_bytes", "page_index",
                                                   "sequence_in_parent", "media_type", "ocr"}));
    EXPECT_EQ(img["kind"], "image");
    EXPECT_EQ(keys(img["ocr"]), (std::vector<std::string>{"mean_confidence", "elapsed_ms", "plain_text", "lines"}));
    EXPECT_NE(img["ocr"]["plain_text"].get<std::string>().find("Receipt"), std::string::npos);
    const auto& att = doc["embedded"][1];
    EXPECT_EQ(att["kind"], "attachment");
    EXPECT_TRUE(att["page_index"].is_null());
    EXPECT_TRUE(att.contains("filename"));
    EXPECT_FALSE(att.contains("ocr"));
    ASSERT_EQ(doc["tables"].size(), r.document.tables.size());
    ASSERT_FALSE(r.document.tables.empty()) << "the invoice's rows make a table";
    EXPECT_EQ(keys(doc["tables"][0]),
              (std::vector<std::string>{"page_idx", "bbox", "cells", "sha256_hex", "mean_confidence"}));

    const auto& image = j["sources"][1];
    EXPECT_EQ(keys(image), (std::vector<std::string>{"path", "sha256", "size_bytes", "page_count", "pages"}));
    EXPECT_TRUE(image["sha256"].is_null());
    EXPECT_TRUE(image["pages"][1]["mean_confidence"].is_null());
    EXPECT_EQ(image["pages"][1]["plain_text"], sources[1].pages[1].plain_text);
    EXPECT_EQ(j["sources"][2]["metadata"], nlohmann::ordered_json::parse(R"({"kind":"none"})"));
}

TEST(ReplaceFile, FailedWriteLeavesTheOldFileAndNoLeftovers) {
    TempDir dir;
    const fs::path target = dir / "report.txt";
    test_support::write_file(target, "old content\n");
    // A file size limit makes the write fail part-way, whoever runs the test.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto r = replace_file(target, std::string(100000, 'x'));
    setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().full().find("File too large"), std::string::npos) << r.error().full();
    EXPECT_EQ(read_file(target), "old content\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);

    ASSERT_TRUE(replace_file(target, "new\n"));
    EXPECT_EQ(read_file(target), "new\n");
    EXPECT_FALSE(replace_file(dir / "missing" / "x.txt", "y"));
}

TEST(ReplaceFile, RefusesEvidenceAndTheLogUnderAnyName) {
    TempDir dir;
    const fs::path evidence = dir / "evidence.pdf", log = dir / "audit.jsonl";
    test_support::write_file(evidence, "%PDF");
    test_support::write_file(log, "{}\n");
    fs::create_hard_link(evidence, dir / "hard.pdf");
    fs::create_symlink(log, dir / "link.jsonl");
    test_support::write_file(dir / "other.txt", "x");
    const std::vector<fs::path> kept = {evidence, log};
    struct Case {
        const char* name;
        bool refused;
    };
    for (const auto& c : {Case{"evidence.pdf", true}, Case{"hard.pdf", true}, Case{"link.jsonl", true},
                          Case{"audit.jsonl", true}, Case{"other.txt", false}, Case{"new.txt", false}}) {
        const auto r = refuse_overwrite(dir / c.name, kept);
        EXPECT_EQ(!r, c.refused) << c.name;
        if (!r) {
            EXPECT_NE(r.error().outermost().find("refusing to overwrite"), std::string::npos);
        }
    }
}
