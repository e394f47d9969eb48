#pragma once

#include "tools/FixtureModels/ModelBuilder.hpp"

#include <filesystem>
#include <set>
#include <string>

/// Parakeet Unified models for the tone language of the Parakeet fixture:
/// the decoder (prediction network) and the single-step joint decision.
///
/// - Decoder ("parakeet_unified_decoder"): "targets" int32 [1, 1],
///   "target_length" int32 [1], "h_in", "c_in" float32 [2, 1, 640] →
///   "decoder" [1, 640, 1] (dimension 1 + w: how often word w has been fed,
///   the token fed now included), "h_out" (layer 0: the token fed, one-hot),
///   "c_out" (layer 0: the counts).
/// - Joint ("parakeet_unified_joint_decision_single_step"): "encoder_step"
///   [1, 1024, 1] (dimension 1 + w: how many bursts of word w have begun),
///   "decoder_step" [1, 640, 1] → "token_id" int32 [1, 1, 1], "token_prob"
///   float32 [1, 1, 1]: a word whose bursts outnumber the times it was fed
///   (the lowest such word), else the blank (1024); the probability is the
///   soft-max maximum of the scores (a due word 20, the blank 10).
namespace fixtures::unified {

inline constexpr int blankId = 1024;
inline constexpr int encoderHidden = 1024;
inline constexpr int decoderHidden = 640;
inline constexpr int decoderLayers = 2;

/// Token id of tone word i (`fixtures::parakeet::toneWords()`).
int wordTokenId(size_t wordIndex);

/// Variations for decoder tests.
struct JointVariant {
  /// The blank is never chosen: with nothing due, word 0 is.
  bool neverBlank = false;
  std::set<std::string> omitOutputs;
};

ModelBuilder decoderModel();
ModelBuilder jointModel(const JointVariant& variant = {});
std::string vocabularyJson();

}  // namespace fixtures::unified
