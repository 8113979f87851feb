// Fuzzes the audit line reader: it must never crash, and whatever it reads
// must write back to a line that reads the same again.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/audit/audit_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto entry = audit_log::parse_entry(text);
    if (!entry) return 0;
    auto line = audit_log::entry_line(*entry);
    if (!line) std::abort();  // a read entry holds valid UTF-8 only
    line->pop_back();
    // Every line the writer writes reads back, a non-finite float too.
    auto again = audit_log::parse_entry(*line);
    if (!again) std::abort();
    auto line2 = audit_log::entry_line(*again);
    if (!line2 || *line2 != *line + "\n") std::abort();
    return 0;
}
