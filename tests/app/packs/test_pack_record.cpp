// The record of installed packs: reading rules as a table, the written
// layout, and one writer at a time.

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "app/packs/language_pack.hpp"
#include "test_support.hpp"
#include "base/temp_files.hpp"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

// A full-length digest, so the written layout is checked with a value of real size.
const std::string kDigest = "19d219bbb6672c869d20a9636c6816a81eb9a71796cb93ebe0cb1530e2cdb22d";

// Wraps body as the fields of one deu entry. The doubled braces are fmt escapes, so entry("x")
// gives {"entries": {"deu": {x}}}.
std::string entry(std::string_view body) { return fmt::format("{{\"entries\": {{\"deu\": {{{}}}}}}}", body); }
// All four fields, with the types the reader wants; the cases below vary one field at a time.
const std::string kGood =
    R"("variant": "fast", "sha256_hex": "abc", "size_bytes": 1525436, "installed_at_unix_ms": 1700000000000)";

TEST(PackRecord, ReadingRules) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> codes;  // empty: an empty record
    };
    // Each case holds at most one entry, and any fault leaves the record empty. Numbers must be
    // plain non-negative integers that fit in 64 bits: 18446744073709551615 loads, but one more
    // does not, and neither do 1e3, 2.5 or a quoted "1". Unknown keys are skipped whatever they
    // hold, an unknown variant string is kept, and trailing white space is allowed. A repeated
    // code keeps the later member, while a field repeated inside one entry rejects it.
    const std::vector<Case> cases = {
        {"empty file", "", {}},
        {"array", "[]", {}},
        {"empty object", "{}", {}},
        {"no entries key", R"({"other": {}})", {}},
        {"entries twice", R"({"entries": {}, "entries": {}})", {}},
        {"entries not an object", R"({"entries": []})", {}},
        {"entry not an object", R"({"entries": {"deu": 5}})", {}},
        {"trailing garbage", entry(kGood) + " x", {}},
        {"trailing white space", entry(kGood) + " \n\t", {"deu"}},
        {"not UTF-8", "{\"entries\": {\"d\xff\": {}}}", {}},
        {"good entry", entry(kGood), {"deu"}},
        {"missing time",
         entry(R"("variant": "fast", "sha256_hex": "abc", "size_bytes": 1)"), {}},
        {"size as a string",
         entry(R"("variant": "fast", "sha256_hex": "abc", "size_bytes": "1", "installed_at_unix_ms": 2)"), {}},
        {"negative size",
         entry(R"("variant": "fast", "sha256_hex": "abc", "size_bytes": -1, "installed_at_unix_ms": 2)"), {}},
        {"fractional time",
         entry(R"("variant": "fast", "sha256_hex": "abc", "size_bytes": 1, "installed_at_unix_ms": 2.5)"), {}},
        {"exponent",
         entry(R"("variant": "fast", "sha256_hex": "abc", "size_bytes": 1e3, "installed_at_unix_ms": 2)"), {}},
        {"size above 64 bits",
         entry(R"("variant": "fast", "sha256_hex": "abc", "size_bytes": 18446744073709551616, "installed_at_unix_ms": 2)"),
         {}},
        {"largest size",
         entry(R"("variant": "fast", "sha256_hex": "abc", "size_bytes": 18446744073709551615, "installed_at_unix_ms": 2)"),
         {"deu"}},
        {"null digest",
         entry(R"("variant": "fast", "sha256_hex": null, "size_bytes": 1, "installed_at_unix_ms": 2)"), {}},
        {"repeated key in entry", entry(kGood + R"(, "variant": "best")"), {}},
        {"unknown variant kept",
         entry(R"("variant": "other", "sha256_hex": "abc", "size_bytes": 1, "installed_at_unix_ms": 2)"), {"deu"}},
        {"extra keys skipped",
         fmt::format(R"({{"version": [1, {{"a": [2]}}], "entries": {{"deu": {{{}, "note": {{"x": [null]}}}}}}, "z": null}})",
                     kGood),
         {"deu"}},
        {"bad value under an extra key still parses",
         fmt::format(R"({{"entries": {{"deu": {{{}, "note": -1.5}}}}}})", kGood), {"deu"}},
        {"later member wins",
         R"({"entries": {"deu": {"variant": "fast", "sha256_hex": "a", "size_bytes": 1, "installed_at_unix_ms": 2},)"
         R"( "deu": {"variant": "best", "sha256_hex": "b", "size_bytes": 3, "installed_at_unix_ms": 4}}})",
         {"deu"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        // Each case gets a fresh folder, and the record always sits under the same file name in
        // it.
        write_file(d / ".torvanel-installed.json", c.text);
        const InstalledSidecar r = InstalledSidecar::load(d.path);
        std::vector<std::string> codes;
        for (const auto& [code, e] : r.entries) codes.push_back(code);
        EXPECT_EQ(codes, c.codes);
    }
    TempDir d;
    write_file(d / ".torvanel-installed.json", cases.back().text);
    // The duplicate-code case again: the later member's fields win, not just its key.
    EXPECT_EQ(InstalledSidecar::load(d.path).entries.at("deu"), (SidecarEntry{"best", "b", 3, 4}));
    // A folder that does not exist gives an empty record rather than an error.
    EXPECT_TRUE(InstalledSidecar::load(d.path / "missing").entries.empty());
}

TEST(PackRecord, WrittenLayout) {
    TempDir d;
    InstalledSidecar r;
    EXPECT_TRUE(r.save(d.path));
    // The layout uses two-space indentation and keys in a fixed order, with no newline after the
    // last brace.
    EXPECT_EQ(read_file(d / ".torvanel-installed.json"), "{\n  \"entries\": {}\n}");

    r.entries["deu"] = {"fast", kDigest, 1525436, 1765880000123};
    ASSERT_TRUE(r.save(d.path));
    EXPECT_EQ(read_file(d / ".torvanel-installed.json"),
              "{\n"
              "  \"entries\": {\n"
              "    \"deu\": {\n"
              "      \"variant\": \"fast\",\n"
              "      \"sha256_hex\": \"" + kDigest + "\",\n"
              "      \"size_bytes\": 1525436,\n"
              "      \"installed_at_unix_ms\": 1765880000123\n"
              "    }\n"
              "  }\n"
              "}");

    InstalledSidecar three;
    // The codes go in out of order, and the written text must list them sorted by code; "chi_sim"
    // sorts before "chi_sim_vert" as its shorter prefix.
    for (const char* code : {"chi_tra", "chi_sim_vert", "chi_sim"}) three.entries[code] = {"best", "d", 1, 2};
    // Times beyond 64 bits are written in full.
    three.entries["chi_tra"].installed_at_unix_ms = (unsigned __int128)1 << 70;
    ASSERT_TRUE(three.save(d.path));
    const std::string text = read_file(d / ".torvanel-installed.json");
    const auto a = text.find("\"chi_sim\""), b = text.find("\"chi_sim_vert\""), c = text.find("\"chi_tra\"");
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    // 1 << 70 is 1180591620717411303424, 22 digits, and it appears as a plain integer, not in
    // exponent form.
    EXPECT_NE(text.find("\"installed_at_unix_ms\": 1180591620717411303424\n"), std::string::npos);
    EXPECT_EQ(text.back(), '}');
    // ... and read back whole.
    EXPECT_EQ(InstalledSidecar::load(d.path), three);
    // The largest 128-bit time, 2^128 - 1 with 39 digits, must round-trip. Saving 5 after it
    // checks that a shorter file replaces the longer one with none of the old bytes left.
    three.entries["chi_tra"].installed_at_unix_ms = ~(unsigned __int128)0;
    ASSERT_TRUE(three.save(d.path));
    EXPECT_EQ(InstalledSidecar::load(d.path), three);
    three.entries["chi_tra"].installed_at_unix_ms = 5;
    ASSERT_TRUE(three.save(d.path));
    EXPECT_EQ(InstalledSidecar::load(d.path), three);

    // Extra keys go on the next save.
    write_file(d / ".torvanel-installed.json",
               fmt::format(R"({{"x": 1, "entries": {{"deu": {{{}, "note": "n"}}}}}})", kGood));
    // The load keeps only the known fields, so the save has nothing else to write.
    ASSERT_TRUE(InstalledSidecar::load(d.path).save(d.path));
    const std::string again = read_file(d / ".torvanel-installed.json");
    EXPECT_EQ(again.find("note"), std::string::npos);
    EXPECT_EQ(again.find("\"x\""), std::string::npos);
    // No temporary file stays behind; a missing folder is an error.
    EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 1);
    EXPECT_FALSE(InstalledSidecar{}.save(d.path / "missing"));
}

TEST(PackRecord, ConcurrentRemovalsResurrectNoEntry) {
    TempDir d;
    InstalledSidecar all;
    std::vector<std::string> codes;
    // Takes up to 24 codes that are not base packs, since removing a base pack is refused.
    for (const auto& r : language_pack::MANIFEST)
        if (!language_pack::is_base_pack(r.code) && codes.size() < 24) codes.emplace_back(r.code);
    // Each entry's size is its index, so no two entries are alike.
    for (std::size_t i = 0; i < codes.size(); ++i) all.entries[codes[i]] = {"fast", "d", std::uint64_t(i), 1};
    ASSERT_TRUE(all.save(d.path));
    std::vector<std::thread> ts;
    // One thread per code removes its own pack, all at the same time. Each removal rewrites the
    // record without its code. If two removals read the record before either wrote, the later
    // write would bring back the other's entry, so an empty record at the end shows no entry came
    // back. remove_pack must succeed even though the folder holds no model files, only the record.
    for (const auto& code : codes) ts.emplace_back([&, code] { ASSERT_TRUE(language_pack::remove_pack(d.path, code)); });
    for (auto& t : ts) t.join();
    EXPECT_TRUE(InstalledSidecar::load(d.path).entries.empty());
}

// Builds one member, "code": {entry}. The code goes through nlohmann::json, so quotes and control
// characters are escaped as JSON; member("deu") starts "deu": {"variant": "fast".
std::string member(std::string_view code, std::string_view digest = "abc") {
    return fmt::format(R"({}: {{"variant": "fast", "sha256_hex": "{}", "size_bytes": 1, "installed_at_unix_ms": 2}})",
                       nlohmann::json(std::string(code)).dump(), digest);
}

TEST(PackRecord, OnlyCodesOfTheManifestAreTaken) {
    struct Case {
        const char* what;
        std::string members;             // inside "entries"
        std::vector<std::string> codes;  // what loads
    };
    // Only codes spelled exactly as the manifest has them load, and a bad code drops just its own
    // member. Paths, control and bidi characters, other letter case and padding are all dropped,
    // while deu, fra or spa beside them stay. eng and osd load even though they cannot be removed.
    const std::vector<Case> cases = {
        {"traversal", member("../../../../tmp/evil") + ", " + member("deu"), {"deu"}},
        {"empty code", member("") + ", " + member("fra"), {"fra"}},
        {"escape sequences", member("\x1b[31mdeu\x1b[0m") + ", " + member("\r\nita"), {}},
        {"bidi marks", member("\u202edeu") + ", " + member("de\u200fu") + ", " + member("spa"), {"spa"}},
        {"a path with a code", member("deu/../../x") + ", " + member("tessdata/deu"), {}},
        {"case and spaces", member("DEU") + ", " + member(" deu") + ", " + member("deu "), {}},
        {"duplicates: the later wins", member("deu", "first") + ", " + member("deu", "second"), {"deu"}},
        {"base packs stay recorded", member("eng") + ", " + member("osd"), {"eng", "osd"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        write_file(d / ".torvanel-installed.json", "{\"entries\": {" + c.members + "}}");
        const InstalledSidecar r = InstalledSidecar::load(d.path);
        std::vector<std::string> codes;
        for (const auto& [code, e] : r.entries) codes.push_back(code);
        EXPECT_EQ(codes, c.codes);
        // The canonical rewrite keeps only what loaded.
        ASSERT_TRUE(r.save(d.path));
        EXPECT_EQ(InstalledSidecar::load(d.path), r);
    }
    TempDir d;
    write_file(d / ".torvanel-installed.json", "{\"entries\": {" + cases[6].members + "}}");
    // cases[6] is the duplicate pair, and the digest of the later member is the one kept.
    EXPECT_EQ(InstalledSidecar::load(d.path).entries.at("deu").sha256_hex, "second");
}

TEST(PackRecord, AHugeRecordIsNotRead) {
    TempDir d;
    // Well-formed, but far beyond what any real record holds.
    std::string members = member("deu");
    // 1 << 20 spaces keep the JSON valid, so only its size can stop the file being read. load and
    // load_cached both give an empty record, while the same members without the padding load.
    const std::string pad(1 << 20, ' ');
    write_file(d / ".torvanel-installed.json", "{\"entries\": {" + members + "}," + pad + "\"x\": 1}");
    EXPECT_TRUE(InstalledSidecar::load(d.path).entries.empty());
    EXPECT_TRUE(InstalledSidecar::load_cached(d.path).entries.empty());
    write_file(d / ".torvanel-installed.json", "{\"entries\": {" + members + "}}");
    EXPECT_EQ(InstalledSidecar::load(d.path).entries.size(), 1u);
}

TEST(PackRecord, CachedLoadReadsTheFileOnlyWhenItChanged) {
    TempDir d;
    test_support::ScopedEnv tmpdir("TMPDIR", d.path.string());
    // The debug log lies in the temporary folder, which the ScopedEnv above points into the test's
    // own folder.
    const fs::path log = temp_files::temp_dir() / "torvanel-ocr-debug.log";
    // Every read of this record writes one debug line about its bad entry.
    const auto reads = [&] {
        std::string t = fs::exists(log) ? read_file(log) : "";
        int n = 0;
        // Counts each line that names a bad code, moving one past every hit so the same hit is not
        // counted twice.
        for (size_t p = 0; (p = t.find("is no code of the manifest", p)) != std::string::npos; ++p) ++n;
        return n;
    };
    const fs::path folder = d / "models";
    fs::create_directories(folder);
    write_file(folder / ".torvanel-installed.json", "{\"entries\": {" + member("../evil") + ", " + member("deu") + "}}");
    // The 50 cached loads write one line between them, so the file was parsed only on the first.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(InstalledSidecar::load_cached(folder).entries.size(), 1u);
    EXPECT_EQ(reads(), 1);

    // A new record renamed into place, as every save does: read once more.
    InstalledSidecar r = InstalledSidecar::load(folder);
    // The plain load reads the file and logs again, even though the cache already holds it.
    EXPECT_EQ(reads(), 2);
    r.entries["fra"] = {"best", "b", 3, 4};
    ASSERT_TRUE(r.save(folder));
    // The saved record no longer holds the bad code, so these reads log nothing; the count of two
    // entries is what shows the new file was read.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(InstalledSidecar::load_cached(folder).entries.size(), 2u);
    // Written in place by hand, with a bad entry again.
    write_file(folder / ".torvanel-installed.json", "{\"entries\": {" + member("\u202eita") + "}}");
    // Written in place rather than renamed, the change is still seen, and only once: 50 loads add
    // a single logged read.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(InstalledSidecar::load_cached(folder).entries.empty());
    EXPECT_EQ(reads(), 3);
    fs::remove(folder / ".torvanel-installed.json");
    // With the file gone, the cached load gives an empty record, not the last one it read.
    EXPECT_TRUE(InstalledSidecar::load_cached(folder).entries.empty());
}

}  // namespace
