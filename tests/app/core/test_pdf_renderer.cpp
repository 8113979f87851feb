// The renderer process: a PDF that kills PDFium fails alone, a renderer that
// dies or hangs fails its request and is replaced, its memory has a ceiling,
// and no renderer outlives the program.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/core/pdf_render.hpp"
#include "app/core/pdf_text.hpp"
#include "hostile_pdf.hpp"
#include "pdf_builder.hpp"
#include "pdf_fixtures.hpp"
#include "test_support.hpp"
#include "base/process.hpp"

using pdf_builder::bytes;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string& letter_pdf() {
    static const std::string pdf = pdf_builder::build(
        {pdf_builder::us_letter({{"Hello from the first page of the letter", 72, 700, 12, pdf_builder::Font::helvetica}})});
    return pdf;
}

// Limits for the renderers a test starts, restored afterwards.
struct ScopedLimits {
    pdf_render::detail::Limits saved = pdf_render::detail::limits();
    explicit ScopedLimits(pdf_render::detail::Limits l) { pdf_render::detail::set_limits(l); }
    ~ScopedLimits() { pdf_render::detail::set_limits(saved); }
};

// A ceiling of 1 GiB keeps a hostile file from taking gigabytes of this
// shared machine before it dies.
pdf_render::detail::Limits small_ceiling() {
    pdf_render::detail::Limits l;
    l.memory_bytes = uint64_t{1} << 30;
    return l;
}

std::shared_ptr<PdfiumHandle> handle() {
    auto h = pdf_render::init_pdfium();
    if (!h) throw std::runtime_error(h.error().full());
    return *h;
}

// Gone, or a zombie waiting for a parent that is not ours.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Whether a Unix socket of this process holds bytes its peer has not read
// yet: with the renderer held still, a request sent to it.
bool request_unread() {
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (!fs::read_symlink(e.path(), ec).string().starts_with("socket:")) continue;
        const int fd = std::stoi(e.path().filename().string());
        int domain = 0, queued = 0;
        socklen_t len = sizeof domain;
        if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) continue;
        if (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0) return true;
    }
    return false;
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ended(pid)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace

TEST(PdfRenderer, TheDocumentArrivesAsASealedMemfdOfTheBytes) {
    auto h = handle();
    // The first request makes sure a renderer is running and has the document, so its pid and its
    // memory mappings can be read.
    ASSERT_TRUE(pdf_render::page_count(*h, bytes(letter_pdf())));
    const pid_t pid = pdf_render::detail::renderer_pid(*h);
    // The renderer maps the memfd read-only; it never sees a path.
    const std::string maps = test_support::read_file("/proc/" + std::to_string(pid) + "/maps");
    const auto at = maps.find("/memfd:torvanel-evidence");
    ASSERT_NE(at, std::string::npos) << maps;
    // rfind returns npos when the match sits on the first line, and npos + 1 wraps to 0, so line
    // is the start of the matching line in either case.
    const auto line = maps.rfind('\n', at) + 1;
    // The permission column comes after the first space that follows the address range; "r--s"
    // means readable, not writable, not executable, and shared.
    EXPECT_EQ(maps.substr(maps.find(' ', line) + 1, 4), "r--s") << maps.substr(line, at - line);
    // Its descriptor in this process refuses every change.
    bool found = false;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = fs::read_symlink(e.path(), ec);
        if (ec || target.string().find("memfd:torvanel-evidence") == std::string::npos) continue;
        const int fd = std::stoi(e.path().filename().string());
        // Exactly these four seals are required: size and contents are fixed, and F_SEAL_SEAL
        // stops the set from changing. The pwrite must then fail under F_SEAL_WRITE.
        EXPECT_EQ(::fcntl(fd, F_GET_SEALS), F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
        EXPECT_EQ(::pwrite(fd, "x", 1, 0), -1);
        found = true;
    }
    // At least one such descriptor must exist in this process, so the checks above cannot pass by
    // finding none.
    EXPECT_TRUE(found);
}

TEST(PdfRenderer, TheSameStructureAtEightMebibytesOpens) {
    auto h = handle();
    // 8 << 20 is 8,388,608. The hostile test below uses the generators' defaults, which are under
    // 2 MiB. At this size the structure must instead load as one page and render at 72 dpi to the
    // full 612-pixel width.
    const std::string objects = hostile_pdf::nested_object_stream(8 << 20);
    auto n = pdf_render::page_count(*h, bytes(objects));
    ASSERT_TRUE(n) << n.error().full();
    EXPECT_EQ(*n, 1u);
    const std::string content = hostile_pdf::nested_content_stream(8 << 20);
    auto img = pdf_render::render_page_to_rgba(*h, bytes(content), 0, 72);
    ASSERT_TRUE(img) << img.error().full();
    EXPECT_EQ(img->width, 612u);
}

TEST(PdfRenderer, HostilePdfFailsAloneAndTheNextOpens) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the renderer has no memory ceiling under the address sanitizer";
#endif
    ScopedLimits limits(small_ceiling());
    auto h = handle();
    const std::string objects = hostile_pdf::nested_object_stream();
    const std::string content = hostile_pdf::nested_content_stream();
    // 2u << 20 is 2,097,152 bytes, so the renderer's death cannot come from the size of the input.
    EXPECT_LT(objects.size(), 2u << 20);
    struct Case {
        const char* name;
        std::function<std::optional<Error>()> run;
    };
    // Each case returns the call's error, or nullopt on success. The loop then holds every case to
    // the same sequence: fail, report death by a signal, be reaped, be replaced.
    const Case cases[] = {
        {"object stream, page count",
         [&]() -> std::optional<Error> {
             auto r = pdf_render::page_count(*h, bytes(objects));
             if (r) return std::nullopt;
             return r.error();
         }},
        {"content stream, render",
         [&]() -> std::optional<Error> {
             auto r = pdf_render::render_page_to_rgba(*h, bytes(content), 0, 150);
             if (r) return std::nullopt;
             return r.error();
         }},
        {"content stream, text layer",
         [&]() -> std::optional<Error> {
             auto r = pdf_text::try_extract(*h, bytes(content), 0, 150);
             if (r) return std::nullopt;
             return r.error();
         }},
    };
    for (const auto& c : cases) {
        const pid_t before = pdf_render::detail::renderer_pid(*h);
        const auto err = c.run();
        ASSERT_TRUE(err) << c.name << " did not fail";
        // The outermost message must report the renderer's death by a signal. The single-message
        // check makes sure no further context wraps it.
        EXPECT_TRUE(err->outermost().starts_with("PDF renderer stopped: signal: ")) << c.name << ": " << err->full();
        EXPECT_EQ(err->messages().size(), 1u) << err->full();
        // A pid of 0 or less means no renderer was running before the call, so there is no old
        // process to check.
        if (before > 0) {
            EXPECT_TRUE(ended(before)) << c.name << ": the dead renderer was not reaped";
        }
        // The next PDF opens on the same handle, in a new renderer.
        auto n = pdf_render::page_count(*h, bytes(letter_pdf()));
        ASSERT_TRUE(n) << c.name << ": " << n.error().full();
        EXPECT_EQ(*n, 1u);
        // The handle is the same but the pid differs: the handle started a new renderer instead of
        // failing every later call.
        EXPECT_NE(pdf_render::detail::renderer_pid(*h), before);
    }
}

TEST(PdfRenderer, KilledMidRequestFailsThatRequestAndIsReplaced) {
    auto h = handle();
    const pid_t pid = pdf_render::detail::renderer_pid(*h);
    // The handle must already own a running renderer for SIGSTOP to hold.
    ASSERT_GT(pid, 0);
    // Held still, so the request is in its hands when it is killed.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    // The request runs on its own thread because it blocks on the stopped renderer. The reference
    // captures stay valid because pending.get() is awaited in this scope.
    auto pending = std::async(std::launch::async,
                              [&] { return pdf_render::render_page_to_rgba(*h, bytes(letter_pdf()), 0, 300); });
    // This spins until the request sits unread in a socket, or until the call has already
    // returned. The second condition keeps the loop from running forever if the request never
    // blocks.
    while (!request_unread() && pending.wait_for(1ms) == std::future_status::timeout) {
    }
    // SIGKILL ends even a stopped process, and the waiting call must report it as signal 9 instead
    // of hanging.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "PDF renderer stopped: signal: 9 (SIGKILL)");
    EXPECT_TRUE(ended(pid));
    // 8.5 inches at 300 dpi is 2550 pixels, so the width shows that a new renderer did the whole
    // render.
    auto again = pdf_render::render_page_to_rgba(*h, bytes(letter_pdf()), 0, 300);
    ASSERT_TRUE(again) << again.error().full();
    EXPECT_EQ(again->width, 2550u);
}

TEST(PdfRenderer, ARequestWithoutAnswerInTimeEndsTheRenderer) {
    pdf_render::detail::Limits l;
    // One second for each request, so the stopped renderer times out quickly.
    l.per_request = 1s;
    ScopedLimits limits(l);
    auto h = handle();
    const pid_t pid = pdf_render::detail::renderer_pid(*h);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const auto t0 = std::chrono::steady_clock::now();
    // The renderer is stopped before any request reaches it, so nothing answers. The call must
    // wait out the full second, end the renderer, and report both the message and the timeout
    // kind.
    auto r = pdf_text::try_extract(*h, bytes(letter_pdf()), 0, 72);
    const auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "PDF renderer stopped: no answer within 1 s");
    EXPECT_EQ(r.error().kind(), Error::Kind::timeout);
    EXPECT_GE(waited, 1s);
    EXPECT_TRUE(ended(pid));
    // The next renderer starts with the usual time (a start takes long on a busy machine).
    pdf_render::detail::set_limits(limits.saved);
    auto text = pdf_text::try_extract(*h, bytes(letter_pdf()), 0, 72);
    // A text layer must come back, so both the Result and the optional inside it hold a value.
    ASSERT_TRUE(text && *text);
}

TEST(PdfRenderer, MemoryCeilingHoldsAndTheRendererLivesOn) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "address-space limits do not work under the address sanitizer";
#else
    pdf_render::detail::Limits l;
    // 256u << 20 is 268,435,456 bytes, below the 452,540,000 bytes of a 9350 × 12100 RGBA bitmap
    // at four bytes a pixel.
    l.memory_bytes = 256u << 20;
    ScopedLimits limits(l);
    auto h = handle();
    const pid_t pid = pdf_render::detail::renderer_pid(*h);
    // 9350 x 12100 pixels: 452 MB, within the bitmap limit, beyond the ceiling.
    auto r = pdf_render::render_page_to_rgba(*h, bytes(letter_pdf()), 0, 1100);
    ASSERT_FALSE(r);
    // The failed allocation is reported by the renderer as an error, not as its death. The 72 dpi
    // render that follows succeeds, and the pid stays the same.
    EXPECT_EQ(r.error().outermost(), "pdfium panicked rendering page 0 at 1100 dpi");
    EXPECT_TRUE(pdf_render::render_page_to_rgba(*h, bytes(letter_pdf()), 0, 72));
    EXPECT_EQ(pdf_render::detail::renderer_pid(*h), pid);
#endif
}

TEST(PdfRenderer, ARendererWhoseParentIsGoneEndsAtOnce) {
    // The renderer checks its parent after asking to die with it.
    const fs::path renderer = test_support::bin_dir() / "torvanel_pdfium";
    // The renderer binary runs directly, outside any handle. Pid 1 is not the process that started
    // it, so the renderer must exit with status 2 at once instead of waiting for requests.
    auto out = process::run(renderer.string(), {"--parent", "1"});
    ASSERT_TRUE(out) << out.error().full();
    EXPECT_EQ(out->status.to_string(), "exit status: 2");
}

TEST(PdfRenderer, ARendererRefusesAProgramOfAnotherProtocolVersion) {
    const fs::path renderer = test_support::bin_dir() / "torvanel_pdfium";
    // The real pid of this test is passed as the parent, so only the protocol version can make the
    // renderer refuse.
    const std::string parent = std::to_string(::getpid());
    const uint32_t other = pdfium_protocol::kVersion + 1;
    struct Case {
        std::vector<std::string> args;
        uint32_t speaks;
    };
    // speaks is the version the expected message must name. A missing --protocol is reported as
    // version 0.
    const Case cases[] = {
        {{"--parent", parent, "--protocol", std::to_string(other)}, other},
        {{"--parent", parent, "--protocol", "0"}, 0},
        {{"--parent", parent}, 0},  // a program that names no version
    };
    for (const Case& c : cases) {
        auto out = process::run(renderer.string(), c.args);
        ASSERT_TRUE(out) << out.error().full();
        // Each of the three runs must give status 4 and the exact stderr line, which names the
        // renderer's path and its own kVersion.
        EXPECT_EQ(out->status.to_string(), "exit status: 4") << c.speaks;
        EXPECT_EQ(out->err, fmt::format("the PDF renderer {} speaks protocol version {}; the program that started it "
                                        "speaks version {}\n",
                                        renderer.string(), pdfium_protocol::kVersion, c.speaks));
    }
}

TEST(PdfRenderer, ARequestCarryingBytesItsOpDoesNotTakeIsRefused) {
    auto h = handle();
    using pdfium_protocol::Op;
    // Every op gets the same header with a size of 1. The expected text says none of these six
    // takes trailing bytes, so each one must be refused.
    for (const Op op : {Op::PageCount, Op::Render, Op::Thumbnail, Op::TextChars, Op::Metadata, Op::Embedded}) {
        pdfium_protocol::Request req;
        req.op = op;
        req.value = 72;
        req.size = 1;
        auto r = pdf_render::detail::request(*h, bytes(letter_pdf()), req);
        ASSERT_FALSE(r) << static_cast<int>(op);
        EXPECT_EQ(r.error().full(), "PDF renderer stopped: the request carries bytes its op does not take");
        // Read as the next request's header, such bytes would put the channel out of step: a new renderer serves.
        EXPECT_EQ(pdf_render::page_count(*h, bytes(letter_pdf())), 1u);
    }
}

// Run by NoRendererOutlivesTheProgram in a process of its own: starts three
// renderers, prints their ids, and ends as TORVANEL_RENDERER_CHILD says.
TEST(RendererChild, DISABLED_Run) {
    // An unset variable reads as an empty mode, which starts the renderers and ends normally, as
    // "exit" does.
    const std::string mode = std::getenv("TORVANEL_RENDERER_CHILD") ? std::getenv("TORVANEL_RENDERER_CHILD") : "";
    auto ui = handle();
    // ui is the shared handle, and a and b are extra renderers made from it. A request on each
    // makes sure all three are running before their pids are printed.
    auto a = pdf_render::new_renderer(*ui);
    auto b = pdf_render::new_renderer(*ui);
    for (auto* h : {ui.get(), a.get(), b.get()}) ASSERT_TRUE(pdf_render::page_count(*h, bytes(letter_pdf())));
    // The parent test parses this line, so its form "PIDS <pid> <pid> <pid>" must stay unchanged.
    std::printf("PIDS %d %d %d\n", pdf_render::detail::renderer_pid(*ui), pdf_render::detail::renderer_pid(*a),
                pdf_render::detail::renderer_pid(*b));
    if (mode == "renderer-crash") {
        const pid_t crashed = pdf_render::detail::renderer_pid(*b);
        ::kill(crashed, SIGSEGV);
        ASSERT_TRUE(ends_within(crashed, 5s));  // dead, not yet reaped
        // The request on the dead renderer must fail with the signal. By then the zombie must be
        // reaped, which the missing /proc entry shows as "REAPED yes".
        auto r = pdf_render::page_count(*b, bytes(letter_pdf()));
        std::printf("FAILED %s\n", r ? "no" : r.error().outermost().c_str());
        std::printf("REAPED %s\n", fs::exists("/proc/" + std::to_string(crashed)) ? "no" : "yes");
        // A second request starts a replacement, and its pid is printed as the fourth.
        ASSERT_TRUE(pdf_render::page_count(*b, bytes(letter_pdf())));
        std::printf("PIDS %d\n", pdf_render::detail::renderer_pid(*b));
    }
    // abort does not flush stdio buffers, so the flush must come first or the parent would miss
    // the printed lines.
    std::fflush(stdout);
    // abort ends the process without running destructors, so no handle shuts its renderer down;
    // the renderers must end on their own.
    if (mode == "abort") std::abort();
}

TEST(PdfRenderer, NoRendererOutlivesTheProgram) {
    // The test binary runs itself as a child, running only the disabled RendererChild test, once
    // for each mode.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    for (const char* mode : {"exit", "abort", "renderer-crash"}) {
        process::Options opts;
        opts.env_overrides["TORVANEL_RENDERER_CHILD"] = mode;
        auto out = process::run(self.string(),
                                {"--gtest_also_run_disabled_tests", "--gtest_filter=RendererChild.DISABLED_Run"}, opts);
        ASSERT_TRUE(out) << out.error().full();
        // Only abort gives a failing status; exit and renderer-crash let the child test end
        // normally.
        EXPECT_EQ(out->status.success(), std::string(mode) != "abort") << mode << ": " << out->status.to_string();
        std::vector<pid_t> pids;
        std::istringstream lines(out->out);
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("PIDS ")) continue;
            std::istringstream in(line.substr(5));
            for (pid_t p; in >> p;) pids.push_back(p);
        }
        // The first line gives three pids, and renderer-crash mode adds one more for the
        // replacement.
        ASSERT_EQ(pids.size(), std::string(mode) == "renderer-crash" ? 4u : 3u) << mode << ": " << out->out;
        // The child has ended by now. Each of its renderers, the crashed one included, must be
        // gone or a zombie of another parent within 5 s.
        for (const pid_t p : pids) EXPECT_TRUE(ends_within(p, 5s)) << mode << ": renderer " << p << " still runs";
        if (std::string(mode) == "renderer-crash") {
#if defined(__SANITIZE_ADDRESS__)
            const char* crash = "FAILED PDF renderer stopped: exit status: 1";  // the sanitizer's report
#else
            const char* crash = "FAILED PDF renderer stopped: signal: 11 (SIGSEGV)";
#endif
            EXPECT_NE(out->out.find(crash), std::string::npos) << out->out;
            EXPECT_NE(out->out.find("REAPED yes"), std::string::npos) << out->out;
        }
    }
}

TEST(PdfRenderer, EachErrorIsTheFailureOfItsOwnCall) {
    const std::string locked = pdf_builder::build({pdf_builder::us_letter({{"secret", 72, 700}})},
                                                  pdf_builder::WriteOptions::encrypted("user", "owner"));
    // A header followed by junk, so loading fails.
    const std::string damaged = "%PDF-1.7\n garbage";
    // Its page count (1) reads, its page does not: the tree loops.
    const std::string looping = pdf_fixtures::raw_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                                       "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                                       "<< /Type /Pages /Kids [2 0 R] /Count 1 >>"},
                                                      "/Root 1 0 R");
    using Op = std::function<Result<uint32_t>(const PdfiumHandle&)>;
    // Each factory returns an Op that captures pdf by reference, so the strings passed in must
    // outlive the cases array. The locals here and the static letter_pdf do.
    auto count = [](const std::string& pdf) -> Op {
        return [&pdf](const PdfiumHandle& h) { return pdf_render::page_count(h, bytes(pdf)); };
    };
    auto render = [](const std::string& pdf) -> Op {
        return [&pdf](const PdfiumHandle& h) -> Result<uint32_t> {
            auto r = pdf_render::render_page_to_rgba(h, bytes(pdf), 0, 72);
            if (!r) return std::unexpected(r.error());
            // Only success or failure is compared; the width is returned only to fit the Op type,
            // and text returns 0 for the same reason.
            return r->width;
        };
    };
    auto text = [](const std::string& pdf) -> Op {
        return [&pdf](const PdfiumHandle& h) -> Result<uint32_t> {
            auto r = pdf_text::try_extract(h, bytes(pdf), 0, 72);
            if (!r) return std::unexpected(r.error());
            return 0u;
        };
    };
    auto no_width_thumbnail = [](const std::string& pdf) -> Op {
        return [&pdf](const PdfiumHandle& h) -> Result<uint32_t> {
            // A size of 0 makes the renderer ask for a 0 × 0 bitmap, which is refused even on a
            // good page.
            auto r = pdf_render::render_thumbnail(h, bytes(pdf), 0, 0);
            if (!r) return std::unexpected(r.error());
            return r->width;
        };
    };
    // says is the prefix the second call's error must start with. never is text from the first
    // call's outcome that must not leak into the second message.
    struct Case {
        const char* name;
        Op first;
        Op then;
        const char* says;
        const char* never;
    };
    // The first calls fail (locked, damaged) or succeed (letter), and the second calls fail in
    // other ways. Any error state left behind by the first call would show up in the second
    // message.
    const Case cases[] = {
        {"encrypted, then a looping page tree", count(locked), render(looping),
         "get page 0: PDFium cannot load the page", "password"},
        {"encrypted, then a looping page tree's text", count(locked), text(looping),
         "get page 0: PDFium cannot load the page", "password"},
        {"a good document, then a looping page tree", render(letter_pdf()), render(looping),
         "get page 0: PDFium cannot load the page", "no error"},
        {"damaged, then a looping page tree", count(damaged), render(looping),
         "get page 0: PDFium cannot load the page", "error 3"},
        {"encrypted, then a bitmap of no width", count(locked), no_width_thumbnail(letter_pdf()),
         "render thumbnail: PDFium cannot create a bitmap of 0 x 0 pixels", "password"},
        {"encrypted, then damaged", count(locked), count(damaged), "load pdf: pdfium error 3", "password"},
        {"damaged, then encrypted", count(damaged), count(locked), "load pdf: pdfium error 4", "error 3"},
    };
    for (const auto& c : cases) {
        // One renderer for both calls.
        auto h = pdf_render::new_renderer(test_support::shared_pdfium());
        (void)c.first(*h);
        // The pid is read after the first call, which may have started the renderer. The second
        // call must fail without replacing it.
        const pid_t pid = pdf_render::detail::renderer_pid(*h);
        auto r = c.then(*h);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(pdf_render::detail::renderer_pid(*h), pid) << c.name;
        const std::string full = r.error().full();
        EXPECT_TRUE(full.starts_with(c.says)) << c.name << ": " << full;
        // For example, a count on the locked file followed by a render of the looping tree must
        // say the page cannot load, with no mention of a password.
        EXPECT_EQ(full.find(c.never), std::string::npos) << c.name << ": " << full;
    }
}

TEST(PdfRendererCeiling, RenderersShareHalfOfTheMemory) {
    using pdf_render::detail::renderer_ceiling;
    constexpr uint64_t GiB = uint64_t{1} << 30;
    constexpr uint64_t least = pdf_render::detail::kLeastRendererCeiling;
    constexpr uint64_t most = pdf_render::detail::kMostRendererCeiling;
    struct Case {
        uint64_t memory;
        size_t renderers;
        uint64_t ceiling;
    };
    // These cases fit half the memory split evenly, clamped between kLeastRendererCeiling and
    // kMostRendererCeiling, with zero renderers counted as one. 24 GiB over 9 gives 12 GiB / 9,
    // about 1.33 GiB. 64 GiB over 8 gives 4 GiB, which is listed as the most. 2 GiB over 1 gives 1
    // GiB, which is raised to the least.
    const Case cases[] = {
        {24 * GiB, 0, most},          {24 * GiB, 1, most},     {24 * GiB, 3, 4 * GiB}, {24 * GiB, 4, 3 * GiB},
        {24 * GiB, 8, 3 * GiB / 2},   {24 * GiB, 9, 12 * GiB / 9}, {24 * GiB, 16, least}, {64 * GiB, 8, most},
        {64 * GiB, 16, 2 * GiB},      {4 * GiB, 1, 2 * GiB},   {2 * GiB, 1, least},    {0, 1, least},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(renderer_ceiling(c.memory, c.renderers), c.ceiling) << c.memory / GiB << " GiB, " << c.renderers;
    }
    // Together within half of the memory, unless each is at the least a bitmap needs.
    for (uint64_t memory : {2 * GiB, 8 * GiB, 24 * GiB, 64 * GiB, 256 * GiB}) {
        for (size_t n = 1; n <= 64; ++n) {
            const uint64_t each = renderer_ceiling(memory, n);
            EXPECT_GE(each, least);
            EXPECT_LE(each, most);
            // Raising a share to the least can push the total past half the memory, so the sum is
            // checked only when no share was raised.
            if (each > least) EXPECT_LE(each * n, memory / 2) << memory / GiB << " GiB, " << n;
        }
    }
}

namespace {

// The address-space ceiling of a process: its soft and hard limits.
std::pair<uint64_t, uint64_t> address_space_limits(pid_t pid) {
    // The line reads "Max address space", then the soft limit, the hard limit and the unit. The
    // name's length is skipped and the next two fields are parsed.
    std::istringstream in(test_support::read_file("/proc/" + std::to_string(pid) + "/limits"));
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Max address space")) continue;
        std::istringstream fields(line.substr(std::strlen("Max address space")));
        std::string soft, hard;
        fields >> soft >> hard;
        // "unlimited" becomes UINT64_MAX, so it compares above any ceiling.
        auto value = [](const std::string& v) { return v == "unlimited" ? UINT64_MAX : std::stoull(v); };
        return {value(soft), value(hard)};
    }
    // {0, 0} when the file has no such line.
    return {0, 0};
}

uint64_t physical_memory() {
    // Total RAM as page count times page size, the same input renderer_ceiling is given below.
    return static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(::sysconf(_SC_PAGE_SIZE));
}

}  // namespace

TEST(PdfRendererCeiling, AStartLowersTheOthersAndARequestTakesItsShare) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the renderer has no memory ceiling under the address sanitizer";
#endif
    // Default Limits, the shared ceiling, so each renderer's share depends on how many are
    // running.
    ScopedLimits limits(pdf_render::detail::Limits{});  // the shared ceiling
    std::vector<std::shared_ptr<PdfiumHandle>> handles;
    // Six renderers on the shared PDFium; the page_count loop below gives each of them a request.
    for (int i = 0; i < 6; ++i) handles.push_back(pdf_render::new_renderer(test_support::shared_pdfium()));
    // The check compares each live renderer's soft limit with the share for the current count. It
    // compares the hard limit with the ceiling of a renderer running alone.
    auto check = [&](const char* when) {
        const size_t running = pdf_render::detail::running_renderers();
        const uint64_t share = pdf_render::detail::renderer_ceiling(physical_memory(), running);
        uint64_t sum = 0;
        for (const auto& h : handles) {
            const pid_t pid = pdf_render::detail::renderer_pid(*h);
            if (pid <= 0) continue;
            const auto [soft, hard] = address_space_limits(pid);
            EXPECT_EQ(soft, share) << when << ", " << running << " running";
            EXPECT_EQ(hard, pdf_render::detail::renderer_ceiling(physical_memory(), 1)) << when;
            sum += soft;
        }
        // The total may pass half the memory only when the least ceiling forces it, that is, by
        // running × least.
        EXPECT_LE(sum, std::max(physical_memory() / 2, running * pdf_render::detail::kLeastRendererCeiling))
            << when;
    };
    for (auto& h : handles) ASSERT_TRUE(pdf_render::page_count(*h, bytes(letter_pdf())));
    check("all started");
    // Dropping four handles ends their renderers. The check runs only after the two that remain
    // have each served a request.
    handles.resize(2);
    for (auto& h : handles) ASSERT_TRUE(pdf_render::page_count(*h, bytes(letter_pdf())));
    check("four ended, then a request each");
    // The largest bitmap still renders at the least ceiling there is.
    pdf_render::detail::Limits least;
    // This replaces the default limits for the renderer started next; ScopedLimits still restores
    // the saved ones at the end.
    least.memory_bytes = pdf_render::detail::kLeastRendererCeiling;
    pdf_render::detail::set_limits(least);
    auto h = pdf_render::new_renderer(test_support::shared_pdfium());
    // 14365 x 18590 pixels, a little under the bitmap limit.
    auto big = pdf_render::render_page_to_rgba(*h, bytes(letter_pdf()), 0, 1690);
    ASSERT_TRUE(big) << big.error().full();
    EXPECT_EQ(big->width, 14365u);
    // 14365 × 18590 × 4 is 1,068,181,400 bytes. It must be over 99% of kMaxBitmapBytes and still
    // render under the least ceiling.
    EXPECT_GT(uint64_t{big->width} * big->height * 4, pdf_render::kMaxBitmapBytes * 99 / 100);
}
