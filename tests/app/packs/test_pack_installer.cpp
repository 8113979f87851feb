// Downloads from a local HTTPS model host with a test CA: the real fast
// German model, failures of every kind, cancel, switch, removal, and links
// planted where the installer writes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <regex>
#include <thread>

#include "app/core/tesseract_subprocess.hpp"
#include "pack_server.hpp"
#include "base/kept_files.hpp"
#include "base/process.hpp"

namespace fs = std::filesystem;
using language_pack::download_and_install;
using language_pack::remove_pack;
using pack_test::model_path;
using pack_test::row;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

// One host serves the whole suite, while routes and the request log are reset before each test.
// Each test gets its own temporary folder, and every install() makes a new handle_, so handle_
// always reflects the latest install.
class PackInstaller : public ::testing::Test {
protected:
    static void SetUpTestSuite() { host_ = new pack_test::Host(); }
    static void TearDownTestSuite() { delete host_; }
    void SetUp() override {
        ASSERT_TRUE(fs::exists(pack_test::deu_model())) << "run scripts/setup";
        // With no routes, any path answers 404, as the "not found" case below relies on.
        host_->server.set_routes({});
        host_->server.clear_requests();
    }

    void route(const nlohmann::json& routes) { host_->server.set_routes(routes); }
    std::string url(std::string_view code, bool best) const {
        return host_->server.base_url() + model_path(code, best);
    }
    // The handle starts with a total of 0; the installer fills in the total itself, as the switch
    // test checks against the manifest size.
    auto install(std::string_view code, bool best, const language_pack::DownloadOptions& o) {
        handle_ = DownloadHandle::make(0);
        return download_and_install(row(code), best, folder_, handle_, o);
    }
    auto install(std::string_view code, bool best) { return install(code, best, host_->options()); }
    // For other kinds of error, returns a marker followed by the display text, so prefix
    // comparisons fail with a readable message.
    std::string network_text(const InstallError& e) {
        const auto* n = std::get_if<InstallError::Network>(&e.value);
        return n ? n->message : "not a network error: " + e.display();
    }
    // Names of the entries in the model folder, hidden ones included.
    std::vector<std::string> listing() const {
        std::vector<std::string> out;
        std::error_code ec;
        // The error_code overload turns a missing folder into an empty listing instead of
        // throwing; several tests rely on this when no folder was made.
        for (const auto& e : fs::directory_iterator(folder_, ec)) out.push_back(e.path().filename().string());
        // Sorted so that listings compare equal whatever order the directory returns.
        std::sort(out.begin(), out.end());
        return out;
    }

    static pack_test::Host* host_;
    TempDir tmp_;
    // Nested two levels deep and never created here, so tests can see when, or whether, the
    // installer creates it.
    fs::path folder_ = tmp_.path / "engine" / "tessdata";
    DownloadHandle handle_;
};
pack_test::Host* PackInstaller::host_ = nullptr;

// Two lines with umlauts and ß, which recognition with a model other than German tends to get
// wrong.
RgbaImage german_page() {
    return test_support::render_text(1100, 260, {{"Die Größe der Straße", 40, 100, 48},
                                                 {"für Übungen über Äpfel", 40, 200, 48}});
}

// Runs the system tesseract binary as a subprocess against the given model folder with deu only.
// The result is an error if the binary or the deu model is missing.
Result<OcrPageResult> recognise_german(const fs::path& tessdata) {
    auto engine = TesseractSubprocess::try_at("/usr/bin/tesseract");
    if (!engine) return std::unexpected(engine.error());
    RecognizeOptions o;
    o.languages = {"deu"};
    o.psm = 6;  // one block of text: no page layout analysis
    // One engine thread: small pages gain nothing from more, and a busy
    // machine makes spinning threads crawl.
    test_support::ScopedEnv threads("OMP_THREAD_LIMIT", "1");
    return engine->with_tessdata(tessdata).recognize(german_page(), o);
}

// The engine's configuration files beside the models, as in a model folder.
void link_configs(const fs::path& folder) {
    fs::create_directories(folder);
    // This link is why "configs" appears in the listing after the install.
    fs::create_directory_symlink("/usr/share/tesseract-ocr/5/tessdata/configs", folder / "configs");
}

// Recognition fails before the install. Afterwards, the returned pack, the handle's counters, the
// file's digest, the sidecar entry and the single logged request all match, and the engine reads
// the German words.
TEST_F(PackInstaller, InstallsTheRealGermanModelThatTheEngineThenReads) {
    route({{model_path("deu", false), pack_test::Host::file_route(pack_test::deu_model())}});
    link_configs(folder_);
    ASSERT_FALSE(recognise_german(folder_)) << "deu must be missing before the install";

    auto pack = install("deu", false);
    ASSERT_TRUE(pack) << pack.error().display();
    const std::string digest(*row("deu").fast_sha256);
    EXPECT_EQ(pack->code, "deu");
    EXPECT_FALSE(pack->best);
    EXPECT_EQ(pack->size_bytes, pack_test::kDeuFastSize);
    EXPECT_EQ(pack->sha256_hex, digest);
    EXPECT_EQ(pack->source_url, url("deu", false));
    // The time is in milliseconds: a value in seconds would be a thousand times smaller and fail
    // this bound.
    EXPECT_GT(pack->installed_at_unix_ms, 1'700'000'000'000ull);
    EXPECT_EQ(handle_.downloaded->load(), pack_test::kDeuFastSize);
    EXPECT_EQ(handle_.total->load(), pack_test::kDeuFastSize);
    EXPECT_EQ(sha256_hex(read_file(folder_ / "deu.traineddata")), digest);
    // Only the model, the record and the link remain; no temporary file is left behind.
    EXPECT_EQ(listing(), (std::vector<std::string>{".torvanel-installed.json", "configs", "deu.traineddata"}));

    const auto record = InstalledSidecar::load(folder_);
    ASSERT_EQ(record.entries.size(), 1u);
    const SidecarEntry& e = record.entries.at("deu");
    EXPECT_EQ(e, (SidecarEntry{"fast", digest, pack_test::kDeuFastSize, pack->installed_at_unix_ms}));

    const auto reqs = host_->server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], "GET");
    EXPECT_EQ(reqs[0]["path"], model_path("deu", false));
    EXPECT_EQ(reqs[0]["headers"]["User-Agent"], "torvanel-ocr/0.1");

    auto text = recognise_german(folder_);
    ASSERT_TRUE(text) << text.error().full();
    EXPECT_NE(text->plain_text.find("Größe"), std::string::npos) << text->plain_text;
    EXPECT_NE(text->plain_text.find("Straße"), std::string::npos) << text->plain_text;
    EXPECT_NE(text->plain_text.find("Übungen"), std::string::npos) << text->plain_text;
}

// The fast file is served at the best path. The install succeeds, the switch to best fails on the
// digest, and the installed model and record stay byte for byte as before.
TEST_F(PackInstaller, SwitchWithWrongDigestReplacesNothing) {
    // The best path answers the fast file: a published file, not the one expected.
    route({{model_path("deu", false), pack_test::Host::file_route(pack_test::deu_model())},
           {model_path("deu", true), pack_test::Host::file_route(pack_test::deu_model())}});
    ASSERT_TRUE(install("deu", false));
    const std::string model_before = read_file(folder_ / "deu.traineddata");
    const std::string record_before = read_file(folder_ / ".torvanel-installed.json");

    auto r = install("deu", true);
    ASSERT_FALSE(r);
    const auto* m = std::get_if<InstallError::ShaMismatch>(&r.error().value);
    ASSERT_NE(m, nullptr) << r.error().display();
    // The byte count is what arrived, the fast file's size, while the expected digest comes from
    // the manifest's best entry.
    EXPECT_EQ(r.error().display(), fmt::format("sha256 mismatch (1525436 bytes): expected {}, got {}",
                                               *row("deu").best_sha256, *row("deu").fast_sha256));
    // The total is taken from the manifest's best size before the body arrives.
    EXPECT_EQ(handle_.total->load(), row("deu").best_size);
    EXPECT_EQ(read_file(folder_ / "deu.traineddata"), model_before);
    EXPECT_EQ(read_file(folder_ / ".torvanel-installed.json"), record_before);
    EXPECT_EQ(listing(), (std::vector<std::string>{".torvanel-installed.json", "deu.traineddata"}));
}

// A 200 with an empty body is hashed as zero bytes and fails on the digest. No folder or file is
// left behind.
TEST_F(PackInstaller, EmptyBodyIsAMismatchOfZeroBytes) {
    route({{model_path("deu", false), {{"status", 200}, {"body", ""}}}});
    auto r = install("deu", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              fmt::format("sha256 mismatch (0 bytes): expected {}, got "
                          "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                          *row("deu").fast_sha256));
    EXPECT_EQ(listing(), std::vector<std::string>{});
}

// Each case fails before any body arrives. The message starts with "GET <url>:" and the model
// folder is never created. The library's detail after the prefix is not compared.
TEST_F(PackInstaller, FailuresBeforeTheBodyNameTheUrlAndTouchNothing) {
    const std::string u = url("deu", false);
    const std::string base = host_->server.base_url();
    struct Case {
        const char* what;
        nlohmann::json routes;
        std::function<void(language_pack::DownloadOptions&)> adjust;
        std::string expected_prefix;
    };
    const std::vector<Case> cases = {
        // Each address once: the one asked for, and where a redirect led.
        {"not found", nlohmann::json::object(), nullptr, fmt::format("GET {}: status code 404", u)},
        {"server error", {{model_path("deu", false), {{"status", 500}, {"body", "boom"}}}}, nullptr,
         fmt::format("GET {}: status code 500", u)},
        {"redirect to a missing file",
         {{model_path("deu", false), {{"status", 302}, {"headers", {{"Location", "/gone"}}}}}}, nullptr,
         fmt::format("GET {}: redirected to {}/gone: status code 404", u, base)},
        {"redirect loop",
         {{model_path("deu", false), {{"status", 302}, {"headers", {{"Location", model_path("deu", false)}}}}}},
         nullptr, fmt::format("GET {}: Too Many Redirects: ", u)},
        {"untrusted CA", {{model_path("deu", false), pack_test::Host::file_route(pack_test::deu_model())}},
         [](auto& o) { o.ca_bundle.reset(); }, fmt::format("GET {}: Network Error: ", u)},
        {"head later than the time-out",
         {{model_path("deu", false), {{"status", 200}, {"body", "x"}, {"delay", 3}}}},
         [](auto& o) { o.timeout_ms = 400; }, fmt::format("GET {}: Network Error: Timeout was reached", u)},
        {"plain HTTP host", nlohmann::json::object(), [](auto& o) { o.host = "http://127.0.0.1:1"; },
         "GET http://127.0.0.1:1/tesseract-ocr/tessdata_fast/raw/4.1.0/deu.traineddata: Unknown Scheme: "},
        // A head without end is the server's fault, not the memory's.
        {"endless header line", {{model_path("deu", false), {{"endless_header", 65536}}}}, nullptr,
         fmt::format("GET {}: Bad Header: the server's response header was too long (over 65536 bytes)", u)},
        {"ten thousand header lines",
         {{model_path("deu", false), {{"status", 200}, {"body", "x"}, {"header_lines", 10000}}}}, nullptr,
         fmt::format("GET {}: Bad Header: the server's response header was too long (over 65536 bytes)", u)},
        {"nobody listening", nlohmann::json::object(),
         [](auto& o) { o.host = "https://127.0.0.1:1"; },
         "GET https://127.0.0.1:1/tesseract-ocr/tessdata_fast/raw/4.1.0/deu.traineddata: Connection Failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        route(c.routes);
        auto o = host_->options();
        // A case may change the options, for example drop the CA, shorten the time-out or point at
        // another host.
        if (c.adjust) c.adjust(o);
        auto r = install("deu", false, o);
        ASSERT_FALSE(r);
        // Only the first expected_prefix.size() characters are compared, so a longer library
        // message still matches.
        EXPECT_EQ(network_text(r.error()).substr(0, c.expected_prefix.size()), c.expected_prefix)
            << network_text(r.error());
        EXPECT_FALSE(fs::exists(folder_)) << "no folder before the server has answered";
    }
    // The redirect is followed to a good file.
    route({{model_path("deu", false), {{"status", 301}, {"headers", {{"Location", "/mirror/deu"}}}}},
           {"/mirror/deu", pack_test::Host::file_route(pack_test::deu_model())}});
    auto ok = install("deu", false);
    ASSERT_TRUE(ok) << ok.error().display();
    // The recorded source is the address asked for, not the mirror that the redirect led to.
    EXPECT_EQ(ok->source_url, u);
}

// A 700 ms overall time-out ends a trickled body. The error is marked "read body:", some but not
// all bytes were counted, and no partial file remains.
TEST_F(PackInstaller, BodyOutlastingTheTimeOutLeavesNothingBehind) {
    route({{model_path("deu", false),
            {{"status", 200}, {"file", pack_test::deu_model().string()}, {"trickle", {65536, 0.2}}}}});
    auto o = host_->options();
    o.timeout_ms = 700;
    auto r = install("deu", false, o);
    ASSERT_FALSE(r);
    // rfind at position 0 returning 0 means the text starts with the prefix.
    EXPECT_EQ(network_text(r.error()).rfind("read body: " + url("deu", false) + ": Network Error: ", 0), 0u)
        << network_text(r.error());
    EXPECT_EQ(listing(), std::vector<std::string>{});
    EXPECT_GT(handle_.downloaded->load(), 0u);
    EXPECT_LT(handle_.downloaded->load(), pack_test::kDeuFastSize);
}

// A body that stops, or brings fewer than 1024 bytes in a window, fails
// well before the overall time-out and leaves nothing behind; one that
// brings more goes on.
TEST_F(PackInstaller, StalledBodiesFailAndLeaveNothingBehind) {
    const std::string model = pack_test::deu_model().string();
    struct Case {
        const char* what;
        nlohmann::json route;
        bool stalls;
    };
    const std::vector<Case> cases = {
        {"stops mid-body", {{"status", 200}, {"file", model}, {"trickle", {65536, 3600}}}, true},
        {"drips", {{"status", 200}, {"file", model}, {"trickle", {16, 0.1}}}, true},
        // The watch runs from the request on, not from the answer.
        {"no answer", {{"status", 200}, {"body", "x"}, {"delay", 600}}, true},
        {"slow but enough in every window",
         {{"status", 200}, {"body", std::string(24000, 'x')}, {"trickle", {4096, 0.25}}}, false},
    };
    const std::string stalled =
        fmt::format("download stalled: {}: less than 1024 bytes in 1.5 seconds (", url("deu", false));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        route({{model_path("deu", false), c.route}});
        auto o = host_->options();
        o.stall_window_ms = 1500;
        o.timeout_ms = 60'000;
        auto r = install("deu", false, o);
        ASSERT_FALSE(r);
        if (c.stalls) {
            const std::string text = network_text(r.error());
            EXPECT_TRUE(text.starts_with(stalled)) << text;
            // The reported count must equal the handle's counter at the end, followed by the
            // manifest size.
            EXPECT_TRUE(text.ends_with(fmt::format("{} of {} bytes received)", handle_.downloaded->load(),
                                                   pack_test::kDeuFastSize)))
                << text;
            EXPECT_LT(handle_.downloaded->load(), pack_test::kDeuFastSize);
        } else {
            // The slow body arrives whole, all 24000 bytes, and fails only on its digest, showing
            // the stall check let it go on.
            EXPECT_EQ(r.error().display(),
                      fmt::format("sha256 mismatch (24000 bytes): expected {}, got {}", *row("deu").fast_sha256,
                                  sha256_hex(std::string(24000, 'x'))));
        }
        EXPECT_EQ(listing(), std::vector<std::string>{});
    }
}

// With the real window of 30 s, two servers at once: one sends half the
// model and then nothing, the other takes the request and never answers.
// Each download ends by itself about 30 s after the last byte (the first,
// from the request on) and the folder stays as it was.
TEST_F(PackInstaller, SilentServersStallWithinTheWindow) {
    const std::uint64_t half = pack_test::kDeuFastSize / 2;
    route({{model_path("deu", false),
            {{"status", 200}, {"file", pack_test::deu_model().string()}, {"trickle", {half, 3600}}}},
           {model_path("frk", false), {{"status", 200}, {"body", "x"}, {"delay", 600}}}});
    // The record is seeded with an ita entry so the test can see that neither failure rewrites it.
    InstalledSidecar before;
    // The digest, size and time are placeholders; they are only compared byte for byte.
    before.entries["ita"] = {"fast", std::string(64, 'a'), 10, 1};
    fs::create_directories(folder_);
    ASSERT_TRUE(before.save(folder_));
    const std::string record_before = read_file(folder_ / ".torvanel-installed.json");

    struct Ended {
        std::expected<InstalledPack, InstallError> result;
        double seconds = 0;
        std::uint64_t received = 0;
    };
    // Each run measures its own wall time and how many bytes its handle counted.
    const auto run = [&](std::string_view code) {
        DownloadHandle h = DownloadHandle::make(0);
        const auto t0 = std::chrono::steady_clock::now();
        auto r = download_and_install(row(code), false, folder_, h, host_->options());
        return Ended{std::move(r), std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                     h.downloaded->load()};
    };
    auto half_body = std::async(std::launch::async, run, "deu");
    auto no_answer = std::async(std::launch::async, run, "frk");
    const struct {
        const char* what;
        std::string code;
        Ended ended;
        std::uint64_t received;
    } cases[] = {{"half a body, then nothing", "deu", half_body.get(), half},
                 {"no answer at all", "frk", no_answer.get(), 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::printf("%s: ended after %.1f s\n", c.what, c.ended.seconds);
        ASSERT_FALSE(c.ended.result);
        EXPECT_EQ(network_text(c.ended.result.error()),
                  fmt::format("download stalled: {}: less than 1024 bytes in 30 seconds ({} of {} bytes received)",
                              url(c.code, false), c.received, row(c.code).fast_size));
        EXPECT_EQ(c.ended.received, c.received);
        // The fault this guards against took 61 s and 600 s.
        EXPECT_GE(c.ended.seconds, 30.0);
        EXPECT_LT(c.ended.seconds, 40.0);
    }
    // Neither download leaves a temporary file; only the seeded record remains.
    EXPECT_EQ(listing(), std::vector<std::string>{".torvanel-installed.json"});
    EXPECT_EQ(read_file(folder_ / ".torvanel-installed.json"), record_before);
}

// First cancels a running download after its first bytes; then cancels before the request, which
// must reach no server at all.
TEST_F(PackInstaller, CancelDuringATrickleAndBeforeTheFirstChunk) {
    route({{model_path("deu", false),
            {{"status", 200}, {"file", pack_test::deu_model().string()}, {"trickle", {16384, 0.05}}}}});
    handle_ = DownloadHandle::make(0);
    // The optional shows whether the thread assigned a result; !*r then means that result is an
    // error.
    std::optional<std::expected<InstalledPack, InstallError>> r;
    std::thread worker([&] { r = download_and_install(row("deu"), false, folder_, handle_, host_->options()); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (handle_.downloaded->load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(handle_.downloaded->load(), 0u);
    // This download's own temporary file.
    const auto during = listing();
    ASSERT_EQ(during.size(), 1u);
    // Temporary names have the form .deu.traineddata.<something>.part.
    EXPECT_TRUE(during[0].starts_with(".deu.traineddata.") && during[0].ends_with(".part")) << during[0];

    // A second download of the same code while this one runs is refused.
    DownloadHandle second = DownloadHandle::make(0);
    auto again = download_and_install(row("deu"), false, folder_, second, host_->options());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "io error: a download of deu is already running");

    // Setting the shared flag is how the running download is told to stop.
    handle_.cancel->store(true);
    worker.join();
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().display(), "download cancelled");
    EXPECT_LT(handle_.downloaded->load(), pack_test::kDeuFastSize);
    EXPECT_EQ(listing(), std::vector<std::string>{});

    // Set before the request: the same end, and nothing left behind.
    route({{model_path("deu", false), pack_test::Host::file_route(pack_test::deu_model())}});
    handle_ = DownloadHandle::make(0);
    handle_.cancel->store(true);
    // The log is cleared so the empty check below sees only the early attempt.
    host_->server.clear_requests();
    auto early = download_and_install(row("deu"), false, folder_, handle_, host_->options());
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().display(), "download cancelled");
    EXPECT_EQ(listing(), std::vector<std::string>{});
    EXPECT_TRUE(host_->server.requests().empty()) << "nothing is asked for";
}

// equ's best variant has no digest in the manifest, so the install ends before any request. The
// preset 77 and 5 show that the handle's counters are not touched.
TEST_F(PackInstaller, VariantWithoutDigestEndsAtOnce) {
    DownloadHandle h = DownloadHandle::make(77);
    h.downloaded->store(5);
    auto r = download_and_install(row("equ"), true, folder_, h, host_->options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "language pack not in manifest");
    EXPECT_EQ(h.total->load(), 77u);
    EXPECT_EQ(h.downloaded->load(), 5u);
    EXPECT_TRUE(host_->server.requests().empty());
}

// A link at the old temporary name is left alone. Links at the final names are replaced by the
// renamed files, and the file they pointed to keeps its content.
TEST_F(PackInstaller, LinksPlantedAtTheWrittenNamesAreNeverWrittenThrough) {
    route({{model_path("deu", false), pack_test::Host::file_route(pack_test::deu_model())}});
    fs::create_directories(folder_);
    const fs::path victim = tmp_.path / "victim";
    write_file(victim, "precious");
    const fs::path partial = folder_ / ".deu.traineddata.partial";

    // A link at the old fixed temporary name is never opened: each download
    // makes a new file of its own.
    fs::create_symlink(victim, partial);
    auto r = install("deu", false);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_TRUE(fs::is_symlink(partial)) << "not the program's to remove";
    // The leftovers are cleared so the second half starts from an empty folder.
    fs::remove(partial);
    fs::remove(folder_ / "deu.traineddata");
    fs::remove(folder_ / ".torvanel-installed.json");

    // Model and record names: replaced by the new files, the target untouched.
    fs::create_symlink(victim, folder_ / "deu.traineddata");
    fs::create_symlink(victim, folder_ / ".torvanel-installed.json");
    auto ok = install("deu", false);
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(folder_ / "deu.traineddata"));
    EXPECT_FALSE(fs::is_symlink(folder_ / ".torvanel-installed.json"));
    EXPECT_EQ(InstalledSidecar::load(folder_).entries.count("deu"), 1u);
}

// The model and the record replace their own files, kept by their names as
// the program keeps them, but never the evidence moved to either name.
TEST_F(PackInstaller, AKeptFileMovedToTheModelsOrTheRecordsNameIsNeverReplaced) {
    route({{model_path("deu", false), pack_test::Host::file_route(pack_test::deu_model())}});
    fs::create_directories(folder_);
    // Registers the names the program keeps for models and for the record. Two installs then show
    // that it replaces its own files.
    kept_files::session().keep_names(folder_, "", ".traineddata");
    kept_files::session().keep_name(folder_ / ".torvanel-installed.json");
    for (int i = 0; i < 2; ++i) {
        auto again = install("deu", false);
        ASSERT_TRUE(again) << again.error().display();
    }
    const fs::path evidence = tmp_.path / "evidence.pdf";
    write_file(evidence, "%PDF-1.7 the evidence\n");
    kept_files::session().keep_file(evidence);
    // The inode recorded here later proves that the file at the model's or the record's name is
    // the same evidence file, not a copy.
    struct stat was {};
    ASSERT_EQ(::stat(evidence.c_str(), &was), 0);
    const fs::path model = folder_ / "deu.traineddata", record = folder_ / ".torvanel-installed.json";
    const std::string why = ": it is the same file as " + evidence.string();
    struct Case {
        fs::path name;
        std::regex line;
    };
    const std::vector<Case> cases = {
        {model, std::regex("io error: rename into place: refusing to overwrite " + model.string() + why)},
        {record, std::regex("io error: write sidecar: rename .+ to " + record.string() + ": refusing to overwrite " +
                            record.string() + why)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::rename(evidence, c.name);
        const auto r = install("deu", false);
        ASSERT_FALSE(r);
        EXPECT_TRUE(std::regex_match(r.error().display(), c.line)) << r.error().display();
        EXPECT_EQ(read_file(c.name), "%PDF-1.7 the evidence\n");
        struct stat is {};
        ASSERT_EQ(::stat(c.name.c_str(), &is), 0);
        // Same inode: the refused install left the evidence in place rather than rewriting it.
        EXPECT_EQ(is.st_ino, was.st_ino);
        EXPECT_EQ(listing(), (std::vector<std::string>{".torvanel-installed.json", "deu.traineddata"}));
        // Moves the evidence back, so the next case starts from the same state.
        fs::rename(c.name, evidence);
    }
}

TEST_F(PackInstaller, RemoveDeletesModelAndEntryAndRefusesBasePacks) {
    route({{model_path("deu", false), pack_test::Host::file_route(pack_test::deu_model())}});
    ASSERT_TRUE(install("deu", false));
    // eng and osd are refused even when their files exist, and the files stay.
    for (const char* base : {"eng", "osd"}) {
        write_file(folder_ / (std::string(base) + ".traineddata"), "model");
        auto r = remove_pack(folder_, base);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), fmt::format("io error: refusing to remove bundled language pack: {}", base));
        EXPECT_TRUE(fs::exists(folder_ / (std::string(base) + ".traineddata")));
    }
    ASSERT_TRUE(remove_pack(folder_, "deu"));
    EXPECT_FALSE(fs::exists(folder_ / "deu.traineddata"));
    EXPECT_TRUE(InstalledSidecar::load(folder_).entries.empty());
    // Removing the last entry leaves a record with an empty entries object, in this exact text.
    EXPECT_EQ(read_file(folder_ / ".torvanel-installed.json"), "{\n  \"entries\": {}\n}");

    // Neither installed nor recorded: nothing to do, no error.
    EXPECT_TRUE(remove_pack(folder_, "ita"));
    // Only codes of the manifest name a model: the rest is refused untouched.
    write_file(tmp_.path / "engine" / "victim.traineddata", "precious");
    write_file(folder_ / "xyz.traineddata", "someone's");
    // Path-like, unknown, empty and control-character codes are refused by a manifest check before
    // any path is built.
    for (const char* code : {"../victim", "xyz", "", "deu/../../victim", "\x1b[31m"}) {
        auto r = remove_pack(folder_, code);
        ASSERT_FALSE(r) << code;
        EXPECT_EQ(r.error().display(), "language pack not in manifest") << code;
    }
    EXPECT_EQ(read_file(tmp_.path / "engine" / "victim.traineddata"), "precious");
    EXPECT_EQ(read_file(folder_ / "xyz.traineddata"), "someone's");
    // A link is removed, never what it points to.
    const fs::path target = tmp_.path / "system-model";
    write_file(target, "system");
    fs::create_symlink(target, folder_ / "fra.traineddata");
    ASSERT_TRUE(remove_pack(folder_, "fra"));
    // symlink_status looks at the link itself, so this checks that the link is gone; the target is
    // checked separately.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder_ / "fra.traineddata")));
    EXPECT_EQ(read_file(target), "system");
}

// An endless body with no length, and a file longer than the deu model, both end with the same
// limit message. No more than the model's size is counted, and nothing is left behind.
TEST_F(PackInstaller, BodiesLongerThanTheModelStopAtItsSize) {
    const std::string limit = fmt::format("read body: {}: longer than the 1525436 bytes expected", url("deu", false));
    struct Case {
        const char* what;
        nlohmann::json route;
    };
    const std::vector<Case> cases = {
        // Zeros for as long as anyone reads, with no length announced.
        {"endless body", {{"status", 200}, {"endless", 65536}}},
        // A length announced beyond the manifest's size: stopped at the head.
        {"announced too long", pack_test::Host::file_route("/usr/share/tesseract-ocr/5/tessdata/osd.traineddata")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        route({{model_path("deu", false), c.route}});
        auto r = install("deu", false);
        ASSERT_FALSE(r);
        EXPECT_EQ(network_text(r.error()), limit);
        EXPECT_LE(handle_.downloaded->load(), pack_test::kDeuFastSize);
        EXPECT_FALSE(fs::exists(folder_ / "deu.traineddata"));
        const auto left = listing();
        // The message is streamed only when the check fails, so front() runs only on a listing
        // that is not empty.
        EXPECT_TRUE(left.empty()) << left.front();
    }
}

TEST_F(PackInstaller, CancelWhileTheServerHoldsBackTheHead) {
    // The server takes the request and answers nothing for ten minutes.
    route({{model_path("deu", false), {{"status", 200}, {"body", "x"}, {"delay", 600}}}});
    handle_ = DownloadHandle::make(0);
    auto done = std::async(std::launch::async,
                           [&] { return download_and_install(row("deu"), false, folder_, handle_, host_->options()); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits until the request is logged, so the cancel lands while the head is being held back.
    while (host_->server.requests().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(host_->server.requests().empty()) << "the request reached the server";
    handle_.cancel->store(true);
    // The client looks at the flag about once a second while nothing arrives.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "cancel ignored";
    auto r = done.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<InstallError::Cancelled>(r.error().value)) << r.error().display();
    EXPECT_EQ(r.error().display(), "download cancelled");
    // The folder is never created, because no head arrived.
    EXPECT_FALSE(fs::exists(folder_));
}

// A FIFO at the old fixed temporary name: the install runs in a child process with a 60 s limit,
// succeeds, and leaves the FIFO in place as a FIFO.
TEST_F(PackInstaller, FifoAtTheTemporaryNameIsNeverOpened) {
    route({{model_path("deu", false), pack_test::Host::file_route(pack_test::deu_model())}});
    fs::create_directories(folder_);
    const fs::path fifo = folder_ / ".deu.traineddata.partial";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // In a child: an open of the FIFO would block for ever.
    const auto out = test_support::in_child_within(std::chrono::seconds(60), [&]() -> std::string {
        DownloadHandle h = DownloadHandle::make(0);
        auto r = download_and_install(row("deu"), false, folder_, h, host_->options());
        return r ? "ok " + r->sha256_hex : "error " + r.error().display();
    });
    ASSERT_TRUE(out) << "the download hung";
    EXPECT_EQ(*out, "ok " + std::string(*row("deu").fast_sha256));
    EXPECT_EQ(sha256_hex(read_file(folder_ / "deu.traineddata")), *row("deu").fast_sha256);
    struct stat st {};
    // lstat inspects the name itself, so the check sees the FIFO even if it were a link.
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(listing(),
              (std::vector<std::string>{".deu.traineddata.partial", ".torvanel-installed.json", "deu.traineddata"}));
}

// A download killed mid-body leaves its temporary file; the next install of
// the code deletes it, and every other leftover of that name form whose
// program is gone, but nothing else: not one of a program still running
// (another instance downloading now), not a link, a folder or a FIFO of
// that name, not another code's, not a near miss of the name.
TEST_F(PackInstaller, NextInstallDeletesLeftoversOfProgramsThatAreGone) {
    // A child process running this binary is killed mid-download. The folder is then seeded with
    // look-alike names, and only the regular file whose pid is gone and whose name has the exact
    // form is deleted.
    route({{model_path("deu", false),
            {{"status", 200}, {"file", pack_test::deu_model().string()}, {"trickle", {16384, 0.1}}}}});
    fs::create_directories(folder_);
    const std::vector<process::ChildFd> quiet = {{0, process::kNullDevice}, {1, process::kNullDevice},
                                                 {2, process::kNullDevice}};
    pid_t killed = 0;
    {
        // The child inherits these variables when spawned; the block restores them straight
        // afterwards.
        test_support::ScopedEnv f("PACK_TEST_FOLDER", folder_.string());
        test_support::ScopedEnv h("PACK_TEST_HOST", host_->server.base_url());
        test_support::ScopedEnv c("PACK_TEST_CA", host_->certs.ca_pem.string());
        // /proc/self/exe runs this test binary again, filtered to the child test that downloads
        // into folder_.
        auto child = process::spawn("/proc/self/exe", {"/proc/self/exe", "--gtest_filter=PackInstallerProcess.*"}, quiet);
        ASSERT_TRUE(child) << child.error().full();
        killed = *child;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::string> during;
    while (std::chrono::steady_clock::now() < deadline) {
        during = listing();
        // One file that is not empty means the child's temporary file has begun to receive the
        // body.
        if (during.size() == 1 && fs::file_size(folder_ / during[0]) > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(killed, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(killed, &status, 0), killed);
    // The file name carries the killed child's pid, then a dash and a suffix; the suffix is taken
    // from the name itself.
    ASSERT_EQ(during, std::vector<std::string>{fmt::format(".deu.traineddata.{}-", killed) +
                                               during.at(0).substr(during.at(0).rfind('-') + 1)})
        << "the killed download's own file";

    // Another instance downloading deu into this folder right now.
    auto running = process::spawn("/bin/sleep", {"sleep", "60"}, quiet);
    ASSERT_TRUE(running) << running.error().full();
    const std::string gone = std::to_string(killed), live = std::to_string(*running);
    const fs::path victim = tmp_.path / "victim";
    write_file(victim, "precious");
    struct Planted {
        std::string name;
        std::function<void(const fs::path&)> make;
        bool deleted;
    };
    const auto file = [](const fs::path& p) { write_file(p, "part"); };
    // Only the first entry is a regular file with a dead pid in the exact form; every other entry
    // differs in pid, kind, code or name.
    const std::vector<Planted> planted = {
        {".deu.traineddata." + gone + "-7.part", file, true},
        {".deu.traineddata." + live + "-7.part", file, false},
        {".deu.traineddata." + gone + "-8.part", [&](const fs::path& p) { fs::create_symlink(victim, p); }, false},
        {".deu.traineddata." + gone + "-9.part", [](const fs::path& p) { fs::create_directory(p); }, false},
        {".deu.traineddata." + gone + "-10.part", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         false},
        {".frk.traineddata." + gone + "-7.part", file, false},
        {".deu.traineddata." + gone + "-7.part.old", file, false},
        {".deu.traineddata." + gone + ".part", file, false},
        {".deu.traineddata.0" + gone + "-7.part", file, false},
        {".deu.traineddata." + gone + "-7x.part", file, false},
        {"deu.traineddata." + gone + "-7.part", file, false},
        {".deu.traineddata.partial", file, false},
    };
    for (const auto& p : planted) p.make(folder_ / p.name);

    route({{model_path("deu", false), pack_test::Host::file_route(pack_test::deu_model())}});
    auto r = install("deu", false);
    ::kill(*running, SIGKILL);
    ::waitpid(*running, &status, 0);
    // The sleeping process is killed before this assertion, so a failure does not leave it
    // running.
    ASSERT_TRUE(r) << r.error().display();

    std::vector<std::string> expected = {".torvanel-installed.json", "deu.traineddata"};
    for (const auto& p : planted)
        if (!p.deleted) expected.push_back(p.name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listing(), expected);
    EXPECT_EQ(read_file(victim), "precious");
}

// Run as a separate process by TwoProcessesInstallingOneCode; skipped otherwise.
TEST(PackInstallerProcess, InstallsDeuIntoTheFolderNamedByTheParent) {
    const char* folder = std::getenv("PACK_TEST_FOLDER");
    if (!folder) GTEST_SKIP() << "only as a child of TwoProcessesInstallingOneCode";
    language_pack::DownloadOptions o;
    o.host = std::getenv("PACK_TEST_HOST");
    o.ca_bundle = std::getenv("PACK_TEST_CA");
    DownloadHandle h = DownloadHandle::make(0);
    auto r = download_and_install(row("deu"), false, folder, h, o);
    // The parent searches the output for this RESULT line.
    std::printf("RESULT %s\n", r ? ("ok " + r->sha256_hex).c_str() : ("error " + r.error().display()).c_str());
}

// Two child processes install deu at once. Both succeed, the server sees two requests, and one
// model, one record entry and no leftovers remain.
TEST_F(PackInstaller, TwoProcessesInstallingOneCodeEachCheckWhatTheyRename) {
    // Slow enough that both bodies arrive at the same time.
    route({{model_path("deu", false),
            {{"status", 200}, {"file", pack_test::deu_model().string()}, {"trickle", {32768, 0.01}}}}});
    process::Options po;
    po.env_overrides = {{"PACK_TEST_FOLDER", folder_.string()},
                        {"PACK_TEST_HOST", host_->server.base_url()},
                        {"PACK_TEST_CA", host_->certs.ca_pem.string()}};
    // Each run starts this binary filtered to the child test, with the folder, host and CA passed
    // through the environment.
    const auto child = [&] {
        return process::run("/proc/self/exe", {"--gtest_filter=PackInstallerProcess.*"}, po);
    };
    auto a = std::async(std::launch::async, child);
    auto b = std::async(std::launch::async, child);
    const std::string digest(*row("deu").fast_sha256);
    for (auto* f : {&a, &b}) {
        auto r = f->get();
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_NE(r->out.find("RESULT ok " + digest), std::string::npos) << r->out;
    }
    // Two requests show that each child downloaded for itself rather than one skipping the other.
    EXPECT_EQ(host_->server.requests().size(), 2u);
    EXPECT_EQ(sha256_hex(read_file(folder_ / "deu.traineddata")), digest);
    EXPECT_EQ(InstalledSidecar::load(folder_).entries.at("deu").sha256_hex, digest);
    EXPECT_EQ(listing(), (std::vector<std::string>{".torvanel-installed.json", "deu.traineddata"}));
}

}  // namespace
