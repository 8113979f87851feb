#pragma once
// What the metadata and embedded-object readers share besides the public pdf_objects.hpp.

#include <string>

namespace pdf_objects::detail {

// A PDF name as text, without its leading slash.
std::string name_text(const std::string& name);

}  // namespace pdf_objects::detail
