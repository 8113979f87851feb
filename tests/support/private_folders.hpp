#pragma once
// Private HOME, XDG folders, TMPDIR and PROGRAMDATA for one test or
// benchmark, so that the program's logs and settings land in a temporary
// folder; the engine is the one on PATH.

#include <filesystem>
#include <memory>
#include <vector>

#include "test_support.hpp"

namespace test_support {

struct PrivateFolders {
    TempDir root;
    std::vector<std::unique_ptr<ScopedEnv>> env;

    PrivateFolders() {
        namespace fs = std::filesystem;
        for (const char* d : {"home", "config", "data", "tmp", "programdata", "files"}) fs::create_directories(root / d);
        set("HOME", root / "home");
        set("XDG_CONFIG_HOME", root / "config");
        set("XDG_DATA_HOME", root / "data");
        set("TMPDIR", root / "tmp");
        set("PROGRAMDATA", root / "programdata");
        set("TORVANEL_INSTALLATION", root / "no-such-settings.ini");
        env.push_back(std::make_unique<ScopedEnv>("TESSERACT_PATH", std::nullopt));
    }
    void set(const char* name, const std::filesystem::path& value) {
        env.push_back(std::make_unique<ScopedEnv>(name, value.string()));
    }
    // The audit log the program opens under these folders.
    std::filesystem::path audit_log() const { return root / "programdata" / "Torvanel" / "ocr" / "audit.jsonl"; }
    std::filesystem::path files() const { return root / "files"; }
};

}  // namespace test_support
