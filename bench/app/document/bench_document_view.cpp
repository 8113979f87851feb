// The document view drawn by the program's frame code in an OpenGL window
// under a private Xvfb, on PDFs whose pages are the degraded real scans:
// - the first frame after opening a 500-page PDF against rendering one
//   thumbnail times the pages visible in the strip, and the longest later
//   frame while the other thumbnails come (goal: none over 100 ms);
// - the frames until a newly current page at 300 dpi is shown against a bare
//   render_page_to_rgba of that page (goal: at most 10 % more);
// - CPU used by the frame loop with a recognised document open and idle
//   (goal: below 1 % of one core);
// - the longest frame with 1, 4 and 16 MB of recognised text shown (goal:
//   under 16 ms; the same page without text as the baseline), and CPU used
//   while the spinner turns (goal: below 5 %);
// - a page change at 300 dpi on six test-made scans, idle and during "Run
//   All Pages": the longest gap between frames from the change until the
//   page is shown, against one frame of 16.7 ms (goal: at most 150 ms).

#include <GL/gl.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include <imgui_internal.h>

#include "app/app.hpp"
#include "app/core/image_io.hpp"
#include "app/document/document_view.hpp"
#include "pdf_fixtures.hpp"
#include "private_folders.hpp"
#include "test_support.hpp"
#include "ui_test_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::unique_ptr<test_support::PrivateFolders> g_root;
std::unique_ptr<toolkit::OffscreenWindow> g_win;

bool first_page_settled(const App& app) {
    const auto& p = app.single.pages;
    return view_single::workers_idle(app) && !p.empty() && p[0].texture &&
           std::all_of(p.begin(), p.end(), [](const PageEntry& e) { return e.thumbnail.has_value(); });
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// `pages` letter pages, each drawing one of the two 300-dpi scans whole
// (one image object per scan, shared by the pages).
fs::path scanned_pdf(std::uint32_t pages) {
    const fs::path out = g_root->root.path / fmt::format("scans-{}.pdf", pages);
    if (fs::exists(out)) return out;
    const fs::path dir = test_support::scans_dir();
    pdf_fixtures::Builder b;
    auto gray = b.image(test_support::read_file(dir / "manual_gray300.jpg"), QPDFObjectHandle::newName("/DCTDecode"),
                        2550, 3300, "/DeviceGray");
    auto colour_bytes = test_support::read_file(dir / "database_color300.jpg");
    auto info = image_io::decode_info(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(colour_bytes.data()), colour_bytes.size()));
    auto colour = b.image(colour_bytes, QPDFObjectHandle::newName("/DCTDecode"), info ? info->width : 2550,
                          info ? info->height : 3300, "/DeviceRGB");
    for (std::uint32_t i = 0; i < pages; ++i) b.draw(b.add_page(), "/Scan", i % 2 ? colour : gray);
    test_support::write_file(out, b.write());
    return out;
}

// Repaint requests as the window's loop takes them: a request wakes the
// waiting loop at once, a delayed one at its deadline.
class WaitingPlatform : public ui_test::RecordingPlatform {
public:
    void request_repaint() override {
        ui_test::RecordingPlatform::request_repaint();
        std::lock_guard lock(mu_);
        due_ = Clock::now();
        cv_.notify_all();
    }
    void request_repaint_after(std::chrono::milliseconds d) override {
        ui_test::RecordingPlatform::request_repaint_after(d);
        std::lock_guard lock(mu_);
        const auto at = Clock::now() + d;
        if (!due_ || at < *due_) due_ = at;
        cv_.notify_all();
    }
    // Blocks until a repaint is due or `until`; true when one is due.
    bool wait(Clock::time_point until) {
        std::unique_lock lock(mu_);
        while (true) {
            if (due_ && *due_ <= Clock::now()) {
                due_.reset();
                return true;
            }
            const auto next = due_ ? std::min(*due_, until) : until;
            if (Clock::now() >= until) return false;
            cv_.wait_until(lock, next);
        }
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<Clock::time_point> due_;
};

struct Session {
    WaitingPlatform* platform = new WaitingPlatform();  // workers may outlive it
    std::unique_ptr<toolkit::Ui> ui = std::make_unique<toolkit::Ui>(*platform);
    std::unique_ptr<App> app;

    Session() {
        app = App::create(*ui, nullptr);
        ui->set_atlas_uploader([] { g_win->upload_fonts(); });
        g_win->upload_fonts();
    }
    void frame() { g_win->frame(*ui, [&] { app->update(*ui); }); }
    // The document opened as a load leaves it, without its embedded images
    // (their recognition is not what is measured).
    bool open(const fs::path& pdf) {
        if (!view_single::load_file(*app, pdf)) return false;
        app->single.embedded.clear();
        app->single.auto_ocr_embedded = false;
        app->mode = Mode::Document;
        return true;
    }
};

// Cells of the thumbnail strip on screen: its list's height over one cell.
int visible_cells(const std::vector<PageEntry>& pages) {
    float list_h = 0;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
        std::string_view name(w->Name);
        if (name.find("/thumb-list_") != std::string_view::npos) list_h = w->Size.y;
    }
    if (pages.empty() || !pages[0].thumbnail || list_h <= 0) return 0;
    const auto& t = *pages[0].thumbnail;
    const float img_h = float(t.height) * std::min(110.0f / float(std::max<std::uint32_t>(t.width, 1)), 1.0f);
    const float cell = 8 + img_h + 2 + 13 + 6;
    return int(std::ceil(list_h / cell));
}

double g_first_frame_ms = -1, g_thumb_ref_ms = -1, g_worst_later_ms = -1;
int g_visible = 0;

void BM_FirstFrameAfterLoading500Pages(benchmark::State& state) {
    const fs::path pdf = scanned_pdf(500);
    for (auto _ : state) {
        Session s;
        for (int i = 0; i < 3; ++i) s.frame();  // the start screen, with its fonts baked
        if (!s.open(pdf)) {
            state.SkipWithError("load failed");
            return;
        }
        auto t0 = Clock::now();
        s.frame();
        g_first_frame_ms = ms_since(t0);
        auto& pages = s.app->single.pages;
        g_visible = visible_cells(pages);
        // The rest come a few per frame; frames keep coming on repaint requests.
        g_worst_later_ms = 0;
        int frames = 0;
        while (std::any_of(pages.begin(), pages.end(), [](const PageEntry& p) { return !p.thumbnail; }) &&
               frames < 100000) {
            // Thumbnails arrive from their worker, which wakes the loop.
            if (!s.platform->wait(Clock::now() + 60s)) break;
            t0 = Clock::now();
            s.frame();
            g_worst_later_ms = std::max(g_worst_later_ms, ms_since(t0));
            ++frames;
        }
        state.SetIterationTime(g_first_frame_ms / 1000.0);
        state.counters["first_frame_ms"] = g_first_frame_ms;
        state.counters["worst_later_frame_ms"] = g_worst_later_ms;
        state.counters["later_frames"] = frames;
        state.counters["all_thumbnails"] =
            std::all_of(pages.begin(), pages.end(), [](const PageEntry& p) { return p.thumbnail.has_value(); });
    }
}
BENCHMARK(BM_FirstFrameAfterLoading500Pages)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_OneThumbnail(benchmark::State& state) {
    const fs::path pdf = scanned_pdf(500);
    auto pdfium = pdf_render::init_pdfium();
    const std::string bytes = test_support::read_file(pdf);
    const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    double total = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto img = pdf_render::render_thumbnail(**pdfium, span, 0, 120);
        benchmark::DoNotOptimize(img);
        const double ms = ms_since(t0);
        total += ms;
        state.SetIterationTime(ms / 1000.0);
    }
    g_thumb_ref_ms = total / double(state.iterations());
}
BENCHMARK(BM_OneThumbnail)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

double g_page_frame_ms = -1, g_bare_render_ms = -1;

// Each page is rendered bare, then made current and drawn, back to back,
// so both see the same machine.
void BM_NewCurrentPageFrame(benchmark::State& state) {
    const fs::path pdf = scanned_pdf(24);
    Session s;
    if (!s.open(pdf)) {
        state.SkipWithError("load failed");
        return;
    }
    for (int i = 0; i < 3; ++i) s.frame();
    std::uint32_t page = 1;
    double frames = 0, bare = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto img = pdf_render::render_page_to_rgba(*s.app->pdfium, s.app->single.evidence->bytes,
                                                   std::uint16_t(page), 300);
        benchmark::DoNotOptimize(img);
        bare += ms_since(t0);
        img = {};
        s.app->single.current_page = page;
        t0 = Clock::now();
        // The page comes from the view's worker; frames follow its wake-up.
        s.frame();
        const auto limit = Clock::now() + 60s;
        while (!s.app->single.pages[page].texture && Clock::now() < limit) {
            s.platform->wait(Clock::now() + 100ms);
            s.frame();
        }
        ++page;
        const double ms = ms_since(t0);
        frames += ms;
        state.SetIterationTime(ms / 1000.0);
    }
    g_page_frame_ms = frames / double(state.iterations());
    g_bare_render_ms = bare / double(state.iterations());
    // What the frame adds to the render: the upload of that image and a frame that changes nothing.
    auto img = pdf_render::render_page_to_rgba(*s.app->pdfium, s.app->single.evidence->bytes, 1, 300);
    double upload = 0, steady = 0;
    for (int i = 0; i < 5; ++i) {
        auto t0 = Clock::now();
        auto tex = view_single::upload_rgba_texture(*s.ui, "bench-upload", *img);
        glFinish();
        upload += ms_since(t0);
        t0 = Clock::now();
        s.frame();
        steady += ms_since(t0);
    }
    state.counters["bare_render_ms"] = g_bare_render_ms;
    state.counters["upload_ms"] = upload / 5;
    state.counters["steady_frame_ms"] = steady / 5;
}
BENCHMARK(BM_NewCurrentPageFrame)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(16);

double g_idle_percent = -1;


double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The window's loop: a frame on each repaint request (or its deadline),
// else waiting, as the runner does.
void BM_IdleWithRecognisedDocument(benchmark::State& state) {
    const fs::path pdf = scanned_pdf(12);
    Session s;
    if (!s.open(pdf)) {
        state.SkipWithError("load failed");
        return;
    }
    for (int i = 0; i < 3; ++i) s.frame();
    view_single::spawn_ocr(*s.app, *s.ui, {0}, {});
    const auto limit = Clock::now() + 300s;
    while (s.app->single.pages[0].status.kind != PageStatus::Kind::Done && Clock::now() < limit) {
        s.frame();
        std::this_thread::sleep_for(20ms);
    }
    if (s.app->single.pages[0].status.kind != PageStatus::Kind::Done) {
        state.SkipWithError("recognition did not finish");
        return;
    }
    s.app->single.show_boxes = true;
    for (int i = 0; i < 4; ++i) s.frame();
    for (auto _ : state) {
        int frames = 0;
        const double c0 = cpu_seconds();
        const auto t0 = Clock::now();
        while (s.platform->wait(t0 + 10s)) {
            s.frame();
            ++frames;
        }
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        g_idle_percent = 100.0 * (cpu_seconds() - c0) / wall;
        state.SetIterationTime(wall);
        state.counters["cpu_percent"] = g_idle_percent;
        state.counters["frames"] = frames;
    }
}
BENCHMARK(BM_IdleWithRecognisedDocument)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

// A recognised page whose text is `megabytes` MB: frames after the first
// (which lays the text out) against the 16 ms of a 60 Hz frame.
double g_text_worst_ms[17] = {};

OcrPageResult huge_result(std::size_t megabytes) {
    OcrPageResult r;
    r.engine = "tesseract";
    r.mean_confidence = 91;
    const std::string line = "Ledger entry of harbour dues paid by the vessel named in the manifest, row ";
    std::uint32_t n = 0;
    while (r.plain_text.size() < megabytes << 20) {
        TextLine l;
        l.text = fmt::format("{}{}", line, ++n);
        l.line_number = n;
        l.confidence = 91;
        r.plain_text += l.text;
        r.plain_text += '\n';
        r.lines.push_back(std::move(l));
    }
    return r;
}

void BM_FrameWithHugeText(benchmark::State& state) {
    const auto mb = std::size_t(state.range(0));
    Session s;
    if (!s.open(scanned_pdf(2))) {
        state.SkipWithError("load failed");
        return;
    }
    for (int i = 0; i < 3; ++i) s.frame();
    s.app->single.pages[0].result = huge_result(mb);
    s.app->single.pages[0].status = PageStatus::done();
    s.frame();  // the layout, once
    double worst = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        s.frame();
        const double ms = ms_since(t0);
        worst = std::max(worst, ms);
        state.SetIterationTime(ms / 1000.0);
    }
    g_text_worst_ms[std::min<std::size_t>(mb, 16)] = worst;
    if (mb == 0) g_text_worst_ms[0] = std::max(worst, 1e-9);
    state.counters["worst_ms"] = worst;
}
BENCHMARK(BM_FrameWithHugeText)->Arg(0)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

double g_spinner_percent = -1;

// A page being recognised: the loop as the runner drives it, for 10 s.
void BM_SpinnerWhileRecognising(benchmark::State& state) {
    Session s;
    if (!s.open(scanned_pdf(2))) {
        state.SkipWithError("load failed");
        return;
    }
    for (int i = 0; i < 3; ++i) s.frame();
    s.app->single.pages[0].status = PageStatus::running();
    s.frame();
    for (auto _ : state) {
        int frames = 0;
        const double c0 = cpu_seconds();
        const auto t0 = Clock::now();
        while (Clock::now() < t0 + 10s) {
            if (!s.platform->wait(t0 + 10s)) break;
            s.frame();
            ++frames;
        }
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        g_spinner_percent = 100.0 * (cpu_seconds() - c0) / wall;
        state.SetIterationTime(wall);
        state.counters["cpu_percent"] = g_spinner_percent;
        state.counters["frames"] = frames;
    }
}
BENCHMARK(BM_SpinnerWhileRecognising)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

// Six letter pages, each a 2550 x 3300 JPEG of its own, as a 300 dpi scan.
fs::path six_scans() {
    const fs::path out = g_root->root.path / "six-scans.pdf";
    if (fs::exists(out)) return out;
    std::vector<pdf_fixtures::ScanPage> pages;
    for (int i = 0; i < 6; ++i) pages.push_back(pdf_fixtures::ScanPage{pdf_fixtures::make_jpeg(2550, 3300), 2550, 3300});
    test_support::write_file(out, pdf_fixtures::image_only_pdf(pages));
    return out;
}

constexpr double kFrameMs = 1000.0 / 60.0;
double g_gap_idle_ms = -1, g_gap_running_ms = -1, g_arrival_ms = -1;

// Frames as a moving pointer drives them (one every 16.7 ms at most, as the
// runner paces them) across a change to `page`: the longest time between
// the ends of two frames until a few frames after the page is shown.
double longest_gap_across_change(Session& s, std::uint32_t page, double& arrival_ms) {
    auto& pages = s.app->single.pages;
    pages[page].texture.reset();
    s.frame();
    auto last = Clock::now();
    const auto changed = last;
    double worst = 0;
    s.app->single.current_page = page;  // as the clicked thumbnail's frame sets it
    const auto limit = Clock::now() + 120s;
    int after = 0;
    while (Clock::now() < limit && after < 4) {
        std::this_thread::sleep_until(last + std::chrono::microseconds(16667));
        s.frame();
        const auto now = Clock::now();
        worst = std::max(worst, std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
        if (pages[page].texture && after++ == 0) arrival_ms = std::chrono::duration<double, std::milli>(now - changed).count();
    }
    return worst;
}

void BM_PageChangeFrameGap(benchmark::State& state) {
    const bool running = state.range(0) != 0;
    Session s;
    if (!s.open(six_scans())) {
        state.SkipWithError("load failed");
        return;
    }
    s.app->single.use_text_layer = false;
    for (int i = 0; i < 3; ++i) s.frame();
    // The first page shown and the thumbnails made, as before a click.
    const auto settle_limit = Clock::now() + 120s;
    while (!first_page_settled(*s.app) && Clock::now() < settle_limit) {
        s.platform->wait(Clock::now() + 100ms);
        s.frame();
    }
    if (running) {
        std::vector<std::uint32_t> all{0, 1, 2, 3, 4, 5};
        view_single::spawn_ocr(*s.app, *s.ui, all, {});
    }
    double worst = 0, arrival = 0;
    std::uint32_t page = 1;
    for (auto _ : state) {
        if (running && !s.app->single.run_all_active && s.app->single.in_flight == 0) {
            // Keep the run going through every change measured.
            view_single::spawn_ocr(*s.app, *s.ui, {0, 1, 2, 3, 4, 5}, {});
        }
        double arrived = 0;
        const double gap = longest_gap_across_change(s, page, arrived);
        worst = std::max(worst, gap);
        arrival = std::max(arrival, arrived);
        state.SetIterationTime(gap / 1000.0);
        page = page % 5 + 1;
    }
    (running ? g_gap_running_ms : g_gap_idle_ms) = worst;
    if (!running) g_arrival_ms = arrival;
    state.counters["longest_gap_ms"] = worst;
    state.counters["ratio_to_frame"] = worst / kFrameMs;
    state.counters["page_shown_after_ms"] = arrival;
    state.counters["ocr_in_flight"] = s.app->single.in_flight;
}
BENCHMARK(BM_PageChangeFrameGap)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ui_test::Xvfb xvfb;
    if (auto err = ui_test::Xvfb::start(xvfb)) {
        std::fprintf(stderr, "no Xvfb: %s\n", err->c_str());
        return 1;
    }
    for (int i = 0; i < 20 && !g_win; ++i) {
        if (auto w = toolkit::OffscreenWindow::create(1180, 780)) g_win = std::move(*w);
        else std::this_thread::sleep_for(250ms);
    }
    if (!g_win) {
        std::fprintf(stderr, "no OpenGL window\n");
        return 1;
    }
    g_root = std::make_unique<test_support::PrivateFolders>();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    if (g_first_frame_ms >= 0 && g_thumb_ref_ms > 0 && g_visible > 0) {
        const double ref = g_thumb_ref_ms * g_visible;
        std::printf("first frame after loading 500 pages: %.1f ms; one thumbnail %.1f ms x %d visible = %.1f ms; "
                    "ratio %.2f; longest later frame %.1f ms (goal <= 100 ms)\n",
                    g_first_frame_ms, g_thumb_ref_ms, g_visible, ref, g_first_frame_ms / ref, g_worst_later_ms);
    }
    if (g_page_frame_ms > 0 && g_bare_render_ms > 0)
        std::printf("new current page at 300 dpi: frame %.1f ms, bare render %.1f ms, overhead %.1f %% (goal <= 10 %%), "
                    "ratio %.3f\n",
                    g_page_frame_ms, g_bare_render_ms, 100.0 * (g_page_frame_ms / g_bare_render_ms - 1.0),
                    g_page_frame_ms / g_bare_render_ms);
    if (g_idle_percent >= 0)
        std::printf("idle with a recognised document: %.3f %% of one core over 10 s (goal < 1 %%), ratio to goal %.3f\n",
                    g_idle_percent, g_idle_percent / 1.0);
    if (g_text_worst_ms[0] > 0)
        std::printf("frame with the same page and no text (baseline): longest %.1f ms\n", g_text_worst_ms[0]);
    for (const std::size_t mb : {1u, 4u, 16u})
        if (g_text_worst_ms[mb] > 0)
            std::printf("frame with %zu MB of text: longest %.1f ms (goal < 16 ms), ratio to goal %.3f\n", mb,
                        g_text_worst_ms[mb], g_text_worst_ms[mb] / 16.0);
    if (g_spinner_percent >= 0)
        std::printf("spinner while a page is recognised: %.2f %% of one core over 10 s (goal < 5 %%), ratio to goal "
                    "%.3f\n",
                    g_spinner_percent, g_spinner_percent / 5.0);
    if (g_gap_idle_ms >= 0)
        std::printf("page change at 300 dpi, idle: longest gap between frames %.1f ms, %.2f frames of 16.7 ms "
                    "(goal <= 150 ms, ratio to goal %.3f); page shown %.0f ms after the change at most\n",
                    g_gap_idle_ms, g_gap_idle_ms / kFrameMs, g_gap_idle_ms / 150.0, g_arrival_ms);
    if (g_gap_running_ms >= 0)
        std::printf("page change at 300 dpi during Run All Pages: longest gap between frames %.1f ms, %.2f frames of "
                    "16.7 ms (goal <= 150 ms, ratio to goal %.3f)\n",
                    g_gap_running_ms, g_gap_running_ms / kFrameMs, g_gap_running_ms / 150.0);
    g_win.reset();
    g_root.reset();
    return 0;
}
