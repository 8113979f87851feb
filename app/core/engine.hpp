#pragma once
// The recognition engine interface and the records of recognition results.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

// The file an image was decoded from, kept beside its pixels so that an
// engine that reads the format itself can be handed these bytes instead.
// It stands for the pixels only while they are still those decoded:
// `pixels_digest` is engine::pixels_digest of the RGBA data at decoding.
struct EncodedImage {
    std::vector<uint8_t> bytes;
    uint64_t pixels_digest = 0;
};

// RGBA pixels, rows from the top down, no padding: width * height * 4 bytes.
struct RgbaImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> data;
    std::shared_ptr<const EncodedImage> encoded;  // none unless a decoder kept it
};

// x, y of the top-left corner, then width and height, in pixels.
struct Bbox {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const Bbox&) const = default;
};

struct RecognizeOptions {
    std::vector<std::string> languages;
    std::string char_whitelist;
    std::string char_blacklist;
    std::string user_words_path;
    std::string user_patterns_path;
    uint32_t psm = 3;
    uint32_t oem = 1;
    uint32_t dpi = 300;
};

struct TextWord {
    std::string text;
    Bbox bbox;
    float confidence = 0.0f;
};

struct TextLine {
    std::string text;
    Bbox bbox;
    float confidence = 0.0f;
    uint32_t line_number = 0;
    std::vector<TextWord> words;
};

// The languages and the resolution a result was recognised with.
struct RecognisedWith {
    std::string languages;  // codes joined with "+"
    uint32_t dpi = 0;
    bool operator==(const RecognisedWith&) const = default;
};

struct OcrPageResult {
    std::string plain_text;
    std::vector<TextLine> lines;
    std::string engine;
    uint64_t elapsed_ms = 0;
    float mean_confidence = 0.0f;
    // Set where the result is taken in, from the values its audit entry
    // records; none for text taken from a PDF's text layer, which is not
    // recognised.
    std::optional<RecognisedWith> recognised_with;
};

class OcrEngine {
public:
    virtual ~OcrEngine() = default;
    virtual Result<OcrPageResult> recognize(const RgbaImage& image, const RecognizeOptions& options) const = 0;
    virtual std::span<const std::string> languages() const = 0;
    virtual const std::string& name() const = 0;
    virtual const std::string& version() const = 0;
};

struct EngineDescriptor {
    std::string name;
    std::string version;
    std::filesystem::path exe_path;
    std::vector<std::string> languages;
    std::shared_ptr<const OcrEngine> engine;
    // The engine's own language-model folder; used wherever a model folder
    // beside the engine is needed.
    std::filesystem::path tessdata;
};

namespace engine {

// A 64-bit digest of pixel data, to tell whether pixels changed.
uint64_t pixels_digest(std::span<const uint8_t> data);

// Keeps a copy of `bytes` beside the image just decoded from them.
void keep_encoded(RgbaImage& image, std::span<const uint8_t> bytes);

// Appends JSON text to a string.
//
// indent < 0: compact, no white space at all: {"a":1,"b":[1,2]}.
// indent >= 0: the pretty layout of a standard JSON dumper: every member and
// element on its own line, `indent` spaces per level, "key": value, empty
// containers as {} and []. `depth` is the nesting level of the first value
// written, so that a value can be embedded in a document written elsewhere:
// the caller has already written its key (or its line's indentation), and
// the value's closing bracket lines up with that level.
//
// Callers pair begin_/end_ themselves; inside an object every value is
// preceded by key().
class JsonWriter {
public:
    explicit JsonWriter(std::string& out, int indent = -1, int depth = 0) : out_(out), indent_(indent), depth_(depth) {}

    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(std::string_view name);

    JsonWriter& string(std::string_view text);
    JsonWriter& number(uint64_t value);
    JsonWriter& number_i64(int64_t value);
    // A 32-bit float in its shortest round-trip form (see append_float32).
    JsonWriter& float32(float value);
    JsonWriter& boolean(bool value);
    JsonWriter& null();

private:
    void before_value();
    void close(char bracket);
    void newline_indent(int depth);

    std::string& out_;
    int indent_;
    int depth_;
    // Per open container: number of values written so far.
    std::vector<uint32_t> counts_;
    bool after_key_ = false;
};

// A JSON string: quotation mark and backslash escaped, \b \t \n \f \r, other
// characters below U+0020 as \u00xx; everything else, non-ASCII included,
// as its UTF-8 bytes. Invalid UTF-8 sequences become U+FFFD.
void append_string(std::string& out, std::string_view text);

// The shortest decimal that reads back as the same 32-bit float, never
// widened to 64 bits; null when not finite. Plain notation with a "." (1.0,
// 12.5, 0.000001, 1000000000000.0) for decimal exponents -6 to 12, else
// scientific (1e-7, 1.5e+13); zero is 0.0 and -0.0.
void append_float32(std::string& out, float value);

// JSON forms: {"text","bbox":[x,y,width,height],"confidence"} and
// {"text","bbox","confidence","line_number","words":[...]}, keys in this order.
void write_json(JsonWriter& w, const Bbox& box);  // [x,y,width,height]
void write_json(JsonWriter& w, const TextWord& word);
void write_json(JsonWriter& w, const TextLine& line);
std::string to_json(const TextWord& word, int indent = -1);
std::string to_json(const TextLine& line, int indent = -1);

}  // namespace engine
