// Installation settings and the audit signing seed.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/audit/audit_log.hpp"
#include "base/installation.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

namespace {

// The seed written into every key file these tests accept. Refusals and both logs are searched for
// its first 16 characters, in lower and upper case, so that no message ever echoes the key
// material.
constexpr const char* SEED_HEX = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The value public_key_hex must report once SEED_HEX has been installed from a private key file.
// The test ties the two constants together through this expectation alone.
constexpr const char* PUBLIC_HEX = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Casting to unsigned char keeps std::toupper defined for bytes above 127. The result builds the
// upper-case key file case and the second spelling searched for in leak checks.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// An explicit path in the variable is used as given. The loop checks that both an empty optional
// and an empty string fall back to the fixed path under /etc rather than becoming an empty path.
TEST(Installation, SettingsPath) {
    {
        ScopedEnv e("TORVANEL_INSTALLATION", "/srv/ocr.ini");
        EXPECT_EQ(installation::settings_path(), fs::path("/srv/ocr.ini"));
    }
    for (auto v : {std::optional<std::string>(), std::optional<std::string>("")}) {
        ScopedEnv e("TORVANEL_INSTALLATION", v);
        EXPECT_EQ(installation::settings_path(), fs::path("/etc/torvanel/ocr.ini"));
    }
}

// A missing settings file is not an error. load returns the optional fields empty and the other
// fields at their defaults. The install page is compared with a default-constructed Settings, so
// the test does not hard-code that address.
TEST(Installation, MissingFileGivesTheDefaults) {
    TempDir tmp;
    ScopedEnv e("TORVANEL_INSTALLATION", (tmp / "absent.ini").string());
    const auto s = installation::load();
    EXPECT_FALSE(s.site_base_url);
    EXPECT_FALSE(s.audit_signing_key_file);
    EXPECT_FALSE(s.ca_bundle);
    EXPECT_EQ(s.model_host, "https://github.com");
    EXPECT_EQ(s.engine_install_page, installation::Settings{}.engine_install_page);
}

TEST(Installation, ReadsEverySetting) {
    TempDir tmp;
    write_file(tmp / "ocr.ini",
               "# installation\n"
               "; another comment\n"
               "[audit]\n"
               "AUDIT_SIGNING_KEY_FILE = keys/audit.key\r\n"
               "  SITE_BASE_URL=https://maker.example//  \n"
               "MODEL_HOST = http://127.0.0.1:8443/\n"
               "ENGINE_INSTALL_PAGE = https://docs.example/install.html\n"
               "CA_BUNDLE = /etc/ssl/test-ca.pem\n"
               "UNKNOWN = 1\n"
               "not a setting line\n");
    ScopedEnv e("TORVANEL_INSTALLATION", (tmp / "ocr.ini").string());
    const auto s = installation::load();
    EXPECT_EQ(s.audit_signing_key_file, tmp.path / "keys/audit.key");
    EXPECT_EQ(s.site_base_url, "https://maker.example");
    EXPECT_EQ(s.model_host, "http://127.0.0.1:8443");
    EXPECT_EQ(s.engine_install_page, "https://docs.example/install.html");
    EXPECT_EQ(s.ca_bundle, fs::path("/etc/ssl/test-ca.pem"));
}

// Each value goes to all three address keys at once, and every one must be dropped. The values are
// one that reads as a command-line option, two non-https schemes, https with no host or an empty
// host, a host with a space and a bare host with no scheme.
TEST(Installation, RefusesValuesThatAreNotWebAddresses) {
    TempDir tmp;
    const char* bad[] = {"-o/tmp/x", "ftp://maker.example", "https://", "https:///path", "https://a b",
                         "file:///etc/passwd", "maker.example"};
    for (const char* v : bad) {
        write_file(tmp / "ocr.ini", fmt::format("SITE_BASE_URL = {}\nMODEL_HOST = {}\nENGINE_INSTALL_PAGE = {}\n", v, v, v));
        ScopedEnv e("TORVANEL_INSTALLATION", (tmp / "ocr.ini").string());
        const auto s = installation::load();
        EXPECT_FALSE(s.site_base_url) << v;
        EXPECT_EQ(s.model_host, "https://github.com") << v;
        EXPECT_EQ(s.engine_install_page, installation::Settings{}.engine_install_page) << v;
    }
}

// A rejected repeat of a key does not clear an accepted earlier value. SITE_BASE_URL stays at its
// first value even though two later lines for it fail.
TEST(Installation, ALaterInvalidValueLeavesAnEarlierValidOne) {
    TempDir tmp;
    write_file(tmp / "ocr.ini",
               "SITE_BASE_URL = https://maker.example\nSITE_BASE_URL = ftp://maker.example\n"
               "MODEL_HOST = https://models.example\nMODEL_HOST = models.example\n"
               "ENGINE_INSTALL_PAGE = https://docs.example/i.html\nENGINE_INSTALL_PAGE = -o/tmp/x\n"
               "SITE_BASE_URL = https://\n");
    ScopedEnv e("TORVANEL_INSTALLATION", (tmp / "ocr.ini").string());
    const auto s = installation::load();
    EXPECT_EQ(s.site_base_url, "https://maker.example");
    EXPECT_EQ(s.model_host, "https://models.example");
    EXPECT_EQ(s.engine_install_page, "https://docs.example/i.html");
}

// The FIFO, the big file and /dev/zero must all yield defaults. big.ini is 38 + 1048576 + 1 =
// 1048615 bytes and fits.ini is 38 + 60000 + 1 = 60039 bytes, so the size limit lies somewhere
// from 60039 up to below 1048615.
TEST(Installation, OnlyARegularFileOfASaneSizeIsRead) {
    TempDir tmp;
    ASSERT_EQ(::mkfifo((tmp / "fifo.ini").c_str(), 0600), 0);  // no writer: a blocking read would hang
    write_file(tmp / "big.ini", "SITE_BASE_URL = https://maker.example\n" + std::string(1 << 20, '#') + "\n");
    write_file(tmp / "fits.ini", "SITE_BASE_URL = https://maker.example\n" + std::string(60000, '#') + "\n");
    for (const char* name : {"fifo.ini", "big.ini", "/dev/zero"}) {
        const fs::path p = name[0] == '/' ? fs::path(name) : tmp / name;
        ScopedEnv e("TORVANEL_INSTALLATION", p.string());
        EXPECT_FALSE(installation::load().site_base_url) << name;
    }
    ScopedEnv e("TORVANEL_INSTALLATION", (tmp / "fits.ini").string());
    EXPECT_EQ(installation::load().site_base_url, "https://maker.example");
}

// The mode must grant nothing to group or others: 0600 and 0400 pass, while 0644, 0640 and 0602
// fail with "are too open". The content, trimmed of surrounding white space, must be exactly 64
// hex digits in either case. A second seed, a missing digit, an extra digit or a stray letter all
// fail on the length or digit rule.
TEST(Installation, SigningSeedFromTheKeyFile) {
    TempDir tmp;
    const struct {
        const char* name;
        std::string content;
        mode_t mode;
        bool ok;
        const char* error_part;
    } cases[] = {
        {"owner only, line feed", std::string(SEED_HEX) + "\n", 0600, true, ""},
        {"read-only, upper case, spaces", "  " + upper(SEED_HEX) + " \r\n", 0400, true, ""},
        {"world-readable", SEED_HEX, 0644, false, "are too open"},
        {"group-readable", SEED_HEX, 0640, false, "are too open"},
        {"other-writable only", SEED_HEX, 0602, false, "are too open"},
        {"63 characters", std::string(SEED_HEX).substr(1), 0600, false, "64 hexadecimal characters"},
        {"65 characters", std::string(SEED_HEX) + "0", 0600, false, "64 hexadecimal characters"},
        {"not hexadecimal", std::string(SEED_HEX).substr(1) + "g", 0600, false, "64 hexadecimal characters"},
        {"two seeds", std::string(SEED_HEX) + "\n" + SEED_HEX, 0600, false, "64 hexadecimal characters"},
        {"empty", "", 0600, false, "64 hexadecimal characters"},
        {"very long", std::string(10000, 'a'), 0600, false, "64 hexadecimal characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto key = tmp / "audit.key";
        fs::remove(key);
        // Each case first removes the old key, so every case writes a new file with its own mode.
        write_file(key, c.content, c.mode);
        installation::Settings s;
        s.audit_signing_key_file = key;
        const auto seed = installation::read_signing_seed(s);
        ASSERT_EQ(seed.has_value(), c.ok) << (seed ? "" : seed.error().full());
        if (seed) {
            // 0x9d and 0x60 are the first and last two hex digits of SEED_HEX. This checks both
            // ends of the 32-byte seed.
            EXPECT_EQ((*seed)[0], 0x9d);
            EXPECT_EQ((*seed)[31], 0x60);
        } else {
            // Every refusal must state its reason and must contain neither spelling of the seed.
            EXPECT_NE(seed.error().full().find(c.error_part), std::string::npos) << seed.error().full();
            EXPECT_EQ(seed.error().full().find(std::string(SEED_HEX).substr(0, 16)), std::string::npos);
            EXPECT_EQ(seed.error().full().find(upper(SEED_HEX).substr(0, 16)), std::string::npos);
        }
    }
    // When no key file is named, read_signing_seed gives no value.
    installation::Settings none;
    EXPECT_FALSE(installation::read_signing_seed(none));
    installation::Settings missing;
    missing.audit_signing_key_file = tmp / "nope.key";
    auto r = installation::read_signing_seed(missing);
    ASSERT_FALSE(r);
    // A missing file reports the system's message with its error number. A directory given as the
    // key file is refused as not a regular file.
    EXPECT_NE(r.error().full().find("No such file or directory (os error 2)"), std::string::npos);
    installation::Settings folder;
    folder.audit_signing_key_file = tmp.path;
    r = installation::read_signing_seed(folder);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().full().find("not a regular file"), std::string::npos);
}

// Both environment variables point into the temp folder, and the test reads the debug log from
// there. The key is written world-readable first, so the first install must be refused.
TEST(Installation, KeyInstalledOnlyFromAPrivateFileAndNeverLogged) {
    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path.string());
    ScopedEnv pd("PROGRAMDATA", (tmp / "data").string());
    write_file(tmp / "audit.key", std::string(SEED_HEX) + "\n", 0644);
    write_file(tmp / "ocr.ini", "AUDIT_SIGNING_KEY_FILE = audit.key\n");
    ScopedEnv inst("TORVANEL_INSTALLATION", (tmp / "ocr.ini").string());
    const auto debug_log = tmp / "torvanel-ocr-debug.log";

    auto lg = audit_log::Logger::open();
    ASSERT_TRUE(lg);
    // After a refused install the logger holds no public key but still logs, with an empty
    // signature. The debug log records both "audit log unsigned" and the reason.
    const auto refused_key = audit_log::install_signing_key(*lg, installation::load());
    ASSERT_FALSE(refused_key);
    EXPECT_NE(refused_key.error().full().find("too open"), std::string::npos);
    EXPECT_FALSE(lg->public_key_hex());
    ASSERT_TRUE(lg->log(AuditEvent::SessionEnd{}));
    EXPECT_EQ(lg->log(AuditEvent::SessionEnd{})->signature, "");
    const std::string refused = read_file(debug_log);
    EXPECT_NE(refused.find("audit log unsigned"), std::string::npos);
    EXPECT_NE(refused.find("too open"), std::string::npos);

    ::chmod((tmp / "audit.key").c_str(), 0600);
    // The same logger accepts the key once the mode is 0600. It then reports PUBLIC_HEX and signs
    // each later entry with 128 characters.
    EXPECT_EQ(audit_log::install_signing_key(*lg, installation::load()), true);
    EXPECT_EQ(lg->public_key_hex(), PUBLIC_HEX);
    auto e = lg->log(AuditEvent::SessionEnd{});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->signature.size(), 128u);

    // Neither the debug log nor the audit log may contain the seed in either case.
    for (const auto& file : {debug_log, lg->path()}) {
        const std::string text = read_file(file);
        EXPECT_EQ(text.find(std::string(SEED_HEX).substr(0, 16)), std::string::npos) << file;
        EXPECT_EQ(text.find(upper(SEED_HEX).substr(0, 16)), std::string::npos) << file;
    }

    // No key file named: unsigned, and the debug log says so.
    write_file(tmp / "ocr.ini", "# nothing\n");
    auto plain = audit_log::Logger::open();
    ASSERT_TRUE(plain);
    // Unsigned as asked: no error.
    EXPECT_EQ(audit_log::install_signing_key(*plain, installation::load()), false);
    // An unsigned start with no key file named still leaves a note in the debug log.
    EXPECT_NE(read_file(debug_log).find("names no signing key file"), std::string::npos);
}

}  // namespace
