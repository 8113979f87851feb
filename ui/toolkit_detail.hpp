#pragma once
// Helpers shared by the toolkit's own sources; not for views.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ui/toolkit.hpp"

namespace toolkit::detail {

// The font a rich text resolves to against the style: its text style's
// font with the text's own family, size and faces.
FontId resolve_font(const Ui& ui, const RichText& t);

// The fonts of one family at one size that take the glyphs of noted
// texts, and the faces those glyphs come from, in order.
struct GlyphGroup {
    float size = 0.0f;
    std::vector<ImFont*> fonts;  // every face baked at that size
    struct Source {
        FontFace face;
        float scale = 1.0f;
        // Installed fallbacks are sized to the em of the family's first
        // face; the family's own faces as ImGui merges them, to their
        // pixel height.
        bool by_em = false;
    };
    float em_px = 0.0f;  // the first face's em at this size
    // Only fonts that have been drawn with take glyphs; `taken` counts the
    // noted code points looked at for them.
    bool active = false;
    std::size_t taken = 0;
    std::vector<Source> sources;
};

// What an atlas was last built from, so that a context sharing an atlas
// that already holds the same fonts does not build it again, and how far
// it has grown since.
struct AtlasBuild {
    std::string signature;
    std::map<FontId, ImFont*> fonts;
    int font_count = 0;
    ImFont* first = nullptr;

    std::vector<GlyphGroup> groups;
    // Free space below what the build packed: rows filled left to right.
    int pack_x = 0, pack_y = 0, row_h = 0;
    bool full = false;  // the texture reached its largest height
    // What changed since the texture was last uploaded: all of it, or rows.
    bool resized = true;
    int dirty_y0 = 0, dirty_y1 = 0;
};

// Every atlas build, by atlas; held while building or growing one.
std::mutex& atlas_mutex();
std::map<const ImFontAtlas*, AtlasBuild>& atlas_builds();

// Before ImFontAtlas::Build: one placeholder glyph per font.
std::vector<int> add_placeholders(ImFontAtlas& atlas, const std::map<FontId, ImFont*>& fonts);
// After Build, before the RGBA copy: draws them and makes them each
// font's fallback.
void finish_placeholders(ImFontAtlas& atlas, const std::vector<int>& rects);
// Groups and free space of a freshly built atlas.
void start_growth(AtlasBuild& b, const ImFontAtlas& atlas, const FontDefinitions& defs);
// Groups of `used` fonts (or of the default font) take part from now on.
void activate(AtlasBuild& b, const std::vector<ImFont*>& used, const ImFont* default_font);
// Whether a taking part group, or one of `used`, has noted code points to
// look at.
bool growth_pending(const AtlasBuild& b, const std::vector<ImFont*>& used);
// Adds glyphs of noted code points to the groups that take part until
// `budget` has passed; true when the atlas changed.
bool grow(AtlasBuild& b, ImFontAtlas& atlas, std::chrono::milliseconds budget);

}  // namespace toolkit::detail
