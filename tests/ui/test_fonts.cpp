// The atlas holds the glyphs of the texts the program shows: code points
// noted when a text is set are baked from the program's fonts or the
// installed fallback fonts before the next frame is drawn.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

#include "ui/fonts.hpp"
#include "ui/theme.hpp"
#include "ui/toolkit.hpp"
#include "ui_test_support.hpp"

namespace {

using toolkit::FontFamily;
using toolkit::FontId;

using ui_test::code_points;

std::string hex(ImWchar c) { return fmt::format("U+{:04X}", unsigned(c)); }

// The faces texts are drawn in: body, caption, bold, italic and the
// monospaced results text.
const std::vector<FontId>& text_fonts() {
    static const std::vector<FontId> ids = {
        {12.0f, FontFamily::proportional()},
        {11.0f, FontFamily::proportional()},
        {13.0f, FontFamily::proportional()},
        {12.0f, FontFamily::proportional(), true, false},
        {11.0f, FontFamily::proportional(), false, true},
        {12.0f, FontFamily::monospace()},
        {11.0f, FontFamily::monospace(), true, false},
    };
    return ids;
}

struct Script {
    const char* name;
    const char* text;
};

const Script kScripts[] = {
    {"latin_diacritics", "Größe Straße façade naïve Ærø Łódź Şişli Čeština Tiếng Việt ǅ ẞ"},
    {"greek", "Ελληνικά ἀρχή ῥῆμα ϐϑϒ"},
    {"cyrillic", "Русский Українська Ԁԁ Ҷҷ ӿ"},
    {"math_symbols", "∗ ≥ ≤ ≠ ∑ ∫ √ ∞ ∂ ∇ ∈ ⊂ ⊕ ⟨x⟩ ℝ ℵ ∮ ⊤ ⋯"},
    {"chinese", "中华人民共和国的汉字识别结果"},
    {"japanese_kana", "ひらがな カタカナ ｶﾀｶﾅ ゐゑ ヴ"},
    {"korean", "한국어 문자 인식 결과"},
    {"thai", "ภาษาไทย การรู้จำอักขระ"},
    {"hebrew", "עברית שָׁלוֹם"},
    {"arabic", "العربية"},
    {"devanagari", "हिन्दी"},
};

void PrintTo(const Script& s, std::ostream* os) { *os << s.name; }

class Fonts : public ::testing::TestWithParam<Script> {};

// One frame drawing `text` in every text font.
void draw_in_text_fonts(ui_test::HeadlessUi& h, const std::string& text) {
    h.frame([&] {
        for (const FontId& id : text_fonts()) {
            ImGui::PushFont(h.ui().font(id));
            ImGui::TextUnformatted(text.c_str());
            ImGui::PopFont();
        }
    });
}

// Frames (each drawing the text) until the atlas has caught up, at most a
// few: glyphs come in batches bounded in time, so a loaded machine may
// need more than one frame. Fonts take glyphs once they are drawn with, so
// the first frame draws before the text is noted.
int settle(ui_test::HeadlessUi& h, const std::string& text) {
    int frames = 0;
    do {
        draw_in_text_fonts(h, text);
        ++frames;
    } while (h.ui().fonts_dirty() && frames < 20);
    return frames;
}

TEST_P(Fonts, EveryCodePointOfAShownTextHasItsGlyph) {
    ui_test::HeadlessUi h;
    const std::string text = GetParam().text;
    draw_in_text_fonts(h, "");
    fonts::note_text(text);
    ASSERT_TRUE(h.ui().fonts_dirty());
    settle(h, text);
    EXPECT_FALSE(h.ui().fonts_dirty());
    for (const FontId& id : text_fonts()) {
        ImFont* f = h.ui().font(id);
        ASSERT_NE(f, nullptr);
        for (ImWchar c : code_points(text))
            EXPECT_NE(f->FindGlyphNoFallback(c), nullptr)
                << hex(c) << " missing at " << id.size << (id.family == FontFamily::monospace() ? " mono" : "")
                << (id.bold ? " bold" : "") << (id.italic ? " italic" : "");
    }
}

INSTANTIATE_TEST_SUITE_P(Scripts, Fonts, ::testing::ValuesIn(kScripts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FontsPlaceholder, ACharacterNoFontHasDrawsTheBox) {
    ui_test::HeadlessUi h;
    draw_in_text_fonts(h, "");
    // U+0378 is unassigned: no font has it. U+FFFD stays the replacement
    // character it is.
    const std::string text = "a\xCD\xB8 b \xEF\xBF\xBD";
    fonts::note_text(text);
    settle(h, text);
    for (const FontId& id : text_fonts()) {
        ImFont* f = h.ui().font(id);
        EXPECT_EQ(f->FindGlyphNoFallback(0x0378), nullptr);
        const ImFontGlyph* box = f->FindGlyphNoFallback(fonts::kPlaceholder);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(f->FindGlyph(0x0378), box);
        EXPECT_TRUE(box->Visible);
        EXPECT_GT(box->AdvanceX, 0.0f);
        const ImFontGlyph* repl = f->FindGlyphNoFallback(0xFFFD);
        ASSERT_NE(repl, nullptr);
        EXPECT_NE(repl, box);
    }
}

TEST(FontsGrowth, GlyphsAreAddedWithoutRebuildingAndUploadedOnce) {
    ui_test::HeadlessUi h;
    // Room for every glyph in one frame, however slow the machine.
    h.ui().set_glyph_budget(std::chrono::milliseconds(5000));
    int uploads = 0;
    h.ui().set_atlas_uploader([&] { ++uploads; });
    h.frame([] {});
    ImFont* body = h.ui().font({12.0f, FontFamily::proportional()});
    const ImFontGlyph* a = body->FindGlyphNoFallback('A');
    ASSERT_NE(a, nullptr);
    const ImVec2 uv_a(a->U0, a->V0);
    const int height = ImGui::GetIO().Fonts->TexHeight;

    const std::string text = "漢字かな한글 ∮ ภาษา";
    fonts::note_text(text);
    uploads = 0;
    h.frame([] {});
    EXPECT_EQ(uploads, 1);
    EXPECT_FALSE(h.ui().fonts_dirty());
    // The same font objects, the earlier glyphs kept where they were.
    EXPECT_EQ(h.ui().font({12.0f, FontFamily::proportional()}), body);
    a = body->FindGlyphNoFallback('A');
    ASSERT_NE(a, nullptr);
    const float r = float(height) / float(ImGui::GetIO().Fonts->TexHeight);
    EXPECT_FLOAT_EQ(a->U0, uv_a.x);
    EXPECT_FLOAT_EQ(a->V0, uv_a.y * r);
    for (ImWchar c : code_points(text)) EXPECT_NE(body->FindGlyphNoFallback(c), nullptr) << hex(c);

    // Nothing new: no upload, nothing to do.
    fonts::note_text(text);
    uploads = 0;
    h.frame([] {});
    EXPECT_EQ(uploads, 0);
    EXPECT_FALSE(h.ui().fonts_dirty());
}

TEST(FontsGrowth, AWholeRebuildTakesTheNotedCodePointsAgain) {
    ui_test::HeadlessUi h;
    const std::string text = "ⅷ ℞ 繁體中文";
    draw_in_text_fonts(h, "");
    fonts::note_text(text);
    settle(h, text);
    // A size not baked yet rebuilds the whole atlas.
    const FontId odd{11.5f, FontFamily::proportional()};
    (void)h.ui().font(odd);
    ASSERT_TRUE(h.ui().fonts_dirty());
    for (int i = 0; i < 20; ++i) {
        h.frame([&] { (void)h.ui().font(odd); });
        if (!h.ui().fonts_dirty()) break;
    }
    EXPECT_FALSE(h.ui().fonts_dirty());
    for (const FontId& id : {FontId{12.0f, FontFamily::proportional()}, odd})
        for (ImWchar c : code_points(text)) EXPECT_NE(h.ui().font(id)->FindGlyphNoFallback(c), nullptr) << hex(c);
}

TEST(FontsGrowth, HeadingSizesKeepOnlyTheProgramsOwnCharacters) {
    ui_test::HeadlessUi h;
    const std::string text = "見出し";
    fonts::note_text(text);
    for (int i = 0; i < 10; ++i)
        h.frame([&] {
            ImGui::PushFont(h.ui().font({22.0f, FontFamily::proportional()}));
            ImGui::TextUnformatted(text.c_str());
            ImGui::PopFont();
        });
    EXPECT_NE(h.ui().font({12.0f, FontFamily::proportional()})->FindGlyphNoFallback(0x898B), nullptr);
    EXPECT_EQ(h.ui().font({22.0f, FontFamily::proportional()})->FindGlyphNoFallback(0x898B), nullptr);
}

TEST(FontsGrowth, AFontTakesTheNotedCharactersOnceItIsDrawnWith) {
    ui_test::HeadlessUi h;
    const std::string text = "ꙮ ⱥ ꞔ";  // U+A66E U+2C65 U+A794
    fonts::note_text(text);
    h.frame([] {});
    const FontId caption_italic{11.0f, FontFamily::proportional(), false, true};
    // Not drawn with yet (in this atlas's life): nothing spent on it.
    h.ui().set_glyph_budget(std::chrono::milliseconds(1000));
    ImFont* f = nullptr;
    h.frame([&] { f = h.ui().font(caption_italic); });
    EXPECT_TRUE(h.ui().fonts_dirty());
    h.frame([&] { (void)h.ui().font(caption_italic); });
    EXPECT_FALSE(h.ui().fonts_dirty());
    for (ImWchar c : code_points(text)) EXPECT_NE(f->FindGlyphNoFallback(c), nullptr) << hex(c);
}

TEST(FontsNote, OnlyNewCodePointsOfTheBasicPlaneAreKept) {
    const std::size_t before = fonts::noted_count();
    fonts::note_text("plain ASCII only");
    EXPECT_EQ(fonts::noted_count(), before);
    // A character beyond U+FFFF cannot be held by the toolkit's 16-bit
    // characters; a broken sequence decodes to U+FFFD.
    fonts::note_text("\xF0\x9F\x98\x80 \xC3");
    fonts::note_text("\xE2\xB0\x80\xE2\xB0\x80");  // U+2C00 twice
    const auto added = fonts::noted_since(before);
    for (ImWchar c : added) EXPECT_NE(c, 0xD83D);
    EXPECT_EQ(std::count(added.begin(), added.end(), ImWchar(0x2C00)), 1);
}

}  // namespace
