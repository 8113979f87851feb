#include "app/core/tesseract_bundle.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/config_dir.hpp"
#include "base/text_util.hpp"

namespace tesseract_bundle {

namespace {
BundledEngine paths() {
    BundledEngine b;
    b.root = torvanel_config_dir() / "torvanel-ocr" / "engine";
    b.exe = b.root / "tesseract";
    b.tessdata = b.root / "tessdata";
    return b;
}
}  // namespace

std::optional<BundledEngine> extracted_paths_if_present() {
    BundledEngine b = paths();
    struct stat st {};
    if (::stat(b.exe.c_str(), &st) != 0) return std::nullopt;
    return b;
}

bool folder_writable(const std::filesystem::path& folder) { return ::access(folder.c_str(), W_OK | X_OK) == 0; }

Result<BundledEngine> link_engine_copy(const std::filesystem::path& engine_exe,
                                       const std::filesystem::path& engine_tessdata) {
    namespace fs = std::filesystem;
    BundledEngine b = paths();
    std::error_code ec;
    fs::create_directories(b.tessdata, ec);
    if (ec) return fail_errno(ec.value(), fmt::format("create {}", text_util::display(b.tessdata)));
    const fs::path exe = fs::absolute(engine_exe, ec);
    if (ec) return fail_errno(ec.value(), fmt::format("resolve {}", text_util::display(engine_exe)));
    const fs::path models = fs::absolute(engine_tessdata, ec);
    if (ec) return fail_errno(ec.value(), fmt::format("resolve {}", text_util::display(engine_tessdata)));

    struct stat st {};
    // Links made by an earlier start to models the engine's folder no longer
    // has: exactly the link this function makes, now dangling. Anything else
    // in the folder is the user's and stays.
    std::error_code list_ec;
    for (fs::directory_iterator it(b.tessdata, list_ec), end; !list_ec && it != end; it.increment(list_ec)) {
        const fs::path& link = it->path();
        std::error_code link_ec;
        if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
        const fs::path target = fs::read_symlink(link, link_ec);
        if (link_ec || target != models / link.filename()) continue;
        if (::stat(link.c_str(), &st) != 0 && errno == ENOENT) ::unlink(link.c_str());
    }
    for (fs::directory_iterator it(models, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Hidden files (a record, a download in progress) belong to that folder.
        if (name.empty() || name.front() == '.') continue;
        const fs::path link = b.tessdata / name;
        if (::lstat(link.c_str(), &st) == 0) continue;
        if (::symlink(it->path().c_str(), link.c_str()) != 0 && errno != EEXIST)
            return fail_errno(errno, fmt::format("link {}", text_util::display(link)));
    }
    if (ec) return fail_errno(ec.value(), fmt::format("list {}", text_util::display(models)));

    // The engine link follows the engine found in this run; a file of the
    // user's own at that name stays.
    if (::lstat(b.exe.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
        fs::path tmp = b.exe;
        tmp += fmt::format(".{}.link", static_cast<long>(::getpid()));
        ::unlink(tmp.c_str());
        if (::symlink(exe.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), b.exe.c_str()) != 0) {
            const int err = errno;
            ::unlink(tmp.c_str());
            return fail_errno(err, fmt::format("link {}", text_util::display(b.exe)));
        }
    }
    return b;
}

Result<BundledEngine> ensure_extracted() {
    return fail("no embedded Tesseract bundle on this platform - relying on system install");
}

}  // namespace tesseract_bundle
