#pragma once

#include "tools/FixtureModels/ModelBuilder.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

/// A Parakeet Unified model set for the tone language of the Parakeet
/// fixture: offline and streaming encoders, the decoder (prediction
/// network), the single-step joint decision, "vocab.json" and
/// "metadata.json".
///
/// - Encoders: "mel" float32 [1, 128, F] (the recogniser's per-band
///   normalised log-mel of one window), "mel_length" int32 [1] → "encoder"
///   float32 [1, 1024, T] and "encoder_length" int32 [1], T = ceil(F / 8)
///   (80 ms frames), encoder_length = ceil(mel_length / 8). Encoder frame j
///   averages the normalised mel of its 8 mel frames in each word's band; the
///   word sounds there when that mean is at least `soundingThreshold`. A
///   burst begins where the word sounds and did not on the frame before (in
///   front of the window counts as silent); dimension 1 + w gives word w's
///   run by frame j: how many of its bursts have begun since a burst of
///   another word began, within the window. A run, not a count since the
///   window began, is what a decoder state carried from window to window can
///   be compared with: a window sees the whole of every run that ends in it
///   (runs shorter than its left context), not every earlier burst.
/// - Decoder ("parakeet_unified_decoder"): "targets" int32 [1, 1],
///   "target_length" int32 [1], "h_in", "c_in" float32 [2, 1, 640] →
///   "decoder" [1, 640, 1] (dimension 1 + w: the run of word w fed, that is
///   how many times in a row it was fed, the token fed now included; 0 for
///   every other word), "h_out" (layer 0: the token fed, one-hot), "c_out"
///   (layer 0: the runs).
/// - Joint ("parakeet_unified_joint_decision_single_step"): "encoder_step"
///   [1, 1024, 1], "decoder_step" [1, 640, 1] → "token_id" int32 [1, 1, 1],
///   "token_prob" float32 [1, 1, 1]: a word whose run in the audio exceeds
///   its run fed (the lowest such word), else the blank (1024); the
///   probability is the soft-max maximum of the scores (a due word 20, the
///   blank 10).
///
/// Per-band normalisation takes away every band's level: a band that only
/// picks up the leakage of another word's tone (or that sees one word
/// alone) has the same normalised shape as the word's own band. The Unified
/// rendering (`renderWords` here) therefore lays a quiet hum at every word's
/// tone under the words, 20 dB below a burst, which dips by 20 dB on every
/// eighth encoder frame: every band varies by the dips, which leakage barely
/// moves, so a band without its own word reads at most about +0.4 after
/// normalisation, while a burst reads about +1 or more as long as its word
/// sounds in less than about half of a window.
namespace fixtures::unified {

inline constexpr int blankId = 1024;
inline constexpr int encoderHidden = 1024;
inline constexpr int decoderHidden = 640;
inline constexpr int decoderLayers = 2;
inline constexpr int melBands = 128;
/// Mean normalised mel (over an encoder frame) at which a word sounds.
inline constexpr float soundingThreshold = 0.75f;
/// Hum under the words: amplitude (a burst's is 0.5), its gain on a dip, and
/// the period of the dips in encoder frames (a dip on frames 0, 8, 16, ...).
inline constexpr double humAmplitude = 0.05;
inline constexpr double humDipGain = 0.1;
inline constexpr int humDipPeriod = 8;

/// The streaming geometries of the set: 70_13_13, 70_7_7, 70_2_2, 70_7_1.
struct StreamingGeometry {
  int left, chunk, right;
  std::string suffix() const;
  /// Samples of one window: (left + chunk + right) × 1280.
  int windowSamples() const { return (left + chunk + right) * 1280; }
};
const std::vector<StreamingGeometry>& streamingGeometries();

/// Token id of tone word i (`fixtures::parakeet::toneWords()`).
int wordTokenId(size_t wordIndex);

/// Variations for decoder tests.
struct JointVariant {
  /// The blank is never chosen: with nothing due, word 0 is.
  bool neverBlank = false;
  std::set<std::string> omitOutputs;
};

/// An encoder for windows of `windowSamples` samples (F = windowSamples /
/// 160 + 1 mel frames), under the model name `name`.
ModelBuilder encoderModel(const std::string& name, int windowSamples);
ModelBuilder decoderModel();
ModelBuilder jointModel(const JointVariant& variant = {});
std::string vocabularyJson();
std::string metadataJson();

/// What `writeModelSet` leaves out or changes, for tests.
struct SetOptions {
  JointVariant joint;
  std::set<std::string> omitFiles;
};
/// Writes the whole set into `folder`: the offline encoders of both
/// precisions, the streaming encoders of the four geometries in both
/// precisions, decoder, joint, "vocab.json", "metadata.json".
void writeModelSet(const std::filesystem::path& folder, const SetOptions& options = {});

/// 16 kHz samples of a word sequence: `fixtures::parakeet::renderWords` with
/// the hum laid under it (the same length, the bursts where they are there).
std::vector<float> renderWords(const std::vector<std::string>& words);

/// `unified <folder>` and `unified-render <out.wav> <word>...`; absent when
/// `args` is no Unified command.
std::optional<int> runCommand(const std::vector<std::string>& args);

}  // namespace fixtures::unified
