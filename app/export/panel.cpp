#include "app/export/view_export.hpp"

#include "app/app.hpp"

namespace view_export {

// The panel's cards and writers arrive with the export formats.
void draw(const toolkit::Rect& area, const Tokens& t, App& app, toolkit::Ui& ui) {
    (void)area;
    (void)t;
    (void)app;
    (void)ui;
}

}  // namespace view_export
