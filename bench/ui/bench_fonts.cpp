// The font atlas taking a page of CJK text, in an OpenGL window under a
// private Xvfb: a text of 5,000 distinct characters (ideographs, kana,
// Hangul) is noted as a result's intake notes it and drawn in the
// monospaced text box of the results panel. Measured: every frame until the
// atlas has every glyph (goal: none over 100 ms), the steady frames after,
// and the atlas's memory before and after.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/text_util.hpp"
#include "ui/fonts.hpp"
#include "ui/theme.hpp"
#include "ui/toolkit.hpp"
#include "ui_test_support.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Created in main before any benchmark runs; the atlas uploader and every frame reach the window
// through it.
std::unique_ptr<toolkit::OffscreenWindow> g_win;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// 5,000 distinct characters in lines of 40: 4,000 ideographs, the kana,
// and Hangul syllables for the rest.
std::string cjk_page() {
    std::vector<char32_t> cps;
    // A step of 3 from the first ideograph gives 4,000 of them spread over the block.
    for (char32_t c = 0x4E00; cps.size() < 4000; c += 3) cps.push_back(c);
    // The two kana ranges add 86 and 90 characters, 4,176 in all, so Hangul at a step of 7 fills
    // the last 824.
    for (char32_t c = 0x3041; c <= 0x3096; ++c) cps.push_back(c);
    for (char32_t c = 0x30A1; c <= 0x30FA; ++c) cps.push_back(c);
    for (char32_t c = 0xAC00; cps.size() < 5000; c += 7) cps.push_back(c);
    std::string out;
    for (std::size_t i = 0; i < cps.size(); ++i) {
        text_util::append_utf8(out, cps[i]);
        // A line feed after every 40th character: 125 lines, the last one ended too, since 5,000
        // is a multiple of 40.
        if (i % 40 == 39) out += '\n';
    }
    return out;
}

// -1 marks a time not yet measured, and lets the first max() take any frame's time.
struct Figures {
    int growth_frames = 0;
    double worst_growth_ms = -1, first_growth_ms = -1, all_glyphs_ms = -1;
    double steady_mean_ms = -1, steady_worst_ms = -1, base_frame_ms = -1;
    std::size_t bytes_before = 0, bytes_after = 0;
    int tex_w = 0, tex_h_before = 0, tex_h_after = 0;
};
// Global so that main can print the figures after the benchmark library has run.
Figures g_fig;

void BM_CjkPageFrames(benchmark::State& state) {
    for (auto _ : state) {
        ui_test::RecordingPlatform platform;
        toolkit::Ui ui(platform);
        theme::install_fonts(ui);
        theme::apply(ui, false);
        // Whenever the Ui has a changed atlas to upload, it goes to the window's textures.
        ui.set_atlas_uploader([] { g_win->upload_fonts(); });
        std::string text = "Click Run OCR to begin.";
        auto draw = [&] {
            toolkit::central_panel(ui, toolkit::Frame{}, [&] {
                ImGui::PushFont(ui.font({12.0f, toolkit::FontFamily::monospace()}));
                // The size passed counts the terminating NUL, and ReadOnly keeps the widget from
                // writing into the string's buffer.
                ImGui::InputTextMultiline("##text", text.data(), text.size() + 1, ImVec2(-1, -1),
                                          ImGuiInputTextFlags_ReadOnly);
                ImGui::PopFont();
            });
        };
        auto frame = [&] {
            const auto t0 = Clock::now();
            g_win->frame(ui, draw);
            return ms_since(t0);
        };
        // At least five frames, and more while the fonts stay dirty, so the starting text's glyphs
        // are in before the base frame is timed.
        for (int i = 0; i < 5 || ui.fonts_dirty(); ++i) frame();
        g_fig.base_frame_ms = frame();
        g_fig.bytes_before = toolkit::font_atlas_bytes();
        g_fig.tex_w = ImGui::GetIO().Fonts->TexWidth;
        g_fig.tex_h_before = ImGui::GetIO().Fonts->TexHeight;

        // The text is set: its code points are noted, frames follow.
        const auto set = Clock::now();
        text = cjk_page();
        // Noting the code points is what marks the fonts dirty; the loop below then runs frames
        // until the atlas holds every glyph.
        fonts::note_text(text);
        // The cap of 1,000 frames ends the loop even if the atlas never settles.
        while (ui.fonts_dirty() && g_fig.growth_frames < 1000) {
            const double ms = frame();
            if (g_fig.growth_frames == 0) g_fig.first_growth_ms = ms;
            g_fig.worst_growth_ms = std::max(g_fig.worst_growth_ms, ms);
            ++g_fig.growth_frames;
        }
        // From the moment the text was set, so it includes every growth frame and the work between
        // them.
        g_fig.all_glyphs_ms = ms_since(set);
        g_fig.bytes_after = toolkit::font_atlas_bytes();
        g_fig.tex_h_after = ImGui::GetIO().Fonts->TexHeight;

        double sum = 0;
        const int steady = 30;
        for (int i = 0; i < steady; ++i) {
            const double ms = frame();
            sum += ms;
            g_fig.steady_worst_ms = std::max(g_fig.steady_worst_ms, ms);
        }
        g_fig.steady_mean_ms = sum / steady;
        // Manual time makes the reported time the worst growth frame, the figure the 100 ms goal
        // is about.
        state.SetIterationTime(g_fig.worst_growth_ms / 1000.0);
        state.counters["growth_frames"] = g_fig.growth_frames;
        state.counters["worst_growth_ms"] = g_fig.worst_growth_ms;
        state.counters["steady_mean_ms"] = g_fig.steady_mean_ms;
        state.counters["atlas_MB"] = double(g_fig.bytes_after) / 1e6;
    }
}
BENCHMARK(BM_CjkPageFrames)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ui_test::Xvfb xvfb;
    if (auto err = ui_test::Xvfb::start(xvfb)) {
        std::fprintf(stderr, "no Xvfb: %s\n", err->c_str());
        return 1;
    }
    // A fresh server may refuse the first connection.
    for (int i = 0; i < 20 && !g_win; ++i) {
        // A fresh server may not accept a connection yet: up to 20 tries 250 ms apart, about 5
        // seconds.
        if (auto w = toolkit::OffscreenWindow::create(1180, 780)) g_win = std::move(*w);
        else std::this_thread::sleep_for(250ms);
    }
    if (!g_win) {
        std::fprintf(stderr, "no OpenGL window\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const Figures& f = g_fig;
    std::printf("frame before the text: %.1f ms\n", f.base_frame_ms);
    // A ratio above 1 means the worst growth frame missed the goal.
    std::printf("5000 distinct CJK characters set: %d frames until every glyph is in the atlas (%.0f ms in all); "
                "first of them %.1f ms, worst %.1f ms (goal <= 100 ms), ratio to goal %.2f\n",
                f.growth_frames, f.all_glyphs_ms, f.first_growth_ms, f.worst_growth_ms, f.worst_growth_ms / 100.0);
    std::printf("steady frames after: mean %.1f ms, worst %.1f ms\n", f.steady_mean_ms, f.steady_worst_ms);
    std::printf("font atlas: %.1f MB (texture %d x %d) before, %.1f MB (texture %d x %d) after\n",
                double(f.bytes_before) / 1e6, f.tex_w, f.tex_h_before, double(f.bytes_after) / 1e6, f.tex_w,
                f.tex_h_after);
    // g_win is global and would otherwise be destroyed after main returns, after the local Xvfb
    // has gone; resetting here closes the window while its server still runs.
    g_win.reset();
    return 0;
}
