// Entry point: one window, the application created inside it.

#include <cstdio>
#include <memory>

#include "app/app.hpp"
#include "ui/app_icon.hpp"
#include "base/temp_files.hpp"

int main() {
    // Before any thread: a signal that ends the program ends its engine runs
    // and removes their files first.
    temp_files::clean_up_on_signals();
    toolkit::WindowOptions options;
    options.title = kAppName;
    options.width = 1180;
    options.height = 780;
    options.min_width = 900;
    options.min_height = 600;
    options.icon = std::make_shared<const IconImage>(app_icon());

    auto result = run_native(kAppName, options, [](toolkit::Ui& ui, const toolkit::Storage* storage) {
        return App::create(ui, storage);
    });
    if (!result) {
        std::fprintf(stderr, "Error: %s\n", result.error().full().c_str());
        return 1;
    }
    return 0;
}
