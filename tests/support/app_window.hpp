#pragma once
// The application in a real OpenGL window under a private Xvfb, for tests
// that draw its frames and keep screenshots.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "app/app.hpp"
#include "test_support.hpp"
#include "ui_test_support.hpp"

namespace ui_test {

// Where screenshots are kept: beside the build's programs.
inline std::filesystem::path artifacts() {
    const std::filesystem::path d = test_support::bin_dir().parent_path() / "artifacts";
    std::filesystem::create_directories(d);
    return d;
}

// A fixture's SetUp starts `xvfb` itself (the test file is declared X11 in
// tests/CMakeLists.txt, which schedules its tests one at a time).
class AppWindowTest : public ::testing::Test {
protected:
    Xvfb xvfb;
    std::unique_ptr<toolkit::OffscreenWindow> win;
    std::unique_ptr<toolkit::Ui> ui;
    std::unique_ptr<App> app;

    void TearDown() override { close_window(); }
    void close_window() {
        app.reset();
        ui.reset();
        win.reset();
    }
    // A fresh window of w x h with a new App, its repaints asked of `platform`.
    void open_window(int w, int h, toolkit::Platform& platform) {
        close_window();
        auto made = toolkit::OffscreenWindow::create(w, h);
        ASSERT_TRUE(made) << made.error().full();
        win = std::move(*made);
        ui = std::make_unique<toolkit::Ui>(platform);
        app = App::create(*ui, nullptr);
        ui->set_atlas_uploader([this] { win->upload_fonts(); });
        ASSERT_TRUE(app->engine);
        ASSERT_TRUE(app->pdfium);
    }
};

}  // namespace ui_test
