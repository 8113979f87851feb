// The language-pack window inside the application on a headless context:
// filter, install with progress, cancel, a rejected switch, removal, the
// status and error lines, and the audit entries the shell writes.

#include <gtest/gtest.h>
#include <imgui.h>

#include <imgui_internal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/app.hpp"
#include "app/batch/view_text.hpp"
#include "app/core/tesseract_subprocess.hpp"
#include "app/document/jobs.hpp"
#include "app_settle.hpp"
#include "pack_server.hpp"
#include "ui_test_support.hpp"

namespace fs = std::filesystem;
using pack_test::model_path;
using test_support::ScopedEnv;
using test_support::TempDir;

namespace {

// Success lines are painted in this green and error lines in the red below; the tests compare a
// painted record's fill against these values.
constexpr Color32 kGreen = Color32::rgb(74, 222, 128);
constexpr Color32 kRed = Color32::rgb(239, 75, 75);

// Each test gets a scratch root that HOME, the config, temp and program-data variables point into,
// a headless 1180 x 780 UI, and an App whose model folder is a scratch folder. The HTTPS host is
// shared by the whole suite.
class LanguageWindow : public ::testing::Test {
protected:
    // The host is created once per suite, so its certificates and server stay up across every
    // test; TearDownTestSuite deletes it.
    static void SetUpTestSuite() { host_ = new pack_test::Host(); }
    static void TearDownTestSuite() { delete host_; }

    void SetUp() override {
        ASSERT_TRUE(fs::exists(pack_test::deu_model())) << "run scripts/setup";
        // These folders must exist before the variables below point at them, because App::create
        // runs with that environment and the audit log is later read from under programdata.
        for (const char* d : {"home", "config", "tmp", "programdata"}) fs::create_directories(root_ / d);
        set("HOME", root_ / "home");
        set("XDG_CONFIG_HOME", root_ / "config");
        set("TMPDIR", root_ / "tmp");
        set("PROGRAMDATA", root_ / "programdata");
        // The installation file names the local server's base URL and the test CA bundle, so the
        // window's downloads go to that server and trust its certificate.
        host_->write_installation(root_ / "ocr.ini");
        set("TORVANEL_INSTALLATION", root_ / "ocr.ini");
        app_ = App::create(hu_.ui(), nullptr);
        ASSERT_TRUE(app_->engine) << "the tests need the system's engine";
        // This run's model folder: a scratch folder, never the system's.
        app_->engine->tessdata = folder_;
        // Routes left by an earlier test, such as a trickle or a delay, are emptied, so no request
        // in this test is answered by them.
        host_->server.set_routes({});
    }
    // The app goes first, while the scratch environment and the headless UI it was built with
    // still exist; shutdown can still write audit entries, as the quitting test shows.
    void TearDown() override { app_.reset(); }
    // Each ScopedEnv is kept in env_ so the variable stays set for the whole test.
    void set(const char* name, const fs::path& v) { env_.push_back(std::make_unique<ScopedEnv>(name, v.string())); }

    // This is the per-frame callback the headless UI runs: one App::update against this fixture's
    // UI.
    std::function<void()> body() {
        return [this] { app_->update(hu_.ui()); };
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) hu_.frame(body(), true);
    }
    template <class Pred>
    void frames_until(Pred done, const char* what) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < end) {
            frames(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(done()) << what;
        frames(2);
    }
    // A null result is read as "not painted in the last frame".
    const toolkit::PaintRecord* text(std::string_view s) const { return hu_.painted.find_text(s); }
    // Only whole-string matches count, each adding 1 through the bool, so a label such as
    // "Bundled" is not counted inside a longer summary line.
    int count_text(std::string_view s) const {
        int n = 0;
        for (const auto& r : hu_.painted.records) n += r.kind == toolkit::PaintRecord::Kind::Text && r.text == s;
        return n;
    }
    // Clicks the centre of the label's painted rectangle and runs a frame; the label must have
    // been painted, or the click would land nowhere.
    void click(std::string_view label) {
        const auto* r = text(label);
        ASSERT_NE(r, nullptr) << "not painted: " << label;
        hu_.click(ImVec2((r->min.x + r->max.x) / 2, (r->min.y + r->max.y) / 2), body(), true);
    }
    LanguageModalState& state() { return app_->language_modal; }
    // Reads the whole log, splits it on newlines and parses each line, expecting every line to
    // parse. For "a\nb\n", it parses "a", then "b", and pos reaches the size; a last line with no
    // newline is taken up to the end, and an empty file gives no entries.
    std::vector<AuditEntry> audit() const {
        std::vector<AuditEntry> out;
        const fs::path log = root_ / "programdata" / "Torvanel" / "ocr" / "audit.jsonl";
        const std::string t = test_support::read_file(log);
        for (size_t pos = 0; pos < t.size();) {
            const size_t nl = t.find('\n', pos);
            auto e = audit_log::parse_entry(t.substr(pos, nl - pos));
            EXPECT_TRUE(e);
            if (e) out.push_back(std::move(*e));
            pos = nl == std::string::npos ? t.size() : nl + 1;
        }
        return out;
    }

    // The run's model folder with the system's English and orientation
    // models and the engine's configuration files, read by the engine.
    void use_model_folder() {
        // Only English, orientation and the configuration files are linked, so any other language
        // the engine finds must have been installed into this folder by the test.
        const fs::path system = "/usr/share/tesseract-ocr/5/tessdata";
        fs::create_directories(folder_);
        // Symlinks, not copies; create_symlink throws if the name already exists, so this runs
        // once per test.
        for (const char* m : {"eng.traineddata", "osd.traineddata", "configs"}) fs::create_symlink(system / m, folder_ / m);
        // The engine is rebuilt on the scratch folder, so a pack installed there becomes readable
        // by recognition.
        auto engine = TesseractSubprocess::try_at(app_->engine->exe_path);
        ASSERT_TRUE(engine) << engine.error().full();
        app_->engine->engine = std::make_shared<TesseractSubprocess>(engine->with_tessdata(folder_));
    }
    // Opens a page of German text in the document view.
    void open_german_page() {
        // Umlauts and the sharp s are text the English model alone does not read as written; a
        // later check looks for "Größe" in the result.
        const fs::path png = root_ / "german.png";
        test_support::write_png(test_support::render_text(1100, 260, {{"Die Größe der Straße", 40, 100, 48},
                                                                      {"für Übungen über Äpfel", 40, 200, 48}}),
                                png);
        open_path(*app_, hu_.ui(), png);
        ASSERT_TRUE(test_support::open_settled(*app_, hu_.ui()));
        ASSERT_EQ(app_->mode, Mode::Document) << app_->status;
    }
    // Recognises the page with `languages`; `frame` takes the results in.
    void recognise(std::vector<std::string> languages, const std::function<void()>& frame) {
        // The caller's `frame` decides how results are taken in: drain alone, as a view drawn
        // before the pack event would, or a full App frame. The loop runs until ocr_rx is empty,
        // for at most two minutes.
        app_->single.languages = std::move(languages);
        view_single::spawn_ocr(*app_, hu_.ui(), {0}, {});
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (app_->ocr_rx && std::chrono::steady_clock::now() < end) {
            frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_FALSE(app_->ocr_rx) << "recognition did not end";
    }
    // Waits, drawing nothing, until the pack threads but `left` have ended.
    void threads_end(std::size_t left) {
        // No frame is drawn while waiting, so events from ended downloads stay unread; the tests
        // rely on this to see the state before a frame takes them in.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (state().workers.running() > left && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(state().workers.running(), left);
    }
    // Reduces entries to their kind names, so the order of events can be compared in one
    // assertion.
    static std::vector<std::string> kinds_of(const std::vector<AuditEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.emplace_back(e.event.kind_name());
        return out;
    }
    // The entry expected for the fast German model from the local host: code, variant, byte size,
    // manifest digest and the full URL it came from.
    AuditEvent installed_deu() const {
        return AuditEvent(AuditEvent::LanguagePackInstalled{"deu", "fast", pack_test::kDeuFastSize,
                                                            std::string(*pack_test::row("deu").fast_sha256),
                                                            host_->server.base_url() + model_path("deu", false)});
    }

    static pack_test::Host* host_;
    // tmp_ is declared before root_ and folder_ because members are initialised in declaration
    // order and both read tmp_.path.
    TempDir tmp_;
    fs::path root_ = tmp_.path;
    fs::path folder_ = tmp_.path / "models";
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    // 1180 x 780 is also the size the shrinking test starts from.
    ui_test::HeadlessUi hu_{ImVec2(1180, 780)};
    std::unique_ptr<App> app_;
};
// The static member is defined here; SetUpTestSuite fills it before any test runs.
pack_test::Host* LanguageWindow::host_ = nullptr;

TEST_F(LanguageWindow, FilterInstallCancelSwitchRemoveAndTheAuditTrail) {
    open_language_modal(*app_);
    ASSERT_TRUE(state().open);
    hu_.settle(body(), true);
    frames(2);
    // The summary counts and totals come from the bundled packs and the manifest.
    EXPECT_NE(text("Bundled: 2 pack(s). Manifest: 125 pack(s). All fast: 0.3 GB. All best: 1.1 GB."), nullptr);
    EXPECT_NE(text("afr"), nullptr);
    // Rows are 28 points plus the item spacing apart, and only those in view are laid out.
    const auto* afr = text("afr");
    const auto* amh = text("amh");
    ASSERT_TRUE(afr && amh);
    // afr and amh are adjacent rows, so their tops differ by exactly one row step.
    EXPECT_FLOAT_EQ(amh->min.y - afr->min.y, 28.0f + ImGui::GetStyle().ItemSpacing.y);
    // yor sits far down the list, out of view, so it is not painted at all.
    EXPECT_EQ(text("yor"), nullptr);

    // Typing into the filter field.
    const auto* field_label = text("Filter:");
    ASSERT_NE(field_label, nullptr);
    // The click lands 60 points right of the "Filter:" label, inside the text field, to give it
    // focus.
    hu_.click(ImVec2(field_label->max.x + 60, (field_label->min.y + field_label->max.y) / 2), body(), true);
    // The characters are queued for the next frames, which is why three frames are drawn before
    // the search is read.
    ImGui::GetIO().AddInputCharactersUTF8("ENG");
    frames(3);
    // The search keeps the case as typed. Matching ignores case and reaches names as well as
    // codes: "ENG" shows ben through "Bengali", eng and enm, but not afr or deu.
    EXPECT_EQ(state().search, "ENG");
    for (const char* code : {"ben", "eng", "enm"}) EXPECT_NE(text(code), nullptr) << code;
    EXPECT_EQ(text("afr"), nullptr);
    EXPECT_EQ(text("deu"), nullptr);
    // Base packs: sizes and "Bundled", never buttons.
    EXPECT_NE(text("fast 3.9 MB"), nullptr);
    EXPECT_NE(text("best 14.7 MB"), nullptr);
    EXPECT_EQ(count_text("Bundled"), 1);
    EXPECT_NE(text("Install fast 836 KB"), nullptr) << "Bengali is offered";
    click("Clear");
    EXPECT_EQ(state().search, "");
    // Setting the search directly skips typing; the next frames filter with it.
    state().search = "German";
    frames(2);
    EXPECT_NE(text("Install fast 1.5 MB"), nullptr);
    EXPECT_NE(text("Install best 8.2 MB"), nullptr);
    EXPECT_NE(text("German (Fraktur, legacy)"), nullptr);

    // Install, seen in progress, then cancelled.
    host_->server.set_routes({{model_path("deu", false),
                               {{"status", 200}, {"file", pack_test::deu_model().string()}, {"trickle", {8192, 0.05}}}}});
    click("Install fast 1.5 MB");
    // The download is registered in the click's own frame.
    ASSERT_TRUE(state().downloads.contains("deu"));
    frames_until([&] { return state().downloads.at("deu").handle.downloaded->load() > 0; }, "progress");
    // While downloading, the row paints two "..." labels in place of its install buttons.
    EXPECT_EQ(count_text("..."), 2);
    EXPECT_EQ(text("Install fast 1.5 MB"), nullptr);
    // The handle is copied because the map entry is erased once the cancel is handled; the cancel
    // flag is read afterwards through this copy.
    const DownloadHandle running = state().downloads.at("deu").handle;
    click("Cancel");
    frames_until([&] { return !state().downloads.contains("deu"); }, "cancel handled");
    EXPECT_TRUE(running.cancel->load());
    ASSERT_TRUE(state().error);
    // A cancel is reported on the error line, and the status line is cleared.
    EXPECT_EQ(*state().error, "deu (fast): download cancelled");
    EXPECT_FALSE(state().status);
    ASSERT_NE(text("deu (fast): download cancelled"), nullptr);
    EXPECT_EQ(text("deu (fast): download cancelled")->fill, kRed);
    // A cancelled download leaves no model file in the folder.
    EXPECT_FALSE(fs::exists(folder_ / "deu.traineddata"));

    // Install to the end.
    host_->server.set_routes({{model_path("deu", false), pack_test::Host::file_route(pack_test::deu_model())},
                              {model_path("deu", true), pack_test::Host::file_route(pack_test::deu_model())}});
    click("Install fast 1.5 MB");
    frames_until([&] { return state().status.has_value(); }, "installed");
    // The status names code, variant, size and the start of the digest, cut off with "...".
    const std::string installed_line = "Installed deu (fast) - 1.5 MB - sha256:19d219bbb667...";
    EXPECT_EQ(*state().status, installed_line);
    EXPECT_FALSE(state().error);
    ASSERT_NE(text(installed_line), nullptr);
    EXPECT_EQ(text(installed_line)->fill, kGreen);
    EXPECT_NE(text("installed 1.5 MB"), nullptr);
    // Once installed, the row offers the other variant and removal instead of the install buttons.
    EXPECT_NE(text("Switch to best 8.2 MB"), nullptr);
    EXPECT_NE(text("Remove"), nullptr);
    EXPECT_TRUE(state().installed.contains("deu"));

    // Switch to best: the server answers a file of another digest.
    click("Switch to best 8.2 MB");
    frames_until([&] { return !state().downloads.contains("deu"); }, "switch ended");
    // 1525436 is kDeuFastSize: the best download received the fast file, so the expected best
    // digest and the fast digest got are both named.
    const std::string mismatch = fmt::format("deu (best): sha256 mismatch (1525436 bytes): expected {}, got {}",
                                             *pack_test::row("deu").best_sha256, *pack_test::row("deu").fast_sha256);
    EXPECT_EQ(state().error.value_or(""), mismatch);
    EXPECT_FALSE(state().status);
    // A failed switch leaves the installed fast model in place, byte for byte.
    EXPECT_NE(text("installed 1.5 MB"), nullptr) << "the fast model stays installed";
    EXPECT_EQ(sha256_hex(test_support::read_file(folder_ / "deu.traineddata")), *pack_test::row("deu").fast_sha256);

    // Removal deletes the model and brings the install button back.
    click("Remove");
    frames_until([&] { return state().status == std::optional<std::string>("Removed deu"); }, "removed");
    EXPECT_FALSE(state().error);
    EXPECT_FALSE(fs::exists(folder_ / "deu.traineddata"));
    EXPECT_NE(text("Install fast 1.5 MB"), nullptr);

    // A removal that fails: the status line stays, the error shows below it.
    InstalledSidecar rec;
    // A hand-written record that marks deu as installed with placeholder values, so the window
    // offers Remove again.
    rec.entries["deu"] = {"fast", "x", 1, 1};
    ASSERT_TRUE(rec.save(folder_));
    // A directory holding a child stands at the model's path, so deleting it as a file fails.
    fs::create_directories(folder_ / "deu.traineddata" / "inside");
    // Reopening makes the window read the folder again and show deu as installed.
    open_language_modal(*app_);
    frames(2);
    click("Remove");
    frames_until([&] { return state().error.has_value(); }, "removal failed");
    // The earlier "Removed deu" status is kept; the failure only sets the error line.
    EXPECT_EQ(state().status.value_or(""), "Removed deu");
    // rfind with position 0 tests for a prefix; the system's message after the path's colon is not
    // compared.
    EXPECT_EQ(state().error->rfind("Remove deu: io error: delete " + (folder_ / "deu.traineddata").string() + ": ", 0),
              0u)
        << *state().error;
    const auto* status_rec = text("Removed deu");
    const auto* error_rec = text(*state().error);
    ASSERT_TRUE(status_rec && error_rec);
    // The status line is drawn above the error line.
    EXPECT_LT(status_rec->min.y, error_rec->min.y);

    // Closed: an event is still taken in and logged by the next frame.
    click("Close");
    EXPECT_FALSE(state().open);
    const size_t logged_before = audit().size();
    (void)state().bus.tx.send(ModalEvent{ModalEvent::Removed{"xyz"}});
    // One frame with the window closed takes the event in and writes its entry.
    frames(1);
    EXPECT_EQ(state().status.value_or(""), "Removed xyz");
    EXPECT_EQ(audit().size(), logged_before + 1);
    open_language_modal(*app_);
    frames(1);
    // Reopening does not clear the status the closed window took in.
    EXPECT_EQ(state().status.value_or(""), "Removed xyz");

    // The failed removal wrote no entry: the trail holds the session start, the cancel, the
    // install, the mismatch and the two removals, in that order.
    const auto entries = audit();
    std::vector<std::string> kinds;
    for (const auto& e : entries) kinds.emplace_back(e.event.kind_name());
    EXPECT_EQ(kinds, (std::vector<std::string>{"session_start", "language_pack_download_rejected",
                                               "language_pack_installed", "language_pack_download_rejected",
                                               "language_pack_removed", "language_pack_removed"}));
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[1].event, AuditEvent(AuditEvent::LanguagePackDownloadRejected{"deu", "fast", "download cancelled"}));
    EXPECT_EQ(entries[2].event,
              AuditEvent(AuditEvent::LanguagePackInstalled{"deu", "fast", pack_test::kDeuFastSize,
                                                           std::string(*pack_test::row("deu").fast_sha256),
                                                           host_->server.base_url() + model_path("deu", false)}));
    EXPECT_EQ(entries[3].event,
              AuditEvent(AuditEvent::LanguagePackDownloadRejected{"deu", "best", mismatch.substr(12)}));
    EXPECT_EQ(entries[4].event, AuditEvent(AuditEvent::LanguagePackRemoved{"deu"}));
    EXPECT_EQ(entries[5].event, AuditEvent(AuditEvent::LanguagePackRemoved{"xyz"}));
}

TEST_F(LanguageWindow, SearchWithoutMatchesAndEquationsRow) {
    open_language_modal(*app_);
    // "Math" matches the equations row through its name, not through its code.
    state().search = "Math";
    hu_.settle(body(), true);
    frames(2);
    EXPECT_NE(text("equ"), nullptr);
    // A lone "-" stands in the best column of a row with no best model.
    EXPECT_NE(text("-"), nullptr) << "equ has no best model";
    EXPECT_NE(text("Install fast 2.1 MB"), nullptr);
    EXPECT_EQ(text("No language matches"), nullptr);
    // A search that matches nothing must hide every row.
    state().search = "no such language";
    frames(2);
    EXPECT_EQ(text("equ"), nullptr);
    EXPECT_EQ(text("Install fast 2.1 MB"), nullptr);
    // The empty list says why it is empty, below the separator.
    const auto* none = text("No language matches");
    ASSERT_NE(none, nullptr);
    ASSERT_NE(text("Clear"), nullptr);
    // The message sits below the filter row, under the Clear button's bottom edge.
    EXPECT_GT(none->min.y, text("Clear")->max.y);
    // Clearing the search brings back the full list from the top.
    click("Clear");
    frames(1);
    EXPECT_EQ(text("No language matches"), nullptr);
    EXPECT_NE(text("afr"), nullptr);
    click("Close");
    EXPECT_FALSE(state().open);
}

// The program window shrinks from 1180 x 780 to 900 x 600 under the open
// window: it moves in whole, its close button and title bar inside.
TEST_F(LanguageWindow, ShrinkingTheProgramWindowKeepsItInside) {
    open_language_modal(*app_);
    hu_.settle(body(), true);
    frames(2);
    const ImGuiWindow* w = ImGui::FindWindowByName("Manage language packs");
    ASSERT_NE(w, nullptr);
    // 720 x 540 is the window's size at the start.
    EXPECT_EQ(w->Size.x, 720);
    EXPECT_EQ(w->Size.y, 540);
    // Setting DisplaySize stands for the program window being resized.
    ImGui::GetIO().DisplaySize = ImVec2(900, 600);
    frames(3);
    // All four edges must lie inside 900 x 600 after the move.
    EXPECT_GE(w->Pos.x, 0);
    EXPECT_GE(w->Pos.y, 0);
    EXPECT_LE(w->Pos.x + w->Size.x, 900);
    EXPECT_LE(w->Pos.y + w->Size.y, 600);
    const auto* close = text("Close");
    ASSERT_NE(close, nullptr);
    EXPECT_LE(close->max.y, 600);
    // The title bar's right end must stay on screen, so the window can still be dragged.
    EXPECT_LE(w->TitleBarRect().Max.x, 900);
    // Smaller than the window: it shrinks to the display, and its close button still works.
    ImGui::GetIO().DisplaySize = ImVec2(640, 420);
    frames(3);
    // A display smaller than the window pins it to the origin and caps its size at the display.
    EXPECT_EQ(w->Pos.x, 0);
    EXPECT_EQ(w->Pos.y, 0);
    EXPECT_LE(w->Size.x, 640);
    EXPECT_LE(w->Size.y, 420);
    ASSERT_NE(text("Close"), nullptr);
    EXPECT_LE(text("Close")->max.y, 420);
    click("Close");
    EXPECT_FALSE(state().open);
}

// Hostile servers and a planted FIFO through the window, with the audit
// trail; frames asked for while a download runs; the document view's
// languages following installs; the layout of long names and errors.
TEST_F(LanguageWindow, HostileServersFramesAndTheDocumentLanguages) {
    // Only English and orientation are linked here; configs are left out because no recognition
    // runs in this test.
    const fs::path system = "/usr/share/tesseract-ocr/5/tessdata";
    fs::create_directories(folder_);
    for (const char* m : {"eng.traineddata", "osd.traineddata"}) fs::create_symlink(system / m, folder_ / m);
    // Orientation is a model file but no recognition language, so it is left out of the language
    // lists.
    EXPECT_EQ(language_modal::recognition_languages(language_pack_folder(*app_)), std::vector<std::string>{"eng"})
        << "osd is no recognition language";
    // The batch view lists the installed languages the same way.
    EXPECT_EQ(view_batch::installed_language_codes(*app_), std::vector<std::string>{"eng"}) << "nor in the batch list";

    open_language_modal(*app_);
    hu_.settle(body(), true);
    frames(2);
    // The columns do not move when the scroll bar is no longer needed.
    const std::string afr_fast = "Install fast " + language_modal::size_text(pack_test::row("afr").fast_size);
    ASSERT_NE(text(afr_fast), nullptr);
    const float afr_x = text(afr_fast)->min.x;
    // Filtering down to one row removes the need for a scroll bar; the button column must keep its
    // x.
    state().search = "afr";
    frames(2);
    ASSERT_NE(text(afr_fast), nullptr);
    EXPECT_FLOAT_EQ(text(afr_fast)->min.x, afr_x);

    // Long names fit their column at the window's default width.
    state().search = "German";
    frames(2);
    const auto* frk_name = text("German (Fraktur, legacy)");
    const auto* frk_fast = text("Install fast " + language_modal::size_text(pack_test::row("frk").fast_size));
    ASSERT_TRUE(frk_name && frk_fast);
    // The long name must end left of its install button instead of running into it.
    EXPECT_LT(frk_name->max.x, frk_fast->min.x);
    state().search = "chi_tra_vert";
    frames(2);
    const auto* longest = text("Chinese (Traditional, Vertical)");
    const auto* longest_fast = text("Install fast " + language_modal::size_text(pack_test::row("chi_tra_vert").fast_size));
    ASSERT_TRUE(longest && longest_fast);
    EXPECT_LT(longest->max.x, longest_fast->min.x);
    state().search = "German";
    frames(2);

    // A FIFO at the old temporary name, and a slow body: frames are asked
    // for, at most 60 a second, while the download runs.
    const fs::path fifo = folder_ / ".deu.traineddata.partial";
    // mkfifo returns 0 on success. The install must succeed with the FIFO at that name, and leave
    // it in place.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    host_->server.set_routes({{model_path("deu", false),
                               {{"status", 200}, {"file", pack_test::deu_model().string()}, {"trickle", {65536, 0.05}}}}});
    click("Install fast 1.5 MB");
    ASSERT_TRUE(state().downloads.contains("deu"));
    // Cleared first, so only the requests made during the next three frames are counted.
    hu_.platform().clear_delayed_repaints();
    frames(3);
    const auto asked = hu_.platform().delayed_repaints();
    ASSERT_GE(asked.size(), 3u);
    // At 60 frames a second each frame lasts 1000 / 60, about 16.7 ms, so every delay asked for
    // must be at least 17 ms.
    for (const auto d : asked) EXPECT_GE(d.count(), 17) << "no more than 60 frames a second";
    frames_until([&] { return state().status.has_value(); }, "installed past the FIFO");
    EXPECT_EQ(state().error, std::nullopt);
    hu_.platform().clear_delayed_repaints();
    frames(2);
    // With no download running, no delayed frame is requested.
    EXPECT_TRUE(hu_.platform().delayed_repaints().empty()) << "nothing downloads any more";
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
    // The installed German model is now listed with English, sorted.
    EXPECT_EQ(language_modal::recognition_languages(language_pack_folder(*app_)),
              (std::vector<std::string>{"deu", "eng"}));

    // An endless body: stopped at the model's size, reported, nothing left.
    const std::string frk_url = host_->server.base_url() + model_path("frk", false);
    // This route sends body without end; the download must stop once it passes the manifest's fast
    // size.
    host_->server.set_routes({{model_path("frk", false), {{"status", 200}, {"endless", 65536}}}});
    click("Install fast " + language_modal::size_text(pack_test::row("frk").fast_size));
    frames_until([&] { return !state().downloads.contains("frk"); }, "endless body stopped");
    const std::string too_long = fmt::format("network error: read body: {}: longer than the {} bytes expected", frk_url,
                                             pack_test::row("frk").fast_size);
    // The window puts "frk (fast): " before the network error text.
    EXPECT_EQ(state().error.value_or(""), "frk (fast): " + too_long);
    // The error line wraps inside the window and names the address once.
    const auto* err = text(*state().error);
    ASSERT_NE(err, nullptr);
    const ImGuiWindow* win = ImGui::FindWindowByName("Manage language packs");
    ASSERT_NE(win, nullptr);
    EXPECT_LE(err->max.x, win->Rect().Max.x);
    // More than 1.5 line heights tall means the error wrapped onto a second line.
    EXPECT_GT(err->max.y - err->min.y, 1.5f * ImGui::GetTextLineHeight()) << "on more than one line";
    // Matching first and last positions mean the URL does not appear twice in the line.
    EXPECT_EQ(state().error->find(frk_url), state().error->rfind(frk_url));

    // A server that takes the request and never answers: Cancel still ends it.
    host_->server.set_routes({{model_path("frk", false), {{"status", 200}, {"body", "x"}, {"delay", 600}}}});
    // Earlier requests are cleared, so the wait below sees only this one.
    host_->server.clear_requests();
    click("Install fast " + language_modal::size_text(pack_test::row("frk").fast_size));
    frames_until([&] { return !host_->server.requests().empty(); }, "request sent");
    click("Cancel");
    // The cancel ends the download before any response head arrives.
    frames_until([&] { return !state().downloads.contains("frk"); }, "cancel before the head");
    EXPECT_EQ(state().error.value_or(""), "frk (fast): download cancelled");

    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // Nothing from frk remains; the FIFO, the install record, the German model and the two links
    // do.
    EXPECT_EQ(names, (std::vector<std::string>{".deu.traineddata.partial", ".torvanel-installed.json",
                                               "deu.traineddata", "eng.traineddata", "osd.traineddata"}));

    const auto entries = audit();
    // Four entries: the session start, the German install and the two frk rejections.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[1].event,
              AuditEvent(AuditEvent::LanguagePackInstalled{"deu", "fast", pack_test::kDeuFastSize,
                                                           std::string(*pack_test::row("deu").fast_sha256),
                                                           host_->server.base_url() + model_path("deu", false)}));
    EXPECT_EQ(sha256_hex(test_support::read_file(folder_ / "deu.traineddata")), *pack_test::row("deu").fast_sha256);
    EXPECT_EQ(entries[2].event, AuditEvent(AuditEvent::LanguagePackDownloadRejected{"frk", "fast", too_long}));
    EXPECT_EQ(entries[3].event, AuditEvent(AuditEvent::LanguagePackDownloadRejected{"frk", "fast", "download cancelled"}));
}

// A download that ends after the window was closed: its model is nowhere
// to be used until a frame has taken its event in and written its entry;
// that frame is the next one, whatever window is open, and recognition
// with the pack comes after the entry.
TEST_F(LanguageWindow, InstallEndingWhileClosedIsLoggedBeforeItsModelIsUsed) {
    // The engine reads the scratch folder, so the German model counts only once it is placed
    // there.
    use_model_folder();
    open_german_page();
    open_language_modal(*app_);
    state().search = "German";
    hu_.settle(body(), true);
    frames(2);
    host_->server.set_routes({{model_path("deu", false),
                               {{"status", 200}, {"file", pack_test::deu_model().string()}, {"trickle", {65536, 0.1}}}}});
    click("Install fast 1.5 MB");
    ASSERT_TRUE(state().downloads.contains("deu"));
    // The window is closed while the German download is still running.
    click("Close");
    ASSERT_FALSE(state().open);
    ASSERT_TRUE(state().downloads.contains("deu")) << "still downloading when the window closed";
    // The repaint count is kept to show that the ended download asks for a frame.
    const int repaints = hu_.platform().repaints();

    // No frame from here until the download thread has ended.
    threads_end(0);
    EXPECT_GT(hu_.platform().repaints(), repaints) << "the ended download wakes the window";
    // The thread has ended, but the model is not in place until a frame takes its event in.
    EXPECT_FALSE(fs::exists(folder_ / "deu.traineddata"));
    EXPECT_EQ(language_modal::recognition_languages(language_pack_folder(*app_)), std::vector<std::string>{"eng"});
    // A recognition started now, as a view drawn before the event is taken
    // in would, does not get the model.
    recognise({"deu"}, [&] { view_single::drain(*app_, hu_.ui()); });
    ASSERT_EQ(app_->single.pages.at(0).status.kind, PageStatus::Kind::Failed);
    const auto before = audit();
    // No install entry has been written yet.
    EXPECT_EQ(kinds_of(before), (std::vector<std::string>{"session_start", "evidence_verified", "file_opened"}));

    // The next frame: the model goes into place with its entry.
    frames(1);
    const auto after = audit();
    ASSERT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(after.back().event, installed_deu());
    EXPECT_EQ(sha256_hex(test_support::read_file(folder_ / "deu.traineddata")), *pack_test::row("deu").fast_sha256);
    EXPECT_EQ(state().status.value_or(""), "Installed deu (fast) - 1.5 MB - sha256:19d219bbb667...");
    EXPECT_TRUE(state().downloads.empty());
    EXPECT_EQ(language_modal::recognition_languages(language_pack_folder(*app_)),
              (std::vector<std::string>{"deu", "eng"}));

    // Full frames now, so the result is taken in and the page's entry is written after the install
    // entry.
    recognise({"deu"}, [&] { frames(1); });
    ASSERT_EQ(app_->single.pages.at(0).status.kind, PageStatus::Kind::Done) << app_->single.pages.at(0).status.message;
    ASSERT_TRUE(app_->single.pages.at(0).result);
    EXPECT_NE(app_->single.pages.at(0).result->plain_text.find("Größe"), std::string::npos);
    const auto entries = audit();
    EXPECT_EQ(kinds_of(entries), (std::vector<std::string>{"session_start", "evidence_verified", "file_opened",
                                                          "language_pack_installed", "page_ocr_complete"}));
    const auto* page = std::get_if<AuditEvent::PageOcrComplete>(&entries.back().event.value);
    ASSERT_NE(page, nullptr);
    // The page's entry records the German model it was recognised with.
    EXPECT_EQ(page->preproc.languages, "deu");
}

// The program quits while one download waits to be taken in and another
// still runs: the first is installed, the second cancelled, and both
// entries are the log's last, written before it closes.
TEST_F(LanguageWindow, QuittingTakesInTheLastEventsOfItsDownloads) {
    open_language_modal(*app_);
    state().search = "German";
    hu_.settle(body(), true);
    frames(2);
    // The two routes trickle at different rates; the test waits until one thread is left and
    // checks that frk is the one still partly read.
    host_->server.set_routes(
        {{model_path("deu", false),
          {{"status", 200}, {"file", pack_test::deu_model().string()}, {"trickle", {262144, 0.2}}}},
         {model_path("frk", false),
          {{"status", 200}, {"file", pack_test::deu_model().string()}, {"trickle", {8192, 0.2}}}}});
    click("Install fast 1.5 MB");
    click("Install fast " + language_modal::size_text(pack_test::row("frk").fast_size));
    click("Close");
    ASSERT_TRUE(state().downloads.contains("deu") && state().downloads.contains("frk"));
    // The frk handle is copied before shutdown so its byte count can still be read.
    const DownloadHandle frk = state().downloads.at("frk").handle;
    // The German thread ends with its event unread, while frk keeps downloading.
    threads_end(1);
    // frk has received some bytes, but fewer than the full model.
    ASSERT_GT(frk.downloaded->load(), 0u);
    ASSERT_LT(frk.downloaded->load(), pack_test::kDeuFastSize);
    EXPECT_FALSE(fs::exists(folder_ / "deu.traineddata")) << "not taken in yet";
    // The entry count before quitting, to check that exactly two entries follow it.
    const std::size_t logged = audit().size();

    // A shutdown well under 10 seconds shows the running frk download saw its cancel instead of
    // running to the end.
    const auto t0 = std::chrono::steady_clock::now();
    // Destroying the app is the quit.
    app_.reset();
    // The fault this guards against: the log closed without either entry.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << "the cancel was not seen";
    const auto entries = audit();
    // Exactly two entries follow, in order: the German install taken in at quit, then the frk
    // cancel.
    ASSERT_EQ(entries.size(), logged + 2);
    EXPECT_EQ(entries[logged].event, installed_deu());
    EXPECT_EQ(entries[logged + 1].event,
              AuditEvent(AuditEvent::LanguagePackDownloadRejected{"frk", "fast", "download cancelled"}));
    EXPECT_EQ(sha256_hex(test_support::read_file(folder_ / "deu.traineddata")), *pack_test::row("deu").fast_sha256);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // use_model_folder was not called here, so the folder holds only the install record and the
    // German model.
    EXPECT_EQ(names, (std::vector<std::string>{".torvanel-installed.json", "deu.traineddata"}));
    // The record lists only the German pack; frk left no trace.
    EXPECT_EQ(InstalledSidecar::load(folder_).entries.size(), 1u);
}

}  // namespace
