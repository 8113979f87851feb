/*
 * Finds tables on one page by grouping consecutive lines of two or more words into runs, where
 * each line must share at least two word left edges with the kept line before it, within a
 * tolerance taken from their median word widths. Each run of three or more lines goes to
 * build_table. There, every left edge in the run is clustered into column centres, each word goes
 * to its nearest centre, and columns that are empty in every row are dropped. build_table also
 * works out the union box, the mean confidence and the hash. to_csv, write_json and to_json turn
 * the finished table into text.
 */
#include "app/core/tables.hpp"

#include <algorithm>
#include <limits>

#include "app/core/evidence.hpp"
#include "base/text_util.hpp"

namespace {

// Used both as the saturation cap and as the starting origin of the union box, so it must stay the
// type's maximum.
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// Absolute difference with no unsigned wrap, whichever argument is larger.
uint32_t dist(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

uint32_t sat_add(uint32_t a, uint32_t b) {
    // The sum is taken in 64 bits so an overflow can be seen and capped, e.g. 4294967290 + 10
    // gives kU32Max instead of 4.
    const uint64_t s = uint64_t{a} + b;
    return s > kU32Max ? kU32Max : static_cast<uint32_t>(s);
}

// max(m / 2, 8)
uint32_t half_or_8(uint32_t m) { return std::max<uint32_t>(m / 2, 8); }

// Words of `prev` whose left edge lies within `tol` of some left edge in
// `cur_edges` (sorted ascending).
size_t aligned_words(const TextLine& prev, const std::vector<uint32_t>& cur_edges, uint32_t tol) {
    size_t count = 0;
    for (const auto& w : prev.words) {
        const uint32_t x = w.bbox.x;
        // Clamped at 0 so that an edge nearer the page's left border than `tol` does not wrap to a
        // huge lower bound.
        const uint32_t lo = x >= tol ? x - tol : 0;
        auto it = std::lower_bound(cur_edges.begin(), cur_edges.end(), lo);
        // Counted when the first current edge at or after x - tol is at most x + tol. For example
        // x = 100 and tol = 8 with edges {95, 130}: the search from 92 finds 95, and 95 is at most
        // 108. Two previous words may both match the same current edge.
        if (it != cur_edges.end() && *it <= sat_add(x, tol)) ++count;
    }
    return count;
}

// Index of the centre nearest to `edge`; the left one on a tie. `centres`
// is strictly ascending.
size_t nearest_centre(const std::vector<uint32_t>& centres, uint32_t edge) {
    auto it = std::lower_bound(centres.begin(), centres.end(), edge);
    // `centres` must not be empty, since size() - 1 would wrap. A past-the-end result means the
    // edge lies beyond every centre, so the last one is nearest.
    if (it == centres.end()) return centres.size() - 1;
    const size_t i = static_cast<size_t>(it - centres.begin());
    if (i == 0) return 0;
    // Ties go left. For example, centres {10, 30} and edge 20 give distances of 10 and 10, so
    // index 0.
    return dist(centres[i - 1], edge) <= dist(centres[i], edge) ? i - 1 : i;
}

// One axis of the running union box: `lo` / `len` take in [x, x + w).
void extend(uint32_t& lo, uint32_t& len, uint32_t x, uint32_t w) {
    const uint32_t line_end = sat_add(x, w);
    // A zero `len` means nothing has been taken in yet, so the kU32Max starting `lo` is ignored.
    // Example: starting from (kU32Max, 0), the box [5, 15) gives lo 5 and len 10; then [20, 25)
    // gives lo 5 and len 20.
    const uint32_t end = len == 0 ? line_end : std::max(sat_add(lo, len), line_end);
    lo = std::min(lo, x);
    len = end - lo;
}

// Produces exactly the text the hash in DetectedTable is defined over, with no trailing line feed.
std::string table_text(const std::vector<std::vector<std::string>>& cells) {
    std::string text;
    for (size_t r = 0; r < cells.size(); ++r) {
        if (r) text += '\n';
        for (size_t c = 0; c < cells[r].size(); ++c) {
            if (c) text += '\t';
            text += cells[r][c];
        }
    }
    return text;
}

}  // namespace

namespace tables {

uint32_t median_width(std::span<const TextWord> words) {
    std::vector<uint32_t> widths;
    widths.reserve(words.size());
    for (const auto& w : words) {
        if (w.bbox.width != 0) widths.push_back(w.bbox.width);
    }
    if (widths.empty()) return 32;
    // nth_element reorders its range, which is why the widths are copied first. Index size / 2 is
    // the upper middle, e.g. {4, 10, 6, 8} gives 8.
    auto mid = widths.begin() + static_cast<std::ptrdiff_t>(widths.size() / 2);
    std::nth_element(widths.begin(), mid, widths.end());
    return *mid;
}

std::vector<DetectedTable> detect_from_lines(uint32_t page_idx, std::span<const TextLine> lines) {
    std::vector<DetectedTable> out;
    size_t kept_count = 0;
    for (const auto& l : lines) kept_count += l.words.size() >= 2;
    // Fewer than three lines with two or more words cannot form any run of three.
    if (kept_count < 3) return out;

    // Lines are held by reference, so `lines` must outlive every build_table call.
    std::vector<std::reference_wrapper<const TextLine>> run;
    uint32_t prev_median = 0;
    std::vector<uint32_t> edges;
    for (const auto& line : lines) {
        if (line.words.size() < 2) continue;
        const uint32_t median = median_width(line.words);
        if (!run.empty()) {
            edges.clear();
            for (const auto& w : line.words) edges.push_back(w.bbox.x);
            std::sort(edges.begin(), edges.end());
            // Based on the narrower of the two medians. For example, medians 40 and 20 give 10,
            // and medians 10 and 12 give the floor of 8.
            const uint32_t tol = half_or_8(std::min(prev_median, median));
            // A failed alignment ends the run, and the current line then starts a new run, since
            // it is pushed after the clear.
            if (aligned_words(run.back().get(), edges, tol) < 2) {
                if (run.size() >= 3) out.push_back(build_table(page_idx, run));
                run.clear();
            }
        }
        run.push_back(std::cref(line));
        prev_median = median;
    }
    // Flushes the run still open when the lines end.
    if (run.size() >= 3) out.push_back(build_table(page_idx, run));
    return out;
}

DetectedTable build_table(uint32_t page_idx, std::span<const std::reference_wrapper<const TextLine>> run) {
    std::vector<uint32_t> edges;
    std::vector<uint32_t> widths;
    for (const TextLine& line : run) {
        for (const auto& w : line.words) {
            edges.push_back(w.bbox.x);
            if (w.bbox.width != 0) widths.push_back(w.bbox.width);
        }
    }
    std::sort(edges.begin(), edges.end());
    // Default used when no word in the run has a width; otherwise it is half the run-wide median
    // width, at least 8.
    uint32_t tol = 16;
    if (!widths.empty()) {
        auto mid = widths.begin() + static_cast<std::ptrdiff_t>(widths.size() / 2);
        std::nth_element(widths.begin(), mid, widths.end());
        tol = half_or_8(*mid);
    }

    std::vector<uint32_t> centres;
    for (const uint32_t e : edges) {
        // Edges are sorted, and a new column starts only when an edge lies more than `tol` past
        // the current centre. Merged centres only move right and stay more than `tol` above the
        // one before, which keeps `centres` strictly ascending as nearest_centre needs.
        if (centres.empty() || dist(centres.back(), e) > tol) {
            centres.push_back(e);
        } else {
            uint32_t& c = centres.back();
            // Running pairwise average, rounded down, so later edges weigh more. For example, with
            // tol 8 the edges 10, 14 and 20 give 10, then 12, then 16 (20 is exactly 8 from 12, so
            // it merges).
            c = static_cast<uint32_t>((uint64_t{c} + e) / 2);
        }
    }

    std::vector<std::vector<std::string>> grid;
    grid.reserve(run.size());
    for (const TextLine& line : run) {
        std::vector<std::string> row(centres.size());
        for (const auto& w : line.words) {
            // Several words of one line that fall to the same column are joined by single spaces
            // in word order.
            std::string& cell = row[nearest_centre(centres, w.bbox.x)];
            if (!cell.empty()) cell += ' ';
            cell += w.text;
        }
        grid.push_back(std::move(row));
    }

    std::vector<bool> keep(centres.size(), false);
    for (const auto& row : grid) {
        for (size_t c = 0; c < row.size(); ++c) {
            // A column survives when at least one row has non-blank text in it.
            if (!keep[c] && !text_util::trim(row[c]).empty()) keep[c] = true;
        }
    }

    DetectedTable t;
    t.page_idx = page_idx;
    t.cells.reserve(grid.size());
    for (const auto& row : grid) {
        std::vector<std::string> cells;
        for (size_t c = 0; c < row.size(); ++c) {
            if (keep[c]) cells.emplace_back(text_util::trim(row[c]));
        }
        t.cells.push_back(std::move(cells));
    }

    Bbox box{kU32Max, kU32Max, 0, 0};
    float sum = 0.0f;
    for (const TextLine& line : run) {
        extend(box.x, box.width, line.bbox.x, line.bbox.width);
        extend(box.y, box.height, line.bbox.y, line.bbox.height);
        sum += line.confidence;
    }
    t.bbox = box;
    // The empty-run guard keeps a direct call with no lines from dividing by zero.
    t.mean_confidence = run.empty() ? 0.0f : sum / static_cast<float>(run.size());
    t.sha256_hex = sha256_hex(table_text(t.cells));
    return t;
}

std::string to_csv(const DetectedTable& table) {
    std::string out;
    for (const auto& row : table.cells) {
        for (size_t c = 0; c < row.size(); ++c) {
            if (c) out += ',';
            const std::string& cell = row[c];
            // A cell without a comma, double quote or line feed is written as it is. Otherwise,
            // for example, a"b becomes "a""b".
            if (cell.find_first_of(",\"\n") == std::string::npos) {
                out += cell;
                continue;
            }
            out += '"';
            for (const char ch : cell) {
                if (ch == '"') out += '"';
                out += ch;
            }
            out += '"';
        }
        out += '\n';
    }
    return out;
}

void write_json(engine::JsonWriter& w, const DetectedTable& table) {
    w.begin_object();
    w.key("page_idx").number(table.page_idx);
    w.key("bbox");
    engine::write_json(w, table.bbox);
    w.key("cells").begin_array();
    for (const auto& row : table.cells) {
        w.begin_array();
        for (const auto& cell : row) w.string(cell);
        w.end_array();
    }
    w.end_array();
    w.key("sha256_hex").string(table.sha256_hex);
    w.key("mean_confidence").float32(table.mean_confidence);
    w.end_object();
}

// The indent value is passed straight to JsonWriter; the header's default is -1.
std::string to_json(const DetectedTable& table, int indent) {
    std::string out;
    engine::JsonWriter w(out, indent);
    write_json(w, table);
    return out;
}

}  // namespace tables
