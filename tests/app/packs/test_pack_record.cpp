// The record of installed packs: reading rules as a table, the written
// layout, and one writer at a time.

#include <gtest/gtest.h>

#include <thread>

#include "app/packs/language_pack.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

const std::string kDigest = "19d219bbb6672c869d20a9636c6816a81eb9a71796cb93ebe0cb1530e2cdb22d";

std::string entry(std::string_view body) { return fmt::format("{{\"entries\": {{\"deu\": {{{}}}}}}}", body); }
const std::string kGood =
    R"("variant": "fast", "sha256_hex": "abc", "size_bytes": 1525436, "installed_at_unix_ms": 1700000000000)";

TEST(PackRecord, ReadingRules) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> codes;  // empty: an empty record
    };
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
        write_file(d / ".torvanel-installed.json", c.text);
        const InstalledSidecar r = InstalledSidecar::load(d.path);
        std::vector<std::string> codes;
        for (const auto& [code, e] : r.entries) codes.push_back(code);
        EXPECT_EQ(codes, c.codes);
    }
    TempDir d;
    write_file(d / ".torvanel-installed.json", cases.back().text);
    EXPECT_EQ(InstalledSidecar::load(d.path).entries.at("deu"), (SidecarEntry{"best", "b", 3, 4}));
    EXPECT_TRUE(InstalledSidecar::load(d.path / "missing").entries.empty());
}

TEST(PackRecord, WrittenLayout) {
    TempDir d;
    InstalledSidecar r;
    EXPECT_TRUE(r.save(d.path));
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
    for (const char* code : {"chi_tra", "chi_sim_vert", "chi_sim"}) three.entries[code] = {"best", "d", 1, 2};
    // Times beyond 64 bits are written in full.
    three.entries["chi_tra"].installed_at_unix_ms = (unsigned __int128)1 << 70;
    ASSERT_TRUE(three.save(d.path));
    const std::string text = read_file(d / ".torvanel-installed.json");
    const auto a = text.find("\"chi_sim\""), b = text.find("\"chi_sim_vert\""), c = text.find("\"chi_tra\"");
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_NE(text.find("\"installed_at_unix_ms\": 1180591620717411303424\n"), std::string::npos);
    EXPECT_EQ(text.back(), '}');
    three.entries["chi_tra"].installed_at_unix_ms = 5;
    ASSERT_TRUE(three.save(d.path));
    EXPECT_EQ(InstalledSidecar::load(d.path), three);

    // Extra keys go on the next save.
    write_file(d / ".torvanel-installed.json",
               fmt::format(R"({{"x": 1, "entries": {{"deu": {{{}, "note": "n"}}}}}})", kGood));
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
    for (int i = 0; i < 24; ++i) all.entries[fmt::format("c{:02}", i)] = {"fast", "d", std::uint64_t(i), 1};
    ASSERT_TRUE(all.save(d.path));
    std::vector<std::thread> ts;
    for (int i = 0; i < 24; ++i)
        ts.emplace_back([&, i] { ASSERT_TRUE(language_pack::remove_pack(d.path, fmt::format("c{:02}", i))); });
    for (auto& t : ts) t.join();
    EXPECT_TRUE(InstalledSidecar::load(d.path).entries.empty());
}

}  // namespace
