#pragma once

#include <optional>
#include <string_view>

namespace sonavek {

/// Where the PocketTTS models run: on the GPU, on the Neural Engine, or on the
/// Neural Engine with the single stateful model.
enum class PocketTtsModelPlacement { gpu, ane, aneState };

/// "gpu", "ane" or "ane-state".
std::string_view rawValue(PocketTtsModelPlacement placement);
/// The placement whose raw value is exactly `raw`.
std::optional<PocketTtsModelPlacement> pocketTtsModelPlacement(std::string_view raw);

}  // namespace sonavek
