// Where the open-file and open-folder dialogs start: the user's home
// folder, then the folder last used in this run, asked of the real GTK
// choosers under Xvfb.

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "app/dialogs.hpp"
#include "test_support.hpp"
#include "ui_test_support.hpp"

namespace fs = std::filesystem;

TEST(StartFolder, TheLastFolderWhileItIsOneElseHome) {
    test_support::TempDir root;
    fs::create_directories(root / "home");
    fs::create_directories(root / "case");
    test_support::write_file(root / "file.pdf", "x");
    test_support::ScopedEnv home("HOME", (root / "home").string());
    EXPECT_EQ(dialogs::start_folder(std::nullopt), root / "home");
    EXPECT_EQ(dialogs::start_folder(root / "case"), root / "case");
    EXPECT_EQ(dialogs::start_folder(root / "file.pdf"), root / "home");
    fs::remove(root / "case");
    EXPECT_EQ(dialogs::start_folder(root / "case"), root / "home");
}

namespace {

// Runs while a chooser is open: notes the folder it shows, then cancels,
// or goes to `pick` and accepts there (a folder chooser with nothing
// selected answers with the folder it shows).
struct Probe {
    std::string shown;
    std::optional<fs::path> pick;
    int ticks = 0;
    bool done = false;
};

GtkFileChooser* open_chooser() {
    GtkFileChooser* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            found = GTK_FILE_CHOOSER(l->data);
    g_list_free(all);
    return found;
}

std::string current_folder(GtkFileChooser* c) {
    gchar* folder = gtk_file_chooser_get_current_folder(c);
    std::string out = folder ? folder : "";
    g_free(folder);
    return out;
}

gboolean tick(gpointer data) {
    auto* p = static_cast<Probe*>(data);
    GtkFileChooser* c = open_chooser();
    if (!c) return G_SOURCE_CONTINUE;
    auto answer = [&](int response) {
        gtk_dialog_response(GTK_DIALOG(c), response);
        p->done = true;
        return G_SOURCE_REMOVE;
    };
    if (++p->ticks > 600) return answer(GTK_RESPONSE_CANCEL);
    if (p->shown.empty()) {
        p->shown = current_folder(c);
        if (p->shown.empty()) return G_SOURCE_CONTINUE;
        if (!p->pick) return answer(GTK_RESPONSE_CANCEL);
        gtk_file_chooser_set_current_folder(c, p->pick->c_str());
        return G_SOURCE_CONTINUE;
    }
    if (fs::path(current_folder(c)) != *p->pick) return G_SOURCE_CONTINUE;
    return answer(GTK_RESPONSE_ACCEPT);
}

template <class Open>
Probe with_probe(std::optional<fs::path> pick, Open open) {
    Probe p;
    p.pick = std::move(pick);
    const guint id = g_timeout_add(50, tick, &p);
    open();
    if (!p.done) g_source_remove(id);
    return p;
}

}  // namespace

TEST(GtkDialogsStart, AtHomeFirstThenWhereTheLastChoiceWasMade) {
    ui_test::Xvfb xvfb;
    if (auto err = ui_test::Xvfb::start(xvfb)) GTEST_SKIP() << "no Xvfb: " << *err;
    test_support::TempDir root;
    const fs::path home = root / "home";
    fs::create_directories(home / "cases" / "2291" / "exhibits");
    test_support::write_file(home / "cases" / "2291" / "scan.pdf", "%PDF-1.7");
    test_support::ScopedEnv env_home("HOME", home.string());
    test_support::ScopedEnv env_xdg("XDG_DATA_HOME", (root / "data").string());
    dialogs::GtkDialogs d;

    // Not the recent-files list: the home folder.
    Probe first = with_probe(std::nullopt, [&] { (void)d.pick_folder("Open folder for batch OCR"); });
    EXPECT_EQ(fs::path(first.shown), home);

    const fs::path folder = home / "cases" / "2291" / "exhibits";
    std::optional<fs::path> chosen;
    Probe pick = with_probe(folder, [&] { chosen = d.pick_folder("Open folder for batch OCR"); });
    ASSERT_TRUE(chosen) << "the chooser did not take " << folder;
    EXPECT_EQ(*chosen, folder);

    // The next dialog, of either kind, starts where that choice was made.
    Probe again = with_probe(std::nullopt, [&] { (void)d.pick_file("Open file for OCR", {}); });
    EXPECT_EQ(fs::path(again.shown), home / "cases" / "2291");
}
