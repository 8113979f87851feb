/*
 * Renders OCR results as indented JSON through engine::JsonWriter, one object per source holding
 * its identity, optional metadata, per-page results, embedded objects and tables. Calls nest
 * strictly: each begin_object or begin_array is closed by its matching end call in the same
 * function, and each key is followed by one value. Optional data appears either as an explicit
 * null (languages, dpi, page_index, sha256) or by leaving the key out (metadata, filename, ocr,
 * embedded, tables).
 */
#include "app/export/writers.hpp"
#include "base/text_util.hpp"

namespace view_export {

namespace {

using engine::JsonWriter;

// A value of the metadata's JSON tree, through the export's writer.
void write_value(JsonWriter& w, const nlohmann::ordered_json& j) {
    // Keeps the tree's key order because ordered_json preserves insertion order. Floating-point
    // numbers are narrowed to 32 bits, and any remaining type, such as null or binary, is written
    // as null.
    switch (j.type()) {
        case nlohmann::json::value_t::object:
            w.begin_object();
            for (const auto& [k, v] : j.items()) {
                w.key(k);
                write_value(w, v);
            }
            w.end_object();
            break;
        case nlohmann::json::value_t::array:
            w.begin_array();
            for (const auto& v : j) write_value(w, v);
            w.end_array();
            break;
        case nlohmann::json::value_t::string: w.string(j.get_ref<const std::string&>()); break;
        case nlohmann::json::value_t::boolean: w.boolean(j.get<bool>()); break;
        case nlohmann::json::value_t::number_unsigned: w.number(j.get<std::uint64_t>()); break;
        case nlohmann::json::value_t::number_integer: w.number_i64(j.get<std::int64_t>()); break;
        case nlohmann::json::value_t::number_float: w.float32(static_cast<float>(j.get<double>())); break;
        default: w.null();
    }
}

void write_lines(JsonWriter& w, const std::vector<TextLine>& lines) {
    w.key("lines").begin_array();
    // Each line object comes from engine::write_json, so its shape is decided there.
    for (const auto& line : lines) engine::write_json(w, line);
    w.end_array();
}

void write_page(JsonWriter& w, const OcrPageResult& page, std::size_t index) {
    w.begin_object();
    // page_index is the page's 0-based position in the source's pages vector.
    w.key("page_index").number(index);
    // What the page was recognised with; null for a page taken from the
    // PDF's text layer.
    const auto& with = page.recognised_with;
    w.key("languages");
    if (with)
        w.string(with->languages);
    else
        w.null();
    w.key("dpi");
    if (with)
        w.number(with->dpi);
    else
        w.null();
    w.key("mean_confidence").float32(page.mean_confidence);
    w.key("elapsed_ms").number(page.elapsed_ms);
    w.key("plain_text").string(page.plain_text);
    write_lines(w, page.lines);
    w.end_object();
}

// filename and ocr are written only when present; page_index is null for an object not tied to a
// page.
void write_embedded(JsonWriter& w, const EmbeddedExport& e) {
    const EmbeddedObject& o = e.object;
    w.begin_object();
    w.key("kind").string(embedded::kind_as_str(o.kind));
    w.key("label").string(o.label);
    w.key("sha256").string(o.sha256);
    w.key("size_bytes").number(o.size_bytes);
    w.key("page_index");
    if (o.page_index)
        w.number(*o.page_index);
    else
        w.null();
    w.key("sequence_in_parent").number(o.sequence_in_parent);
    w.key("media_type").string(o.media_type);
    if (o.filename) w.key("filename").string(*o.filename);
    if (e.ocr) {
        w.key("ocr").begin_object();
        w.key("mean_confidence").float32(e.ocr->mean_confidence);
        w.key("elapsed_ms").number(e.ocr->elapsed_ms);
        w.key("plain_text").string(e.ocr->plain_text);
        write_lines(w, e.ocr->lines);
        w.end_object();
    }
    w.end_object();
}

void write_source(JsonWriter& w, const SourceFile& src) {
    w.begin_object();
    w.key("path").string(text_util::display(src.path));
    w.key("sha256");
    // An empty digest is written as null instead of an empty string.
    if (src.sha256.empty())
        w.null();
    else
        w.string(src.sha256);
    w.key("size_bytes").number(src.size_bytes);
    w.key("page_count").number(src.page_count);
    if (src.metadata) {
        w.key("metadata");
        write_value(w, metadata::to_json(*src.metadata));
    }
    w.key("pages").begin_array();
    for (std::size_t i = 0; i < src.pages.size(); ++i) write_page(w, src.pages[i], i);
    w.end_array();
    if (!src.embedded.empty()) {
        w.key("embedded").begin_array();
        for (const auto& e : src.embedded) write_embedded(w, e);
        w.end_array();
    }
    if (!src.tables.empty()) {
        w.key("tables").begin_array();
        for (const auto& t : src.tables) tables::write_json(w, t);
        w.end_array();
    }
    w.end_object();
}

}  // namespace

// Top-level keys come in a fixed order: tool, version, generated_at, engine, sources. The
// timestamp is taken from the caller's now, so the same inputs and now give the same text.
std::string render_json(Sources sources, std::chrono::system_clock::time_point now) {
    std::string out;
    JsonWriter w(out, 2);
    w.begin_object();
    w.key("tool").string("torvanel-ocr");
    w.key("version").string("0.1.0");
    w.key("generated_at").string(rfc3339(now));
    w.key("engine").begin_object();
    w.key("name").string("tesseract");
    w.key("version").string("0.1.0");
    w.end_object();
    w.key("sources").begin_array();
    for (const auto& src : sources) write_source(w, src);
    w.end_array();
    w.end_object();
    return out;
}

}  // namespace view_export
