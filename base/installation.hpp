#pragma once
// Settings that the installation provides, read from one INI-style file:
// /etc/torvanel/ocr.ini, or the file that TORVANEL_INSTALLATION names.
//
//   # comment (also ';')
//   KEY = value
//
// Section headers ("[name]") are ignored; a later line overrides an earlier
// one; unknown keys are ignored. Relative paths are taken from the settings
// file's folder. Web addresses must be http:// or https:// addresses; any
// other value is ignored, leaving what an earlier line set. Only a regular
// file of at most 64 KiB is read, without blocking.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace installation {

struct Settings {
    // Path of the file holding the audit signing seed (64 hexadecimal characters).
    std::optional<std::filesystem::path> audit_signing_key_file;  // key AUDIT_SIGNING_KEY_FILE
    // Scheme and host of the maker's web site, without a trailing slash; no built-in value.
    std::optional<std::string> site_base_url;                     // key SITE_BASE_URL
    // Host serving the language models, without a trailing slash.
    std::string model_host = "https://github.com";                // key MODEL_HOST
    // Address of the engine's install page.
    std::string engine_install_page = "https://tesseract-ocr.github.io/tessdoc/Installation.html";  // key ENGINE_INSTALL_PAGE
    // Optional CA bundle for HTTPS.
    std::optional<std::filesystem::path> ca_bundle;               // key CA_BUNDLE
};

// TORVANEL_INSTALLATION when set and not empty, else /etc/torvanel/ocr.ini.
std::filesystem::path settings_path();
// A missing or unreadable file, or anything but a regular file of at most
// 64 KiB, gives the defaults.
Settings load();

// The 32-byte Ed25519 seed from the key file the settings name. Fails when no
// key file is set, when it is not a regular file, when group or others have
// any access to it, or when it does not hold exactly 64 hexadecimal
// characters (surrounding white space allowed). The error text never
// contains the seed; the caller wipes the returned bytes after use.
Result<std::array<uint8_t, 32>> read_signing_seed(const Settings& settings);

}  // namespace installation
