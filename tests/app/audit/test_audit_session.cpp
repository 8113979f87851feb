// Session identities and the session_start event.

#include <gtest/gtest.h>

#include "app/audit/audit_log.hpp"
#include "base/process.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

namespace {

using Opt = std::optional<std::string>;

// Each case sets or clears all seven variables; the expected values show USERNAME preferred to
// USER, COMPUTERNAME to HOSTNAME and LANG to LC_ALL, "unknown" when neither is set, an empty value
// kept as it is, and a raw byte value passed over for the next variable, as in the last two cases.
TEST(OperatorIdentity, FromTheEnvironmentOnly) {
    const struct {
        Opt username, user, userdomain, computername, hostname, lang, lc_all;
        OperatorIdentity expected;
    } cases[] = {
        {std::nullopt, "alice", std::nullopt, std::nullopt, "box", std::nullopt, std::nullopt,
         {"alice", std::nullopt, "box", "linux x86_64", std::nullopt}},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         {"unknown", std::nullopt, "unknown", "linux x86_64", std::nullopt}},
        // Empty values count as set.
        {"", "bob", "", "", "box", "", "C", {"", "", "", "linux x86_64", ""}},
        {"\xff", "carol", "CORP", "PC1", "box", "\xfe", "de_DE.UTF-8",
         {"carol", "CORP", "PC1", "linux x86_64", "de_DE.UTF-8"}},
        {"dave", "erin", std::nullopt, "\xff", "host2", "en_GB.UTF-8", "fr_FR.UTF-8",
         {"dave", std::nullopt, "host2", "linux x86_64", "en_GB.UTF-8"}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // A nullopt clears the variable, so a value from the runner's own environment cannot leak
        // into a case expecting "unknown".
        ScopedEnv a("USERNAME", c.username), b("USER", c.user), d("USERDOMAIN", c.userdomain),
            e("COMPUTERNAME", c.computername), f("HOSTNAME", c.hostname), g("LANG", c.lang), h("LC_ALL", c.lc_all);
        const auto id = OperatorIdentity::from_env();
        // The index in the message names the failing row.
        EXPECT_EQ(id, c.expected) << "case " << i;
    }
}

TEST(EngineIdentity, FromTheDescriptor) {
    TempDir tmp;
    // The raw byte in the file name checks how a path that is not plain text is carried into
    // exe_path.
    const fs::path exe = tmp.path / "tess\xff" "ract";
    write_file(exe, "#!/bin/sh\necho engine\n", 0755);
    EngineDescriptor d;
    d.name = "Tesseract 5.3.0";
    d.version = "5.3.0";
    d.exe_path = exe;
    d.languages = {"eng", "deu", "osd"};

    const auto id = EngineIdentity::from_descriptor(d);
    EXPECT_EQ(id.name, "Tesseract 5.3.0");
    EXPECT_EQ(id.version, "5.3.0");
    EXPECT_EQ(id.exe_path, tmp.path.string() + "/tess\xef\xbf\xbdract");
    EXPECT_EQ(id.language_count, 3u);
    // The system sha256sum prints 64 hex digits before the file name, so the first 64 characters
    // are the digest to match.
    auto sum = process::run("sha256sum", {exe.string()});
    ASSERT_TRUE(sum && sum->status.success());
    EXPECT_EQ(id.exe_sha256_hex, sum->out.substr(0, 64));

    // Deleted between discovery and start-up: everything but the digest.
    fs::remove(exe);
    const auto gone = EngineIdentity::from_descriptor(d);
    // A missing file leaves the digest empty instead of failing the whole identity.
    EXPECT_EQ(gone.exe_sha256_hex, "");
    EXPECT_EQ(gone.name, id.name);
    EXPECT_EQ(gone.exe_path, id.exe_path);
    EXPECT_EQ(gone.language_count, 3u);
}

TEST(SessionStart, BuiltWithOrWithoutAnEngine) {
    // LANG, LC_ALL and USERDOMAIN are cleared so locale and user_domain serialize as null.
    ScopedEnv u("USERNAME", "alice"), h("COMPUTERNAME", "PC1"), l("LANG", std::nullopt), c("LC_ALL", std::nullopt),
        d("USERDOMAIN", std::nullopt);
    // Without an engine descriptor the event's "engine" field is null.
    const auto none = audit_log::session_start(std::nullopt);
    EXPECT_EQ(audit_log::to_json(none).value(),
              R"({"kind":"session_start","product_id":"torvanel-ocr","version":"0.1.0","operator":{"username":)"
              R"("alice","user_domain":null,"host":"PC1","os":"linux x86_64","locale":null},"engine":null})");

    EngineDescriptor desc;
    desc.name = "Tesseract 5";
    desc.version = "5";
    // The path does not exist, so the digest is expected empty while the other fields and the
    // language count of 1 still come from the descriptor.
    desc.exe_path = "/nonexistent/tesseract";
    desc.languages = {"eng"};
    const auto with = audit_log::session_start(desc);
    const auto& s = std::get<AuditEvent::SessionStart>(with.value);
    ASSERT_TRUE(s.engine);
    EXPECT_EQ(*s.engine, (EngineIdentity{"Tesseract 5", "5", "/nonexistent/tesseract", "", 1}));
    EXPECT_EQ(s.operator_.username, "alice");
}

}  // namespace
