#pragma once

namespace sonavek {

/// Where the PocketTTS models run: on the GPU, on the Neural Engine, or on the
/// Neural Engine with the single stateful model.
enum class PocketTtsModelPlacement { gpu, ane, aneState };

}  // namespace sonavek
