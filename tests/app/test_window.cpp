// The built program in a real window under a private Xvfb: start-up,
// screenshots of the start screen, a PDF opened through the GTK file
// dialog driven by xdotool, the audit entries, and a clean close.

#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "app/audit/audit_log.hpp"
#include "app/core/evidence.hpp"
#include "pdf_builder.hpp"
#include "test_support.hpp"
#include "ui/theme.hpp"
#include "ui_test_support.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;

namespace {

fs::path artifacts_dir() {
    const fs::path d = test_support::bin_dir().parent_path() / "artifacts";
    fs::create_directories(d);
    return d;
}

// The program started with the environment changed by `overrides`.
class Program {
public:
    Program(const fs::path& exe, const std::map<std::string, std::string>& overrides) {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string kv = *e;
            const auto eq = kv.find('=');
            if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (const auto& [k, v] : overrides) env[k] = v;
        env.erase("TESSERACT_PATH");
        std::vector<std::string> flat;
        for (const auto& [k, v] : env) flat.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : flat) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string path = exe.string();
        char* argv[] = {path.data(), nullptr};
        if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
    }
    ~Program() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // The exit status, or nullopt when it has not ended within `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

std::optional<std::string> find_window(const std::string& name, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
        auto r = test_support::run_command({"xdotool", "search", "--name", "^" + name + "$"});
        if (r.exit_code == 0 && !r.out.empty()) return r.out.substr(0, r.out.find('\n'));
        if (limit.count() > 0) std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
}

void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = test_support::run_command(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

struct Shot {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    Color32 at(int x, int y) const {
        const size_t i = (size_t(y) * width + x) * 3;
        return Color32::rgb(rgb[i], rgb[i + 1], rgb[i + 2]);
    }
    // Pixels of exactly `c` inside [x0, x1) x [y0, y1).
    int count(Color32 c, int x0, int y0, int x1, int y1) const {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                if (at(x, y) == c) ++n;
        return n;
    }
    // Pixels within `tol` of `c` in every channel (anti-aliased text).
    int count_near(Color32 c, int tol, int x0, int y0, int x1, int y1) const {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                const Color32 p = at(x, y);
                if (std::abs(p.r - c.r) <= tol && std::abs(p.g - c.g) <= tol && std::abs(p.b - c.b) <= tol) ++n;
            }
        return n;
    }
};

// A screenshot of the whole screen, kept as an artefact.
Shot screenshot(const std::string& name) {
    const fs::path png = artifacts_dir() / name;
    const auto r = test_support::run_command({"import", "-window", "root", png.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Shot s;
    GError* err = nullptr;
    GdkPixbuf* pb = gdk_pixbuf_new_from_file(png.c_str(), &err);
    if (!pb) {
        ADD_FAILURE() << "cannot read " << png << ": " << (err ? err->message : "?");
        if (err) g_error_free(err);
        return s;
    }
    s.width = gdk_pixbuf_get_width(pb);
    s.height = gdk_pixbuf_get_height(pb);
    const int stride = gdk_pixbuf_get_rowstride(pb), nc = gdk_pixbuf_get_n_channels(pb);
    const guchar* px = gdk_pixbuf_get_pixels(pb);
    s.rgb.resize(size_t(s.width) * s.height * 3);
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x)
            for (int c = 0; c < 3; ++c) s.rgb[(size_t(y) * s.width + x) * 3 + c] = px[y * stride + x * nc + c];
    g_object_unref(pb);
    return s;
}

// Xlib's client message event, declared here: the X headers' macros clash
// with the test framework's names.
struct ClientMessageEvent {
    int type;
    unsigned long serial;
    int send_event;
    void* display;
    unsigned long window;
    unsigned long message_type;
    int format;
    long l[5];
};
union AnyXEvent {
    ClientMessageEvent client;
    long pad[24];
};
constexpr int kClientMessage = 33;

// Asks the window to close as a window manager would (WM_DELETE_WINDOW).
bool request_close(unsigned long window) {
    void* lib = dlopen("libX11.so.6", RTLD_NOW);
    if (!lib) return false;
    auto open = reinterpret_cast<void* (*)(const char*)>(dlsym(lib, "XOpenDisplay"));
    auto intern = reinterpret_cast<unsigned long (*)(void*, const char*, int)>(dlsym(lib, "XInternAtom"));
    auto send = reinterpret_cast<int (*)(void*, unsigned long, int, long, AnyXEvent*)>(dlsym(lib, "XSendEvent"));
    auto flush = reinterpret_cast<int (*)(void*)>(dlsym(lib, "XFlush"));
    auto close = reinterpret_cast<int (*)(void*)>(dlsym(lib, "XCloseDisplay"));
    if (!open || !intern || !send || !flush || !close) return false;
    void* d = open(nullptr);
    if (!d) return false;
    AnyXEvent ev{};
    ev.client.type = kClientMessage;
    ev.client.window = window;
    ev.client.message_type = intern(d, "WM_PROTOCOLS", 0);
    ev.client.format = 32;
    ev.client.l[0] = long(intern(d, "WM_DELETE_WINDOW", 0));
    ev.client.l[1] = 0;  // CurrentTime
    const bool ok = send(d, window, 0, 0, &ev) != 0;
    flush(d);
    close(d);
    return ok;
}

// Screenshots until `ready` holds and the picture no longer changes (the
// first frames come after start-up, which runs the engine discovery, and
// ImGui settles over two frames).
template <class Pred>
Shot wait_for_shot(const std::string& name, Pred ready, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    Shot last = screenshot(name);
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(100ms);
        Shot s = screenshot(name);
        if (s.width > 0 && ready(s) && s.rgb == last.rgb) return s;
        last = std::move(s);
    }
    return last;
}

Shot wait_for_pixel(const std::string& name, int x, int y, Color32 c, std::chrono::seconds limit) {
    return wait_for_shot(name, [&](const Shot& s) { return s.width > x && s.height > y && s.at(x, y) == c; }, limit);
}

std::vector<AuditEntry> read_log(const fs::path& p) {
    std::vector<AuditEntry> out;
    if (!fs::exists(p)) return out;
    const std::string text = test_support::read_file(p);
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) break;  // a line still being written
        if (auto e = audit_log::parse_entry(text.substr(pos, nl - pos))) out.push_back(std::move(*e));
        pos = nl + 1;
    }
    return out;
}

class WindowTest : public ::testing::Test {
protected:
    ui_test::Xvfb xvfb;
    TempDir root;
    std::map<std::string, std::string> env;

    void SetUp() override {
        if (auto err = ui_test::Xvfb::start(xvfb)) GTEST_SKIP() << "no Xvfb: " << *err;
        for (const char* d : {"home", "config", "data", "tmp", "programdata"}) fs::create_directories(root / d);
        env = {{"HOME", (root / "home").string()},           {"XDG_CONFIG_HOME", (root / "config").string()},
               {"XDG_DATA_HOME", (root / "data").string()},  {"TMPDIR", (root / "tmp").string()},
               {"PROGRAMDATA", (root / "programdata").string()},
               {"TORVANEL_INSTALLATION", (root / "none.ini").string()},
               {"DISPLAY", xvfb.display()},                  {"GTK_A11Y", "none"},
               {"NO_AT_BRIDGE", "1"},
               {"LSAN_OPTIONS", "suppressions=" + (root / "lsan.supp").string()}};
        // In a sanitizer build the program's exit status carries leak
        // reports; the one-time blocks of fontconfig, GLib/GTK (kept by the
        // file dialog's machinery) and the sanitizer runtime are not the program's.
        test_support::write_file(root / "lsan.supp",
                                 "leak:libfontconfig.so\nleak:libubsan.so\nleak:libglib-2.0.so\n"
                                 "leak:libgobject-2.0.so\nleak:libgtk-3.so\nleak:libgdk-3.so\n");
    }
    fs::path log_path() const { return root / "programdata" / "Torvanel" / "ocr" / "audit.jsonl"; }
};

}  // namespace

TEST_F(WindowTest, StartsDarkOpensPdfThroughTheFileDialogAndClosesCleanly) {
    const fs::path pdf = root / "home" / "evidence.pdf";
    test_support::write_file(pdf, pdf_builder::build({pdf_builder::us_letter({{"Evidence page", 72, 700, 24}})}));

    Program prog(test_support::bin_dir() / "torvanel_ocr", env);
    ASSERT_GT(prog.pid(), 0);
    const auto win = find_window("Torvanel OCR Reader", 120s);
    ASSERT_TRUE(win) << "no window";

    const Tokens t = theme::tokens(false);
    Shot s = wait_for_pixel("window-start.png", 700, 500, t.bg, 120s);
    ASSERT_GE(s.width, 1180);
    // The window is 1180 x 780 at the top left (no window manager).
    EXPECT_EQ(s.at(700, 500), t.bg);
    EXPECT_EQ(s.at(20, 400), t.bg_alt);  // collapsed rail
    EXPECT_EQ(s.at(700, 770), t.bg_alt);  // footer
    EXPECT_NE(s.at(1185, 500), t.bg);    // outside the window
    // The footer's top edge and the rail's inner edge: one crisp line in `border`.
    for (int x : {20, 300, 700, 1100}) {
        EXPECT_EQ(s.at(x, 756), t.border) << x;
        EXPECT_EQ(s.at(x, 757), t.bg_alt) << x;
    }
    EXPECT_EQ(s.at(700, 755), t.bg);
    for (int y : {10, 400, 755}) {
        EXPECT_EQ(s.at(51, y), t.border) << y;
        EXPECT_EQ(s.at(50, y), t.bg_alt) << y;
        EXPECT_EQ(s.at(52, y), t.bg) << y;
    }
    // The start screen's two buttons: accent fills left and right of the middle.
    const int mid = 52 + (1180 - 52) / 2;
    const int left_accent = s.count(t.accent, 52, 100, mid, 220);
    const int right_accent = s.count(t.accent, mid, 100, 1180, 220);
    EXPECT_GT(left_accent, 5000);
    EXPECT_GT(right_accent, 5000);
    EXPECT_GT(s.count_near(t.success, 40, 0, 756, 30, 780), 10);  // the filled engine dot
    // No warning line: the engine was found.
    EXPECT_EQ(s.count_near(t.warning, 40, 52, 180, 1180, 260), 0);

    // Click "Open file": the middle of the left button's accent area.
    int sx = 0, sy = 0, n = 0;
    for (int y = 100; y < 220; ++y)
        for (int x = 52; x < mid; ++x)
            if (s.at(x, y) == t.accent) sx += x, sy += y, ++n;
    ASSERT_GT(n, 0);
    xdotool({"mousemove", std::to_string(sx / n), std::to_string(sy / n)});
    xdotool({"click", "1"});
    const auto dialog = find_window("Open file for OCR", 120s);
    ASSERT_TRUE(dialog) << "no file dialog";
    wait_for_shot("window-file-dialog.png", [](const Shot&) { return true; }, 60s);

    // The path goes into the dialog's location field. Keys sent while GTK
    // is still building the dialog can be lost, so the entry is repeated
    // (replacing what the field holds) until the program logs the opening.
    std::vector<AuditEntry> log;
    const auto end = std::chrono::steady_clock::now() + 180s;
    while (log.size() < 3 && std::chrono::steady_clock::now() < end) {
        if (find_window("Open file for OCR", 0ms)) {
            xdotool({"windowfocus", "--sync", *dialog});
            xdotool({"key", "ctrl+l"});
            xdotool({"key", "ctrl+a"});
            xdotool({"type", "--delay", "10", pdf.string()});
            xdotool({"key", "Return"});
        }
        const auto attempt_end = std::min(end, std::chrono::steady_clock::now() + 15s);
        while (std::chrono::steady_clock::now() < attempt_end) {
            log = read_log(log_path());
            if (log.size() >= 3) break;
            std::this_thread::sleep_for(100ms);
        }
    }
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].event.kind_name(), "session_start");
    EXPECT_EQ(log[1].event.kind_name(), "evidence_verified");
    EXPECT_EQ(log[2].event.kind_name(), "file_opened");
    const auto& v = std::get<AuditEvent::EvidenceVerified>(log[1].event.value);
    EXPECT_EQ(v.path, pdf.string());
    EXPECT_EQ(v.evidence_kind, "pdf");
    EXPECT_EQ(v.sha256_hex, sha256_hex(test_support::read_file(pdf)));

    // The document view: the buttons are gone and DOCUMENT is the selected rail item.
    s = wait_for_shot(
        "window-document.png",
        [&](const Shot& x) {
            return x.count(t.accent, 220, 100, 740, 220) == 0 && x.count(t.accent, 6, 100, 8, 200) > 60 &&
                   !find_window("Open file for OCR", 0ms);
        },
        120s);
    EXPECT_EQ(s.count(t.accent, 220, 100, 740, 220), 0);
    EXPECT_GT(s.count(t.accent, 6, 100, 8, 200), 60);  // the selected item's accent bar

    ASSERT_TRUE(request_close(std::stoul(*win)));
    const auto status = prog.wait_exit(120s);
    ASSERT_TRUE(status) << "the window did not close";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(read_log(log_path()).size(), 3u);  // nothing logged at exit
}

TEST_F(WindowTest, WithoutTesseractTheStartScreenWarns) {
    fs::create_directories(root / "empty-path");
    env["PATH"] = (root / "empty-path").string();
    Program prog(test_support::bin_dir() / "torvanel_ocr", env);
    ASSERT_GT(prog.pid(), 0);
    const auto win = find_window("Torvanel OCR Reader", 120s);
    ASSERT_TRUE(win);
    const Tokens t = theme::tokens(false);
    const Shot s = wait_for_pixel("window-no-engine.png", 700, 500, t.bg, 120s);
    EXPECT_GT(s.count_near(t.warning, 40, 52, 180, 1180, 260), 100);  // the warning line
    EXPECT_GT(s.count_near(t.warning, 60, 0, 756, 30, 780), 0);       // the hollow engine dot
    EXPECT_EQ(s.count_near(t.success, 40, 0, 756, 30, 780), 0);
    ASSERT_TRUE(request_close(std::stoul(*win)));
    EXPECT_EQ(prog.wait_exit(120s), 0);
    const auto log = read_log(log_path());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_FALSE(std::get<AuditEvent::SessionStart>(log[0].event.value).engine);
}

TEST(WindowRunner, NoDisplayPrintsErrorAndExitsWithOne) {
    TempDir root;
    const auto r = test_support::run_command(
        {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "HOME=" + root.path.string(),
         "PROGRAMDATA=" + root.path.string(), "TMPDIR=" + root.path.string(),
         (test_support::bin_dir() / "torvanel_ocr").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(root.path / "Torvanel"));  // the runner failed before start-up
}
