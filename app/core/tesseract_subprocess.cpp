#include "app/core/tesseract_subprocess.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <algorithm>

#include "base/dbg_log.hpp"
#include "base/fd.hpp"
#include "base/pixel_buffer.hpp"
#include "app/core/image_io.hpp"
#include "base/temp_files.hpp"
#include "app/core/tesseract_bundle.hpp"
#include "base/text_util.hpp"

namespace tesseract_subprocess {

namespace {
bool user_set(const char* name) { return std::getenv(name) != nullptr; }
}  // namespace

std::map<std::string, std::string> omp_settings() {
    std::map<std::string, std::string> env;
    const bool threads_set = user_set("OMP_THREAD_LIMIT") || user_set("OMP_NUM_THREADS");
    if (!threads_set) env["OMP_THREAD_LIMIT"] = "1";
    const bool waiting_set = user_set("OMP_WAIT_POLICY") || user_set("GOMP_SPINCOUNT");
    if (threads_set && !waiting_set) env["GOMP_SPINCOUNT"] = "10000";
    return env;
}

Result<process::Output> run_engine(const std::filesystem::path& exe, const std::vector<std::string>& args) {
    process::Options opts;
    // Every candidate is a concrete path (the bare name was resolved through
    // PATH by discovery); a relative one means the working folder.
    opts.search_path = false;
    opts.env_overrides = omp_settings();
    return process::run(exe.string(), args, opts);
}

// ---------------------------------------------------------------------------
// Text helpers

namespace {

// Byte length of a Unicode white-space character starting at s[i], or 0.
size_t ws_at(std::string_view s, size_t i) {
    const char c = s[i];
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    const auto b = static_cast<unsigned char>(c);
    if (b < 0xC2) return 0;
    static constexpr std::string_view multi[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
        "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
        "\xE3\x80\x80"};
    for (auto m : multi)
        if (s.substr(i, m.size()) == m) return m.size();
    return 0;
}

// Pieces of `s` between runs of white space; at most `limit` pieces.
std::vector<std::string_view> split_ws(std::string_view s, size_t limit = std::numeric_limits<size_t>::max()) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size() && out.size() < limit) {
        while (i < s.size()) {
            const size_t n = ws_at(s, i);
            if (!n) break;
            i += n;
        }
        if (i >= s.size()) break;
        const size_t start = i;
        while (i < s.size() && !ws_at(s, i)) ++i;
        out.push_back(s.substr(start, i - start));
    }
    return out;
}

// Lines split at line feeds, a carriage return before the feed removed.
std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < s.size()) {
        size_t nl = s.find('\n', start);
        const size_t end = nl == std::string_view::npos ? s.size() : nl;
        std::string_view line = s.substr(start, end - start);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A list of texts as the debug log shows it: ["eng", "deu"].
std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t k = 0; k < items.size(); ++k) {
        if (k) out += ", ";
        out += '"';
        for (const char c : items[k]) {
            const auto b = static_cast<unsigned char>(c);
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\0': out += "\\0"; break;
                default:
                    if (b < 0x20 || b == 0x7F) out += fmt::format("\\u{{{:x}}}", b);
                    else out += c;
            }
        }
        out += '"';
    }
    return out + "]";
}

// The parent folder as the engine search sees it: "tesseract" has the
// empty parent (the working folder), "/" and "" have none.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& p) {
    std::string s = p.native();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (s.empty() || s == "/") return std::nullopt;
    return std::filesystem::path(s).parent_path();
}

bool is_dir(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_directory(p, ec);
}

std::optional<std::filesystem::path> tessdata_beside(const std::filesystem::path& exe) {
    const auto parent = parent_of(exe);
    if (!parent) return std::nullopt;
    if (auto d = *parent / "tessdata"; is_dir(d)) return d;
    const auto grand = parent_of(*parent);
    if (!grand) return std::nullopt;
    if (auto d = *grand / "tessdata"; is_dir(d)) return d;
    return std::nullopt;
}

// One informational run of the engine (--version, --list-langs): its
// standard output, else its standard error, as text.
Result<std::string> engine_info(const std::filesystem::path& exe, const std::string& flag) {
    const std::string shown = text_util::display(exe);
    auto out = run_engine(exe, {flag});
    if (!out) return std::unexpected(std::move(out.error()).context(fmt::format("run {} {}", shown, flag)));
    if (!out->status.success()) return fail("{} {} failed", shown, flag);
    return text_util::utf8_lossy(out->out.empty() ? out->err : out->out);
}

}  // namespace

// ---------------------------------------------------------------------------
// Discovery

std::string version_from_output(std::string_view text) {
    const auto lines = split_lines(text);
    const std::string_view first = lines.empty() ? std::string_view{} : lines.front();
    const auto words = split_ws(text_util::trim(first), 2);
    if (words.size() < 2) return "unknown";
    std::string_view v = words[1];
    while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
    // Nothing but "v"s: the word itself is all there is to show.
    return std::string(v.empty() ? words[1] : v);
}

std::vector<std::string> languages_from_output(std::string_view text) {
    std::vector<std::string> langs;
    for (auto line : split_lines(text)) {
        line = text_util::trim(line);
        if (line.empty() || starts_with(line, "List of") || line.find(' ') != std::string_view::npos) continue;
        bool seen = false;
        for (const auto& l : langs) seen = seen || l == line;
        if (!seen) langs.emplace_back(line);
    }
    return langs;
}

std::optional<std::filesystem::path> tessdata_from_list_heading(std::string_view text) {
    static constexpr std::string_view head = "List of available languages in \"";
    for (auto line : split_lines(text)) {
        line = text_util::trim(line);
        if (!starts_with(line, head)) continue;
        const std::string_view rest = line.substr(head.size());
        const size_t close = rest.rfind('"');
        if (close == std::string_view::npos || close == 0) return std::nullopt;
        std::string dir(rest.substr(0, close));
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        return std::filesystem::path(dir);
    }
    return std::nullopt;
}

}  // namespace tesseract_subprocess

Result<TesseractSubprocess> TesseractSubprocess::try_at(const std::filesystem::path& candidate) {
    using namespace tesseract_subprocess;
    auto version_text = engine_info(candidate, "--version");
    if (!version_text) return std::unexpected(std::move(version_text.error()));

    // The language list also names the engine's own model folder, which is
    // where a distribution install keeps it (nowhere near the executable).
    auto langs_text = engine_info(candidate, "--list-langs");
    std::optional<std::filesystem::path> tessdata = tessdata_beside(candidate);
    if (!tessdata && langs_text) {
        if (auto named = tessdata_from_list_heading(*langs_text); named && is_dir(*named)) tessdata = *named;
    }
    if (!tessdata)
        return fail("Tesseract found at {} but no tessdata directory beside it", text_util::display(candidate));

    TesseractSubprocess t;
    t.exe_ = candidate;
    t.tessdata_ = std::move(*tessdata);
    t.version_ = version_from_output(*version_text);
    t.name_ = "Tesseract " + t.version_;
    // A failing language list leaves the list empty; the engine still counts.
    if (langs_text) t.languages_ = languages_from_output(*langs_text);
    return t;
}

namespace tesseract_subprocess {

std::optional<EngineDescriptor> discover() {
    if (auto bundle = tesseract_bundle::ensure_extracted(); !bundle)
        dbg_logf("tesseract_bundle::ensure_extracted failed (falling back to system tesseract): {}",
                 bundle.error().full());

    std::vector<std::filesystem::path> candidates;
    std::string v;
    if (text_util::env_unicode("TESSERACT_PATH", v)) candidates.emplace_back(v);
    if (text_util::env_unicode("PROGRAMFILES", v))
        candidates.push_back(std::filesystem::path(v) / "Tesseract-OCR" / "tesseract.exe");
    if (text_util::env_unicode("PROGRAMFILES(X86)", v))
        candidates.push_back(std::filesystem::path(v) / "Tesseract-OCR" / "tesseract.exe");
    {
        std::error_code ec;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec) {
            if (auto dir = parent_of(self)) candidates.push_back(*dir / "tesseract" / "tesseract.exe");
        }
    }
    // The bare name is admitted only through the absolute folders of the
    // executable search path, never from the working folder.
    if (auto found = process::find_on_search_path("tesseract")) candidates.push_back(std::move(*found));

    for (const auto& c : candidates) {
        struct stat st {};
        if (::stat(c.c_str(), &st) != 0) continue;
        auto engine = TesseractSubprocess::try_at(c);
        if (!engine) continue;
        EngineDescriptor d;
        d.name = engine->name();
        d.version = engine->version();
        d.exe_path = engine->exe();
        d.languages.assign(engine->languages().begin(), engine->languages().end());
        d.tessdata = engine->tessdata();
        d.engine = std::make_shared<const TesseractSubprocess>(std::move(*engine));
        return d;
    }
    return std::nullopt;
}

void settle_model_folder(EngineDescriptor& d) {
    if (d.tessdata.empty() || tesseract_bundle::folder_writable(d.tessdata)) return;
    const auto* sub = dynamic_cast<const TesseractSubprocess*>(d.engine.get());
    auto copy = tesseract_bundle::link_engine_copy(d.exe_path, d.tessdata);
    if (!copy) {
        dbg_logf("settle_model_folder failed: {}", copy.error().full());
        return;
    }
    dbg_logf("settle_model_folder: {} is read-only, models from {}", text_util::display(d.tessdata),
             text_util::display(copy->tessdata));
    d.tessdata = copy->tessdata;
    if (sub) d.engine = std::make_shared<const TesseractSubprocess>(sub->with_tessdata(copy->tessdata));
}

// ---------------------------------------------------------------------------
// Recognition run

std::vector<uint8_t> flatten_on_white(std::span<const uint8_t> rgba) {
    const size_t n = rgba.size() / 4;
    std::vector<uint8_t> rgb;
    pixel_buffer::resize(rgb, n * 3);
    const uint8_t* s = rgba.data();
    uint8_t* d = rgb.data();
    for (size_t i = 0; i < n; ++i, s += 4, d += 3) {
        const unsigned a = s[3];
        d[0] = static_cast<uint8_t>(s[0] * a / 255 + 255 - a);
        d[1] = static_cast<uint8_t>(s[1] * a / 255 + 255 - a);
        d[2] = static_cast<uint8_t>(s[2] * a / 255 + 255 - a);
    }
    return rgb;
}

FlatImage flatten_for_engine(std::span<const uint8_t> rgba) {
    const size_t n = rgba.size() / 4;
    FlatImage out;
    out.channels = 1;
    pixel_buffer::resize(out.pixels, n);
    const uint8_t* s = rgba.data();
    size_t i = 0;
    for (; i < n; ++i, s += 4) {
        const unsigned a = s[3];
        const auto r = static_cast<uint8_t>(s[0] * a / 255 + 255 - a);
        const auto g = static_cast<uint8_t>(s[1] * a / 255 + 255 - a);
        const auto b = static_cast<uint8_t>(s[2] * a / 255 + 255 - a);
        if (r != g || g != b) break;
        out.pixels[i] = r;
    }
    if (i == n) return out;
    // A coloured pixel: the grey prefix is widened and the rest flattened as RGB.
    std::vector<uint8_t> rgb;
    pixel_buffer::resize(rgb, n * 3);
    for (size_t k = 0; k < i; ++k) rgb[k * 3] = rgb[k * 3 + 1] = rgb[k * 3 + 2] = out.pixels[k];
    uint8_t* d = rgb.data() + i * 3;
    for (; i < n; ++i, s += 4, d += 3) {
        const unsigned a = s[3];
        d[0] = static_cast<uint8_t>(s[0] * a / 255 + 255 - a);
        d[1] = static_cast<uint8_t>(s[1] * a / 255 + 255 - a);
        d[2] = static_cast<uint8_t>(s[2] * a / 255 + 255 - a);
    }
    out.pixels = std::move(rgb);
    out.channels = 3;
    return out;
}

std::vector<std::string> recognize_args(const std::filesystem::path& input, const std::filesystem::path& out_base,
                                        const std::filesystem::path& tessdata, const RecognizeOptions& o) {
    std::string langs;
    for (const auto& l : o.languages) {
        if (!langs.empty()) langs += '+';
        langs += l;
    }
    if (o.languages.empty()) langs = "eng";
    std::vector<std::string> args = {input.string(),         out_base.string(),       "-l",     langs,
                                     "--psm",                std::to_string(o.psm),   "--oem",  std::to_string(o.oem),
                                     "--dpi",                std::to_string(o.dpi),   "--tessdata-dir", tessdata.string()};
    if (!o.char_whitelist.empty()) {
        args.push_back("-c");
        args.push_back("tessedit_char_whitelist=" + o.char_whitelist);
    }
    if (!o.char_blacklist.empty()) {
        args.push_back("-c");
        args.push_back("tessedit_char_blacklist=" + o.char_blacklist);
    }
    if (!o.user_words_path.empty()) {
        args.push_back("--user-words");
        args.push_back(o.user_words_path);
    }
    if (!o.user_patterns_path.empty()) {
        args.push_back("--user-patterns");
        args.push_back(o.user_patterns_path);
    }
    args.push_back("hocr");
    args.push_back("txt");
    return args;
}

namespace {

// An output file created empty before the engine runs. Its modification time
// is set into the past, so any write or truncation by the engine shows.
struct OutputFile {
    std::filesystem::path path;
    ino_t ino = 0;
    timespec mtime{};

    explicit OutputFile(std::filesystem::path p) : path(std::move(p)) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return;
        timespec times[2];
        times[0].tv_nsec = UTIME_OMIT;
        times[1] = st.st_mtim;
        times[1].tv_sec -= 10;
        if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0) st.st_mtim = times[1];
        ino = st.st_ino;
        mtime = st.st_mtim;
    }

    // Whether the engine wrote it: present, and no longer the untouched
    // empty file made for it.
    bool written() const {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return false;
        return st.st_ino != ino || st.st_size != 0 || st.st_mtim.tv_sec != mtime.tv_sec ||
               st.st_mtim.tv_nsec != mtime.tv_nsec;
    }
};

Result<std::string> read_utf8_file(const std::filesystem::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail_errno(errno, fmt::format("open {}", text_util::display(p)));
    std::string data;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail_errno(err, fmt::format("read {}", text_util::display(p)));
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!text_util::is_valid_utf8(data)) return fail("stream did not contain valid UTF-8");
    return data;
}

bool write_all(int fd, const uint8_t* data, size_t size) {
    const io::Transfer t = io::write_all(fd, data, size);
    if (t.error) errno = t.error;
    return t.error == 0;
}

std::vector<uint8_t> tiff_header(uint32_t width, uint32_t height, uint32_t channels) {
    // Little-endian: the header, one directory of ten entries, the three
    // bits-per-sample values of an RGB image, then the pixels.
    std::vector<uint8_t> h;
    const auto u16 = [&](uint32_t v) {
        h.push_back(static_cast<uint8_t>(v));
        h.push_back(static_cast<uint8_t>(v >> 8));
    };
    const auto u32 = [&](uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    };
    constexpr uint32_t kEntries = 10;
    constexpr uint32_t kDirEnd = 8 + 2 + kEntries * 12 + 4;
    const uint32_t bits_at = kDirEnd;
    const uint32_t pixels_at = kDirEnd + (channels == 3 ? 6 : 0);
    const uint32_t bytes = width * height * channels;
    h.insert(h.end(), {'I', 'I', 42, 0});
    u32(8);
    u16(kEntries);
    const auto entry = [&](uint32_t tag, uint32_t type, uint32_t count, uint32_t value) {
        u16(tag);
        u16(type);
        u32(count);
        if (type == 3 && count == 1) {
            u16(value);
            u16(0);
        } else {
            u32(value);
        }
    };
    constexpr uint32_t kShort = 3, kLong = 4;
    entry(256, kLong, 1, width);                                     // ImageWidth
    entry(257, kLong, 1, height);                                    // ImageLength
    if (channels == 3) entry(258, kShort, 3, bits_at);               // BitsPerSample
    else entry(258, kShort, 1, 8);
    entry(259, kShort, 1, 1);                                        // Compression: none
    entry(262, kShort, 1, channels == 3 ? 2 : 1);                    // RGB, or BlackIsZero
    entry(273, kLong, 1, pixels_at);                                 // StripOffsets
    entry(277, kShort, 1, channels);                                 // SamplesPerPixel
    entry(278, kLong, 1, height);                                    // RowsPerStrip
    entry(279, kLong, 1, bytes);                                     // StripByteCounts
    entry(284, kShort, 1, 1);                                        // PlanarConfiguration: chunky
    u32(0);
    if (channels == 3) {
        u16(8);
        u16(8);
        u16(8);
    }
    return h;
}

Result<void> write_engine_input(const std::filesystem::path& path, uint32_t width, uint32_t height,
                                const FlatImage& flat) {
    if (flat.pixels.size() > std::numeric_limits<uint32_t>::max() - 4096) return fail("image too large for the engine");
    const std::vector<uint8_t> header = tiff_header(width, height, flat.channels);
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail_errno(errno, fmt::format("open {}", text_util::display(path)));
    const bool ok = write_all(fd, header.data(), header.size()) && write_all(fd, flat.pixels.data(), flat.pixels.size());
    const int err = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) return fail_errno(errno, fmt::format("write {}", text_util::display(path)));
    if (!ok) return fail_errno(err, fmt::format("write {}", text_util::display(path)));
    return {};
}

// The colour components of a Huffman-coded JPEG, from its frame header.
std::optional<unsigned> jpeg_components(std::span<const uint8_t> b) {
    if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
    size_t i = 2;
    while (i + 4 <= b.size()) {
        if (b[i] != 0xFF) return std::nullopt;
        const uint8_t m = b[i + 1];
        if (m == 0xFF) {
            ++i;
            continue;
        }
        const size_t len = size_t(b[i + 2]) << 8 | b[i + 3];
        if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
            if (i + 10 > b.size() || len < 8) return std::nullopt;
            return b[i + 9];
        }
        if ((m >= 0xC3 && m <= 0xCF) || m == 0xDA || m == 0xD9) return std::nullopt;
        i += 2 + len;
    }
    return std::nullopt;
}

// The file suffix under which the engine is handed the image's own file,
// when it reads that file to exactly the pixels the run would write: the
// pixels are still those decoded, none is transparent, and the file is a
// JPEG or an 8-bit PNG without palette or alpha whose grey or colour form
// matches the pixels (libjpeg-turbo and libpng decode it on both sides).
std::optional<std::string> engine_reads_as_is(const RgbaImage& image) {
    if (!image.encoded) return std::nullopt;
    const std::span<const uint8_t> b(image.encoded->bytes);
    bool grey = true;
    for (size_t i = 0; i + 3 < image.data.size(); i += 4) {
        if (image.data[i + 3] != 255) return std::nullopt;
        grey = grey && image.data[i] == image.data[i + 1] && image.data[i + 1] == image.data[i + 2];
    }
    // The form the run would write: grey when every pixel is grey.
    const uint32_t channels = grey ? 1 : 3;
    std::optional<std::string> suffix;
    if (const auto comps = jpeg_components(b)) {
        if ((*comps == 1 && channels == 1) || (*comps == 3 && channels == 3)) suffix = ".jpg";
    } else if (b.size() > 26 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0 &&
               std::memcmp(b.data() + 12, "IHDR", 4) == 0 && b[24] == 8) {
        if ((b[25] == 0 && channels == 1) || (b[25] == 2 && channels == 3)) suffix = ".png";
    }
    if (!suffix || engine::pixels_digest(image.data) != image.encoded->pixels_digest) return std::nullopt;
    return suffix;
}

Result<void> write_bytes(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail_errno(errno, fmt::format("open {}", text_util::display(path)));
    const bool ok = write_all(fd, bytes.data(), bytes.size());
    const int err = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) return fail_errno(errno, fmt::format("write {}", text_util::display(path)));
    if (!ok) return fail_errno(err, fmt::format("write {}", text_util::display(path)));
    return {};
}

// The form of the file handed to the engine, by its suffix.
std::string_view input_form(std::string_view suffix) {
    if (suffix == ".jpg") return "JPEG";
    if (suffix == ".png") return "PNG";
    return "TIFF";
}

// "exited with status 1", "ended by signal 9 (SIGKILL)".
std::string ending_text(const process::ExitStatus& st) {
    if (st.exited) return fmt::format("exited with status {}", st.code);
    std::string s = fmt::format("ended by signal {}", st.signal);
    if (const char* abbrev = sigabbrev_np(st.signal)) s += fmt::format(" (SIG{})", abbrev);
    if (st.core_dumped) s += " (core dumped)";
    return s;
}

uint64_t size_on_disk(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

}  // namespace tesseract_subprocess

Result<OcrPageResult> TesseractSubprocess::recognize(const RgbaImage& image, const RecognizeOptions& options) const {
    using namespace tesseract_subprocess;
    const auto started = std::chrono::steady_clock::now();
    dbg_logf("tesseract::recognize start image={}x{} langs={}", image.width, image.height,
             debug_list(options.languages));

    if (image.data.size() / 4 < static_cast<uint64_t>(image.width) * image.height)
        return fail("rgba to rgb conversion produced wrong buffer size");
    // The file's own bytes need no flattening.
    const std::optional<std::string> as_is = engine_reads_as_is(image);
    const FlatImage flat = as_is ? FlatImage{} : flatten_for_engine(image.data);

    // The three files are created exclusively under fresh names before
    // anything is written; a clash moves to the next nanosecond. They hold
    // a copy of evidence and go on every path out of this call.
    const std::string suffix = as_is.value_or(".tif");
    const std::string write_input = fmt::format("write Tesseract input {}", input_form(suffix));
    auto made = temp_files::reserve("torvanel-ocr", {suffix, "-out.hocr", "-out.txt"});
    if (!made) return std::unexpected(std::move(made.error()).context(write_input));
    const temp_files::Scoped reserved(std::move(*made));
    const std::filesystem::path input = reserved->paths[0];
    std::filesystem::path out_base = reserved->stem;
    out_base += "-out";
    const OutputFile hocr(reserved->paths[1]);
    const OutputFile txt(reserved->paths[2]);

    // A private copy of the file's own bytes, else an uncompressed TIFF.
    if (auto w = as_is ? write_bytes(input, image.encoded->bytes) : write_engine_input(input, image.width, image.height, flat); !w)
        return std::unexpected(std::move(w.error()).context(write_input));
    dbg_logf("tesseract::recognize wrote_png path={} bytes={}", text_util::display(input), size_on_disk(input));

    const auto args = recognize_args(input, out_base, tessdata_, options);
    dbg_logf("tesseract::recognize spawning exe={} input={} stem={}", text_util::display(exe_),
             text_util::display(input), text_util::display(out_base));

    auto out = run_engine(exe_, args);
    // Ended early because its work is over: not a fault of the engine.
    if (!out && out.error().outermost() == process::kStoppedText) return std::unexpected(std::move(out.error()));
    if (!out)
        return std::unexpected(
            std::move(out.error()).context(fmt::format("spawn tesseract at {}", text_util::display(exe_))));
    const std::string status = out->status.to_string();
    dbg_logf("tesseract::recognize subprocess_done status={} stdout={} stderr={}", status, out->out.size(),
             out->err.size());
    if (!out->status.success())
        return fail("tesseract {}: {}", ending_text(out->status), text_util::trim(text_util::utf8_lossy(out->err)));

    const bool hocr_written = hocr.written();
    const bool txt_written = txt.written();
    dbg_logf("tesseract::recognize reading hocr={} (exists={}) txt={} (exists={})", text_util::display(hocr.path),
             hocr_written, text_util::display(txt.path), txt_written);

    const auto read_output = [&](const OutputFile& f, bool written, const char* what) -> Result<std::string> {
        Result<std::string> r = written ? read_utf8_file(f.path) : fail("the engine did not write this file");
        if (r) return r;
        return std::unexpected(
            std::move(r.error()).context(fmt::format("read {} output at {}", what, text_util::display(f.path))));
    };
    auto hocr_text = read_output(hocr, hocr_written, "hocr");
    if (!hocr_text) return std::unexpected(std::move(hocr_text.error()));
    auto plain = read_output(txt, txt_written, "txt");
    if (!plain) return std::unexpected(std::move(plain.error()));

    OcrPageResult result;
    result.lines = parse_hocr_lines(*hocr_text);
    float sum = 0.0f;
    for (const auto& l : result.lines) sum += l.confidence;
    result.mean_confidence = result.lines.empty() ? 0.0f : sum / static_cast<float>(result.lines.size());
    result.plain_text = std::move(*plain);
    result.engine = "tesseract";
    result.elapsed_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    return result;
}

// ---------------------------------------------------------------------------
// hOCR

namespace tesseract_subprocess {

namespace {

constexpr std::string_view kLine = "class='ocr_line'";
constexpr std::string_view kWord = "class='ocrx_word'";
constexpr std::string_view kSpanOpen = "<span";
constexpr std::string_view kSpanClose = "</span>";
constexpr size_t npos = std::string_view::npos;

// Forward search for one pattern that remembers its last answer, so that
// searches from increasing positions never scan the same bytes twice.
class Finder {
public:
    Finder(std::string_view text, std::string_view pattern) : text_(text), pattern_(pattern) {}
    size_t next(size_t from) {
        if (valid_ && from_ <= from && (found_ == npos || found_ >= from)) return found_;
        from_ = from;
        found_ = from > text_.size() ? npos : text_.find(pattern_, from);
        valid_ = true;
        return found_;
    }

private:
    std::string_view text_;
    std::string_view pattern_;
    size_t from_ = 0;
    size_t found_ = npos;
    bool valid_ = false;
};

// The last '<' before a position, for positions that only grow.
class LastLt {
public:
    explicit LastLt(std::string_view text) : text_(text) {}
    size_t before(size_t pos) {
        for (; scanned_ < pos; ++scanned_)
            if (text_[scanned_] == '<') last_ = scanned_;
        return last_;
    }

private:
    std::string_view text_;
    size_t scanned_ = 0;
    size_t last_ = npos;
};

// The quoted value of a tag's title attribute.
std::optional<std::string_view> title_value(std::string_view tag) {
    const size_t t = tag.find("title=");
    if (t == npos) return std::nullopt;
    const size_t q = t + 6;
    if (q >= tag.size() || (tag[q] != '"' && tag[q] != '\'')) return std::nullopt;
    const size_t end = tag.find(tag[q], q + 1);
    if (end == npos) return std::nullopt;
    return tag.substr(q + 1, end - q - 1);
}

// What follows `key` in the first trimmed ";" piece that begins with it.
std::optional<std::string_view> title_property(std::string_view value, std::string_view key) {
    size_t pos = 0;
    while (true) {
        const size_t semi = value.find(';', pos);
        const std::string_view piece = text_util::trim(value.substr(pos, semi == npos ? npos : semi - pos));
        if (starts_with(piece, key)) return piece.substr(key.size());
        if (semi == npos) return std::nullopt;
        pos = semi + 1;
    }
}

// Optional sign, then decimal digits only.
bool parse_i64(std::string_view s, int64_t& out) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return false;
    unsigned __int128 v = 0;
    const unsigned __int128 limit = neg ? (static_cast<unsigned __int128>(1) << 63) : ((static_cast<unsigned __int128>(1) << 63) - 1);
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > limit) return false;
    }
    out = neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
    return true;
}

uint32_t clamp_u32(__int128 v) {
    if (v < 0) return 0;
    if (v > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// Whether a decimal numeral (no sign) has its first significant digit at a
// positive power of ten: tells overflow from underflow.
bool numeral_is_large(std::string_view s) {
    const size_t e = s.find_first_of("eE");
    const std::string_view mant = s.substr(0, e);
    long long exp = 0;
    if (e != npos) {
        std::string_view x = s.substr(e + 1);
        bool neg = false;
        if (!x.empty() && (x[0] == '+' || x[0] == '-')) {
            neg = x[0] == '-';
            x.remove_prefix(1);
        }
        for (const char c : x) exp = std::min(exp * 10 + (c - '0'), 1000000000LL);
        if (neg) exp = -exp;
    }
    const size_t dot = mant.find('.');
    std::string_view ip = mant.substr(0, dot);
    const std::string_view fp = dot == npos ? std::string_view{} : mant.substr(dot + 1);
    while (!ip.empty() && ip.front() == '0') ip.remove_prefix(1);
    if (!ip.empty()) return static_cast<long long>(ip.size()) - 1 + exp > 0;
    size_t zeros = 0;
    while (zeros < fp.size() && fp[zeros] == '0') ++zeros;
    return -static_cast<long long>(zeros) - 1 + exp > 0;
}

// A 32-bit float in the usual decimal syntax, or inf, infinity, nan in any case.
std::optional<float> parse_f32(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (iequals(s, "inf") || iequals(s, "infinity"))
        return neg ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    if (iequals(s, "nan")) return std::numeric_limits<float>::quiet_NaN();
    size_t i = 0, digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    float v = 0.0f;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        v = numeral_is_large(s) ? std::numeric_limits<float>::infinity() : 0.0f;
    } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
        return std::nullopt;
    }
    return neg ? -v : v;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    size_t p = s.find(from);
    if (p == std::string::npos) return;
    std::string out;
    out.reserve(s.size());
    size_t last = 0;
    while (p != std::string::npos) {
        out.append(s, last, p - last);
        out += to;
        last = p + from.size();
        p = s.find(from, last);
    }
    out.append(s, last);
    s = std::move(out);
}

}  // namespace

std::optional<Bbox> extract_bbox(std::string_view tag) {
    const auto value = title_value(tag);
    if (!value) return std::nullopt;
    const auto rest = title_property(*value, "bbox ");
    if (!rest) return std::nullopt;
    const auto parts = split_ws(*rest, 4);
    if (parts.size() < 4) return std::nullopt;
    int64_t v[4];
    for (int k = 0; k < 4; ++k)
        if (!parse_i64(parts[k], v[k])) return std::nullopt;
    return Bbox{clamp_u32(v[0]), clamp_u32(v[1]), clamp_u32(static_cast<__int128>(v[2]) - v[0]),
                clamp_u32(static_cast<__int128>(v[3]) - v[1])};
}

float extract_wconf(std::string_view tag) {
    const auto value = title_value(tag);
    if (!value) return 0.0f;
    const auto rest = title_property(*value, "x_wconf ");
    if (!rest) return 0.0f;
    return parse_f32(text_util::trim(*rest)).value_or(0.0f);
}

std::string strip_tags(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_tag = false;
    for (const char c : text) {
        if (c == '<') in_tag = true;
        else if (c == '>') in_tag = false;
        else if (!in_tag) out += c;
    }
    if (out.find('&') != std::string::npos) {
        replace_all(out, "&lt;", "<");
        replace_all(out, "&gt;", ">");
        replace_all(out, "&#39;", "'");
        replace_all(out, "&quot;", "\"");
        replace_all(out, "&amp;", "&");
    }
    return out;
}

namespace {

// The kept words of one line's inner text, and the line text they make.
void read_words(std::string_view inner, std::vector<TextWord>& words, std::string& line_text) {
    Finder word_at(inner, kWord), gt_at(inner, ">"), close_at(inner, kSpanClose);
    LastLt lt(inner);
    size_t pos = 0;
    while (true) {
        const size_t occ = word_at.next(pos);
        if (occ == npos) return;
        const size_t lt_pos = lt.before(occ);
        const size_t tag_start = lt_pos == npos ? occ : lt_pos;
        const size_t gt = gt_at.next(occ);
        if (gt == npos) return;
        const std::string_view tag = inner.substr(tag_start, gt + 1 - tag_start);
        const float conf = extract_wconf(tag);
        const Bbox box = extract_bbox(tag).value_or(Bbox{});
        const size_t close = close_at.next(gt + 1);
        if (close == npos) return;
        std::string text(text_util::trim(strip_tags(inner.substr(gt + 1, close - gt - 1))));
        if (!text.empty()) {
            if (!words.empty()) line_text += ' ';
            line_text += text;
            words.push_back(TextWord{std::move(text), box, conf});
        }
        pos = close + kSpanClose.size();
    }
}

}  // namespace

std::vector<TextLine> parse_hocr_lines(std::string_view text) {
    std::vector<TextLine> lines;
    Finder line_at(text, kLine), gt_at(text, ">"), open_at(text, kSpanOpen), close_at(text, kSpanClose);
    LastLt lt(text);
    size_t pos = 0;
    uint32_t count = 0;
    while (true) {
        const size_t occ = line_at.next(pos);
        if (occ == npos) break;
        const size_t lt_pos = lt.before(occ);
        const size_t tag_start = lt_pos == npos ? occ : lt_pos;
        const size_t gt = gt_at.next(occ);
        if (gt == npos) break;
        const size_t body = gt + 1;
        const Bbox box = extract_bbox(text.substr(tag_start, body - tag_start)).value_or(Bbox{});
        if (body >= text.size()) break;

        // The line ends at the "</span>" that brings the span depth to 0.
        size_t cur = body, depth = 1, end = npos;
        bool stop = false;
        while (true) {
            const size_t close = close_at.next(cur);
            if (close == npos) {
                stop = true;
                break;
            }
            const size_t open = open_at.next(cur);
            if (open != npos && open < close) {
                ++depth;
                cur = open + kSpanOpen.size();
            } else if (--depth == 0) {
                end = close;
                break;
            } else {
                cur = close + kSpanClose.size();
            }
            if (cur >= text.size()) {
                stop = true;
                break;
            }
        }
        if (stop) break;

        const std::string_view inner = text.substr(body, end - body);
        TextLine line;
        read_words(inner, line.words, line.text);
        if (line.words.empty()) line.text = std::string(text_util::trim(strip_tags(inner)));
        pos = end + kSpanClose.size();
        if (text_util::trim(line.text).empty()) continue;

        float sum = 0.0f;
        for (const auto& w : line.words) sum += w.confidence;
        line.confidence = line.words.empty() ? 0.0f : sum / static_cast<float>(line.words.size());
        line.bbox = box;
        line.line_number = ++count;
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace tesseract_subprocess
