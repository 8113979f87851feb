#pragma once

#include <filesystem>

// The per-user configuration folder: $XDG_CONFIG_HOME/torvanel, else
// $HOME/.config/torvanel, else the relative ".torvanel".
std::filesystem::path torvanel_config_dir();
