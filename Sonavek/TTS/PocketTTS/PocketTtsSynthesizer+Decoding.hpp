#pragma once

// Per frame after the flow-LM step: seeded noise, the fused flow decoder
// (transformer output and noise to a 32-float latent) and the streaming Mimi
// decoder (latent to 1920 samples at 24 kHz), with the decoder's state.

#include "Platform/ML/MultiArray.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsLayerKeys.hpp"
#include "Sonavek/TTS/PocketTTS/SeededRNG.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace platform::ml {
class Model;
}

namespace sonavek::PocketTtsSynthesizer {

/// The Mimi decoder's streaming state: each state input's current tensor.
struct MimiState {
  std::map<std::string, platform::ml::MultiArray> tensors;
};

/// The 32 noise values of one frame: Box-Muller over bounded draws of
/// `rng`, with variance `temperature` (0 gives zeros).
std::vector<float> makeNoise(float temperature, SeededRNG& rng);
/// The latent of one frame from the flow-LM transformer output.
std::vector<float> flowDecode(const platform::ml::MultiArray& transformerOut, float temperature,
                              const platform::ml::Model& model, SeededRNG& rng);
/// 1920 samples of one latent; `state` takes the decoder's next state.
std::vector<float> runMimiDecoder(const std::vector<float>& latent, MimiState& state, const platform::ml::Model& model,
                                  const PocketTtsMimiKeys& mimiKeys);
/// The initial state from "constants_bin/mimi_init_state/<input>.bin" under
/// `packFolder`; a missing file or one of another length leaves zeros.
MimiState loadMimiInitialState(const std::filesystem::path& packFolder, const PocketTtsMimiKeys& mimiKeys);
/// The first `count` values of a float32 or float16 tensor as floats.
/// Throws PocketTTSError.processingFailed for other element types or too
/// few elements.
std::vector<float> readFloatArray(const platform::ml::MultiArray& tensor, std::int64_t count);
/// A float32 [1, dim] tensor of the first `dim` values of `tensor`.
platform::ml::MultiArray reshapeToFlat(const platform::ml::MultiArray& tensor, std::int64_t dim);

}  // namespace sonavek::PocketTtsSynthesizer
