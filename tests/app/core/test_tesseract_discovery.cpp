// Finding the engine: version and language lists, model folders, the
// candidate list and the engine copy in the configuration folder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/core/tesseract_bundle.hpp"
#include "app/core/tesseract_subprocess.hpp"
#include "test_support.hpp"
#include "base/text_util.hpp"

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

namespace {

// A shell script standing in for the engine; `version` and `langs` are the
// shell commands answering --version and --list-langs.
fs::path stand_in(const fs::path& path, const std::string& version, const std::string& langs) {
    // Parent folders are created first, so a script can be placed at any depth; mode 0755 lets it
    // be run.
    fs::create_directories(path.parent_path());
    // The script answers only its first argument; any other argument prints nothing and exits 0.
    test_support::write_file(path,
                             "#!/bin/sh\ncase \"$1\" in\n--version) " + version + " ;;\n--list-langs) " + langs +
                                 " ;;\nesac\n",
                             0755);
    return path;
}

// The version lands in the first line's second word; the second line is ignored by the version
// parsing.
const std::string kVersion = "printf 'tesseract 5.1.0\\n leptonica-1.82.0\\n'";
// The heading names no folder, so with this list the model folder must be found beside or above
// the executable.
const std::string kLangs = "printf 'List of available languages (2):\\neng\\nosd\\n'";

// Every variable that discovery or the debug log reads, set for one test.
struct IsolatedEnv {
    // Declared first because the ScopedEnv members below read tmp.path while being initialised,
    // and members initialise in declaration order; being destroyed last, it outlives the restored
    // variables.
    TempDir tmp;
    // The debug log is written under TMPDIR, which is why log() reads torvanel-ocr-debug.log from
    // this folder.
    ScopedEnv tmpdir{"TMPDIR", tmp.path.string()};
    // std::nullopt unsets the variable for the test's lifetime, so host settings cannot add
    // candidates.
    ScopedEnv tp{"TESSERACT_PATH", std::nullopt};
    ScopedEnv pf{"PROGRAMFILES", std::nullopt};
    ScopedEnv pf86{"PROGRAMFILES(X86)", std::nullopt};
    // Config and home folders point into the temporary folder, so engine copy lookups never touch
    // the real ones.
    ScopedEnv xdg{"XDG_CONFIG_HOME", (tmp.path / "config").string()};
    ScopedEnv home{"HOME", (tmp.path / "home").string()};
    ScopedEnv omp{"OMP_THREAD_LIMIT", std::nullopt};
    std::string log() const { return test_support::read_file(tmp.path / "torvanel-ocr-debug.log"); }
};

struct VersionCase {
    const char* name;
    std::string command;
    std::string version;
};

TEST(TryAt, VersionOutputs) {
    // The version is the second white-space-separated word of the first line, with leading
    // lower-case v removed unless that leaves nothing, so "v" and "vvv" stay whole. Standard error
    // is read only when standard output is empty. A single word, no output or an empty first line
    // give "unknown"; tabs, runs of spaces and CR count as separators, and invalid UTF-8 bytes
    // become U+FFFD.
    const std::vector<VersionCase> cases = {
        {"first line second word", "printf 'tesseract 5.3.0\\n leptonica-1.82.0\\n libpng\\n'", "5.3.0"},
        {"one leading v", "printf 'tesseract v5.4.1\\n'", "5.4.1"},
        {"two leading v", "printf 'tesseract vv5.4.1\\n'", "5.4.1"},
        {"upper-case V stays", "printf 'tesseract V5.4.1\\n'", "V5.4.1"},
        {"a second word of one v", "printf 'tesseract v\\n'", "v"},
        {"a second word of only v", "printf 'tesseract vvv 5.3.0\\n'", "vvv"},
        {"standard error when standard output is empty", "printf 'tesseract 4.1.1\\n' >&2", "4.1.1"},
        {"standard output wins over standard error", "printf 'tess 1.0\\n'; printf 'tesseract 9.9\\n' >&2", "1.0"},
        {"one word only", "printf 'tesseract\\n'", "unknown"},
        {"no output at all", "true", "unknown"},
        {"empty first line", "printf '\\ntesseract 5.3.0\\n'", "unknown"},
        {"runs of white space and CRLF", "printf '  tesseract \\t  5.3.0   extra\\r\\nnext 7\\n'", "5.3.0"},
        {"invalid UTF-8 becomes U+FFFD", "printf 'tesseract 5.\\377\\n'", "5.\xEF\xBF\xBD"},
    };
    IsolatedEnv env;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder with tessdata beside the script lets model-folder lookup succeed in every
        // case, so only version parsing varies.
        TempDir dir;
        fs::create_directory(dir / "tessdata");
        const auto exe = stand_in(dir / "tesseract", c.command, kLangs);
        auto t = TesseractSubprocess::try_at(exe);
        ASSERT_TRUE(t) << t.error().full();
        EXPECT_EQ(t->version(), c.version);
        // The display name is always "Tesseract " followed by the parsed version, even when that
        // is "unknown" or "v".
        EXPECT_EQ(t->name(), "Tesseract " + c.version);
        EXPECT_EQ(t->exe(), exe);
        EXPECT_EQ(t->tessdata(), dir / "tessdata");
    }
}

struct LangsCase {
    const char* name;
    std::string command;
    std::vector<std::string> languages;
};

TEST(TryAt, LanguageLists) {
    // Lines holding a space, including headings, and empty lines are skipped; others are trimmed,
    // a tab inside is kept, and repeats keep their first position. A list run that exits non-zero
    // or is killed gives an empty list while try_at still succeeds.
    const std::vector<LangsCase> cases = {
        {"heading, repeats dropped in first-seen order",
         "printf 'List of available languages in \"/x/\" (4):\\neng\\ndeu\\neng\\nosd\\n'",
         {"eng", "deu", "osd"}},
        {"space inside skipped, trimmed, tab inside kept", "printf 'two words\\n  fra  \\nchi\\tsim\\n\\n'",
         {"fra", "chi\tsim"}},
        {"CRLF line ends", "printf 'eng\\r\\ndeu\\r\\n'", {"eng", "deu"}},
        {"standard error when standard output is empty", "printf 'List of x\\nspa\\n' >&2", {"spa"}},
        {"unsuccessful list leaves the list empty", "printf 'eng\\n'; exit 1", {}},
        {"killed by a signal", "kill -9 $$", {}},
    };
    IsolatedEnv env;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directory(dir / "tessdata");
        // The standard version answer keeps the version step from failing, so only the language
        // list varies.
        auto t = TesseractSubprocess::try_at(stand_in(dir / "tesseract", kVersion, c.command));
        ASSERT_TRUE(t) << t.error().full();
        EXPECT_EQ(std::vector<std::string>(t->languages().begin(), t->languages().end()), c.languages);
    }
}

TEST(TryAt, ModelFolder) {
    IsolatedEnv env;
    TempDir dir;
    // Paths in error messages use text_util::display, so expectations build them the same way.
    const auto shown = [](const fs::path& p) { return text_util::display(p); };

    // One level above the executable.
    fs::create_directories(dir / "up" / "tessdata");
    // The executable sits in up/bin, and tessdata one level above that folder in up is accepted.
    auto up = TesseractSubprocess::try_at(stand_in(dir / "up" / "bin" / "tesseract", kVersion, kLangs));
    ASSERT_TRUE(up) << up.error().full();
    EXPECT_EQ(up->tessdata(), dir / "up" / "tessdata");

    // Beside wins over the folder the engine names.
    fs::create_directories(dir / "both" / "tessdata");
    fs::create_directories(dir / "named");
    // The heading carries the folder in double quotes with a trailing slash, as the engine prints
    // it.
    const std::string names_folder =
        "printf 'List of available languages in \"" + (dir / "named").string() + "/\" (1):\\neng\\n'";
    // Here tessdata exists beside the executable as well as in the named folder, and the beside
    // one is taken.
    auto both = TesseractSubprocess::try_at(stand_in(dir / "both" / "tesseract", kVersion, names_folder));
    ASSERT_TRUE(both);
    EXPECT_EQ(both->tessdata(), dir / "both" / "tessdata");

    // Neither beside nor above: the folder named in the list heading.
    auto named = TesseractSubprocess::try_at(stand_in(dir / "a" / "b" / "tesseract", kVersion, names_folder));
    ASSERT_TRUE(named) << named.error().full();
    EXPECT_EQ(named->tessdata(), dir / "named");
    // The single language comes from the same list output that named the folder.
    EXPECT_EQ(std::vector<std::string>(named->languages().begin(), named->languages().end()),
              std::vector<std::string>{"eng"});

    // Rejected: nothing beside, and the heading names no folder, a file, or
    // a missing folder; a file called tessdata beside does not count.
    test_support::write_file(dir / "c" / "tessdata", "");
    test_support::write_file(dir / "afile", "");
    // c/d: the tessdata beside c is a file and kLangs names no folder; e/f names a file; g/h names
    // a missing folder; i/j names a real folder but the list run exits 1, so its heading is not
    // used.
    const std::vector<std::pair<fs::path, std::string>> rejected = {
        {dir / "c" / "d" / "tesseract", kLangs},
        {dir / "e" / "f" / "tesseract", "printf 'List of available languages in \"" + (dir / "afile").string() +
                                            "\" (1):\\neng\\n'"},
        {dir / "g" / "h" / "tesseract", "printf 'List of available languages in \"/no/such/dir/\" (1):\\n'"},
        {dir / "i" / "j" / "tesseract", names_folder + "; exit 1"},
    };
    for (const auto& [path, langs] : rejected) {
        auto r = TesseractSubprocess::try_at(stand_in(path, kVersion, langs));
        ASSERT_FALSE(r) << path;
        // outermost() gives only the top error layer, which names the path as shown to users.
        EXPECT_EQ(r.error().outermost(),
                  "Tesseract found at " + shown(path) + " but no tessdata directory beside it");
    }
}

TEST(TryAt, VersionRunFailures) {
    IsolatedEnv env;
    TempDir dir;
    fs::create_directory(dir / "tessdata");
    // The version line is printed but exit status 2 still fails the run.
    const auto failing = stand_in(dir / "tesseract", "echo tesseract 5.0; exit 2", kLangs);
    auto r = TesseractSubprocess::try_at(failing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), failing.string() + " --version failed");

    const auto plain = dir / "notexec";
    // Mode 0644 leaves the script not executable, so starting it fails with EACCES, error 13.
    test_support::write_file(plain, "#!/bin/sh\necho tesseract 5.0\n", 0644);
    r = TesseractSubprocess::try_at(plain);
    ASSERT_FALSE(r);
    // full() carries the inner "start" layer naming the path; shown() drops it but keeps the OS
    // error text.
    EXPECT_EQ(r.error().full(),
              "run " + plain.string() + " --version: start " + plain.string() + ": Permission denied (os error 13)");
    EXPECT_EQ(r.error().shown(), "run " + plain.string() + " --version: Permission denied (os error 13)");
}

// Needs the Debian package's engine at its standard path with eng and osd installed; every
// language name must be free of spaces.
TEST(TryAt, DebianEngine) {
    IsolatedEnv env;
    auto t = TesseractSubprocess::try_at("/usr/bin/tesseract");
    ASSERT_TRUE(t) << t.error().full();
    EXPECT_EQ(t->version().substr(0, 2), "5.");
    EXPECT_EQ(t->name(), "Tesseract " + t->version());
    EXPECT_EQ(t->tessdata(), fs::path("/usr/share/tesseract-ocr/5/tessdata"));
    const std::vector<std::string> langs(t->languages().begin(), t->languages().end());
    EXPECT_NE(std::find(langs.begin(), langs.end(), "eng"), langs.end());
    EXPECT_NE(std::find(langs.begin(), langs.end(), "osd"), langs.end());
    for (const auto& l : langs) EXPECT_EQ(l.find(' '), std::string::npos) << l;
}

TEST(Discover, SystemEngineThroughSearchPath) {
    IsolatedEnv env;
    // A fixed PATH keeps discovery independent of the host's search path.
    ScopedEnv path("PATH", "/usr/local/bin:/usr/bin:/bin");
    const auto d = tesseract_subprocess::discover();
    ASSERT_TRUE(d);
    // Either is the Debian engine, whichever comes first on PATH.
    EXPECT_TRUE(fs::equivalent(d->exe_path, "/usr/bin/tesseract")) << d->exe_path;
    EXPECT_TRUE(d->exe_path.is_absolute());
    EXPECT_EQ(d->tessdata, fs::path("/usr/share/tesseract-ocr/5/tessdata"));
    ASSERT_TRUE(d->engine);
    // The discovery result repeats the name, version and language list of the engine object it
    // holds.
    EXPECT_EQ(d->name, d->engine->name());
    EXPECT_EQ(d->version, d->engine->version());
    EXPECT_EQ(d->languages, std::vector<std::string>(d->engine->languages().begin(), d->engine->languages().end()));
}

struct DiscoverCase {
    const char* name;
    // Variables set for the case; "@" stands for the case's folder.
    std::vector<std::pair<std::string, std::string>> vars;
    // The expected engine, relative to the case's folder; empty: none found.
    std::string found;
};

TEST(Discover, Candidates) {
    // TESSERACT_PATH is tried before PROGRAMFILES; a candidate that is empty, a folder or fails
    // its version run is skipped and a later one can win. Windows-style folders are searched for
    // tesseract.exe under Tesseract-OCR, and PATH is searched for a bare tesseract.
    const std::vector<DiscoverCase> cases = {
        {"TESSERACT_PATH first", {{"TESSERACT_PATH", "@/tp/tesseract"}, {"PROGRAMFILES", "@/pf"}}, "tp/tesseract"},
        {"empty TESSERACT_PATH fails the existence test", {{"TESSERACT_PATH", ""}, {"PROGRAMFILES", "@/pf"}},
         "pf/Tesseract-OCR/tesseract.exe"},
        {"TESSERACT_PATH naming a folder is skipped", {{"TESSERACT_PATH", "@/tp"}, {"PROGRAMFILES", "@/pf"}},
         "pf/Tesseract-OCR/tesseract.exe"},
        {"a broken engine is skipped",
         {{"TESSERACT_PATH", "@/broken/tesseract"}, {"PROGRAMFILES", "@/none"}, {"PROGRAMFILES(X86)", "@/pf86"}},
         "pf86/Tesseract-OCR/tesseract.exe"},
        {"no working candidate", {{"TESSERACT_PATH", "@/tp"}, {"PROGRAMFILES", "@/none"}}, ""},
        {"bare name through the search path", {{"PATH", "@/onpath"}}, "onpath/tesseract"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own environment, so variables set by one case never reach the next.
        IsolatedEnv env;
        const fs::path root = env.tmp.path;
        // Every candidate folder gets tessdata beside it, so the model folder never decides which
        // candidate wins.
        for (const char* dir : {"tp", "pf/Tesseract-OCR", "pf86/Tesseract-OCR", "broken", "onpath"})
            fs::create_directories(root / dir / "tessdata");
        fs::create_directories(root / "emptypath");
        stand_in(root / "tp" / "tesseract", "echo tesseract 1.0", kLangs);
        stand_in(root / "pf" / "Tesseract-OCR" / "tesseract.exe", "echo tesseract 2.0", kLangs);
        stand_in(root / "pf86" / "Tesseract-OCR" / "tesseract.exe", "echo tesseract 3.0", kLangs);
        // This engine's version run exits 1, so try_at rejects it.
        stand_in(root / "broken" / "tesseract", "exit 1", kLangs);
        stand_in(root / "onpath" / "tesseract", "echo tesseract 4.0", kLangs);

        // Nothing is found on the search path unless a case says so.
        std::vector<std::unique_ptr<ScopedEnv>> vars;
        // Set before the case's variables, so a case setting PATH replaces this empty folder;
        // unique_ptr keeps a varying number of guards alive until the iteration ends.
        vars.push_back(std::make_unique<ScopedEnv>("PATH", (root / "emptypath").string()));
        for (const auto& [k, v] : c.vars) {
            std::string value = v;
            // Only the first "@" is replaced by the case's folder.
            if (auto at = value.find('@'); at != std::string::npos) value.replace(at, 1, root.string());
            vars.push_back(std::make_unique<ScopedEnv>(k, value));
        }
        const auto d = tesseract_subprocess::discover();
        const std::string bundle_line =
            "] tesseract_bundle::ensure_extracted failed (falling back to system tesseract): no embedded "
            "Tesseract bundle on this platform - relying on system install\n";
        const std::string log = env.log();
        // Each discovery writes exactly one log line, the bundle fallback; matching from "]" on
        // leaves whatever precedes it unchecked.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        EXPECT_NE(log.find(bundle_line), std::string::npos) << log;
        if (std::string(c.found).empty()) {
            EXPECT_FALSE(d) << d->exe_path;
            continue;
        }
        ASSERT_TRUE(d);
        EXPECT_EQ(d->exe_path, root / c.found);
        // The model folder is the tessdata beside the chosen engine.
        EXPECT_EQ(d->tessdata, (root / c.found).parent_path() / "tessdata");
        EXPECT_EQ(d->name, "Tesseract " + d->version);
        EXPECT_EQ(d->languages, (std::vector<std::string>{"eng", "osd"}));
    }
}

// A program called tesseract in the working folder is never run on its own,
// whatever PATH holds; a TESSERACT_PATH naming it relatively is.
TEST(Discover, WorkingFolder) {
    IsolatedEnv env;
    TempDir cwd;
    fs::create_directory(cwd / "tessdata");
    stand_in(cwd / "tesseract", "echo tesseract 7.7", kLangs);
    // The working folder is changed for the test and restored at the end.
    const fs::path old = fs::current_path();
    fs::current_path(cwd.path);
    {
        TempDir empty;
        ScopedEnv path("PATH", empty.path.string());
        // With PATH naming an empty folder, the script in the working folder is not found.
        EXPECT_FALSE(tesseract_subprocess::discover());
    }
    // Empty and relative search path entries name the working folder (or
    // one below it): they are skipped, so the engine found is always absolute.
    fs::create_directories(cwd / "bin" / "tessdata");
    stand_in(cwd / "bin" / "tesseract", "echo tesseract 8.8", kLangs);
    // Empty, "." and relative entries such as bin or ./bin are skipped, so only /usr/bin can
    // supply an engine; with "::", "" or ".:bin" nothing is found, though bin/tesseract exists.
    const struct {
        const char* path;
        bool found;
    } entries[] = {
        {":/usr/bin", true}, {"/usr/bin:", true}, {".:/usr/bin", true}, {"bin:/usr/bin", true},
        {"./bin::/usr/bin", true}, {"::", false}, {"", false}, {".:bin", false},
    };
    for (const auto& e : entries) {
        ScopedEnv path("PATH", e.path);
        const auto d = tesseract_subprocess::discover();
        EXPECT_EQ(d.has_value(), e.found) << e.path;
        if (!d) continue;
        EXPECT_TRUE(fs::equivalent(d->exe_path, "/usr/bin/tesseract")) << e.path << ": " << d->exe_path;
        EXPECT_TRUE(d->exe_path.is_absolute()) << e.path;
        // Version 7.7 would mean the working folder's script had run.
        EXPECT_NE(d->version, "7.7") << e.path;
    }
    {
        ScopedEnv path("PATH", "/usr/bin:/bin");
        // A relative TESSERACT_PATH is used as given: the engine path stays relative and so does
        // the tessdata path beside it.
        ScopedEnv tp("TESSERACT_PATH", "tesseract");
        const auto d = tesseract_subprocess::discover();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->exe_path, fs::path("tesseract"));
        EXPECT_EQ(d->version, "7.7");
        EXPECT_EQ(d->tessdata, fs::path("tessdata"));
    }
    fs::current_path(old);
}

TEST(Bundle, PathsInConfigFolder) {
    IsolatedEnv env;
    EXPECT_FALSE(tesseract_bundle::extracted_paths_if_present());
    // The engine copy lives at XDG_CONFIG_HOME/torvanel/torvanel-ocr/engine.
    const fs::path root = env.tmp.path / "config" / "torvanel" / "torvanel-ocr" / "engine";
    fs::create_directories(root / "tesseract");  // any kind of entry counts
    auto b = tesseract_bundle::extracted_paths_if_present();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->root, root);
    EXPECT_EQ(b->exe, root / "tesseract");
    // Only the executable entry is checked; tessdata is derived beside it whether or not it
    // exists.
    EXPECT_EQ(b->tessdata, root / "tessdata");

    // Without XDG_CONFIG_HOME the folder lies under HOME.
    ScopedEnv xdg("XDG_CONFIG_HOME", "");
    EXPECT_FALSE(tesseract_bundle::extracted_paths_if_present());
    const fs::path home_root = env.tmp.path / "home" / ".config" / "torvanel" / "torvanel-ocr" / "engine";
    // The comma operator creates the folders before yielding the file path to write.
    test_support::write_file((fs::create_directories(home_root), home_root / "tesseract"), "");
    b = tesseract_bundle::extracted_paths_if_present();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->exe, home_root / "tesseract");
}

TEST(Bundle, NothingToExtract) {
    auto r = tesseract_bundle::ensure_extracted();
    ASSERT_FALSE(r);
    // Discovery logs this same message when it falls back to a system engine.
    EXPECT_EQ(r.error().full(), "no embedded Tesseract bundle on this platform - relying on system install");
}

}  // namespace
