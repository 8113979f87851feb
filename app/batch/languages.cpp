// The language list's installed packs and the opening of the pack window.

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/app.hpp"
#include "app/batch/view_text.hpp"
#include "app/packs/pack_events.hpp"

namespace view_batch {

// The orientation model "osd" recognises no text: it is never offered.
std::vector<std::string> installed_language_codes(const App&) {
    std::vector<std::string> codes = language_modal::installed_codes_for_picker();
    std::erase(codes, "osd");
    return codes;
}

std::string language_display_name(const std::string& code) { return language_modal::display_name_lookup(code); }

void open_language_window(App& app) { open_language_modal(app); }

std::vector<std::string> missing_languages(const App& app) {
    std::vector<std::string> out;
    // With no engine there is nothing to check against, so nothing is reported missing.
    if (!app.engine) return out;
    const std::vector<std::string> wanted =
        app.batch.languages.empty() ? std::vector<std::string>{"eng"} : app.batch.languages;
    const std::optional<std::filesystem::path> models = engine_model_folder(app);
    for (const std::string& code : wanted) {
        bool have = false;
        if (models) {
            std::error_code ec;
            // A code that is empty or contains a slash is refused, so it can only name a file
            // directly inside the model folder.
            have = !code.empty() && code.find('/') == std::string::npos &&
                   std::filesystem::is_regular_file(*models / (code + ".traineddata"), ec);
        } else {
            // Without a model folder, the engine's own language list decides.
            have = std::find(app.engine->languages.begin(), app.engine->languages.end(), code) !=
                   app.engine->languages.end();
        }
        // A language chosen twice is reported once, in first-seen order.
        if (!have && std::find(out.begin(), out.end(), code) == out.end()) out.push_back(code);
    }
    return out;
}

std::string missing_languages_text(const std::vector<std::string>& codes) {
    std::string list;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        if (i) list += ", ";
        list += codes[i];
    }
    // For example, {"deu", "fra"} gives "the language packs deu, fra are not installed".
    return codes.size() == 1 ? fmt::format("Not started: the language pack {} is not installed.", list)
                             : fmt::format("Not started: the language packs {} are not installed.", list);
}

}  // namespace view_batch
