// One recognition run: the real engine on rendered pages, and stand-in
// engines for failures, arguments and the input image.

#include <cairo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "app/core/image_io.hpp"
#include "app/core/tesseract_subprocess.hpp"
#include "base/process.hpp"
#include "pdf_fixtures.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

namespace {

// A private temporary folder (where the run's files and the debug log go).
struct PrivateTmp {
    // Members are built in order, so the folder exists before TMPDIR points at it, and on
    // destruction TMPDIR is restored before the folder goes away.
    TempDir dir;
    ScopedEnv tmpdir{"TMPDIR", dir.path.string()};
    ScopedEnv omp{"OMP_THREAD_LIMIT", std::nullopt};
    // Lists only the top level of the folder, by name, sorted so the result can be compared with a
    // fixed vector whatever order the directory yields.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string log() const { return test_support::read_file(dir / "torvanel-ocr-debug.log"); }
};

// A function-local static is initialised once even when several threads call this together, so all
// tests and threads share one engine; if the binary is missing, the exception reaches the first
// caller and the next call tries again.
const TesseractSubprocess& system_engine() {
    static const TesseractSubprocess engine = [] {
        auto t = TesseractSubprocess::try_at("/usr/bin/tesseract");
        if (!t) throw std::runtime_error(t.error().full());
        return std::move(*t);
    }();
    return engine;
}

// Ink box of `text` drawn as render_text draws it.
Bbox ink_box(const std::string& text, double x, double baseline, double size) {
    // A 1x1 surface is enough because the context is only used to measure text, never to draw.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* cr = cairo_create(s);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
    cairo_text_extents_t e;
    cairo_text_extents(cr, text.c_str(), &e);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    // The bearings run from the pen origin to the ink's top-left corner; y_bearing is negative
    // above the baseline, so with baseline 120 and a bearing of -35 the box's top is 85. The casts
    // truncate the fractional part.
    return Bbox{static_cast<uint32_t>(x + e.x_bearing), static_cast<uint32_t>(baseline + e.y_bearing),
                static_cast<uint32_t>(e.width), static_cast<uint32_t>(e.height)};
}

// Advance of `text` at `size`: where the next word starts.
double text_advance(const std::string& text, double size) {
    // Font face and size must match what render_text uses, or the advances disagree with the
    // rendered page.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* cr = cairo_create(s);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
    cairo_text_extents_t e;
    cairo_text_extents(cr, text.c_str(), &e);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    // The advance includes trailing spaces, so for "Forensic " it gives the start of the next
    // word, and for an empty prefix it is 0.
    return e.x_advance;
}

// Compares all four edges (left, top, right, bottom) within `tol`, so a box that is right in size
// but shifted still fails.
void expect_box_near(const Bbox& got, const Bbox& want, int tol) {
    EXPECT_NEAR(static_cast<int>(got.x), static_cast<int>(want.x), tol);
    EXPECT_NEAR(static_cast<int>(got.y), static_cast<int>(want.y), tol);
    EXPECT_NEAR(static_cast<int>(got.x + got.width), static_cast<int>(want.x + want.width), tol);
    EXPECT_NEAR(static_cast<int>(got.y + got.height), static_cast<int>(want.y + want.height), tol);
}

// Renders two known lines, then checks text, word and line boxes, confidences and their averages,
// the plain text, the debug log, and that no run file remains.
TEST(Recognize, RenderedPage) {
    PrivateTmp tmp;
    const double size = 48;
    const std::vector<std::vector<std::string>> words = {{"Forensic", "evidence", "report"},
                                                         {"Invoice", "4711", "paid"}};
    const double x0 = 60, baselines[] = {120, 300};
    std::vector<test_support::TextItem> items;
    for (size_t l = 0; l < words.size(); ++l) {
        std::string line;
        // Words are joined with single spaces and no leading space, which is the text each line is
        // expected to come back as.
        for (const auto& w : words[l]) line += (line.empty() ? "" : " ") + w;
        items.push_back({line, x0, baselines[l], size});
    }
    const auto img = test_support::render_text(1400, 420, items);

    RecognizeOptions opts;
    opts.languages = {"eng"};
    // Only the language is set; every other option keeps its default.
    auto r = system_engine().recognize(img, opts);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->engine, "tesseract");
    ASSERT_EQ(r->lines.size(), 2u);
    float line_sum = 0;
    for (size_t l = 0; l < 2; ++l) {
        SCOPED_TRACE(l);
        const auto& line = r->lines[l];
        // Line numbers start at 1, not 0.
        EXPECT_EQ(line.line_number, l + 1);
        EXPECT_EQ(line.text, items[l].text);
        ASSERT_EQ(line.words.size(), words[l].size());
        std::string prefix;
        float sum = 0;
        for (size_t k = 0; k < words[l].size(); ++k) {
            const auto& w = line.words[k];
            EXPECT_EQ(w.text, words[l][k]);
            // A word's expected box is its own ink box placed after the advance of all earlier
            // words and their spaces, within 4 pixels per edge.
            expect_box_near(w.bbox, ink_box(w.text, x0 + text_advance(prefix, size), baselines[l], size), 4);
            EXPECT_GT(w.confidence, 80.0f);
            EXPECT_LE(w.confidence, 100.0f);
            sum += w.confidence;
            prefix += words[l][k] + " ";
        }
        // A line's confidence is the plain mean of its words' confidences.
        EXPECT_FLOAT_EQ(line.confidence, sum / static_cast<float>(line.words.size()));
        // The whole line gets a looser tolerance of 6 pixels.
        expect_box_near(line.bbox, ink_box(items[l].text, x0, baselines[l], size), 6);
        line_sum += line.confidence;
    }
    // The page's mean is taken over line confidences, not over all words.
    EXPECT_FLOAT_EQ(r->mean_confidence, line_sum / 2.0f);
    // Searched for rather than compared whole, so other blank or extra lines in the plain text do
    // not fail the test; the trailing newline still has to be there.
    EXPECT_NE(r->plain_text.find("Forensic evidence report\n"), std::string::npos) << r->plain_text;
    EXPECT_NE(r->plain_text.find("Invoice 4711 paid\n"), std::string::npos) << r->plain_text;

    // Nothing but the debug log is left, and it holds the run's five lines.
    EXPECT_EQ(tmp.files(), std::vector<std::string>{"torvanel-ocr-debug.log"});
    const std::string log = tmp.log();
    // The "] " before the message is matched, so the entry has to follow a closing bracket;
    // languages are logged as a quoted list.
    EXPECT_NE(log.find("] tesseract::recognize start image=1400x420 langs=[\"eng\"]\n"), std::string::npos) << log;
    // Each piece is looked for anywhere in the log, not in a set order.
    for (const char* piece : {"tesseract::recognize wrote_png path=", "tesseract::recognize spawning exe=/usr/bin/tesseract",
                              "tesseract::recognize subprocess_done status=exit status: 0 stdout=",
                              "-out.hocr (exists=true) txt="})
        EXPECT_NE(log.find(piece), std::string::npos) << piece;
    EXPECT_NE(log.find("-out.txt (exists=true)\n"), std::string::npos) << log;
}

// Concurrent calls keep apart: each gets its own page's text back.
TEST(Recognize, EightThreadsAtOnce) {
    // TMPDIR is set once, before any thread starts, and all eight runs share the one folder.
    PrivateTmp tmp;
    const std::vector<std::string> texts = {"Alpha 101", "Bravo 202", "Charlie 303", "Delta 404",
                                            "Echo 505",  "Foxtrot 606", "Golf 707",  "Hotel 808"};
    // Pre-filled with an error so a slot a thread never reached still fails; each thread writes
    // only its own index, so no lock is needed.
    std::vector<Result<OcrPageResult>> results(texts.size(), std::unexpected(Error("not run")));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < texts.size(); ++i) {
        // `i` is captured by value so each thread keeps its own index; the vectors are captured by
        // reference and outlive every thread because of the joins below.
        threads.emplace_back([&, i] {
            const auto img = test_support::render_text(700, 140, {{texts[i], 30, 90, 48}});
            results[i] = system_engine().recognize(img, RecognizeOptions{});
        });
    }
    // Results are read only after every thread has finished.
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < texts.size(); ++i) {
        ASSERT_TRUE(results[i]) << results[i].error().full();
        ASSERT_EQ(results[i]->lines.size(), 1u) << texts[i];
        EXPECT_EQ(results[i]->lines[0].text, texts[i]);
    }
    // If two concurrent runs used the same file names or one left its files behind, this check
    // would see more than the log.
    EXPECT_EQ(tmp.files(), std::vector<std::string>{"torvanel-ocr-debug.log"});
}

// `body` is shell text; it reads $1 as the input image and $2 as the output base, the first two
// arguments ArgumentLists records.
TesseractSubprocess stand_in(const fs::path& dir, const std::string& body) {
    return test_support::stand_in_engine(dir, body);
}

RgbaImage small_image() { return test_support::render_text(40, 20, {}); }

struct FailureCase {
    const char* name;
    std::string body;
    std::string message;  // outermost; "@" stands for the output base
};

// The output base the run gave the engine, from its debug log.
std::string logged_out_base(const std::string& log) {
    // rfind takes the last " stem=" entry, i.e. the latest run; 6 is the length of " stem=". With
    // no entry the result is empty, and the checks below then fail.
    const size_t at = log.rfind(" stem=");
    if (at == std::string::npos) return {};
    return log.substr(at + 6, log.find('\n', at) - at - 6);
}

// Every failure leaves nothing behind: the input is a copy of evidence.
TEST(Recognize, EngineFailures) {
    // Each body fails in a different way, and the message is the outermost error the run should
    // report.
    const std::vector<FailureCase> cases = {
        {"non-zero exit, trimmed standard error", "printf '  model missing\\n\\n' >&2; exit 3",
         "tesseract exited with status 3: model missing"},
        {"killed by a signal", "kill -9 $$", "tesseract ended by signal 9 (SIGKILL): "},
        {"exits 0 without writing hOCR", "exit 0", "read hocr output at @.hocr"},
        {"hOCR but no plain text", "printf '<html/>' > \"$2.hocr\"", "read txt output at @.txt"},
        {"hOCR that is not UTF-8", "printf '\\377' > \"$2.hocr\"; printf x > \"$2.txt\"",
         "read hocr output at @.hocr"},
        {"outputs written, then a failure", "printf '<html/>' > \"$2.hocr\"; : > \"$2.txt\"; exit 1",
         "tesseract exited with status 1: "},
    };
    // Each case gets its own private folder, so its log and its leftovers are only its own.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;  // outside the private folder
        PrivateTmp tmp;
        const auto engine = stand_in(dir.path, c.body);
        auto r = engine.recognize(small_image(), RecognizeOptions{});
        ASSERT_FALSE(r);
        const std::string base = logged_out_base(tmp.log());
        // The output base has to lie in the private folder and carry this process's id, which
        // keeps runs from different test processes apart.
        EXPECT_TRUE(base.starts_with((tmp.dir.path / ("torvanel-ocr-" + std::to_string(::getpid()) + "-")).string()))
            << base;
        std::string want = c.message;
        // Only the first "@" is replaced: "read hocr output at @.hocr" becomes the logged base
        // followed by ".hocr"; messages without "@" stay as they are.
        if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, base);
        EXPECT_EQ(r.error().outermost(), want);
        EXPECT_EQ(tmp.files(), std::vector<std::string>{"torvanel-ocr-debug.log"});
    }
}

// Output files that exist but hold no lines count as success, not failure.
TEST(Recognize, EngineOutputsWithoutLines) {
    TempDir dir;  // outside the private folder
    PrivateTmp tmp;
    // An empty hOCR file that the engine did write counts as written.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"printf '<html><body></body></html>' > \"$2.hocr\"; printf '  \\n' > \"$2.txt\"", "  \n"},
        {": > \"$2.hocr\"; : > \"$2.txt\"", ""},
    };
    for (const auto& [body, plain] : cases) {
        const auto engine = stand_in(dir.path, body);
        auto r = engine.recognize(small_image(), RecognizeOptions{});
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_TRUE(r->lines.empty());
        // With no lines the mean is 0, not the result of dividing by zero.
        EXPECT_EQ(r->mean_confidence, 0.0f);
        // The plain text is passed on untouched, whitespace included.
        EXPECT_EQ(r->plain_text, plain);
        EXPECT_EQ(tmp.files(), std::vector<std::string>{"torvanel-ocr-debug.log"});
    }
}

TEST(Recognize, SetupFailures) {
    TempDir dir;  // outside the private folder
    PrivateTmp tmp;
    auto engine = stand_in(dir.path, "exit 0");

    // A 10x10 RGBA image needs 10*10*4 = 400 bytes; 399 is one short, which the run has to reject
    // before writing anything.
    RgbaImage short_data{10, 10, std::vector<uint8_t>(399, 255)};
    auto r = engine.recognize(short_data, RecognizeOptions{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "rgba to rgb conversion produced wrong buffer size");
    EXPECT_EQ(tmp.files(), std::vector<std::string>{"torvanel-ocr-debug.log"});

    {
        // The line names the form that was to be written: the file's own
        // bytes for a JPEG or a PNG the engine reads as is, else a TIFF.
        ScopedEnv missing("TMPDIR", (tmp.dir / "no-such-folder").string());
        // Inside this block TMPDIR names a folder that does not exist, so writing the engine's
        // input fails and the error names the form it tried.
        const RgbaImage plain = small_image();
        const std::string jpeg = pdf_fixtures::make_jpeg(8, 4, 3);
        const std::vector<uint8_t> grey = {10, 200};
        auto png = image_io::encode_png(2, 1, 1, grey);
        ASSERT_TRUE(png);
        // A throw is used because ASSERT cannot be used in a lambda that returns a value.
        const auto kept = [](std::span<const uint8_t> file) {
            auto img = image_io::decode_rgba(file);
            if (!img) throw std::runtime_error(img.error().full());
            engine::keep_encoded(*img, file);
            return *img;
        };
        const std::vector<std::pair<RgbaImage, std::string>> cases = {
            {plain, "write Tesseract input TIFF"},
            {kept(std::span(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size())),
             "write Tesseract input JPEG"},
            {kept(*png), "write Tesseract input PNG"},
        };
        // The same `r` is reused for every case and for the spawn check below.
        for (const auto& [image, line] : cases) {
            r = engine.recognize(image, RecognizeOptions{});
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().outermost(), line);
        }
    }

    // The engine cannot start: nothing stays.
    fs::permissions(engine.exe(), fs::perms::owner_read | fs::perms::owner_write);
    // The engine file now lacks execute permission, so starting it fails; the `missing` scope has
    // ended, so TMPDIR is the private folder again.
    r = engine.recognize(small_image(), RecognizeOptions{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "spawn tesseract at " + engine.exe().string());
    // The full error chain carries the operating system's text; error 13 is permission denied.
    EXPECT_NE(r.error().full().find("Permission denied (os error 13)"), std::string::npos);
    EXPECT_EQ(tmp.files(), std::vector<std::string>{"torvanel-ocr-debug.log"});
}

struct ArgsCase {
    const char* name;
    RecognizeOptions options;
    std::vector<std::string> after_base;  // "@" stands for the tessdata folder
};

TEST(Recognize, ArgumentLists) {
    RecognizeOptions langs;
    langs.languages = {"eng", "deu"};
    langs.psm = 6;
    langs.oem = 0;
    langs.dpi = 150;
    RecognizeOptions white;
    white.char_whitelist = "0123456789";
    RecognizeOptions all;
    all.languages = {"fra"};
    all.char_whitelist = "ab c";
    all.char_blacklist = "xyz";
    all.user_words_path = "/words dir/w.txt";
    all.user_patterns_path = "/p.txt";
    // Lists hold the arguments after the input and output base; with no languages given, "-l eng"
    // is still passed.
    const std::vector<ArgsCase> cases = {
        {"defaults, no languages",
         RecognizeOptions{},
         {"-l", "eng", "--psm", "3", "--oem", "1", "--dpi", "300", "--tessdata-dir", "@", "hocr", "txt"}},
        {"languages joined",
         langs,
         {"-l", "eng+deu", "--psm", "6", "--oem", "0", "--dpi", "150", "--tessdata-dir", "@", "hocr", "txt"}},
        {"whitelist",
         white,
         {"-l", "eng", "--psm", "3", "--oem", "1", "--dpi", "300", "--tessdata-dir", "@", "-c",
          "tessedit_char_whitelist=0123456789", "hocr", "txt"}},
        {"everything",
         all,
         {"-l", "fra", "--psm", "3", "--oem", "1", "--dpi", "300", "--tessdata-dir", "@", "-c",
          "tessedit_char_whitelist=ab c", "-c", "tessedit_char_blacklist=xyz", "--user-words", "/words dir/w.txt",
          "--user-patterns", "/p.txt", "hocr", "txt"}},
    };
    TempDir dir;  // outside the private folder
    PrivateTmp tmp;
    // Kept outside the private folder so the record does not count as a leftover.
    const fs::path record = dir / "argv";
    // One argument per line goes into the record, so a value with a space such as "/words
    // dir/w.txt" shows it arrived as a single argument; the empty outputs let the run succeed.
    const auto engine = stand_in(dir.path, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() +
                                               "'; printf '<html/>' > \"$2.hocr\"; : > \"$2.txt\"");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(engine.recognize(small_image(), c.options));
        std::vector<std::string> argv;
        std::string all_args = test_support::read_file(record);
        // Splits on newlines; text after the final newline would be dropped, but printf ends every
        // argument with one.
        for (size_t p = 0, nl; (nl = all_args.find('\n', p)) != std::string::npos; p = nl + 1)
            argv.push_back(all_args.substr(p, nl - p));
        ASSERT_GE(argv.size(), 2u);
        const std::string stem_prefix = (tmp.dir.path / ("torvanel-ocr-" + std::to_string(::getpid()) + "-")).string();
        // The first argument is the input file: a .tif in the private folder with this process's
        // id in its name.
        EXPECT_TRUE(argv[0].starts_with(stem_prefix) && argv[0].ends_with(".tif")) << argv[0];
        // The output base is the input path without ".tif" plus "-out", e.g. ".../X.tif" gives
        // ".../X-out".
        EXPECT_EQ(argv[1], argv[0].substr(0, argv[0].size() - 4) + "-out");
        std::vector<std::string> want = c.after_base;
        for (auto& w : want)
            if (w == "@") w = engine.tessdata().string();
        // Compared whole and in order, so an extra, missing or reordered argument fails.
        EXPECT_EQ(std::vector<std::string>(argv.begin() + 2, argv.end()), want);
    }
    const std::string log = tmp.log();
    // The log records the languages as asked for, empty for the defaults case even though "-l eng"
    // is passed.
    EXPECT_NE(log.find(" langs=[]\n"), std::string::npos);
    EXPECT_NE(log.find(" langs=[\"eng\", \"deu\"]\n"), std::string::npos);
}

// Each case pairs an RGBA pixel with the RGB it should have once drawn over white.
// Half-transparent black gives 255*127/255 = 127; with alpha 1, the green of 100 gives (100*1 +
// 255*254)/255, about 254.4, which is expected as 254.
TEST(Flatten, OntoWhite) {
    struct Px {
        std::array<uint8_t, 4> in;
        std::array<uint8_t, 3> out;
    };
    const std::vector<Px> cases = {
        {{200, 10, 0, 0}, {255, 255, 255}},      // fully transparent
        {{0, 0, 0, 128}, {127, 127, 127}},       // half transparent black
        {{255, 255, 255, 128}, {255, 255, 255}}, // half transparent white
        {{10, 20, 30, 255}, {10, 20, 30}},       // opaque
        {{0, 100, 255, 1}, {254, 254, 255}},
    };
    for (const auto& c : cases) {
        const auto got = tesseract_subprocess::flatten_on_white(c.in);
        ASSERT_EQ(got.size(), 3u);
        // The alpha is printed on failure to tell the cases apart.
        EXPECT_EQ((std::array<uint8_t, 3>{got[0], got[1], got[2]}), c.out) << int(c.in[3]);
    }
}

// A baseline little-endian TIFF as the engine's image reader takes it:
// its tags, and the pixels of its strips in order.
struct Tiff {
    // Tag number to its values, in file order; a tag that repeats gets the values appended.
    std::map<uint16_t, std::vector<uint32_t>> tags;
    std::vector<uint8_t> pixels;
    // The first value of a tag, or 0 when the tag is absent or empty, so a missing tag fails any
    // check that expects a non-zero value.
    uint32_t tag(uint16_t t) const { return tags.count(t) && !tags.at(t).empty() ? tags.at(t)[0] : 0; }
};

// Reads only the first directory of a little-endian file; SHORT (type 3) values are read as 2
// bytes and every other type as 4. Any read past the end gives nullopt.
std::optional<Tiff> read_tiff(const std::string& f) {
    // Going through uint8_t stops a signed char from sign-extending into the upper bits.
    const auto u16 = [&](size_t at) { return uint32_t(uint8_t(f[at])) | uint32_t(uint8_t(f[at + 1])) << 8; };
    const auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    // "II" marks little-endian byte order and 42 follows it; the header is 8 bytes long.
    if (f.size() < 8 || f.substr(0, 4) != std::string("II*\0", 4)) return std::nullopt;
    Tiff t;
    // The header's bytes 4 to 7 hold the offset of the first directory.
    const size_t dir = u32(4);
    if (dir + 2 > f.size()) return std::nullopt;
    const uint32_t n = u16(dir);
    for (uint32_t i = 0; i < n; ++i) {
        // Entries are 12 bytes each and follow the directory's 2-byte entry count.
        const size_t e = dir + 2 + i * 12;
        if (e + 12 > f.size()) return std::nullopt;
        const uint32_t type = u16(e + 2), count = u32(e + 4);
        const uint32_t size = type == 3 ? 2 : 4;
        // Values that fit in 4 bytes sit inside the entry itself, for example one LONG or two
        // SHORTs; larger ones sit at the offset stored there.
        const size_t values = size * count <= 4 ? e + 8 : u32(e + 8);
        for (uint32_t k = 0; k < count; ++k) {
            if (values + (k + 1) * size > f.size()) return std::nullopt;
            t.tags[uint16_t(u16(e))].push_back(size == 2 ? u16(values + k * 2) : u32(values + k * 4));
        }
    }
    // 273 and 279 are the strip offsets and strip byte counts; operator[] makes them empty when
    // absent, which gives no strips and no pixels.
    const auto& offsets = t.tags[273];
    const auto& counts = t.tags[279];
    if (offsets.size() != counts.size()) return std::nullopt;
    for (size_t k = 0; k < offsets.size(); ++k) {
        // Widened to size_t so offset plus count cannot wrap around in 32 bits.
        if (offsets[k] + size_t(counts[k]) > f.size()) return std::nullopt;
        t.pixels.insert(t.pixels.end(), f.begin() + offsets[k], f.begin() + offsets[k] + counts[k]);
    }
    return t;
}

// The engine's input: an uncompressed TIFF (the engine reads it faster than
// any other form) of the image flattened onto white, RGB when any pixel is
// coloured, else grey.
TEST(Recognize, InputImageIsAnUncompressedTiffOfTheFlattenedPixels) {
    struct Case {
        const char* what;
        RgbaImage image;
        uint32_t samples, photometric;
        std::vector<uint8_t> pixels;
    };
    // In the colour case the transparent pixel turns white and half-transparent black turns 127;
    // one coloured pixel (10,20,30) makes the whole image 3-sample RGB (photometric 2). The grey
    // case flattens to one sample per pixel (photometric 1).
    const std::vector<Case> cases = {
        {"colour",
         {3, 2, {255, 0, 0, 0, 0, 0, 0, 128, 10, 20, 30, 255, 1, 2, 3, 255, 0, 0, 0, 0, 9, 9, 9, 255}},
         3,
         2,
         {255, 255, 255, 127, 127, 127, 10, 20, 30, 1, 2, 3, 255, 255, 255, 9, 9, 9}},
        {"grey", {3, 1, {255, 0, 0, 0, 0, 0, 0, 128, 30, 30, 30, 255}}, 1, 1, {255, 127, 30}},
    };
    TempDir dir;  // outside the private folder
    PrivateTmp tmp;
    const fs::path kept = dir / "kept.tif";
    const auto engine = stand_in(dir.path, "cp \"$1\" '" + kept.string() +
                                               "'; printf '<html/>' > \"$2.hocr\"; : > \"$2.txt\"");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(engine.recognize(c.image, RecognizeOptions{}));
        const auto t = read_tiff(test_support::read_file(kept));
        ASSERT_TRUE(t);
        EXPECT_EQ(t->tag(256), c.image.width);
        EXPECT_EQ(t->tag(257), c.image.height);
        // Tag 258 holds one value of 8 for each sample.
        EXPECT_EQ(t->tags.at(258), std::vector<uint32_t>(c.samples, 8));  // bits per sample
        EXPECT_EQ(t->tag(259), 1u);                                         // no compression
        EXPECT_EQ(t->tag(262), c.photometric);
        EXPECT_EQ(t->tag(277), c.samples);
        EXPECT_EQ(t->tag(284), 1u);  // samples of a pixel together
        // The strips together must be exactly the flattened pixels, row after row, with no
        // compression.
        EXPECT_EQ(t->pixels, c.pixels);
    }
}

// An image becomes one grey channel only when every pixel, after flattening onto white, has equal
// red, green and blue. A transparent coloured pixel becomes white and so counts as grey, while
// (254,254,255) is enough to need RGB; empty input gives one channel and no pixels.
TEST(Flatten, GreyWhenEveryFlattenedPixelIsGrey) {
    struct Case {
        const char* what;
        std::vector<uint8_t> rgba;
        uint32_t channels;
        std::vector<uint8_t> pixels;
    };
    const std::vector<Case> cases = {
        {"grey and transparent", {9, 9, 9, 255, 200, 10, 0, 0, 0, 0, 0, 128}, 1, {9, 255, 127}},
        {"colour at the end", {9, 9, 9, 255, 10, 20, 30, 255}, 3, {9, 9, 9, 10, 20, 30}},
        {"colour first", {1, 2, 3, 255, 7, 7, 7, 255}, 3, {1, 2, 3, 7, 7, 7}},
        {"nearly grey", {0, 100, 255, 1, 50, 50, 50, 255}, 3, {254, 254, 255, 50, 50, 50}},
        {"empty", {}, 1, {}},
    };
    for (const auto& c : cases) {
        const auto got = tesseract_subprocess::flatten_for_engine(c.rgba);
        EXPECT_EQ(got.channels, c.channels) << c.what;
        EXPECT_EQ(got.pixels, c.pixels) << c.what;
    }
}

// A decoded image file whose pixels nothing changed reaches the engine as
// a copy of the file's own bytes; otherwise as the TIFF of its pixels.
TEST(Recognize, UnchangedImageFileIsHandedOverAsItsOwnBytes) {
    TempDir dir;  // outside the private folder
    PrivateTmp tmp;
    const fs::path kept = dir / "kept";
    const auto engine = stand_in(dir.path, "cp \"$1\" '" + kept.string() +
                                               "'; printf '<html/>' > \"$2.hocr\"; : > \"$2.txt\"");
    // The PNG is one row high and px.size()/channels wide, e.g. 6 values at 3 channels make 2
    // pixels.
    const auto png = [](uint32_t channels, std::vector<uint8_t> px) {
        auto bytes = image_io::encode_png(static_cast<uint32_t>(px.size() / channels), 1, channels, px);
        if (!bytes) throw std::runtime_error(bytes.error().full());
        return *bytes;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        std::function<void(RgbaImage&)> change;  // after decoding
        bool as_is;
    };
    // Only unchanged, opaque PNGs go as their own bytes, and for the colour ones only when the
    // pixels really are coloured. A change in the middle (pixel 20) or at the end (pixel 64) of
    // the 65-pixel row also has to be noticed; those changes touch all three channels, so the
    // pixels stay grey.
    const std::vector<Case> cases = {
        {"grey PNG", png(1, {10, 200}), [](RgbaImage&) {}, true},
        {"colour PNG", png(3, {10, 20, 30, 40, 50, 60}), [](RgbaImage&) {}, true},
        {"grey PNG, a pixel changed", png(1, {10, 200}), [](RgbaImage& i) { i.data[0] = 11; }, false},
        {"colour PNG, turned", png(3, {10, 20, 30, 40, 50, 60}),
         [](RgbaImage& i) { std::swap_ranges(i.data.begin(), i.data.begin() + 4, i.data.begin() + 4); }, false},
        {"PNG with a transparent pixel", png(4, {10, 20, 30, 0, 40, 50, 60, 255}), [](RgbaImage&) {}, false},
        {"colour PNG of grey pixels", png(3, {10, 10, 10, 40, 40, 40}), [](RgbaImage&) {}, false},
        {"long grey PNG", png(1, std::vector<uint8_t>(65, 90)), [](RgbaImage&) {}, true},
        {"long grey PNG, a middle pixel changed", png(1, std::vector<uint8_t>(65, 90)),
         [](RgbaImage& i) { i.data[20 * 4 + 1] = i.data[20 * 4 + 2] = i.data[20 * 4] = 91; }, false},
        {"long grey PNG, the last pixel changed", png(1, std::vector<uint8_t>(65, 90)),
         [](RgbaImage& i) { i.data[64 * 4 + 1] = i.data[64 * 4 + 2] = i.data[64 * 4] = 91; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto img = image_io::decode_rgba(c.file);
        ASSERT_TRUE(img) << img.error().full();
        // The file is attached first and the change made after, the order an edit would take in
        // real use.
        engine::keep_encoded(*img, c.file);
        c.change(*img);
        ASSERT_TRUE(engine.recognize(*img, RecognizeOptions{}));
        const std::string got = test_support::read_file(kept);
        if (c.as_is) {
            EXPECT_EQ(got, std::string(c.file.begin(), c.file.end()));
        } else {
            ASSERT_GE(got.size(), 4u);
            // Anything not handed over as is has to start with the little-endian TIFF header.
            EXPECT_EQ(got.substr(0, 4), std::string("II*\0", 4));
        }
        EXPECT_EQ(tmp.files(), std::vector<std::string>{"torvanel-ocr-debug.log"});
    }
}

// On both real scans both forms of the engine's input (the TIFF of the
// decoded pixels, the scan file's own bytes) give exactly what the engine
// gave for the PNG the run wrote before (grey for the grey scan, RGB for
// the colour one): plain text, lines, boxes and confidences.
TEST(Recognize, RealScansGiveTheSameResultAsThroughAPng) {
    for (const char* name : {"manual_gray300.jpg", "database_color300.jpg"}) {
        SCOPED_TRACE(name);
        const fs::path scan = test_support::scans_dir() / name;
        // GTEST_SKIP ends the whole test, so a missing scan skips the other one as well.
        if (!fs::exists(scan)) GTEST_SKIP() << "the real scans are not here: " << test_support::scans_dir();
        const std::string file = test_support::read_file(scan);
        const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(file.data()), file.size());
        auto img = image_io::decode_rgba(bytes);
        ASSERT_TRUE(img) << img.error().full();
        const auto flat = tesseract_subprocess::flatten_for_engine(img->data);
        // The grey scan has to flatten to one channel and the colour scan to three.
        EXPECT_EQ(flat.channels, std::string(name).starts_with("manual") ? 1u : 3u);

        // The reference: the engine on the PNG a run wrote before, one
        // thread (the same result, without the engine's default threads
        // crawling on a busy machine).
        TempDir dir;  // outside the private folder
        const fs::path png = dir / "page.png";
        test_support::write_file(png, "");
        ASSERT_TRUE(image_io::write_png_existing(png, img->width, img->height, flat.channels, flat.pixels, 0));
        const fs::path base = dir / "out";
        // The reference runs the engine directly on the PNG, with the same argument builder and a
        // single thread.
        auto bare = process::run(
            "/usr/bin/tesseract",
            tesseract_subprocess::recognize_args(png, base, system_engine().tessdata(), RecognizeOptions{}),
            {.env_overrides = {{"OMP_THREAD_LIMIT", "1"}}});
        ASSERT_TRUE(bare && bare->status.success());
        // The reference goes through the same hOCR parser, so only the engine's input form
        // differs.
        const auto want = tesseract_subprocess::parse_hocr_lines(test_support::read_file(base.string() + ".hocr"));
        const std::string want_text = test_support::read_file(base.string() + ".txt");

        PrivateTmp tmp;
        // Without attached bytes the run hands over a TIFF; after keep_encoded the same image goes
        // as the scan file's own bytes.
        auto as_tiff = system_engine().recognize(*img, RecognizeOptions{});
        ASSERT_TRUE(as_tiff) << as_tiff.error().full();
        engine::keep_encoded(*img, bytes);
        auto as_is = system_engine().recognize(*img, RecognizeOptions{});
        ASSERT_TRUE(as_is) << as_is.error().full();
        // The log names the handed-over .jpg together with its size in bytes.
        EXPECT_NE(tmp.log().find(fmt::format(".jpg bytes={}\n", file.size())), std::string::npos);
        // Both results must match the reference exactly, with no tolerance on boxes or
        // confidences.
        for (const auto* got : {&*as_tiff, &*as_is}) {
            SCOPED_TRACE(got == &*as_tiff ? "tiff" : "own bytes");
            // More than 10 lines keeps two empty results from matching trivially.
            ASSERT_GT(got->lines.size(), 10u);
            EXPECT_EQ(got->plain_text, want_text);
            ASSERT_EQ(got->lines.size(), want.size());
            for (size_t i = 0; i < want.size(); ++i) {
                SCOPED_TRACE(i);
                EXPECT_EQ(got->lines[i].text, want[i].text);
                EXPECT_EQ(got->lines[i].bbox, want[i].bbox);
                EXPECT_EQ(got->lines[i].confidence, want[i].confidence);
                ASSERT_EQ(got->lines[i].words.size(), want[i].words.size());
                for (size_t w = 0; w < want[i].words.size(); ++w) {
                    EXPECT_EQ(got->lines[i].words[w].text, want[i].words[w].text);
                    EXPECT_EQ(got->lines[i].words[w].bbox, want[i].words[w].bbox);
                    EXPECT_EQ(got->lines[i].words[w].confidence, want[i].words[w].confidence);
                }
            }
        }
        // After two real runs, still nothing but the log remains.
        EXPECT_EQ(tmp.files(), std::vector<std::string>{"torvanel-ocr-debug.log"});
    }
}

}  // namespace
