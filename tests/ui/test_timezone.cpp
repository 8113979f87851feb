/*
 * Tests the About panel's time-zone picker. A table first checks the label shown for each stored
 * zone id. A fixture then draws the picker in a fixed host window on each headless frame and reads
 * that frame's painted records to find the button, the list rows and their colours. It points
 * XDG_CONFIG_HOME at a temporary directory, so each save lands in a settings.ini the test can read
 * or delete. Clicks and Escape take the same drawer, so the picker is drawn again and the helpers
 * search that newest frame.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "ui/about.hpp"
#include "headless_frames.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using test_support::HeadlessFrames;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using toolkit::PaintRecord;

namespace {

class Picker : public ::testing::Test {
protected:
    // tmp_ is declared before xdg_, and members are built in declaration order, so the temporary
    // directory exists before its path goes into XDG_CONFIG_HOME.
    Picker() : xdg_("XDG_CONFIG_HOME", tmp_.path.string()) {}

    void draw() {
        // A fixed position and size keep painted coordinates the same from frame to frame, so a
        // rectangle found in one frame can be clicked in the next.
        ImGui::SetNextWindowPos(ImVec2(20, 20));
        ImGui::SetNextWindowSize(ImVec2(700, 720));
        ImGui::Begin("picker host", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        about::timezone_picker(h_.ui(), t_, settings_);
        ImGui::End();
    }
    std::function<void()> drawer() {
        return [this] { draw(); };
    }
    // Text records of the last frame with exactly this text.
    std::vector<const PaintRecord*> texts(std::string_view s) const {
        std::vector<const PaintRecord*> out;
        // Matches the whole text only, so a label shown both on the button and in the list gives
        // two records; callers take back(), the last one painted.
        for (const auto& r : h_.painted().records)
            if (r.kind == PaintRecord::Kind::Text && r.text == s) out.push_back(&r);
        return out;
    }
    // The list is shown when the rows' labels are painted.
    bool list_shown() const { return texts("Eastern - Toronto").size() == 1; }
    // The centre of a row of the list, by its label.
    ImVec2 row_center(std::string_view label) const {
        const auto all = texts(label);
        EXPECT_FALSE(all.empty()) << label;
        const PaintRecord* r = all.back();
        // x lies 20 in from the label's left edge, which is inside the row; y is halfway down the
        // label.
        return ImVec2(r->min.x + 20, (r->min.y + r->max.y) * 0.5f);
    }
    // The rectangle painted under a row's label (its fill).
    const PaintRecord* row_rect(std::string_view label) const {
        const auto all = texts(label);
        if (all.empty()) return nullptr;
        const PaintRecord* text = all.back();
        const PaintRecord* found = nullptr;
        // Only records painted before the label are scanned, and the last enclosing Rect is kept,
        // so the fill drawn just before the text wins over a larger rectangle painted earlier.
        for (const auto& r : h_.painted().records) {
            if (&r == text) break;
            if (r.kind == PaintRecord::Kind::Rect && r.min.x <= text->min.x && r.max.x >= text->max.x &&
                r.min.y <= text->min.y && r.max.y >= text->max.y)
                found = &r;
        }
        return found;
    }
    const PaintRecord* button_rect() const {
        for (const auto& r : h_.painted().records)
            if (r.kind == PaintRecord::Kind::Rect && r.max.x - r.min.x == 360) return &r;
        return nullptr;
    }
    std::string button_label() const {
        const PaintRecord* b = button_rect();
        for (const auto& r : h_.painted().records)
            if (b && r.kind == PaintRecord::Kind::Text && r.min.x == b->min.x + 10) return r.text;
        return {};
    }
    void open_list() {
        // One frame first gives the button a rectangle to aim at. The click lands 50 in and 14
        // down, half the button's 28 height. ASSERT_TRUE here leaves only this helper, so the
        // calling test goes on after a failure.
        h_.frame(drawer());
        h_.click(ImVec2(button_rect()->min.x + 50, button_rect()->min.y + 14), drawer());
        ASSERT_TRUE(list_shown());
    }
    fs::path settings_file() const { return tmp_.path / "torvanel" / "settings.ini"; }

    TempDir tmp_;
    ScopedEnv xdg_;
    HeadlessFrames h_;
    Tokens t_ = theme::tokens(false);
    Settings settings_;
};

}  // namespace

// Unset and empty both mean system local. Any id not in the list, including lower-case
// "asia/tokyo", shows as "UTC", so matching is exact and case-sensitive.
TEST(TimezoneLabel, Table) {
    struct Case {
        std::optional<std::string> stored;
        std::string_view label;
    };
    const Case cases[] = {
        {std::nullopt, "System local (auto-detect)"},
        {"", "System local (auto-detect)"},
        {"UTC", "UTC"},
        {"Europe/London", "UTC - London (GMT/BST)"},
        {"Pacific/Auckland", "New Zealand - Auckland"},
        {"Mars/Olympus_Mons", "UTC"},
        {"asia/tokyo", "UTC"},
    };
    for (const auto& c : cases) EXPECT_EQ(about::timezone_label(c.stored), c.label) << c.stored.value_or("(none)");
}

TEST_F(Picker, ButtonShowsChoiceAndOpensWithCurrentRowHighlighted) {
    h_.frame(drawer());
    ASSERT_NE(button_rect(), nullptr);
    const PaintRecord b0 = *button_rect();  // records are replaced every frame
    const PaintRecord* b = &b0;
    EXPECT_EQ(b->max.y - b->min.y, 28);
    EXPECT_EQ(button_label(), "System local (auto-detect)");
    EXPECT_FALSE(list_shown());

    open_list();
    // Each row is 352 wide, 8 less than the 360 button; that is the 4 inset on each side, which is
    // checked again for the first row below.
    for (const auto& c : about::TIMEZONE_CHOICES) {
        const PaintRecord* rect = row_rect(c.label);
        ASSERT_NE(rect, nullptr) << c.label;
        EXPECT_EQ(rect->max.x - rect->min.x, 352) << c.label;
        EXPECT_EQ(rect->max.y - rect->min.y, 22) << c.label;
        const bool current = c.id.empty();
        EXPECT_EQ(texts(c.label).back()->fill, current ? t_.accent_hover : t_.text) << c.label;
        // Rows at rest are `surface`; the current one is `border`.
        if (current) {
            EXPECT_EQ(rect->fill, t_.border);
        }
    }
    // The list starts 2 below the button; rows lie 4 inside the frame.
    const PaintRecord* first = row_rect("UTC");
    EXPECT_EQ(first->min.y, b->max.y + 2 + 4);
    EXPECT_EQ(first->min.x, b->min.x + 4);
}

TEST_F(Picker, ClosesByButtonOutsideClickAndEscapeButNotInsideFrame) {
    open_list();
    // A click on the frame's margin, outside every row, keeps it open.
    const PaintRecord* first = row_rect("UTC");
    // A point 2 up and 2 left of the first row falls in the 4-wide margin between the list's frame
    // and its rows, so this click hits the frame, not a row.
    h_.click(ImVec2(first->min.x - 2, first->min.y - 2), drawer());
    EXPECT_TRUE(list_shown());
    // The button again.
    h_.click(ImVec2(button_rect()->min.x + 300, button_rect()->min.y + 5), drawer());
    EXPECT_FALSE(list_shown());

    open_list();
    h_.click(ImVec2(650, 700), drawer());  // elsewhere in the window
    EXPECT_FALSE(list_shown());

    open_list();
    h_.press_escape(drawer());
    EXPECT_FALSE(list_shown());
    // None of this changed or stored the setting.
    EXPECT_EQ(settings_.display_timezone, std::nullopt);
    EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(Picker, PickIsSavedAtOnce) {
    struct Case {
        std::string_view label;
        std::string stored;
        std::string file;
    };
    // The cases run in order on one fixture, so each pick starts from the previous stored value.
    // Each file also holds check_updates_weekly=false, so a save writes all of Settings, and
    // system local is stored as an empty value.
    const Case cases[] = {
        {"Japan - Tokyo (JST)", "Asia/Tokyo", "check_updates_weekly=false\ndisplay_timezone=Asia/Tokyo\n"},
        {"System local (auto-detect)", "", "check_updates_weekly=false\ndisplay_timezone=\n"},
        {"UTC", "UTC", "check_updates_weekly=false\ndisplay_timezone=UTC\n"},
        {"UTC - London (GMT/BST)", "Europe/London", "check_updates_weekly=false\ndisplay_timezone=Europe/London\n"},
    };
    for (const auto& c : cases) {
        open_list();
        h_.click(row_center(c.label), drawer());
        EXPECT_FALSE(list_shown()) << c.label;
        EXPECT_EQ(settings_.display_timezone, c.stored);
        EXPECT_EQ(read_file(settings_file()), c.file);
        EXPECT_EQ(button_label(), c.label);
        EXPECT_EQ(update::load_settings().display_timezone, c.stored);
    }
    // Picking the current value again still writes the file.
    fs::remove(settings_file());
    open_list();
    EXPECT_EQ(texts("UTC - London (GMT/BST)").back()->fill, t_.accent_hover);
    EXPECT_EQ(texts("UTC").back()->fill, t_.text);
    h_.click(row_center("UTC - London (GMT/BST)"), drawer());
    EXPECT_EQ(read_file(settings_file()), "check_updates_weekly=false\ndisplay_timezone=Europe/London\n");
}

TEST_F(Picker, UnknownStoredZoneShowsUtcAndNoRowIsCurrent) {
    settings_.display_timezone = "Mars/Olympus_Mons";
    open_list();
    EXPECT_EQ(button_label(), "UTC");
    // The button reads "UTC", yet no row is drawn as current, the UTC row included: the label
    // falls back, but marking a row current needs an exact id match.
    for (const auto& c : about::TIMEZONE_CHOICES) EXPECT_EQ(texts(c.label).back()->fill, t_.text) << c.label;
    h_.click(row_center("Singapore"), drawer());
    EXPECT_EQ(settings_.display_timezone, "Asia/Singapore");
}

TEST_F(Picker, FailedSaveKeepsChoiceInMemory) {
    // The configuration folder cannot be created: a file stands in its way.
    test_support::write_file(tmp_.path / "torvanel", "x");
    open_list();
    h_.click(row_center("Hong Kong"), drawer());
    // The pick still changes the setting in memory and on the button, while the failed save leaves
    // the blocking file as it was.
    EXPECT_EQ(settings_.display_timezone, "Asia/Hong_Kong");
    EXPECT_EQ(button_label(), "Hong Kong");
    EXPECT_EQ(read_file(tmp_.path / "torvanel"), "x");
}
