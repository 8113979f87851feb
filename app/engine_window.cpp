// The "OCR engine" window's contents.
#include "app/app.hpp"

#include <fmt/format.h>

#include "base/text_util.hpp"

void draw_engine_window(const std::optional<EngineDescriptor>& engine, const Tokens& t, toolkit::Ui& ui,
                        const std::string& install_page) {
    // Draws one label with the given size and colour, bold only when asked.
    auto text = [&](std::string s, float size, Color32 c, bool bold = false) {
        toolkit::RichText rt(std::move(s));
        rt.with_size(size).with_color(c);
        if (bold) rt.make_bold();
        toolkit::label(ui, rt);
    };
    // With an engine found, shows its name, executable path and language count, then returns
    // before the install guidance.
    if (engine) {
        text("ENGINE DETECTED", 11, t.accent, true);
        ui.add_space(6);
        // The name already ends in the version.
        text(engine->name, 13, t.text, true);
        text(fmt::format("Path: {}", text_util::display(engine->exe_path)), 11, t.text_muted);
        ui.add_space(4);
        text(fmt::format("{} language pack(s) available", engine->languages.size()), 11, t.text_muted);
        return;
    }
    text("ENGINE NOT FOUND", 11, t.warning, true);
    ui.add_space(6);
    // Each sentence is its own label, so the lines break exactly where written.
    for (const char* line : {"Text recognition needs the Tesseract 5 command-line engine.",
                             "Install it with the system's package manager (tesseract-ocr and a",
                             "language model such as tesseract-ocr-eng), or point TESSERACT_PATH",
                             "at a tesseract executable."})
        text(line, 12, t.text);
    ui.add_space(10);
    toolkit::RichText label("Open install page");
    label.with_size(t.font_button).make_bold().with_color(Color32::black());
    toolkit::ButtonLook look;
    look.fill = t.accent;
    look.rounding = 6;
    look.min_size = ImVec2(180, 32);
    // The button opens the caller's install_page through the platform only on the frame it reports
    // a click.
    if (toolkit::button(ui, label, look).clicked) ui.platform().open_url(install_page);
    ui.add_space(6);
    text("After installing, restart Torvanel OCR Reader so the engine is re-discovered.", 11, t.text_muted);
}
