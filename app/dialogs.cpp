/*
 * Shows GTK 3 file choosers for the Dialogs interface. GTK is started lazily and only once, by
 * gtk_ready, and each public dialog returns nullopt when that start failed. Every dialog is built,
 * given its filters and start folder, then handed to run_chooser, which runs it modally, reads the
 * chosen path, destroys the widget and drains pending events. pick_file and pick_folder store the
 * chosen path's parent in last_folder_, which start_folder prefers the next time one of them
 * opens; save_file neither reads nor writes it.
 */
#include "app/dialogs.hpp"

#include <gtk/gtk.h>

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <system_error>

#include "base/dbg_log.hpp"

namespace dialogs {

namespace {

bool gtk_ready() {
    // The result of gtk_init_check is cached in a function-local static, so the check runs once
    // per process and every later call reuses it; a failed start is never retried.
    static const bool ok = [] {
        const bool started = gtk_init_check(nullptr, nullptr);
        if (!started) dbg_log("dialogs: gtk_init_check failed (no display?)");
        return started;
    }();
    return ok;
}

// Runs the chooser modally and lets GTK finish unmapping it, so that no
// stale dialog stays on screen while the caller works.
std::optional<std::filesystem::path> run_chooser(GtkWidget* dialog) {
    // Stays empty on Cancel, on closing the window, or when GTK gives no local filename for the
    // selection.
    std::optional<std::filesystem::path> out;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        // The returned string belongs to the caller, so it is copied into the path and then
        // released with g_free.
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            out = std::filesystem::path(name);
            g_free(name);
        }
    }
    // Destroyed whatever the response, so the widget never outlives this call.
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return out;
}

GtkFileFilter* make_filter(const FileFilter& f) {
    // Each extension becomes one case-insensitive pattern on the same filter, so a file is shown
    // when any one of them matches.
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, case_insensitive_glob(ext).c_str());
    return filter;
}

void start_in(GtkWidget* dialog, const std::optional<std::filesystem::path>& last) {
    // A remembered folder that has since been deleted falls back to the home folder here.
    const std::filesystem::path folder = start_folder(last);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
}

}  // namespace

std::filesystem::path start_folder(const std::optional<std::filesystem::path>& last) {
    // The error_code overloads keep a failing stat from throwing; an error counts as "not a
    // directory". The passwd home is used without checking that it exists. Example: last=/tmp/gone
    // after deletion and HOME=/home/u gives /home/u.
    std::error_code ec;
    if (last && !last->empty() && std::filesystem::is_directory(*last, ec)) return *last;
    if (const char* home = std::getenv("HOME"); home && *home && std::filesystem::is_directory(home, ec))
        return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::string case_insensitive_glob(const std::string& extension) {
    // Each letter becomes a bracket class of its lower and upper case, the glob metacharacters are
    // each wrapped in a bracket class, and other characters pass through. Example: "tar.gz" gives
    // "*.[tT][aA][rR].[gG][zZ]"; an empty extension gives "*.".
    std::string out = "*.";
    // Read as unsigned char so that isalpha, tolower and toupper receive a valid non-negative
    // value for bytes above 127.
    for (unsigned char c : extension) {
        if (std::isalpha(c)) {
            out += '[';
            out += char(std::tolower(c));
            out += char(std::toupper(c));
            out += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            out += '[';
            out += char(c);
            out += ']';
        } else {
            out += char(c);
        }
    }
    return out;
}

// Calling this may itself start GTK.
bool GtkDialogs::available() { return gtk_ready(); }

std::optional<std::filesystem::path> GtkDialogs::pick_file(const std::string& title,
                                                           const std::vector<FileFilter>& filters) {
    // Without a display no dialog is built, and the caller sees the same result as a cancel.
    if (!gtk_ready()) return std::nullopt;
    GtkWidget* d = gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                               GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    // Single selection, so the one filename read in run_chooser is the whole answer.
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), FALSE);
    for (const auto& f : filters) gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(d), make_filter(f));
    start_in(d, last_folder_);
    auto chosen = run_chooser(d);
    // Only an accepted path with a parent changes the remembered folder; a cancel keeps the
    // previous one.
    if (chosen && chosen->has_parent_path()) last_folder_ = chosen->parent_path();
    return chosen;
}

std::optional<std::filesystem::path> GtkDialogs::pick_folder(const std::string& title) {
    if (!gtk_ready()) return std::nullopt;
    GtkWidget* d = gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                               "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    start_in(d, last_folder_);
    auto chosen = run_chooser(d);
    // The folder it was chosen from, so that its siblings are at hand.
    if (chosen && chosen->has_parent_path()) last_folder_ = chosen->parent_path();
    return chosen;
}

std::optional<std::filesystem::path> GtkDialogs::save_file(const std::string& title, const FileFilter& filter,
                                                           const std::string& suggested_name) {
    if (!gtk_ready()) return std::nullopt;
    GtkWidget* d = gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                               GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    // GTK asks before an existing file is replaced, so an accepted existing path has been
    // confirmed by the user.
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(d), TRUE);
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(d), make_filter(filter));
    // Without a suggested name the name field starts empty.
    if (!suggested_name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), suggested_name.c_str());
    return run_chooser(d);
}

}  // namespace dialogs
