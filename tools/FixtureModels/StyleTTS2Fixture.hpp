#pragma once

#include "tools/FixtureModels/ModelBuilder.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

/// A StyleTTS2 model set that renders symbols as tones, in the repository's
/// layout: the eight default stages and the three bucket pairs, with the
/// voice's file names, input and output names and shapes.
///
/// - Tokens travel as rows (tone in kHz, sounding, id, 1): the text encoder
///   gives them for the real tokens, BERT for its padded axis (zero rows
///   where the mask is 0), as "bert_dur" [1, T, 4] and "d_en" [1, 4, T].
///   A symbol sounds when the Kokoro English fixture sounds it: the
///   recogniser's word i is the IPA letter i of the table (ids 69...).
/// - The reference encoder: style value v = 0.5 + 0.25 x the mean level of
///   mel band v % 80. The sampler: 0.8 + 0.01 x its first noise vector (its
///   noise changes the level a little, never the tones).
/// - The duration predictor gives every real token `framesPerToken` frames
///   (ten confident classes); so a symbol lasts 0.25 s, the blank is as long
///   a gap.
/// - F0 and harmonic source: each frame's tone (a sine whose phase runs on
///   from frame to frame), gated by "sounding", times s128[0]; decoder pre:
///   512 channels of n_pred x ref128[0] per half frame; decoder upsample:
///   the source times that gain. The level is ref128[0] x s128[0], so alpha
///   and beta are audible.
namespace fixtures::styletts2 {

inline constexpr int sampleRate = 24000;
inline constexpr int samplesPerFrame = 600;
inline constexpr int framesPerToken = 10;
inline constexpr float predictedLevel = 0.8f;
inline constexpr float samplerNoiseScale = 0.01f;

/// The tone of a symbol id in Hz (0: silent).
double toneOf(int32_t id);

/// The BERT model of a token axis (57 for the default file).
ModelBuilder bertModel(int tokens);
/// The fused diffusion sampler of a token axis.
ModelBuilder samplerModel(int tokens);
ModelBuilder textEncoderModel();
ModelBuilder refEncoderModel();
ModelBuilder durationPredictorModel();
ModelBuilder f0nHarSourceModel();
ModelBuilder decoderPreModel();
ModelBuilder decoderUpsampleModel();

/// Writes the eight default bundles and the six bucket bundles into
/// `folder` (the StyleTTS2 folder of a models root, or the repository's
/// "iteration_3/compiled" folder as the hub serves it).
void writeModelSet(const std::filesystem::path& folder);

/// `fixture-models styletts2 <models-root>`: the set into <root>/styletts2
/// and the English front end's assets into <root>/kokoro; absent for other
/// commands.
std::optional<int> runCommand(const std::vector<std::string>& args);

}  // namespace fixtures::styletts2
