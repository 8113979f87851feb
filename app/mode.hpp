#pragma once
// The view shown in the central panel.

#include <cstdint>
#include <optional>
#include <string_view>

enum class Mode : std::uint8_t { Home = 0, Document = 1, Batch = 2, Export = 3 };

namespace mode {

// "Home", "Document", "Batch", "Export".
std::string_view label(Mode m);
// One byte: the mode's number, 4 for none.
std::uint8_t to_byte(std::optional<Mode> m);
std::optional<Mode> from_byte(std::uint8_t b);

}  // namespace mode
