// A user who cannot write the engine's model folder: the run's models come
// from the engine copy under the configuration folder, with links to the
// system's models, and packs install and go there.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>

#include <fmt/ranges.h>

#include "app/core/tesseract_bundle.hpp"
#include "app/core/tesseract_subprocess.hpp"
#include "app/packs/pack_events.hpp"
#include "pack_server.hpp"

namespace fs = std::filesystem;

namespace {

// The system engine's model folder. The child expects discovery to report it, and the parent
// compares snapshots of it taken before and after.
const fs::path kSystem = "/usr/share/tesseract-ocr/5/tessdata";

// A check for use in the forked child. A failure prints file, line, condition and message, then
// leaves with status 1 through _Exit, which runs no destructors or exit handlers, so the parent's
// EXPECT_EXIT sees a code other than 0.
#define REQUIRE(cond, ...)                                                   \
    do {                                                                     \
        if (!(cond)) {                                                       \
            std::fprintf(stderr, "%s:%d: %s: %s\n", __FILE__, __LINE__, #cond, \
                         fmt::format(__VA_ARGS__).c_str());                  \
            std::_Exit(1);                                                   \
        }                                                                    \
    } while (0)

// Recognises one image in a single language and returns its text. On failure it returns "error: "
// plus the error's full text, so a REQUIRE message shows why recognition failed.
std::string recognised(const EngineDescriptor& d, const RgbaImage& img, std::string lang) {
    RecognizeOptions o;
    o.languages = {std::move(lang)};
    o.psm = 7;  // one line of text
    auto r = d.engine->recognize(img, o);
    return r ? r->plain_text : "error: " + r.error().full();
}

// Returns every entry under dir, sorted by path, with the digest of each regular file and an empty
// digest for anything else. A changed, added or removed model file makes two snapshots differ.
std::vector<std::pair<std::string, std::string>> snapshot(const fs::path& dir) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        out.emplace_back(e.path().string(), e.is_regular_file() ? sha256_hex(test_support::read_file(e.path())) : "");
    std::sort(out.begin(), out.end());
    return out;
}

// Runs in a child process, as an unprivileged user when the tests run as root.
void as_user(const fs::path& cfg, const pack_test::Host& host) {
    if (::getuid() == 0) {
        // Extra groups are cleared and the group is changed while still root, since after setuid
        // the process could do neither.
        REQUIRE(::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0, "drop root");
    }
    ::setenv("XDG_CONFIG_HOME", cfg.c_str(), 1);
    // The engine's input images and the debug log go to a folder this user owns.
    ::setenv("TMPDIR", (cfg / "tmp").c_str(), 1);
    ::setenv("TESSERACT_PATH", "/usr/bin/tesseract", 1);
    // One engine thread: a busy machine makes spinning threads crawl.
    ::setenv("OMP_THREAD_LIMIT", "1", 1);
    const fs::path root = cfg / "torvanel" / "torvanel-ocr" / "engine";

    auto d = tesseract_subprocess::discover();
    REQUIRE(d, "engine found");
    REQUIRE(d->tessdata == kSystem, "system folder {}", d->tessdata.string());
    REQUIRE(!tesseract_bundle::folder_writable(kSystem), "the system folder must not be writable here");
    // Settling moves the descriptor's model folder to the engine copy under the configuration
    // folder and leaves the engine's path as it was found.
    tesseract_subprocess::settle_model_folder(*d);
    REQUIRE(d->tessdata == root / "tessdata", "model folder {}", d->tessdata.string());
    REQUIRE(d->exe_path == "/usr/bin/tesseract", "engine path kept");

    // Both system models and the two config folders are linked by name into the copy, each link
    // pointing at the same name in the system folder.
    for (const char* name : {"eng.traineddata", "osd.traineddata", "configs", "tessconfigs"}) {
        const fs::path link = root / "tessdata" / name;
        REQUIRE(fs::is_symlink(link) && fs::read_symlink(link) == kSystem / name, "link {}", name);
    }
    // The leftovers the parent made show what settling keeps. The user's own file stays, and so
    // does the user's dangling link outside the system folder, while a link into the system folder
    // whose target is gone is removed.
    REQUIRE(!fs::is_symlink(root / "tessdata" / "pdf.ttf") && test_support::read_file(root / "tessdata" / "pdf.ttf") == "mine",
            "the user's own file stays");
    REQUIRE(fs::read_symlink(root / "tesseract") == "/usr/bin/tesseract", "engine link");
    REQUIRE(!fs::exists(fs::symlink_status(root / "tessdata" / "xyz.traineddata")),
            "the link to a model the system no longer has is gone");
    REQUIRE(fs::is_symlink(root / "tessdata" / "mine.traineddata"), "the user's own dangling link stays");
    const auto bundled = tesseract_bundle::extracted_paths_if_present();
    // The engine copy is also found by its own lookup, at the folder the run now uses.
    REQUIRE(bundled && bundled->tessdata == d->tessdata, "the engine copy is found");

    const RgbaImage english = test_support::render_text(1000, 120, {{"Evidence received on Monday", 30, 80, 48}});
    const std::string eng_text = recognised(*d, english, "eng");
    REQUIRE(eng_text.find("Evidence received on Monday") != std::string::npos, "eng: {}", eng_text);

    DownloadHandle h = DownloadHandle::make(0);
    // The pack comes from the parent's local server and lands in the engine copy rather than the
    // system folder.
    auto pack = language_pack::download_and_install(pack_test::row("deu"), false, d->tessdata, h, host.options());
    REQUIRE(pack, "install: {}", pack ? "" : pack.error().display());
    // symlink_status does not follow links, so this proves a real file was written, not a link.
    REQUIRE(fs::is_regular_file(fs::symlink_status(d->tessdata / "deu.traineddata")), "installed file");
    const RgbaImage german = test_support::render_text(800, 120, {{"Größe der Straße", 30, 80, 48}});
    const std::string deu_text = recognised(*d, german, "deu");
    REQUIRE(deu_text.find("Größe der Straße") != std::string::npos, "deu: {}", deu_text);
    // The picker now lists deu beside the two base codes, in code order.
    REQUIRE((language_modal::installed_codes_for_picker() == std::vector<std::string>{"deu", "eng", "osd"}),
            "picker codes");
    // The document view's list: the models of this folder now, without osd.
    const auto langs = language_modal::recognition_languages(d->tessdata);
    REQUIRE(std::find(langs.begin(), langs.end(), "deu") != langs.end() &&
                std::find(langs.begin(), langs.end(), "eng") != langs.end() &&
                std::find(langs.begin(), langs.end(), "osd") == langs.end(),
            "recognition languages after the install: {}", fmt::join(langs, " "));

    auto refused = language_pack::remove_pack(d->tessdata, "eng");
    // Removing a base pack is refused and the error text is checked whole; removing deu must then
    // take the file away.
    REQUIRE(!refused && refused.error().display() == "io error: refusing to remove bundled language pack: eng",
            "base pack removal refused");
    REQUIRE(language_pack::remove_pack(d->tessdata, "deu"), "remove deu");
    REQUIRE(!fs::exists(fs::symlink_status(d->tessdata / "deu.traineddata")), "deu gone");
    const auto after = language_modal::recognition_languages(d->tessdata);
    REQUIRE(std::find(after.begin(), after.end(), "deu") == after.end(), "deu no longer offered");

    // The next start finds everything in place.
    auto again = tesseract_subprocess::discover();
    REQUIRE(again, "engine found again");
    tesseract_subprocess::settle_model_folder(*again);
    // A fresh discovery, settled again, lands in the same folder and still recognises English
    // through the copy's links.
    REQUIRE(again->tessdata == root / "tessdata", "same folder at the next start");
    REQUIRE(recognised(*again, english, "eng").find("Evidence") != std::string::npos, "eng again");
    // Leaving with 0 here is the only way the child passes; the parent's EXPECT_EXIT checks for
    // that code.
    std::_Exit(0);
}

TEST(PackModelFolder, ReadOnlyEngineFolderMovesTheRunToTheEngineCopy) {
    // The deu model served below comes from a fixture that the setup script provides.
    ASSERT_TRUE(fs::exists(pack_test::deu_model())) << "run scripts/setup";
    // Every folder of this test lies where the unprivileged user can reach
    // it, whatever the caller's TMPDIR is.
    std::string base = "/tmp/torvanel-pack-folder-XXXXXX";
    // mkdtemp fills in the XXXXXX in place; mode 0755 lets the unprivileged child enter the
    // folder.
    ASSERT_NE(::mkdtemp(base.data()), nullptr);
    fs::permissions(base, fs::perms(0755));
    // Removes the whole folder when the test returns, also after a failed ASSERT, and ignores any
    // error in doing so.
    struct Gone {
        fs::path p;
        ~Gone() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } gone{base};
    test_support::ScopedEnv tmpdir("TMPDIR", base);
    pack_test::Host host;
    // The server answers only the fast deu model's path, with the fixture file's bytes.
    host.server.set_routes({{pack_test::model_path("deu", false), pack_test::Host::file_route(pack_test::deu_model())}});
    fs::permissions(host.dir.path, fs::perms(0755));
    test_support::TempDir tmp;
    fs::permissions(tmp.path, fs::perms(0755));
    const fs::path cfg = tmp.path / "cfg";
    const fs::path user_folder = cfg / "torvanel" / "torvanel-ocr" / "engine" / "tessdata";
    fs::create_directories(user_folder);
    test_support::write_file(user_folder / "pdf.ttf", "mine");
    fs::create_directories(cfg / "tmp");
    // Left by an earlier start: a link to a system model since removed, and
    // a dangling link of the user's own.
    fs::create_symlink(kSystem / "xyz.traineddata", user_folder / "xyz.traineddata");
    fs::create_symlink("/nowhere/mine.traineddata", user_folder / "mine.traineddata");
    // As root, everything under cfg is handed to the id the child drops to, so the child can write
    // there. lchown changes the links themselves, not their targets.
    if (::getuid() == 0) {
        for (const auto& e : fs::recursive_directory_iterator(cfg)) ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(cfg.c_str(), 65534, 65534), 0);
    }
    const auto before = snapshot(kSystem);

    // The empty pattern accepts any stderr, so only the exit code decides; a failed REQUIRE shows
    // up as code 1 with its message printed.
    EXPECT_EXIT(as_user(cfg, host), ::testing::ExitedWithCode(0), "");

    EXPECT_EQ(snapshot(kSystem), before) << "the system's models are untouched";
}

}  // namespace
