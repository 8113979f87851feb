/*
 * Starts the built program, polls for its exit and gathers what tests inspect from outside it.
 * Program spawns the executable with its own environment map, usually built by private_env, and
 * remembers the pid; the destructor kills and reaps the child unless wait_exit already reaped it.
 * Windows are found and clicked by running xdotool, and the screen is captured with the `import`
 * command and decoded by gdk-pixbuf into a packed RGB Shot that the counting helpers scan. Closing
 * and covering windows calls libX11 through dlopen, and CPU times come from /proc stat files.
 */
#include "program_window.hpp"

#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <iterator>
#include <sstream>

#include "test_support.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace program_window {

// Later entries win: the inherited environment is read first, then overridden, then TESSERACT_PATH
// is removed, so even an override cannot set it.
Program::Program(const fs::path& exe, const std::map<std::string, std::string>& overrides) {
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
    // envp points into the strings held by flat, so flat must stay unchanged until posix_spawn has
    // returned.
    for (auto& s : flat) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string path = exe.string();
    char* argv[] = {path.data(), nullptr};
    // On failure pid_ stays -1, so the destructor does nothing.
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
}

// Without the kill and the blocking waitpid, a test that never waited would leave a live window
// and a zombie behind.
Program::~Program() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// Polls every 50 ms without blocking; a death by signal is reported shell-style as 128 plus the
// signal, so SIGKILL (9) gives 137. A limit of zero returns nullopt without checking.
std::optional<int> Program::wait_exit(std::chrono::milliseconds limit) {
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

// TORVANEL_INSTALLATION names a file this function never creates. Its PROGRAMDATA is the folder
// audit_log_path builds on.
std::map<std::string, std::string> private_env(const fs::path& root, const std::string& display) {
    for (const char* d : {"home", "config", "data", "tmp", "programdata"}) fs::create_directories(root / d);
    // In a sanitizer build the program's exit status carries leak reports;
    // the one-time blocks of fontconfig, GLib/GTK (kept by the file dialog's
    // machinery) and the sanitizer runtime are not the program's.
    test_support::write_file(root / "lsan.supp",
                             "leak:libfontconfig.so\nleak:libubsan.so\nleak:libglib-2.0.so\n"
                             "leak:libgobject-2.0.so\nleak:libgtk-3.so\nleak:libgdk-3.so\n");
    return {{"HOME", (root / "home").string()},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"TMPDIR", (root / "tmp").string()},
            {"PROGRAMDATA", (root / "programdata").string()},
            {"TORVANEL_INSTALLATION", (root / "none.ini").string()},
            {"DISPLAY", display},
            {"GTK_A11Y", "none"},
            {"NO_AT_BRIDGE", "1"},
            {"LSAN_OPTIONS", "suppressions=" + (root / "lsan.supp").string()}};
}

fs::path audit_log_path(const fs::path& root) { return root / "programdata" / "Torvanel" / "ocr" / "audit.jsonl"; }

// The name is anchored with ^ and $ so only an exact title matches; when several windows match,
// the id on the first output line is returned. The do-while makes a zero limit try once without
// sleeping.
std::optional<std::string> find_window(const std::string& name, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
        auto r = test_support::run_command({"xdotool", "search", "--name", "^" + name + "$"});
        if (r.exit_code == 0 && !r.out.empty()) return r.out.substr(0, r.out.find('\n'));
        if (limit.count() > 0) std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
}

// The result is inverted: nullopt means success, so callers can write `if (auto err =
// xdotool(...))`.
std::optional<std::string> xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = test_support::run_command(argv);
    if (r.exit_code == 0) return std::nullopt;
    return "xdotool exited with " + std::to_string(r.exit_code) + ": " + r.err;
}

// The click is skipped when the pointer could not be moved.
std::optional<std::string> click_at(int x, int y) {
    if (auto err = xdotool({"mousemove", std::to_string(x), std::to_string(y)})) return err;
    return xdotool({"click", "1"});
}

// at() checks no bounds, so the box must lie inside the shot.
int Shot::count(Color32 c, int x0, int y0, int x1, int y1) const {
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (at(x, y) == c) ++n;
    return n;
}

// The tolerance is inclusive and per channel: with c = (0,0,0) and tol 8, (8,3,0) counts but
// (9,0,0) does not.
int Shot::count_near(Color32 c, int tol, int x0, int y0, int x1, int y1) const {
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const Color32 p = at(x, y);
            if (std::abs(p.r - c.r) <= tol && std::abs(p.g - c.g) <= tol && std::abs(p.b - c.b) <= tol) ++n;
        }
    return n;
}

// Unlike count, the box is clipped to the shot. The mean is truncated, so matching pixels at x 10
// and 13 give 11.
std::optional<std::pair<int, int>> Shot::centre_of(Color32 c, int x0, int y0, int x1, int y1) const {
    long sx = 0, sy = 0, n = 0;
    for (int y = std::max(y0, 0); y < std::min(y1, height); ++y)
        for (int x = std::max(x0, 0); x < std::min(x1, width); ++x)
            if (at(x, y) == c) sx += x, sy += y, ++n;
    if (n == 0) return std::nullopt;
    return std::pair{int(sx / n), int(sy / n)};
}

// Either failure, capture or decoding, returns the default Shot with width 0, which wait_for_shot
// treats as not ready.
Shot screenshot(const fs::path& png) {
    Shot s;
    const auto r = test_support::run_command({"import", "-window", "root", png.string()});
    if (r.exit_code != 0) return s;
    GError* err = nullptr;
    GdkPixbuf* pb = gdk_pixbuf_new_from_file(png.c_str(), &err);
    if (!pb) {
        if (err) g_error_free(err);
        return s;
    }
    s.width = gdk_pixbuf_get_width(pb);
    s.height = gdk_pixbuf_get_height(pb);
    const int stride = gdk_pixbuf_get_rowstride(pb), nc = gdk_pixbuf_get_n_channels(pb);
    const guchar* px = gdk_pixbuf_get_pixels(pb);
    // Only the first three channels are copied, so an alpha channel is dropped, and the stride
    // skips any row padding.
    s.rgb.resize(std::size_t(s.width) * s.height * 3);
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x)
            for (int c = 0; c < 3; ++c) s.rgb[(std::size_t(y) * s.width + x) * 3 + c] = px[y * stride + x * nc + c];
    g_object_unref(pb);
    return s;
}

namespace {

// Xlib's client message event, declared here: the X headers' macros clash
// with the test framework's names.
struct ClientMessageEvent {
    // The members follow Xlib's XClientMessageEvent layout, because XSendEvent reads this
    // structure by pointer.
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
    // Twenty-four longs give the union the size of Xlib's XEvent, so XSendEvent never reads past
    // it.
    long pad[24];
};
constexpr int kClientMessage = 33;

}  // namespace

// Opening with nullptr uses the DISPLAY variable. True means only that XSendEvent accepted the
// message, not that the program closed. The event goes to the window itself with propagate off and
// an empty event mask.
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

namespace {

struct Xlib {
    // The library is opened in the member initializer; get returns nullptr when it is missing, so
    // every caller checks each function.
    void* lib = dlopen("libX11.so.6", RTLD_NOW);
    template <class F>
    F get(const char* name) const {
        return lib ? reinterpret_cast<F>(dlsym(lib, name)) : nullptr;
    }
};

}  // namespace

// display_ is set only after the window is created, mapped above the others and synced, so shown()
// is false whenever any step failed. The window has no border and a white (0xFFFFFF) background.
Cover::Cover(int x, int y, int width, int height) {
    const Xlib x11;
    auto open = x11.get<void* (*)(const char*)>("XOpenDisplay");
    auto root = x11.get<unsigned long (*)(void*)>("XDefaultRootWindow");
    auto create = x11.get<unsigned long (*)(void*, unsigned long, int, int, unsigned, unsigned, unsigned,
                                            unsigned long, unsigned long)>("XCreateSimpleWindow");
    auto map = x11.get<int (*)(void*, unsigned long)>("XMapRaised");
    auto sync = x11.get<int (*)(void*, int)>("XSync");
    if (!open || !root || !create || !map || !sync) return;
    void* d = open(nullptr);
    if (!d) return;
    const unsigned long w = create(d, root(d), x, y, unsigned(width), unsigned(height), 0, 0, 0xFFFFFF);
    map(d, w);
    sync(d, 0);
    display_ = d;
}

Cover::~Cover() {
    if (!display_) return;
    // Closing the connection destroys its window.
    if (auto close = Xlib{}.get<int (*)(void*)>("XCloseDisplay")) close(display_);
}

std::vector<AuditEntry> read_log(const fs::path& p) {
    std::vector<AuditEntry> out;
    if (!fs::exists(p)) return out;
    const std::string text = test_support::read_file(p);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        // A line with no newline after it is not yet complete and is ignored. Lines that
        // parse_entry rejects are dropped silently.
        if (nl == std::string::npos) break;
        if (auto e = audit_log::parse_entry(text.substr(pos, nl - pos))) out.push_back(std::move(*e));
        pos = nl + 1;
    }
    return out;
}

namespace {

// Fields 14 to 17 of /proc/<pid>/stat, in clock ticks: utime, stime,
// cutime, cstime.
std::optional<std::array<double, 4>> times_of(const fs::path& stat) {
    std::ifstream f(stat);
    const std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The search uses the last ')' because the command name inside the parentheses may itself
    // contain spaces or ')'.
    const auto close = all.rfind(')');
    if (close == std::string::npos || close + 2 > all.size()) return std::nullopt;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    std::array<double, 4> t{};
    // The first token after ") " is field 3, the state. A stat file that cannot be read gives an
    // empty string and nullopt, while a short one leaves later times at zero. Example: 250 ticks
    // at 100 ticks per second is 2.5 s.
    for (int i = 3; i <= 17 && rest >> field; ++i)
        if (i >= 14) t[std::size_t(i - 14)] = std::stod(field) / double(sysconf(_SC_CLK_TCK));
    return t;
}

std::optional<std::array<double, 4>> times(pid_t pid) { return times_of("/proc/" + std::to_string(pid) + "/stat"); }

}  // namespace

double cpu_seconds(pid_t pid) {
    const auto t = times(pid);
    // Returns -1 when the stat file cannot be read, such as after the process is gone.
    return t ? (*t)[0] + (*t)[1] : -1;
}

double children_cpu_seconds(pid_t pid) {
    const auto t = times(pid);
    // cutime and cstime include only children the process has already waited for.
    return t ? (*t)[2] + (*t)[3] : -1;
}

double drawing_cpu_seconds(pid_t pid) {
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    double sum = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // The main thread's task id equals the pid; any other thread counts only when its name
        // begins with "llvmpipe-".
        if (task.path().filename() != std::to_string(pid) && name.rfind("llvmpipe-", 0) != 0) continue;
        if (const auto t = times_of(task.path() / "stat")) sum += (*t)[0] + (*t)[1];
    }
    // A task folder that cannot be listed gives -1, matching the other CPU functions.
    return ec ? -1 : sum;
}

}  // namespace program_window
