/*
 * Tests UI components by rendering them in a headless harness that records every paint command,
 * then checking the recorded rectangles, text runs, circles, lines and tooltips. Each test builds
 * its widget inside a closure passed to `settle`, `frame` or `click`, and then reads `h.painted`.
 * The pointer is driven with `move_to`, `press`, `release` and `pointer_gone` to exercise hover,
 * press and click behaviour. The helpers `fills` and `text_count` filter the recorded paint list
 * so each assertion can pick out one shape or count text runs.
 */
#include <gtest/gtest.h>

#include "ui/components.hpp"
#include "ui_test_support.hpp"

using toolkit::PaintRecord;
using toolkit::Response;

namespace {

const std::string kFilePlus = "\xEE\x88\xB6";  // U+E236
const std::string kEye = "\xEE\x88\xA0";       // U+E220

// Absolute tolerance for float coordinates: differences strictly below 0.01 count as equal.
bool near(float a, float b) { return std::fabs(a - b) < 0.01f; }

// Rectangles filled with exactly this colour.
std::vector<PaintRecord> fills(const toolkit::PaintRecorder& p, Color32 c) {
    // Only `Rect` records are kept, in paint order, so text or circles in the same colour never
    // match, and index 0 is the first matching rectangle painted.
    std::vector<PaintRecord> out;
    for (const auto& r : p.records)
        if (r.kind == PaintRecord::Kind::Rect && r.fill == c) out.push_back(r);
    return out;
}

int text_count(const toolkit::PaintRecorder& p) {
    int n = 0;
    // The bool comparison adds 0 or 1 per record.
    for (const auto& r : p.records) n += r.kind == PaintRecord::Kind::Text;
    return n;
}

}  // namespace

// Covers the badge thresholds: counts up to 99 are shown as written, and 100 or more, up to the
// largest `uint32`, clamp to "99+". A zero count or `show=false` paints no badge.
TEST(RailItem, BadgeTextAndPlacement) {
    struct Case {
        std::uint32_t badge;
        bool show;
        bool expanded;
        const char* text;  // nullptr: no badge
    };
    const Case cases[] = {
        {1, true, true, "1"},        {99, true, true, "99"},      {100, true, true, "99+"},
        {4294967295u, true, false, "99+"}, {150, true, false, "99+"}, {0, true, true, nullptr},
        {7, false, true, nullptr},   {42, true, false, "42"},
    };
    // One harness is shared by all cases, so `ASSERT_EQ(badges.size(), 1u)` relies on `painted`
    // holding only the latest render's records.
    ui_test::HeadlessUi h;
    const Tokens t = h.tokens();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.badge << " show=" << c.show << " expanded=" << c.expanded);
        Response r;
        h.settle([&] { r = components::rail_item(h.ui(), t, kFilePlus, "BATCH", false, c.show, c.badge, c.expanded); });
        // The width depends only on `expanded` (176 wide or 40 wide). The height is 40 in every
        // case.
        EXPECT_EQ(r.size().x, c.expanded ? 176 : 40);
        EXPECT_EQ(r.size().y, 40);
        // The badge is found as the one rectangle filled with `t.danger`.
        const auto badges = fills(h.painted, t.danger);
        if (!c.text) {
            EXPECT_TRUE(badges.empty());
            continue;
        }
        ASSERT_EQ(badges.size(), 1u);
        const PaintRecord& b = badges[0];
        // Expanded badges sit 16 in from the right edge at mid-height; collapsed ones sit in the
        // top-right corner, inset by 8. Example: a collapsed item spanning 0..40 on both axes
        // gives centre (32, 8), so the badge spans x 22..42 and y 1..15.
        const ImVec2 centre = c.expanded ? ImVec2(r.max.x - 16, r.center().y) : ImVec2(r.max.x - 8, r.min.y + 8);
        EXPECT_TRUE(near(b.min.x, centre.x - 10) && near(b.max.x, centre.x + 10));
        EXPECT_TRUE(near(b.min.y, centre.y - 7) && near(b.max.y, centre.y + 7));
        // The badge is 20 by 14 with rounding 7, half its height, so its ends are fully round.
        EXPECT_EQ(b.rounding, 7);
        const PaintRecord* txt = h.painted.find_text(c.text);
        ASSERT_NE(txt, nullptr);
        EXPECT_EQ(txt->fill, Color32::white());
        EXPECT_EQ(txt->font_size, 10);
        EXPECT_NEAR((txt->min.x + txt->max.x) / 2, centre.x, 0.6);
    }
}

// Selection paints a soft accent background with rounding 6 and a square 2-wide accent bar down
// the full left edge. The glyph turns accent-coloured while the label keeps `t.text`.
TEST(RailItem, SelectedShowsBarAndAccentGlyphButTextLabel) {
    ui_test::HeadlessUi h;
    const Tokens t = h.tokens();
    Response r;
    h.settle([&] { r = components::rail_item(h.ui(), t, kEye, "DOCUMENT", true, false, 0, true); });
    const auto soft = fills(h.painted, t.accent_soft);
    ASSERT_EQ(soft.size(), 1u);
    EXPECT_EQ(soft[0].rounding, 6);
    const auto bar = fills(h.painted, t.accent);
    ASSERT_EQ(bar.size(), 1u);
    EXPECT_TRUE(near(bar[0].min.x, r.min.x) && near(bar[0].max.x, r.min.x + 2));
    EXPECT_TRUE(near(bar[0].min.y, r.min.y) && near(bar[0].max.y, r.max.y));
    EXPECT_EQ(bar[0].rounding, 0);
    const auto* glyph = h.painted.find_text(kEye);
    ASSERT_NE(glyph, nullptr);
    EXPECT_EQ(glyph->fill, t.accent);
    EXPECT_EQ(glyph->family, theme::icon_family());
    EXPECT_EQ(glyph->font_size, 20);
    // The glyph is centred 20 from the left, the middle of a 40-wide cell, and the label starts at
    // 44.
    EXPECT_NEAR((glyph->min.x + glyph->max.x) / 2, r.min.x + 20, 0.6);
    const auto* label = h.painted.find_text("DOCUMENT");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->fill, t.text);
    EXPECT_EQ(label->font_size, 13);
    EXPECT_NEAR(label->min.x, r.min.x + 44, 0.6);
    EXPECT_NEAR((label->min.y + label->max.y) / 2, r.center().y, 0.6);
}

TEST(RailItem, HoverBackgroundTooltipAndClickOnlyWhenEnabled) {
    // A fresh harness per iteration keeps the hover and click state of one pass out of the next.
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "enabled" : "disabled");
        ui_test::HeadlessUi h;
        const Tokens t = h.tokens();
        Response r;
        bool clicked = false;
        auto body = [&] {
            toolkit::DisabledScope scope(h.ui(), !enabled);
            r = components::rail_item(h.ui(), t, kEye, "DOCUMENT", false, false, 0, false);
            // The body runs on every frame and `r` is overwritten each time, so a click seen on
            // any frame is latched with `||`.
            clicked = clicked || r.clicked;
        };
        h.settle(body);
        // Before the pointer arrives there is no hover background.
        EXPECT_TRUE(fills(h.painted, t.surface).empty());
        h.move_to(r.center());
        h.frame(body);
        h.frame(body);
        // After hovering, the surface-coloured hover background appears only when enabled.
        EXPECT_EQ(fills(h.painted, t.surface).size(), enabled ? 1u : 0u);
        // Collapsed: the label becomes the tooltip of the enabled item.
        EXPECT_EQ(h.painted.find_tooltip("DOCUMENT") != nullptr, enabled);
        const auto* glyph = h.painted.find_text(kEye);
        ASSERT_NE(glyph, nullptr);
        // A disabled item draws its glyph in `t.text_faint`, and collapsed items centre the glyph
        // in the item.
        EXPECT_EQ(glyph->fill, enabled ? t.text : t.text_faint);
        EXPECT_NEAR((glyph->min.x + glyph->max.x) / 2, r.center().x, 0.6);
        h.click(r.center(), body);
        EXPECT_EQ(clicked, enabled);
    }
}

// Disabling an expanded item fades both the label and the glyph.
TEST(RailItem, DisabledExpandedLabelIsFaint) {
    ui_test::HeadlessUi h;
    const Tokens t = h.tokens();
    h.settle([&] {
        toolkit::DisabledScope scope(h.ui(), true);
        components::rail_item(h.ui(), t, kEye, "EXPORT", false, true, 3, true);
    });
    ASSERT_NE(h.painted.find_text("EXPORT"), nullptr);
    EXPECT_EQ(h.painted.find_text("EXPORT")->fill, t.text_faint);
    EXPECT_EQ(h.painted.find_text(kEye)->fill, t.text_faint);
}

// Uppercasing uses full case mapping, so one code point can become several ("ß" becomes "SS", the
// ligature becomes "FILE"). The output can therefore be longer than the input, and an empty input
// stays empty.
TEST(Chip, UpperCasesWithFullMapping) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"pdf", "PDF"},           {"straße", "STRASSE"},  {"ß", "SS"},
        {"ﬁle", "FILE"},          {"ŉ", "ʼN"},             {"ελλάδα", "ΕΛΛΆΔΑ"},
        {"жук", "ЖУК"},           {"Mixed 123", "MIXED 123"}, {"", ""},
        {"a\xFF" "b", "A\xEF\xBF\xBD" "B"},  // an invalid byte becomes U+FFFD
    };
    for (const auto& c : cases) EXPECT_EQ(components::chip_text(c.in), c.out) << c.in;
}

TEST(Chip, SizeColoursAndTextPlacementPerKind) {
    ui_test::HeadlessUi h;
    const Tokens t = h.tokens();
    struct Case {
        ChipKind kind;
        Color32 text, fill, border;
        float border_width;
    };
    // A transparent `fill` means no filled rectangle is expected, and a `border_width` of 0 means
    // no stroked rectangle is expected.
    const Case cases[] = {
        {ChipKind::Accent, t.accent, t.accent_soft, t.accent, 1},
        {ChipKind::Muted, t.text_muted, Color32::transparent(), t.border, 1},
        {ChipKind::Danger, Color32::white(), t.danger, Color32::transparent(), 0},
        {ChipKind::Warning, Color32::hex(0x1A1A1A), t.warning, Color32::transparent(), 0},
        {ChipKind::Success, t.success, Color32::transparent(), t.success, 1},
        {ChipKind::Info, t.info, Color32::transparent(), t.info, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.kind));
        Response r;
        h.settle([&] { r = components::chip(h.ui(), t, c.kind, "straße"); });
        const auto* txt = h.painted.find_text("STRASSE");
        ASSERT_NE(txt, nullptr);
        EXPECT_EQ(txt->fill, c.text);
        EXPECT_EQ(txt->font_size, 11);
        const ImVec2 ts(txt->max.x - txt->min.x, txt->max.y - txt->min.y);
        // The chip is the text size plus 16 across (8 per side, as the left inset check confirms)
        // and plus 6 down. A 50 by 11 text run gives a 66 by 17 chip.
        EXPECT_FLOAT_EQ(r.size().x, ts.x + 16);
        EXPECT_FLOAT_EQ(r.size().y, ts.y + 6);
        EXPECT_NEAR(txt->min.x, r.min.x + 8, 0.6);
        EXPECT_NEAR((txt->min.y + txt->max.y) / 2, r.center().y, 0.6);
        bool fill_seen = false, border_seen = false;
        for (const auto& rec : h.painted.records) {
            if (rec.kind != PaintRecord::Kind::Rect) continue;
            EXPECT_EQ(rec.rounding, 6);
            // Checking alpha keeps transparent-fill kinds from counting a match, because `c.fill`
            // is itself transparent for them.
            if (rec.fill.a && rec.fill == c.fill) fill_seen = true;
            if (rec.stroke.width > 0) {
                border_seen = true;
                // Every stroked rectangle must carry exactly the expected width and colour.
                EXPECT_EQ(rec.stroke, (toolkit::Stroke{c.border_width, c.border}));
            }
        }
        EXPECT_EQ(fill_seen, c.fill.a != 0);
        EXPECT_EQ(border_seen, c.border_width > 0);
    }
}

TEST(Chip, EmptyTextIsAFrameWithoutText) {
    ui_test::HeadlessUi h;
    Response r;
    h.settle([&] { r = components::chip(h.ui(), h.tokens(), ChipKind::Muted, ""); });
    // With no text, only the padding remains: 16 across, and 11 + 6 down, the height a chip has
    // with 11-point text.
    EXPECT_EQ(r.size().x, 16);
    EXPECT_EQ(r.size().y, 11 + 6);
    EXPECT_EQ(text_count(h.painted), 0);
}

TEST(Buttons, SizesFillsAndLabelColoursInBothThemes) {
    for (bool light : {false, true}) {
        SCOPED_TRACE(light ? "light" : "dark");
        ui_test::HeadlessUi h(ImVec2(800, 600), light);
        const Tokens t = h.tokens();
        using Fn = Response (*)(toolkit::Ui&, const Tokens&, std::string_view);
        struct Case {
            const char* name;
            Fn fn;
            // `w` and `h` are the expected sizes for the short label "Go".
            float w, h, size, rounding;
            Color32 text, fill, border;
        };
        const Case cases[] = {
            {"primary", components::primary_button, 140, 32, 13, 3, Color32::black(), t.accent, t.accent},
            {"secondary", components::secondary_button, 120, 28, 12, 3, Color32::black(), t.accent, t.accent},
            {"tiny", components::tiny_button, 56, 28, 11, 3, Color32::black(), t.accent, t.accent},
            {"pill", components::pill_button, 118, 28, 12, 14, t.accent, t.surface, t.border},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Response r;
            h.settle([&] { r = c.fn(h.ui(), t, "Go"); });
            EXPECT_EQ(r.size().x, c.w);
            EXPECT_EQ(r.size().y, c.h);
            const auto* txt = h.painted.find_text("Go");
            ASSERT_NE(txt, nullptr);
            EXPECT_EQ(txt->fill, c.text);
            EXPECT_EQ(txt->font_size, c.size);
            const auto f = fills(h.painted, c.fill);
            ASSERT_EQ(f.size(), 1u);
            EXPECT_EQ(f[0].rounding, c.rounding);
            // Hovering and pressing change nothing.
            h.move_to(r.center());
            h.press();
            h.frame([&] { c.fn(h.ui(), t, "Go"); });
            h.frame([&] { c.fn(h.ui(), t, "Go"); });
            // Still exactly one rectangle in the fill colour while hovered and pressed, so no
            // separate hover or active shape is painted.
            EXPECT_EQ(fills(h.painted, c.fill).size(), 1u);
            // Releasing, removing the pointer and rendering once more leaves the shared harness
            // neutral before the next case.
            h.release();
            h.pointer_gone();
            h.frame([&] { c.fn(h.ui(), t, "Go"); });
        }
    }
}

TEST(Buttons, GrowToLabelPlusSpacingAndReportClicks) {
    ui_test::HeadlessUi h;
    const Tokens t = h.tokens();
    const std::string long_label = "A rather long label for a tiny button";
    Response r;
    int clicks = 0;
    auto body = [&] {
        r = components::tiny_button(h.ui(), t, long_label);
        // `r.clicked` is a bool, so each click adds 1.
        clicks += r.clicked;
    };
    h.settle(body);
    const auto* txt = h.painted.find_text(long_label);
    ASSERT_NE(txt, nullptr);
    // A long label outgrows the 56 minimum: the width becomes the label width plus 24. A 200-wide
    // label gives a 224-wide button, while the height stays 28.
    EXPECT_FLOAT_EQ(r.size().x, txt->max.x - txt->min.x + 24);
    EXPECT_EQ(r.size().y, 28);
    h.click(r.center(), body);
    EXPECT_EQ(clicks, 1);
    // A disabled scope suppresses the click.
    auto disabled = [&] {
        toolkit::DisabledScope s(h.ui(), true);
        body();
    };
    // The same click inside a disabled scope adds nothing, and the response reports `enabled` as
    // false.
    h.click(r.center(), disabled);
    EXPECT_EQ(clicks, 1);
    EXPECT_FALSE(r.enabled);
}

TEST(Buttons, EmptyLabelGivesMinimumSize) {
    ui_test::HeadlessUi h;
    Response r;
    h.settle([&] { r = components::primary_button(h.ui(), h.tokens(), ""); });
    // An empty label still yields the full 140 by 32 primary size.
    EXPECT_EQ(r.size().x, 140);
    EXPECT_EQ(r.size().y, 32);
}

// The call-to-action button draws its glyph, a two-space gap and its label as three separate black
// text runs. The runs use different sizes (20 and 15) but share one bottom edge, and the glyph
// ends before the label begins.
TEST(CtaButton, ThreeBlackPiecesOnOneBottomLine) {
    ui_test::HeadlessUi h;
    const Tokens t = h.tokens();
    Response r;
    h.settle([&] { r = components::cta_button(h.ui(), t, kFilePlus, "Open file"); });
    EXPECT_EQ(r.size().x, 220);
    EXPECT_EQ(r.size().y, 44);
    const auto* glyph = h.painted.find_text(kFilePlus);
    const auto* gap = h.painted.find_text("  ");
    const auto* label = h.painted.find_text("Open file");
    ASSERT_TRUE(glyph && gap && label);
    EXPECT_EQ(glyph->font_size, 20);
    EXPECT_EQ(glyph->family, theme::icon_family());
    EXPECT_EQ(label->font_size, 15);
    EXPECT_EQ(label->family, toolkit::FontFamily::proportional());
    for (const auto* p : {glyph, gap, label}) EXPECT_EQ(p->fill, Color32::black());
    EXPECT_FLOAT_EQ(glyph->max.y, label->max.y);
    EXPECT_LT(glyph->max.x, label->min.x + 0.01f);
    const auto f = fills(h.painted, t.accent);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].rounding, 8);
}

// The icon button paints no rectangle at rest, while hovered or while pressed. Its tooltip appears
// only once the pointer hovers it.
TEST(IconButton, NoFrameInAnyStateAndTooltipOnHover) {
    ui_test::HeadlessUi h;
    const Tokens t = h.tokens();
    Response r;
    auto body = [&] { r = components::icon_button(h.ui(), t, kEye, "Open in Document view"); };
    h.settle(body);
    EXPECT_EQ(r.size().y, 28);
    // The height is fixed at 28, and the width is at least 28.
    EXPECT_GE(r.size().x, 28);
    auto no_shapes = [&] {
        for (const auto& rec : h.painted.records) EXPECT_NE(rec.kind, PaintRecord::Kind::Rect);
    };
    no_shapes();
    EXPECT_EQ(h.painted.find_tooltip("Open in Document view"), nullptr);
    h.move_to(r.center());
    h.frame(body);
    h.frame(body);
    no_shapes();
    EXPECT_NE(h.painted.find_tooltip("Open in Document view"), nullptr);
    h.press();
    h.frame(body);
    no_shapes();
    const auto* glyph = h.painted.find_text(kEye);
    ASSERT_NE(glyph, nullptr);
    EXPECT_EQ(glyph->fill, t.text);
    EXPECT_EQ(glyph->font_size, 16);
    EXPECT_EQ(glyph->family, theme::icon_family());
    h.release();
}

TEST(SmallWidgets, DotSeparatorsTitleAndIconText) {
    ui_test::HeadlessUi h(ImVec2(400, 300));
    const Tokens t = h.tokens();
    float avail = 0, after_title = 0, title_bottom = 0;
    h.settle([&] {
        // The available width is read before anything is drawn, so the horizontal separator can be
        // compared against the full row.
        avail = ImGui::GetContentRegionAvail().x;
        components::status_dot(h.ui(), t.warning);
        components::h_separator(h.ui(), t);
        components::v_separator(h.ui(), t);
        components::section_title(h.ui(), t, "Detected tables");
        title_bottom = ImGui::GetItemRectMax().y;
        after_title = ImGui::GetCursorScreenPos().y;
    });
    std::vector<PaintRecord> circles, lines;
    for (const auto& r : h.painted.records) {
        if (r.kind == PaintRecord::Kind::Circle) circles.push_back(r);
        if (r.kind == PaintRecord::Kind::Line) lines.push_back(r);
    }
    ASSERT_EQ(circles.size(), 1u);
    EXPECT_EQ(circles[0].fill, t.warning);
    // The status dot is 10 across.
    EXPECT_FLOAT_EQ(circles[0].max.x - circles[0].min.x, 10);
    EXPECT_FLOAT_EQ((circles[0].min.x + circles[0].max.x) / 2, 8 + 6);  // cell 12 wide at the margin
    ASSERT_EQ(lines.size(), 2u);
    // The horizontal separator spans the whole available width at a single y, stroked 1 wide in
    // `t.border`.
    EXPECT_FLOAT_EQ(lines[0].max.x - lines[0].min.x, avail);
    EXPECT_FLOAT_EQ(lines[0].min.y, lines[0].max.y);
    EXPECT_EQ(lines[0].stroke, (toolkit::Stroke{1, t.border}));
    // The vertical separator is 20 tall at a single x.
    EXPECT_FLOAT_EQ(lines[1].max.y - lines[1].min.y, 20);
    EXPECT_FLOAT_EQ(lines[1].min.x, lines[1].max.x);
    const auto* title = h.painted.find_text("Detected tables");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->fill, t.accent);
    EXPECT_EQ(title->font_size, 11);
    EXPECT_FALSE(title->bold);  // a plain caption, not the bold face
    // The title is followed by 4 more than the usual item spacing.
    EXPECT_FLOAT_EQ(after_title - title_bottom, 4 + 4);

    // `icon_rich` returns a text descriptor carrying the glyph, icon family, size and colour; it
    // is read directly rather than through painted records.
    const auto rich = components::icon_rich(kEye, t.info, 14);
    EXPECT_EQ(rich.text, kEye);
    EXPECT_EQ(rich.family, theme::icon_family());
    EXPECT_EQ(rich.size, 14);
    EXPECT_EQ(rich.color, t.info);
}

// The card paints a surface background with rounding 8. The content is inset 14 on the left and
// right and 12 on the top and bottom, and a 1-wide border stroke surrounds it.
TEST(Card, FrameAroundContentWithMargins) {
    ui_test::HeadlessUi h;
    const Tokens t = h.tokens();
    ImVec2 content_min, content_max;
    h.settle([&] {
        components::card(h.ui(), t, [&] {
            toolkit::label(h.ui(), "Inside the card");
            content_min = ImGui::GetItemRectMin();
            content_max = ImGui::GetItemRectMax();
        });
    });
    const auto f = fills(h.painted, t.surface);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].rounding, 8);
    EXPECT_FLOAT_EQ(content_min.x - f[0].min.x, 14);
    EXPECT_FLOAT_EQ(content_min.y - f[0].min.y, 12);
    EXPECT_FLOAT_EQ(f[0].max.x - content_max.x, 14);
    EXPECT_FLOAT_EQ(f[0].max.y - content_max.y, 12);
    bool stroke = false;
    for (const auto& r : h.painted.records)
        if (r.kind == PaintRecord::Kind::Rect && r.stroke.width == 1 && r.stroke.color == t.border) stroke = true;
    EXPECT_TRUE(stroke);
}
