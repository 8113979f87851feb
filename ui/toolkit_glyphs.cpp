// Glyphs added to a built font atlas as texts come: the code points noted by
// fonts::note_text are rasterised from the family's own faces or the
// installed fallback fonts into the free rows of the atlas texture, which
// grows in height when they are full. ImGui 1.86 knows only whole builds;
// adding to the built atlas costs only the new glyphs.
#include <imgui_internal.h>
#include <stb/stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>

#include "base/dbg_log.hpp"
#include "ui/fonts.hpp"
#include "ui/toolkit_detail.hpp"

namespace toolkit::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Heights beyond this are not asked of the GPU: what would need more
// shows the placeholder.
constexpr int kMaxTexHeight = 8192;

// Parsed faces by their bytes, for the run.
stbtt_fontinfo* face_info(const FontFace& f) {
    // Entries are keyed by the address of the face's bytes and its index in a collection, so faces
    // that share one buffer share one parsed info, kept until the program ends. A face that fails
    // to parse keeps a null entry, so it is tried only once and every later call returns null for
    // it.
    static std::map<std::pair<const unsigned char*, int>, std::unique_ptr<stbtt_fontinfo>> faces;
    auto [it, fresh] = faces.try_emplace({f.bytes.data(), f.index});
    if (fresh) {
        const int offset = stbtt_GetFontOffsetForIndex(f.bytes.data(), f.index);
        auto info = std::make_unique<stbtt_fontinfo>();
        // A negative offset, as for an index the collection lacks, or one past the end of the
        // bytes leaves the entry null instead of being handed to stbtt_InitFont.
        if (offset >= 0 && std::size_t(offset) < f.bytes.size() && stbtt_InitFont(info.get(), f.bytes.data(), offset))
            it->second = std::move(info);
    }
    return it->second.get();
}

// The glyph stays last: ImFont::BuildLookupTable adds the tab glyph at the
// end unless it is there already.
void keep_tab_last(ImFont& f) {
    const int n = f.Glyphs.Size;
    // AddGlyph appends, so a tab that was last now sits just before the new glyph; swapping puts
    // it back at the end.
    if (n >= 2 && f.Glyphs[n - 2].Codepoint == '\t') std::swap(f.Glyphs[n - 2], f.Glyphs[n - 1]);
}

// Doubles the texture's height, keeping its pixels; every glyph's texture
// coordinates follow.
bool grow_texture(ImFontAtlas& a) {
    // Height doubles each call, e.g. 2048 to 4096, then 8192; at 8192 the next doubling is
    // refused. It is also refused when there are no alpha pixels to extend.
    const int w = a.TexWidth, h = a.TexHeight, nh = h * 2;
    if (nh > kMaxTexHeight || !a.TexPixelsAlpha8) return false;
    auto* px = static_cast<unsigned char*>(IM_ALLOC(std::size_t(w) * nh));
    std::memcpy(px, a.TexPixelsAlpha8, std::size_t(w) * h);
    std::memset(px + std::size_t(w) * h, 0, std::size_t(w) * (nh - h));
    IM_FREE(a.TexPixelsAlpha8);
    a.TexPixelsAlpha8 = px;
    // An RGBA copy made from the old pixels would be stale.
    if (a.TexPixelsRGBA32) {
        IM_FREE(a.TexPixelsRGBA32);
        a.TexPixelsRGBA32 = nullptr;
    }
    // V coordinates are fractions of the height, so they scale by h / nh: a glyph at V 0.8 of 2048
    // rows (row 1638) becomes 0.4 of 4096, the same row. U stays because the width does not
    // change.
    const float r = float(h) / float(nh);
    for (ImFont* f : a.Fonts)
        for (ImFontGlyph& g : f->Glyphs) {
            g.V0 *= r;
            g.V1 *= r;
        }
    a.TexHeight = nh;
    // Every build record of this atlas is marked, so the next take_atlas_damage reports that the
    // whole texture needs uploading.
    for (auto& [atlas, b] : atlas_builds())
        if (atlas == &a) b.resized = true;
    a.TexUvScale = ImVec2(1.0f / float(w), 1.0f / float(nh));
    // The white pixel and line UVs live in the same normalised space and are rescaled the same
    // way.
    a.TexUvWhitePixel.y *= r;
    for (ImVec4& l : a.TexUvLines) {
        l.y *= r;
        l.w *= r;
    }
    return true;
}

// A place for a w x h bitmap in the free rows; false when the texture
// cannot grow any more.
bool pack(AtlasBuild& b, ImFontAtlas& a, int w, int h, int& x, int& y) {
    const int pad = a.TexGlyphPadding;
    // A bitmap wider than the texture less padding on both sides fits in no row, however tall the
    // texture grows.
    if (w + 2 * pad > a.TexWidth) return false;
    // Rows are shelves: when the bitmap does not fit to the right, packing moves below the tallest
    // bitmap of the row. With width 512, padding 1 and pack_x 500, a 20-pixel glyph (521 > 512)
    // starts a new row at x = 1.
    if (b.pack_x + w + pad > a.TexWidth) {
        b.pack_y += b.row_h;
        b.pack_x = pad;
        b.row_h = 0;
    }
    // The texture may double several times for one tall bitmap; a refused doubling ends packing.
    while (b.pack_y + h + pad > a.TexHeight)
        if (!grow_texture(a)) return false;
    x = b.pack_x;
    y = b.pack_y;
    b.pack_x += w + pad;
    // row_h includes the padding, so the next row starts clear of this one.
    b.row_h = std::max(b.row_h, h + pad);
    return true;
}

void add_code_point(AtlasBuild& b, ImFontAtlas& a, GlyphGroup& g, ImWchar c, std::set<ImFont*>& touched) {
    std::vector<ImFont*> lacking;
    for (ImFont* f : g.fonts)
        if (!f->FindGlyphNoFallback(c)) lacking.push_back(f);
    if (lacking.empty()) return;
    stbtt_fontinfo* info = nullptr;
    int glyph = 0;
    float scale = 0.0f;
    // Sources are tried in order, the family's own faces before the installed fallbacks, and the
    // first face that maps the code point supplies it for every lacking font.
    for (const auto& s : g.sources) {
        stbtt_fontinfo* i = face_info(s.face);
        if (!i) continue;
        // Glyph index 0 is the face's missing-glyph outline, so it counts as absent.
        if (const int gi = stbtt_FindGlyphIndex(i, int(c)); gi != 0) {
            info = i;
            glyph = gi;
            // Scripts whose faces reserve much room for marks (Thai) would
            // come out small if scaled to their pixel height.
            scale = s.by_em && g.em_px > 0 ? stbtt_ScaleForMappingEmToPixels(i, g.em_px)
                                           : stbtt_ScaleForPixelHeight(i, g.size * s.scale);
            break;
        }
    }
    if (!info) return;  // no installed font has it: the placeholder shows

    // As ImGui's own build places a merged face: on the first face's
    // baseline, advance on whole pixels.
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    stbtt_GetGlyphBitmapBoxSubpixel(info, glyph, scale, scale, 0, 0, &x0, &y0, &x1, &y1);
    int advance = 0, lsb = 0;
    stbtt_GetGlyphHMetrics(info, glyph, &advance, &lsb);
    // Blank glyphs such as spaces have an empty box: no pixels are packed and the UVs stay zero,
    // but the glyph is still added so that it advances.
    const int w = x1 - x0, h = y1 - y0;
    ImVec2 uv0(0, 0), uv1(0, 0);
    if (w > 0 && h > 0) {
        int x = 0, y = 0;
        // The code point stays missing from the lacking fonts, and grow sees full and stops every
        // group.
        if (!pack(b, a, w, h, x, y)) {
            b.full = true;
            dbg_logf("font atlas full at {} x {}; further characters show the placeholder", a.TexWidth, a.TexHeight);
            return;
        }
        // stb draws straight into the alpha texture at the packed place, with the texture width as
        // the row stride.
        stbtt_MakeGlyphBitmapSubpixel(info, a.TexPixelsAlpha8 + std::size_t(y) * a.TexWidth + x, w, h, a.TexWidth,
                                      scale, scale, 0, 0, glyph);
        // An empty band (y1 <= y0, as after take_atlas_damage clears both to zero) first moves y0
        // to this glyph, so a glyph at y 300 and 12 high gives 300 to 312, not 0 to 312.
        if (b.dirty_y1 <= b.dirty_y0) b.dirty_y0 = y;
        b.dirty_y0 = std::min(b.dirty_y0, y);
        b.dirty_y1 = std::max(b.dirty_y1, y + h);
        // UVs use the height after any growth in pack; later doublings rescale them in
        // grow_texture.
        uv0 = ImVec2(float(x) / float(a.TexWidth), float(y) / float(a.TexHeight));
        uv1 = ImVec2(float(x + w) / float(a.TexWidth), float(y + h) / float(a.TexHeight));
    }
    ImFontConfig cfg;
    cfg.PixelSnapH = true;
    for (ImFont* f : lacking) {
        // Each font's own rounded ascent is added, because glyph Y is measured from the top of the
        // line while stb's box is measured from the baseline; fonts of one group may differ in
        // ascent.
        const float off_y = std::floor(f->Ascent + 0.5f);
        f->AddGlyph(&cfg, c, float(x0), float(y0) + off_y, float(x1), float(y1) + off_y, uv0.x, uv0.y, uv1.x, uv1.y,
                    scale * float(advance));
        keep_tab_last(*f);
        // Collected so that grow rebuilds each font's lookup table once per call, not once per
        // glyph.
        touched.insert(f);
    }
}

}  // namespace

std::mutex& atlas_mutex() {
    static std::mutex mu;
    return mu;
}

std::map<const ImFontAtlas*, AtlasBuild>& atlas_builds() {
    static std::map<const ImFontAtlas*, AtlasBuild> builds;
    return builds;
}

std::vector<int> add_placeholders(ImFontAtlas& atlas, const std::map<FontId, ImFont*>& fonts) {
    std::vector<int> rects;
    std::set<ImFont*> seen;
    for (const auto& [id, f] : fonts) {
        // Several FontIds can share one ImFont; each font gets a single placeholder rect.
        if (!seen.insert(f).second) continue;
        const float s = id.size;
        // At size 16: width 8, height round(9.92) = 10, advance 8 + 3 = 11 and x offset round(1.6)
        // = 2. The minimums keep small sizes visible: size 4 gives 3 by 4.
        const int w = std::max(3, int(std::lround(s * 0.5f)));
        const int h = std::max(4, int(std::lround(s * 0.62f)));
        const float advance = float(w + std::max(2, int(std::lround(s * 0.2f))));
        rects.push_back(atlas.AddCustomRectFontGlyph(f, fonts::kPlaceholder, w, h, advance,
                                                     ImVec2(std::round(s * 0.1f), 0)));
    }
    // Rect indices in font order, for finish_placeholders to find the packed places after Build.
    return rects;
}

void finish_placeholders(ImFontAtlas& atlas, const std::vector<int>& rects) {
    for (int id : rects) {
        const ImFontAtlasCustomRect* r = atlas.GetCustomRectByIndex(id);
        if (!r || !r->IsPacked() || !r->Font || !atlas.TexPixelsAlpha8) continue;
        // An outlined box standing on the baseline.
        for (int y = 0; y < r->Height; ++y)
            for (int x = 0; x < r->Width; ++x) {
                const bool edge = x == 0 || y == 0 || x == r->Width - 1 || y == r->Height - 1;
                // Border pixels are fully opaque and the inside clear, drawing a one-pixel
                // outline.
                atlas.TexPixelsAlpha8[std::size_t(r->Y + y) * atlas.TexWidth + r->X + x] = edge ? 0xFF : 0x00;
            }
        ImFont* f = r->Font;
        for (ImFontGlyph& g : f->Glyphs)
            if (g.Codepoint == fonts::kPlaceholder) {
                // Its Y is moved so the box's bottom sits on the rounded ascent, which is the
                // baseline: ascent 12.6 and height 10 give Y0 3, Y1 13.
                const float base = std::floor(f->Ascent + 0.5f);
                g.Y0 = base - float(r->Height);
                g.Y1 = base;
            }
        f->FallbackChar = fonts::kPlaceholder;
        // Rebuilding the lookup table after setting FallbackChar makes the placeholder the glyph
        // shown for code points the font lacks.
        f->BuildLookupTable();
    }
}

void start_growth(AtlasBuild& b, const ImFontAtlas& atlas, const FontDefinitions& defs) {
    // Groups are rebuilt from scratch for the fresh build; full is cleared because the new texture
    // has room again.
    b.groups.clear();
    b.full = false;
    std::map<std::pair<FontFamily, float>, std::size_t> by_size;
    for (const auto& [id, font] : b.fonts) {
        auto fam = defs.families.find(id.family);
        // A FontId with an unknown family is grouped as the proportional family.
        if (fam == defs.families.end()) fam = defs.families.find(FontFamily::proportional());
        if (fam == defs.families.end() || fam->second.empty()) continue;
        auto fb = defs.fallbacks.find(fam->first);
        // A family without fallbacks gets no group, so its fonts never grow.
        if (fb == defs.fallbacks.end() || fb->second.empty()) continue;
        // Sizes that take the display ranges show only the program's texts.
        auto first = defs.font_data.find(fam->second.front());
        if (first == defs.font_data.end()) continue;
        const FontData& d0 = first->second;
        if (!d0.display_ranges.empty() && id.size >= d0.display_from) continue;

        // One group per family and size; a new group's index is the group count before it is
        // pushed.
        auto [it, fresh] = by_size.try_emplace({fam->first, id.size}, b.groups.size());
        if (fresh) {
            GlyphGroup g;
            g.size = id.size;
            for (const std::string& name : fam->second) {
                auto d = defs.font_data.find(name);
                // The built-in default face and faces without regular bytes are not used as
                // sources.
                if (d == defs.font_data.end() || d->second.builtin_default || d->second.regular.empty()) continue;
                g.sources.push_back({FontFace{d->second.regular, d->second.index}, d->second.scale});
            }
            // Fallbacks come after the family's own faces, so the family's faces win when both
            // have a glyph.
            for (const FontFace& f : fb->second) g.sources.push_back({f, 1.0f, true});
            // em_px is pixels per em for the first face: the pixel-height scale over the scale of
            // one em to one pixel, e.g. 16 px for a face 1.2 em tall gives about 13.3. When the
            // first source is a fallback it stays 0 and fallbacks are sized to pixel height.
            if (!g.sources.empty() && !g.sources.front().by_em)
                if (stbtt_fontinfo* i = face_info(g.sources.front().face))
                    g.em_px = stbtt_ScaleForPixelHeight(i, g.size * g.sources.front().scale) /
                              stbtt_ScaleForMappingEmToPixels(i, 1.0f);
            b.groups.push_back(std::move(g));
        }
        auto& fonts = b.groups[it->second].fonts;
        if (std::find(fonts.begin(), fonts.end(), font) == fonts.end()) fonts.push_back(font);
    }

    // Free rows start below everything the build packed.
    int used = 0;
    // used ends as the lowest pixel row covered by any glyph or packed custom rect of the build.
    for (const ImFont* f : atlas.Fonts)
        for (const ImFontGlyph& g : f->Glyphs) used = std::max(used, int(std::ceil(g.V1 * float(atlas.TexHeight))));
    for (const ImFontAtlasCustomRect& r : atlas.CustomRects)
        if (r.IsPacked()) used = std::max(used, int(r.Y + r.Height));
    b.pack_x = atlas.TexGlyphPadding;
    b.pack_y = used + atlas.TexGlyphPadding;
    b.row_h = 0;
}

void activate(AtlasBuild& b, const std::vector<ImFont*>& used, const ImFont* default_font) {
    for (GlyphGroup& g : b.groups)
        for (const ImFont* f : g.fonts)
            if (f == default_font || std::find(used.begin(), used.end(), f) != used.end()) g.active = true;
}

bool growth_pending(const AtlasBuild& b, const std::vector<ImFont*>& used) {
    if (b.full) return false;
    const std::size_t noted = fonts::noted_count();
    for (const GlyphGroup& g : b.groups) {
        // taken below noted_count means code points were noted since the group last looked.
        if (g.taken >= noted) continue;
        if (g.active) return true;
        // An inactive group counts when one of its fonts is in use, since activate will switch it
        // on.
        for (const ImFont* f : g.fonts)
            if (std::find(used.begin(), used.end(), f) != used.end()) return true;
    }
    return false;
}

bool grow(AtlasBuild& b, ImFontAtlas& atlas, std::chrono::milliseconds budget) {
    const std::size_t noted = fonts::noted_count();
    if (b.full) {
        // Once full, every group is marked as having seen all noted code points, so growth_pending
        // stays false.
        for (GlyphGroup& g : b.groups) g.taken = noted;
        return false;
    }
    const auto start = Clock::now();
    std::set<ImFont*> touched;
    bool spent = false;
    for (GlyphGroup& g : b.groups) {
        // Groups after the one that spent the budget are skipped; their taken counts let a later
        // call resume where they stopped.
        if (!g.active || g.taken >= noted || spent || b.full) continue;
        for (ImWchar c : fonts::noted_since(g.taken)) {
            add_code_point(b, atlas, g, c, touched);
            // The code point that failed is not counted as taken.
            if (b.full) break;
            ++g.taken;
            // The clock is checked after each code point, so each call adds at least one even with
            // a zero budget.
            if (Clock::now() - start >= budget) {
                spent = true;
                break;
            }
        }
    }
    if (b.full) {
        for (GlyphGroup& g : b.groups) g.taken = noted;
    }
    for (ImFont* f : touched) f->BuildLookupTable();
    return !touched.empty();
}

}  // namespace toolkit::detail

namespace toolkit {

AtlasDamage take_atlas_damage() {
    // Without a current context, or for an atlas with no build record, an empty AtlasDamage is
    // returned.
    if (!ImGui::GetCurrentContext()) return {};
    std::lock_guard lock(detail::atlas_mutex());
    auto it = detail::atlas_builds().find(ImGui::GetIO().Fonts);
    if (it == detail::atlas_builds().end()) return {};
    detail::AtlasBuild& b = it->second;
    // Damage is handed over once: resized and the dirty band are cleared, so a second call reports
    // nothing until the atlas changes again.
    AtlasDamage d{b.resized, b.dirty_y0, b.dirty_y1};
    b.resized = false;
    b.dirty_y0 = b.dirty_y1 = 0;
    return d;
}

std::size_t font_atlas_bytes() {
    if (!ImGui::GetCurrentContext()) return 0;
    const ImFontAtlas& a = *ImGui::GetIO().Fonts;
    const std::size_t px = std::size_t(a.TexWidth) * std::size_t(a.TexHeight);
    std::size_t n = 0;
    // Capacities, not sizes, are counted for the glyph tables, and each pixel copy counts only
    // while it exists.
    if (a.TexPixelsRGBA32) n += px * 4;
    if (a.TexPixelsAlpha8) n += px;
    for (const ImFont* f : a.Fonts)
        n += std::size_t(f->Glyphs.Capacity) * sizeof(ImFontGlyph) +
             std::size_t(f->IndexLookup.Capacity) * sizeof(ImWchar) +
             std::size_t(f->IndexAdvanceX.Capacity) * sizeof(float);
    return n;
}

}  // namespace toolkit
