// Recognition runs of the document workspace: the queue handed to a pool of
// workers, and the page, region and embedded-image jobs.

#include "app/document/jobs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <system_error>
#include <thread>

#include "app/app.hpp"
#include "app/core/pdf_render.hpp"
#include "app/core/pdf_text.hpp"
#include "base/dbg_log.hpp"
#include "base/process.hpp"
#include "base/cpus.hpp"

namespace view_single {

namespace {

// Recognises with the run's settings; `psm` is the mode whose result it is.
Result<OcrPageResult> recognise(const RgbaImage& image, const JobSettings& s, std::uint32_t& psm) {
    // psm starts as the requested mode; run_multipass may overwrite it with the mode whose result
    // it returns.
    psm = s.options.psm;
    if (s.multi_pass) return run_multipass(*s.engine, image, s.options, &psm);
    return s.engine->recognize(image, s.options);
}

// {"eng", "deu"} becomes "eng+deu"; an empty list gives "".
std::string join_languages(const std::vector<std::string>& languages) {
    std::string out;
    for (const auto& l : languages) {
        if (!out.empty()) out += '+';
        out += l;
    }
    return out;
}

// What the job used; the low-confidence threshold is filled at intake.
PreprocConfig used_config(const JobSettings& s, const PreprocessResult& pre, std::uint32_t psm) {
    // rotate_degrees is always 0 here. The applied turns come from the preprocessing result, and
    // the threshold from intake.
    PreprocConfig c;
    c.languages = join_languages(s.options.languages);
    c.dpi = s.options.dpi;
    c.psm = psm;
    c.oem = s.options.oem;
    c.binarize = s.preprocess.binarize;
    c.deskew = s.preprocess.deskew;
    c.rotate_degrees = 0;
    c.line_drop_threshold = s.line_drop_threshold;
    c.upscale_factor_applied = pre.upscale_factor_applied;
    c.auto_rotate_degrees = pre.auto_rotate_degrees;
    c.deskew_degrees_applied = pre.deskew_degrees_applied;
    c.char_whitelist = s.options.char_whitelist;
    c.char_blacklist = s.options.char_blacklist;
    c.user_words_path = s.options.user_words_path;
    c.user_patterns_path = s.options.user_patterns_path;
    return c;
}

PreprocessResult preprocessed(RgbaImage image, const JobSettings& s) {
    return preprocess::run(std::move(image), s.preprocess, s.exe, s.tessdata);
}

// crop copies w*4 bytes per row, starting at pixel (y + row) * src.width + x. With x = 10, y = 5
// and a src.width of 100, the first row starts at pixel 510, which is byte 2040. The caller must
// keep x + w and y + h within the source size.
RgbaImage crop(const RgbaImage& src, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
    RgbaImage out;
    out.width = w;
    out.height = h;
    out.data.resize(std::size_t(w) * h * 4);
    for (std::uint32_t row = 0; row < h; ++row)
        std::memcpy(out.data.data() + std::size_t(row) * w * 4,
                    src.data.data() + (std::size_t(y + row) * src.width + x) * 4, std::size_t(w) * 4);
    return out;
}

}  // namespace

// spawn_one preprocesses the page and recognises it. It maps the boxes back to the page as
// displayed, using the size read before the image is moved, then drops lines. Any exception
// becomes a PageFailed with kEnginePanicked.
OcrMsg spawn_one(std::uint32_t page, RgbaImage image, const JobSettings& settings) {
    const std::uint32_t w = image.width, h = image.height;
    try {
        const PreprocessResult pre = preprocessed(std::move(image), settings);
        dbg_logf("spawn_one start page={} image={}x{} psm={} oem={}", page, pre.image.width, pre.image.height,
                 settings.options.psm, settings.options.oem);
        std::uint32_t psm = 0;
        auto r = recognise(pre.image, settings, psm);
        if (!r) {
            dbg_logf("spawn_one engine_err page={} err={}", page, r.error().full());
            return OcrMsg{OcrMsg::PageFailed{page, r.error().shown()}};
        }
        // Boxes are mapped before the line drop, so the drop works on displayed coordinates.
        map_boxes_to_displayed(*r, PageGeometry::of(w, h, pre));
        apply_line_drop(*r, settings.drop_garbage, settings.line_drop_threshold);
        dbg_logf("spawn_one ok page={} elapsed_ms={} lines={} conf={:.1f}", page, r->elapsed_ms, r->lines.size(),
                 r->mean_confidence);
        return OcrMsg{OcrMsg::PageDone{page, std::move(*r), used_config(settings, pre, psm)}};
    } catch (...) {
        dbg_logf("spawn_one panicked page={}", page);
        return OcrMsg{OcrMsg::PageFailed{page, std::string(kEnginePanicked)}};
    }
}

// spawn_one_embedded follows the same steps as spawn_one, but answers with EmbeddedDone or
// EmbeddedFailed and records no config.
OcrMsg spawn_one_embedded(std::uint32_t index, RgbaImage image, const JobSettings& settings) {
    const std::uint32_t w = image.width, h = image.height;
    try {
        const PreprocessResult pre = preprocessed(std::move(image), settings);
        dbg_logf("spawn_one_embedded start idx={} image={}x{}", index, pre.image.width, pre.image.height);
        std::uint32_t psm = 0;
        auto r = recognise(pre.image, settings, psm);
        if (!r) return OcrMsg{OcrMsg::EmbeddedFailed{index, r.error().shown()}};
        map_boxes_to_displayed(*r, PageGeometry::of(w, h, pre));
        apply_line_drop(*r, settings.drop_garbage, settings.line_drop_threshold);
        return OcrMsg{OcrMsg::EmbeddedDone{index, std::move(*r)}};
    } catch (...) {
        return OcrMsg{OcrMsg::EmbeddedFailed{index, std::string(kEnginePanicked)}};
    }
}

// spawn_one_roi recognises each region separately on the preprocessed page. It merges their lines
// into a single result in region order, with boxes in displayed coordinates.
OcrMsg spawn_one_roi(std::uint32_t page, RgbaImage image, std::span<const Bbox> rects, const JobSettings& settings) {
    const std::uint32_t w = image.width, h = image.height;
    try {
        const PreprocessResult pre = preprocessed(std::move(image), settings);
        const std::uint32_t W = pre.image.width, H = pre.image.height;
        const PageGeometry geometry = PageGeometry::of(w, h, pre);
        dbg_logf("spawn_one_roi page={} rois={} image={}x{}", page, rects.size(), W, H);
        const auto start = std::chrono::steady_clock::now();
        std::vector<TextLine> lines;
        std::uint64_t elapsed_sum = 0;
        double confidence_sum = 0.0;
        std::uint32_t regions = 0;
        // The first failure, and the mode of the region that gave most lines.
        std::optional<std::string> failure;
        std::uint32_t psm = settings.options.psm;
        std::size_t most_lines = 0;
        for (std::size_t i = 0; i < rects.size(); ++i) {
            // Regions arrive in displayed coordinates and are mapped into the processed image.
            // Clamping x and y to W and H keeps W - x and H - y from underflowing. For example,
            // with W = 1000, m.x = 990 and m.width = 50, cw is 10.
            const Bbox m = geometry.to_processed(rects[i]);
            const std::uint32_t x = std::min(m.x, W), y = std::min(m.y, H);
            const std::uint32_t cw = std::min(W - x, m.width), ch = std::min(H - y, m.height);
            // A region under 8 pixels on either side is skipped; it counts neither as a region nor
            // as a failure.
            if (cw < 8 || ch < 8) continue;
            std::uint32_t region_psm = 0;
            auto r = recognise(crop(pre.image, x, y, cw, ch), settings, region_psm);
            if (!r) {
                dbg_logf("spawn_one_roi page={} roi={} err={}", page, i, r.error().full());
                if (!failure) failure = r.error().shown();
                continue;
            }
            // The first successful region sets psm; a later region replaces it only with strictly
            // more lines.
            if (regions == 0 || r->lines.size() > most_lines) {
                psm = region_psm;
                most_lines = r->lines.size();
            }
            elapsed_sum += r->elapsed_ms;
            // Engine boxes are relative to the crop, so they are shifted by the crop's origin in
            // the processed image before being mapped back to the displayed page.
            auto shifted = [&](Bbox b) {
                b.x += x;
                b.y += y;
                return geometry.to_displayed(b);
            };
            for (auto& line : r->lines) {
                line.bbox = shifted(line.bbox);
                for (auto& word : line.words) word.bbox = shifted(word.bbox);
                lines.push_back(std::move(line));
            }
            ++regions;
            confidence_sum += r->mean_confidence;
        }
        // Nothing was recognised: the page keeps its earlier result.
        if (regions == 0 && failure) return OcrMsg{OcrMsg::PageFailed{page, std::move(*failure)}};
        OcrPageResult merged;
        merged.engine = "tesseract-roi";
        // Lines are numbered from 1 across all regions, and each adds its text and a line feed to
        // plain_text.
        for (std::size_t i = 0; i < lines.size(); ++i) {
            lines[i].line_number = static_cast<std::uint32_t>(i + 1);
            merged.plain_text += lines[i].text;
            merged.plain_text += '\n';
        }
        merged.lines = std::move(lines);
        // This is the unweighted mean of the per-region means. It is 0 when no region succeeded,
        // which is the case for a result sent as done when every region was skipped.
        merged.mean_confidence = regions ? static_cast<float>(confidence_sum / regions) : 0.0f;
        const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // The elapsed time is the larger of the wall time and the engines' summed times.
        merged.elapsed_ms = std::max<std::uint64_t>(static_cast<std::uint64_t>(wall.count()), elapsed_sum);
        apply_line_drop(merged, settings.drop_garbage, settings.line_drop_threshold);
        return OcrMsg{OcrMsg::PageDone{page, std::move(merged), used_config(settings, pre, psm)}};
    } catch (...) {
        dbg_logf("spawn_one_roi panicked page={}", page);
        return OcrMsg{OcrMsg::PageFailed{page, std::string(kEnginePanicked)}};
    }
}

namespace {

// One queued piece of work of a run.
struct Item {
    // An embedded item carries its encoded bytes; a page item carries its regions, and an empty
    // list means the whole page.
    bool embedded = false;
    std::uint32_t index = 0;
    std::vector<Bbox> rects;  // pages with regions
    SharedBytes bytes;        // embedded images
};

// A run shared by its workers; the last one to end releases it.
struct Run {
    JobSettings settings;
    std::shared_ptr<PdfiumHandle> pdfium;
    SharedBytes document;
    bool is_pdf = false;
    bool text_layer = false;
    // The 300 is replaced by spawn_ocr before any worker starts.
    std::uint32_t dpi = 300;
    std::vector<Item> items;
    std::atomic<std::size_t> next{0};
};

// One worker of a run: takes items in order until none is left or the
// run's channel is gone, and sends each message as soon as it exists.
void work(const std::shared_ptr<Run>& run, Sender<OcrMsg> tx, const std::shared_ptr<toolkit::Waker>& waker) {
    // Superseded or closed: the engine processes of this run end at once.
    const process::StopWhen stop([&tx] { return tx.closed(); });
    // Nobody is asked to repaint for a run whose channel is gone.
    auto send = [&](OcrMsg m) {
        // send fails once the receiver is gone, and then no repaint is asked for.
        if (tx.send(std::move(m))) waker->request_repaint();
    };
    // A renderer of its own, so that the pool's pages render side by side.
    std::shared_ptr<PdfiumHandle> pdfium = run->pdfium ? pdf_render::new_renderer(*run->pdfium) : nullptr;
    while (!tx.closed()) {
        // next only grows, so once it passes the end, every worker leaves the loop at its next
        // claim.
        const std::size_t i = run->next.fetch_add(1);
        if (i >= run->items.size()) break;
        // The item is moved out of the run, so its bytes are not held by the shared run after this
        // point.
        Item item = std::move(run->items[i]);
        const JobSettings& s = run->settings;
        if (item.embedded) {
            send(OcrMsg{OcrMsg::EmbeddedStarted{item.index}});
            auto image = load_image_from_bytes(item.bytes);
            // The encoded bytes are released before recognition, which keeps only the decoded
            // image.
            item.bytes = {};
            if (!image) {
                // The failure text is the last entry of the error's messages, prefixed with
                // "decode: ".
                send(OcrMsg{OcrMsg::EmbeddedFailed{item.index, fmt::format("decode: {}", image.error().messages().back())}});
                continue;
            }
            send(spawn_one_embedded(item.index, std::move(*image), s));
            continue;
        }
        // Page indices above 65535 are capped for the PDF calls.
        const auto page16 = static_cast<std::uint16_t>(std::min<std::uint32_t>(item.index, 0xFFFF));
        if (run->text_layer && pdfium) {
            auto text = pdf_text::try_extract(*pdfium, run->document, page16, run->dpi);
            // Extracted text answers the page at once, with only the DPI in its config. An empty
            // answer or an error falls through to rendering and recognition, and an error is also
            // written to the debug log.
            if (text && *text) {
                apply_line_drop(**text, s.drop_garbage, s.line_drop_threshold);
                PreprocConfig at;
                at.dpi = run->dpi;
                send(OcrMsg{OcrMsg::PageDone{item.index, std::move(**text), std::move(at)}});
                continue;
            }
            if (!text) dbg_logf("pdf_text::try_extract page={} err={}", item.index, text.error().full());
        }
        send(OcrMsg{OcrMsg::PageStarted{item.index}});
        Result<RgbaImage> image = run->is_pdf ? pdf_render::render_page_to_rgba(*pdfium, run->document, page16, run->dpi)
                                              : load_image_from_bytes(run->document);
        if (!image) {
            dbg_logf("spawn_ocr render page={} err={}", item.index, image.error().full());
            send(OcrMsg{OcrMsg::PageFailed{item.index, fmt::format("render: {}", image.error().shown())}});
            continue;
        }
        // Pages without regions are recognised whole.
        send(item.rects.empty() ? spawn_one(item.index, std::move(*image), s)
                                : spawn_one_roi(item.index, std::move(*image), item.rects, s));
    }
    // Its renderer has ended by the time the channel does.
    pdfium.reset();
    // Gone before the last repaint, so that the intake sees the channel end.
    const bool listened = !tx.closed();
    // The sender is released before the repaint, so the drain it triggers can see the channel end.
    tx.reset();
    if (listened) waker->request_repaint();
}

bool requested(const std::vector<std::uint32_t>& list, std::uint32_t i) {
    return std::find(list.begin(), list.end(), i) != list.end();
}

// What an earlier run still owed and the new one does not ask again: the
// earlier result where there is one, else a failure.
template <class Entry>
void settle(std::vector<Entry>& entries, const std::vector<std::uint32_t>& earlier,
            const std::vector<std::uint32_t>& now) {
    // For each index the earlier run still owed that the new run does not ask for again and that
    // is still queued or running: an earlier result marks it done, otherwise it fails with
    // kSuperseded.
    for (const std::uint32_t i : earlier) {
        if (i >= entries.size() || requested(now, i)) continue;
        Entry& e = entries[i];
        if (e.status.kind != PageStatus::Kind::Queued && e.status.kind != PageStatus::Kind::Running) continue;
        e.status = e.result ? PageStatus::done() : PageStatus::failed(std::string(kSuperseded));
    }
}

}  // namespace

// spawn_ocr settles the previous run and installs a new channel. It queues the valid pages and
// embedded images, attaches regions, sets the counters, and starts up to one detached worker per
// usable core.
void spawn_ocr(App& app, toolkit::Ui& ui, std::vector<std::uint32_t> pages, std::vector<std::uint32_t> embedded) {
    SingleState& s = app.single;
    dbg_logf("spawn_ocr ENTER pages={} embedded={} inflight={} engine={} evidence={}", pages.size(), embedded.size(),
             s.in_flight, app.engine.has_value(), s.evidence.has_value());
    // Without an engine, only the status text changes; the previous run and the entries are left
    // as they are.
    if (!app.engine) {
        dbg_log("spawn_ocr ABORT: engine unavailable");
        s.status = std::string(kEngineUnavailable);
        return;
    }
    if (!s.evidence) {
        dbg_log("spawn_ocr ABORT: no evidence bytes");
        return;
    }
    const VerifiedEvidence& ev = *s.evidence;
    const bool is_pdf = ev.kind == EvidenceKind::Pdf;

    JobSettings settings;
    settings.engine = app.engine->engine;
    // An empty language selection runs as "eng".
    settings.options.languages = s.languages.empty() ? std::vector<std::string>{"eng"} : s.languages;
    settings.options.char_whitelist = s.char_whitelist;
    settings.options.char_blacklist = s.char_blacklist;
    settings.options.user_words_path = s.user_words_path;
    settings.options.user_patterns_path = s.user_patterns_path;
    settings.options.psm = s.psm;
    settings.options.oem = s.oem;
    settings.options.dpi = s.dpi;
    settings.preprocess = s.preprocess;
    const std::filesystem::path& exe = app.engine->exe_path;
    if (!exe.empty()) settings.exe = exe;
    // The engine's own model folder where discovery found one, else the
    // folder "tessdata" beside the executable.
    if (!app.engine->tessdata.empty()) settings.tessdata = app.engine->tessdata;
    else if (exe.has_parent_path()) settings.tessdata = exe.parent_path() / "tessdata";
    settings.multi_pass = s.multi_pass;
    settings.drop_garbage = s.drop_garbage;
    settings.line_drop_threshold = s.line_drop_threshold;

    // The earlier run stops taking work once its channel is gone.
    settle(s.pages, s.run_pages, pages);
    settle(s.embedded, s.run_embedded, embedded);
    s.run_pages.clear();
    s.run_embedded.clear();
    s.in_flight = 0;
    // The batch warning is cleared only when pages are requested.
    if (!pages.empty()) s.batch_warning.clear();
    s.run_queued = 0;
    // Regions, the displayed page and the jobs at one resolution.
    s.follow_dpi();
    auto [tx, rx] = make_channel<OcrMsg>();
    // Replacing the receiver is what ends the earlier run's channel, so its workers stop claiming
    // items.
    app.ocr_rx = std::move(rx);

    const std::span<const std::uint8_t> document(ev.bytes);
    std::vector<Item> items;
    std::uint32_t prepared_pages = 0, prepared_embedded = 0;
    for (const std::uint32_t p : pages) {
        // An index past the page list is still queued for work, but it is not recorded in
        // run_pages.
        PageEntry* entry = p < s.pages.size() ? &s.pages[p] : nullptr;
        if (entry) {
            entry->status = PageStatus::queued();
            entry->status_from_image = false;
        }
        std::optional<std::string> error;
        // Pages that cannot be rendered fail here without an item, so no worker ever sees them.
        if (is_pdf && !app.pdfium) error = "render: pdfium unavailable";
        else if (!is_pdf && !known_image_format(document)) error = "render: load image: unknown image format";
        if (error) {
            if (entry) entry->status = PageStatus::failed(std::move(*error));
            continue;
        }
        items.push_back(Item{false, p, {}, {}});
        ++prepared_pages;
        if (entry) s.run_pages.push_back(p);
    }
    for (const std::uint32_t e : embedded) {
        // Out-of-range indices and images without bytes are skipped, and their status is left
        // unchanged.
        if (e >= s.embedded.size()) continue;
        EmbeddedEntry& entry = s.embedded[e];
        const SharedBytes& bytes = entry.object.bytes;
        if (bytes.empty()) continue;
        entry.status = PageStatus::queued();
        if (!known_image_format(bytes)) {
            entry.status = PageStatus::failed("decode: unknown image format");
            continue;
        }
        items.push_back(Item{true, e, {}, entry.object.bytes});
        ++prepared_embedded;
        s.run_embedded.push_back(e);
    }
    dbg_logf("spawn_ocr prepared_pages={} prepared_embedded={} psm={} oem={}", prepared_pages, prepared_embedded,
             s.psm, s.oem);
    // With nothing to run, the new channel stays installed with zero counts; no sender reaches a
    // worker, so a later drain sees it end.
    if (items.empty()) return;

    std::map<std::uint32_t, std::vector<Bbox>> regions;
    // Regions are grouped by page. Each group moves into the first item for its page, so a page
    // listed twice gets its regions only once.
    for (const RoiRect& r : s.rois) regions[r.page].push_back(Bbox{r.x, r.y, r.width, r.height});
    for (Item& item : items) {
        if (item.embedded) continue;
        if (auto it = regions.find(item.index); it != regions.end()) {
            item.rects = std::move(it->second);
            regions.erase(it);
        }
    }

    // The number of workers is the smaller of the usable cores (at least 1) and the item count.
    // For example, 8 cores and 3 items give 3 threads.
    const unsigned cores = std::max(1u, cpus::usable_or(std::thread::hardware_concurrency()));
    const unsigned workers = static_cast<unsigned>(std::min<std::size_t>(cores, items.size()));
    auto run = std::make_shared<Run>();
    run->settings = std::move(settings);
    run->pdfium = app.pdfium;
    run->is_pdf = is_pdf;
    run->text_layer = s.use_text_layer && is_pdf;
    run->dpi = s.dpi;
    run->document = ev.bytes;
    run->items = std::move(items);
    // Every item is in flight from now until its last message is taken in,
    // so the count does not pass 0 between two jobs of the run.
    s.in_flight = static_cast<std::uint32_t>(std::min<std::size_t>(run->items.size(), std::numeric_limits<std::uint32_t>::max()));
    // Setting run_queued equal to in_flight lets each PageStarted or EmbeddedStarted use up its
    // own queued count instead of adding to in_flight.
    s.run_queued = s.in_flight;

    const std::shared_ptr<toolkit::Waker> waker = ui.waker();
    unsigned started = 0;
    std::string refusal;
    for (unsigned k = 0; k < workers; ++k) {
        try {
            // Each detached thread holds the shared run and its own copy of the sender.
            std::thread(work, run, tx, waker).detach();
            ++started;
        } catch (const std::system_error& e) {
            refusal = e.what();
            dbg_logf("spawn_ocr worker {} of {} could not start: {}", k + 1, workers, refusal);
            // Starting stops at the first refusal; any workers already started share the whole
            // queue between them.
            break;
        }
    }
    if (started > 0) return;
    // No worker to take the queue: every item fails now.
    const std::string message = fmt::format("could not start a recognition thread: {}", refusal);
    for (const Item& item : run->items) {
        // Embedded items were only queued for in-range indices, so they are indexed directly; page
        // items are checked against the list.
        if (item.embedded) s.embedded[item.index].status = PageStatus::failed(message);
        else if (item.index < s.pages.size()) s.pages[item.index].status = PageStatus::failed(message);
    }
    s.run_pages.clear();
    s.run_embedded.clear();
    s.in_flight = 0;
    s.run_queued = 0;
}

}  // namespace view_single
