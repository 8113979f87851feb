// A batch of real degraded scans (16 one-page PNGs and 4 four-page
// image-only PDFs) against `xargs -P` running the bare engine on PNGs of the
// same pages with the same thread limit: the batch with embedded images off,
// so that both recognise the same 32 pages, and beside it the whole run as a
// user starts it (embedded images on: each PDF page's image once more). And
// the UI thread's intake time per frame while eight workers send.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "app/app.hpp"
#include "app/core/image_io.hpp"
#include "app/document/jobs.hpp"
#include "pdf_fixtures.hpp"
#include "test_support.hpp"
#include "engine_reference.hpp"
#include "ui_test_support.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_support::ScopedEnv;
using test_support::TempDir;

namespace {

using bench_support::cores;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench_batch: %s\n", why.c_str());
    std::exit(1);
}

struct Scan {
    std::string jpeg;
    RgbaImage image;
    bool grey = false;
};

// Views the string's bytes as uint8_t without copying, so the span is valid only while `s` lives
// and is not modified.
std::span<const uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void write_png(const RgbaImage& img, const fs::path& p) {
    // Flattens the RGBA pixels onto white and encodes three channels, so the evidence PNGs and the
    // reference PNGs carry the same pixels; an encoding error ends the run through die.
    auto png = image_io::encode_png(img.width, img.height, 3, tesseract_subprocess::flatten_on_white(img.data), 1);
    if (!png) die(png.error().full());
    test_support::write_file(p, std::string(png->begin(), png->end()));
}

// A PDF whose pages each show one scan's JPEG over the whole page, sized so
// that 300 dpi gives the scan's own pixels.
std::string image_only_pdf(const std::vector<const Scan*>& pages) {
    pdf_fixtures::Builder b;
    for (const Scan* s : pages) {
        auto page = b.add_page();
        // PDF units are 1/72 inch, so a scan W pixels wide at 300 dpi spans W*72/300 units: 2550
        // pixels give 612, and rendering that page at 300 dpi gives 2550 pixels back.
        const double w = s->image.width * 72.0 / 300.0, h = s->image.height * 72.0 / 300.0;
        page.replaceKey("/MediaBox", QPDFObjectHandle::parse(fmt::format("[0 0 {} {}]", w, h)));
        // The JPEG bytes go in unchanged under DCTDecode, and the colour space follows the scan's
        // grey flag.
        auto xobject = b.image(s->jpeg, QPDFObjectHandle::newName("/DCTDecode"), s->image.width, s->image.height,
                               s->grey ? "/DeviceGray" : "/DeviceRGB");
        page.getKey("/Resources").getKey("/XObject").replaceKey("/Im0", xobject);
        // The content stream scales the unit-square image to w by h inside q/Q, so the scan fills
        // the page and nothing else is drawn.
        page.getKey("/Contents")
            .replaceStreamData(fmt::format("q {} 0 0 {} 0 0 cm /Im0 Do Q\n", w, h), QPDFObjectHandle::newNull(),
                               QPDFObjectHandle::newNull());
    }
    return b.write();
}

// Private folders, the application, the evidence folder and the reference PNGs.
struct World {
    TempDir root;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    std::unique_ptr<ui_test::HeadlessUi> hu;
    std::unique_ptr<App> app;
    fs::path evidence, reference;
    std::vector<fs::path> reference_pngs;
    // Counts the reference PNGs written. It reaches 32 after construction: 16 one-page PNGs plus 4
    // PDFs of 4 pages each.
    uint32_t pages = 0;
    uint32_t embedded = 0;  // recognised by the last run

    // The environment is set before App::create, so the application reads and writes only under
    // root.
    World() {
        for (const char* d : {"home", "config", "data", "tmp", "programdata", "evidence", "reference"})
            fs::create_directories(root / d);
        // Each ScopedEnv is kept in env for as long as World lives, and World is a function-local
        // static, so the settings hold for every benchmark and for main.
        for (auto [name, dir] : {std::pair{"HOME", "home"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
                                 {"TMPDIR", "tmp"}, {"PROGRAMDATA", "programdata"}})
            env.push_back(std::make_unique<ScopedEnv>(name, (root / dir).string()));
        env.push_back(std::make_unique<ScopedEnv>("TORVANEL_INSTALLATION", (root / "none.ini").string()));
        env.push_back(std::make_unique<ScopedEnv>("OMP_THREAD_LIMIT", std::nullopt));
        env.push_back(std::make_unique<ScopedEnv>("OMP_WAIT_POLICY", std::nullopt));
        // The headless UI is made first because App::create and every later drain take its ui().
        hu = std::make_unique<ui_test::HeadlessUi>();
        app = App::create(hu->ui(), nullptr);
        // PDFium renders the reference pages below, and the engine's exe_path and tessdata drive
        // the xargs reference, so a missing engine or PDFium ends the run before anything is
        // measured.
        if (!app->engine || !app->pdfium) die("needs the engine and PDFium");
        evidence = root / "evidence";
        reference = root / "reference";

        std::vector<Scan> scans;
        // Two source scans, one grey and one colour, alternate through every file built below.
        for (auto [file, grey] : {std::pair{"manual_gray300.jpg", true}, {"database_color300.jpg", false}}) {
            Scan s;
            s.jpeg = test_support::read_file(test_support::scans_dir() / file);
            auto img = view_single::load_image_from_bytes(bytes_of(s.jpeg));
            if (!img) die(img.error().full());
            s.image = std::move(*img);
            s.grey = grey;
            scans.push_back(std::move(s));
        }
        // Names each reference with the current page count before incrementing it, so the files
        // run p00 to p31 in the order they are added, and `pages` ends equal to their number.
        auto add_reference = [&](const RgbaImage& img) {
            reference_pngs.push_back(reference / fmt::format("p{:02}.png", pages++));
            write_png(img, reference_pngs.back());
        };
        // Scans 0 to 15 alternate grey and colour by i % 2. Each one is written to the evidence
        // folder and to the reference set, so both sides recognise the same pixels.
        for (int i = 0; i < 16; ++i) {
            const Scan& s = scans[i % 2];
            write_png(s.image, evidence / fmt::format("scan{:02}.png", i));
            add_reference(s.image);
        }
        for (int d = 0; d < 4; ++d) {
            // PDF d starts with scan d % 2 and then alternates: doc0 is grey, colour, grey,
            // colour, and doc1 is colour, grey, colour, grey.
            const std::string pdf = image_only_pdf({&scans[d % 2], &scans[(d + 1) % 2], &scans[d % 2], &scans[(d + 1) % 2]});
            test_support::write_file(evidence / fmt::format("doc{}.pdf", d), pdf);
            for (uint16_t p = 0; p < 4; ++p) {
                // The reference page is rendered back from the written PDF bytes at 300 dpi rather
                // than copied from the scan, so it holds what a PDFium render of that page gives.
                auto img = pdf_render::render_page_to_rgba(*app->pdfium, bytes_of(pdf), p, 300);
                if (!img) die(img.error().full());
                add_reference(*img);
            }
        }
    }

    // Uses the application's own engine binary and tessdata, with `parallel` jobs, so the
    // reference runs the same engine under the same thread limit as the batch.
    bench_support::XargsEngine xargs(unsigned parallel) const {
        bench_support::XargsEngine x;
        x.exe = app->engine->exe_path;
        x.tessdata = app->engine->tessdata;
        x.jobs = parallel;
        return x;
    }

    // Seconds for the bare engine on every reference page, `parallel` at once.
    double reference_seconds(unsigned parallel) {
        // Any error from XargsEngine::seconds ends the run; otherwise its seconds are returned as
        // they are.
        auto s = xargs(parallel).seconds(reference_pngs, root / "pages.txt");
        if (!s) die(s.error().full());
        return *s;
    }

    // Seconds for a batch run over the evidence folder with `workers`, the
    // embedded images recognised or not.
    double batch_seconds(unsigned workers, bool with_embedded) {
        open_folder(*app, hu->ui(), evidence);
        app->batch.workers = workers;
        app->batch.extract_embedded = with_embedded;
        // The clock starts after open_folder and the settings, so listing the folder is not
        // counted in the batch time.
        const auto t0 = Clock::now();
        view_batch::start_batch(*app, hu->ui());
        // Polls at a 16 ms frame pace and drains the channel on each pass, so the measured time
        // includes up to one extra poll interval after the run ends.
        while (app->batch.running) {
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
            view_batch::drain(*app, hu->ui());
        }
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        // 20 is the 16 PNGs plus the 4 PDFs, and pages must equal the 32 reference pages, so a run
        // that lost a file or a page stops the program instead of reporting a rate for less work.
        if (app->batch.summary->done != 20 || app->batch.summary->pages != pages) die("batch run incomplete");
        // Sums embedded_done over every file of this run. With the option off, any count above
        // zero would mean the two sides did different work.
        embedded = 0;
        for (const auto& f : app->batch.files) embedded += f.embedded_done;
        if (!with_embedded && embedded != 0) die("embedded images recognised with the option off");
        return s;
    }
};

// Built once, on first use, and shared by every benchmark and by main, so the fixture work falls
// outside every timed region.
World& world() {
    static World w;
    return w;
}

// Keys are "batch_<workers>", "xargs", "whole_s" and "whole_embedded". They are filled by the
// benchmarks and read by main after all have run.
std::map<std::string, double> figures;
// One formatted line per drain benchmark, printed by main at the end.
std::vector<std::string> drains;

// Workers = cores against the bare engine in the same run, the same pages
// recognised by both; fewer workers for the figures beside it.
void BM_Batch(benchmark::State& state) {
    const auto workers = static_cast<unsigned>(state.range(0));
    World& w = world();
    // Only the run with workers equal to cores is compared with xargs -P at the same thread limit;
    // the other worker counts are reported on their own.
    const bool against_reference = workers == cores();
    double batch = 0, reference = 0;
    for (auto _ : state) {
        // The reference runs before the batch in each iteration. Only the batch seconds are
        // reported as the iteration time.
        if (against_reference) reference += w.reference_seconds(workers);
        const double s = w.batch_seconds(workers, false);
        batch += s;
        state.SetIterationTime(s);
    }
    const double n = double(state.iterations());
    // Rate = pages × iterations / total batch seconds: 32 pages over one iteration of 40 s gives
    // 0.8 pages/s.
    const double batch_rate = w.pages * n / batch;
    state.counters["batch_pages_per_s"] = batch_rate;
    figures[fmt::format("batch_{}", workers)] = batch_rate;
    if (against_reference) {
        const double ref_rate = w.pages * n / reference;
        state.counters["xargs_pages_per_s"] = ref_rate;
        // A ratio above 1 means the batch recognised the same pages faster than the bare engine.
        state.counters["ratio"] = batch_rate / ref_rate;
        figures["xargs"] = ref_rate;
    }
    std::fprintf(stderr, "workers %u: batch %.3f pages/s%s\n", workers, batch_rate,
                 against_reference ? fmt::format(", xargs -P {} bare engine {:.3f} pages/s", workers, figures["xargs"]).c_str()
                                   : "");
}
// Arguments are all cores, half of them (at least 1), and one worker. Each runs a single iteration
// under manual time, so only the seconds measured in the loop count.
BENCHMARK(BM_Batch)
    ->Arg(int(cores()))
    ->Arg(int(std::max(1u, cores() / 2)))
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The whole run as a user starts it (embedded images on), workers = cores:
// more work than the reference, shown beside it.
void BM_BatchWithEmbeddedImages(benchmark::State& state) {
    World& w = world();
    double batch = 0;
    for (auto _ : state) {
        // With embedded images on, each PDF page's image is recognised once more, so this run does
        // more work than the 32-page reference.
        const double s = w.batch_seconds(cores(), true);
        batch += s;
        state.SetIterationTime(s);
    }
    const double n = double(state.iterations());
    figures["whole_s"] = batch / n;
    // Holds the embedded count left by the last batch_seconds call.
    figures["whole_embedded"] = w.embedded;
    state.counters["embedded_images"] = w.embedded;
    std::fprintf(stderr, "workers %u, embedded images on: %.1f s, %u pages and %u embedded images\n", cores(),
                 batch / n, w.pages, w.embedded);
}
BENCHMARK(BM_BatchWithEmbeddedImages)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Builds a synthetic full page of 40 lines with nine words each, 360 words in all. Every sender
// sends this same result, so the drain cost depends only on how many messages arrive.
OcrPageResult page_result() {
    OcrPageResult r;
    r.engine = "tesseract";
    r.elapsed_ms = 4000;
    r.mean_confidence = 88.0f;
    for (uint32_t l = 0; l < 40; ++l) {
        TextLine line;
        line.line_number = l + 1;
        line.confidence = 70.0f + float(l % 30);
        // Lines are 70 px apart from y = 100, so the 40th line starts at 100 + 39 × 70 = 2830.
        line.bbox = {150, 100 + l * 70, 2200, 50};
        for (uint32_t k = 0; k < 9; ++k) {
            // Words step 240 px across from x = 150 and are 220 px wide, so the ninth word ends at
            // 150 + 8 × 240 + 220 = 2290.
            line.words.push_back(TextWord{"evidence", {150 + k * 240, 100 + l * 70, 220, 50}, 90.0f});
            line.text += "evidence ";
        }
        r.plain_text += line.text + "\n";
        r.lines.push_back(std::move(line));
    }
    return r;
}

// Eight senders each finishing a page every `interval` ms (1000: above a
// real worker's pace on these scans; 125: far above it), the UI thread
// draining once per 16 ms frame, with the audit log open or not.
void BM_DrainPerFrameWithEightSenders(benchmark::State& state) {
    World& w = world();
    App& app = *w.app;
    const auto interval = std::chrono::milliseconds(state.range(0));
    const bool audit = state.range(1) != 0;
    std::optional<audit_log::Logger> parked;
    // With the audit argument 0, the logger is moved out and app.audit is reset, so drains run
    // without an audit log; it is put back after the loop.
    if (!audit) parked = std::move(app.audit), app.audit.reset();
    const OcrPageResult result = page_result();
    std::vector<double> frame_ms;
    for (auto _ : state) {
        open_folder(app, w.hu->ui(), w.evidence);
        BatchState& b = app.batch;
        b.running = true;
        b.started_at = Clock::now();
        // A new channel for each iteration. Its receiver is installed in the app, so
        // view_batch::drain reads what the senders write.
        auto [tx, rx] = make_channel<BatchMsg>();
        app.batch_rx = std::move(rx);
        std::atomic<bool> stop{false};
        std::vector<std::thread> senders;
        for (size_t k = 0; k < 8; ++k)
            senders.emplace_back([&, k, tx = tx] {
                // Opened and Started come before any PageDone, so each index has an opened,
                // started file when its pages arrive.
                tx.send(BatchMsg{BatchMsg::Opened{std::string(64, 'a'), FileMetadata{}, k, 1000, 1000}});
                tx.send(BatchMsg{BatchMsg::Started{k, 1000}});
                // Sends one page and then sleeps, until stop is set. At 125 ms, eight senders give
                // about 64 pages per second.
                for (uint32_t p = 0; !stop.load(); ++p) {
                    tx.send(BatchMsg{BatchMsg::PageDone{result, k, p}});
                    std::this_thread::sleep_for(interval);
                }
            });
        // Five seconds of frames. Each pass times only the drain and then sleeps 16 ms, so
        // frame_ms excludes the sleep.
        const auto end = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < end) {
            const auto t0 = Clock::now();
            view_batch::drain(app, w.hu->ui());
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            frame_ms.push_back(ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
        // The senders are stopped and joined first. Then the local tx is replaced with an empty
        // Sender, and a last drain takes what is still queued before the receiver is dropped.
        stop = true;
        for (auto& t : senders) t.join();
        tx = Sender<BatchMsg>();
        view_batch::drain(app, w.hu->ui());
        app.batch.running = false;
        app.batch_rx.reset();
        // The iteration time is fixed; the results of this benchmark are the frame counters set
        // below.
        state.SetIterationTime(0.001);
    }
    if (parked) app.audit = std::move(parked);
    std::sort(frame_ms.begin(), frame_ms.end());
    double sum = 0;
    for (double v : frame_ms) sum += v;
    const double mean = sum / double(frame_ms.size());
    // p99 index = (frames − 1) × 0.99, truncated: 300 frames give 299 × 0.99 = 296.01, so element
    // 296.
    const double p99 = frame_ms[size_t(double(frame_ms.size() - 1) * 0.99)];
    state.counters["frames"] = double(frame_ms.size());
    state.counters["mean_ms"] = mean;
    state.counters["p99_ms"] = p99;
    state.counters["max_ms"] = frame_ms.back();
    std::fprintf(stderr, "drain, 8 senders, a page each per %lld ms, audit %s: mean %.3f ms, p99 %.3f ms, max %.3f ms\n",
                 static_cast<long long>(interval.count()), audit ? "on" : "off", mean, p99, frame_ms.back());
    drains.push_back(fmt::format("drain per frame, 8 senders, a page each per {} ms, audit log {}: mean {:.3f} ms, "
                                 "p99 {:.3f} ms, max {:.3f} ms over {} frames",
                                 interval.count(), audit ? "on" : "off", mean, p99, frame_ms.back(), frame_ms.size()));
}
// Pairs of (milliseconds between pages per sender, audit log on): a sustained pace and a fast one,
// and the fast pace again without the log.
BENCHMARK(BM_DrainPerFrameWithEightSenders)
    ->Args({1000, 1})
    ->Args({125, 1})
    ->Args({125, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Line-buffered, so each summary line appears at once even when stdout is a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // `half` is computed as in BM_Batch's arguments, so the "batch_<n>" keys match.
    const unsigned c = cores(), half = std::max(1u, c / 2);
    // If no benchmark ran, this call builds the World here, fixtures included.
    const uint32_t pages = world().pages;
    std::printf("cores: %u, load %.1f; 20 files (16 PNGs, 4 PDFs of 4 pages): %u pages per run\n", c,
                bench_support::load1(), pages);
    // "xargs" exists only if the cores-worker run happened; 0 suppresses every reference ratio.
    const double ref = figures.count("xargs") ? figures["xargs"] : 0.0;
    if (ref > 0)
        std::printf("reference: %s on PNGs of the %u pages: %.1f s, %.3f pages/s\n",
                    world().xargs(c).describe().c_str(), pages, pages / ref, ref);
    for (unsigned w : {c, half, 1u}) {
        const auto b = figures.find(fmt::format("batch_{}", w));
        if (b == figures.end()) continue;
        std::printf("workers %u, embedded images off (the same %u recognitions): batch %.1f s, %.3f pages/s", w,
                    pages, pages / b->second, b->second);
        if (ref > 0) std::printf(", ratio %.3f to the reference%s", b->second / ref, w == c ? " (goal >= 0.95)" : "");
        std::printf("\n");
    }
    if (figures.count("whole_s")) {
        const double whole = figures["whole_s"];
        std::printf("workers %u, the whole run as a user starts it (embedded images on: %u pages and %.0f embedded "
                    "images): %.1f s",
                    c, pages, figures["whole_embedded"], whole);
        // pages / ref / whole is reference seconds over whole-run seconds. The whole run does more
        // work, so this figure is not the same-work ratio above.
        if (ref > 0) std::printf(", ratio %.3f to the reference's %u recognitions", pages / ref / whole, pages);
        std::printf("\n");
    }
    for (const auto& line : drains) std::printf("%s (goal: mean < 1 ms)\n", line.c_str());
    return 0;
}
