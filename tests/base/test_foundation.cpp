// Errors, child processes, channels, temporary files, configuration folder, debug log.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "base/channel.hpp"
#include "base/config_dir.hpp"
#include "base/dbg_log.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "base/temp_files.hpp"
#include "test_support.hpp"
#include "base/text_util.hpp"

using namespace test_support;

TEST(Error, ChainOutermostFirst) {
    // from_errno gives the system's message with "(os error N)"; context puts its text ahead, and
    // outermost returns only that last text.
    Error e = Error::from_errno(ENOENT).context("open evidence file read-only at /x");
    EXPECT_EQ(e.outermost(), "open evidence file read-only at /x");
    EXPECT_EQ(e.full(), "open evidence file read-only at /x: No such file or directory (os error 2)");
    // with_context on a failed Result adds its text ahead, giving "outer: inner".
    Result<int> r = with_context(Result<int>(fail("inner")), "outer");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "outer: inner");
}

TEST(Process, CapturesBothOutputsAndStatus) {
    // A nonzero exit is not an error of run: r holds a value, and the failure shows only in
    // status, as "exit status: 3".
    auto r = process::run("sh", {"-c", "printf out; printf err >&2; exit 3"});
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->out, "out");
    EXPECT_EQ(r->err, "err");
    EXPECT_FALSE(r->status.success());
    EXPECT_EQ(r->status.to_string(), "exit status: 3");
}

TEST(Process, SignalTextForm) {
    // A shell that kills itself ends by signal 9, named in to_string.
    auto r = process::run("sh", {"-c", "kill -KILL $$"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.to_string(), "signal: 9 (SIGKILL)");
    // Built directly from four values rather than from a run, to show the suffix for a dumped
    // core.
    process::ExitStatus core{false, 0, 6, true};
    EXPECT_EQ(core.to_string(), "signal: 6 (SIGABRT) (core dumped)");
}

TEST(Process, LargeOutputOnBothPipesDoesNotDeadlock) {
    // Three million bytes on each pipe is far more than a pipe buffer holds, so run must drain
    // both while the child writes; reading one to its end first would leave the child blocked
    // writing the other.
    auto r = process::run("sh", {"-c", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out.size(), 3000000u);
    EXPECT_EQ(r->err.size(), 3000000u);
}

TEST(Process, EmptyInputAndEnvironmentOverride) {
    // cat gets end of file on its standard input at once and prints nothing, so the output is only
    // the echoed override.
    auto r = process::run("sh", {"-c", "cat; echo \"$TV_PROBE\""}, {.env_overrides = {{"TV_PROBE", "set"}}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "set\n");
}

TEST(Process, MissingProgramFailsToStart) {
    // A path with a slash fails with the system's text; a bare name found nowhere on PATH fails
    // too.
    auto r = process::run("/nonexistent/prog", {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().full().find("No such file or directory"), std::string::npos);
    EXPECT_FALSE(process::run("no-such-program-torvanel", {}));
}

// A program named without a slash comes only from an absolute folder of
// PATH: an empty or relative entry would run one planted in the working
// folder.
TEST(Process, BareNamesComeOnlyFromAbsoluteFoldersOfPath) {
    TempDir root;
    // Writes an executable shell script named tv-probe that prints `says`, so the output tells
    // which copy ran.
    const auto plant = [](const std::filesystem::path& dir, std::string_view says) {
        std::filesystem::create_directories(dir);
        write_file(dir / "tv-probe", fmt::format("#!/bin/sh\necho {}\n", says), 0755);
    };
    plant(root / "work", "planted");
    plant(root / "work" / "sub", "planted-below");
    plant(root / "abs", "absolute");
    const std::string abs = (root / "abs").string();
    struct Case {
        std::string path;
        std::optional<std::string> runs;  // what the program said, or not started
    };
    // Empty, "." and relative entries are all passed over: with none absolute nothing starts, and
    // beside an absolute entry, in any order, only that one is used.
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {":", std::nullopt},
        {".", std::nullopt},
        {"sub", std::nullopt},
        {"./sub:.", std::nullopt},
        {":" + abs, "absolute"},
        {".:sub:" + abs, "absolute"},
        {abs + ":", "absolute"},
    };
    // Puts the working folder back on leaving, also when an ASSERT returns early.
    struct Back {
        std::filesystem::path here = std::filesystem::current_path();
        ~Back() { std::filesystem::current_path(here); }
    } back;
    // The working folder holds a tv-probe and sub/tv-probe, so honouring an empty, "." or "sub"
    // entry would run a planted copy.
    std::filesystem::current_path(root / "work");
    for (const auto& c : cases) {
        SCOPED_TRACE("PATH=" + c.path);
        ScopedEnv path("PATH", c.path);
        const auto found = process::find_on_search_path("tv-probe");
        auto r = process::run("tv-probe", {});
        if (!c.runs) {
            EXPECT_FALSE(found);
            ASSERT_FALSE(r) << r->out;
            EXPECT_EQ(r.error().outermost(), "start tv-probe: not found in an absolute folder of PATH");
            // The innermost message is the not-found errno, under the outer start message.
            EXPECT_EQ(r.error().messages().back(), "No such file or directory (os error 2)");
            continue;
        }
        EXPECT_EQ(found, root / "abs" / "tv-probe");
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(r->out, *c.runs + "\n");
    }
}

TEST(Channel, DeliversInOrderFromManyThreadsAndFailsAfterDrop) {
    // Each thread sends from its own copy of tx; values are t*1000+i, so *v / 1000 gives the
    // sender, e.g. 2517 is thread 2's message 517.
    auto [tx, rx] = make_channel<int>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([tx = tx, t] {
            for (int i = 0; i < 1000; ++i) tx.send(t * 1000 + i);
        });
    for (auto& t : threads) t.join();
    std::vector<int> last(4, -1);
    int count = 0;
    while (auto v = rx.try_recv()) {
        const int t = *v / 1000;
        // Threads interleave, so order is checked per sender only: each value must exceed that
        // sender's last.
        EXPECT_GT(*v, last[t]);
        last[t] = *v;
        ++count;
    }
    EXPECT_EQ(count, 4000);
    auto [tx2, rx2] = make_channel<int>();
    // Moving rx2 in destroys the first receiver; a send on the first sender then returns false,
    // while the second channel still delivers.
    rx = std::move(rx2);  // the first channel's receiver is dropped
    EXPECT_FALSE(tx.send(1));
    EXPECT_TRUE(tx2.send(2));
    EXPECT_EQ(rx.try_recv(), 2);
}

// Bytes that are not valid UTF-8 become U+FFFD: one for a truncated sequence, one per byte for an
// encoded surrogate or an overlong form.
TEST(TextUtil, Utf8Lossy) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},           // truncated sequence: one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_util::utf8_lossy(c.in), c.out) << c.in;
    // Trim removes multibyte Unicode spaces at either end as well as ASCII whitespace.
    EXPECT_EQ(text_util::trim(" \t x y \n"), "x y");
    EXPECT_EQ(text_util::trim("\xC2\xA0x\xE3\x80\x80"), "x");
}

// The two callers' forms: the audit log's (short \b \f) and the feature
// request's (\u0008 \u000c); every other byte alike.
TEST(TextUtil, JsonEscapeTable) {
    using text_util::JsonControls;
    struct Case {
        std::string in, short_form, unicode_form;
    };
    const Case cases[] = {
        {"plain", "plain", "plain"},
        {"", "", ""},
        {std::string("\0", 1), "\\u0000", "\\u0000"},
        {"\x01", "\\u0001", "\\u0001"},
        {"\b", "\\b", "\\u0008"},
        {"\t\n\r", "\\t\\n\\r", "\\t\\n\\r"},
        {"\x0b", "\\u000b", "\\u000b"},
        {"\f", "\\f", "\\u000c"},
        {"\x1b\x1f", "\\u001b\\u001f", "\\u001b\\u001f"},
        {"say \"hi\" a\\b", "say \\\"hi\\\" a\\\\b", "say \\\"hi\\\" a\\\\b"},
        {"/<>' \x7f", "/<>' \x7f", "/<>' \x7f"},
        {"Gr\xC3\xBC\xC3\x9F\xE6\x97\xA5", "Gr\xC3\xBC\xC3\x9F\xE6\x97\xA5", "Gr\xC3\xBC\xC3\x9F\xE6\x97\xA5"},
        {"\xff\xc3", "\xff\xc3", "\xff\xc3"},  // bytes as they are: repairing is the caller's
        {"\"\"ab\n\ncd\\", "\\\"\\\"ab\\n\\ncd\\\\", "\\\"\\\"ab\\n\\ncd\\\\"},
    };
    for (const auto& c : cases) {
        std::string short_out = "[", unicode_out = "[";  // appended to what is there
        text_util::append_json_escaped(short_out, c.in, JsonControls::short_escapes);
        text_util::append_json_escaped(unicode_out, c.in, JsonControls::unicode_escapes);
        EXPECT_EQ(short_out, "[" + c.short_form) << c.in;
        EXPECT_EQ(unicode_out, "[" + c.unicode_form) << c.in;
    }
    // Every byte from U+0020 up but the quotation mark and the backslash
    // comes through unchanged, in one run.
    std::string plain;
    // Covers 0x20 up to 0xFF, so DEL and high bytes that are not valid UTF-8 must pass through
    // unescaped as well.
    for (int b = 0x20; b < 0x100; ++b)
        if (b != '"' && b != '\\') plain += static_cast<char>(b);
    std::string out;
    text_util::append_json_escaped(out, plain, JsonControls::short_escapes);
    EXPECT_EQ(out, plain);
}

// Code points at each edge of the one- to four-byte UTF-8 lengths; surrogates and values above
// 0x10FFFF give U+FFFD, so every output is valid UTF-8.
TEST(TextUtil, AppendUtf8AtEveryLengthBoundary) {
    struct Case {
        char32_t cp;
        std::string out;
    } cases[] = {
        {0x00, std::string(1, '\0')},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xD7FF, "\xED\x9F\xBF"},
        {0xD800, "\xEF\xBF\xBD"},  // surrogates are not characters
        {0xDFFF, "\xEF\xBF\xBD"},
        {0xE000, "\xEE\x80\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x1F600, "\xF0\x9F\x98\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0x110000, "\xEF\xBF\xBD"},
        {0xFFFFFFFF, "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        std::string out = "x";
        text_util::append_utf8(out, c.cp);
        EXPECT_EQ(out, "x" + c.out) << std::hex << std::uint32_t(c.cp);
        EXPECT_TRUE(text_util::is_valid_utf8(out)) << std::hex << std::uint32_t(c.cp);
    }
}

TEST(TempFiles, ExclusiveCreationWithPrivateMode) {
    TempDir dir;
    // TMPDIR points at a fresh folder, so reserve creates its files there; each suffix gets one
    // file on one stem of prefix, then two numbers.
    ScopedEnv env("TMPDIR", dir.path.string());
    auto r = temp_files::reserve("torvanel-ocr", {".png", "-out.hocr", "-out.txt"});
    ASSERT_TRUE(r) << r.error().full();
    ASSERT_EQ(r->paths.size(), 3u);
    const std::string name = r->stem.filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex("torvanel-ocr-[0-9]+-[0-9]+"))) << name;
    for (const auto& p : r->paths) {
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }
    // Many reservations at once never share a stem.
    std::vector<std::thread> threads;
    std::mutex mu;
    std::set<std::string> stems;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                auto rr = temp_files::reserve("torvanel-ocr", {".png"});
                ASSERT_TRUE(rr);
                std::lock_guard l(mu);
                EXPECT_TRUE(stems.insert(rr->stem.string()).second);
            }
        });
    for (auto& t : threads) t.join();
}

TEST(TempFiles, SymlinkPlantedAtNameIsNotFollowed) {
    TempDir dir;
    ScopedEnv env("TMPDIR", dir.path.string());
    // Plant symlinks for the next few nanosecond values of this process.
    const unsigned long long ns = temp_files::wall_clock_ns();
    const auto target = dir / "victim";
    for (unsigned long long k = 0; k < 200000; k += 1) {
        if (k > 2000) break;
        const auto link = dir.path / fmt::format("torvanel-ocr-{}-{}.png", ::getpid(), ns + k);
        std::filesystem::create_symlink(target, link);
    }
    // reserve must not create through a planted link: victim stays absent and the path returned is
    // not a link.
    auto r = temp_files::reserve("torvanel-ocr", {".png"});
    ASSERT_TRUE(r);
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_FALSE(std::filesystem::is_symlink(r->paths[0]));
}

// An empty XDG_CONFIG_HOME falls back to HOME/.config; with neither usable the result is the
// relative ".torvanel"; an XDG value that is not valid UTF-8 is passed over for HOME.
TEST(ConfigDir, EnvironmentRules) {
    struct Case {
        std::optional<std::string> xdg, home;
        std::string want;
    } cases[] = {
        {"", "/home/ana", "/home/ana/.config/torvanel"},
        {"/cfg", "/home/ana", "/cfg/torvanel"},
        {std::nullopt, std::nullopt, ".torvanel"},
        {"", "", ".torvanel"},
        {"\xFF", "/h", "/h/.config/torvanel"},
    };
    for (const auto& c : cases) {
        ScopedEnv a("XDG_CONFIG_HOME", c.xdg), b("HOME", c.home);
        EXPECT_EQ(torvanel_config_dir().string(), c.want);
    }
}

TEST(DebugLog, LineFormatAndCreation) {
    TempDir dir;
    ScopedEnv env("TMPDIR", dir.path.string());
    // Three lines, one from another thread; an empty message still makes a line, ending in "] ".
    dbg_log("hello");
    dbg_log("");
    std::thread([] { dbg_log("from thread"); }).join();
    const auto path = dir / "torvanel-ocr-debug.log";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The umask can only be read by setting it, so it is set to zero and restored at once; the
    // expected mode is 0600 less the umask's bits.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The temporary folder is shared: the log is readable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u & ~mask);
    const std::string text = read_file(path);
    std::regex line(R"(\[\d\d:\d\d:\d\d\.\d{3}\] \[ThreadId\((\d+)\)\] (.*))");
    std::vector<std::string> lines;
    std::istringstream ss(text);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u);
    std::smatch m0, m1, m2;
    ASSERT_TRUE(std::regex_match(lines[0], m0, line));
    EXPECT_EQ(m0[2], "hello");
    ASSERT_TRUE(std::regex_match(lines[1], m1, line));
    EXPECT_TRUE(lines[1].ends_with("] "));
    ASSERT_TRUE(std::regex_match(lines[2], m2, line));
    // The thread ids differ, so each line names its own thread.
    EXPECT_NE(m0[1], m2[1]);
    // A read-only folder: silently nothing.
    ::chmod(dir.path.c_str(), 0555);
    std::filesystem::remove(path);
    dbg_log("lost");
    ::chmod(dir.path.c_str(), 0755);
}

TEST(DebugLog, AnythingButOwnFileAtThePathGetsNothing) {
    // Another user of the shared temporary folder may plant anything at the
    // log's name. Nothing of it may block a thread, and no line may reach a
    // file elsewhere.
    TempDir dir;
    ScopedEnv env("TMPDIR", dir.path.string());
    const auto path = dir / "torvanel-ocr-debug.log";
    const auto elsewhere = dir / "elsewhere.txt";
    const auto nowhere = dir / "nowhere.txt";
    const std::string kept = "the user's own file\n";
    const bool root = ::geteuid() == 0;
    // The device and another user's file need root to make (mknod, chown) and are skipped
    // otherwise.
    const char* kinds[] = {"fifo",   "fifo with reader", "link",   "dangling link",
                           "folder", "second name",      "device", "another user's file"};
    for (const std::string kind : kinds) {
        SCOPED_TRACE(kind);
        if ((kind == "device" || kind == "another user's file") && !root) continue;
        // Each kind starts clear: nothing at the log's path or at nowhere, and elsewhere holding
        // its known text.
        std::filesystem::remove_all(path);
        std::filesystem::remove(nowhere);
        write_file(elsewhere, kept);
        int reader = -1;
        if (kind.starts_with("fifo")) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
        }
        // Opened non-blocking so that opening the fifo does not wait for a writer; the reader lets
        // a writer's open succeed.
        if (kind == "fifo with reader") reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (kind == "link") std::filesystem::create_symlink(elsewhere, path);
        if (kind == "dangling link") std::filesystem::create_symlink(nowhere, path);
        if (kind == "folder") std::filesystem::create_directory(path);
        if (kind == "second name") std::filesystem::create_hard_link(elsewhere, path);
        if (kind == "device") {
            ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
        }
        if (kind == "another user's file") {
            write_file(path, kept, 0666);
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
        struct stat before {};
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        // Run in a child with a ten-second limit, so a call that blocks gives no outcome instead
        // of hanging the test.
        const auto outcome = in_child_within(std::chrono::seconds(10), [] {
            dbg_log("main thread");
            std::thread([] { dbg_log("worker thread"); }).join();
            return std::string("returned");
        });
        EXPECT_EQ(outcome, std::optional<std::string>("returned")) << "a debug log call did not return";
        struct stat after {};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        // What was planted stays of the same type, the file it may point at is unchanged, and
        // nothing was created at the dangling link's target.
        EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
        EXPECT_EQ(read_file(elsewhere), kept);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(nowhere)));
        if (kind == "another user's file") {
            EXPECT_EQ(read_file(path), kept);
        }
        if (reader >= 0) {
            char buf[64];
            // Zero or less means no line went into the fifo.
            EXPECT_LE(::read(reader, buf, sizeof buf), 0);
            ::close(reader);
        }
    }
    // Once the path is free again the log is made anew.
    std::filesystem::remove_all(path);
    // With the path free, dbg_log creates the log anew and writes the line.
    dbg_log("again");
    EXPECT_NE(read_file(path).find("] again\n"), std::string::npos);
}
