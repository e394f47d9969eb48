#pragma once

#include "tools/FixtureModels/ModelBuilder.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

/// The offline Sortformer model of the speakers family: "mel" float32
/// [1, 128, 3072] (feature-major) and "mel_length" int32 [1] in,
/// "speaker_preds" float32 [1, 384, 4] out.
///
/// - Each of the eight pitch bands of the speakers family (band k hears
///   speaker k) has a level per output frame: the log of the mean band power
///   (e^mel summed over the band's mel bins) over its 8 mel frames, frames
///   past "mel_length" silent; its probability is sigmoid(level + 6), and 0
///   for output frames past ceil(mel_length / 8).
/// - The window's four columns are the four bands of largest total
///   probability in the window, largest first (the lower band on ties). So
///   a speaker's column depends on who else talks in the window, and
///   neighbouring windows may number the same speakers differently.
namespace fixtures::sortformerOffline {

inline constexpr int bands = 8;
inline constexpr int columns = 4;
inline constexpr int windowMelFrames = 3072;
inline constexpr int windowFrames = 384;

ModelBuilder offlineModel();

/// `<folder>/v3/fp16/SortformerOffline_v2.1.mlmodelc` (or the package), as
/// the Sortformer repository lays it out; returns the model folder.
std::filesystem::path writeOfflineModel(const std::filesystem::path& folder, bool package = false);

/// For tests: each band's probability per output frame ([frame][band]) for
/// time-major mel frames of which `validMelFrames` are valid, in double.
std::vector<std::vector<double>> expectedBandProbabilities(const std::vector<float>& melTimeMajor, int validMelFrames);

/// `sortformer-offline <folder> [--package]`.
std::optional<int> runCommand(const std::vector<std::string>& args);

}  // namespace fixtures::sortformerOffline
