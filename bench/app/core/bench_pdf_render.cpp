// Rendering one US Letter text page at 300 dpi: pdf_render::render_page_to_rgba
// (through the renderer process) against the same work done with bare PDFium
// calls in this process in the same run (the cost of the process boundary), and
// pdftoppm -r 300 on the same page for reference.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "pdf_builder.hpp"
#include "app/core/pdf_render.hpp"
#include "app/renderer/pdfium_engine.hpp"
#include "base/process.hpp"
#include "test_support.hpp"

namespace {

std::shared_ptr<PdfiumHandle> g_pdfium;
std::string g_pdf;
test_support::TempDir* g_dir = nullptr;

std::string make_page() {
    using pdf_builder::Font;
    std::vector<pdf_builder::Text> texts;
    const char* words[] = {"evidence", "ledger", "account", "transfer", "statement", "balance", "received",
                           "invoice",  "period",  "total",   "amount",    "signed",    "witness", "record"};
    for (int line = 0; line < 48; ++line) {
        std::string text;
        for (int w = 0; w < 10; ++w) {
            if (w) text += ' ';
            text += words[(line * 7 + w * 3) % 14];
        }
        const Font f = line % 3 == 0 ? Font::helvetica : line % 3 == 1 ? Font::times : Font::courier;
        texts.push_back({text, 54, 740 - line * 14.0, 10, f});
    }
    auto page = pdf_builder::us_letter(texts);
    page.rects = {{54, 30, 500, 2, 0, 0, 0}};
    return pdf_builder::build({page});
}

// The same entry points, bound straight from the library file.
struct Bare {
    void* dl = nullptr;
    pdfium_engine::Api api{};
    bool load() {
        dl = ::dlopen((test_support::bin_dir() / "libpdfium.so").c_str(), RTLD_LAZY);
        if (!dl) return false;
        auto sym = [&](auto& slot, const char* name) {
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(dl, name));
            return slot != nullptr;
        };
        // PDFium in this process, initialised here: the program's own renders
        // run in its renderer process.
        if (!sym(api.FPDF_InitLibrary, "FPDF_InitLibrary")) return false;
        api.FPDF_InitLibrary();
        return sym(api.FPDF_LoadMemDocument64, "FPDF_LoadMemDocument64") &&
               sym(api.FPDF_LoadPage, "FPDF_LoadPage") && sym(api.FPDF_GetPageWidthF, "FPDF_GetPageWidthF") &&
               sym(api.FPDF_GetPageHeightF, "FPDF_GetPageHeightF") &&
               sym(api.FPDFBitmap_CreateEx, "FPDFBitmap_CreateEx") &&
               sym(api.FPDFBitmap_FillRect, "FPDFBitmap_FillRect") &&
               sym(api.FPDF_RenderPageBitmap, "FPDF_RenderPageBitmap") &&
               sym(api.FPDFBitmap_GetBuffer, "FPDFBitmap_GetBuffer") &&
               sym(api.FPDFBitmap_Destroy, "FPDFBitmap_Destroy") && sym(api.FPDF_ClosePage, "FPDF_ClosePage") &&
               sym(api.FPDF_CloseDocument, "FPDF_CloseDocument");
    }
} g_bare;

// Bare PDFium: open, render on white, copy the pixels out, close.
void bare_render() {
    const auto& a = g_bare.api;
    auto doc = a.FPDF_LoadMemDocument64(g_pdf.data(), g_pdf.size(), "");
    auto page = a.FPDF_LoadPage(doc, 0);
    const int w = static_cast<int>(std::round(a.FPDF_GetPageWidthF(page) * 300.0f / 72.0f));
    const int h = static_cast<int>(std::round(a.FPDF_GetPageHeightF(page) * 300.0f / 72.0f));
    auto bmp = a.FPDFBitmap_CreateEx(w, h, 4, nullptr, 0);
    a.FPDFBitmap_FillRect(bmp, 0, 0, w, h, 0xFFFFFFFF);
    a.FPDF_RenderPageBitmap(bmp, page, 0, 0, w, h, 0, 0x11);
    const auto* buf = static_cast<const uint8_t*>(a.FPDFBitmap_GetBuffer(bmp));
    std::vector<uint8_t> pixels(buf, buf + static_cast<size_t>(w) * h * 4);
    benchmark::DoNotOptimize(pixels.data());
    a.FPDFBitmap_Destroy(bmp);
    a.FPDF_ClosePage(page);
    a.FPDF_CloseDocument(doc);
}

bool our_render() {
    auto img = pdf_render::render_page_to_rgba(*g_pdfium, pdf_builder::bytes(g_pdf), 0, 300);
    if (!img || img->width != 2550) return false;
    benchmark::DoNotOptimize(img->data.data());
    return true;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Both in turn within each iteration, timed one by one: the ratio of the two
// medians is what drift on a shared machine disturbs least.
std::vector<double> g_pair_bare, g_pair_ours;
void BM_paired(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        const bool ours_first = (g_pair_bare.size() % 2) == 1;
        double t_bare = 0, t_ours = 0;
        for (int k = 0; k < 2; ++k) {
            const auto t0 = clock::now();
            if ((k == 0) == ours_first) {
                if (!our_render()) state.SkipWithError("render failed");
            } else {
                bare_render();
            }
            const double ms = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
            ((k == 0) == ours_first ? t_ours : t_bare) = ms;
        }
        g_pair_bare.push_back(t_bare);
        g_pair_ours.push_back(t_ours);
    }
    state.counters["bare_ms"] = median(g_pair_bare);
    state.counters["ours_ms"] = median(g_pair_ours);
    state.counters["ratio"] = median(g_pair_ours) / median(g_pair_bare);
}

void BM_pdftoppm_r300(benchmark::State& state) {
    const auto in = (*g_dir / "page.pdf").string();
    const auto out = (*g_dir / "out").string();
    for (auto _ : state) {
        auto r = process::run("pdftoppm", {"-r", "300", "-f", "1", "-l", "1", in, out});
        if (!r || !r->status.success()) state.SkipWithError("pdftoppm failed");
    }
}

BENCHMARK(BM_paired)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_pdftoppm_r300)->Unit(benchmark::kMillisecond)->Iterations(4)->Repetitions(3)->ReportAggregatesOnly(true);

class Recorder : public benchmark::ConsoleReporter {
public:
    Recorder() : ConsoleReporter(::isatty(1) ? OO_ColorTabular : OO_Tabular) {}
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.aggregate_name == "median") ms[r.run_name.function_name] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    test_support::TempDir dir;
    g_dir = &dir;
    g_pdf = make_page();
    test_support::write_file(dir / "page.pdf", g_pdf);
    auto h = pdf_render::init_pdfium();
    if (!h) {
        std::fprintf(stderr, "%s\n", h.error().full().c_str());
        return 1;
    }
    g_pdfium = *h;
    if (!g_bare.load()) {
        std::fprintf(stderr, "cannot bind libpdfium.so directly\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
    const double ppm = rec.ms["BM_pdftoppm_r300"];
    const double bare = median(g_pair_bare), ours = median(g_pair_ours);
    if (bare > 0 && ours > 0) {
        std::printf("medians over %zu paired rounds: bare PDFium %.1f ms, render_page_to_rgba %.1f ms\n",
                    g_pair_bare.size(), bare, ours);
        std::printf("render_page_to_rgba / bare PDFium = %.3f (overhead %+.1f %%, limit 10 %%)\n", ours / bare,
                    (ours / bare - 1) * 100);
    }
    if (ppm > 0 && ours > 0) {
        std::printf("pdftoppm -r 300 (median %.1f ms) / render_page_to_rgba = %.3f (reference)\n", ppm, ppm / ours);
    }
    benchmark::Shutdown();
    g_pdfium.reset();
    return 0;
}
