// The built-in manifest against the published figures, and the lookups
// built on it.

#include <gtest/gtest.h>

#include <numeric>
#include <regex>

#include "app/core/tesseract_bundle.hpp"
#include "app/packs/pack_events.hpp"
#include "test_support.hpp"
#include "base/sha256.hpp"

using language_pack::MANIFEST;
using language_pack::ManifestEntry;

namespace {

// Looks a row up through language_pack::find and records a failure naming the code when none comes
// back; the callers below pass only codes the manifest holds.
const ManifestEntry& row(std::string_view code) {
    const auto* r = language_pack::find(code);
    EXPECT_NE(r, nullptr) << code;
    return *r;
}

TEST(PackManifest, TellingRowsAndSums) {
    // There are 125 rows from "afr" to "yor". The strict less-than over each neighbouring pair
    // proves the order, and also that no code appears twice.
    ASSERT_EQ(MANIFEST.size(), 125u);
    EXPECT_EQ(MANIFEST.front().code, "afr");
    EXPECT_EQ(MANIFEST.back().code, "yor");
    for (size_t i = 1; i < MANIFEST.size(); ++i) EXPECT_LT(MANIFEST[i - 1].code, MANIFEST[i].code);

    struct Telling {
        std::string_view code, name;
        std::uint64_t fast, best;
    };
    for (const Telling& t : {Telling{"eng", "English", 4113088, 15400601},
                             Telling{"osd", "Orientation + Script Detection", 10562727, 10562727},
                             Telling{"equ", "Math / Equations", 2251950, 0},
                             Telling{"chr", "Cherokee", 374944, 2258703},
                             Telling{"san", "Sanskrit", 12404677, 0},
                             Telling{"est", "Estonian", 0, 15833749},
                             Telling{"deu", "German", 1525436, 8628461},
                             Telling{"chi_sim_vert", "Chinese (Simplified, Vertical)", 0, 0},
                             Telling{"frk", "German (Fraktur, legacy)", 0, 0},
                             Telling{"srp", "Serbian (Cyrillic)", 0, 0}}) {
        SCOPED_TRACE(t.code);
        EXPECT_EQ(row(t.code).name, t.name);
        // A zero in the table means that size is not checked, so rows such as frk only prove their
        // display name. equ alone has its zero best size checked, since it has no best model at
        // all.
        if (t.fast) EXPECT_EQ(row(t.code).fast_size, t.fast);
        if (t.best || t.code == "equ") EXPECT_EQ(row(t.code).best_size, t.best);
    }
    // osd uses one file for both variants, so its two digests match; its fast and best sizes in
    // the table are equal too.
    EXPECT_EQ(row("osd").fast_sha256, row("osd").best_sha256);
    EXPECT_FALSE(row("equ").best_sha256);

    const std::regex hex("[0-9a-f]{64}");
    // The minimums start at UINT64_MAX so the first row sets them. The best extremes skip rows
    // without a best digest, which keeps equ's zero best size from becoming the minimum.
    std::uint64_t fast = 0, best = 0, min_fast = UINT64_MAX, max_fast = 0, min_best = UINT64_MAX, max_best = 0;
    for (const auto& r : MANIFEST) {
        ASSERT_TRUE(r.fast_sha256) << r.code;
        EXPECT_TRUE(std::regex_match(std::string(*r.fast_sha256), hex)) << r.code;
        EXPECT_EQ(bool(r.best_sha256), r.code != "equ") << r.code;
        if (r.best_sha256) EXPECT_TRUE(std::regex_match(std::string(*r.best_sha256), hex)) << r.code;
        fast += r.fast_size;
        best += r.best_size;
        min_fast = std::min(min_fast, r.fast_size);
        max_fast = std::max(max_fast, r.fast_size);
        if (r.best_sha256) {
            min_best = std::min(min_best, r.best_size);
            max_best = std::max(max_best, r.best_size);
        }
    }
    // The sums pin every size in the table at once. The extremes land on rows listed above: chr
    // holds both minimums, san the largest fast size and est the largest best size.
    EXPECT_EQ(fast, 355409578u);
    EXPECT_EQ(best, 1138660596u);
    EXPECT_EQ(min_fast, 374944u);
    EXPECT_EQ(max_fast, 12404677u);
    EXPECT_EQ(min_best, 2258703u);
    EXPECT_EQ(max_best, 15833749u);
    // The models the system's engine carries are the published ones.
    for (const char* code : {"eng", "osd"}) {
        // Hashes the models that the installed engine ships, so the test needs both files in that
        // folder.
        const std::string bytes =
            test_support::read_file(std::string("/usr/share/tesseract-ocr/5/tessdata/") + code + ".traineddata");
        EXPECT_EQ(sha256_hex(bytes), *row(code).fast_sha256) << code;
    }
}

TEST(PackManifest, UrlsNamesSizesAndFilter) {
    // The URL is the host as given, port included, then tessdata_best or tessdata_fast by the
    // flag, then a fixed release path, then the code with ".traineddata".
    EXPECT_EQ(language_pack::model_url("https://github.com", "chi_sim", true),
              "https://github.com/tesseract-ocr/tessdata_best/raw/4.1.0/chi_sim.traineddata");
    EXPECT_EQ(language_pack::model_url("https://h:8443", "deu", false),
              "https://h:8443/tesseract-ocr/tessdata_fast/raw/4.1.0/deu.traineddata");
    // A code with no row comes back unchanged, and the match is case-sensitive, so "DEU" finds
    // nothing.
    EXPECT_EQ(language_modal::display_name_lookup("deu"), "German");
    EXPECT_EQ(language_modal::display_name_lookup("xx_yy"), "xx_yy");
    EXPECT_EQ(language_modal::display_name_lookup("DEU"), "DEU");

    // Under 1024 bytes the count is in whole bytes. Under 1048576 it is in KB rounded to the
    // nearest, so 1048575 (1023.999 KB) shows as "1024 KB". From 1048576 on it is MB with one
    // decimal: 4113088 / 1048576 = 3.92 gives "3.9 MB".
    for (auto [bytes, text] : std::vector<std::pair<std::uint64_t, std::string>>{
             {0, "0 B"}, {1023, "1023 B"}, {1024, "1 KB"}, {374944, "366 KB"}, {1048575, "1024 KB"},
             {1048576, "1.0 MB"}, {4113088, "3.9 MB"}, {15400601, "14.7 MB"}})
        EXPECT_EQ(language_modal::size_text(bytes), text) << bytes;

    auto codes = [](std::string_view search) {
        std::vector<std::string_view> out;
        for (auto i : language_modal::filtered_rows(search)) out.push_back(MANIFEST[i].code);
        return out;
    };
    // The search ignores case and matches more than the code: ben has no "eng" in its code, and
    // "(old" can only match a name, since no code holds a parenthesis. An empty search keeps every
    // row.
    EXPECT_EQ(codes("ENG"), (std::vector<std::string_view>{"ben", "eng", "enm"}));
    EXPECT_EQ(codes("").size(), 125u);
    EXPECT_TRUE(codes("zzzz").empty());
    EXPECT_EQ(codes("vert"), (std::vector<std::string_view>{"chi_sim_vert", "chi_tra_vert", "jpn_vert", "kor_vert"}));
    EXPECT_EQ(codes("(old"), (std::vector<std::string_view>{"ita_old", "kat_old", "spa_old"}));
    EXPECT_TRUE(codes(" eng").empty()) << "no trimming";

    InstalledPack p;
    p.code = "deu";
    p.size_bytes = 1525436;
    p.sha256_hex = std::string(*row("deu").fast_sha256);
    // The digest is cut to its first 12 characters plus "..." when it is longer; the 3-character
    // "abc" below shows whole. The variant word follows p.best.
    EXPECT_EQ(language_modal::installed_line(p), "Installed deu (fast) - 1.5 MB - sha256:19d219bbb667...");
    p.best = true;
    p.sha256_hex = "abc";
    EXPECT_EQ(language_modal::installed_line(p), "Installed deu (best) - 1.5 MB - sha256:abc");
}

TEST(PackManifest, PickerCodesComeFromTheEngineCopyOnly) {
    test_support::TempDir d;
    // The engine copy and its record lie under this configuration folder for the rest of the test.
    test_support::ScopedEnv xdg("XDG_CONFIG_HOME", d.path.string());
    const auto root = d.path / "torvanel" / "torvanel-ocr" / "engine";
    InstalledSidecar rec;
    rec.entries["fra"] = {"fast", "a", 1, 1};
    rec.entries["eng"] = {"best", "b", 1, 1};
    rec.entries["aze_cyrl"] = {"fast", "c", 1, 1};
    std::filesystem::create_directories(root / "tessdata");
    ASSERT_TRUE(rec.save(root / "tessdata"));
    // No engine entry yet: the record is not read.
    EXPECT_EQ(language_modal::installed_codes_for_picker(), (std::vector<std::string>{"eng", "osd"}));
    // Once a tesseract link exists in the engine folder the record is read. Its codes join eng and
    // osd in sorted order, and eng, which is in both, shows once.
    std::filesystem::create_symlink("/usr/bin/tesseract", root / "tesseract");
    EXPECT_EQ(language_modal::installed_codes_for_picker(),
              (std::vector<std::string>{"aze_cyrl", "eng", "fra", "osd"}));
}

}  // namespace
