#pragma once
// A local HTTPS model host for the language-pack tests: the test CA, the
// server, the real fast German model, and the paths the installer asks for.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "app/packs/language_pack.hpp"
#include "local_https.hpp"
#include "test_support.hpp"
#include "base/sha256.hpp"

namespace pack_test {

inline constexpr std::uint64_t kDeuFastSize = 1525436;

// third_party/testdata/deu.traineddata, placed by scripts/setup.
inline std::filesystem::path deu_model() { return test_support::source_dir() / "third_party" / "testdata" / "deu.traineddata"; }

inline std::string model_path(std::string_view code, bool best) {
    return fmt::format("/tesseract-ocr/{}/raw/4.1.0/{}.traineddata", best ? "tessdata_best" : "tessdata_fast", code);
}

inline const language_pack::ManifestEntry& row(std::string_view code) {
    const auto* r = language_pack::find(code);
    if (!r) throw std::runtime_error("no manifest row");
    return *r;
}

// One server for a whole test suite.
struct Host {
    test_support::TempDir dir;
    test_support::TestCerts certs{dir.path};
    test_support::HttpsServer server{certs, dir.path};

    language_pack::DownloadOptions options() const {
        language_pack::DownloadOptions o;
        o.host = server.base_url();
        o.ca_bundle = certs.ca_pem;
        return o;
    }
    // The installation settings file naming this host and CA.
    void write_installation(const std::filesystem::path& ini) const {
        test_support::write_file(ini, "MODEL_HOST = " + server.base_url() + "\nCA_BUNDLE = " +
                                          certs.ca_pem.string() + "\n");
    }
    static nlohmann::json file_route(const std::filesystem::path& f) { return {{"status", 200}, {"file", f.string()}}; }
};

}  // namespace pack_test
