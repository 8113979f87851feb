#pragma once
// Tables found in the recognised lines of one page: runs of at least three
// lines of two or more words whose word left edges line up.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "app/core/engine.hpp"

struct DetectedTable {
    uint32_t page_idx = 0;
    Bbox bbox;  // union of the lines' boxes
    // One row per line, one trimmed cell per non-empty column, left to right.
    std::vector<std::vector<std::string>> cells;
    // SHA-256 of the cells: tab between cells, line feed between rows.
    std::string sha256_hex;
    float mean_confidence = 0.0f;
};

namespace tables {

// The page's tables in the order of their first lines; empty when none.
std::vector<DetectedTable> detect_from_lines(uint32_t page_idx, std::span<const TextLine> lines);

// One table from the lines of one run, in order.
DetectedTable build_table(uint32_t page_idx, std::span<const std::reference_wrapper<const TextLine>> run);

// Median of the words' non-zero widths (the upper middle for an even count);
// 32 when no word has a width.
uint32_t median_width(std::span<const TextWord> words);

// Cells separated by commas, every row ended by a line feed; a cell holding a
// comma, a double quote or a line feed is quoted with its quotes doubled.
std::string to_csv(const DetectedTable& table);

// JSON form: {"page_idx","bbox","cells","sha256_hex","mean_confidence"}.
void write_json(engine::JsonWriter& w, const DetectedTable& table);
std::string to_json(const DetectedTable& table, int indent = -1);

}  // namespace tables
