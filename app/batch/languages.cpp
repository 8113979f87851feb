// The language list's installed packs and the opening of the pack window.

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

}  // namespace view_batch
