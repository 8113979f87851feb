#pragma once
// Settings that the installation provides, read from one INI-style file:
// /etc/torvanel/ocr.ini, or the file that TORVANEL_INSTALLATION names.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "error.hpp"

namespace installation {

struct Settings {
    // Path of the file holding the audit signing seed (64 hexadecimal characters).
    std::optional<std::filesystem::path> audit_signing_key_file;  // key AUDIT_SIGNING_KEY_FILE
    // Scheme and host of the maker's web site; no built-in value.
    std::optional<std::string> site_base_url;                     // key SITE_BASE_URL
    // Host serving the language models.
    std::string model_host = "https://github.com";                // key MODEL_HOST
    // Address of the engine's install page.
    std::string engine_install_page = "https://tesseract-ocr.github.io/tessdoc/Installation.html";  // key ENGINE_INSTALL_PAGE
    // Optional CA bundle for HTTPS.
    std::optional<std::filesystem::path> ca_bundle;               // key CA_BUNDLE
};

std::filesystem::path settings_path();
// A missing or unreadable file gives the defaults.
Settings load();

// The 32-byte Ed25519 seed from the key file the settings name. Fails when no
// key file is set, when it is readable by group or others, or when it does not
// hold exactly 64 hexadecimal characters (surrounding white space allowed).
// The error text never contains the seed.
Result<std::array<uint8_t, 32>> read_signing_seed(const Settings& settings);

}  // namespace installation
