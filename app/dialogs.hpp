#pragma once
// Native file dialogs. Views ask through the `Dialogs` interface so that
// tests can answer without a desktop; the window uses GTK 3's dialogs.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dialogs {

// A named filter: extensions without a dot, matched case-insensitively.
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // Whether the dialogs can be shown at all.
    virtual bool available() { return true; }
    // Modal: block until the user picks or cancels (nullopt).
    virtual std::optional<std::filesystem::path> pick_file(const std::string& title,
                                                           const std::vector<FileFilter>& filters) = 0;
    virtual std::optional<std::filesystem::path> pick_folder(const std::string& title) = 0;
    virtual std::optional<std::filesystem::path> save_file(const std::string& title, const FileFilter& filter,
                                                           const std::string& suggested_name) = 0;
};

// GTK 3 file choosers, run modally with their own event loop. GTK is
// started on first use; without a display every dialog returns nullopt.
// The open-file and open-folder dialogs start in the folder last used in
// this run, else in the user's home folder.
class GtkDialogs : public Dialogs {
public:
    bool available() override;
    std::optional<std::filesystem::path> pick_file(const std::string& title,
                                                   const std::vector<FileFilter>& filters) override;
    std::optional<std::filesystem::path> pick_folder(const std::string& title) override;
    std::optional<std::filesystem::path> save_file(const std::string& title, const FileFilter& filter,
                                                   const std::string& suggested_name) override;

private:
    std::optional<std::filesystem::path> last_folder_;
};

// Where an open dialog starts: `last` while it is still a folder, else the
// home folder ($HOME, else the account's), else "/".
std::filesystem::path start_folder(const std::optional<std::filesystem::path>& last);

// The GTK pattern of one extension that matches any letter case: "pdf"
// gives "*.[pP][dD][fF]".
std::string case_insensitive_glob(const std::string& extension);

}  // namespace dialogs
