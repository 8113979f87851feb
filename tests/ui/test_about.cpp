/*
 * Tests of the about window. Headless ImGui frames run against one local HTTPS server shared by
 * the suite. Each test gets its own folder, with XDG_CONFIG_HOME, the installation file and the CA
 * bundle variable pointed into it. The tests cover the settings file, the font size and colour of
 * each text, and check, install and request results collected even while the window is closed.
 * They also cover height and centring at several screen sizes and scrolling the time-zone list.
 * Two screenshot tests then render through OpenGL under Xvfb and check actual pixels.
 */
#include "ui/about.hpp"

#include <imgui_internal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "headless_frames.hpp"
#include "local_https.hpp"
#include "test_support.hpp"
#include "ui_test_support.hpp"

namespace fs = std::filesystem;
using test_support::HeadlessFrames;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;
using toolkit::PaintRecord;

namespace {

// ImGui::FindWindowByName finds the About window by this title.
const char* kTitle = "About Torvanel OCR Reader";
const char* kVersionPath = "/pages/version/torvanel-ocr.txt";
const char* kFeaturePath = "/api/feature-request.php";
// These status lines are compared byte for byte with the painted text.
const std::string kChecking = "CHECKING\xE2\x80\xA6";
const std::string kSending = "SENDING\xE2\x80\xA6";
const std::string kLatest = "\xE2\x97\x8F You're on the latest version.";
const std::string kCheckFailed =
    "\xE2\x9A\xA0 Could not check for updates. Try again in a moment, or open the downloads page directly.";
const std::string kNoSite =
    "\xE2\x9A\xA0 Could not check for updates: this installation has no HTTPS site address (SITE_BASE_URL) "
    "configured.";
const std::string kInstallFailed =
    "\xE2\x9A\xA0  Auto-install failed. Try 'Open page instead' and download manually.";
const std::string kSendFailed = "\xE2\x9A\xA0 Could not send. Check your internet connection and try again.";
const std::string kThanks = "\xE2\x97\x8F Thanks - request received.";

class About : public ::testing::Test {
protected:
    // One certificate set and one server serve the whole suite. They are deleted in reverse order,
    // so the server goes before the certificates it uses.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        certs_ = new test_support::TestCerts(dir_->path);
        server_ = new test_support::HttpsServer(*certs_, dir_->path);
    }
    static void TearDownTestSuite() {
        delete server_;
        delete certs_;
        delete dir_;
    }

    // `tmp_` is declared before the ScopedEnv members, so its path is ready in these initialisers.
    // `state_` is built last, after the variables are set, so make_default reads the test's own
    // config folder.
    explicit About(ImVec2 display = ImVec2(1180, 900))
        : xdg_("XDG_CONFIG_HOME", (tmp_.path / "cfg").string()),
          inst_("TORVANEL_INSTALLATION", (tmp_.path / "ocr.ini").string()),
          ca_("CURL_CA_BUNDLE", certs_->ca_pem.string()),
          h_(display) {
        set_site(true);
        // Requests from earlier tests are cleared, so requests() holds only this test's requests.
        server_->clear_requests();
    }

    void set_site(bool present) {
        // The installation file either names the local server as its site or names no site.
        write_file(tmp_.path / "ocr.ini", present ? "SITE_BASE_URL=" + server_->base_url() + "\n" : "\n");
    }
    void draw() { about::about_window(h_.ui(), state_, t_, "Torvanel OCR Reader", "torvanel-ocr", "0.1.0"); }
    std::function<void()> drawer() {
        return [this] { draw(); };
    }
    void open() {
        state_.open = true;
        // Three frames give the window time to lay itself out before anything is measured.
        h_.frames(3, drawer());
    }
    void click_text(std::string_view label) {
        // center_of looks the label up in the painted records, so the label must have been painted
        // in the last frame.
        const ImVec2 c = h_.center_of(label);
        h_.click(c, drawer());
    }
    // Frames until `done` holds (at most 20 s), then a few more.
    template <class Pred>
    void frames_until(Pred done) {
        // The loop runs a frame every 10 ms for up to 20 s. If `done` still fails, ASSERT_TRUE
        // marks the test failed. Two more frames then let the painted records show the new state.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < end) {
            h_.frame(drawer());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(done());
        h_.frames(2, drawer());
    }
    const PaintRecord* text(std::string_view s) const { return h_.text(s); }
    ImGuiWindow* window() const { return ImGui::FindWindowByName(kTitle); }
    ImGuiWindow* scroll_area() const {
        // The scroll area is the first child window whose parent is the About window.
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
            if (w->ParentWindow == window() && (w->Flags & ImGuiWindowFlags_ChildWindow)) return w;
        return nullptr;
    }
    bool delayed_120() {
        // A delayed repaint of 120 ms is the sign that the window has work in progress.
        for (auto d : h_.platform().delayed_repaints())
            if (d == std::chrono::milliseconds(120)) return true;
        return false;
    }
    void clear_delays() {
        h_.platform().clear_delayed_repaints();
    }

    static TempDir* dir_;
    static test_support::TestCerts* certs_;
    static test_support::HttpsServer* server_;
    TempDir tmp_;
    ScopedEnv xdg_, inst_, ca_;
    HeadlessFrames h_;
    Tokens t_ = theme::tokens(false);
    AboutState state_ = AboutState::make_default();
};

// The pointers stay null until SetUpTestSuite runs.
TempDir* About::dir_ = nullptr;
test_support::TestCerts* About::certs_ = nullptr;
test_support::HttpsServer* About::server_ = nullptr;

}  // namespace

// With no settings file, the weekly check starts off. Each click on the toggle rewrites
// settings.ini with exactly the new value.
TEST_F(About, FirstStartShowsDefaultsAndWeeklyToggleIsSaved) {
    open();
    EXPECT_FALSE(state_.settings.check_updates_weekly);
    EXPECT_NE(text("System local (auto-detect)"), nullptr);
    const std::string weekly = "Check for a new version once a week (sends only the product id and current version)";
    click_text(weekly);
    EXPECT_TRUE(state_.settings.check_updates_weekly);
    EXPECT_EQ(read_file(tmp_.path / "cfg" / "torvanel" / "settings.ini"), "check_updates_weekly=true\n");
    click_text(weekly);
    EXPECT_EQ(read_file(tmp_.path / "cfg" / "torvanel" / "settings.ini"), "check_updates_weekly=false\n");
}

TEST_F(About, StateReadsSettingsFileOnce) {
    fs::create_directories(tmp_.path / "cfg" / "torvanel");
    write_file(tmp_.path / "cfg" / "torvanel" / "settings.ini",
               "check_updates_weekly=on\nlast_check=yesterday\ndisplay_timezone=Asia/Tokyo\n");
    AboutState s = AboutState::make_default();
    EXPECT_TRUE(s.settings.check_updates_weekly);
    EXPECT_EQ(s.settings.last_check, "yesterday");
    state_ = std::move(s);
    open();
    EXPECT_NE(text("Japan - Tokyo (JST)"), nullptr);
}

TEST_F(About, HeaderAndSectionsUseTheirTokens) {
    open();
    struct Case {
        std::string text;
        float size;
        Color32 color;
    };
    // Each case gives a text, its font size and its fill colour, as the theme tokens give them.
    const Case cases[] = {
        {"Torvanel OCR Reader", 16, t_.text},
        {"Version 0.1.0", 12, t_.accent},
        {"\xEE\x8C\x8C", 28, t_.accent},
        {"UPDATES", 11, t_.accent},
        {"DISPLAY TIMEZONE", 11, t_.accent},
        {"FEATURE REQUESTS", 11, t_.accent},
        {"CHECK FOR UPDATES", 12, Color32::hex(0x061805)},
        {"GO TO DOWNLOAD PAGE", 12, Color32::black()},
        {"Close", 12, Color32::black()},
        {"All timestamps are stored as UTC. Pick the timezone they should be DISPLAYED in. The underlying values "
         "never change.",
         11, t_.text_muted},
    };
    for (const auto& c : cases) {
        const PaintRecord* r = text(c.text);
        ASSERT_NE(r, nullptr) << c.text;
        EXPECT_EQ(r->font_size, c.size) << c.text;
        EXPECT_EQ(r->fill, c.color) << c.text;
    }
    // The icon string is drawn in the icon family, and the window is 540 wide.
    EXPECT_EQ(text("\xEE\x8C\x8C")->family, theme::icon_family());
    EXPECT_EQ(window()->Size.x, 540);
}

TEST_F(About, ClosedWindowDrawsNothingButCollectsResults) {
    state_.open = false;
    // make_channel returns a sender and a receiver. The window only ever holds the receivers.
    auto [ctx, crx] = make_channel<CheckResult>();
    auto [itx, irx] = make_channel<InstallResult>();
    auto [stx, srx] = make_channel<SubmitResult>();
    state_.check_rx = std::move(crx);
    state_.install_rx = std::move(irx);
    state_.submit_rx = std::move(srx);
    state_.checking = state_.installing = state_.sending = true;
    state_.email = "a@b.c";
    state_.request = "idea";

    h_.frame(drawer());
    // A closed window adds no paint records at all.
    EXPECT_TRUE(h_.painted().records.empty());
    EXPECT_TRUE(delayed_120());  // pending work keeps the GUI repainting

    ctx.send(CheckResult::up_to_date());
    itx.send(InstallResult::Failed);
    stx.send(SubmitResult::Sent);
    h_.frame(drawer());
    // One frame takes all three results: the busy flags are cleared, the receivers are dropped,
    // and a Sent request empties both form fields.
    EXPECT_EQ(state_.last_check_result, CheckResult::up_to_date());
    EXPECT_FALSE(state_.checking || state_.installing || state_.sending);
    EXPECT_FALSE(state_.check_rx || state_.install_rx || state_.submit_rx);
    EXPECT_EQ(state_.install_result, InstallResult::Failed);
    EXPECT_EQ(state_.submit_result, SubmitResult::Sent);
    EXPECT_EQ(state_.email, "");
    EXPECT_EQ(state_.request, "");
    EXPECT_TRUE(h_.painted().records.empty());

    clear_delays();
    // With the recorded delays cleared and nothing pending, a frame asks for no timer.
    h_.frame(drawer());
    EXPECT_FALSE(delayed_120());  // nothing pending: no timer
}

TEST_F(About, CheckFindsUpdateWhileClosedThenInstallFails) {
    // The 1 s delay keeps the check running while the window is closed. The expected result shows
    // the leading "v" and the newline dropped from the version.
    server_->set_routes({{kVersionPath, {{"body", "v9.9.9\n"}, {"delay", 1.0}}}});
    open();
    click_text("CHECK FOR UPDATES");
    EXPECT_TRUE(state_.checking);
    EXPECT_NE(text(kChecking), nullptr);
    EXPECT_TRUE(delayed_120());
    // Closing the window changes nothing for the check.
    click_text("Close");
    EXPECT_FALSE(state_.open);
    frames_until([&] { return !state_.checking; });
    EXPECT_EQ(state_.last_check_result, CheckResult::update_available("9.9.9"));
    // A finished check asks the platform for a repaint.
    EXPECT_GE(h_.platform().repaints(), 1);

    open();
    const PaintRecord* line = text("\xE2\x97\x8F Version 9.9.9 is available.");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->fill, t_.accent);
    const PaintRecord* install = text("Download and install");
    ASSERT_NE(install, nullptr);
    EXPECT_TRUE(install->bold);
    EXPECT_EQ(install->font_size, 12.5f);
    EXPECT_EQ(install->fill, Color32::black());

    h_.move_to(h_.center_of("Download and install"));
    // Hovering for two frames is enough for the tooltip to show.
    h_.frames(2, drawer());
    EXPECT_NE(h_.painted().find_tooltip("Downloads the new version, replaces this app, and relaunches automatically."),
              nullptr);

    click_text("Download and install");
    frames_until([&] { return state_.install_result.has_value(); });
    EXPECT_EQ(state_.install_result, InstallResult::Failed);
    ASSERT_NE(text(kInstallFailed), nullptr);
    EXPECT_EQ(text(kInstallFailed)->fill, t_.danger);
    // The install button stays after a failure, so the install can be tried again.
    EXPECT_NE(text("Download and install"), nullptr);

    click_text("Open page instead");
    click_text("GO TO DOWNLOAD PAGE");
    const std::string page = server_->base_url() + "/pages/tools.html";
    // Both buttons open the same tools page on the configured site.
    EXPECT_EQ(h_.platform().urls(), (std::vector<std::string>{page, page}));
}

TEST_F(About, CheckResultLines) {
    struct Case {
        bool site;
        nlohmann::json route;
        std::string line;
        Color32 color;
    };
    // Same version gives the success line, a 404 gives the failure line, and no site gives the
    // no-site line, each in its token colour.
    const Case cases[] = {
        {true, {{"body", "0.1.0"}}, kLatest, t_.success},
        {true, {{"status", 404}}, kCheckFailed, t_.danger},
        {false, {{"body", "9.0"}}, kNoSite, t_.danger},
    };
    open();
    for (const auto& c : cases) {
        // The site is changed between checks while the window stays open.
        set_site(c.site);
        server_->set_routes({{kVersionPath, c.route}});
        click_text("CHECK FOR UPDATES");
        frames_until([&] { return !state_.checking; });
        const PaintRecord* r = text(c.line);
        ASSERT_NE(r, nullptr) << c.line;
        EXPECT_EQ(r->fill, c.color);
        // Only the current case's line may be painted. The lines from earlier cases must be gone.
        for (const std::string& other : {kLatest, kCheckFailed, kNoSite})
            if (other != c.line) EXPECT_EQ(text(other), nullptr) << other;
        EXPECT_NE(text("CHECK FOR UPDATES"), nullptr);  // enabled again
    }
    // No site: the download page cannot be opened either.
    click_text("GO TO DOWNLOAD PAGE");
    // Without a site, the download button opens nothing.
    EXPECT_TRUE(h_.platform().urls().empty());
}

TEST_F(About, FeatureRequestSentTrimmedAndFormKeptOpen) {
    server_->set_routes({{kFeaturePath, {{"status", 201}, {"delay", 0.5}}}});
    open();
    // The form's fields are hidden until REQUEST A FEATURE is clicked.
    EXPECT_EQ(text("Your request"), nullptr);
    click_text("REQUEST A FEATURE");
    EXPECT_TRUE(state_.feature_form_open);
    EXPECT_NE(text("Your email (optional)"), nullptr);
    EXPECT_NE(text("Your request"), nullptr);

    // Only blanks and line feeds: SUBMIT stays disabled.
    state_.request = "  \n \t\n";
    // A frame first gives the new field text to the window, before the button is clicked.
    h_.frame(drawer());
    click_text("SUBMIT");
    EXPECT_FALSE(state_.sending);
    EXPECT_FALSE(state_.submit_rx);

    state_.email = "  me@example.org ";
    state_.request = "\n  Batch export to CSV  \n";
    h_.frame(drawer());
    click_text("SUBMIT");
    EXPECT_TRUE(state_.sending);
    EXPECT_NE(text(kSending), nullptr);
    frames_until([&] { return !state_.sending; });
    EXPECT_EQ(state_.submit_result, SubmitResult::Sent);
    EXPECT_EQ(state_.email, "");
    EXPECT_EQ(state_.request, "");
    EXPECT_TRUE(state_.feature_form_open);
    ASSERT_NE(text(kThanks), nullptr);
    EXPECT_EQ(text(kThanks)->fill, t_.success);
    const auto reqs = server_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The request body is built from the trimmed email and request text, not from the padded field
    // values.
    EXPECT_EQ(reqs[0]["body"], update::feature_request_body("torvanel-ocr", "0.1.0", "me@example.org",
                                                            "Batch export to CSV"));

    click_text("Cancel");
    EXPECT_FALSE(state_.feature_form_open);
    // Cancel closes the form and drops the thanks line, and reopening the form does not bring it
    // back.
    EXPECT_EQ(text(kThanks), nullptr);
    EXPECT_EQ(text("Your request"), nullptr);
    click_text("REQUEST A FEATURE");
    EXPECT_EQ(text(kThanks), nullptr);
}

TEST_F(About, FeatureRequestFailureKeepsTexts) {
    server_->set_routes({{kFeaturePath, {{"status", 500}}}});
    state_.feature_form_open = true;
    state_.request = "Dark mode for reports";
    open();
    click_text("SUBMIT");
    frames_until([&] { return !state_.sending; });
    ASSERT_NE(text(kSendFailed), nullptr);
    EXPECT_EQ(text(kSendFailed)->fill, t_.danger);
    EXPECT_EQ(state_.request, "Dark mode for reports");
    // The failed send is logged with its HTTP status in diagnostics.log under the config folder.
    EXPECT_NE(read_file(tmp_.path / "cfg" / "torvanel" / "diagnostics.log").find(" http_status=500 "),
              std::string::npos);
}

// The answer's line appears below SUBMIT, where the scrolling area may end:
// at the default and the minimum window size, with SUBMIT scrolled just into
// view at the area's bottom, each answer's line is brought into view.
class AboutAnswerLine : public About, public ::testing::WithParamInterface<ImVec2> {
protected:
    // The display size comes from the test parameter.
    AboutAnswerLine() : About(GetParam()) {}
    // Scrolls the area so that SUBMIT's bottom is at the area's bottom edge.
    void scroll_submit_to_bottom() {
        ImGuiWindow* area = scroll_area();
        ASSERT_NE(area, nullptr);
        const PaintRecord* submit = text("SUBMIT");
        ASSERT_NE(submit, nullptr);
        // The scroll is moved by SUBMIT's bottom plus 6 minus the area's inner bottom. With scroll
        // 100, SUBMIT bottom 700 and area bottom 650, the new scroll is 100 + 706 - 650 = 156.
        ImGui::SetScrollY(area, area->Scroll.y + (submit->max.y + 6) - area->InnerClipRect.Max.y);
        h_.frames(2, drawer());
    }
    static bool visible(const PaintRecord* r) {
        // A record counts as visible only if its whole vertical extent lies inside its clip
        // rectangle.
        return r && r->min.y >= r->clip_min.y && r->max.y <= r->clip_max.y;
    }
};

TEST_P(AboutAnswerLine, EachAnswerIsScrolledIntoView) {
    // The fullest window: an update found, its install failed, the form open.
    state_.last_check_result = CheckResult::update_available("0.2.0");
    state_.install_result = InstallResult::Failed;
    state_.feature_form_open = true;
    open();
    const struct {
        int status;
        const std::string& line;
    } answers[] = {{500, kSendFailed}, {201, kThanks}, {500, kSendFailed}};
    for (const auto& a : answers) {
        SCOPED_TRACE(a.status);
        server_->set_routes({{kFeaturePath, {{"status", a.status}}}});
        state_.request = "Export the audit chain as a chart";
        h_.frame(drawer());
        scroll_submit_to_bottom();
        ASSERT_TRUE(visible(text("SUBMIT")));
        // The line left by the previous answer is a different string. When it is painted, it must
        // lie below the view.
        if (const PaintRecord* before = text(a.line == kThanks ? kSendFailed : kThanks)) {
            EXPECT_FALSE(visible(before));  // an earlier answer's line, scrolled out of view
        }
        click_text("SUBMIT");
        frames_until([&] { return !state_.sending; });
        const PaintRecord* line = text(a.line);
        ASSERT_NE(line, nullptr);
        EXPECT_TRUE(visible(line)) << "line " << line->min.y << "-" << line->max.y << ", area to "
                                   << line->clip_max.y;
    }
}

INSTANTIATE_TEST_SUITE_P(WindowSizes, AboutAnswerLine, ::testing::Values(ImVec2(1180, 780), ImVec2(900, 600)),
                         [](const auto& info) {
                             return fmt::format("{}x{}", static_cast<int>(info.param.x),
                                                static_cast<int>(info.param.y));
                         });

TEST_F(About, CancelWhileSendingStillEmptiesFieldsOnSuccess) {
    // The 1 s delay lets Cancel land while the request is still being sent.
    server_->set_routes({{kFeaturePath, {{"status", 204}, {"delay", 1.0}}}});
    state_.feature_form_open = true;
    state_.email = "x@y.z";
    state_.request = "Keyboard shortcuts";
    open();
    click_text("SUBMIT");
    click_text("Cancel");
    EXPECT_FALSE(state_.feature_form_open);
    EXPECT_TRUE(state_.sending);
    frames_until([&] { return !state_.sending; });
    EXPECT_EQ(state_.submit_result, SubmitResult::Sent);
    EXPECT_EQ(state_.email, "");
    EXPECT_EQ(state_.request, "");
    // The success empties the fields but does not reopen the closed form.
    EXPECT_FALSE(state_.feature_form_open);
}

TEST_F(About, CloseBoxClosesWindow) {
    open();
    ImGuiWindow* w = window();
    ASSERT_NE(w, nullptr);
    const ImRect title = w->TitleBarRect();
    const float size = ImGui::GetFontSize();
    // The close box sits at the right end of the title bar.
    const ImVec2 box(title.Max.x - ImGui::GetStyle().FramePadding.x - size * 0.5f, (title.Min.y + title.Max.y) * 0.5f);
    h_.click(box, drawer());
    EXPECT_FALSE(state_.open);
    EXPECT_EQ(text("UPDATES"), nullptr);
}

class AboutSmallScreen : public About {
protected:
    AboutSmallScreen() : About(ImVec2(1180, 500)) {}
};

TEST_F(AboutSmallScreen, HeightFollowsScreen) {
    state_.feature_form_open = true;
    open();
    h_.frames(3, drawer());
    ASSERT_NE(scroll_area(), nullptr);
    // The scroll area here is 340 high, and the window is at most 440 high.
    EXPECT_EQ(scroll_area()->Size.y, 340);  // 500 - 60 - 100
    EXPECT_LE(window()->Size.y, 440);
}

class AboutTinyScreen : public About {
protected:
    AboutTinyScreen() : About(ImVec2(1180, 300)) {}
};

TEST_F(AboutTinyScreen, HeightNeverBelowLimits) {
    state_.feature_form_open = true;
    open();
    h_.frames(3, drawer());
    ASSERT_NE(scroll_area(), nullptr);
    // The 300-high screen is smaller than the limits: the area stays at 260 and the window is at
    // most 360 high.
    EXPECT_EQ(scroll_area()->Size.y, 260);  // 360 - 100
    EXPECT_LE(window()->Size.y, 360);
}

class AboutMinimumWindow : public About {
protected:
    AboutMinimumWindow() : About(ImVec2(900, 600)) {}
    // The picker's button: the 360-wide rectangle.
    const PaintRecord* picker() const {
        // The picker button is found as the rectangle exactly 360 wide.
        for (const auto& r : h_.painted().records)
            if (r.kind == PaintRecord::Kind::Rect && r.max.x - r.min.x == 360) return &r;
        return nullptr;
    }
    ImGuiWindow* list() const {
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
            if (w->Active && std::string_view(w->Name).starts_with("##tz_list_")) return w;
        return nullptr;
    }
};

// At the smallest window size the list cannot open downwards in full: it
// stays on the screen and scrolls, so that its last zone can be picked.
TEST_F(AboutMinimumWindow, EveryZoneOfTheListCanBeReachedAndPicked) {
    open();
    ASSERT_NE(picker(), nullptr);
    const PaintRecord button = *picker();
    // The click lands 40 px right of and 14 px below the button's top-left corner.
    h_.click(ImVec2(button.min.x + 40, button.min.y + 14), drawer());
    ImGuiWindow* w = list();
    ASSERT_NE(w, nullptr);
    EXPECT_GE(w->Pos.y, 0);
    // The list must lie fully inside the 600-high screen.
    EXPECT_LE(w->Pos.y + w->Size.y, 600);
    EXPECT_GE(w->Size.x - w->ScrollbarSizes.x, 368);  // content at least the button's width plus margins
    const std::string last(about::TIMEZONE_CHOICES.back().label);
    const auto visible = [&] {
        const PaintRecord* r = h_.text(last);
        return r && r->min.y >= w->InnerClipRect.Min.y && r->max.y <= w->InnerClipRect.Max.y && r->max.y <= 600;
    };
    // Wheel over the list until the last row shows (a few notches at most).
    h_.move_to(ImVec2(w->Pos.x + w->Size.x * 0.5f, w->Pos.y + w->Size.y * 0.5f));
    // Each frame scrolls one wheel notch down, for at most 40 frames.
    for (int i = 0; i < 40 && !visible(); ++i) {
        ImGui::GetIO().MouseWheel = -1.0f;
        h_.frame(drawer());
    }
    ASSERT_TRUE(visible());
    EXPECT_NE(list(), nullptr) << "scrolling keeps the list open";
    const PaintRecord* r = h_.text(last);
    h_.click(ImVec2(r->min.x + 10, (r->min.y + r->max.y) * 0.5f), drawer());
    // Picking the last choice stores its id and closes the list.
    EXPECT_EQ(state_.settings.display_timezone, std::optional<std::string>("Pacific/Auckland"));
    EXPECT_EQ(list(), nullptr);
}

// With room below, the whole list opens under the button without a scroll bar.
TEST_F(About, ListOpensBelowTheButtonWhenItFits) {
    // The display is made 1400 high, so the whole list fits below the button.
    ImGui::GetIO().DisplaySize = ImVec2(1180, 1400);
    open();
    const PaintRecord* b = nullptr;
    for (const auto& r : h_.painted().records)
        if (r.kind == PaintRecord::Kind::Rect && r.max.x - r.min.x == 360) b = &r;
    ASSERT_NE(b, nullptr);
    const PaintRecord button = *b;
    h_.click(ImVec2(button.min.x + 40, button.min.y + 14), drawer());
    ImGuiWindow* w = nullptr;
    for (ImGuiWindow* x : ImGui::GetCurrentContext()->Windows)
        if (x->Active && std::string_view(x->Name).starts_with("##tz_list_")) w = x;
    ASSERT_NE(w, nullptr);
    // The list opens 2 px below the button, aligned to its left edge, 368 wide and with nothing to
    // scroll. Its last row ends at least 4 px above its bottom.
    EXPECT_EQ(w->Pos.y, button.max.y + 2);
    EXPECT_EQ(w->Pos.x, button.min.x);
    EXPECT_EQ(w->ScrollMax.y, 0);
    EXPECT_EQ(w->Size.x, 368);
    const PaintRecord* last = h_.text(about::TIMEZONE_CHOICES.back().label);
    ASSERT_NE(last, nullptr);
    EXPECT_LE(last->max.y, w->Pos.y + w->Size.y - 4);
}

// The window opens centred on the screen once its height is known, at the
// usual and at the smallest window size.
TEST_F(About, OpensCentredOnceItsHeightIsKnown) {
    // The window is closed for two frames first, so that each size opens it fresh.
    for (const ImVec2 display : {ImVec2(1180, 780), ImVec2(900, 600), ImVec2(1180, 1400)}) {
        SCOPED_TRACE(display.y);
        ImGui::GetIO().DisplaySize = display;
        state_.open = false;
        h_.frames(2, drawer());
        open();
        h_.frames(3, drawer());
        ImGuiWindow* w = window();
        ASSERT_NE(w, nullptr);
        // The window centre must be within 1 px of the screen centre in each direction.
        EXPECT_NEAR(w->Pos.x + w->Size.x * 0.5f, display.x * 0.5f, 1.0f);
        EXPECT_NEAR(w->Pos.y + w->Size.y * 0.5f, display.y * 0.5f, 1.0f) << w->Pos.y << " " << w->Size.y;
        EXPECT_LT(w->Size.y, display.y);
        // Opening the feature form later grows it in place.
        const ImVec2 pos = w->Pos;
        state_.feature_form_open = true;
        h_.frames(3, drawer());
        EXPECT_NE(text("Your request"), nullptr);
        // The feature form makes the window taller without moving it.
        EXPECT_EQ(window()->Pos.x, pos.x);
        EXPECT_EQ(window()->Pos.y, pos.y);
        state_.feature_form_open = false;
    }
}

using ui_test::DriverAllocations;

namespace {

// Only RGB is compared, each channel within `tol`; alpha is ignored.
bool near(const std::uint8_t* px, Color32 c, int tol = 3) {
    return std::abs(px[0] - c.r) <= tol && std::abs(px[1] - c.g) <= tol && std::abs(px[2] - c.b) <= tol;
}

}  // namespace

// The window drawn by OpenGL under Xvfb, kept as a picture in <build>/artifacts.
TEST(AboutScreenshot, CardAndButtonsShowTheirTokens) {
    TempDir tmp;
    ScopedEnv xdg("XDG_CONFIG_HOME", (tmp.path / "cfg").string());
    ScopedEnv inst("TORVANEL_INSTALLATION", (tmp.path / "none.ini").string());
    ui_test::Xvfb x;
    if (auto err = ui_test::Xvfb::start(x)) FAIL() << *err;
    // Leak checking stays paused from here to the end of the test, while the OpenGL driver is in
    // use.
    [[maybe_unused]] const DriverAllocations driver;
    auto made = toolkit::OffscreenWindow::create(700, 940);
    ASSERT_TRUE(made) << made.error().full();
    toolkit::OffscreenWindow& win = **made;
    auto* platform = test_support::lasting_platform();
    toolkit::Ui ui(*platform);
    // When the font atlas changes, it is uploaded to the window's GL texture.
    ui.set_atlas_uploader([&win] { win.upload_fonts(); });
    theme::install_fonts(ui);
    const fs::path artifacts = test_support::bin_dir().parent_path() / "artifacts";
    fs::create_directories(artifacts);

    // Light first: the dark run opens the time-zone list, which stays open.
    for (const bool light : {true, false}) {
        const Tokens t = theme::tokens(light);
        AboutState s = AboutState::make_default();
        s.open = true;
        s.feature_form_open = true;
        s.last_check_result = CheckResult::update_available("0.2.0");
        s.install_result = InstallResult::Failed;
        toolkit::PaintRecorder rec;
        // Six frames let the layout and the fonts settle before the capture.
        for (int i = 0; i < 6; ++i) {
            rec.clear();
            win.frame(ui, [&] {
                theme::apply(ui, light);
                about::about_window(ui, s, t, "Torvanel OCR Reader", "torvanel-ocr", "0.1.0");
            }, t.bg);
        }
        const fs::path png = artifacts / (light ? "about_window_light.png" : "about_window_dark.png");
        ASSERT_TRUE(ui_test::save_png(win, png).has_value());
        EXPECT_GT(fs::file_size(png), 1000u);

        const auto px = win.read_pixels();
        const auto at = [&](float fx, float fy) {
            const int x = static_cast<int>(fx), y = static_cast<int>(fy);
            // The offset counts width-wide rows of four bytes at ImGui's pixel coordinates.
            return &px[(static_cast<size_t>(y) * win.width() + x) * 4];
        };
        ImGuiWindow* w = ImGui::FindWindowByName(kTitle);
        ASSERT_NE(w, nullptr);
        // Outside the window: the clear colour; the card's margin: `surface`.
        EXPECT_TRUE(near(at(2, 2), t.bg));
        // A pixel 8 px inside the left edge, half-way down, lies in the card margin and must show
        // `surface`.
        EXPECT_TRUE(near(at(w->Pos.x + 8, w->Pos.y + w->Size.y * 0.5f), t.surface)) << light;
        // The accent border on the left edge, half-way down.
        const auto* edge = at(w->Pos.x, w->Pos.y + w->Size.y * 0.5f);
        const auto dist = [&](Color32 c) {
            return std::abs(edge[0] - c.r) + std::abs(edge[1] - c.g) + std::abs(edge[2] - c.b);
        };
        // The edge pixel must be closer to the accent colour than to either the surface colour or
        // the background colour.
        EXPECT_LT(dist(t.accent), dist(t.surface)) << "accent border";
        EXPECT_LT(dist(t.accent), dist(t.bg)) << "accent border";
        // Accent fill of the check button, just inside its left edge.
        const PaintRecord* label = rec.find_text("CHECK FOR UPDATES");
        ASSERT_NE(label, nullptr);
        const PaintRecord* button = nullptr;
        // The button is an accent-filled rectangle that encloses the label. If several match, the
        // last one wins.
        for (const auto& r : rec.records)
            if (r.kind == PaintRecord::Kind::Rect && r.fill == t.accent && r.min.x <= label->min.x &&
                r.max.x >= label->max.x && r.min.y <= label->min.y && r.max.y >= label->max.y)
                button = &r;
        ASSERT_NE(button, nullptr);
        // The check button is 170 wide.
        EXPECT_EQ(button->max.x - button->min.x, 170);
        EXPECT_TRUE(near(at(button->min.x + 4, (button->min.y + button->max.y) * 0.5f), t.accent));
        if (light) continue;

        // The time-zone list opened by a click on its button, above the window.
        const PaintRecord* picker = nullptr;
        for (const auto& r : rec.records)
            if (r.kind == PaintRecord::Kind::Rect && r.max.x - r.min.x == 360) picker = &r;
        ASSERT_NE(picker, nullptr);
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2(picker->min.x + 40, picker->min.y + 14);
        const auto draw = [&] {
            theme::apply(ui, light);
            about::about_window(ui, s, t, "Torvanel OCR Reader", "torvanel-ocr", "0.1.0");
        };
        // The frames are hover, press and release, then three more to open the list and lay it
        // out.
        for (const bool down : {false, true, false, false, false, false}) {
            io.MouseDown[0] = down;
            rec.clear();
            win.frame(ui, draw, t.bg);
        }
        // The pointer is moved off the window, so only the current row stays highlighted.
        io.MousePos = ImVec2(-1000, -1000);
        rec.clear();
        win.frame(ui, draw, t.bg);
        ASSERT_TRUE(ui_test::save_png(win, artifacts / "about_window_timezones.png").has_value());
        const auto px2 = win.read_pixels();
        const PaintRecord* row = nullptr;
        for (const auto& r : rec.records)
            if (r.kind == PaintRecord::Kind::Rect && r.max.x - r.min.x == 352 && r.fill == t.border) row = &r;
        ASSERT_NE(row, nullptr) << "current row highlighted";
        // The sample point is 11 px below the row's top and 200 px in from its left.
        const auto* p = &px2[(static_cast<size_t>(row->min.y + 11) * win.width() + static_cast<size_t>(row->min.x + 200)) * 4];
        EXPECT_TRUE(near(p, t.border));
        // The list lies on the screen, in front of the window's content.
        const PaintRecord* first = rec.find_text("UTC");
        const PaintRecord* last = rec.find_text("New Zealand - Auckland");
        ASSERT_TRUE(first && last);
        EXPECT_GE(first->min.y, 0);
        EXPECT_LE(last->max.y, win.height());
        // The last row lies between 100 px below the window's top and the window's bottom, drawn
        // over the window's content.
        EXPECT_GT(last->min.y, w->Pos.y + 100);
        EXPECT_LT(last->max.y, w->Pos.y + w->Size.y);
    }
}

// A failed request's line in the fullest window, drawn by OpenGL under Xvfb
// at the default and the minimum window size: in view, in `danger`, on the
// screen. Kept as pictures in <build>/artifacts.
TEST(AboutScreenshot, FailedRequestLineInViewAtDefaultAndMinimumSize) {
    TempDir tmp;
    ScopedEnv xdg("XDG_CONFIG_HOME", (tmp.path / "cfg").string());
    ScopedEnv inst("TORVANEL_INSTALLATION", (tmp.path / "none.ini").string());
    ui_test::Xvfb x;
    if (auto err = ui_test::Xvfb::start(x)) FAIL() << *err;
    [[maybe_unused]] const DriverAllocations driver;
    const fs::path artifacts = test_support::bin_dir().parent_path() / "artifacts";
    fs::create_directories(artifacts);
    // Each size gets its own offscreen window and Ui.
    for (const auto [w, h] : {std::pair{1180, 780}, std::pair{900, 600}}) {
        SCOPED_TRACE(fmt::format("{}x{}", w, h));
        auto made = toolkit::OffscreenWindow::create(w, h);
        ASSERT_TRUE(made) << made.error().full();
        toolkit::OffscreenWindow& win = **made;
        auto* platform = test_support::lasting_platform();
        toolkit::Ui ui(*platform);
        ui.set_atlas_uploader([&win] { win.upload_fonts(); });
        theme::install_fonts(ui);
        const Tokens t = theme::tokens(false);
        AboutState s = AboutState::make_default();
        s.open = true;
        s.feature_form_open = true;
        s.request = "Export the audit chain as a chart";
        s.last_check_result = CheckResult::update_available("0.2.0");
        s.install_result = InstallResult::Failed;
        toolkit::PaintRecorder rec;
        const auto draw = [&] {
            theme::apply(ui, false);
            about::about_window(ui, s, t, "Torvanel OCR Reader", "torvanel-ocr", "0.1.0");
        };
        for (int i = 0; i < 6; ++i) {
            rec.clear();
            win.frame(ui, draw, t.bg);
        }
        // The answer arrives as the worker sends it.
        auto [tx, rx] = make_channel<SubmitResult>();
        tx.send(SubmitResult::Failed);
        s.submit_rx = std::move(rx);
        s.sending = true;
        for (int i = 0; i < 4; ++i) {
            rec.clear();
            win.frame(ui, draw, t.bg);
        }
        const fs::path png = artifacts / fmt::format("about_request_failed_{}x{}.png", w, h);
        ASSERT_TRUE(ui_test::save_png(win, png).has_value());
        const PaintRecord* line = rec.find_text(kSendFailed);
        ASSERT_NE(line, nullptr);
        EXPECT_GE(line->min.y, line->clip_min.y);
        EXPECT_LE(line->max.y, line->clip_max.y);
        // The line's bottom must also lie on the screen, not only inside its clip.
        EXPECT_LE(line->max.y, static_cast<float>(h));
        // Its glyphs are on the screen in `danger`.
        const auto px = win.read_pixels();
        int danger = 0;
        // Pixels within 40 of `danger` are counted inside the line's rectangle, and more than 20
        // are required.
        for (int y = static_cast<int>(line->min.y); y < static_cast<int>(line->max.y); ++y)
            for (int x = static_cast<int>(line->min.x); x < static_cast<int>(line->max.x); ++x)
                if (near(&px[(static_cast<size_t>(y) * win.width() + static_cast<size_t>(x)) * 4], t.danger, 40))
                    ++danger;
        EXPECT_GT(danger, 20);
    }
}
