#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/packs/language_pack.hpp"
#include "base/dbg_log.hpp"
#include "base/files.hpp"
#include "base/installation.hpp"
#include "base/kept_files.hpp"
#include "base/sha256.hpp"
#include "base/temp_files.hpp"
#include "base/text_util.hpp"

namespace fs = std::filesystem;

std::string InstallError::display() const {
    struct V {
        std::string operator()(const NotInManifest&) const { return "language pack not in manifest"; }
        std::string operator()(const Network& n) const { return "network error: " + n.message; }
        std::string operator()(const Cancelled&) const { return "download cancelled"; }
        std::string operator()(const ShaMismatch& m) const {
            return fmt::format("sha256 mismatch ({} bytes): expected {}, got {}", m.bytes, m.expected, m.computed);
        }
        std::string operator()(const Io& i) const { return "io error: " + i.message; }
    };
    return std::visit(V{}, value);
}

namespace language_pack {

namespace {

InstallError io_error(std::string m) { return InstallError{InstallError::Io{std::move(m)}}; }
InstallError network_error(std::string m) { return InstallError{InstallError::Network{std::move(m)}}; }

// "{path}: {the system's text}".
std::string os_text(int err, const fs::path& path) {
    return Error::from_errno(err).context(text_util::display(path)).full();
}

// More than this in one response's head is no model host's answer.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;

std::string head_too_long(const std::string& url) {
    return fmt::format("GET {}: Bad Header: the server's response header was too long (over {} bytes)", url,
                       kMaxHeadBytes);
}

unsigned __int128 now_unix_ms() {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return ms < 0 ? 0 : static_cast<unsigned __int128>(ms);
}

// The failure kind of a transport error, in the words the error lines use.
const char* failure_kind(CURLcode c) {
    switch (c) {
        case CURLE_URL_MALFORMAT: return "Bad URL";
        case CURLE_UNSUPPORTED_PROTOCOL: return "Unknown Scheme";
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return "Dns Failed";
        case CURLE_COULDNT_CONNECT: return "Connection Failed";
        case CURLE_TOO_MANY_REDIRECTS: return "Too Many Redirects";
        case CURLE_WEIRD_SERVER_REPLY: return "Bad Status";
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM: return "Bad Header";
        default: return "Network Error";
    }
}

struct CurlInit {
    CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// One download per code and folder at a time in this program, from its
// start until its model is installed or dropped.
class InFlight {
public:
    InFlight(const fs::path& tessdata, std::string_view code) : key_(tessdata.lexically_normal() / code) {
        std::lock_guard lock(mu());
        taken_ = keys().insert(key_.native()).second;
    }
    ~InFlight() {
        if (!taken_) return;
        std::lock_guard lock(mu());
        keys().erase(key_.native());
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    bool taken() const { return taken_; }

private:
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static std::set<std::string>& keys() {
        static std::set<std::string> k;
        return k;
    }
    fs::path key_;
    bool taken_ = false;
};

// ".{code}.traineddata.{pid}-{nanoseconds}.part" beside the model, created
// exclusively for reading and writing (never through a link, never blocking
// on what another program put there). -1 with errno set on failure, and
// `tried` the last name tried.
int create_partial(const fs::path& model, fs::path& partial, fs::path& tried) {
    int fd = -1;
    for (unsigned long long ns = temp_files::wall_clock_ns(), n = 0; n < 100; ++n, ++ns) {
        partial = model.parent_path() /
                  fmt::format(".{}.{}-{}.part", model.filename().native(), static_cast<long>(::getpid()), ns);
        fd = ::open(partial.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) {
        const int err = errno;
        tried = std::move(partial);
        partial.clear();
        errno = err;
    }
    return fd;
}

// Whether a download has stalled: fewer than `min_bytes` arrived in the
// last `window`, counted from the request's start. Only the arrivals that
// hold the latest `min_bytes` are kept (at most that many).
class StallWatch {
public:
    using Clock = std::chrono::steady_clock;
    StallWatch(std::uint64_t min_bytes, std::chrono::milliseconds window, Clock::time_point start)
        : min_(min_bytes), window_(window), start_(start) {}

    void arrived(std::uint64_t n, Clock::time_point at) {
        if (n == 0 || min_ == 0) return;
        total_ += n;
        arrivals_.push_back({at, total_});
        // The front arrival holds the byte `min_` from the end.
        while (total_ >= min_ && arrivals_.front().total <= total_ - min_) arrivals_.pop_front();
    }
    bool stalled(Clock::time_point now) const {
        if (min_ == 0 || window_.count() <= 0) return false;
        // The time since which fewer than `min_` bytes have come.
        const Clock::time_point since = total_ >= min_ ? arrivals_.front().at : start_;
        return now - since >= window_;
    }

private:
    struct Arrival {
        Clock::time_point at;
        std::uint64_t total;  // bytes counted with this arrival
    };
    std::uint64_t min_;
    std::chrono::milliseconds window_;
    Clock::time_point start_;
    std::uint64_t total_ = 0;
    std::deque<Arrival> arrivals_;
};

// A run of decimal digits as written for a number: no sign, no leading
// zero (but "0" itself).
std::optional<unsigned long long> decimal(std::string_view t) {
    if (t.empty() || t.size() > 20 || (t.size() > 1 && t[0] == '0')) return std::nullopt;
    unsigned long long v = 0;
    for (const char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        const unsigned d = unsigned(c - '0');
        if (v > (std::numeric_limits<unsigned long long>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// The process id in the name of one of the code's temporary files,
// ".{code}.traineddata.{pid}-{nanoseconds}.part", and nothing for any
// other name.
std::optional<pid_t> partial_owner(std::string_view name, std::string_view code) {
    const std::string prefix = fmt::format(".{}.traineddata.", code);
    constexpr std::string_view suffix = ".part";
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return std::nullopt;
    const std::string_view mid = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    const std::size_t dash = mid.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto pid = decimal(mid.substr(0, dash));
    if (!pid || !decimal(mid.substr(dash + 1)) || *pid == 0 ||
        *pid > static_cast<unsigned long long>(std::numeric_limits<pid_t>::max()))
        return std::nullopt;
    return static_cast<pid_t>(*pid);
}

// Deletes the code's temporary files that downloads of programs now gone
// left behind (a program killed mid-download): regular files of exactly
// that name form only, never a link, never one whose process still runs
// (another instance may be downloading the code into this folder now).
void remove_leftovers(const fs::path& tessdata, std::string_view code) {
    std::error_code ec;
    fs::directory_iterator it(tessdata, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const fs::path path = it->path();
        const auto owner = partial_owner(path.filename().native(), code);
        if (!owner || *owner == ::getpid()) continue;
        // Alive, or not ours to ask about: kept.
        if (::kill(*owner, 0) == 0 || errno != ESRCH) continue;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlink(path.c_str()) == 0)
            dbg_logf("download_and_install: removed {}, left by process {}", text_util::display(path), *owner);
    }
}

// One download in flight: the body goes through `on_body` chunk by chunk.
struct Transfer {
    Transfer(const fs::path& folder, const fs::path& model, const DownloadHandle& h, CURL* c, std::string u,
             std::uint64_t expected, const DownloadOptions& o)
        : tessdata(folder), final_path(model), handle(h), curl(c), url(std::move(u)), limit(expected),
          stall_min_bytes(o.stall_min_bytes), stall_window(std::chrono::milliseconds(o.stall_window_ms)),
          watch(stall_min_bytes, stall_window, StallWatch::Clock::now()) {}
    const fs::path& tessdata;
    const fs::path& final_path;
    const DownloadHandle& handle;
    CURL* curl = nullptr;
    std::string url;
    // The manifest's size: a body longer than this is no model of the row.
    std::uint64_t limit = 0;
    // Set once the response head has been accepted and the file is open.
    bool body_started = false;
    long status = 0;
    // This download's own temporary file, made exclusively beside the model.
    int fd = -1;
    fs::path partial;
    std::uint64_t received = 0;
    // Why the callbacks stopped the transfer.
    std::optional<InstallError> stop;
    bool cancelled = false;
    // From the request on (made just after this), every window must bring
    // the least number of bytes, heads and body alike.
    std::uint64_t stall_min_bytes = 0;
    std::chrono::milliseconds stall_window{0};
    StallWatch watch;
    // Bytes of the head of the response being read.
    std::size_t head_bytes = 0;

    InstallError too_long() const {
        return network_error(fmt::format("read body: {}: longer than the {} bytes expected", url, limit));
    }
    // Steps after the head: the folder, the temporary file, the first
    // look at the cancel flag. False stops the transfer.
    bool start_body() {
        body_started = true;
        curl_off_t announced = -1;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0 &&
            static_cast<std::uint64_t>(announced) > limit) {
            stop = too_long();
            return false;
        }
        std::error_code ec;
        fs::create_directories(tessdata, ec);
        if (ec) {
            stop = io_error("create tessdata dir: " + os_text(ec.value(), tessdata));
            return false;
        }
        // A new name of this download's own: nothing planted in the folder
        // (a link, a FIFO, another instance's download) is ever opened.
        fs::path tried;
        fd = create_partial(final_path, partial, tried);
        if (fd < 0) {
            stop = io_error("create temp file: " + os_text(errno, tried));
            return false;
        }
        return !check_cancel();
    }
    bool check_cancel() {
        if (handle.cancel->load()) cancelled = true;
        return cancelled;
    }
    bool on_body(const char* data, size_t n) {
        if (!body_started) {
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            if (status >= 400) return false;
            if (!start_body()) return false;
        }
        if (n > limit - received) {
            stop = too_long();
            return false;
        }
        if (!write_all(fd, std::string_view(data, n))) {
            stop = io_error("write temp file: " + os_text(errno, partial));
            return false;
        }
        received += n;
        handle.downloaded->store(received);
        watch.arrived(n, StallWatch::Clock::now());
        return !check_cancel();
    }
    // One header line of a response; the status line starts a new head
    // (after a redirect). False stops the transfer.
    bool on_header(std::string_view line) {
        watch.arrived(line.size(), StallWatch::Clock::now());
        if (line.starts_with("HTTP/")) head_bytes = 0;
        head_bytes += line.size();
        if (head_bytes > kMaxHeadBytes) {
            stop = network_error(head_too_long(url));
            return false;
        }
        return true;
    }
    // Checked about once a second, also while connecting and waiting for
    // the head: true when the last window brought too little, with the
    // reason in `stop`.
    bool check_stall() {
        if (!watch.stalled(StallWatch::Clock::now())) return false;
        stop = network_error(fmt::format("download stalled: {}: less than {} bytes in {:g} seconds ({} of {} bytes "
                                         "received)",
                                         url, stall_min_bytes, static_cast<double>(stall_window.count()) / 1000.0,
                                         received, limit));
        return true;
    }
    void close_file() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Closes and deletes the temporary file (a failure to delete is ignored).
    void discard() {
        close_file();
        if (!partial.empty()) ::unlink(partial.c_str());
        partial.clear();
    }
};

size_t write_cb(char* data, size_t size, size_t nmemb, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * nmemb;
    return t->on_body(data, n) ? n : 0;
}

size_t header_cb(char* data, size_t size, size_t nmemb, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * nmemb;
    return t->on_header(std::string_view(data, n)) ? n : 0;
}

// Called by the client while it connects, waits for the head and reads the
// body (at least about once a second when nothing arrives): a cancel or a
// stall ends the transfer at any stage.
int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->check_cancel() || t->check_stall() ? 1 : 0;
}

// The SHA-256 of an open file read from its start, and its length.
std::optional<std::pair<std::string, std::uint64_t>> hash_file(int fd) {
    Sha256 hash;
    std::vector<char> buf(65536);
    std::uint64_t off = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(off));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        hash.update(buf.data(), static_cast<size_t>(n));
        off += static_cast<std::uint64_t>(n);
    }
    return std::make_pair(hash.hex(), off);
}

std::string effective_url(CURL* c, const std::string& fallback) {
    char* u = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &u) == CURLE_OK && u) return u;
    return fallback;
}

// What follows "GET {url}: ": each address once.
std::string status_description(CURL* c, const std::string& url, long status) {
    long redirects = 0;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &redirects);
    const std::string final_url = effective_url(c, url);
    if (redirects > 0 && final_url != url) return fmt::format("redirected to {}: status code {}", final_url, status);
    return fmt::format("status code {}", status);
}

// The failure kind, the client's text and its detail, when there is one.
std::string transport_description(CURLcode code, const char* detail) {
    std::string d = fmt::format("{}: {}", failure_kind(code), curl_easy_strerror(code));
    if (detail && *detail) d += fmt::format(": {}", detail);
    return d;
}

}  // namespace

bool is_base_pack(std::string_view code) {
    for (auto b : BASE_PACK_CODES)
        if (code == b) return true;
    return false;
}

const ManifestEntry* find(std::string_view code) {
    for (const auto& row : MANIFEST)
        if (row.code == code) return &row;
    return nullptr;
}

std::string MODEL_HOST() { return installation::load().model_host; }

std::string model_url(std::string_view host, std::string_view code, bool best) {
    return fmt::format("{}/tesseract-ocr/{}/raw/{}/{}.traineddata", host, best ? "tessdata_best" : "tessdata_fast",
                       TESSDATA_TAG, code);
}

DownloadOptions DownloadOptions::from_installation() {
    const auto s = installation::load();
    DownloadOptions o;
    o.host = s.model_host;
    o.ca_bundle = s.ca_bundle;
    return o;
}

// Reaches the private parts of a VerifiedModel for the two steps.
struct Verifier {
    static VerifiedModel make() { return VerifiedModel(); }
    static int& fd(VerifiedModel& m) { return m.fd_; }
    static fs::path& partial(VerifiedModel& m) { return m.partial_; }
    static void fill(VerifiedModel& m, const fs::path& tessdata, std::string code, bool best, std::string digest,
                     std::string url, std::uint64_t size, std::shared_ptr<void> slot) {
        m.tessdata_ = tessdata;
        m.code_ = std::move(code);
        m.best_ = best;
        m.sha256_hex_ = std::move(digest);
        m.source_url_ = std::move(url);
        m.size_bytes_ = size;
        m.slot_ = std::move(slot);
    }
    static std::expected<InstalledPack, InstallError> install(VerifiedModel& m);
};

VerifiedModel::VerifiedModel(VerifiedModel&& o) noexcept
    : tessdata_(std::move(o.tessdata_)), partial_(std::move(o.partial_)), fd_(std::exchange(o.fd_, -1)),
      code_(std::move(o.code_)), sha256_hex_(std::move(o.sha256_hex_)), source_url_(std::move(o.source_url_)),
      size_bytes_(o.size_bytes_), best_(o.best_), slot_(std::move(o.slot_)) {
    o.partial_.clear();
}

VerifiedModel& VerifiedModel::operator=(VerifiedModel&& o) noexcept {
    if (this != &o) {
        discard();
        tessdata_ = std::move(o.tessdata_);
        partial_ = std::exchange(o.partial_, {});
        fd_ = std::exchange(o.fd_, -1);
        code_ = std::move(o.code_);
        sha256_hex_ = std::move(o.sha256_hex_);
        source_url_ = std::move(o.source_url_);
        size_bytes_ = o.size_bytes_;
        best_ = o.best_;
        slot_ = std::move(o.slot_);
    }
    return *this;
}

VerifiedModel::~VerifiedModel() { discard(); }

void VerifiedModel::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!partial_.empty()) ::unlink(partial_.c_str());
    partial_.clear();
    slot_.reset();
}

std::expected<InstalledPack, InstallError> download_and_install(const ManifestEntry& row, bool best,
                                                                const fs::path& tessdata,
                                                                const DownloadHandle& handle) {
    return download_and_install(row, best, tessdata, handle, DownloadOptions::from_installation());
}

std::expected<InstalledPack, InstallError> download_and_install(const ManifestEntry& row, bool best,
                                                                const fs::path& tessdata,
                                                                const DownloadHandle& handle,
                                                                const DownloadOptions& options) {
    auto verified = download_verified(row, best, tessdata, handle, options);
    if (!verified) return std::unexpected(std::move(verified.error()));
    return install_verified(std::move(*verified));
}

std::expected<VerifiedModel, InstallError> download_verified(const ManifestEntry& row, bool best,
                                                             const fs::path& tessdata, const DownloadHandle& handle,
                                                             const DownloadOptions& options) {
    const auto expected_digest = row.digest(best);
    if (!expected_digest || !find(row.code)) return std::unexpected(InstallError{InstallError::NotInManifest{}});
    const std::string url = model_url(options.host, row.code, best);
    auto slot = std::make_shared<InFlight>(tessdata, row.code);
    if (!slot->taken())
        return std::unexpected(io_error(fmt::format("a download of {} is already running", row.code)));
    handle.total->store(row.size(best));
    handle.downloaded->store(0);

    // Asked to stop before anything was sent: no request at all.
    if (handle.cancel->load()) return std::unexpected(InstallError{InstallError::Cancelled{}});
    const std::string code(row.code);
    remove_leftovers(tessdata, code);

    static CurlInit init;
    CURL* curl = curl_easy_init();
    if (!curl) return std::unexpected(network_error(fmt::format("GET {}: Network Error", url)));
    const fs::path final_path = tessdata / (code + ".traineddata");
    Transfer t(tessdata, final_path, handle, curl, url, row.size(best), options);
    char detail[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "torvanel-ocr/0.1");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeout_ms);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options.connect_timeout_ms);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 65536L);
    if (options.ca_bundle) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_bundle->c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_cb);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress_cb);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

    const CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK && !t.body_started && !t.cancelled) {
        // An empty body: the head is all there is.
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.status);
        if (t.status < 400) (void)t.start_body();
    }

    std::optional<InstallError> failure;
    if (t.cancelled) {
        failure = InstallError{InstallError::Cancelled{}};
    } else if (t.status >= 400) {
        failure = network_error(fmt::format("GET {}: {}", url, status_description(curl, url, t.status)));
    } else if (t.stop) {
        failure = std::move(t.stop);
    } else if (rc == CURLE_OUT_OF_MEMORY && !t.body_started) {
        // Before the body this is the client refusing a header line longer
        // than it keeps (100 KiB), not a shortage of memory.
        failure = network_error(head_too_long(url));
    } else if (rc != CURLE_OK) {
        const std::string desc = transport_description(rc, detail);
        failure = network_error(fmt::format("{} {}: {}", t.body_started ? "read body:" : "GET", url, desc));
    }
    curl_easy_cleanup(curl);
    // Whatever ends a download early, its own temporary file goes with it.
    if (failure) {
        t.discard();
        return std::unexpected(std::move(*failure));
    }

    if (::fsync(t.fd) != 0) {
        const int err = errno;
        t.discard();
        return std::unexpected(io_error("fsync temp file: " + os_text(err, t.partial)));
    }
    // The digest of the file that is moved into place, read back through
    // this download's own descriptor.
    const auto hashed = hash_file(t.fd);
    if (!hashed) {
        const int err = errno;
        t.discard();
        return std::unexpected(io_error("read temp file: " + os_text(err, t.partial)));
    }
    const auto& [computed, size] = *hashed;
    if (computed != *expected_digest) {
        t.discard();
        return std::unexpected(InstallError{InstallError::ShaMismatch{std::string(*expected_digest), computed, size}});
    }
    // The file is the model's now: it goes with the model, not with `t`.
    VerifiedModel model = Verifier::make();
    Verifier::fill(model, tessdata, code, best, computed, url, size, std::move(slot));
    Verifier::fd(model) = std::exchange(t.fd, -1);
    Verifier::partial(model) = std::exchange(t.partial, {});
    return model;
}

std::expected<InstalledPack, InstallError> install_verified(VerifiedModel model) { return Verifier::install(model); }

std::expected<InstalledPack, InstallError> Verifier::install(VerifiedModel& m) {
    const fs::path final_path = m.tessdata_ / (m.code_ + ".traineddata");
    InstalledSidecar::WriterLock lock(m.tessdata_);
    // The name must still be this download's file when it is renamed.
    struct stat by_fd {}, by_name {};
    if (::fstat(m.fd_, &by_fd) != 0 || ::lstat(m.partial_.c_str(), &by_name) != 0 || by_fd.st_dev != by_name.st_dev ||
        by_fd.st_ino != by_name.st_ino) {
        // Not this download's file any more: left as it is.
        ::close(std::exchange(m.fd_, -1));
        m.partial_.clear();
        return std::unexpected(io_error("rename into place: the temporary file was replaced"));
    }
    ::close(std::exchange(m.fd_, -1));
    // One step: the old model stays until the new one replaces it, a link at
    // the model's name is replaced rather than written through, and the
    // evidence or another file the program keeps, moved to that name, is
    // never replaced.
    const kept_files::Snapshot kept = kept_files::session().snapshot_besides(final_path);
    const auto refuse = [&](const fs::path& moved_out) { return kept.refusal(moved_out, final_path); };
    if (auto moved = move_into_place(m.partial_, final_path, refuse, text_util::display(final_path)); !moved) {
        m.discard();
        return std::unexpected(io_error("rename into place: " + moved.error().outermost()));
    }
    m.partial_.clear();
    const unsigned __int128 installed_at = now_unix_ms();

    InstalledSidecar record = InstalledSidecar::load(m.tessdata_);
    record.entries.insert_or_assign(m.code_,
                                    SidecarEntry{m.best_ ? "best" : "fast", m.sha256_hex_, m.size_bytes_, installed_at});
    auto saved = record.save(m.tessdata_);
    InstalledPack pack{installed_at, m.code_, m.sha256_hex_, m.source_url_, m.size_bytes_, m.best_};
    m.discard();
    if (!saved) return std::unexpected(io_error("write sidecar: " + saved.error().full()));
    return pack;
}

std::expected<void, InstallError> remove_pack(const fs::path& tessdata, std::string_view code) {
    if (is_base_pack(code))
        return std::unexpected(io_error(fmt::format("refusing to remove bundled language pack: {}", code)));
    // Only a manifest code names a model: "../x" or "" never reach a path.
    if (!find(code)) {
        dbg_logf("remove_pack: {} is no code of the manifest, refused",
                 nlohmann::json(text_util::utf8_lossy(code)).dump(-1, ' ', true));
        return std::unexpected(InstallError{InstallError::NotInManifest{}});
    }
    const fs::path model = tessdata / (std::string(code) + ".traineddata");
    InstalledSidecar::WriterLock lock(tessdata);
    struct stat st {};
    if (::lstat(model.c_str(), &st) == 0 && ::unlink(model.c_str()) != 0)
        return std::unexpected(io_error("delete " + os_text(errno, model)));
    InstalledSidecar record = InstalledSidecar::load(tessdata);
    record.entries.erase(std::string(code));
    if (auto saved = record.save(tessdata); !saved)
        return std::unexpected(io_error("write sidecar after remove: " + saved.error().full()));
    return {};
}

}  // namespace language_pack
