/*
 * Tests the update module's settings file, diagnostics log, version parsing and comparison, and
 * the text helpers for feature requests, then runs the version check and feature-request
 * submission against a local HTTPS server. Settings and the log are found through XDG_CONFIG_HOME,
 * and each test points it at its own TempDir. The network fixture also sets the installation file,
 * curl's CA bundle and TMPDIR for each test, while one server, certificate set and folder are
 * shared by the whole suite. Many tests are tables whose rows run in order against one function.
 * File tests check permission bits, inode numbers and leftover temporary files as well as
 * contents.
 */
#include "ui/update.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/kept_files.hpp"
#include "local_https.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

namespace {

// An empty optional stands for a key that was absent, while an empty string stands for a key that
// was present with no value; ParseTable keeps the two apart ("display_timezone=" versus
// "display_timezone").
Settings make(bool weekly, std::optional<std::string> last, std::optional<std::string> tz) {
    Settings s;
    s.check_updates_weekly = weekly;
    s.last_check = std::move(last);
    s.display_timezone = std::move(tz);
    return s;
}

}  // namespace

// ---- settings.ini ----

TEST(Settings, ParseTable) {
    struct Case {
        const char* text;
        Settings want;
    };
    // The rows show that check_updates_weekly is true only for the exact lowercase values yes, 1,
    // true and on, and any other value turns it false, even on a later repeated line. Keys are
    // case-sensitive. A # after leading blanks makes a comment, and a line without = is skipped.
    // The value is split at the first = only, CR LF endings are stripped, and the last repeated
    // key wins.
    const Case cases[] = {
        {"", make(false, {}, {})},
        {"check_updates_weekly = yes\n", make(true, {}, {})},
        {"check_updates_weekly=1", make(true, {}, {})},
        {"check_updates_weekly=true\n", make(true, {}, {})},
        {"check_updates_weekly=on\n", make(true, {}, {})},
        {"check_updates_weekly=YES\n", make(false, {}, {})},
        {"check_updates_weekly=Yes\n", make(false, {}, {})},
        {"check_updates_weekly=2\n", make(false, {}, {})},
        {"check_updates_weekly=\n", make(false, {}, {})},
        {"Check_updates_weekly=true\n", make(false, {}, {})},
        {"   # check_updates_weekly=true\n", make(false, {}, {})},
        {"#display_timezone=UTC\n", make(false, {}, {})},
        {"display_timezone=\n", make(false, {}, std::string())},
        {"display_timezone\n", make(false, {}, {})},
        {"last_check=a=b = c\n", make(false, std::string("a=b = c"), {})},
        {"last_check=\n", make(false, std::string(), {})},
        {"check_updates_weekly=true\r\nlast_check=x\r\ndisplay_timezone=Asia/Tokyo\r\n",
         make(true, std::string("x"), std::string("Asia/Tokyo"))},
        {"display_timezone=UTC\ndisplay_timezone=Europe/Paris\n", make(false, {}, std::string("Europe/Paris"))},
        {"check_updates_weekly=true\ncheck_updates_weekly=maybe\n", make(false, {}, {})},
        {"no sign here\nother=1\n\n   \n", make(false, {}, {})},
        // Unicode white space around key and value (no-break space, ideographic space, em space).
        {"\xC2\xA0" "display_timezone\xE3\x80\x80=\xE2\x80\x83UTC \n", make(false, {}, std::string("UTC"))},
        {"\tlast_check\t=\t2024-01-01T00:00:00Z\t", make(false, std::string("2024-01-01T00:00:00Z"), {})},
    };
    for (const auto& c : cases) EXPECT_EQ(update::parse_settings(c.text), c.want) << c.text;
}

TEST(Settings, TextTable) {
    struct Case {
        Settings s;
        const char* want;
    };
    // The text always starts with check_updates_weekly, followed by last_check and
    // display_timezone only when they are set, in that order; an empty timezone string is still
    // written, as an empty value.
    const Case cases[] = {
        {make(false, {}, {}), "check_updates_weekly=false\n"},
        {make(true, {}, {}), "check_updates_weekly=true\n"},
        {make(false, {}, std::string()), "check_updates_weekly=false\ndisplay_timezone=\n"},
        {make(true, std::string("a=b"), std::string("Asia/Tokyo")),
         "check_updates_weekly=true\nlast_check=a=b\ndisplay_timezone=Asia/Tokyo\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(update::settings_text(c.s), c.want);
        // Parsing the written text must give back the same Settings, so the difference between an
        // empty value and an absent key survives a round trip.
        EXPECT_EQ(update::parse_settings(update::settings_text(c.s)), c.s);
    }
}

TEST(Settings, FileSaveCreatesFolderChainAndLoadsBack) {
    TempDir tmp;
    // XDG_CONFIG_HOME points two folder levels below the temp folder, and neither level exists
    // yet, so the save has to create a, b and the program folder under them.
    ScopedEnv xdg("XDG_CONFIG_HOME", (tmp.path / "a" / "b").string());
    // With no file at all, load gives default Settings rather than an error.
    EXPECT_EQ(update::load_settings(), Settings{});
    ASSERT_TRUE(update::save_settings(make(true, {}, {})).has_value());
    const fs::path file = tmp.path / "a" / "b" / "torvanel" / "settings.ini";
    EXPECT_EQ(read_file(file), "check_updates_weekly=true\n");
    // Only the file itself is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

    ASSERT_TRUE(update::save_settings(make(false, {}, std::string())).has_value());
    EXPECT_EQ(update::load_settings(), make(false, {}, std::string()));
    EXPECT_EQ(read_file(file), "check_updates_weekly=false\ndisplay_timezone=\n");
}

TEST(Settings, UnknownKeyLostLastCheckKeptOnSave) {
    TempDir tmp;
    ScopedEnv xdg("XDG_CONFIG_HOME", tmp.path.string());
    fs::create_directories(tmp.path / "torvanel");
    const fs::path file = tmp.path / "torvanel" / "settings.ini";
    // The file has a comment, an unknown key and the value no; load keeps last_check, reads no as
    // false and drops colour, so the saved text holds only known keys.
    write_file(file, "# note\ncolour=red\nlast_check=1700000000\ncheck_updates_weekly=no\n", 0600);
    Settings s = update::load_settings();
    EXPECT_EQ(s, make(false, std::string("1700000000"), {}));
    s.check_updates_weekly = true;
    ASSERT_TRUE(update::save_settings(s).has_value());
    EXPECT_EQ(read_file(file), "check_updates_weekly=true\nlast_check=1700000000\n");
    // The replaced file keeps its permission bits.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Settings, BrokenFileGivesDefaults) {
    TempDir tmp;
    ScopedEnv xdg("XDG_CONFIG_HOME", tmp.path.string());
    fs::create_directories(tmp.path / "torvanel");
    // One bad value makes load return defaults for the whole file, including the valid
    // check_updates_weekly line before it.
    write_file(tmp.path / "torvanel" / "settings.ini", "check_updates_weekly=true\ndisplay_timezone=\xFF\xFE\n");
    EXPECT_EQ(update::load_settings(), Settings{});
    // A folder in place of the file cannot be read either.
    fs::remove(tmp.path / "torvanel" / "settings.ini");
    fs::create_directories(tmp.path / "torvanel" / "settings.ini");
    EXPECT_EQ(update::load_settings(), Settings{});
    // A FIFO (no writer: a blocking read would hang) and an endless file are no settings.
    fs::remove(tmp.path / "torvanel" / "settings.ini");
    ASSERT_EQ(::mkfifo((tmp.path / "torvanel" / "settings.ini").c_str(), 0600), 0);
    EXPECT_EQ(update::load_settings(), Settings{});
    fs::remove(tmp.path / "torvanel" / "settings.ini");
    // This file is 1 << 20 bytes of # plus its first line, and it is treated like an endless one:
    // defaults come back although its first line is valid.
    write_file(tmp.path / "torvanel" / "settings.ini",
               "check_updates_weekly=true\n" + std::string(1 << 20, '#') + "\n", 0600);
    EXPECT_EQ(update::load_settings(), Settings{});
}

TEST(Settings, SaveFailuresAreReported) {
    TempDir tmp;
    // The configuration folder's parent is a plain file.
    write_file(tmp.path / "plain", "x");
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", (tmp.path / "plain").string());
        // The parent being a plain file makes folder creation fail, and the failure comes back as
        // a result without a value rather than as an exception.
        EXPECT_FALSE(update::save_settings(Settings{}).has_value());
    }
    // settings.ini is a folder: the rename fails and no temporary file stays.
    ScopedEnv xdg("XDG_CONFIG_HOME", tmp.path.string());
    fs::create_directories(tmp.path / "torvanel" / "settings.ini");
    EXPECT_FALSE(update::save_settings(Settings{}).has_value());
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path / "torvanel"), fs::directory_iterator()), 1);
}

// The settings replace their own file, kept by its name as the program keeps
// it, but never the evidence moved to that name, whichever rename flags the
// file system has.
TEST(Settings, AKeptFileMovedToTheSettingsNameIsNeverReplaced) {
    // Each pass makes the file layer refuse a different set of rename flags (none,
    // RENAME_EXCHANGE, or RENAME_NOREPLACE together with RENAME_EXCHANGE), so the same
    // expectations must hold whichever of them is unavailable.
    for (const unsigned refused : {0u, unsigned(RENAME_EXCHANGE), unsigned(RENAME_NOREPLACE | RENAME_EXCHANGE)}) {
        SCOPED_TRACE(refused);
        TempDir tmp;
        ScopedEnv xdg("XDG_CONFIG_HOME", tmp.path.string());
        files_for_tests::refuse_renames_with(refused);
        // The destructor resets the refusal even when an ASSERT leaves the loop body early, so
        // later passes and tests see normal renames.
        struct Restore {
            ~Restore() { files_for_tests::refuse_renames_with(0); }
        } restore;
        const fs::path file = tmp.path / "torvanel" / "settings.ini", evidence = tmp.path / "evidence.pdf";
        // Registering the settings path by name lets the two saves below replace their own file.
        kept_files::session().keep_name(file);
        ASSERT_TRUE(update::save_settings(make(true, {}, {})).has_value());
        ASSERT_TRUE(update::save_settings(make(false, {}, {})).has_value());
        EXPECT_EQ(read_file(file), "check_updates_weekly=false\n");

        write_file(evidence, "%PDF-1.7 the evidence\n");
        // The evidence is registered as a file and then renamed onto the settings path, so the
        // next save finds that same file under the settings name.
        kept_files::session().keep_file(evidence);
        struct stat was {};
        ASSERT_EQ(::stat(evidence.c_str(), &was), 0);
        fs::rename(evidence, file);
        // The save must refuse with an error naming both paths. The file keeps the evidence text
        // and its inode, and the folder holds that one entry, so no temporary copy survives the
        // refusal.
        const auto r = update::save_settings(make(true, {}, {}));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().full(), "write settings file " + file.string() + ": refusing to overwrite " +
                                        file.string() + ": it is the same file as " + evidence.string());
        EXPECT_EQ(read_file(file), "%PDF-1.7 the evidence\n");
        struct stat is {};
        ASSERT_EQ(::stat(file.c_str(), &is), 0);
        EXPECT_EQ(is.st_ino, was.st_ino);
        EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
    }
}

// ---- diagnostics.log ----

TEST(Diagnostics, LinesAreAppendedWithUnixSeconds) {
    TempDir tmp;
    ScopedEnv xdg("XDG_CONFIG_HOME", (tmp.path / "x").string());
    // A umask of 022 is set around the writes so that the expected 0644 mode does not depend on
    // the mask the test runner inherited; the old mask is restored right after.
    const mode_t old_mask = ::umask(022);
    const auto now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // The two timestamps bracket the writes, so each logged number of seconds must fall between
    // before and after.
    const long long before = now();
    update::log_diagnostic("first");
    update::log_diagnostic("two\nlines");
    const long long after = now();
    ::umask(old_mask);

    const fs::path file = tmp.path / "x" / "torvanel" / "diagnostics.log";
    const std::string text = read_file(file);
    std::smatch m;
    // Each call appends "[seconds] message" and a newline. The newline inside the second message
    // is written as it is, so the log holds three physical lines, and each timestamp must be
    // positive with no leading zero.
    const std::regex re(R"(^\[([1-9][0-9]*)\] first\n\[([1-9][0-9]*)\] two\nlines\n$)");
    ASSERT_TRUE(std::regex_match(text, m, re)) << text;
    for (int i : {1, 2}) {
        const long long secs = std::stoll(m[i].str());
        EXPECT_GE(secs, before);
        EXPECT_LE(secs, after);
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Diagnostics, AnythingButOwnFileAtThePathGetsNothing) {
    // A FIFO must not stall the worker thread that writes the log, and a
    // link or a second name must not carry the lines to a file elsewhere.
    TempDir tmp;
    ScopedEnv xdg("XDG_CONFIG_HOME", tmp.path.string());
    const fs::path path = tmp.path / "torvanel" / "diagnostics.log";
    const fs::path elsewhere = tmp.path / "elsewhere.txt";
    const fs::path nowhere = tmp.path / "nowhere.txt";
    const std::string kept = "the user's own file\n";
    fs::create_directories(path.parent_path());
    // Each kind puts something other than a plain file of its own at the log path: a FIFO, a
    // symlink to an existing file, a symlink to nothing, a folder, or a hard link to
    // elsewhere.txt. elsewhere.txt is rewritten and nowhere.txt removed each round so every kind
    // starts fresh.
    for (const std::string kind : {"fifo", "link", "dangling link", "folder", "second name"}) {
        SCOPED_TRACE(kind);
        fs::remove_all(path);
        fs::remove(nowhere);
        write_file(elsewhere, kept);
        if (kind == "fifo") {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        }
        if (kind == "link") fs::create_symlink(elsewhere, path);
        if (kind == "dangling link") fs::create_symlink(nowhere, path);
        if (kind == "folder") fs::create_directory(path);
        if (kind == "second name") fs::create_hard_link(elsewhere, path);
        // The string comes back only if the call finished within the 10 second limit, so a
        // blocking open on the FIFO fails this check instead of hanging the test binary.
        const auto outcome = test_support::in_child_within(std::chrono::seconds(10), [] {
            update::log_diagnostic("feature-request: lost");
            return std::string("returned");
        });
        EXPECT_EQ(outcome, std::optional<std::string>("returned")) << "log_diagnostic did not return";
        // The linked file keeps its text and the dangling link's target is never created, so no
        // line escaped through either name.
        EXPECT_EQ(read_file(elsewhere), kept);
        EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
    }
}

TEST(Diagnostics, UnwritableFolderIsSwallowed) {
    TempDir tmp;
    write_file(tmp.path / "plain", "x");
    ScopedEnv xdg("XDG_CONFIG_HOME", (tmp.path / "plain").string());
    // The folder cannot be created because its parent is a plain file; the call still returns
    // normally, and that file is left untouched.
    update::log_diagnostic("nowhere to go");
    EXPECT_EQ(read_file(tmp.path / "plain"), "x");
}

// ---- versions ----

TEST(Version, ValidateTable) {
    struct Case {
        std::string in;
        std::optional<std::string> want;
    };
    // Together with the next row this brackets the length limit: the 32-byte input with a leading
    // v is accepted, and a 33-byte input without one is rejected.
    const std::string v31 = "v1." + std::string(29, '1');  // 32 bytes with the v
    // The rows show that surrounding white space and one lowercase leading v are stripped. What
    // remains must start with a digit and may hold only ASCII letters, digits, dots and hyphens,
    // so uppercase V, inner spaces or line breaks, slash, underscore, plus and non-ASCII bytes are
    // rejected.
    const Case cases[] = {
        {"v1.2.3\n", "1.2.3"},
        {"1.2.3", "1.2.3"},
        {"  0.1.0  ", "0.1.0"},
        {"2.0-rc1", "2.0-rc1"},
        {"1.0.0-Beta.2", "1.0.0-Beta.2"},
        {v31, v31.substr(1)},
        {"1." + std::string(31, '1'), std::nullopt},  // 33 bytes
        {"V1.2.3", std::nullopt},
        {"1.2 3", std::nullopt},
        {"<html>1.2</html>", std::nullopt},
        {"1.2/3", std::nullopt},
        {"v", std::nullopt},
        {"vv1.2", std::nullopt},
        {"1_2", std::nullopt},
        {"", std::nullopt},
        {"   \n", std::nullopt},
        {"beta1", std::nullopt},
        {".1", std::nullopt},
        {"1.2\r\n3", std::nullopt},
        {"1.2+build", std::nullopt},
        {"1.2\xC3\xA9", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(update::validate_version(c.in), c.want) << c.in;
}

TEST(Version, GreaterTable) {
    struct Case {
        const char* a;
        const char* b;
        bool gt;
    };
    // Parts compare as numbers: 1.10 beats 1.9, 1.007 equals 1.7 and 1.008 beats it, and missing
    // trailing parts count as zero, so 1.2 and 1.2.0 are equal. A part of 4294967295 still counts
    // while 99999999999 does not, and text like a.b.c or empty parts never win.
    const Case cases[] = {
        {"1.10", "1.9", true},         {"1.9", "1.10", false},     {"1.2", "1.2.0", false},
        {"1.2.0", "1.2", false},       {"1.2.0.1", "1.2", true},   {"2.0-rc1", "2.0", true},
        {"2.0-beta", "2.0", false},    {"2.0", "2.0-beta", false}, {"1.0.99999999999", "1.0", false},
        {"1.0.4294967295", "1.0", true}, {"1..2", "1.2", false},   {"1.2", "1..2", false},
        {"1.007", "1.7", false},       {"1.008", "1.7", true},     {"0.1.0", "0.1.0", false},
        {"0.0.9", "0.1.0", false},     {"1.2.3", "0.1.0", true},   {"", "", false},
        {"0", "", false},              {"1", "", true},            {"a.b.c", "0.0.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(update::version_gt(c.a, c.b), c.gt) << c.a << " > " << c.b;
}

// ---- feature-request texts ----

TEST(FeatureText, JsonEscapeTable) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"a\\b", "a\\\\b"},
        {"l1\nl2\r\tx", "l1\\nl2\\r\\tx"},
        {std::string("\x01", 1), "\\u0001"},
        {"\x1b", "\\u001b"},
        {std::string("\0", 1), "\\u0000"},
        {"\x7f", "\x7f"},
        {"Gr\xC3\xBC\xC3\x9F\xE6\x97\xA5", "Gr\xC3\xBC\xC3\x9F\xE6\x97\xA5"},
        {"/<>'", "/<>'"},
    };
    for (const auto& c : cases) EXPECT_EQ(update::json_escape(c.in), c.want) << c.in;
}

TEST(FeatureText, BodyIsOneLineOfFourMembers) {
    // The body is compact JSON with the keys in the order product, version, email, request, and
    // the escaped newline keeps it on one line.
    EXPECT_EQ(update::feature_request_body("torvanel-ocr", "0.1.0", "", "a \"b\"\nc"),
              R"({"product":"torvanel-ocr","version":"0.1.0","email":"","request":"a \"b\"\nc"})");
}

TEST(FeatureText, StatusMarkerTable) {
    struct Case {
        std::string out;
        std::optional<uint32_t> want;
    };
    // The last marker in the output wins. Blanks around the number and a single plus are allowed,
    // and 000 reads as 0. A second plus, a minus, trailing letters, a missing number or a value
    // above 4294967295 give no status.
    const Case cases[] = {
        {"okHTTP_STATUS:201", 201},
        {"HTTP_STATUS:500 body\nHTTP_STATUS:204", 204},
        {"HTTP_STATUS: 200 \n", 200},
        {"HTTP_STATUS:+201", 201},
        {"HTTP_STATUS:++201", std::nullopt},
        {"HTTP_STATUS:-1", std::nullopt},
        {"HTTP_STATUS:000", 0},
        {"HTTP_STATUS:", std::nullopt},
        {"HTTP_STATUS:4294967295", 4294967295u},
        {"HTTP_STATUS:4294967296", std::nullopt},
        {"HTTP_STATUS:20x", std::nullopt},
        {"no marker", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(update::read_status_marker(c.out), c.want) << c.out;
}

TEST(FeatureText, DebugQuotedTable) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"curl: (7) Failed", "\"curl: (7) Failed\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\r\t", "\"\\n\\r\\t\""},
        {std::string("x\0y", 3), "\"x\\0y\""},
        {"\x1b[0m\x7f", "\"\\u{1b}[0m\\u{7f}\""},
        {"\xC2\x85\xC3\xA9'", "\"\\u{85}\xC3\xA9'\""},
    };
    for (const auto& c : cases) EXPECT_EQ(update::debug_quoted(c.in), c.want) << c.in;
}

// ---- against a local HTTPS server ----

class Network : public ::testing::Test {
protected:
    // The server, its certificates and their folder are made once for the suite and deleted in
    // reverse order in TearDownTestSuite; they are static pointers because they outlive every
    // single test.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        certs_ = new test_support::TestCerts(dir_->path);
        server_ = new test_support::HttpsServer(*certs_, dir_->path);
    }
    static void TearDownTestSuite() {
        delete server_;
        delete certs_;
        delete dir_;
    }

    // Each test starts with an empty request log and its own installation file naming the shared
    // server. It points the CA bundle, config folder and temp folder at paths of its own, and
    // keeps the ScopedEnv objects in envs_ for the fixture's lifetime.
    void SetUp() override {
        server_->clear_requests();
        install_file_ = tmp_.path / "ocr.ini";
        write_file(install_file_, "SITE_BASE_URL=" + server_->base_url() + "\n");
        fs::create_directories(tmp_.path / "tmp");
        envs_.emplace_back(std::make_unique<ScopedEnv>("TORVANEL_INSTALLATION", install_file_.string()));
        envs_.emplace_back(std::make_unique<ScopedEnv>("CURL_CA_BUNDLE", certs_->ca_pem.string()));
        envs_.emplace_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (tmp_.path / "cfg").string()));
        envs_.emplace_back(std::make_unique<ScopedEnv>("TMPDIR", (tmp_.path / "tmp").string()));
    }

    std::string diagnostics() const { return read_file(tmp_.path / "cfg" / "torvanel" / "diagnostics.log"); }
    // Files in the temporary folder named like a feature-request body.
    std::vector<fs::path> body_files() const {
        std::vector<fs::path> out;
        // Only the name prefix is checked, so a body file left in the test's own temp folder is
        // found whatever its suffix.
        for (const auto& e : fs::directory_iterator(tmp_.path / "tmp"))
            if (e.path().filename().string().starts_with("torvanel-feature-")) out.push_back(e.path());
        return out;
    }
    SubmitResult submit(const std::string& email = "", const std::string& request = "More export formats") {
        return update::submit_feature_request("torvanel-ocr", "0.1.0", email, request);
    }

    static TempDir* dir_;
    static test_support::TestCerts* certs_;
    static test_support::HttpsServer* server_;
    TempDir tmp_;
    fs::path install_file_;
    std::vector<std::unique_ptr<ScopedEnv>> envs_;
};

TempDir* Network::dir_ = nullptr;
test_support::TestCerts* Network::certs_ = nullptr;
test_support::HttpsServer* Network::server_ = nullptr;

const char* kVersionPath = "/pages/version/torvanel-ocr.txt";
const char* kFeaturePath = "/api/feature-request.php";

TEST_F(Network, VersionCheckTable) {
    struct Case {
        const char* name;
        nlohmann::json route;
        CheckResult want;
    };
    // The rows show that any non-2xx status fails even with a valid body, that a body over 256
    // bytes fails even around a valid version, and that a 302 is followed to /moved.txt, which
    // answers 2.0.
    const Case cases[] = {
        {"newer with v and line feed", {{"body", "v1.2.3\n"}}, CheckResult::update_available("1.2.3")},
        {"equal", {{"body", "0.1.0"}}, CheckResult::up_to_date()},
        {"older", {{"body", "0.0.9\n"}}, CheckResult::up_to_date()},
        {"blanks around", {{"body", "   0.1.1  \r\n"}}, CheckResult::update_available("0.1.1")},
        {"html page", {{"body", "<html><body>0.2</body></html>"}}, CheckResult::failed()},
        {"33 bytes", {{"body", "1." + std::string(31, '1')}}, CheckResult::failed()},
        {"over 256 bytes", {{"body", "1.2.3" + std::string(300, ' ')}}, CheckResult::failed()},
        {"empty", {{"body", ""}}, CheckResult::failed()},
        {"404", {{"status", 404}, {"body", "9.9.9"}}, CheckResult::failed()},
        {"500", {{"status", 500}, {"body", "9.9.9"}}, CheckResult::failed()},
        {"redirect", {{"status", 302}, {"headers", {{"Location", "/moved.txt"}}}}, CheckResult::update_available("2.0")},
    };
    for (const auto& c : cases) {
        // /moved.txt is routed in every case so the redirect row has a target, and clearing the
        // requests makes reqs[0] the first request of this case.
        server_->set_routes({{kVersionPath, c.route}, {"/moved.txt", {{"body", "2.0\n"}}}});
        server_->clear_requests();
        EXPECT_EQ(update::check_now("torvanel-ocr", "0.1.0"), c.want) << c.name;
        const auto reqs = server_->requests();
        ASSERT_FALSE(reqs.empty()) << c.name;
        // Only the first request is checked, because the redirect row makes a second one.
        EXPECT_EQ(reqs[0]["method"], "GET");
        EXPECT_EQ(reqs[0]["path"], kVersionPath);
        EXPECT_EQ(reqs[0]["headers"]["User-Agent"], "torvanel-ocr/0.1.0");
    }
    // The check writes neither diagnostics nor settings.
    EXPECT_FALSE(fs::exists(tmp_.path / "cfg"));
}

TEST_F(Network, VersionCheckStopsAtTimeLimit) {
    // The answer is held back 10 seconds; the 7 second lower bound shows that the check did not
    // give up early.
    server_->set_routes({{kVersionPath, {{"body", "9.0"}, {"delay", 10}}}});
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(update::check_now("torvanel-ocr", "0.1.0"), CheckResult::failed());
    const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(secs, 7.0);  // it waited for the limit, not for the answer
}

TEST_F(Network, VersionCheckFailsWithoutSiteCurlOrTrust) {
    server_->set_routes({{kVersionPath, {{"body", "9.0"}}}});
    for (const std::string& ini : std::vector<std::string>{"# no site here\n", "SITE_BASE_URL=\n",
                                  "SITE_BASE_URL=http://127.0.0.1:" + server_->base_url().substr(18) + "\n"}) {
        write_file(install_file_, ini);
        // Told apart from a failed check: there is nothing to ask.
        EXPECT_EQ(update::check_now("torvanel-ocr", "0.1.0"), CheckResult::not_configured()) << ini;
        EXPECT_TRUE(server_->requests().empty());
    }
    write_file(install_file_, "SITE_BASE_URL=" + server_->base_url() + "\n");
    {
        TempDir empty;
        // With PATH pointing at an empty folder curl cannot be found, so the check fails before
        // any request reaches the server.
        ScopedEnv path("PATH", empty.path.string());
        EXPECT_EQ(update::check_now("torvanel-ocr", "0.1.0"), CheckResult::failed());
        EXPECT_TRUE(server_->requests().empty());
    }
    {
        // The test CA is not trusted without a bundle: TLS fails.
        ScopedEnv ca("CURL_CA_BUNDLE", std::nullopt);
        EXPECT_EQ(update::check_now("torvanel-ocr", "0.1.0"), CheckResult::failed());
        // The installation's CA bundle is handed to curl.
        write_file(install_file_,
                   "SITE_BASE_URL=" + server_->base_url() + "\nCA_BUNDLE=" + certs_->ca_pem.string() + "\n");
        EXPECT_EQ(update::check_now("torvanel-ocr", "0.1.0"), CheckResult::update_available("9.0"));
    }
}

TEST_F(Network, FeatureRequestStatusTable) {
    struct Case {
        int status;
        std::string body;
        SubmitResult want;
    };
    // Only a 2xx status counts as sent. A marker inside the body does not decide the result:
    // HTTP_STATUS:500 on a 200 is still sent, and HTTP_STATUS:201 on a 500 still fails. A 3xx
    // fails because redirects are not followed.
    const Case cases[] = {
        {201, "created", SubmitResult::Sent},
        {204, "", SubmitResult::Sent},
        {200, "HTTP_STATUS:500\n", SubmitResult::Sent},
        {302, "moved", SubmitResult::Failed},
        {300, "choices", SubmitResult::Failed},
        {500, "oops HTTP_STATUS:201\n", SubmitResult::Failed},
        {400, "bad", SubmitResult::Failed},
    };
    // The request holds a quote, a newline and a control byte, so what the server receives must
    // equal the escaped body byte for byte.
    const std::string request = "Export \"all\"\nplease \x01";
    const std::string body = update::feature_request_body("torvanel-ocr", "0.1.0", "me@example.org", request);
    for (const auto& c : cases) {
        nlohmann::json route = {{"status", c.status}, {"body", c.body}};
        if (c.status == 302) route["headers"] = {{"Location", "/elsewhere"}};
        server_->set_routes({{kFeaturePath, route}, {"/elsewhere", {{"status", 201}}}});
        server_->clear_requests();
        // Removing the log before each case lets the success branch check that nothing was logged
        // and the failure branch match exactly one line.
        fs::remove(tmp_.path / "cfg" / "torvanel" / "diagnostics.log");

        EXPECT_EQ(update::submit_feature_request("torvanel-ocr", "0.1.0", "me@example.org", request), c.want)
            << c.status;
        const auto reqs = server_->requests();
        ASSERT_EQ(reqs.size(), 1u) << "redirects are not followed";
        EXPECT_EQ(reqs[0]["method"], "POST");
        EXPECT_EQ(reqs[0]["path"], kFeaturePath);
        EXPECT_EQ(reqs[0]["body"], body);
        EXPECT_EQ(reqs[0]["headers"]["Content-Type"], "application/json");
        EXPECT_EQ(reqs[0]["headers"]["User-Agent"], "torvanel-ocr/0.1.0");
        EXPECT_TRUE(body_files().empty());

        if (c.want == SubmitResult::Sent) {
            EXPECT_FALSE(fs::exists(tmp_.path / "cfg" / "torvanel" / "diagnostics.log"));
        } else {
            // A failure logs one line with curl's exit code as Some(0), since curl did reach the
            // server. The line also holds the HTTP status, the body length in bytes and curl's
            // stderr quoted as debug_quoted does.
            const std::regex re("^\\[[0-9]+\\] feature-request: exit=Some\\(0\\) http_status=" +
                                std::to_string(c.status) + " body_bytes=" + std::to_string(body.size()) +
                                " stderr=\"\"\n$");
            EXPECT_TRUE(std::regex_match(diagnostics(), re)) << diagnostics();
        }
    }
}

TEST_F(Network, FeatureBodyFileIsPrivateWhileSentAndGoneAfter) {
    // The 1.5 second delay keeps curl waiting long enough for the watcher, polling every 20 ms, to
    // catch the body file while it exists.
    server_->set_routes({{kFeaturePath, {{"status", 201}, {"delay", 1.5}}}});
    std::atomic<bool> done{false};
    std::vector<std::pair<std::string, unsigned>> seen;  // content, mode
    std::thread watcher([&] {
        // The watcher stops after the first round that recorded a file, or once submit has
        // returned. seen is written only by this thread and read only after join, and every file
        // seen must be named with two decimal numbers before .json.
        while (!done && seen.empty()) {
            for (const auto& p : body_files()) {
                struct stat st {};
                if (::stat(p.c_str(), &st) == 0) seen.emplace_back(read_file(p), st.st_mode & 0777);
                const std::string name = p.filename().string();
                EXPECT_TRUE(std::regex_match(name, std::regex(R"(torvanel-feature-[0-9]+-[0-9]+\.json)"))) << name;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    EXPECT_EQ(submit("", "hello"), SubmitResult::Sent);
    done = true;
    watcher.join();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].first, update::feature_request_body("torvanel-ocr", "0.1.0", "", "hello"));
    EXPECT_EQ(seen[0].second, 0600u);
    EXPECT_TRUE(body_files().empty());
}

TEST_F(Network, FeatureRequestCurlMissing) {
    TempDir empty;
    ScopedEnv path("PATH", empty.path.string());
    // The spawn error, with OS error 2, is logged as one line, and the body file written before
    // the spawn is removed again.
    EXPECT_EQ(submit(), SubmitResult::Failed);
    EXPECT_TRUE(std::regex_match(
        diagnostics(),
        std::regex(R"(^\[[0-9]+\] feature-request curl spawn failed: No such file or directory \(os error 2\)\n$)")))
        << diagnostics();
    EXPECT_TRUE(body_files().empty());
}

TEST_F(Network, FeatureRequestTempFolderMissing) {
    // TMPDIR names a folder that does not exist, so writing the body file fails before curl runs
    // and the server never sees a request.
    ScopedEnv t("TMPDIR", (tmp_.path / "no" / "such").string());
    EXPECT_EQ(submit(), SubmitResult::Failed);
    EXPECT_TRUE(std::regex_match(
        diagnostics(), std::regex(R"(^\[[0-9]+\] feature-request body-tempfile write failed: No such file or directory \(os error 2\)\n$)")))
        << diagnostics();
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(Network, FeatureRequestWithoutHttpsSite) {
    // The request text never goes out in clear.
    for (const std::string& ini : std::vector<std::string>{"\n", "SITE_BASE_URL=http://127.0.0.1:" + server_->base_url().substr(18) + "\n"}) {
        write_file(install_file_, ini);
        fs::remove(tmp_.path / "cfg" / "torvanel" / "diagnostics.log");
        EXPECT_EQ(submit(), SubmitResult::Failed);
        EXPECT_NE(diagnostics().find("SITE_BASE_URL"), std::string::npos);
        EXPECT_TRUE(server_->requests().empty());
        EXPECT_TRUE(body_files().empty());
    }
}

TEST_F(Network, FeatureRequestConnectionRefused) {
    // A port that was just free: nothing listens there.
    test_support::HttpsServer* other = new test_support::HttpsServer(*certs_, tmp_.path);
    const std::string closed = other->base_url();
    delete other;
    write_file(install_file_, "SITE_BASE_URL=" + closed + "\n");
    EXPECT_EQ(submit(), SubmitResult::Failed);
    EXPECT_TRUE(std::regex_match(
        diagnostics(),
        std::regex(R"(^\[[0-9]+\] feature-request: exit=Some\(7\) http_status=0 body_bytes=[0-9]+ stderr="curl: \(7\) .*"\n$)")))
        << diagnostics();
    EXPECT_TRUE(body_files().empty());
}

namespace {
// Children of this process whose command name is `name`.
std::vector<pid_t> children_named(const std::string& name) {
    // Scans /proc for numeric entries and reads the first line of each stat file. The command name
    // is taken between the first '(' and the last ')', so a name holding spaces or parentheses
    // still parses; a process that vanished gives an empty line, which the find checks skip.
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string n = e.path().filename().string();
        if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = stat.substr(open + 1, close - open - 1);
        // close + 2 skips the ')' and the space after it, so the stream starts at the one-letter
        // state and then the parent pid.
        std::istringstream rest(stat.substr(close + 2));
        char state;
        long ppid = 0;
        rest >> state >> ppid;
        if (comm == name && ppid == ::getpid()) out.push_back(std::stoi(n));
    }
    return out;
}
}  // namespace

TEST_F(Network, FeatureRequestCurlKilledBySignal) {
    // The 5 second delay holds curl open while the killer thread waits for the request to arrive
    // and then sends SIGKILL to every child of this process named curl.
    server_->set_routes({{kFeaturePath, {{"status", 201}, {"delay", 5}}}});
    // curl is killed once the server has its request, while the answer is
    // held back.
    std::atomic<bool> returned{false};
    std::thread killer([&] {
        while (!returned) {
            if (!server_->requests().empty()) {
                for (pid_t p : children_named("curl")) ::kill(p, SIGKILL);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // A curl killed by a signal has no exit code, so the line logs exit=None with status 0 and an
    // empty stderr, and the body file is still removed.
    EXPECT_EQ(submit(), SubmitResult::Failed);
    returned = true;
    killer.join();
    EXPECT_TRUE(std::regex_match(
        diagnostics(), std::regex(R"(^\[[0-9]+\] feature-request: exit=None http_status=0 body_bytes=[0-9]+ stderr=""\n$)")))
        << diagnostics();
    EXPECT_TRUE(body_files().empty());
}
