// The results panel under the recognition controls and its copy button.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "app/app.hpp"
#include "app/document/document_view.hpp"
#include "app/document/widgets.hpp"

namespace view_single {

using toolkit::Stroke;
using widgets::text;

namespace {

constexpr const char* kGlyphCopy = "\xEE\x87\x8A";  // U+E1CA
constexpr float kPad = 8.0f;

const OcrPageResult* current_result(const SingleState& s) {
    // Null when the current page is out of range or has no result yet.
    if (s.current_page >= s.pages.size() || !s.pages[s.current_page].result) return nullptr;
    return &*s.pages[s.current_page].result;
}

bool has_low_conf(const OcrPageResult& result, float threshold) {
    // True when any word of any line is strictly below threshold; lines without words never count.
    for (const TextLine& line : result.lines)
        for (const TextWord& w : line.words)
            if (w.confidence < threshold) return true;
    return false;
}

// Names what the results box shows: the page, its result and the filter.
std::uint64_t text_key(const SingleState& s, const OcrPageResult& r) {
    // Each value is xored in and then h is multiplied, so order matters. Floats go in by their bit
    // patterns, copied with memcpy.
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&](std::uint64_t v) {
        h ^= v;
        h *= 1099511628211ull;
    };
    // -1 stands for the filter being off, so turning the filter on or off changes the key even at
    // an unchanged threshold.
    float threshold = s.low_conf_only ? s.low_conf_threshold : -1.0f;
    std::uint32_t bits = 0;
    std::memcpy(&bits, &threshold, sizeof bits);
    std::uint32_t mean = 0;
    std::memcpy(&mean, &r.mean_confidence, sizeof mean);
    mix(s.current_page);
    // The addresses of the result and of its text buffer are mixed in, so a result replaced by
    // another gets a new key even when its counts match.
    mix(reinterpret_cast<std::uintptr_t>(&r));
    mix(reinterpret_cast<std::uintptr_t>(r.plain_text.data()));
    mix(r.plain_text.size());
    mix(r.lines.size());
    mix(r.elapsed_ms);
    mix(mean);
    mix(bits);
    // Tells apart the same page of a document that was opened again.
    if (s.evidence) mix(s.evidence->opened_at_unix_ms);
    return h;
}

// A failure of the page image itself, with no recognition asked, is not
// the engine's.
std::string failure_text(const SingleState& s, const PageStatus& status) {
    const std::string shown = truncate(status.message, 200);
    // The page-image wording is used only when the failure came from the image and its message is
    // still the recorded render failure, or none is recorded. Pages are numbered from 1, as shown.
    if (s.current_page < s.pages.size()) {
        const PageEntry& page = s.pages[s.current_page];
        // A recognition that failed since has a message of its own.
        if (page.status_from_image && (!page.render_failure || *page.render_failure == status.message))
            return fmt::format("Page {} could not be shown: {}", std::uint64_t(s.current_page) + 1, shown);
    }
    return fmt::format("OCR failed: {}", shown);
}

}  // namespace

std::string low_conf_text(const OcrPageResult& result, float threshold) {
    // Collects whole lines with at least one word below threshold, each followed by a newline;
    // empty when there are none.
    std::string out;
    for (const TextLine& line : result.lines) {
        const bool low = std::any_of(line.words.begin(), line.words.end(),
                                     [&](const TextWord& w) { return w.confidence < threshold; });
        if (!low) continue;
        out += line.text;
        out += '\n';
    }
    return out;
}

ChipKind conf_chip_kind(float mean) {
    // The bands are taken on the unrounded mean: 85 and up, 65 to below 85, 40 to below 65, and
    // below 40. Example: 84.6 reads 'conf 85%' but gets Info.
    if (mean >= 85.0f) return ChipKind::Success;
    if (mean >= 65.0f) return ChipKind::Info;
    if (mean >= 40.0f) return ChipKind::Warning;
    return ChipKind::Danger;
}

std::string conf_chip_text(float mean) {
    // nearbyint rounds halves to the even neighbour.
    return fmt::format("conf {:.0f}%", std::nearbyint(double(mean)));
}

void draw_copy_button(toolkit::Ui& ui, const Tokens& t, const SingleState& s) {
    const OcrPageResult* r = current_result(s);
    const bool enabled = r != nullptr && !r->plain_text.empty();
    toolkit::Response b;
    {
        // The scope ends before the click is read, so only the button is disabled. A click copies
        // the full plain_text even while the panel shows only low-confidence lines.
        toolkit::DisabledScope off(ui, !enabled);
        b = components::icon_button(ui, t, kGlyphCopy, "Copy text");
    }
    if (b.clicked && r) ui.platform().set_clipboard_text(r->plain_text);
}

void draw_results(toolkit::Ui& ui, const Tokens& t, const SingleState& s, bool engine) {
    ui.add_space(6);
    components::h_separator(ui, t);
    ui.add_space(4);
    const float W = std::max(ImGui::GetContentRegionAvail().x, 40.0f);
    const float H = ImGui::GetContentRegionAvail().y;
    // With the current page out of range, the panel reads as queued; engine picks between the two
    // queued messages.
    const PageStatus status = s.current_page < s.pages.size() ? s.pages[s.current_page].status : PageStatus::queued();
    const OcrPageResult* result = current_result(s);
    const float inner_w = W - 2 * kPad;
    // Height kept for the chip row drawn under the frame.
    const float chip_row = 26.0f;

    toolkit::Frame f;
    f.fill = t.surface;
    f.stroke = Stroke{1, t.border};
    f.rounding = t.radius_sm;
    f.inner_margin = toolkit::Margin::same(kPad);
    toolkit::frame(ui, f, [&] {
        switch (status.kind) {
            case PageStatus::Kind::Queued:
                toolkit::label(ui, text(engine ? kClickRun : kNoEngine, t.font_body, t.text_muted));
                break;
            case PageStatus::Kind::Running: {
                auto row = toolkit::Layout::left_to_right(ui, 16, true, 6);
                const toolkit::Response sp = toolkit::allocate(ui, ImVec2(14, 14), false);
                // A quarter turn per step, two steps a second: few frames
                // while the engine works, and the same picture between them.
                constexpr double kStep = 0.5;
                const double now =
                    std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
                // Example: now = 10.3 s gives step 20 and angle (20 mod 4) × π/2 = 0, and the next
                // step begins at 10.5 s.
                const double step = std::floor(now / kStep);
                const float a = float(std::fmod(step, 4.0)) * 1.5707964f;
                ImGui::GetWindowDrawList()->PathArcTo(sp.center(), 6, a, a + 4.2f, 16);
                ImGui::GetWindowDrawList()->PathStroke(t.accent.to_imu32(), 0, 2.0f);
                // Just past the next step, so that the frame it asks for draws it.
                const auto left = std::chrono::milliseconds(
                    std::max<long long>(1, std::llround(std::ceil(((step + 1) * kStep - now) * 1000.0)) + 4));
                ui.request_repaint_after(left);
                toolkit::label(ui, text(fmt::format("OCR'ing page {}...", std::uint64_t(s.current_page) + 1),
                                        t.font_body, t.text_muted));
                break;
            }
            case PageStatus::Kind::Done: {
                // The height left after the padding, the 6-pixel space, the chip row and 4 more,
                // with a floor of 120. Example: H = 400 gives 400 − 16 − 6 − 26 − 4 = 348.
                const float content_h = std::max(H - 2 * kPad - 6 - chip_row - 4, 120.0f);
                const char* notice = nullptr;
                const bool filtered = result && s.low_conf_only;
                // Unfiltered, empty text gives the no-text notice. Filtered, only the absence of
                // low-confidence words counts, whatever plain_text holds.
                if (!result || (!filtered && result->plain_text.empty())) {
                    notice = "(no text recognized)";
                } else if (filtered && !has_low_conf(*result, s.low_conf_threshold)) {
                    notice = "(no low-confidence words at the current threshold)";
                }
                if (notice) {
                    toolkit::label(ui, text(notice, t.font_caption, t.text_faint));
                    // Fills the height the text view would have taken.
                    ui.add_space(content_h - t.font_caption - 4);
                } else {
                    // Made and laid out again only when the result or the filter changes.
                    const std::uint64_t key = text_key(s, *result);
                    widgets::text_view(ui, t, "##results-text", key, [&] {
                        return multi_line(filtered ? low_conf_text(*result, s.low_conf_threshold) : result->plain_text);
                    }, ImVec2(inner_w, content_h));
                }
                break;
            }
            case PageStatus::Kind::Failed:
                widgets::wrapped_text(ui, failure_text(s, status), t.font_body, t.danger, inner_w, false);
                break;
        }
        // Makes the frame's content at least the full inner width, whatever was drawn.
        ImGui::Dummy(ImVec2(inner_w, 0));
    });
    ui.add_space(6);
    auto row = toolkit::Layout::left_to_right(ui, 22, true, 6);
    // The chips follow the stored result, not the status, so they also show while a page with an
    // earlier result is running or has failed.
    if (result) {
        components::chip(ui, t, conf_chip_kind(result->mean_confidence), conf_chip_text(result->mean_confidence));
        components::chip(ui, t, ChipKind::Muted, fmt::format("{} lines", result->lines.size()));
        components::chip(ui, t, ChipKind::Muted, fmt::format("{} ms", result->elapsed_ms));
    } else {
        toolkit::label(ui, text("No OCR result for this page yet.", t.font_caption, t.text_faint));
    }
}

}  // namespace view_single
