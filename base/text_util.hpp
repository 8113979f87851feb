#pragma once
// Small text helpers shared by every module.

#include <filesystem>
#include <string>
#include <string_view>

namespace text_util {

// UTF-8 with every invalid byte sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Length of the valid UTF-8 sequence that starts at bytes[i], or 0 when invalid.
size_t utf8_sequence_length(std::string_view bytes, size_t i);
// Appends the UTF-8 form of `cp`; a value that is not a Unicode scalar
// value (a surrogate, or above U+10FFFF) is written as U+FFFD.
void append_utf8(std::string& out, char32_t cp);
// A path in its display form.
inline std::string display(const std::filesystem::path& p) { return utf8_lossy(p.native()); }
// Trims Unicode white space of the ASCII range and the other Unicode spaces at both ends.
std::string_view trim(std::string_view s);
// Value of an environment variable when set and valid UTF-8 (empty counts).
bool env_unicode(const char* name, std::string& out);

// How the two control characters with a short JSON escape besides \t \n \r
// are written: as \b and \f, or as \u0008 and \u000c.
enum class JsonControls { short_escapes, unicode_escapes };
// Appends `text` escaped as the inside of a JSON string: quotation mark and
// backslash escaped, \t \n \r, \b \f as `controls` says, other characters
// below U+0020 as \u00xx (lower-case hex); every other byte as it is, so
// non-ASCII stays UTF-8 and invalid UTF-8 stays invalid.
void append_json_escaped(std::string& out, std::string_view text, JsonControls controls);

}  // namespace text_util
