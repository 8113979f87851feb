// Showing only frames whose picture changed, and the frame rate's ceiling.
#include <atomic>
#include <cstring>

#include "ui/toolkit.hpp"

namespace toolkit {

namespace {

// This counts atlas uploads. It is fed into the frame image so that new texture contents force a
// present even when the draw data is identical.
std::atomic<std::uint64_t> g_texture_uploads{0};

template <class T>
void put(std::vector<unsigned char>& out, const T& v) {
    // This copies the object's raw bytes, including any padding, which is why commands are fed
    // field by field.
    const auto* p = reinterpret_cast<const unsigned char*>(&v);
    out.insert(out.end(), p, p + sizeof(T));
}

void put_bytes(std::vector<unsigned char>& out, const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    out.insert(out.end(), p, p + n);
}

// The vertex buffer is copied as raw bytes, so this check confirms ImDrawVert has no padding.
static_assert(sizeof(ImDrawVert) == sizeof(ImVec2) * 2 + sizeof(ImU32), "vertices are copied whole");

}  // namespace

void note_texture_upload() { g_texture_uploads.fetch_add(1, std::memory_order_relaxed); }
std::uint64_t texture_uploads() { return g_texture_uploads.load(std::memory_order_relaxed); }

bool PresentCheck::needs_present(const ImDrawData& data, Color32 clear) {
    // Every field the renderer reads; commands field by field (they have
    // padding), vertices and indices whole.
    next_.clear();
    put(next_, clear);
    put(next_, texture_uploads());
    put(next_, data.DisplayPos);
    put(next_, data.DisplaySize);
    put(next_, data.FramebufferScale);
    put(next_, data.CmdListsCount);
    for (int i = 0; i < data.CmdListsCount; ++i) {
        const ImDrawList& list = *data.CmdLists[i];
        put(next_, list.VtxBuffer.Size);
        put(next_, list.IdxBuffer.Size);
        put(next_, list.CmdBuffer.Size);
        put_bytes(next_, list.VtxBuffer.Data, std::size_t(list.VtxBuffer.Size) * sizeof(ImDrawVert));
        put_bytes(next_, list.IdxBuffer.Data, std::size_t(list.IdxBuffer.Size) * sizeof(ImDrawIdx));
        for (const ImDrawCmd& c : list.CmdBuffer) {
            put(next_, c.ClipRect);
            put(next_, c.TextureId);
            put(next_, c.VtxOffset);
            put(next_, c.IdxOffset);
            put(next_, c.ElemCount);
            put(next_, c.UserCallback);
            put(next_, c.UserCallbackData);
        }
    }
    // damaged_ forces exactly one present. The swap keeps the shown image and turns the old one
    // into next frame's scratch buffer.
    const bool changed = damaged_ || next_ != shown_;
    damaged_ = false;
    if (changed) shown_.swap(next_);
    return changed;
}

FramePacer::Clock::duration FramePacer::wait(Clock::time_point now) const {
    // Before any frame has been recorded there is no wait.
    if (!last_) return Clock::duration::zero();
    const auto next = *last_ + interval_;
    // Example: with an interval of 16 ms, the last frame at t and now at t + 10 ms, the wait is 6
    // ms. A time already past gives zero.
    return next > now ? next - now : Clock::duration::zero();
}

}  // namespace toolkit
