// The texts of results, metadata and embedded objects noted for the font atlas.
#include "app/noted_texts.hpp"

#include "app/core/embedded.hpp"
#include "app/core/engine.hpp"
#include "app/core/metadata.hpp"
#include "ui/fonts.hpp"

namespace noted_texts {

using fonts::note_text;

// Only plain_text is noted, since the lines and words use the same characters.
void note(const OcrPageResult& r) { note_text(r.plain_text); }

// Notes each key and value of the EXIF fields, or of the PDF info fields, and each of the four
// optional PDF strings that is present.
void note(const FileMetadata& m) {
    auto fields = [](const std::vector<MetadataField>& fs) {
        for (const auto& f : fs) {
            note_text(f.key);
            note_text(f.value);
        }
    };
    if (const auto* img = m.image()) fields(img->exif);
    if (const auto* pdf = m.pdf()) {
        fields(pdf->info);
        for (const auto* s : {&pdf->xmp_raw, &pdf->id_original, &pdf->id_modified, &pdf->pdf_version})
            if (*s) note_text(**s);
    }
}

// The label always, and the file name only when there is one.
void note(const EmbeddedObject& o) {
    note_text(o.label);
    if (o.filename) note_text(*o.filename);
}

}  // namespace noted_texts
