#pragma once
// The application with the real engine, PDFium and audit log in private
// folders, and the documents the document-view tests open.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "app/app.hpp"
#include "app/core/pdf_text.hpp"
#include "app/core/tables.hpp"
#include "app/document/document_view.hpp"
#include "app_settle.hpp"
#include "pdf_builder.hpp"
#include "pdf_fixtures.hpp"
#include "private_folders.hpp"
#include "test_support.hpp"

namespace doc_test {

namespace fs = std::filesystem;

// Answers the save dialog with a path set by the test and records the ask.
class ScriptedDialogs : public dialogs::Dialogs {
public:
    std::optional<fs::path> save_answer;
    std::vector<std::string> titles;
    std::vector<dialogs::FileFilter> filters;
    std::vector<std::string> suggested;

    std::optional<fs::path> pick_file(const std::string&, const std::vector<dialogs::FileFilter>&) override {
        return std::nullopt;
    }
    std::optional<fs::path> pick_folder(const std::string&) override { return std::nullopt; }
    std::optional<fs::path> save_file(const std::string& title, const dialogs::FileFilter& filter,
                                      const std::string& name) override {
        titles.push_back(title);
        filters.push_back(filter);
        suggested.push_back(name);
        return save_answer;
    }
};

// Private HOME, XDG folders, TMPDIR and PROGRAMDATA.
class PrivateEnv {
public:
    fs::path file(const std::string& name) const { return folders_.files() / name; }
    fs::path log_path() const { return folders_.audit_log(); }

private:
    test_support::PrivateFolders folders_;
};

// Two letter pages of large text; the second has an aligned table.
inline std::string two_page_pdf() {
    using pdf_builder::Text;
    pdf_builder::Page first = pdf_builder::us_letter({
        Text{"Invoice 2041", 72, 700, 28},
        Text{"Shipment received in good order", 72, 640, 18},
    });
    pdf_builder::Page second = pdf_builder::us_letter({
        Text{"Item", 72, 700, 16},    Text{"Qty", 300, 700, 16},  Text{"Price", 450, 700, 16},
        Text{"Bolts", 72, 670, 16},   Text{"120", 300, 670, 16},  Text{"4.80", 450, 670, 16},
        Text{"Washers", 72, 640, 16}, Text{"300", 300, 640, 16},  Text{"2.10", 450, 640, 16},
        Text{"Nuts", 72, 610, 16},    Text{"150", 300, 610, 16},  Text{"3.30", 450, 610, 16},
    });
    return pdf_builder::build({first, second});
}

// Waits, running frames, until `done` holds or `limit` passes (generous:
// the engine runs slowly on a busy machine).
inline bool frames_until(const std::function<void()>& frame, const std::function<bool()>& done,
                         std::chrono::seconds limit = std::chrono::seconds(480)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        frame();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Recognises the current page's displayed image with the real engine and
// stores the result as the page's own (for views drawn before a run).
inline void recognise_current_page(App& app) {
    SingleState& s = app.single;
    ASSERT_TRUE(app.engine);
    ASSERT_TRUE(s.evidence);
    auto img = pdf_render::render_page_to_rgba(*app.pdfium, s.evidence->bytes, std::uint16_t(s.current_page), s.dpi);
    ASSERT_TRUE(img) << img.error().full();
    RecognizeOptions o;
    o.languages = {"eng"};
    o.dpi = s.dpi;
    auto r = app.engine->engine->recognize(*img, o);
    ASSERT_TRUE(r) << r.error().full();
    PageEntry& p = s.pages[s.current_page];
    p.tables = tables::detect_from_lines(s.current_page, r->lines);
    p.result = std::move(*r);
    p.status = PageStatus::done();
}

// Takes page `i` from the PDF's text layer as its result.
inline void text_layer_page(App& app, std::uint32_t i) {
    SingleState& s = app.single;
    auto r = pdf_text::try_extract(*app.pdfium, s.evidence->bytes, std::uint16_t(i), s.dpi);
    ASSERT_TRUE(r && *r);
    PageEntry& p = s.pages[i];
    p.tables = tables::detect_from_lines(i, (*r)->lines);
    p.result = std::move(**r);
    p.status = PageStatus::done();
}

}  // namespace doc_test
