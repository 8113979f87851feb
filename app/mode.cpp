// The modes' names and their one-byte form.
#include "app/mode.hpp"

namespace mode {

std::string_view label(Mode m) {
    switch (m) {
        case Mode::Home: return "Home";
        case Mode::Document: return "Document";
        case Mode::Batch: return "Batch";
        case Mode::Export: return "Export";
    }
    // Reached only for a value outside the four enumerators.
    return "Home";
}

// 4 stands for no mode.
std::uint8_t to_byte(std::optional<Mode> m) { return m ? static_cast<std::uint8_t>(*m) : 4; }

std::optional<Mode> from_byte(std::uint8_t b) {
    // Every byte above 3, including 4, reads back as no mode, so to_byte and from_byte round-trip.
    if (b > 3) return std::nullopt;
    return static_cast<Mode>(b);
}

}  // namespace mode
