// The program's side of the PDF renderers: starting one, the memory share
// of those running, the socket with its time limits and stops, and the
// requests for page counts, pages and PDF objects. It stays whole: every
// part works on the one renderer channel and its lock.
#include "app/core/pdf_render.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/process.hpp"
#include "base/pixel_buffer.hpp"

using namespace pdfium_protocol;

namespace pdf_render::detail {

namespace {

std::mutex g_limits_mu;
Limits g_limits;

// The address sanitizer reserves terabytes of address space: its renderers
// run without a ceiling.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

uint64_t physical_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

// The renderers running now whose ceilings share the machine's memory, with
// the ceiling each has. A renderer leaves before it is reaped, so no id here
// can belong to another process yet.
struct Sharing {
    pid_t pid;
    uint64_t ceiling;
};
struct Running {
    std::mutex mu;
    std::vector<Sharing> renderers;
};
// Never destroyed: handles held in static objects end their renderers at exit.
Running& running() {
    static auto* r = new Running;
    return *r;
}

// Moves a renderer's address-space ceiling; with running().mu held. A
// renderer above a lowered ceiling keeps what it has mapped and gets no more.
void set_ceiling_locked(Sharing& r, uint64_t ceiling) {
    if (kSanitized || r.ceiling == ceiling) return;
    const rlimit rl{ceiling, renderer_ceiling(physical_memory(), 1)};
    if (::prlimit(r.pid, RLIMIT_AS, &rl, nullptr) == 0) r.ceiling = ceiling;
}

// A renderer that has set its own ceiling (`started_with`, before its
// greeting) joins: every other one above the new share comes down at once,
// even within a request, and so does the newcomer.
void join_running(pid_t pid, uint64_t started_with) {
    Running& all = running();
    std::lock_guard lock(all.mu);
    const uint64_t share = renderer_ceiling(physical_memory(), all.renderers.size() + 1);
    for (Sharing& r : all.renderers) {
        if (r.ceiling > share) set_ceiling_locked(r, share);
    }
    all.renderers.push_back({pid, started_with});
    set_ceiling_locked(all.renderers.back(), share);
}

// Between requests a renderer takes its share of now, more when others have
// ended: a share never grows while a request runs.
void take_share(pid_t pid) {
    Running& all = running();
    std::lock_guard lock(all.mu);
    for (Sharing& r : all.renderers) {
        if (r.pid == pid) set_ceiling_locked(r, renderer_ceiling(physical_memory(), all.renderers.size()));
    }
}

void leave_running(pid_t pid) {
    Running& all = running();
    std::lock_guard lock(all.mu);
    std::erase_if(all.renderers, [pid](const Sharing& r) { return r.pid == pid; });
}

// Renderers are started from one thread that lives as long as the program:
// a renderer's death signal follows the thread that started it, not the
// process, so a pool worker that ends must not take its renderer along.
class Spawner {
public:
    static Spawner& get() {
        static Spawner* s = new Spawner;  // never destroyed: its thread never ends
        return *s;
    }
    void run(std::function<void()> task) {
        std::packaged_task<void()> job(std::move(task));
        auto done = job.get_future();
        {
            std::lock_guard lock(mu_);
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
        done.get();
    }

private:
    Spawner() { std::thread([this] { loop(); }).detach(); }
    [[noreturn]] void loop() {
        for (;;) {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return !jobs_.empty(); });
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::packaged_task<void()>> jobs_;
};

}  // namespace

// A document is copied and compared by parts of this size: work on
// gigabytes stops between them once the work it belongs to has ended.
constexpr size_t kDocumentPart = size_t{64} << 20;

// The bytes of one document in a sealed memfd, shared by every renderer that
// holds the same bytes; kept while a handle holds it.
struct SealedDocument {
    int fd = -1;
    const uint8_t* map = nullptr;
    size_t size = 0;
    ~SealedDocument() {
        if (map) ::munmap(const_cast<uint8_t*>(map), size);
        if (fd >= 0) ::close(fd);
    }
    // False too once the work it belongs to has ended.
    bool holds(std::span<const uint8_t> pdf) const {
        if (pdf.size() != size) return false;
        for (size_t done = 0; done < size; done += kDocumentPart) {
            if (process::StopWhen::stop_requested()) return false;
            const size_t n = std::min(kDocumentPart, size - done);
            if (std::memcmp(map + done, pdf.data() + done, n) != 0) return false;
        }
        return true;
    }
};

namespace {

std::mutex g_docs_mu;
std::vector<std::weak_ptr<SealedDocument>> g_docs;

Result<std::shared_ptr<SealedDocument>> seal(std::span<const uint8_t> pdf) {
    std::lock_guard lock(g_docs_mu);
    std::erase_if(g_docs, [](const auto& w) { return w.expired(); });
    for (const auto& w : g_docs) {
        if (auto d = w.lock(); d && d->holds(pdf)) return d;
    }
    auto doc = std::make_shared<SealedDocument>();
    doc->fd = ::memfd_create("torvanel-evidence", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (doc->fd < 0) return fail_errno(errno, "memfd_create");
    for (size_t done = 0; done < pdf.size(); done += kDocumentPart) {
        if (process::StopWhen::stop_requested()) return fail(Error::Kind::stopped, process::kStoppedText);
        const size_t n = std::min(kDocumentPart, pdf.size() - done);
        if (const io::Transfer t = io::write_all(doc->fd, pdf.data() + done, n); t.error || t.bytes != n)
            return fail_errno(t.error ? t.error : EIO, "write the document");
    }
    if (::fcntl(doc->fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return fail_errno(errno, "seal the document");
    if (!pdf.empty()) {
        void* map = ::mmap(nullptr, pdf.size(), PROT_READ, MAP_SHARED, doc->fd, 0);
        if (map == MAP_FAILED) return fail_errno(errno, "map the document");
        doc->map = static_cast<const uint8_t*>(map);
    }
    doc->size = pdf.size();
    g_docs.push_back(doc);
    return doc;
}

// refused: an answer this end does not take (malformed, or past its op's
// bound); the channel's `refusal` says why.
enum class Io { ok, closed, timeout, failed, stopped, refused };

using Clock = std::chrono::steady_clock;

Io send_all(int fd, const void* data, size_t len, int attach_fd) {
    const auto* p = static_cast<const char*>(data);
    const io::Transfer t = io::transfer_all(len, [&](size_t done) {
        const ssize_t n = pdfium_protocol::send_some(fd, p + done, len - done, attach_fd);
        if (n > 0) attach_fd = -1;
        return n;
    });
    if (t.bytes == len) return Io::ok;
    return t.error == EPIPE || t.error == ECONNRESET ? Io::closed : Io::failed;
}

// Reads exactly `len` bytes before `deadline`; a descriptor that comes with
// them replaces `got_fd`. The thread's StopWhen is asked about every 50 ms.
Io receive_all(int fd, void* data, size_t len, Clock::time_point deadline, int& got_fd) {
    auto* p = static_cast<char*>(data);
    const io::Transfer t = io::transfer_all(len, [&](size_t done) -> ssize_t {
        for (;;) {
            if (const int err = io::wait_readable(fd, deadline, process::StopWhen::stop_requested)) {
                errno = err;
                return -1;
            }
            const ssize_t n = pdfium_protocol::receive_some(fd, p + done, len - done, got_fd, MSG_DONTWAIT);
            if (n >= 0 || errno != EAGAIN) return n;
        }
    });
    if (t.bytes == len) return Io::ok;
    switch (t.error) {
        case ETIMEDOUT: return Io::timeout;
        case ECANCELED: return Io::stopped;
        case 0:
        case ECONNRESET: return Io::closed;
        default: return Io::failed;
    }
}

std::string seconds(std::chrono::milliseconds t) {
    if (t.count() % 1000 == 0) return fmt::format("{} s", t.count() / 1000);
    return fmt::format("{:.1f} s", static_cast<double>(t.count()) / 1000.0);
}

}  // namespace

// A running renderer: its process and our end of its socket.
struct Channel {
    pid_t pid = -1;
    int fd = -1;
    std::shared_ptr<SealedDocument> sent;  // the document the renderer holds
    std::chrono::milliseconds per_request{0};
    std::chrono::milliseconds objects_request{0};
    std::chrono::milliseconds waiting{0};  // the time limit of the request under way
    std::string refusal;                   // why its last answer was refused
    // Our mapping of the renderer's pixel memfd.
    const uint8_t* pixels = nullptr;
    size_t pixels_size = 0;

    // Maps the pixel memfd the renderer has just sent.
    void take_pixels(int pixel_fd) {
        unmap_pixels();
        struct stat st {};
        if (::fstat(pixel_fd, &st) != 0 || st.st_size <= 0) throw std::runtime_error("the renderer sent no pixels");
        void* m = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, pixel_fd, 0);
        if (m == MAP_FAILED) throw std::bad_alloc();
        pixels = static_cast<const uint8_t*>(m);
        pixels_size = static_cast<size_t>(st.st_size);
    }
    void unmap_pixels() {
        if (pixels) ::munmap(const_cast<uint8_t*>(pixels), pixels_size);
        pixels = nullptr;
        pixels_size = 0;
    }

    ~Channel() {
        unmap_pixels();
        if (fd >= 0) ::close(fd);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            reap();
        }
    }
    // Waits for the process; how it ended.
    std::string reap() {
        leave_running(pid);
        int status = 0;
        pid_t got;
        do {
            got = ::waitpid(pid, &status, 0);
        } while (got < 0 && errno == EINTR);
        pid = -1;
        if (got < 0) return "lost";
        process::ExitStatus st;
        if (WIFSIGNALED(status)) st = {false, 0, WTERMSIG(status), static_cast<bool>(WCOREDUMP(status))};
        else st = {true, WEXITSTATUS(status), 0, false};
        return st.to_string();
    }
    // Why the renderer is gone after `io` went wrong; ends it for good.
    std::string stop(Io io) {
        if (io == Io::timeout) {
            ::kill(pid, SIGKILL);
            reap();
            return fmt::format("no answer within {}", seconds(waiting));
        }
        if (io == Io::stopped) {
            ::kill(pid, SIGKILL);
            reap();
            return process::kStoppedText;
        }
        if (io == Io::refused) {
            // Out of step with us: the rest of its answer would be read as the next one.
            ::kill(pid, SIGKILL);
            reap();
            return refusal;
        }
        if (io == Io::failed) ::kill(pid, SIGKILL);
        return reap();
    }
    // The kind of the failure that stop(io) explains.
    static Error::Kind kind(Io io) {
        return io == Io::timeout ? Error::Kind::timeout : io == Io::stopped ? Error::Kind::stopped : Error::Kind::other;
    }
};

namespace {

// Starts a renderer and waits for its greeting. Error texts are the cause
// alone; callers word the message.
Result<std::unique_ptr<Channel>> start(const std::filesystem::path& renderer) {
    const Limits lim = limits();
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return fail_errno(errno, "socketpair");
    Fd ours(sv[0]), theirs(sv[1]);
    const std::string path = renderer.string();
    const std::string parent = std::to_string(::getpid());
    // A ceiling of its own, or a share of the memory with the renderers
    // running now, which give up part of theirs once it has started.
    const bool shared = lim.memory_bytes == 0;
    const uint64_t start_ceiling =
        shared ? renderer_ceiling(physical_memory(), running_renderers() + 1) : lim.memory_bytes;
    const std::string ceiling = std::to_string(start_ceiling);
    const std::string most = shared ? std::to_string(renderer_ceiling(physical_memory(), 1)) : ceiling;
    const std::string version = std::to_string(kVersion);
    const std::vector<std::string> argv = {path,    "--parent",       parent,  "--protocol", version,
                                           "--memory-limit", ceiling, "--memory-most", most};
    Result<pid_t> spawned = -1;
    Spawner::get().run([&] {
        spawned = process::spawn(path, argv,
                                 {{0, process::kNullDevice}, {1, process::kNullDevice}, {kChannelFd, theirs.get()}});
    });
    if (!spawned) return std::unexpected(std::move(spawned.error()).context(fmt::format("cannot start {}", path)));
    auto ch = std::make_unique<Channel>();
    ch->pid = *spawned;
    ch->fd = ours.release();
    ch->per_request = lim.per_request;
    ch->objects_request = lim.objects_request;
    ch->waiting = lim.per_request;
    theirs.reset();

    // A sound renderer greets within milliseconds; one that does not within
    // the greeting's time (a hung disk, a damaged installation) is ended.
    const auto deadline = Clock::now() + lim.greeting;
    Answer hello;
    int fd = -1;
    const Io io = receive_all(ch->fd, &hello, sizeof hello, deadline, fd);
    if (fd >= 0) ::close(fd);
    if (io == Io::timeout) {
        ch->stop(io);
        return fail(Error::Kind::timeout,
                    fmt::format("the PDF renderer {} sent no greeting within {}", path, seconds(lim.greeting)));
    }
    if (io == Io::stopped) {
        ch->stop(io);
        return fail(Error::Kind::stopped, process::kStoppedText);
    }
    if (io != Io::ok) return fail("the PDF renderer {} ended before its greeting: {}", path, ch->stop(io));
    if (hello.magic != kMagic) return fail("the PDF renderer {} answered its start with no greeting", path);
    // The greeting's width is the renderer's protocol version.
    if (hello.width != kVersion)
        return fail("the PDF renderer {} speaks protocol version {}; this program needs version {}", path, hello.width,
                    kVersion);
    if (hello.status == Status::Ok) {
        if (shared) join_running(ch->pid, start_ceiling);
        return ch;
    }
    std::string why(static_cast<size_t>(std::min<uint64_t>(hello.size, kMaxGreetingCause)), '\0');
    if (receive_all(ch->fd, why.data(), why.size(), deadline, fd) != Io::ok) why.clear();
    if (fd >= 0) ::close(fd);
    if (hello.status == Status::NoLibrary)
        return fail("no pdfium found in cache/exe-dir/system: {}", why.empty() ? "the renderer could not load it" : why);
    return fail("the PDF renderer {} refused to start: {}", path, why.empty() ? "no reason given" : why);
}

// Sends one request and reads its answer.
Io exchange(Channel& ch, const Request& req, int attach_fd, Reply& reply) {
    const bool objects = req.op == Op::Metadata || req.op == Op::Embedded;
    ch.waiting = objects ? ch.objects_request : ch.per_request;
    if (Io io = send_all(ch.fd, &req, sizeof req, attach_fd); io != Io::ok) return io;
    const auto deadline = Clock::now() + ch.waiting;
    if (Io io = receive_all(ch.fd, &reply.answer, sizeof reply.answer, deadline, reply.fd); io != Io::ok) return io;
    const Bounds* bound = bounds(req.op);
    if (reply.answer.magic != kMagic || !bound) {
        ch.refusal = "its answer is malformed";
        return Io::refused;
    }
    if (reply.answer.size > bound->answer) {
        ch.refusal = fmt::format("its answer of {} bytes passes the limit of {} bytes", reply.answer.size, bound->answer);
        return Io::refused;
    }
    reply.payload.resize(static_cast<size_t>(reply.answer.size));
    return receive_all(ch.fd, reply.payload.data(), reply.payload.size(), deadline, reply.fd);
}

}  // namespace

uint64_t renderer_ceiling(uint64_t physical, size_t renderers) {
    const uint64_t share = physical / 2 / std::max<size_t>(renderers, 1);
    return std::clamp(share, kLeastRendererCeiling, std::max(kLeastRendererCeiling, kMostRendererCeiling));
}

size_t running_renderers() {
    Running& all = running();
    std::lock_guard lock(all.mu);
    return all.renderers.size();
}

Limits limits() {
    std::lock_guard lock(g_limits_mu);
    return g_limits;
}

void set_limits(const Limits& l) {
    std::lock_guard lock(g_limits_mu);
    g_limits = l;
}

Reply::~Reply() {
    if (fd >= 0) ::close(fd);
}

// A renderer starting on a thread of its own: what the thread leaves for
// the handle's first request.
struct PendingStart {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::unique_ptr<Channel> channel;  // once it has greeted
    std::optional<Error> error;        // else why not
    std::atomic<bool> abandoned{false};  // the handle is gone: end the start
};

}  // namespace pdf_render::detail

using pdf_render::detail::Channel;
using pdf_render::detail::PendingStart;
using pdf_render::detail::Reply;

struct PdfiumHandleAccess {
    static std::shared_ptr<PdfiumHandle> make(std::filesystem::path renderer) {
        return std::shared_ptr<PdfiumHandle>(new PdfiumHandle(std::move(renderer)));
    }
    static const std::filesystem::path& renderer(const PdfiumHandle& h) { return h.renderer_; }
    static std::mutex& mu(const PdfiumHandle& h) { return h.mu_; }
    static std::unique_ptr<Channel>& channel(const PdfiumHandle& h) { return h.channel_; }
    static std::shared_ptr<PendingStart>& pending(const PdfiumHandle& h) { return h.pending_; }
};

PdfiumHandle::PdfiumHandle(std::filesystem::path renderer) : renderer_(std::move(renderer)) {}

PdfiumHandle::~PdfiumHandle() {
    if (pending_) pending_->abandoned = true;
}

namespace pdf_render {

namespace detail {

namespace {

// Takes over the outcome of a first start that has ended, with the handle's
// lock held: its renderer, or (when `failed` is given) its error. Nothing
// while it still runs.
void take_start_locked(const PdfiumHandle& pdfium, std::optional<Error>* failed) {
    auto& pending = PdfiumHandleAccess::pending(pdfium);
    if (!pending) return;
    {
        std::lock_guard lock(pending->mu);
        if (!pending->done) return;
        if (pending->channel) PdfiumHandleAccess::channel(pdfium) = std::move(pending->channel);
        else if (failed) *failed = std::move(pending->error);
    }
    pending.reset();
}

}  // namespace

pid_t renderer_pid(const PdfiumHandle& pdfium) {
    std::lock_guard lock(PdfiumHandleAccess::mu(pdfium));
    take_start_locked(pdfium, nullptr);
    const auto& ch = PdfiumHandleAccess::channel(pdfium);
    return ch ? ch->pid : -1;
}

Result<Reply> request(const PdfiumHandle& pdfium, std::span<const uint8_t> pdf, Request req) {
    std::lock_guard lock(PdfiumHandleAccess::mu(pdfium));
    auto& ch = PdfiumHandleAccess::channel(pdfium);
    if (const auto pending = PdfiumHandleAccess::pending(pdfium)) {
        // The first renderer is starting: its outcome is this request's.
        {
            std::unique_lock wait(pending->mu);
            while (!pending->done) {
                if (process::StopWhen::stop_requested())
                    return fail(Error::Kind::stopped, fmt::format("PDF renderer stopped: {}", process::kStoppedText));
                pending->cv.wait_for(wait, std::chrono::milliseconds(50));
            }
        }
        std::optional<Error> failed;
        take_start_locked(pdfium, &failed);
        if (failed) return fail(failed->kind(), fmt::format("PDF renderer stopped: {}", failed->full()));
    }
    if (!ch) {
        auto started = start(PdfiumHandleAccess::renderer(pdfium));
        if (!started)
            return fail(started.error().kind(), fmt::format("PDF renderer stopped: {}", started.error().full()));
        ch = std::move(*started);
    }
    take_share(ch->pid);
    auto stopped = [&](Io io) {
        const std::string why = ch->stop(io);
        ch.reset();
        return fail(Channel::kind(io), fmt::format("PDF renderer stopped: {}", why));
    };
    try {
        if (!ch->sent || !ch->sent->holds(pdf)) {
            ch->sent.reset();
            auto doc = seal(pdf);
            if (!doc) return std::unexpected(std::move(doc.error()).context("PDF renderer stopped"));
            Request give;
            give.op = Op::Document;
            give.size = (*doc)->size;
            Reply taken;
            if (Io io = exchange(*ch, give, (*doc)->fd, taken); io != Io::ok) return stopped(io);
            if (taken.answer.status != Status::Ok) {
                ch.reset();
                return fail("PDF renderer stopped: {}", taken.payload);
            }
            ch->sent = std::move(*doc);
        }
        Reply reply;
        if (Io io = exchange(*ch, req, -1, reply); io != Io::ok) return stopped(io);
        if (reply.answer.status == Status::BadRequest) {
            ch.reset();
            return fail("PDF renderer stopped: {}", reply.payload);
        }
        if ((req.op == Op::Render || req.op == Op::Thumbnail) && reply.answer.status == Status::Ok) {
            // The one copy, while the renderer waits for the next request.
            if (reply.fd >= 0) ch->take_pixels(reply.fd);
            const size_t bytes = static_cast<size_t>(reply.answer.width) * reply.answer.height * 4;
            if (bytes == 0 || !ch->pixels || ch->pixels_size < bytes) throw std::runtime_error("no pixels");
            pixel_buffer::assign(reply.pixels, ch->pixels, bytes);
        }
        return reply;
    } catch (...) {
        // The channel may be in the middle of a message: start afresh.
        ch.reset();
        throw;
    }
}

Result<Reply> read_objects(const PdfiumHandle& pdfium, std::span<const uint8_t> pdf, Op op) {
    Request req;
    req.op = op;
    auto reply = request(pdfium, pdf, req);
    if (!reply) return std::unexpected(std::move(reply.error()));
    switch (reply->answer.status) {
        case Status::Ok:
        case Status::LoadFailed: return reply;
        case Status::OutOfMemory:
        case Status::Panicked:
            return std::unexpected(Error(reply->payload.empty() ? "unexpected failure" : reply->payload)
                                       .context("PDF object reader failed"));
        default: return fail("PDF object reader failed: malformed answer");
    }
}

}  // namespace detail

namespace {

using detail::request;

// PDFium's failure as the operations word it: the cause under `outer`.
Error failure(const Reply& r, std::string outer) { return Error(r.payload).context(std::move(outer)); }

RgbaImage pixels(Reply& r) {
    RgbaImage img;
    img.width = r.answer.width;
    img.height = r.answer.height;
    img.data = std::move(r.pixels);
    return img;
}

Result<RgbaImage> render(const PdfiumHandle& pdfium, std::span<const uint8_t> pdf, uint16_t page_index, Op op,
                         uint32_t value, const char* bitmap_msg) {
    Request req;
    req.op = op;
    req.page = page_index;
    req.value = value;
    auto reply = request(pdfium, pdf, req);
    if (!reply) return std::unexpected(std::move(reply.error()));
    switch (reply->answer.status) {
        case Status::Ok: return pixels(*reply);
        case Status::LoadFailed: return std::unexpected(failure(*reply, "load pdf"));
        case Status::PageFailed: return std::unexpected(failure(*reply, fmt::format("get page {}", page_index)));
        case Status::BitmapFailed: return std::unexpected(failure(*reply, bitmap_msg));
        default: throw std::runtime_error("renderer failure");
    }
}

}  // namespace

namespace {

// The renderer beside the running program.
Result<std::filesystem::path> renderer_path() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return fail("no pdfium found in cache/exe-dir/system: cannot locate the program");
    auto renderer = exe.parent_path() / "torvanel_pdfium";
    if (!std::filesystem::exists(renderer, ec))
        return fail("no pdfium found in cache/exe-dir/system: no renderer {} beside the program (libpdfium.so is "
                    "loaded by it)",
                    renderer.string());
    return renderer;
}

}  // namespace

Result<std::shared_ptr<PdfiumHandle>> init_pdfium() {
    auto renderer = renderer_path();
    if (!renderer) return std::unexpected(std::move(renderer.error()));
    auto handle = PdfiumHandleAccess::make(*renderer);
    auto started = detail::start(*renderer);
    if (!started) return std::unexpected(std::move(started.error()));
    PdfiumHandleAccess::channel(*handle) = std::move(*started);
    return handle;
}

Result<std::shared_ptr<PdfiumHandle>> start_pdfium(std::function<void(const Result<void>&)> settled) {
    auto renderer = renderer_path();
    if (!renderer) return std::unexpected(std::move(renderer.error()));
    auto handle = PdfiumHandleAccess::make(*renderer);
    auto pending = std::make_shared<PendingStart>();
    PdfiumHandleAccess::pending(*handle) = pending;
    std::thread([pending, path = *renderer, settled = std::move(settled)] {
        Result<std::unique_ptr<Channel>> started = nullptr;
        {
            const process::StopWhen stop([&] { return pending->abandoned.load(); });
            started = detail::start(path);
        }
        Result<void> outcome;
        if (!started) outcome = std::unexpected(started.error());
        {
            std::lock_guard lock(pending->mu);
            if (started) pending->channel = std::move(*started);
            else pending->error = std::move(started.error());
            pending->done = true;
        }
        pending->cv.notify_all();
        if (settled && !pending->abandoned) settled(outcome);
    }).detach();
    return handle;
}

std::shared_ptr<PdfiumHandle> new_renderer(const PdfiumHandle& like) {
    return PdfiumHandleAccess::make(PdfiumHandleAccess::renderer(like));
}

Result<uint32_t> page_count(const PdfiumHandle& pdfium, std::span<const uint8_t> pdf) {
    try {
        Request req;
        req.op = Op::PageCount;
        auto reply = request(pdfium, pdf, req);
        if (!reply) return std::unexpected(std::move(reply.error()));
        if (reply->answer.status == Status::Ok && reply->payload.size() == sizeof(int32_t)) {
            int32_t n = 0;
            std::memcpy(&n, reply->payload.data(), sizeof n);
            // Page indices are 16-bit: a larger document is refused, not cut short.
            if (n > static_cast<int32_t>(kMaxPages))
                return fail("the PDF has {} pages; at most {} pages can be opened", n, kMaxPages);
            return static_cast<uint32_t>(std::max(n, 0));
        }
        if (reply->answer.status == Status::LoadFailed) return std::unexpected(failure(*reply, "load pdf"));
        return std::unexpected(Error("unexpected failure: malformed answer").context("load pdf"));
    } catch (const std::exception& e) {
        // Only our own allocations can throw here.
        return std::unexpected(Error(fmt::format("unexpected failure: {}", e.what())).context("load pdf"));
    }
}

Result<RgbaImage> render_page_to_rgba(const PdfiumHandle& pdfium, std::span<const uint8_t> pdf, uint16_t page_index,
                                      uint32_t dpi) {
    try {
        return render(pdfium, pdf, page_index, Op::Render, dpi, "render page bitmap");
    } catch (...) {
        return fail("pdfium panicked rendering page {} at {} dpi", page_index, dpi);
    }
}

Result<RgbaImage> render_thumbnail(const PdfiumHandle& pdfium, std::span<const uint8_t> pdf, uint16_t page_index,
                                   int32_t width) {
    try {
        return render(pdfium, pdf, page_index, Op::Thumbnail, static_cast<uint32_t>(width), "render thumbnail");
    } catch (...) {
        return fail("pdfium panicked rendering thumbnail {}", page_index);
    }
}

}  // namespace pdf_render
