#pragma once
// Shared helpers for tests and benchmarks.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/audit/audit_log.hpp"
#include "app/core/engine.hpp"
#include "app/core/pdf_render.hpp"
#include "app/core/tesseract_subprocess.hpp"

namespace test_support {

// One renderer for the tests of a program, started on first use; throws
// when it cannot start.
const PdfiumHandle& shared_pdfium();

// A fresh folder under the system temporary folder, removed with its content.
struct TempDir {
    std::filesystem::path path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::filesystem::path operator/(std::string_view name) const { return path / name; }
};

// Sets (or, with nullopt, unsets) an environment variable for a scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Points HOME, the XDG folders, TMPDIR and PROGRAMDATA at new folders
// "home", "config", "data", "tmp" and "programdata" under `root`, names no
// installation settings and unsets TESSERACT_PATH, while the result lives.
std::vector<std::unique_ptr<ScopedEnv>> private_app_env(const std::filesystem::path& root);

std::string read_file(const std::filesystem::path& p);
// The entries of an audit log in file order (none without the file); a line
// that does not parse fails the calling test.
std::vector<AuditEntry> read_audit_entries(const std::filesystem::path& log);
void write_file(const std::filesystem::path& p, std::string_view content, mode_t mode = 0644);

// A piece of text drawn black on white: top-left baseline origin in pixels.
struct TextItem {
    std::string text;
    double x = 0;
    double y = 0;
    double size = 40;
};

// Renders text items on a white page with cairo; `angle_deg` turns the
// drawing about the page centre (positive is clockwise on screen).
RgbaImage render_text(uint32_t width, uint32_t height, const std::vector<TextItem>& items, double angle_deg = 0);

// Writes an RGBA image as a PNG file (cairo's encoder).
void write_png(const RgbaImage& img, const std::filesystem::path& p);

// Decodes a grey or colour JPEG file into opaque RGBA (libjpeg-turbo, the
// decoder the engine's image library uses); throws when it cannot.
RgbaImage read_jpeg(const std::filesystem::path& p);

// The folder of the degraded real scans (manual_gray300.jpg,
// database_color300.jpg): TORVANEL_SCANS_DIR, else the shared data folder.
std::filesystem::path scans_dir();

// Decodes a grey or colour JPEG file into opaque RGBA (libjpeg-turbo);
// throws when the file cannot be decoded.
RgbaImage read_jpeg(const std::filesystem::path& p);

// The degraded real scans of the test data: a grey and a colour page.
std::filesystem::path scan_path(std::string_view name);

// Output of a shell-free command; nullopt when it could not start.
struct CommandResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};
CommandResult run_command(const std::vector<std::string>& argv);

// Rows of a CSV file as Python's csv module reads them (strict).
std::vector<std::vector<std::string>> read_csv(const std::filesystem::path& p);

// Runs `body` in a forked child process and returns the text it returned;
// nullopt when the child dies or has not finished within `limit` (it is then
// killed). For calls that might block for ever, and for measuring a call's
// memory apart from the rest of the test process.
std::optional<std::string> in_child_within(std::chrono::milliseconds limit, const std::function<std::string()>& body);

std::filesystem::path bin_dir();
std::filesystem::path source_dir();

// A stand-in engine in `dir` (with a tessdata folder beside it): a shell
// script answering the version and language-list calls; `body` runs for a
// recognition or orientation call, with the input in $1 and the output base
// in $2. Throws when it cannot be used.
TesseractSubprocess stand_in_engine(const std::filesystem::path& dir, const std::string& body);

}  // namespace test_support
