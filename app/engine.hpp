#pragma once
// The recognition engine interface and the records of recognition results.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"

// RGBA pixels, rows from the top down, no padding: width * height * 4 bytes.
struct RgbaImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> data;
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

struct OcrPageResult {
    std::string plain_text;
    std::vector<TextLine> lines;
    std::string engine;
    uint64_t elapsed_ms = 0;
    float mean_confidence = 0.0f;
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
