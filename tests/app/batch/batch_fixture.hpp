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
        fs::create_directories(root / "files");
        env = test_support::private_app_env(root.path);
        // Tests run beside each other: a lone engine run's idle threads would
        // otherwise spin on the shared cores and crawl.
        env.push_back(std::make_unique<test_support::ScopedEnv>("OMP_WAIT_POLICY", "PASSIVE"));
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

    // One frame's intake; and everything waiting, however long it takes.
    void drain() { view_batch::drain(*app, hu.ui()); }
    void drain_all() { (void)view_batch::take_in(*app, std::nullopt); }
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
    std::vector<AuditEntry> entries() const { return test_support::read_audit_entries(log_path()); }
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
