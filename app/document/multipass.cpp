// Multi-pass voting, line filtering and the garbage test.

#include <unicode/uchar.h>

#include <cmath>

#include "app/document/jobs.hpp"
#include "base/text_util.hpp"

namespace view_single {

// Walks the passes in order and skips the failed ones. best_score starts at -1, so a successful
// pass that scores 0 (no lines, or confidence 0) is still kept. The strict > keeps the earlier
// pass on a tie. Example: 4 lines at 80 score 2 × 80 = 160 and beat 9 lines at 50, which score 3 ×
// 50 = 150.
Result<OcrPageResult> pick_multipass(std::vector<Result<OcrPageResult>> passes, std::size_t* chosen) {
    std::optional<OcrPageResult> best;
    std::size_t best_at = 0;
    float best_score = -1.0f;
    for (std::size_t i = 0; i < passes.size(); ++i) {
        auto& pass = passes[i];
        if (!pass) continue;
        const float score = std::sqrt(static_cast<float>(pass->lines.size())) * pass->mean_confidence;
        if (score > best_score) {
            best_score = score;
            // passes is owned by value, so the winner is moved out of it rather than copied.
            best = std::move(*pass);
            best_at = i;
        }
    }
    // An empty vector gives this error too.
    if (!best) return fail(std::string(kEveryPsmFailed));
    if (chosen) *chosen = best_at;
    return std::move(*best);
}

Result<OcrPageResult> run_multipass(const OcrEngine& engine, const RgbaImage& image, const RecognizeOptions& options,
                                    std::uint32_t* psm) {
    std::vector<Result<OcrPageResult>> passes;
    for (const std::uint32_t mode : kMultipassModes) {
        RecognizeOptions o = options;
        o.psm = mode;
        // The four recognitions of the same image run one after another, each with a copy of
        // options that differs only in psm. Every result is kept, failed or not, so its position
        // matches its mode's position in kMultipassModes.
        passes.push_back(engine.recognize(image, o));
    }
    std::size_t chosen = 0;
    auto best = pick_multipass(std::move(passes), &chosen);
    // psm is left untouched when every pass failed.
    if (best && psm) *psm = kMultipassModes[chosen];
    return best;
}

std::uint32_t apply_line_drop(OcrPageResult& result, bool drop_garbage, float threshold) {
    const std::size_t before = result.lines.size();
    // A line goes when either test holds, and a threshold of 0 or less turns the confidence test
    // off. Example: threshold 50 drops a line at 49.9 and keeps one at 50.
    std::erase_if(result.lines, [&](const TextLine& line) {
        return (threshold > 0.0f && line.confidence < threshold) || (drop_garbage && looks_like_garbage(line.text));
    });
    const std::size_t removed = before - result.lines.size();
    // plain_text is rebuilt only when something went. The rebuilt text ends every line with a
    // newline, the last one too, and it is empty when all lines went.
    if (removed == 0) return 0;
    result.plain_text.clear();
    for (const auto& line : result.lines) {
        result.plain_text += line.text;
        result.plain_text += '\n';
    }
    return static_cast<std::uint32_t>(removed);
}

namespace {

// Letters and numbers of any script.
bool alphanumeric(UChar32 c) { return u_isUAlphabetic(c) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0; }

}  // namespace

bool looks_like_garbage(std::string_view text) {
    const std::string_view t = text_util::trim(text);
    // size counts bytes, so this rejects only empty and one-byte text.
    if (t.size() < 2) return true;
    std::size_t chars = 0, alnum = 0, digits = 0, run = 0, longest = 0;
    for (std::size_t i = 0; i < t.size();) {
        // UTF-8 is decoded by hand. A lead byte with n = 0 is skipped on its own and counted as
        // U+FFFD, which is not alphanumeric and so ends the run. For 'é' (C3 A9), n = 2 keeps 0xC3
        // & 0x1F = 3, then (3 << 6) | 0x29 = 0xE9.
        const std::size_t n = text_util::utf8_sequence_length(t, i);
        UChar32 c = 0xFFFD;
        if (n == 0) {
            ++i;
        } else {
            const auto b = static_cast<unsigned char>(t[i]);
            c = n == 1 ? b : (b & (0x7F >> n));
            for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(t[i + k]) & 0x3F);
            i += n;
        }
        ++chars;
        if (c >= '0' && c <= '9') ++digits;
        if (alphanumeric(c)) {
            ++alnum;
            longest = std::max(longest, ++run);
        } else {
            run = 0;
        }
    }
    // Example: 'ab, cd, e!' has no run of 3 and no digits. It has 10 characters, 5 of them
    // alphanumeric, so it passes the second test and is kept.
    if (longest >= 3 || digits >= 2) return false;
    if (chars >= 8 && alnum * 2 >= chars) return false;
    return true;
}

}  // namespace view_single
