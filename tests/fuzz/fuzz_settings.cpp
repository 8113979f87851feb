// libFuzzer target: the two small settings readers. "settings.ini" text
// written back from what was read reads the same again; the installation
// settings read from a file holding the input give only web addresses that
// start with http:// or https:// and hold no blank or control character.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/installation.hpp"
#include "base/text_util.hpp"
#include "ui/update.hpp"

namespace {

const std::filesystem::path& file() {
    static const std::filesystem::path p = [] {
        char dir[] = "/dev/shm/fuzz-settings-XXXXXX";
        if (!::mkdtemp(dir)) std::abort();
        const auto f = std::filesystem::path(dir) / "ocr.ini";
        ::setenv("TORVANEL_INSTALLATION", f.c_str(), 1);
        return f;
    }();
    return p;
}

void check_address(std::string_view v) {
    std::string lower(v.substr(0, 8));
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) std::abort();
    for (unsigned char c : v)
        if (c <= 0x20 || c == 0x7f) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (text_util::is_valid_utf8(text)) {
        const Settings s = update::parse_settings(text);
        if (update::parse_settings(update::settings_text(s)) != s) std::abort();
    }

    const int fd = ::open(file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size())) std::abort();
    ::close(fd);
    const installation::Settings inst = installation::load();
    if (inst.site_base_url) check_address(*inst.site_base_url);
    check_address(inst.model_host);
    check_address(inst.engine_install_page);
    return 0;
}
