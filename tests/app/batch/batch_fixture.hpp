#pragma once
// The application with the real engine, PDFium and audit log in private
// folders, a folder of evidence files, and helpers that drive batch runs
// frame by frame and read the audit log back.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "pdf_builder.hpp"
#include "pdf_fixtures.hpp"
#include "test_support.hpp"
#include "ui_test_support.hpp"

namespace batch_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class BatchFixture : public ::testing::Test {
protected:
    test_support::TempDir root;
    std::vector<std::unique_ptr<test_support::ScopedEnv>> env;
    ui_test::HeadlessUi hu{ImVec2(1180, 780)};
    std::unique_ptr<App> app;

    void SetUp() override {
        for (const char* d : {"home", "config", "data", "tmp", "programdata", "files"}) fs::create_directories(root / d);
        set("HOME", root / "home");
        set("XDG_CONFIG_HOME", root / "config");
        set("XDG_DATA_HOME", root / "data");
        set("TMPDIR", root / "tmp");
        set("PROGRAMDATA", root / "programdata");
        set("TORVANEL_INSTALLATION", root / "no-such-settings.ini");
        env.push_back(std::make_unique<test_support::ScopedEnv>("TESSERACT_PATH", std::nullopt));
        app = App::create(hu.ui(), nullptr);
        ASSERT_TRUE(app->engine) << "the tests need the Tesseract engine";
        ASSERT_TRUE(app->pdfium) << "the tests need PDFium";
        ASSERT_TRUE(app->audit) << "the tests need the audit log";
    }
    void TearDown() override {
        if (app && app->batch.running) {
            view_batch::request_cancel(*app);
            run_until([&] { return !app->batch.running; });
        }
        app.reset();
    }
    void set(const char* name, const fs::path& value) {
        env.push_back(std::make_unique<test_support::ScopedEnv>(name, value.string()));
    }

    fs::path files() const { return root / "files"; }
    fs::path write(const std::string& name, const std::string& bytes) const {
        const fs::path p = files() / name;
        fs::create_directories(p.parent_path());
        test_support::write_file(p, bytes);
        return p;
    }
    // A PDF of `pages` letter pages, each with three lines of large text.
    fs::path text_pdf(const std::string& name, int pages) const {
        std::vector<pdf_builder::Page> list;
        for (int i = 0; i < pages; ++i)
            list.push_back(pdf_builder::us_letter({{"Exhibit page " + std::to_string(i + 1), 72, 700, 28},
                                                   {"Ledger of sealed records", 72, 650, 28},
                                                   {"Witness statement copy", 72, 600, 28}}));
        return write(name, pdf_builder::build(list));
    }
    // A one-page PDF whose page is only a drawn JPEG (and no text layer).
    fs::path image_pdf(const std::string& name) const {
        pdf_fixtures::Builder b;
        auto page = b.add_page();
        b.draw(page, "Im0", b.image(pdf_fixtures::make_jpeg(120, 120), QPDFObjectHandle::newName("/DCTDecode"), 120, 120));
        return write(name, b.write());
    }
    fs::path png(const std::string& name, const std::string& text = "Hello batch") const {
        const fs::path p = files() / name;
        fs::create_directories(p.parent_path());
        test_support::write_png(test_support::render_text(600, 160, {{text, 20, 100, 48}}), p);
        return p;
    }

    void drain() { view_batch::drain(*app, hu.ui()); }
    // Drains every 5 ms until `done` holds; fails the test after `limit`.
    bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(300)) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            drain();
            if (done()) return true;
            if (Clock::now() > deadline) {
                ADD_FAILURE() << "condition not reached in " << limit.count() << " s";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    bool run_to_end() { return run_until([&] { return !app->batch.running; }); }

    fs::path log_path() const { return root / "programdata" / "Torvanel" / "ocr" / "audit.jsonl"; }
    std::vector<AuditEntry> entries() const {
        std::vector<AuditEntry> out;
        const std::string text = fs::exists(log_path()) ? test_support::read_file(log_path()) : std::string();
        size_t pos = 0;
        while (pos < text.size()) {
            const size_t nl = text.find('\n', pos);
            const std::string line = text.substr(pos, nl - pos);
            pos = nl == std::string::npos ? text.size() : nl + 1;
            if (line.empty()) continue;
            auto e = audit_log::parse_entry(line);
            EXPECT_TRUE(e.has_value()) << line;
            if (e) out.push_back(std::move(*e));
        }
        return out;
    }
    // The events from the last batch_started on.
    std::vector<AuditEvent> run_events() const {
        std::vector<AuditEvent> out;
        for (const auto& e : entries()) {
            if (std::holds_alternative<AuditEvent::BatchStarted>(e.event.value)) out.clear();
            out.push_back(e.event);
        }
        return out;
    }
    static std::vector<std::string> kinds(const std::vector<AuditEvent>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.emplace_back(e.kind_name());
        return out;
    }
};

}  // namespace batch_test
