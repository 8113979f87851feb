// libFuzzer target: the record of installed language packs. What it reads
// renders to a text that reads back as the same record.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/packs/language_pack.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto record = InstalledSidecar::parse(text);
    if (!record) return 0;
    const std::string rendered = record->render();
    auto again = InstalledSidecar::parse(rendered);
    if (!again || again->render() != rendered) std::abort();
    return 0;
}
