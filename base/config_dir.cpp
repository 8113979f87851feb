/*
 * Picks the per-user configuration folder from the environment; a variable that is empty or cannot
 * be read counts as unset.
 */
#include "base/config_dir.hpp"

#include <string>

#include "base/text_util.hpp"

std::filesystem::path torvanel_config_dir() {
    std::string v;
    if (text_util::env_unicode("XDG_CONFIG_HOME", v) && !v.empty()) return std::filesystem::path(v) / "torvanel";
    if (text_util::env_unicode("HOME", v) && !v.empty()) return std::filesystem::path(v) / ".config" / "torvanel";
    // The last fallback is relative to the working directory.
    return std::filesystem::path(".torvanel");
}
