#pragma once
// Helpers to find, hover and click what the batch view painted, on the
// batch fixture's application with the real engine, PDFium and audit log.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "app/app.hpp"
#include "batch_fixture.hpp"
#include "pdf_builder.hpp"
#include "test_support.hpp"
#include "ui_test_support.hpp"

namespace batch_view_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline ImVec2 center(const toolkit::PaintRecord& r) {
    return ImVec2((r.min.x + r.max.x) * 0.5f, (r.min.y + r.max.y) * 0.5f);
}

// The batch fixture's application, shown in the batch view.
class BatchViewTest : public batch_test::BatchFixture {
protected:
    void SetUp() override {
        BatchFixture::SetUp();
        if (app) app->mode = Mode::Batch;
    }

    std::vector<std::string> log_kinds() const {
        std::vector<std::string> out;
        for (const auto& e : entries()) out.emplace_back(e.event.kind_name());
        return out;
    }

    std::function<void()> body() {
        return [this] { app->update(hu.ui()); };
    }
    void frame() { hu.frame(body(), true); }
    void settle() {
        hu.settle(body(), true);
        frame();
    }
    // A click, then a frame that shows its effect.
    void click(ImVec2 p) {
        hu.click(p, body(), true);
        frame();
    }
    // Frames (the pointer where it is) until `done` holds or the limit passes.
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            frame();
            std::this_thread::sleep_for(5ms);
        }
        frame();
        return true;
    }

    const toolkit::PaintRecord& text(std::string_view s) const {
        const auto* r = hu.painted.find_text(s);
        if (!r) throw std::runtime_error("not painted: " + std::string(s));
        return *r;
    }
    bool painted(std::string_view s) const { return hu.painted.find_text(s) != nullptr; }
    void click_text(std::string_view s) { click(center(text(s))); }
    // The tooltip shown while the pointer rests on `p`, or empty.
    std::vector<std::string> tooltips_at(ImVec2 p) {
        hu.move_to(p);
        frame();
        frame();
        std::vector<std::string> out;
        for (const auto& r : hu.painted.records)
            if (r.kind == toolkit::PaintRecord::Kind::Tooltip) out.push_back(r.text);
        return out;
    }
    std::string tooltip_of(std::string_view s) {
        const auto tips = tooltips_at(center(text(s)));
        return tips.empty() ? std::string() : tips.front();
    }

    // The row of the file named `name`: the vertical centre of its name.
    float row_y(std::string_view name) const { return center(text(name)).y; }
    // The stop button of a row: its barred circle's line.
    ImVec2 stop_button(std::string_view name) const {
        const float y = row_y(name);
        for (const auto& r : hu.painted.records) {
            if (r.kind != toolkit::PaintRecord::Kind::Line || r.stroke.width != 2.0f) continue;
            const ImVec2 c((r.min.x + r.max.x) * 0.5f, (r.min.y + r.max.y) * 0.5f);
            if (std::fabs(c.y - y) < 12) return c;
        }
        throw std::runtime_error("no stop button in the row of " + std::string(name));
    }
    ImVec2 eye_button(std::string_view name) const {
        const float y = row_y(name);
        for (const auto& r : hu.painted.records)
            if (r.kind == toolkit::PaintRecord::Kind::Text && r.text == "\xee\x88\xa0" && std::fabs(center(r).y - y) < 12)
                return center(r);
        throw std::runtime_error("no open button in the row of " + std::string(name));
    }

    fs::path folder() const { return root / "files"; }
    fs::path make_png(const std::string& name, const std::string& words) {
        const fs::path p = folder() / name;
        test_support::write_png(test_support::render_text(360, 90, {{words, 12, 60, 32}}), p);
        return p;
    }
    fs::path make_pdf(const std::string& name, int pages) {
        std::vector<pdf_builder::Page> ps;
        for (int i = 0; i < pages; ++i)
            ps.push_back(pdf_builder::us_letter({{"Batch page " + std::to_string(i + 1), 72, 700, 28}}));
        const fs::path p = folder() / name;
        test_support::write_file(p, pdf_builder::build(ps));
        return p;
    }
    std::size_t index_of(std::string_view name) const {
        for (std::size_t i = 0; i < app->batch.files.size(); ++i)
            if (app->batch.files[i].path.filename() == name) return i;
        throw std::runtime_error("no file " + std::string(name));
    }
    FileStatus status_of(std::string_view name) const { return app->batch.files[index_of(name)].status; }
};

}  // namespace batch_view_test
