// Frames are shown only when their picture changed, and at 60 a second at most.

#include <gtest/gtest.h>

#include <string>

#include "ui_test_support.hpp"

using namespace std::chrono_literals;

namespace {

// One table row: the label text and its x position for that frame, the clear colour handed to the
// check, whether a texture upload or window damage is reported before the check, and whether the
// frame should be shown.
struct Step {
    const char* what;
    std::string text;
    float x = 20;
    Color32 clear = Color32::hex(0x101010);
    bool upload = false;
    bool damage = false;
    bool shown;
};

}  // namespace

TEST(PresentCheck, ShowsAFrameOnlyWhenItsPictureChanged) {
    ui_test::HeadlessUi h(ImVec2(400, 300));
    toolkit::PresentCheck check;
    const Color32 grey = Color32::hex(0x101010);
    const Step steps[] = {
        {"the first frame", "Running 1 of 8", 20, grey, false, false, true},
        {"the same frame", "Running 1 of 8", 20, grey, false, false, false},
        {"again the same", "Running 1 of 8", 20, grey, false, false, false},
        {"a changed text", "Running 2 of 8", 20, grey, false, false, true},
        {"the text moved by a pixel", "Running 2 of 8", 21, grey, false, false, true},
        {"another clear colour", "Running 2 of 8", 21, Color32::white(), false, false, true},
        {"unchanged after it", "Running 2 of 8", 21, Color32::white(), false, false, false},
        {"a texture's contents uploaded", "Running 2 of 8", 21, Color32::white(), true, false, true},
        {"the window damaged", "Running 2 of 8", 21, Color32::white(), false, true, true},
        {"unchanged after the redraw", "Running 2 of 8", 21, Color32::white(), false, false, false},
    };
    // Every step draws one settled frame and asks the same check object, so each row's expectation
    // depends on what the rows before it drew.
    for (const Step& s : steps) {
        h.settle([&] {
            ImGui::SetCursorPos(ImVec2(s.x, 40));
            toolkit::label(h.ui(), toolkit::RichText(s.text));
        });
        // Upload and damage are reported after drawing and before needs_present; the row after the
        // damage expects false again, so that damage counts for one check only.
        if (s.upload) toolkit::note_texture_upload();
        if (s.damage) check.damage();
        ASSERT_NE(ImGui::GetDrawData(), nullptr);
        EXPECT_EQ(check.needs_present(*ImGui::GetDrawData(), s.clear), s.shown) << s.what;
    }
}

TEST(PresentCheck, ADifferentClipOrTextureShowsTheFrame) {
    ui_test::HeadlessUi h(ImVec2(400, 300));
    toolkit::PresentCheck check;
    // Draws one image under a clip rectangle from x 0 to clip_right; the vertices stay the same
    // across calls, so only the texture id and the clip width differ.
    auto draw = [&](ImTextureID tex, float clip_right) {
        h.frame(
            [&] {
                ImDrawList* dl = ImGui::GetForegroundDrawList();
                dl->PushClipRect(ImVec2(0, 0), ImVec2(clip_right, 300));
                dl->AddImage(tex, ImVec2(10, 10), ImVec2(200, 200));
                dl->PopClipRect();
            },
            true);
        return check.needs_present(*ImGui::GetDrawData(), Color32::black());
    };
    EXPECT_TRUE(draw(ImTextureID(7), 300));
    EXPECT_FALSE(draw(ImTextureID(7), 300));
    EXPECT_TRUE(draw(ImTextureID(8), 300));   // same vertices, another texture
    EXPECT_TRUE(draw(ImTextureID(8), 150));   // same vertices, less of them shown
    EXPECT_FALSE(draw(ImTextureID(8), 150));
}

TEST(FramePacer, OneFrameEverySixtiethOfASecondAtMost) {
    using Clock = toolkit::FramePacer::Clock;
    toolkit::FramePacer pacer;
    const Clock::time_point t0{std::chrono::seconds(100)};
    EXPECT_EQ(pacer.wait(t0), Clock::duration::zero());  // nothing drawn yet
    pacer.started(t0);
    // A 60 per second limit gives an interval of 16667 microseconds; 10 ms after the start, 16667
    // − 10000 = 6667 remain.
    EXPECT_EQ(pacer.wait(t0), std::chrono::microseconds(16667));
    EXPECT_EQ(pacer.wait(t0 + 10ms), std::chrono::microseconds(6667));
    EXPECT_EQ(pacer.wait(t0 + std::chrono::microseconds(16667)), Clock::duration::zero());
    EXPECT_EQ(pacer.wait(t0 + 1s), Clock::duration::zero());
    // A new start moves the reference: 16 ms later 16667 − 16000 = 667 microseconds remain, while
    // a check 1 s late gives zero rather than a negative wait.
    pacer.started(t0 + 1s);
    EXPECT_EQ(pacer.wait(t0 + 1s + 16ms), std::chrono::microseconds(667));
}
