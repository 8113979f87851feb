// The language list's installed packs and the opening of the pack window.

#include <algorithm>

#include "app/app.hpp"
#include "app/batch/view_text.hpp"

#if __has_include("app/packs/pack_events.hpp")
#define TORVANEL_PACK_PICKER 1
#endif

namespace view_batch {

std::vector<std::string> installed_language_codes(const App& app) {
    (void)app;
#ifdef TORVANEL_PACK_PICKER
    return language_modal::installed_codes_for_picker();
#else
    // Without the pack manager only the engine's base models are known.
    return {"eng", "osd"};
#endif
}

std::string language_display_name(const std::string& code) {
#ifdef TORVANEL_PACK_PICKER
    return language_modal::display_name_lookup(code);
#else
    return code;
#endif
}

void open_language_window(App& app) {
    app.language_modal.open = true;
#ifdef TORVANEL_PACK_PICKER
    if (app.engine && app.engine->exe_path.has_parent_path()) {
        const InstalledSidecar record = InstalledSidecar::load(app.engine->exe_path.parent_path() / "tessdata");
        app.language_modal.installed.clear();
        for (const auto& [code, entry] : record.entries) app.language_modal.installed.emplace(code, entry);
    }
#endif
}

}  // namespace view_batch
