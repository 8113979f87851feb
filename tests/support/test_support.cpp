/*
 * Shared helpers for the test programs: a renderer handle started on first use, a temporary folder
 * and an environment variable that each undo their own changes when their scope ends, and file
 * reading and writing. Images are handled as tightly packed RGBA bytes, row after row: render_text
 * draws them with cairo, write_png saves them and read_jpeg decodes them. Commands run through
 * process::run, and a body can run in a forked child under a time limit. Audit-log and CSV readers
 * report bad lines through gtest expectations in the calling test.
 */
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cairo.h>
#include <jpeglib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/process.hpp"

namespace test_support {

// The handle is built by the lambda only once, through static local initialisation. If that
// throws, the next call tries again.
const PdfiumHandle& shared_pdfium() {
    static const std::shared_ptr<PdfiumHandle> h = [] {
        auto r = pdf_render::init_pdfium();
        // The error's full text becomes the exception message, so a failed start shows its cause
        // in the test output.
        if (!r) throw std::runtime_error(r.error().full());
        return *r;
    }();
    return *h;
}

// TMPDIR is used when set, else /tmp. private_app_env moves TMPDIR, so a TempDir made under it
// lands inside that private root.
TempDir::TempDir() {
    const char* t = std::getenv("TMPDIR");
    std::filesystem::path base = t ? t : "/tmp";
    std::string tmpl = (base / "torvanel-test-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the template is a writable
    // std::string. `path` is set only once the folder exists.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

// Every filesystem call here reports into `ec`, so the destructor never throws, and a failure only
// leaves files behind.
TempDir::~TempDir() {
    std::error_code ec;
    // Restore write access on folders that a test made read-only.
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec)) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                                               std::filesystem::perm_options::add, ec);
    }
    // The root gets owner access as well, since remove_all needs to list and unlink inside every
    // folder.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path, ec);
}

// The old value is captured before the change, so the destructor can put back exactly what was
// there: either the old text or no variable at all.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

// A variable that did not exist before is unset again rather than left with the test's value.
ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

// A file that cannot be opened gives an empty string, not an exception. read_jpeg treats that
// empty result as unreadable.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The mode is applied with chmod after the stream has closed, so it is not reduced by the umask
// that applies when a file is created. For example, 0755 makes a script executable for
// stand_in_engine.
void write_file(const std::filesystem::path& p, std::string_view content, mode_t mode) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    ::chmod(p.c_str(), mode);
}

// The whole page is painted white first, so every pixel is opaque and the premultiplied ARGB32
// values equal the plain colour values.
RgbaImage render_text(uint32_t width, uint32_t height, const std::vector<TextItem>& items, double angle_deg) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width),
                                                          static_cast<int>(height));
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    // Translate, rotate, translate back: the turn is about the page centre, and item coordinates
    // stay in page pixels. An 800x600 page turns about (400, 300).
    if (angle_deg != 0) {
        cairo_translate(cr, width / 2.0, height / 2.0);
        cairo_rotate(cr, angle_deg * M_PI / 180.0);
        cairo_translate(cr, -(width / 2.0), -(height / 2.0));
    }
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    for (const auto& it : items) {
        cairo_set_font_size(cr, it.size);
        cairo_move_to(cr, it.x, it.y);
        cairo_show_text(cr, it.text.c_str());
    }
    // The surface is flushed before its raw memory is read.
    cairo_surface_flush(surface);
    RgbaImage img;
    img.width = width;
    img.height = height;
    img.data.resize(static_cast<size_t>(width) * height * 4);
    const unsigned char* src = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (uint32_t y = 0; y < height; ++y) {
        // cairo rows may be padded, so the source row starts at y * stride. The destination rows
        // are packed at width * 4 bytes.
        const auto* row = reinterpret_cast<const uint32_t*>(src + static_cast<size_t>(y) * stride);
        for (uint32_t x = 0; x < width; ++x) {
            // ARGB32 stores each pixel as a native 32-bit word with alpha in the top byte.
            // Shifting extracts the channels whatever the byte order.
            const uint32_t px = row[x];
            uint8_t* d = &img.data[(static_cast<size_t>(y) * width + x) * 4];
            d[0] = (px >> 16) & 0xFF;
            d[1] = (px >> 8) & 0xFF;
            d[2] = px & 0xFF;
            d[3] = (px >> 24) & 0xFF;
        }
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return img;
}

// This is the reverse of render_text's conversion. The colour is premultiplied here because the
// RGBA input may be translucent.
void write_png(const RgbaImage& img, const std::filesystem::path& p) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(img.width),
                                                          static_cast<int>(img.height));
    // The surface is flushed before its memory is written directly and marked dirty afterwards, so
    // cairo sees the new pixels when encoding.
    cairo_surface_flush(surface);
    unsigned char* dst = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (uint32_t y = 0; y < img.height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(dst + static_cast<size_t>(y) * stride);
        for (uint32_t x = 0; x < img.width; ++x) {
            const uint8_t* s = &img.data[(static_cast<size_t>(y) * img.width + x) * 4];
            const uint32_t a = s[3];
            // cairo wants premultiplied alpha
            const uint32_t r = s[0] * a / 255, g = s[1] * a / 255, b = s[2] * a / 255;
            row[x] = (a << 24) | (r << 16) | (g << 8) | b;
        }
    }
    cairo_surface_mark_dirty(surface);
    cairo_surface_write_to_png(surface, p.c_str());
    cairo_surface_destroy(surface);
}

// Both an empty argv and a command that could not start leave exit_code at -1 with no output.
CommandResult run_command(const std::vector<std::string>& argv) {
    CommandResult r;
    if (argv.empty()) return r;
    auto out = process::run(argv[0], {argv.begin() + 1, argv.end()});
    if (!out) return r;
    // A signal death follows the shell convention of 128 plus the signal number, so SIGKILL (9)
    // gives 137.
    r.exit_code = out->status.exited ? out->status.code : 128 + out->status.signal;
    r.out = std::move(out->out);
    r.err = std::move(out->err);
    return r;
}

// Parsing is handed to Python's csv module in strict mode, which prints the rows as JSON. A
// non-zero exit fails the calling test with the script's stderr, and output that is not JSON makes
// json::parse throw.
std::vector<std::vector<std::string>> read_csv(const std::filesystem::path& p) {
    const auto r = run_command({"python3", "-c",
                                "import csv,json,sys\n"
                                "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
                                "    print(json.dumps(list(csv.reader(f, strict=True))))\n",
                                p.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return nlohmann::json::parse(r.out).get<std::vector<std::vector<std::string>>>();
}

// The child's result comes back through a pipe. The parent reads until end of file or until the
// deadline, and a child that is too slow is killed.
std::optional<std::string> in_child_within(std::chrono::milliseconds limit, const std::function<std::string()>& body) {
    int fds[2];
    // O_CLOEXEC keeps the pipe ends out of any program the body might start, so such a program
    // cannot hold the write end open and delay end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (child == 0) {
        ::close(fds[0]);
        // The body runs in the copied process, so its memory use and side effects never reach the
        // test process.
        const std::string text = body();
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
            // A failed write ends the child with status 1, which the parent reports as nullopt.
            if (n <= 0) ::_exit(1);
            done += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string text;
    bool finished = false;
    while (true) {
        // The time left is recomputed on every pass, so a run of partial reads cannot stretch past
        // `limit`.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // A poll timeout (0) or error ends reading with `finished` still false.
        if (ready <= 0) break;
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Only end of file (n == 0) counts as finished. A read error counts as not finished.
        if (n <= 0) {
            finished = n == 0;
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    // The child is always reaped by waitpid after any kill, so no zombie is left behind.
    if (!finished) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Success needs end of file on the pipe, a normal exit and status 0. Anything else gives
    // nullopt, even if some text was read.
    if (!finished || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

// Both folders are fixed when the build compiles this file, through the TORVANEL_BIN_DIR and
// TORVANEL_SOURCE_DIR macros.
std::filesystem::path bin_dir() { return TORVANEL_BIN_DIR; }
std::filesystem::path source_dir() { return TORVANEL_SOURCE_DIR; }

// Each ScopedEnv is held by unique_ptr because the class can be neither copied nor moved. The
// whole vector must stay alive for the overrides to hold.
std::vector<std::unique_ptr<ScopedEnv>> private_app_env(const std::filesystem::path& root) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    // Each pair is an environment variable name and the subfolder of `root` that it is pointed at.
    // The subfolders are created first, so the variables point at real folders.
    for (auto [name, dir] : {std::pair{"HOME", "home"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
                             {"TMPDIR", "tmp"}, {"PROGRAMDATA", "programdata"}}) {
        std::filesystem::create_directories(root / dir);
        env.push_back(std::make_unique<ScopedEnv>(name, (root / dir).string()));
    }
    // The installation setting points at a file that nothing here creates.
    env.push_back(std::make_unique<ScopedEnv>("TORVANEL_INSTALLATION", (root / "no-such-settings.ini").string()));
    env.push_back(std::make_unique<ScopedEnv>("TESSERACT_PATH", std::nullopt));
    return env;
}

std::vector<AuditEntry> read_audit_entries(const std::filesystem::path& log) {
    std::vector<AuditEntry> out;
    // A missing log reads as empty text and gives no entries.
    const std::string text = std::filesystem::exists(log) ? read_file(log) : std::string();
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t nl = text.find('\n', pos);
        // When no newline is left, npos - pos still spans the rest of the text. "a\n\nb" yields
        // the lines "a" and "b", with the empty line skipped.
        const std::string line = text.substr(pos, nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (line.empty()) continue;
        auto e = audit_log::parse_entry(line);
        // EXPECT_TRUE marks the test failed but keeps going, so one bad line is reported and
        // dropped while the other lines are still returned.
        EXPECT_TRUE(e.has_value()) << line;
        if (e) out.push_back(std::move(*e));
    }
    return out;
}

namespace {

// `mgr` must stay the first member. libjpeg keeps only the jpeg_error_mgr pointer in c->err, and
// on_jpeg_error casts that pointer back to the enclosing JpegFailure.
struct JpegFailure {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

// libjpeg's error_exit must not return. The handler jumps back to the setjmp in read_jpeg instead
// of letting libjpeg exit the process.
[[noreturn]] void on_jpeg_error(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegFailure*>(c->err)->jump, 1); }

}  // namespace

RgbaImage read_jpeg(const std::filesystem::path& p) {
    // The whole file is read into memory and decoded from there with jpeg_mem_src.
    const std::string bytes = read_file(p);
    if (bytes.empty()) throw std::runtime_error("cannot read " + p.string());
    jpeg_decompress_struct c;
    JpegFailure failure;
    // The error handler is installed before jpeg_create_decompress, because errors in creation are
    // routed through it too.
    c.err = jpeg_std_error(&failure.mgr);
    failure.mgr.error_exit = on_jpeg_error;
    // setjmp returns 0 on the way in and non-zero after a decode error jumps back. The decoder is
    // then destroyed and the failure becomes an exception.
    if (setjmp(failure.jump)) {
        jpeg_destroy_decompress(&c);
        throw std::runtime_error("cannot decode " + p.string());
    }
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    jpeg_read_header(&c, TRUE);
    // Only grey or RGB output is asked for, so output_components is 1 or 3 below.
    c.out_color_space = c.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&c);
    RgbaImage img;
    img.width = c.output_width;
    img.height = c.output_height;
    img.data.resize(static_cast<size_t>(img.width) * img.height * 4);
    const int comps = c.output_components;
    std::vector<unsigned char> row(static_cast<size_t>(img.width) * comps);
    while (c.output_scanline < c.output_height) {
        // The destination row is taken from output_scanline before the read, because
        // jpeg_read_scanlines advances it.
        uint8_t* d = img.data.data() + static_cast<size_t>(c.output_scanline) * img.width * 4;
        JSAMPROW r = row.data();
        jpeg_read_scanlines(&c, &r, 1);
        for (uint32_t x = 0; x < img.width; ++x, d += 4) {
            const unsigned char* s = &row[static_cast<size_t>(x) * comps];
            d[0] = s[0];
            // A grey sample is copied into all three colour channels.
            d[1] = s[comps == 1 ? 0 : 1];
            d[2] = s[comps == 1 ? 0 : 2];
            d[3] = 255;
        }
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    return img;
}

std::filesystem::path scans_dir() {
    const char* d = std::getenv("TORVANEL_SCANS_DIR");
    // A set, non-empty TORVANEL_SCANS_DIR wins. An empty value falls back to the folder beside the
    // source tree.
    return d && *d ? std::filesystem::path(d) : source_dir().parent_path() / "shared" / "data" / "scans";
}

// The script answers --version and --list-langs on its own and runs `body` for every other call.
// It gets mode 0755 so it can be executed.
TesseractSubprocess stand_in_engine(const std::filesystem::path& dir, const std::string& body) {
    std::filesystem::create_directories(dir / "tessdata");
    const std::filesystem::path exe = dir / "tesseract";
    write_file(exe,
               "#!/bin/sh\ncase \"$1\" in\n--version) echo tesseract 5.0.0; exit 0 ;;\n"
               "--list-langs) echo eng; exit 0 ;;\nesac\n" +
                   body + "\n",
               0755);
    // try_at checks the script as an engine; its error text is rethrown as is.
    auto t = TesseractSubprocess::try_at(exe);
    if (!t) throw std::runtime_error(t.error().full());
    return std::move(*t);
}

}  // namespace test_support

// fontconfig (under cairo's text drawing) keeps its caches until exit; the
// leak checker of the sanitizer build is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
