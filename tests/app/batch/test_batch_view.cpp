// The batch view of the real program on a headless GUI context: the run
// buttons with real engine runs, their enabling and tooltips in each run
// state, header sorting, the filter, the row actions, the divider and the
// virtualised table of 10,000 rows.

#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>

#include "batch_view_fixture.hpp"
#include "app/batch/view_draw.hpp"
#include "base/text_util.hpp"

using namespace batch_view_test;
using view_batch::RowRange;
using view_batch::visible_rows;

namespace {

class BatchView : public BatchViewTest {};

// The table's scroll area.
ImGuiWindow* rows_window() {
    for (ImGuiWindow* w : GImGui->Windows)
        if (std::string_view(w->Name).find("##batch_rows") != std::string_view::npos) return w;
    return nullptr;
}

// Names of the file rows painted in this frame, top to bottom.
std::size_t count_of(const std::vector<std::string>& v, std::string_view s) {
    return std::size_t(std::count(v.begin(), v.end(), s));
}

std::vector<std::string> painted_names(const toolkit::PaintRecorder& rec, std::string_view prefix) {
    std::vector<std::pair<float, std::string>> rows;
    for (const auto& r : rec.records)
        if (r.kind == toolkit::PaintRecord::Kind::Text && r.text.rfind(prefix, 0) == 0) rows.emplace_back(r.min.y, r.text);
    std::sort(rows.begin(), rows.end());
    std::vector<std::string> out;
    for (auto& [y, n] : rows) out.push_back(std::move(n));
    return out;
}

}  // namespace

TEST_F(BatchView, BeforeAnyFolderNothingStartsAndStartSaysWhy) {
    settle();
    EXPECT_TRUE(painted("BATCH"));
    EXPECT_TRUE(painted("(no folder)"));
    EXPECT_TRUE(painted("0 / 0 visible"));
    EXPECT_FALSE(painted("done"));  // no chips
    EXPECT_EQ(tooltip_of("Start"), "Nothing to OCR");

    // The reasons in their order: renderer, engine, files.
    auto engine = app->engine;
    auto pdfium = app->pdfium;
    app->engine.reset();
    EXPECT_EQ(tooltip_of("Start"), "Tesseract not found - install via footer");
    app->pdfium.reset();
    EXPECT_EQ(tooltip_of("Start"), "pdfium unavailable - PDF files cannot be rendered");
    app->engine = engine;
    EXPECT_EQ(tooltip_of("Start"), "pdfium unavailable - PDF files cannot be rendered");
    app->pdfium = pdfium;

    click_text("Start");
    EXPECT_FALSE(app->batch.running);
    EXPECT_EQ(count_of(log_kinds(), "batch_started"), 0u);
}

TEST_F(BatchView, StartPauseResumeThenFinishedRun) {
    make_png("a_scan.png", "Alpha invoice");
    make_png("b_scan.png", "Bravo receipt");
    make_pdf("c_doc.pdf", 2);
    open_folder(*app, hu.ui(), folder());
    settle();
    EXPECT_TRUE(painted(text_util::display(folder())));
    EXPECT_TRUE(painted("3 / 3 visible"));
    EXPECT_TRUE(painted("0/3  \u00B7  0%"));

    // Loaded, nothing running: Cancel and Pause say so and do nothing.
    EXPECT_EQ(tooltip_of("Cancel"), "Nothing to cancel (no batch running)");
    EXPECT_EQ(tooltip_of("Pause"), "Nothing to pause (no batch running)");
    EXPECT_EQ(tooltip_of("Start"), "Start the batch");
    click_text("Pause");
    EXPECT_FALSE(app->batch.pause->load());
    click_text("Cancel");
    EXPECT_FALSE(app->batch.cancel->load());

    click_text("Start");
    ASSERT_TRUE(app->batch.running);
    EXPECT_EQ(log_kinds().at(2), "batch_started");  // after session_start and folder_opened
    EXPECT_EQ(tooltip_of("Start"), "Batch already running");
    EXPECT_EQ(tooltip_of("Cancel"), "Cancel the entire batch");
    EXPECT_EQ(tooltip_of("Pause"), "Pause workers between pages");
    // A second click on Start while running starts nothing more.
    click_text("Start");
    EXPECT_EQ(count_of(log_kinds(), "batch_started"), 1u);

    click_text("Pause");
    EXPECT_TRUE(app->batch.pause->load());
    EXPECT_TRUE(painted("Resume"));
    EXPECT_FALSE(painted("Pause"));
    EXPECT_TRUE(tooltips_at(center(text("Resume"))).empty());
    const int repaints = hu.platform().repaints();
    click_text("Resume");
    EXPECT_FALSE(app->batch.pause->load());
    EXPECT_GT(hu.platform().repaints(), repaints);
    EXPECT_TRUE(painted("Pause"));

    ASSERT_TRUE(wait_until([&] { return !app->batch.running; }, 180s));
    settle();
    for (const char* n : {"a_scan.png", "b_scan.png", "c_doc.pdf"}) EXPECT_EQ(status_of(n), FileStatus::Done) << n;
    EXPECT_TRUE(painted("\u2714  DONE  (3)"));
    EXPECT_TRUE(painted("Completed files below. Sort applies within partition."));
    EXPECT_TRUE(painted("3/3  \u00B7  100%"));
    EXPECT_TRUE(painted("2 pp"));
    EXPECT_TRUE(painted("2/2"));
    EXPECT_EQ(tooltip_of("Start"), "Start the batch");
    EXPECT_EQ(tooltip_of("Cancel"), "Nothing to cancel (no batch running)");
    // The digest of a finished file: 10 characters, an ellipsis, the last 6.
    const std::string sha = *app->batch.files[index_of("a_scan.png")].sha256;
    const std::string cut = sha.substr(0, 10) + "\u2026" + sha.substr(58);
    EXPECT_EQ(tooltip_of(cut), "SHA-256: " + sha + "\nSize: " +
                                   std::to_string(app->batch.files[index_of("a_scan.png")].size_bytes) + " bytes");
    EXPECT_EQ(log_kinds().back(), "batch_completed");
}

TEST_F(BatchView, CancelStopsTheRunAndSkipsQueuedFiles) {
    for (int i = 0; i < 5; ++i) make_png(fmt::format("p{}.png", i), fmt::format("Page number {}", i));
    open_folder(*app, hu.ui(), folder());
    settle();
    click_text("1");  // the one-worker preset
    EXPECT_EQ(app->batch.workers, 1u);
    click_text("Start");
    ASSERT_TRUE(wait_until([&] { return status_of("p0.png") == FileStatus::Running; }, 60s));
    click_text("Cancel");
    EXPECT_TRUE(app->batch.cancel->load());
    for (int i = 1; i < 5; ++i) EXPECT_EQ(status_of(fmt::format("p{}.png", i)), FileStatus::Skipped);
    EXPECT_TRUE(status_of("p0.png") == FileStatus::Cancelling || status_of("p0.png") == FileStatus::Done);
    frame();
    EXPECT_TRUE(painted("skipped"));
    ASSERT_TRUE(wait_until([&] { return !app->batch.running; }, 120s));
    ASSERT_TRUE(app->batch.summary);
    EXPECT_TRUE(app->batch.summary->cancelled);
    EXPECT_EQ(log_kinds().back(), "batch_completed");
}

TEST_F(BatchView, RowActionsSkipCancelAndOpen) {
    make_pdf("a_long.pdf", 4);
    make_png("b_done.png", "Bravo done");
    make_png("c_skip.png", "Charlie skipped");
    open_folder(*app, hu.ui(), folder());
    settle();
    // Before a run the stop button of a queued row skips it.
    const std::uint64_t generation = app->batch.generation;
    EXPECT_EQ(tooltips_at(stop_button("c_skip.png")), std::vector<std::string>{"Skip this file (don't process it)"});
    click(stop_button("c_skip.png"));
    EXPECT_EQ(status_of("c_skip.png"), FileStatus::Skipped);
    EXPECT_TRUE(app->batch.skip_flags->at(index_of("c_skip.png"))->load());
    EXPECT_EQ(app->batch.generation, generation + 1);
    EXPECT_EQ(tooltips_at(stop_button("c_skip.png")), std::vector<std::string>{"No action available"});

    click_text("1");
    app->batch.dpi = 150;
    click_text("Start");
    ASSERT_TRUE(wait_until([&] { return status_of("a_long.pdf") == FileStatus::Running; }, 60s));
    // A queued row skips again in the new run; the running one cancels.
    click(stop_button("c_skip.png"));
    EXPECT_EQ(status_of("c_skip.png"), FileStatus::Skipped);
    frame();
    EXPECT_EQ(tooltips_at(stop_button("a_long.pdf")),
              std::vector<std::string>{"Cancel this file (lets the rest of the batch keep running)"});
    click(stop_button("a_long.pdf"));
    if (status_of("a_long.pdf") != FileStatus::Done) {
        EXPECT_EQ(status_of("a_long.pdf"), FileStatus::Cancelling);
        frame();
        EXPECT_TRUE(painted("CANCELLING\u2026"));
        EXPECT_EQ(tooltips_at(stop_button("a_long.pdf")), std::vector<std::string>{"Cancellation in progress..."});
    }
    ASSERT_TRUE(wait_until([&] { return !app->batch.running; }, 180s));
    // The rows keep their order while the pointer rests on them; off the table they take it up.
    hu.move_to(center(text("BATCH")));
    settle();
    EXPECT_EQ(status_of("b_done.png"), FileStatus::Done);
    EXPECT_EQ(status_of("c_skip.png"), FileStatus::Cancelled);
    EXPECT_EQ(app->batch.files[index_of("c_skip.png")].note, "cancelled before any pages were OCR'd");
    EXPECT_EQ(status_of("a_long.pdf"), FileStatus::Cancelled);
    EXPECT_TRUE(painted("\u2714  DONE  (1)"));

    // The eye of a finished row opens it in the document view with a way back.
    EXPECT_EQ(tooltips_at(eye_button("b_done.png")), std::vector<std::string>{"Open in Document view"});
    click(eye_button("b_done.png"));
    ASSERT_TRUE(wait_until([&] { return !app->opening; }, 240s));
    EXPECT_EQ(app->mode, Mode::Document);
    EXPECT_EQ(app->return_to, Mode::Batch);
    ASSERT_TRUE(app->single.evidence);
    EXPECT_EQ(app->single.evidence->path, folder() / "b_done.png");

    // The file name opens too, whatever the status.
    app->mode = Mode::Batch;
    settle();
    EXPECT_EQ(tooltip_of("c_skip.png"), text_util::display(folder() / "c_skip.png") + "\nClick to open in Document view.");
    click_text("c_skip.png");
    ASSERT_TRUE(wait_until([&] { return !app->opening; }, 240s));
    EXPECT_EQ(app->mode, Mode::Document);
    EXPECT_EQ(app->single.evidence->path, folder() / "c_skip.png");
}

// A row above finishes as the user presses a row's stop button, or while
// it is held down: the press acts on the file that was under the pointer,
// never on the one that moved there. Once the pointer leaves, the rows
// take their order.
TEST_F(BatchView, AStopPressedAsARowAboveFinishesActsOnThePressedFile) {
    for (const char* n : {"a.png", "b.png", "c.png", "d.png"}) make_png(n, "Row");
    for (const bool before_press : {true, false}) {
        SCOPED_TRACE(before_press ? "finished as the press came" : "finished while the button was down");
        open_folder(*app, hu.ui(), folder());
        auto [tx, rx] = make_channel<BatchMsg>();
        app->batch_rx = std::move(rx);
        tx.send(BatchMsg{BatchMsg::Started{index_of("a.png"), 1}});
        settle();
        ASSERT_EQ(status_of("a.png"), FileStatus::Running);
        ASSERT_LT(row_y("a.png"), row_y("b.png"));
        const ImVec2 at = stop_button("b.png");
        hu.move_to(at);
        frame();
        const BatchMsg done{BatchMsg::FileDone{index_of("a.png"), 900, 1}};
        if (before_press) tx.send(done);
        hu.press();
        frame();
        if (!before_press) tx.send(done);
        hu.release();
        frame();
        EXPECT_EQ(status_of("a.png"), FileStatus::Done);
        EXPECT_EQ(status_of("b.png"), FileStatus::Skipped);
        EXPECT_EQ(status_of("c.png"), FileStatus::Queued);
        EXPECT_EQ(status_of("d.png"), FileStatus::Queued);

        hu.move_to(center(text("BATCH")));
        frame();
        frame();
        EXPECT_TRUE(painted("\u2714  DONE  (1)"));
        EXPECT_GT(row_y("a.png"), row_y("d.png"));
        tx.reset();
        frame();
    }
}

// A second run: the first file finishes while the pointer moves over the
// table, a queued row is skipped, and half a second later the row below it
// too. Each click skips the file aimed at: the skip leaves the rows where
// they were until the pointer leaves.
TEST_F(BatchView, SkipsAfterStartActOnTheRowsAimedAt) {
    make_png("a.png", "Alpha first");
    for (const char* n : {"b.png", "c.png", "d.png", "e.png"}) make_png(n, "Queued row");
    open_folder(*app, hu.ui(), folder());
    settle();
    click_text("1");
    app->batch.dpi = 150;
    click_text("Start");
    ASSERT_TRUE(wait_until([&] { return !app->batch.running; }, 180s));
    hu.move_to(center(text("BATCH")));
    settle();

    click_text("Start");
    ASSERT_TRUE(app->batch.running);
    settle();
    // The one worker finishes the image it has and then waits.
    ASSERT_TRUE(wait_until([&] { return status_of("a.png") == FileStatus::Running; }, 60s));
    app->batch.pause->store(true);
    const ImVec2 at_c = stop_button("c.png"), at_d = stop_button("d.png");
    const float a_y = row_y("a.png"), c_y = row_y("c.png"), d_y = row_y("d.png");

    // The user aims at the row of c.png while a.png finishes.
    float wiggle = 1.0f;
    const auto aiming = [&] {
        hu.move_to(ImVec2(at_c.x + (wiggle = -wiggle), at_c.y));
        frame();
        return status_of("a.png") == FileStatus::Done;
    };
    ASSERT_TRUE(wait_until(aiming, 60s));
    EXPECT_FLOAT_EQ(row_y("a.png"), a_y);

    click(at_c);
    EXPECT_EQ(status_of("c.png"), FileStatus::Skipped);
    // Half a second down to the next row, then its stop button.
    const auto from = std::chrono::steady_clock::now();
    for (float k = 0.0f; k < 1.0f;) {
        k = std::min(1.0f, float((std::chrono::steady_clock::now() - from) / 500.0ms));
        hu.move_to(ImVec2(at_c.x, at_c.y + k * (at_d.y - at_c.y)));
        frame();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FLOAT_EQ(row_y("a.png"), a_y);
    EXPECT_FLOAT_EQ(row_y("c.png"), c_y);
    EXPECT_FLOAT_EQ(row_y("d.png"), d_y);
    click(at_d);
    EXPECT_EQ(status_of("d.png"), FileStatus::Skipped);
    EXPECT_EQ(status_of("e.png"), FileStatus::Queued);
    EXPECT_EQ(status_of("b.png"), FileStatus::Queued);

    // Off the table the rows take their order: the finished file below the divider.
    hu.move_to(center(text("BATCH")));
    frame();
    frame();
    EXPECT_TRUE(painted("\u2714  DONE  (1)"));
    EXPECT_GT(row_y("a.png"), row_y("e.png"));
}

TEST_F(BatchView, HeaderClicksSortAndTheFilterNarrowsTheRows) {
    test_support::write_file(folder() / "alpha.png", std::string(3000, 'x'));
    test_support::write_file(folder() / "Beta.pdf", std::string(100, 'x'));
    test_support::write_file(folder() / "gamma.png", std::string(2000, 'x'));
    open_folder(*app, hu.ui(), folder());
    settle();
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& row : app->batch.display_rows)
            out.push_back(app->batch.files[std::get<DisplayRow::File>(row.value).index].path.filename().string());
        return out;
    };
    auto shown = [&] {
        std::vector<std::string> all = painted_names(hu.painted, "");
        std::vector<std::string> out;
        for (auto& n : all)
            if (n == "alpha.png" || n == "Beta.pdf" || n == "gamma.png") out.push_back(n);
        return out;
    };
    EXPECT_EQ(shown(), (std::vector<std::string>{"alpha.png", "Beta.pdf", "gamma.png"}));
    EXPECT_EQ(tooltip_of("Filename \u25B2"), "Sort by filename");
    click_text("Filename \u25B2");
    EXPECT_TRUE(app->batch.sort_descending);
    EXPECT_TRUE(painted("Filename \u25BC"));
    EXPECT_EQ(shown(), (std::vector<std::string>{"gamma.png", "Beta.pdf", "alpha.png"}));
    click_text("SHA / Size");
    EXPECT_EQ(app->batch.sort_column, SortColumn::Size);
    EXPECT_FALSE(app->batch.sort_descending);
    EXPECT_TRUE(painted("Filename"));
    EXPECT_EQ(shown(), (std::vector<std::string>{"Beta.pdf", "gamma.png", "alpha.png"}));
    click_text("SHA / Size \u25B2");
    EXPECT_TRUE(app->batch.sort_descending);
    EXPECT_EQ(names(), (std::vector<std::string>{"alpha.png", "gamma.png", "Beta.pdf"}));
    EXPECT_EQ(shown(), names());

    // Typing into the filter narrows the rows in the same frame.
    const auto& icon = text("\xee\x8c\x8c");
    click(ImVec2(icon.max.x + 60, center(icon).y));
    ImGui::GetIO().AddInputCharactersUTF8("BET");
    frame();
    EXPECT_EQ(app->batch.filter, "BET");
    EXPECT_EQ(app->batch.filter_cache, std::vector<std::size_t>{index_of("Beta.pdf")});
    EXPECT_TRUE(painted("1 / 3 visible"));
    EXPECT_EQ(shown(), std::vector<std::string>{"Beta.pdf"});
    ImGui::GetIO().AddInputCharactersUTF8("zzz");
    frame();
    EXPECT_TRUE(painted("0 / 3 visible"));
    EXPECT_TRUE(app->batch.display_rows.empty());
    EXPECT_TRUE(shown().empty());
}

TEST_F(BatchView, TenThousandRowsDrawOnlyTheVisibleOnes) {
    BatchState s = BatchState::make_default();
    s.folder = "/evidence";
    const std::size_t n = 10000;
    for (std::size_t i = 0; i < n; ++i) {
        BatchFile f;
        f.path = fmt::format("/evidence/file_{:05}.png", i);
        f.name_lower = f.path.filename().string();
        f.size_bytes = i;
        if (i % 3 == 0) f.status = FileStatus::Done;
        s.files.push_back(std::move(f));
        s.skip_flags->push_back(std::make_unique<std::atomic<bool>>(false));
    }
    s.done = 3334;
    s.generation = 1;
    s.refresh_filter_cache();
    app->batch = std::move(s);
    settle();
    ASSERT_EQ(app->batch.display_rows.size(), n + 1);  // with the divider

    ImGuiWindow* w = rows_window();
    ASSERT_NE(w, nullptr);
    const float spacing = GImGui->Style.ItemSpacing.y;
    EXPECT_FLOAT_EQ(w->ContentSize.y, float(n + 1) * (50 + spacing) - spacing);
    const float view_h = w->Size.y;
    RowRange r = visible_rows(n + 1, 0, view_h, spacing);
    std::vector<std::string> drawn = painted_names(hu.painted, "file_");
    EXPECT_EQ(drawn.size(), r.end - r.first);
    EXPECT_LT(drawn.size(), 20u);
    EXPECT_EQ(drawn.front(), "file_00001.png");  // unfinished files first

    // Scrolled to the divider: it shows the number of finished files.
    const std::size_t divider = n - 3334;
    w->ScrollTarget.y = float(divider) * (50 + spacing);
    w->ScrollTargetCenterRatio.y = 0.0f;
    frame();
    frame();
    w = rows_window();
    r = visible_rows(n + 1, w->Scroll.y, w->Scroll.y + w->Size.y, spacing);
    EXPECT_LE(r.first, divider);
    EXPECT_GT(r.end, divider);
    EXPECT_TRUE(painted("\u2714  DONE  (3334)"));
    drawn = painted_names(hu.painted, "file_");
    EXPECT_EQ(drawn.size(), r.end - r.first - 1);
    // The file row painted first is the range's first file row.
    std::size_t k = r.first;
    while (std::holds_alternative<DisplayRow::DoneDivider>(app->batch.display_rows[k].value)) ++k;
    EXPECT_EQ(drawn.front(),
              app->batch.files[std::get<DisplayRow::File>(app->batch.display_rows[k].value).index].path.filename().string());

    // The end of the list: the last finished file is the last row painted.
    w->ScrollTarget.y = w->ContentSize.y;
    frame();
    frame();
    drawn = painted_names(hu.painted, "file_");
    ASSERT_FALSE(drawn.empty());
    EXPECT_EQ(drawn.back(), "file_09999.png");
}

TEST_F(BatchView, HostileNamesAreDrawnAsPlainTextAndCut) {
    const fs::path dir = folder() / std::string("case\xff");  // not valid UTF-8
    const std::string long_sub(90, 'L');
    fs::create_directories(dir / long_sub);
    const fs::path sub = dir / long_sub;
    test_support::write_file(sub / "%s%n{}\x01\x1b[2J.png", "x");
    const std::string long_name = "statement_" + std::string(120, 'w') + ".pdf";
    test_support::write_file(sub / long_name, "x");
    open_folder(*app, hu.ui(), sub);
    settle();

    EXPECT_TRUE(painted("%s%n{}\uFFFD\uFFFD[2J.png"));
    // The long name is cut in its middle inside the name column, its extension kept.
    const toolkit::PaintRecord* cut = nullptr;
    for (const auto& r : hu.painted.records)
        if (r.kind == toolkit::PaintRecord::Kind::Text && r.text.rfind("statement_", 0) == 0) cut = &r;
    ASSERT_NE(cut, nullptr);
    EXPECT_NE(cut->text.find("w\u2026w"), std::string::npos) << cut->text;
    EXPECT_TRUE(cut->text.ends_with("www.pdf")) << cut->text;
    EXPECT_LE(cut->max.x - cut->min.x, view_batch::view_widths(1128).name);
    EXPECT_EQ(tooltip_of(cut->text),
              view_batch::display_safe(sub.native() + "/" + long_name) + "\nClick to open in Document view.");

    // The folder line: shortened by characters, the whole text as tooltip.
    const std::string whole = view_batch::display_safe(sub.native());
    EXPECT_NE(whole.find("case\uFFFD"), std::string::npos);
    const std::string shortened = view_batch::shorten_folder_text(whole);
    ASSERT_NE(shortened, whole);
    EXPECT_EQ(tooltip_of(shortened), whole);
}

// Names that differ only at their end stay apart in the name column, at
// both window sizes; a failed file's reason wraps inside its time cell.
TEST_F(BatchView, NamesAreCutInTheMiddleAndAFailureWrapsInItsCell) {
    const std::vector<std::string> names = {
        "scan_rechnung_color3_2024-11-05_buchhaltung.jpg", "scan_rechnung_color3_2024-11-05_buchhaltung.pdf",
        "scan_rechnung_color3_2024-11-05_buchhaltung.tiff", "scan_rechnung_color3_2024-11-05_buchhaltung_2.pdf",
        "kurz.png"};
    for (const auto& n : names) test_support::write_file(folder() / n, "x");
    open_folder(*app, hu.ui(), folder());
    BatchFile& bad = app->batch.files[index_of(names[1])];
    bad.status = FileStatus::Failed;
    const std::string reason = "load pdf: pdfium error 3 (file not in PDF format or corrupted)";
    bad.note = reason;
    app->batch.failed = 1;
    app->batch.rebuild_display();
    for (const ImVec2 display : {ImVec2(1180, 780), ImVec2(900, 600)}) {
        SCOPED_TRACE(display.x);
        ImGui::GetIO().DisplaySize = display;
        settle();
        const float name_width = view_batch::view_widths(display.x - 52).name;
        std::vector<std::string> shown;
        for (const auto& r : hu.painted.records) {
            if (r.kind != toolkit::PaintRecord::Kind::Text || !(r.text.starts_with("scan_") || r.text == "kurz.png"))
                continue;
            shown.push_back(r.text);
            EXPECT_LE(r.max.x - r.min.x, name_width) << r.text;
        }
        ASSERT_EQ(shown.size(), names.size());
        std::sort(shown.begin(), shown.end());
        EXPECT_EQ(std::adjacent_find(shown.begin(), shown.end()), shown.end()) << "two names look the same";
        for (const auto& n : names) {
            const std::string ext = n.substr(n.rfind('.'));
            const bool kept = std::any_of(shown.begin(), shown.end(), [&](const std::string& s) {
                const std::size_t cut = s.find("\u2026");
                return s == n || (cut != std::string::npos && n.starts_with(s.substr(0, cut)) &&
                                  n.ends_with(s.substr(cut + 3)) && s.ends_with(ext));
            });
            EXPECT_TRUE(kept) << n;
        }
        EXPECT_TRUE(painted("kurz.png"));

        // The reason: lines that make up the whole of it, inside the row, one under another.
        const auto bad_name = std::find_if(shown.begin(), shown.end(), [](const std::string& n) {
            return n.starts_with("scan_") && n.ends_with("ung.pdf");
        });
        ASSERT_NE(bad_name, shown.end());
        const float bad_row = row_y(*bad_name);
        std::vector<const toolkit::PaintRecord*> lines;
        for (const auto& r : hu.painted.records)
            if (r.kind == toolkit::PaintRecord::Kind::Text && r.fill == hu.tokens().danger &&
                std::abs(center(r).y - bad_row) < 25)
                lines.push_back(&r);
        ASSERT_GE(lines.size(), 2u);
        std::string joined;
        for (const auto* l : lines) joined += (joined.empty() ? "" : " ") + l->text;
        EXPECT_EQ(joined, reason);
        for (const auto* l : lines) EXPECT_LE(l->max.x - l->min.x, 120.0f) << l->text;  // the time column
        for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_GE(lines[i]->min.y, lines[i - 1]->max.y - 0.5f);
        EXPECT_LE(lines.back()->max.y - lines.front()->min.y, 36.5f);
        EXPECT_EQ(tooltip_of(lines.front()->text), reason);
    }
}

// The combo boxes: ImGui's own lists, found beside the workers hint.
TEST_F(BatchView, ResolutionAndLanguageListsSetTheRunsSettings) {
    make_png("one.png", "One");
    open_folder(*app, hu.ui(), folder());
    settle();
    const std::string hint = view_batch::workers_hint(2, 1, view_batch::cpu_count());
    const float x0 = text(hint).max.x + 12;  // the resolution combo box, 86 wide, then 4 and the languages, 72
    const float y = center(text(hint)).y;
    auto pick = [&](ImVec2 box, int item) {
        click(box);
        ImGuiWindow* popup = nullptr;
        for (ImGuiWindow* w : GImGui->Windows)
            if (w->Active && std::string_view(w->Name).rfind("##Combo_", 0) == 0) popup = w;
        ASSERT_NE(popup, nullptr);
        const float pitch = GImGui->FontSize + GImGui->Style.ItemSpacing.y;
        const ImVec2 first = popup->DC.CursorStartPos;
        click(ImVec2(first.x + 20, first.y + pitch * float(item) + GImGui->FontSize * 0.5f));
    };
    EXPECT_EQ(tooltips_at(ImVec2(x0 + 30, y)).at(0).rfind("Rasterization DPI for PDF pages before OCR runs.\n\n", 0), 0u);
    pick(ImVec2(x0 + 30, y), 4);
    EXPECT_EQ(app->batch.dpi, 600u);
    pick(ImVec2(x0 + 30, y), 0);
    EXPECT_EQ(app->batch.dpi, 150u);

    const ImVec2 lang(x0 + 86 + 4 + 25, y);
    EXPECT_EQ(tooltips_at(lang).at(0).rfind("Tesseract recognition language(s).\n\n", 0), 0u);
    pick(lang, 1);
    EXPECT_EQ(app->batch.languages, (std::vector<std::string>{"eng", "fra"}));
    pick(lang, 5);
    EXPECT_EQ(app->batch.languages, (std::vector<std::string>{"deu"}));
    pick(lang, 0);
    EXPECT_EQ(app->batch.languages, (std::vector<std::string>{"eng"}));

    // The run takes the settings of the moment it starts (only English is
    // installed here: Start refuses the others).
    click_text("Start");
    ASSERT_TRUE(app->batch.running);
    ASSERT_TRUE(wait_until([&] { return !app->batch.running; }, 120s));
    const std::string log = test_support::read_file(log_path());
    EXPECT_NE(log.find("\"languages\":\"eng\",\"dpi\":150,"), std::string::npos) << log;
}
