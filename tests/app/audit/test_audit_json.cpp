// The compact JSON form of audit events, byte for byte.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/audit/audit_log.hpp"

namespace {

// Unwraps the serialized text directly: each case in EveryKind is expected to serialize, so no
// error path is handled here.
std::string json(const AuditEvent& e) { return audit_log::to_json(e).value(); }

// The expected texts set out the rules together. A finite value always carries a decimal point or
// an exponent, so 1.0f gives "1.0" and -0.0f keeps its sign as "-0.0". Plain decimal covers
// 0.000001 up to 1500000000000.0, while 0.0000001f becomes "1e-7" and 1e13f becomes "1e+13". The
// digits are the shortest that identify the float, so 0.1f gives "0.1" and the largest float gives
// "3.4028235e+38". NaN and both infinities give the JSON literal null.
TEST(AuditFloat, WrittenForms) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {1.0f, "1.0"},
        {100.0f, "100.0"},
        {12.5f, "12.5"},
        {87.5f, "87.5"},
        {0.000001f, "0.000001"},
        {0.0000001f, "1e-7"},
        {0.00000015f, "1.5e-7"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e+13"},
        {0.1f, "0.1"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {-90.25f, "-90.25"},
        {0.00000123f, "0.00000123"},
        {1.5e12f, "1500000000000.0"},
        {123456.79f, "123456.79"},
        {16777216.0f, "16777216.0"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {-2.5e-9f, "-2.5e-9"},
        {std::nanf(""), "null"},
        {inf, "null"},
        {-inf, "null"},
    };
    // The expected text is streamed as the failure message so a mismatch names its case, since
    // printing the float itself could look like a neighbouring case.
    for (const auto& c : cases) EXPECT_EQ(audit_log::float_json(c.value), c.text) << c.text;
}

TEST(AuditString, Escapes) {
    // The input is a std::string because one case begins with a NUL byte, which must keep its
    // explicit length of 4. Built from the bare literal, that string would stop at the first byte
    // and be empty.
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {std::string("\x00\x01\x1b\x1f", 4), "\"\\u0000\\u0001\\u001b\\u001f\""},
        {"/tmp/Stra\xc3\x9f" "e \xe2\x82\xac\x7f", "\"/tmp/Stra\xc3\x9f" "e \xe2\x82\xac\x7f\""},
        {"C:\\scan\\a.pdf", "\"C:\\\\scan\\\\a.pdf\""},
        {"", "\"\""},
    };
    // The expected output is streamed as the message because some inputs hold control bytes that
    // would print unreadably.
    for (const auto& c : cases) EXPECT_EQ(audit_log::string_json(c.in), c.out) << c.out;
}

// Gives every field a distinctive value, including a negative angle, a negative fractional float
// and non-empty strings, so the expected JSON in EveryKind proves each key is written.
// char_blacklist and user_patterns_path are left at their defaults and show up as "".
PreprocConfig sample_preproc() {
    PreprocConfig p;
    p.languages = "eng+deu";
    p.dpi = 300;
    p.psm = 3;
    p.oem = 1;
    p.binarize = true;
    p.deskew = false;
    p.rotate_degrees = -90;
    p.low_conf_threshold = 60.0f;
    p.line_drop_threshold = 0.0f;
    p.upscale_factor_applied = 1.0f;
    p.auto_rotate_degrees = 180;
    p.deskew_degrees_applied = -0.5f;
    p.char_whitelist = "0123456789";
    p.user_words_path = "/w.txt";
    return p;
}

TEST(AuditEventJson, EveryKind) {
    // Leaves user_domain, locale and engine empty so the first case shows optional fields written
    // as null rather than left out. start_engine below fills the same fields, so the pair covers
    // both forms of each key.
    AuditEvent::SessionStart start{"torvanel-ocr", "0.1.0",
                                   OperatorIdentity{"alice", std::nullopt, "box", "linux x86_64", std::nullopt},
                                   std::nullopt};
    AuditEvent::SessionStart start_engine = start;
    start_engine.operator_.user_domain = "CORP";
    start_engine.operator_.locale = "de_DE.UTF-8";
    start_engine.engine = EngineIdentity{"Tesseract 5.3.0", "5.3.0", "/usr/bin/tesseract", "ab", 2};

    // Each case fixes the whole line byte for byte, with "kind" always first and the fields after
    // it in a fixed order. It also covers integers at their unsigned 64-bit and 32-bit maximums
    // written in full, and a NaN confidence written as null. A default PreprocConfig shows zero
    // floats written as "0.0". The final case mixes UTF-8 that passes through with a backslash and
    // a control byte that are escaped.
    const struct {
        AuditEvent event;
        const char* text;
    } cases[] = {
        {start,
         R"({"kind":"session_start","product_id":"torvanel-ocr","version":"0.1.0","operator":{"username":"alice",)"
         R"("user_domain":null,"host":"box","os":"linux x86_64","locale":null},"engine":null})"},
        {start_engine,
         R"({"kind":"session_start","product_id":"torvanel-ocr","version":"0.1.0","operator":{"username":"alice",)"
         R"("user_domain":"CORP","host":"box","os":"linux x86_64","locale":"de_DE.UTF-8"},"engine":{"name":)"
         R"("Tesseract 5.3.0","version":"5.3.0","exe_path":"/usr/bin/tesseract","exe_sha256_hex":"ab",)"
         R"("language_count":2}})"},
        {AuditEvent::EvidenceVerified{"/e/a.pdf", "cd", 18446744073709551615ull, "pdf"},
         R"({"kind":"evidence_verified","path":"/e/a.pdf","sha256_hex":"cd","size_bytes":18446744073709551615,)"
         R"("evidence_kind":"pdf"})"},
        {AuditEvent::FileOpened{"/e/a.pdf", "cd"}, R"({"kind":"file_opened","path":"/e/a.pdf","sha256_hex":"cd"})"},
        {AuditEvent::FolderOpened{"/e", 0}, R"({"kind":"folder_opened","path":"/e","file_count":0})"},
        {AuditEvent::PageOcrComplete{"/e/a.pdf", "cd", 2, 1234, 87.5f, 10, 3, sample_preproc()},
         R"({"kind":"page_ocr_complete","path":"/e/a.pdf","source_sha256_hex":"cd","page_index":2,"elapsed_ms":1234,)"
         R"("mean_confidence":87.5,"line_count":10,"low_confidence_word_count":3,"preproc":{"languages":"eng+deu",)"
         R"("dpi":300,"psm":3,"oem":1,"binarize":true,"deskew":false,"rotate_degrees":-90,"low_conf_threshold":60.0,)"
         R"("line_drop_threshold":0.0,"upscale_factor_applied":1.0,"auto_rotate_degrees":180,)"
         R"("deskew_degrees_applied":-0.5,"char_whitelist":"0123456789","char_blacklist":"",)"
         R"("user_words_path":"/w.txt","user_patterns_path":""}})"},
        {AuditEvent::PageOcrComplete{"p", "s", 0, 0, std::nanf(""), 0, 0, PreprocConfig{}},
         R"({"kind":"page_ocr_complete","path":"p","source_sha256_hex":"s","page_index":0,"elapsed_ms":0,)"
         R"("mean_confidence":null,"line_count":0,"low_confidence_word_count":0,"preproc":{"languages":"",)"
         R"("dpi":0,"psm":0,"oem":0,"binarize":false,"deskew":false,"rotate_degrees":0,"low_conf_threshold":0.0,)"
         R"("line_drop_threshold":0.0,"upscale_factor_applied":0.0,"auto_rotate_degrees":0,)"
         R"("deskew_degrees_applied":0.0,"char_whitelist":"","char_blacklist":"",)"
         R"("user_words_path":"","user_patterns_path":""}})"},
        {AuditEvent::BatchStarted{"/e", 4, "eng+fra"},
         R"({"kind":"batch_started","path":"/e","file_count":4,"languages":"eng+fra"})"},
        {AuditEvent::BatchCompleted{"/e", 3, 1, 9, 5000},
         R"({"kind":"batch_completed","path":"/e","files_done":3,"files_failed":1,"total_pages":9,"elapsed_ms":5000})"},
        {AuditEvent::EmbeddedObjectExtracted{"/e/a.pdf", "cd", "attachment", "ef", 77, std::nullopt, 0},
         R"({"kind":"embedded_object_extracted","parent_path":"/e/a.pdf","parent_sha256_hex":"cd",)"
         R"("child_kind":"attachment","child_sha256_hex":"ef","child_size_bytes":77,"page_index":null,)"
         R"("sequence_in_parent":0})"},
        {AuditEvent::EmbeddedObjectExtracted{"/e/a.pdf", "cd", "image", "ef", 77, 4294967295u, 1},
         R"({"kind":"embedded_object_extracted","parent_path":"/e/a.pdf","parent_sha256_hex":"cd",)"
         R"("child_kind":"image","child_sha256_hex":"ef","child_size_bytes":77,"page_index":4294967295,)"
         R"("sequence_in_parent":1})"},
        {AuditEvent::TextLayerExtracted{"/e/a.pdf", "cd", 1, 512, 7},
         R"({"kind":"text_layer_extracted","path":"/e/a.pdf","source_sha256_hex":"cd","page_index":1,)"
         R"("char_count":512,"elapsed_ms":7})"},
        {AuditEvent::TableExtracted{"/e/a.pdf", "cd", 0, "99", 4, 3},
         R"({"kind":"table_extracted","path":"/e/a.pdf","source_sha256_hex":"cd","page_index":0,)"
         R"("table_sha256_hex":"99","rows":4,"cols":3})"},
        {AuditEvent::ExportWritten{"json", "/o/r.json", "aa", 100, 2, std::nullopt, std::nullopt},
         R"({"kind":"export_written","format":"json","target_path":"/o/r.json","target_sha256_hex":"aa",)"
         R"("target_size_bytes":100,"page_count":2,"source_path":null,"source_sha256_hex":null})"},
        {AuditEvent::ExportWritten{"txt", "/o/r.txt", "aa", 1, 1, "/e/a.pdf", "cd"},
         R"({"kind":"export_written","format":"txt","target_path":"/o/r.txt","target_sha256_hex":"aa",)"
         R"("target_size_bytes":1,"page_count":1,"source_path":"/e/a.pdf","source_sha256_hex":"cd"})"},
        {AuditEvent::LanguagePackInstalled{"deu", "fast", 1500000, "bb", "https://h/x.traineddata"},
         R"({"kind":"language_pack_installed","code":"deu","variant":"fast","size_bytes":1500000,)"
         R"("sha256_hex":"bb","source_url":"https://h/x.traineddata"})"},
        {AuditEvent::LanguagePackRemoved{"deu"}, R"({"kind":"language_pack_removed","code":"deu"})"},
        {AuditEvent::LanguagePackDownloadRejected{"deu", "best", "cancelled"},
         R"({"kind":"language_pack_download_rejected","code":"deu","variant":"best","reason":"cancelled"})"},
        {AuditEvent::SessionEnd{}, R"({"kind":"session_end"})"},
        {AuditEvent::FileOpened{"/e/\xc3\xa9t\xc3\xa9\\x\x1b", ""},
         "{\"kind\":\"file_opened\",\"path\":\"/e/\xc3\xa9t\xc3\xa9\\\\x\\u001b\",\"sha256_hex\":\"\"}"},
    };
    // The comparison is made on whole strings, so any change to key order, spacing or number
    // format fails here.
    for (const auto& c : cases) EXPECT_EQ(json(c.event), c.text);
}

// The first kind and the next-to-last kind give their names from the variant. A
// default-constructed AuditEvent reports "session_end", so the default event is SessionEnd and not
// the first alternative.
TEST(AuditEventJson, KindNamesFollowDeclarationOrder) {
    EXPECT_EQ(AuditEvent(AuditEvent::SessionStart{}).kind_name(), "session_start");
    EXPECT_EQ(AuditEvent(AuditEvent::LanguagePackDownloadRejected{}).kind_name(), "language_pack_download_rejected");
    EXPECT_EQ(AuditEvent{}.kind_name(), "session_end");
}

// Bytes that are not valid UTF-8 in a string field make the whole serialization fail, with
// "invalid data" in the outermost message. They are never escaped or replaced.
TEST(AuditEventJson, TextThatIsNotUtf8IsInvalidData) {
    auto r = audit_log::to_json(AuditEvent::FileOpened{"/e/\xff.pdf", "cd"});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().outermost().find("invalid data"), std::string::npos);
}

// The canonical form is the entry line cut just before "hash", closed with a brace and with no
// line feed, which is the text the log hashes. The keys are ordered sequence, timestamp_unix_ms,
// event, prev_hash. A negative timestamp is written signed, and prev_hash is escaped like any
// other string. entry_line adds hash and an empty signature as "" and ends with exactly one "\n".
TEST(AuditEntryJson, CanonicalFormIsTheLineUpToHash) {
    AuditEntry e;
    e.sequence = 7;
    e.timestamp_unix_ms = -5;
    e.event = AuditEvent::LanguagePackRemoved{"eng"};
    e.prev_hash = "p\"q";
    e.hash = "h";
    e.signature = "";
    const std::string canon = audit_log::canonical_json(e).value();
    const std::string line = audit_log::entry_line(e).value();
    EXPECT_EQ(canon,
              R"({"sequence":7,"timestamp_unix_ms":-5,"event":{"kind":"language_pack_removed","code":"eng"},)"
              R"("prev_hash":"p\"q"})");
    EXPECT_EQ(line,
              R"({"sequence":7,"timestamp_unix_ms":-5,"event":{"kind":"language_pack_removed","code":"eng"},)"
              R"("prev_hash":"p\"q","hash":"h","signature":""})"
              "\n");
}

}  // namespace
