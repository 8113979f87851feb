// The engine run: its environment and arguments, and one recognition through private files, read back as hOCR.

#include "app/core/tesseract_subprocess.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/dbg_log.hpp"
#include "base/fd.hpp"
#include "base/temp_files.hpp"
#include "base/text_util.hpp"

namespace tesseract_subprocess {

namespace {
// A variable set to an empty value still counts as set.
bool user_set(const char* name) { return std::getenv(name) != nullptr; }
}  // namespace

// Only variables the user left unset are added. With nothing set, the result is {OMP_THREAD_LIMIT:
// 1}. With OMP_NUM_THREADS=4 set, it is {GOMP_SPINCOUNT: 10000}, which caps the GNU OpenMP spin
// count. With a thread variable and OMP_WAIT_POLICY both set, it is empty. GOMP_SPINCOUNT is never
// added while the thread count is left at its default.
std::map<std::string, std::string> omp_settings() {
    std::map<std::string, std::string> env;
    const bool threads_set = user_set("OMP_THREAD_LIMIT") || user_set("OMP_NUM_THREADS");
    if (!threads_set) env["OMP_THREAD_LIMIT"] = "1";
    const bool waiting_set = user_set("OMP_WAIT_POLICY") || user_set("GOMP_SPINCOUNT");
    if (threads_set && !waiting_set) env["GOMP_SPINCOUNT"] = "10000";
    return env;
}

Result<process::Output> run_engine(const std::filesystem::path& exe, const std::vector<std::string>& args) {
    process::Options opts;
    // Every candidate is a concrete path (the bare name was resolved through
    // PATH by discovery); a relative one means the working folder.
    opts.search_path = false;
    // The OpenMP settings are passed as overrides for the child's environment on each run.
    opts.env_overrides = omp_settings();
    return process::run(exe.string(), args, opts);
}

std::vector<std::string> recognize_args(const std::filesystem::path& input, const std::filesystem::path& out_base,
                                        const std::filesystem::path& tessdata, const RecognizeOptions& o) {
    // Languages are joined with '+', so {"eng", "deu"} gives "eng+deu", and an empty list gives
    // "eng".
    std::string langs;
    for (const auto& l : o.languages) {
        if (!langs.empty()) langs += '+';
        langs += l;
    }
    if (o.languages.empty()) langs = "eng";
    std::vector<std::string> args = {input.string(),         out_base.string(),       "-l",     langs,
                                     "--psm",                std::to_string(o.psm),   "--oem",  std::to_string(o.oem),
                                     "--dpi",                std::to_string(o.dpi),   "--tessdata-dir", tessdata.string()};
    // Whitelist and blacklist are passed as -c config variables, and only when they are not empty.
    // The user-words and user-patterns files are likewise added only when their paths are set.
    if (!o.char_whitelist.empty()) {
        args.push_back("-c");
        args.push_back("tessedit_char_whitelist=" + o.char_whitelist);
    }
    if (!o.char_blacklist.empty()) {
        args.push_back("-c");
        args.push_back("tessedit_char_blacklist=" + o.char_blacklist);
    }
    if (!o.user_words_path.empty()) {
        args.push_back("--user-words");
        args.push_back(o.user_words_path);
    }
    if (!o.user_patterns_path.empty()) {
        args.push_back("--user-patterns");
        args.push_back(o.user_patterns_path);
    }
    // The hocr and txt configs come last, so the engine writes out_base + ".hocr" and out_base +
    // ".txt".
    args.push_back("hocr");
    args.push_back("txt");
    return args;
}

namespace {

// An output file created empty before the engine runs. Its modification time
// is set into the past, so any write or truncation by the engine shows.
struct OutputFile {
    std::filesystem::path path;
    ino_t ino = 0;
    timespec mtime{};

    // The time is set 10 seconds back and the access time is left alone, so a write in the same
    // clock tick as creation still changes it. For example, a file created at T is set to T-10,
    // and a write at T+0.01 stamps T+0.01. If `stat` fails, the inode and time stay zero. If
    // `utimensat` fails, the original time is recorded.
    explicit OutputFile(std::filesystem::path p) : path(std::move(p)) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return;
        timespec times[2];
        times[0].tv_nsec = UTIME_OMIT;
        times[1] = st.st_mtim;
        times[1].tv_sec -= 10;
        if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0) st.st_mtim = times[1];
        ino = st.st_ino;
        mtime = st.st_mtim;
    }

    // Whether the engine wrote it: present, and no longer the untouched
    // empty file made for it.
    bool written() const {
        struct stat st {};
        // `lstat` does not follow links, so a link or a renamed-in file shows up through its
        // different inode. A missing file counts as not written.
        if (::lstat(path.c_str(), &st) != 0) return false;
        return st.st_ino != ino || st.st_size != 0 || st.st_mtim.tv_sec != mtime.tv_sec ||
               st.st_mtim.tv_nsec != mtime.tv_nsec;
    }
};

Result<std::string> read_utf8_file(const std::filesystem::path& p) {
    const Fd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail_errno(errno, fmt::format("open {}", text_util::display(p)));
    std::string data;
    char buf[65536];
    // The file is read in 64 KiB chunks, and a chunk shorter than the buffer is taken as the end.
    // An empty file gives an empty string. Any invalid UTF-8 fails the whole read.
    for (;;) {
        const io::Transfer t = io::read_all(fd.get(), buf, sizeof buf);
        if (t.error) return fail_errno(t.error, fmt::format("read {}", text_util::display(p)));
        data.append(buf, t.bytes);
        if (t.bytes < sizeof buf) break;
    }
    if (!text_util::is_valid_utf8(data)) return fail("stream did not contain valid UTF-8");
    return data;
}

// A list of texts as the debug log shows it: ["eng", "deu"].
std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t k = 0; k < items.size(); ++k) {
        if (k) out += ", ";
        out += '"';
        for (const char c : items[k]) {
            const auto b = static_cast<unsigned char>(c);
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\0': out += "\\0"; break;
                default:
                    if (b < 0x20 || b == 0x7F) out += fmt::format("\\u{{{:x}}}", b);
                    else out += c;
            }
        }
        out += '"';
    }
    return out + "]";
}

// "exited with status 1", "ended by signal 9 (SIGKILL)".
std::string ending_text(const process::ExitStatus& st) {
    if (st.exited) return fmt::format("exited with status {}", st.code);
    std::string s = fmt::format("ended by signal {}", st.signal);
    // `sigabbrev_np` gives null for a signal without a name, and then only the number is shown.
    if (const char* abbrev = sigabbrev_np(st.signal)) s += fmt::format(" (SIG{})", abbrev);
    if (st.core_dumped) s += " (core dumped)";
    return s;
}

uint64_t size_on_disk(const std::filesystem::path& p) {
    struct stat st {};
    // A file that cannot be examined shows size 0. The value is only used in the debug log.
    return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

}  // namespace tesseract_subprocess

Result<OcrPageResult> TesseractSubprocess::recognize(const RgbaImage& image, const RecognizeOptions& options) const {
    using namespace tesseract_subprocess;
    const auto started = std::chrono::steady_clock::now();
    dbg_logf("tesseract::recognize start image={}x{} langs={}", image.width, image.height,
             debug_list(options.languages));

    // At least width * height * 4 bytes are required. The product is computed in 64 bits so that
    // large sizes cannot wrap.
    if (image.data.size() / 4 < static_cast<uint64_t>(image.width) * image.height)
        return fail("rgba to rgb conversion produced wrong buffer size");
    // The file's own bytes need no flattening.
    const std::optional<std::string> as_is = engine_reads_as_is(image);
    // `flat` stays empty when the file's own bytes are handed over.
    const FlatImage flat = as_is ? FlatImage{} : flatten_for_engine(image.data);

    // The three files are created exclusively under fresh names before
    // anything is written; a clash moves to the next nanosecond. They hold
    // a copy of evidence and go on every path out of this call.
    const std::string suffix = as_is.value_or(".tif");
    const std::string write_input = fmt::format("write Tesseract input {}", input_form(suffix));
    auto made = temp_files::reserve("torvanel-ocr", {suffix, "-out.hocr", "-out.txt"});
    if (!made) return std::unexpected(std::move(made.error()).context(write_input));
    const temp_files::Scoped reserved(std::move(*made));
    const std::filesystem::path input = reserved->paths[0];
    // The engine appends ".hocr" and ".txt" to this base, which gives exactly the reserved names
    // paths[1] and paths[2].
    std::filesystem::path out_base = reserved->stem;
    out_base += "-out";
    // Both are built before the engine runs, so they record the untouched empty files as the
    // baseline for `written`.
    const OutputFile hocr(reserved->paths[1]);
    const OutputFile txt(reserved->paths[2]);

    // A private copy of the file's own bytes, else an uncompressed TIFF.
    if (auto w = as_is ? write_bytes(input, image.encoded->bytes) : write_engine_input(input, image.width, image.height, flat); !w)
        return std::unexpected(std::move(w.error()).context(write_input));
    dbg_logf("tesseract::recognize wrote_png path={} bytes={}", text_util::display(input), size_on_disk(input));

    const auto args = recognize_args(input, out_base, tessdata_, options);
    dbg_logf("tesseract::recognize spawning exe={} input={} stem={}", text_util::display(exe_),
             text_util::display(input), text_util::display(out_base));

    auto out = run_engine(exe_, args);
    // Ended early because its work is over: not a fault of the engine.
    if (!out && out.error().kind() == Error::Kind::stopped) return std::unexpected(std::move(out.error()));
    if (!out)
        return std::unexpected(
            std::move(out.error()).context(fmt::format("spawn tesseract at {}", text_util::display(exe_))));
    const std::string status = out->status.to_string();
    dbg_logf("tesseract::recognize subprocess_done status={} stdout={} stderr={}", status, out->out.size(),
             out->err.size());
    // A nonzero exit or a signal fails the call with the trimmed stderr, and neither output is
    // read.
    if (!out->status.success())
        return fail("tesseract {}: {}", ending_text(out->status), text_util::trim(text_util::utf8_lossy(out->err)));

    const bool hocr_written = hocr.written();
    const bool txt_written = txt.written();
    dbg_logf("tesseract::recognize reading hocr={} (exists={}) txt={} (exists={})", text_util::display(hocr.path),
             hocr_written, text_util::display(txt.path), txt_written);

    const auto read_output = [&](const OutputFile& f, bool written, const char* what) -> Result<std::string> {
        // A file the engine left untouched is refused rather than read as an empty result.
        Result<std::string> r = written ? read_utf8_file(f.path) : fail("the engine did not write this file");
        if (r) return r;
        return std::unexpected(
            std::move(r.error()).context(fmt::format("read {} output at {}", what, text_util::display(f.path))));
    };
    auto hocr_text = read_output(hocr, hocr_written, "hocr");
    if (!hocr_text) return std::unexpected(std::move(hocr_text.error()));
    // The txt file is read only after the hOCR has been read successfully, so an hOCR error is the
    // one reported.
    auto plain = read_output(txt, txt_written, "txt");
    if (!plain) return std::unexpected(std::move(plain.error()));

    OcrPageResult result;
    result.lines = parse_hocr_lines(*hocr_text);
    float sum = 0.0f;
    for (const auto& l : result.lines) sum += l.confidence;
    // This is the plain mean of the line means, not weighted by word count. For example, a
    // one-word line at 90 and a three-word line at 60 give 75.
    result.mean_confidence = result.lines.empty() ? 0.0f : sum / static_cast<float>(result.lines.size());
    // The plain text comes from the txt output, not from the parsed lines.
    result.plain_text = std::move(*plain);
    result.engine = "tesseract";
    // The elapsed time covers the whole call, including the file writes and the parsing.
    result.elapsed_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    return result;
}
