// The strict reader of one audit line.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/audit/audit_log.hpp"

namespace {

// Operator record in object form, with user_domain and locale given as null; the session_start
// cases splice it in whole as the readable baseline that their variants change.
const std::string OP = R"({"username":"a","user_domain":null,"host":"h","os":"linux x86_64","locale":null})";
// Engine record in object form with all five fields; "engine without language_count" drops the
// last one to show that each field is required.
const std::string ENG = R"({"name":"T","version":"5","exe_path":"/t","exe_sha256_hex":"","language_count":1})";
// Complete preproc record in object form. Each key appears once, and no value holds a comma or
// brace, so preproc_with can find where a value ends.
const std::string PRE =
    R"({"languages":"eng","dpi":300,"psm":3,"oem":1,"binarize":false,"deskew":true,"rotate_degrees":0,)"
    R"("low_conf_threshold":60.0,"line_drop_threshold":0.0,"upscale_factor_applied":1.0,"auto_rotate_degrees":0,)"
    R"("deskew_degrees_applied":0.0,"char_whitelist":"","char_blacklist":"","user_words_path":"",)"
    R"("user_patterns_path":""})";
// The same sixteen preproc values by position, in the key order of PRE. Cutting the last four
// characters (,""]) and adding "]" leaves fifteen elements, which must fail.
const std::string PRE_ARRAY = R"(["eng",300,3,1,false,true,0,60.0,0.0,1.0,0,0.0,"","","",""])";

// Wraps any event text, checked or not, in an otherwise readable entry with sequence 1, timestamp
// 2 and short hash strings, so only the event decides whether the line reads.
std::string entry_with(const std::string& event) {
    return R"({"sequence":1,"timestamp_unix_ms":2,"event":)" + event + R"(,"prev_hash":"p","hash":"h","signature":"s"})";
}
// Readable entry in which only the sequence text varies; the event is the minimal session_end so
// the number alone decides the result.
std::string seq(const std::string& v) {
    return R"({"sequence":)" + v +
           R"(,"timestamp_unix_ms":2,"event":{"kind":"session_end"},"prev_hash":"p","hash":"h","signature":"s"})";
}
// Readable entry in which only the timestamp text varies, for the signed 64-bit range cases.
std::string stamp(const std::string& v) {
    return R"({"sequence":1,"timestamp_unix_ms":)" + v +
           R"(,"event":{"kind":"session_end"},"prev_hash":"p","hash":"h","signature":"s"})";
}
// page_ocr_complete entry where mean_confidence, the preproc record and page_index are spliced in
// as raw text; with the defaults, any valid float text reads.
std::string page(const std::string& mean, const std::string& preproc = PRE, const std::string& page_index = "0") {
    return entry_with(R"({"kind":"page_ocr_complete","path":"f","source_sha256_hex":"s","page_index":)" + page_index +
                      R"(,"elapsed_ms":5,"mean_confidence":)" + mean +
                      R"(,"line_count":1,"low_confidence_word_count":0,"preproc":)" + preproc + "}");
}
// Copies PRE and swaps the raw text of one member's value, so a case can inject numbers, null,
// strings or extra members. The key must be present in PRE. Example: ("dpi", "1,\"x\":1") turns
// "dpi":300 into "dpi":1,"x":1.
std::string preproc_with(const std::string& key, const std::string& value) {
    std::string p = PRE;
    const std::string needle = "\"" + key + "\":";
    // Start of the value: the index just past the colon of the quoted key.
    const size_t at = p.find(needle) + needle.size();
    // The value ends at the first comma, or at the closing brace for the last member, because no
    // value in PRE contains either.
    const size_t end = p.find_first_of(",}", at);
    return p.replace(at, end - at, value);
}
// Puts the caller's members after the kind of a session_start event. The caller supplies the
// commas between members.
std::string start(const std::string& members) { return entry_with(R"({"kind":"session_start",)" + members + "}"); }
// Balanced empty arrays nested depth deep, e.g. nested(3) is "[[[]]]"; used to probe the reader's
// nesting limit.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Smallest readable entry. Cases prepend a member through BASE.substr(1), which drops the opening
// brace, or append one by cutting the final brace.
const std::string BASE = entry_with(R"({"kind":"session_end"})");

// One table row: a name printed on failure, the exact line given to the reader, and whether it
// must parse.
struct Case {
    const char* name;
    std::string line;
    bool readable;
};

// Checks only acceptance or rejection, case by case. Unknown members of the entry are checked for
// syntax only: depth, surrogates and number range go unchecked there, unlike unknown members of an
// event. Repeated known keys fail even with equal values, while repeated unknown keys pass.
TEST(AuditReader, WhatReadsAndWhatDoesNot) {
    const Case cases[] = {
        // Framing.
        {"base entry", BASE, true},
        {"empty text", "", false},
        {"only spaces", "   ", false},
        {"trailing JSON white space", BASE + " \t\r", true},
        {"leading JSON white space", " \t\r\n" + BASE, true},
        {"white space between tokens", "{ \"sequence\" :\n1 ,\"timestamp_unix_ms\":2,\"event\":{\"kind\":\"session_end\"},"
                                       "\"prev_hash\":\"p\",\"hash\":\"h\",\"signature\":\"s\" }", true},
        {"second object after the entry", BASE + "{}", false},
        {"comma after the entry", BASE + ",", false},
        {"form feed after the entry", BASE + "\f", false},
        {"no-break space after the entry", BASE + "\xc2\xa0", false},
        {"byte-order mark before the entry", "\xef\xbb\xbf" + BASE, false},
        {"truncated entry then a complete one", BASE.substr(0, 40) + BASE, false},
        {"truncated entry", BASE.substr(0, BASE.size() - 1), false},
        {"trailing comma in the entry", BASE.substr(0, BASE.size() - 1) + ",}", false},
        {"comment", "/*c*/" + BASE, false},
        {"single-quoted string", seq("1").replace(seq("1").find("\"p\""), 3, "'p'"), false},
        {"plus sign", seq("+1"), false},
        {"leading zero", seq("01"), false},
        {"raw tab inside a string", entry_with(R"({"kind":"file_opened","path":"a	b","sha256_hex":"s"})"), false},
        {"escaped tab inside a string", entry_with(R"({"kind":"file_opened","path":"a\tb","sha256_hex":"s"})"), true},
        {"unknown escape", entry_with(R"({"kind":"file_opened","path":"a\xb","sha256_hex":"s"})"), false},
        {"short \\u escape", entry_with(R"({"kind":"file_opened","path":"\u12","sha256_hex":"s"})"), false},
        {"paired surrogates", entry_with(R"({"kind":"file_opened","path":"\ud83d\ude00","sha256_hex":"s"})"), true},
        {"lone high surrogate", entry_with(R"({"kind":"file_opened","path":"\ud800","sha256_hex":"s"})"), false},
        {"lone low surrogate", entry_with(R"({"kind":"file_opened","path":"\udc00x","sha256_hex":"s"})"), false},
        {"high surrogate then a letter", entry_with(R"({"kind":"file_opened","path":"\ud800\u0041","sha256_hex":"s"})"),
         false},
        {"invalid UTF-8 in a string", entry_with("{\"kind\":\"file_opened\",\"path\":\"\xff\",\"sha256_hex\":\"s\"}"),
         false},
        {"non-ASCII outside strings", BASE.substr(0, BASE.size() - 1) + "\xc3\xa9}", false},
        {"lone surrogate in an unknown entry member", R"({"x":"\ud800",)" + BASE.substr(1), true},
        {"lone surrogate in an unknown event member",
         entry_with(R"({"kind":"session_end","x":"\ud800"})"), false},
        {"huge number in an unknown entry member", R"({"x":1e999,)" + BASE.substr(1), true},
        {"huge number in an unknown event member", entry_with(R"({"kind":"session_end","x":-1e999})"), false},
        {"long integer in an unknown event member", entry_with(R"({"kind":"session_end","x":)" +
                                                               std::string(300, '9') + "}"),
         true},
        {"bad syntax in an unknown entry member", R"({"x":[1,],)" + BASE.substr(1), false},
        {"unquoted key in an unknown entry member", R"({"x":{a:1},)" + BASE.substr(1), false},
        {"NaN in an unknown entry member", R"({"x":NaN,)" + BASE.substr(1), false},
        // Depth.
        {"125 nested arrays in an event member", entry_with(R"({"kind":"session_end","x":)" + nested(125) + "}"), true},
        {"126 nested arrays in an event member", entry_with(R"({"kind":"session_end","x":)" + nested(126) + "}"), false},
        {"124 nested arrays in a record member",
         start(R"("product_id":"p","version":"v","operator":{"x":)" + nested(124) +
               R"(,"username":"a","host":"h","os":"o"})"),
         true},
        {"125 nested arrays in a record member",
         start(R"("product_id":"p","version":"v","operator":{"x":)" + nested(125) +
               R"(,"username":"a","host":"h","os":"o"})"),
         false},
        {"deep unknown member of the entry", R"({"x":)" + nested(100000) + "," + BASE.substr(1), true},
        {"deep unbalanced unknown member of the entry", R"({"x":)" + std::string(100000, '[') + "," + BASE.substr(1),
         false},
        // The entry.
        {"unknown entry key", R"({"zzz":{"a":[1,2]},)" + BASE.substr(1), true},
        {"unknown entry key twice", R"({"zzz":1,"zzz":2,)" + BASE.substr(1), true},
        {"sequence twice with equal values", R"({"sequence":1,)" + BASE.substr(1), false},
        {"signature twice", BASE.substr(0, BASE.size() - 1) + R"(,"signature":"s"})", false},
        {"missing signature", R"({"sequence":1,"timestamp_unix_ms":2,"event":{"kind":"session_end"},"prev_hash":"p",)"
                              R"("hash":"h"})",
         false},
        {"keys in another order", R"({"signature":"","hash":"","event":["session_end"],"prev_hash":"",)"
                                  R"("timestamp_unix_ms":0,"sequence":0})",
         true},
        {"array form with six elements", R"([1,2,{"kind":"session_end"},"p","h","s"])", true},
        {"array form with five elements", R"([1,2,{"kind":"session_end"},"p","h"])", false},
        {"array form with seven elements", R"([1,2,{"kind":"session_end"},"p","h","s","x"])", false},
        {"entry that is a string", R"("entry")", false},
        {"event that is a string", entry_with(R"("session_end")"), false},
        {"event that is a number", entry_with("14"), false},
        {"event that is true", entry_with("true"), false},
        {"event that is null", entry_with("null"), false},
        {"hashes of any text", R"({"sequence":1,"timestamp_unix_ms":2,"event":{"kind":"session_end"},)"
                               R"("prev_hash":"","hash":"not hex at all \u00e9","signature":"\n"})",
         true},
        {"signature null", R"({"sequence":1,"timestamp_unix_ms":2,"event":{"kind":"session_end"},"prev_hash":"p",)"
                           R"("hash":"h","signature":null})",
         false},
        {"hash that is a number", R"({"sequence":1,"timestamp_unix_ms":2,"event":{"kind":"session_end"},)"
                                  R"("prev_hash":"p","hash":5,"signature":"s"})",
         false},
        {"escaped entry key", R"({"\u0073equence":1,"timestamp_unix_ms":2,"event":{"kind":"session_end"},)"
                              R"("prev_hash":"p","hash":"h","signature":"s"})",
         true},
        // Unsigned and signed 64-bit.
        {"sequence 0", seq("0"), true},
        {"sequence 2^64-1", seq("18446744073709551615"), true},
        {"sequence 2^64", seq("18446744073709551616"), false},
        {"sequence far above 2^64", seq("184467440737095516150"), false},
        {"sequence 1.0", seq("1.0"), false},
        {"sequence 1e3", seq("1e3"), false},
        {"sequence 1E3", seq("1E3"), false},
        {"sequence -1", seq("-1"), false},
        {"sequence -0", seq("-0"), false},
        {"sequence as a string", seq("\"5\""), false},
        {"sequence null", seq("null"), false},
        {"timestamp -1", stamp("-1"), true},
        {"timestamp -2^63", stamp("-9223372036854775808"), true},
        {"timestamp 2^63-1", stamp("9223372036854775807"), true},
        {"timestamp 2^63", stamp("9223372036854775808"), false},
        {"timestamp below -2^63", stamp("-9223372036854775809"), false},
        {"timestamp -0", stamp("-0"), false},
        {"timestamp 2.5", stamp("2.5"), false},
        // Unsigned and signed 32-bit.
        {"file_count 2^32-1", entry_with(R"({"kind":"folder_opened","path":"d","file_count":4294967295})"), true},
        {"file_count 2^32", entry_with(R"({"kind":"folder_opened","path":"d","file_count":4294967296})"), false},
        {"file_count -0", entry_with(R"({"kind":"folder_opened","path":"d","file_count":-0})"), false},
        {"rotate_degrees -2^31", page("1", preproc_with("rotate_degrees", "-2147483648")), true},
        {"rotate_degrees 2^31", page("1", preproc_with("rotate_degrees", "2147483648")), false},
        {"rotate_degrees below -2^31", page("1", preproc_with("rotate_degrees", "-2147483649")), false},
        {"rotate_degrees -0", page("1", preproc_with("rotate_degrees", "-0")), false},
        {"rotate_degrees -90", page("1", preproc_with("auto_rotate_degrees", "-90")), true},
        {"rotate_degrees 9e1", page("1", preproc_with("rotate_degrees", "9e1")), false},
        // Floats.
        {"float written as an integer", page("80"), true},
        {"float beyond single precision", page("1e39"), true},
        {"float beyond double precision", page("1e400"), false},
        {"float below double precision", page("1e-400"), true},
        {"float -0", page("-0"), true},
        {"float null, the written form of a value that is not finite", page("null"), true},
        {"float null in a record", page("1", preproc_with("deskew_degrees_applied", "null")), true},
        {"float NaN", page("NaN"), false},
        {"float as a string", page("\"80\""), false},
        {"float with a bare point", page("80."), false},
        {"float with a bare exponent", page("8e"), false},
        {"float Infinity", page("Infinity"), false},
        {"float in a record written with an exponent", page("1", preproc_with("low_conf_threshold", "6E+1")), true},
        // Booleans.
        {"binarize 1", page("1", preproc_with("binarize", "1")), false},
        {"binarize as a string", page("1", preproc_with("binarize", "\"true\"")), false},
        {"binarize null", page("1", preproc_with("binarize", "null")), false},
        {"binarize True", page("1", preproc_with("binarize", "True")), false},
        // Kinds.
        {"session_end with further members", entry_with(R"({"kind":"session_end","a":1,"b":[{}]})"), true},
        {"session_end array", entry_with(R"(["session_end"])"), true},
        {"session_end array with an element", entry_with(R"(["session_end",1])"), false},
        {"empty event array", entry_with("[]"), false},
        {"empty event object", entry_with("{}"), false},
        {"kind in other letter case", entry_with(R"({"kind":"Session_End"})"), false},
        {"kind spelled with a hyphen", entry_with(R"({"kind":"session-end"})"), false},
        {"kind that is a number", entry_with(R"({"kind":14})"), false},
        {"kind null", entry_with(R"({"kind":null})"), false},
        {"kind array tag that is a number", entry_with(R"([14])"), false},
        {"kind as the last member", entry_with(R"({"path":"d","file_count":3,"kind":"folder_opened"})"), true},
        {"two kinds with equal values", entry_with(R"({"kind":"session_end","kind":"session_end"})"), false},
        {"no kind", entry_with(R"({"path":"d","file_count":3})"), false},
        {"kind key written with escapes", entry_with(R"({"\u006bind":"session_end"})"), true},
        {"kind value written with escapes", entry_with(R"({"kind":"session\u005fend"})"), true},
        {"field key written with escapes", entry_with(R"({"kind":"folder_opened","\u0070ath":"d","file_count":3})"),
         true},
        {"event field twice", entry_with(R"({"kind":"folder_opened","path":"d","path":"d","file_count":3})"), false},
        {"event field twice through an escape",
         entry_with(R"({"kind":"folder_opened","path":"d","p\u0061th":"d","file_count":3})"), false},
        {"unknown event key twice", entry_with(R"({"kind":"folder_opened","x":1,"path":"d","x":1,"file_count":3})"),
         true},
        {"missing event field", entry_with(R"({"kind":"folder_opened","path":"d"})"), false},
        {"text field null", entry_with(R"({"kind":"folder_opened","path":null,"file_count":3})"), false},
        {"event array with its fields", entry_with(R"(["file_opened","p","s"])"), true},
        {"event array with too few fields", entry_with(R"(["file_opened","p"])"), false},
        {"event array with too many fields", entry_with(R"(["file_opened","p","s","x"])"), false},
        {"session_start complete", start(R"("product_id":"p","version":"v","operator":)" + OP + R"(,"engine":)" + ENG),
         true},
        {"session_start without engine", start(R"("product_id":"p","version":"v","operator":)" + OP), true},
        {"session_start with engine null", start(R"("product_id":"p","version":"v","operator":)" + OP +
                                                 R"(,"engine":null)"),
         true},
        {"session_start with engine of another type", start(R"("product_id":"p","version":"v","operator":)" + OP +
                                                            R"(,"engine":"T")"),
         false},
        {"session_start without operator", start(R"("product_id":"p","version":"v","engine":null)"), false},
        {"session_start with version null", start(R"("product_id":"p","version":null,"operator":)" + OP), false},
        {"session_start engine twice, both null",
         start(R"("product_id":"p","version":"v","operator":)" + OP + R"(,"engine":null,"engine":null)"), false},
        {"operator without optional fields",
         start(R"("product_id":"p","version":"v","operator":{"username":"a","host":"h","os":"o"})"), true},
        {"operator without host", start(R"("product_id":"p","version":"v","operator":{"username":"a","os":"o"})"),
         false},
        {"operator with user_domain twice",
         start(R"("product_id":"p","version":"v","operator":{"username":"a","host":"h","os":"o","user_domain":null,)"
               R"("user_domain":null})"),
         false},
        {"operator with an unknown key twice",
         start(R"("product_id":"p","version":"v","operator":{"q":1,"username":"a","host":"h","os":"o","q":1})"),
         true},
        {"operator as an array",
         start(R"("product_id":"p","version":"v","operator":["a",null,"h","o","de"])"), true},
        {"operator as a short array", start(R"("product_id":"p","version":"v","operator":["a",null,"h","o"])"), false},
        {"operator as a string", start(R"("product_id":"p","version":"v","operator":"a")"), false},
        {"engine as an array", start(R"("product_id":"p","version":"v","operator":)" + OP +
                                     R"(,"engine":["T","5","/t","",1])"),
         true},
        {"engine without language_count",
         start(R"("product_id":"p","version":"v","operator":)" + OP +
               R"(,"engine":{"name":"T","version":"5","exe_path":"/t","exe_sha256_hex":""})"),
         false},
        {"whole event as an array", entry_with(R"(["session_start","p","v",["a",null,"h","o",null],null])"), true},
        {"preproc as an array", page("1", PRE_ARRAY), true},
        {"preproc as a short array", page("1", PRE_ARRAY.substr(0, PRE_ARRAY.size() - 4) + "]"), false},
        {"preproc with an unknown key", page("1", "{\"extra\":[true]," + PRE.substr(1)), true},
        {"preproc missing a field", page("1", preproc_with("dpi", "1,\"x\":1").replace(PRE.find("\"dpi\""), 4,
                                                                                       "\"dpx")),
         false},
        {"page_ocr_complete without page_index",
         entry_with(R"({"kind":"page_ocr_complete","path":"f","source_sha256_hex":"s","elapsed_ms":5,)"
                    R"("mean_confidence":1,"line_count":1,"low_confidence_word_count":0,"preproc":)" + PRE + "}"),
         false},
        {"page_ocr_complete with page_index null", page("1", PRE, "null"), false},
        {"embedded object without page_index",
         entry_with(R"({"kind":"embedded_object_extracted","parent_path":"f","parent_sha256_hex":"s",)"
                    R"("child_kind":"attachment","child_sha256_hex":"c","child_size_bytes":3,"sequence_in_parent":0})"),
         true},
        {"embedded object with page_index null",
         entry_with(R"({"kind":"embedded_object_extracted","parent_path":"f","parent_sha256_hex":"s",)"
                    R"("child_kind":"image","child_sha256_hex":"c","child_size_bytes":3,"page_index":null,)"
                    R"("sequence_in_parent":0})"),
         true},
        {"embedded object with page_index as a string",
         entry_with(R"({"kind":"embedded_object_extracted","parent_path":"f","parent_sha256_hex":"s",)"
                    R"("child_kind":"image","child_sha256_hex":"c","child_size_bytes":3,"page_index":"1",)"
                    R"("sequence_in_parent":0})"),
         false},
        {"export without source",
         entry_with(R"({"kind":"export_written","format":"txt","target_path":"t","target_sha256_hex":"x",)"
                    R"("target_size_bytes":1,"page_count":1})"),
         true},
        {"export with a numeric source",
         entry_with(R"({"kind":"export_written","format":"txt","target_path":"t","target_sha256_hex":"x",)"
                    R"("target_size_bytes":1,"page_count":1,"source_path":7})"),
         false},
    };
    // Runs every case without stopping, because EXPECT rather than ASSERT lets all mismatches be
    // reported in one run.
    for (const auto& c : cases) {
        const auto r = audit_log::parse_entry(c.line);
        // The reader's full error text is added only when parsing failed, since error() is read
        // only when r holds no value.
        EXPECT_EQ(r.has_value(), c.readable) << c.name << (r ? std::string() : ": " + r.error().full());
    }
}

// Goes past acceptance: the decoded numbers, strings and optional parts must match exactly,
// including range edges and the sign of zero.
TEST(AuditReader, ValuesReadExactly) {
    // 2^64-1 must come back as the exact unsigned maximum, so the integer is read without rounding
    // through a floating type.
    auto e = audit_log::parse_entry(seq("18446744073709551615"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sequence, std::numeric_limits<uint64_t>::max());
    // The signed minimum -2^63 must be exact; its magnitude alone does not fit in int64_t.
    e = audit_log::parse_entry(stamp("-9223372036854775808"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->timestamp_unix_ms, std::numeric_limits<int64_t>::min());

    // mean_confidence is a float, and the text reads as a double first. 1e39 is finite as a double
    // but becomes plus or minus infinity as a float, and 1e-400 underflows to zero. 3.4028235e38
    // lands exactly on the float maximum.
    const struct {
        std::string text;
        float value;
    } floats[] = {{"80", 80.0f}, {"1e39", std::numeric_limits<float>::infinity()},
                  {"-1e39", -std::numeric_limits<float>::infinity()}, {"0.1", 0.1f}, {"1e-400", 0.0f},
                  {"87.5", 87.5f}, {"3.4028235e38", std::numeric_limits<float>::max()}};
    for (const auto& f : floats) {
        e = audit_log::parse_entry(page(f.text));
        ASSERT_TRUE(e) << f.text;
        EXPECT_EQ(std::get<AuditEvent::PageOcrComplete>(e->event.value).mean_confidence, f.value) << f.text;
    }
    // Negative zero compares equal to zero, so signbit is the only way to prove the sign survives
    // reading.
    e = audit_log::parse_entry(page("-0"));
    ASSERT_TRUE(e);
    EXPECT_TRUE(std::signbit(std::get<AuditEvent::PageOcrComplete>(e->event.value).mean_confidence));

    e = audit_log::parse_entry(
        entry_with(R"({"kind":"file_opened","path":"\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t\u0000","sha256_hex":"s"})"));
    ASSERT_TRUE(e);
    // The length is given explicitly because the expected text holds a NUL, which would otherwise
    // end the literal early.
    EXPECT_EQ(std::get<AuditEvent::FileOpened>(e->event.value).path,
              std::string("\xc3\xa9\xf0\x9f\x98\x80/\"\\\b\f\n\r\t\0", 15));

    // The operator in array form takes its fields by position: username, user_domain, host, os,
    // locale. An absent engine member leaves the optional empty.
    e = audit_log::parse_entry(start(R"("product_id":"p","version":"v","operator":["a",null,"h","o","de"])"));
    ASSERT_TRUE(e);
    const auto& s = std::get<AuditEvent::SessionStart>(e->event.value);
    EXPECT_EQ(s.operator_, (OperatorIdentity{"a", std::nullopt, "h", "o", "de"}));
    EXPECT_FALSE(s.engine);

    // Array form of the whole entry, read by position: sequence, timestamp, event, prev_hash,
    // hash, signature.
    e = audit_log::parse_entry(R"([1,2,{"kind":"session_end"},"p","h","s"])");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->prev_hash, "p");
    EXPECT_EQ(e->hash, "h");
    EXPECT_EQ(e->signature, "s");
}

// Round trip: every event kind, written by entry_line and read back by parse_entry, must equal the
// original entry in every field.
TEST(AuditReader, EveryWrittenKindReadsBack) {
    // Preproc values picked at edges: a negative rotation, a tiny float, the lowest finite float,
    // and a path with a backslash, quotes and an ESC control byte, each of which the writer must
    // escape.
    PreprocConfig pre;
    pre.languages = "eng";
    pre.rotate_degrees = -90;
    pre.low_conf_threshold = 0.1f;
    pre.upscale_factor_applied = 1e-7f;
    pre.deskew_degrees_applied = -3.4028235e38f;
    pre.user_patterns_path = "C:\\p \"q\"\x1b";
    // Covers each kind with its optional fields both present and absent, plus the unsigned 64-bit
    // and 32-bit maxima and a float (1e13) that a 32-bit integer cannot hold.
    const AuditEvent events[] = {
        AuditEvent::SessionStart{"torvanel-ocr", "0.1.0", OperatorIdentity{"u", "d", "h", "linux x86_64", "C"},
                                 EngineIdentity{"T", "5", "/t", "ab", 3}},
        AuditEvent::SessionStart{"torvanel-ocr", "0.1.0", OperatorIdentity{"u", std::nullopt, "h", "o", std::nullopt},
                                 std::nullopt},
        AuditEvent::EvidenceVerified{"/a", "b", 18446744073709551615ull, "image"},
        AuditEvent::FileOpened{"/a\xc3\xa9", "b"},
        AuditEvent::FolderOpened{"/d", 4294967295u},
        AuditEvent::PageOcrComplete{"/a", "b", 1, 2, 1e13f, 3, 4, pre},
        AuditEvent::BatchStarted{"/d", 2, "eng+deu"},
        AuditEvent::BatchCompleted{"/d", 1, 1, 5, 99},
        AuditEvent::EmbeddedObjectExtracted{"/a", "b", "image", "c", 5, 0u, 2},
        AuditEvent::EmbeddedObjectExtracted{"/a", "b", "attachment", "c", 5, std::nullopt, 3},
        AuditEvent::TextLayerExtracted{"/a", "b", 0, 10, 1},
        AuditEvent::TableExtracted{"/a", "b", 0, "t", 2, 2},
        AuditEvent::ExportWritten{"json", "/o", "x", 1, 1, "/a", "b"},
        AuditEvent::ExportWritten{"csv", "/o", "x", 1, 0, std::nullopt, std::nullopt},
        AuditEvent::LanguagePackInstalled{"deu", "best", 7, "s", "https://h/p"},
        AuditEvent::LanguagePackRemoved{"deu"},
        AuditEvent::LanguagePackDownloadRejected{"deu", "fast", "digest mismatch"},
        AuditEvent::SessionEnd{},
    };
    for (const auto& ev : events) {
        // Sequence 42, a negative timestamp and a 64-character prev_hash, shared by every event,
        // so only the event changes from one pass to the next.
        AuditEntry entry{42, -1, ev, std::string(64, '0'), "hash", "sig"};
        std::string line = audit_log::entry_line(entry).value();
        // Each written line ends in a newline, which is stripped before reading back. ASSERT stops
        // here so pop_back never runs on an unexpected line.
        ASSERT_EQ(line.back(), '\n');
        line.pop_back();
        const auto back = audit_log::parse_entry(line);
        ASSERT_TRUE(back) << line << ": " << back.error().full();
        // Compares whole entries, so any field lost or changed on the way out or back in fails
        // with the written line shown.
        EXPECT_EQ(*back, entry) << line;
    }
}

}  // namespace
