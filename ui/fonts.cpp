#include "ui/fonts.hpp"

#include <fcntl.h>
#include <imgui_internal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <unordered_set>

// Symbols assembled from the font files (see CMakeLists.txt).
#define TORVANEL_FONT(sym)                                                  \
    extern "C" const unsigned char torvanel_font_##sym[];                   \
    extern "C" const unsigned char torvanel_font_##sym##_end[];             \
    std::span<const unsigned char> fonts::sym() {                           \
        return {torvanel_font_##sym, std::size_t(torvanel_font_##sym##_end - torvanel_font_##sym)}; \
    }

TORVANEL_FONT(inter_regular)
TORVANEL_FONT(inter_bold)
TORVANEL_FONT(inter_italic)
TORVANEL_FONT(jetbrains_mono_regular)
TORVANEL_FONT(jetbrains_mono_bold)
TORVANEL_FONT(phosphor)
TORVANEL_FONT(symbols)

namespace fonts {

namespace {

// Every icon the program draws, by code point of the icon font.
constexpr std::array<ImWchar, 16> kIcons = {
    0xE138,  // caret-left
    0xE13A,  // caret-right
    0xE1CA,  // copy
    0xE220,  // eye
    0xE230,  // file-text
    0xE236,  // file-plus
    0xE256,  // folder-open
    0xE2CE,  // info
    0xE30C,  // funnel
    0xE30E,  // magnifying-glass-minus
    0xE310,  // magnifying-glass-plus
    0xE330,  // moon
    0xE40A,  // seal-check
    0xE472,  // sun
    0xE67C,  // tree-structure
    0xEAF0,  // export
};

}  // namespace

std::vector<ImWchar> text_ranges() {
    return {
        0x0020, 0x024F,  // Basic Latin, Latin-1, Latin Extended-A and -B
        0x02B0, 0x02FF,  // spacing modifier letters
        0x0370, 0x03FF,  // Greek and Coptic
        0x0400, 0x04FF,  // Cyrillic
        0x1E00, 0x1EFF,  // Latin Extended Additional
        0x2000, 0x206F,  // general punctuation (… · – —)
        0x20A0, 0x20CF,  // currency signs
        0x2100, 0x214F,  // letterlike symbols
        0x2190, 0x21FF,  // arrows (← →)
        0x2212, 0x2212,  // minus sign
        0x25A0, 0x25FF,  // geometric shapes (● ○ ▲ ▶ ▼)
        0x26A0, 0x26A0,  // warning sign
        0xFFFD, 0xFFFD,  // replacement character
        0,
    };
}

std::vector<ImWchar> display_ranges() {
    return {
        0x0020, 0x024F,  // Basic Latin, Latin-1, Latin Extended-A and -B
        0x2000, 0x206F,  // general punctuation
        0x2190, 0x21FF,  // arrows
        0x2212, 0x2212,  // minus sign
        0x25A0, 0x25FF,  // geometric shapes
        0x26A0, 0x26A0,  // warning sign
        0xFFFD, 0xFFFD,  // replacement character
        0,
    };
}

std::vector<ImWchar> icon_ranges() {
    std::vector<ImWchar> r;
    for (ImWchar c : kIcons) {
        r.push_back(c);
        r.push_back(c);
    }
    r.push_back(0);
    return r;
}

std::vector<ImWchar> symbol_ranges() {
    return {
        0x2190, 0x2193,  // arrows
        0x25B2, 0x25B2, 0x25B6, 0x25B6, 0x25BC, 0x25BE,  // triangles (▲ ▶ ▼ ▾)
        0x25CB, 0x25CB, 0x25CF, 0x25D0,  // circles (○ ● ◐)
        0x26A0, 0x26A0,  // warning sign
        0x2714, 0x2715,  // check mark, multiplication x (✔ ✕)
        0,
    };
}

std::span<const ImWchar> icon_code_points() { return kIcons; }

namespace {

// The whole file mapped read-only for the run; empty when it cannot be.
std::span<const unsigned char> map_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {};
    struct stat st {};
    void* p = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        p = ::mmap(nullptr, std::size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return {};
    return {static_cast<const unsigned char*>(p), std::size_t(st.st_size)};
}

constexpr const char* kNoto = "/usr/share/fonts/truetype/noto/";
constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/";

// The Regular faces of one Noto family kind ("NotoSans", "NotoSerif") for
// single scripts, by file name.
std::vector<std::string> noto_scripts(std::string_view prefix) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(kNoto, ec)) {
        const std::string name = e.path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with("-Regular.ttf")) continue;
        const std::string_view script = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 12);
        // The family's own Latin face, the interface and display cuts, and
        // the symbol faces placed later.
        if (script.empty() || script.ends_with("UI") || script.find("Display") != std::string_view::npos ||
            script.find("Mono") != std::string_view::npos || script.find("Unjoined") != std::string_view::npos ||
            script == "Math" || script.starts_with("Symbols"))
            continue;
        out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<SystemFace> load_faces(bool monospace) {
    std::vector<std::pair<std::string, int>> files;
    if (monospace) files.emplace_back(std::string(kDejaVu) + "DejaVuSansMono.ttf", 0);
    files.emplace_back(std::string(kNoto) + "NotoSans-Regular.ttf", 0);
    for (auto& f : noto_scripts("NotoSans")) files.emplace_back(std::move(f), 0);
    for (auto& f : noto_scripts("NotoSerif")) files.emplace_back(std::move(f), 0);
    files.emplace_back(std::string(kDejaVu) + "DejaVuSans.ttf", 0);
    for (const char* f : {"NotoSansMath-Regular.ttf", "NotoSansSymbols-Regular.ttf", "NotoSansSymbols2-Regular.ttf"})
        files.emplace_back(std::string(kNoto) + f, 0);
    // Chinese, Japanese and Korean: the first face of the collection.
    files.emplace_back("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 0);

    std::vector<SystemFace> out;
    for (auto& [path, index] : files) {
        auto bytes = map_file(path);
        if (!bytes.empty()) out.push_back(SystemFace{std::move(path), bytes, index});
    }
    return out;
}

// Code points noted for the atlas, in the order first seen.
struct Noted {
    std::mutex mu;
    std::vector<ImWchar> order;
    std::unordered_set<ImWchar> seen;
};

Noted& noted() {
    static Noted n;
    return n;
}

}  // namespace

std::span<const SystemFace> fallback_faces(bool monospace) {
    static const std::vector<SystemFace> prop = load_faces(false);
    static const std::vector<SystemFace> mono = load_faces(true);
    return monospace ? mono : prop;
}

void note_text(std::string_view utf8) {
    const char* p = utf8.data();
    const char* end = p + utf8.size();
    // ASCII is in every font; most texts hold little else.
    while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
    if (p == end) return;
    Noted& n = noted();
    std::lock_guard lock(n.mu);
    while (p < end) {
        unsigned int c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
            ++p;
            continue;
        }
        // The toolkit's own decoder: the code points it will look up.
        p += ImTextCharFromUtf8(&c, p, end);
        if (c < 0xA0 || c > 0xFFFF || (c >= 0xD800 && c <= 0xDFFF)) continue;
        if (n.seen.insert(ImWchar(c)).second) n.order.push_back(ImWchar(c));
    }
}

std::vector<ImWchar> noted_since(std::size_t from) {
    Noted& n = noted();
    std::lock_guard lock(n.mu);
    if (from >= n.order.size()) return {};
    return {n.order.begin() + std::ptrdiff_t(from), n.order.end()};
}

std::size_t noted_count() {
    Noted& n = noted();
    std::lock_guard lock(n.mu);
    return n.order.size();
}

}  // namespace fonts
