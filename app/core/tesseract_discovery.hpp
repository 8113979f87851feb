#pragma once
// Finding the engine: its candidates, its version, languages and model folder, and the run's one model folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/engine.hpp"

namespace tesseract_subprocess {

// The first working engine among TESSERACT_PATH, the Program Files folders,
// the program's own folder and "tesseract" on the executable search path.
std::optional<EngineDescriptor> discover();

// The run's one model folder, set once after discovery: the engine's own
// when this user can write there, else the engine copy's folder under the
// configuration folder (tesseract_bundle::link_engine_copy), which then
// replaces `tessdata` in the descriptor and in its engine, so recognition
// and orientation runs read it. On failure the descriptor stays as it was.
void settle_model_folder(EngineDescriptor& engine);

// The version from the engine's --version text: the second word of the first
// line without leading "v"s (the whole word when it is nothing else), else
// "unknown". Never empty.
std::string version_from_output(std::string_view text);

// Language codes from the engine's --list-langs text, without repeats.
std::vector<std::string> languages_from_output(std::string_view text);

// The folder named in a heading line `List of available languages in "DIR/" (N):`.
std::optional<std::filesystem::path> tessdata_from_list_heading(std::string_view text);

}  // namespace tesseract_subprocess
