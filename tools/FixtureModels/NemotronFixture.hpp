#pragma once

#include "tools/FixtureModels/ModelBuilder.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

/// An English Nemotron streaming model set that recognises the tone language
/// of the Parakeet fixture (`fixtures::parakeet::renderWords`), one set per
/// chunk size: "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc",
/// "joint.mlmodelc", "decoder_joint.mlmodelc", "tokenizer.json" and
/// "metadata.json".
///
/// - Encoder: "mel" float32 [1, 128, N + 9] (the 9 mel frames kept from the
///   previous chunk, then the chunk's first N), "mel_length" int32 [1],
///   "cache_channel", "cache_time" float32 and "cache_len" int32 [1] →
///   "encoded" float32 [1, D, N / 8] and the three "…_out" caches. Encoder
///   frame j reads the 8 mel frames just before the chunk's frame 8j (frame 0
///   reads the kept frames, so it covers the last 80 ms of the previous
///   chunk): a word sounds there when the mean log-mel of its tone band is
///   at least `soundingThreshold` and at least `contrastMargin` above the
///   mean of all bands (all-zero frames, as after a reset, are silent). A
///   burst begins where the word sounds and did not on the frame before; the
///   first row of the channel cache carries whether each word sounded on the
///   chunk's last frame and how many bursts of each word have begun, so
///   without the caches, or without the kept mel frames, a burst across a
///   chunk boundary is counted twice or not at all. Dimension 0 of every
///   frame is 1, dimensions 1 + w give word w's burst count.
/// - Prediction network ("decoder"): "token" int32 [1, 1], "token_length"
///   int32 [1], "h_in", "c_in" float32 [L, 1, H] → "decoder_out" [1, H, 1]
///   (dimension 1 + w: how often word w was fed, the token fed now
///   included), "h_out" (layer 0: the token fed, one-hot), "c_out" (layer 0:
///   the counts).
/// - Joint ("joint"): "encoder" [1, D, 1], "decoder" [1, H, 1] → "logits"
///   float32 [1, 1, 1, 1025]: the lowest word whose bursts outnumber the
///   times it was fed scores 20, the blank (1024) 10, every other id 0.
/// - Fused ("decoder_joint"): "token", "token_length", "h_in", "c_in",
///   "encoder" → "logits", "h_out", "c_out", the same computation.
///
/// Encoder frames are 80 ms and lag the audio by one frame: a burst
/// starting at encoder frame k (of the stream) is emitted at frame k + 1.
namespace fixtures::nemotron {

inline constexpr int melBands = 128;
inline constexpr int blankId = 1024;
inline constexpr int vocabularySize = 1024;
inline constexpr float soundingThreshold = -4.0f;
inline constexpr float contrastMargin = 6.0f;

/// Geometry and sizes of one set.
struct SetGeometry {
  int chunkMs = 2240;
  int chunkMelFrames() const { return chunkMs / 10; }
  int preEncodeCache = 9;
  int totalMelFrames() const { return chunkMelFrames() + preEncodeCache; }
  int encoderFrames() const { return chunkMelFrames() / 8; }
  int encoderDim = 64;
  int decoderHidden = 64;
  int decoderLayers = 2;
  std::vector<int64_t> cacheChannelShape{1, 2, 4, 64};
  std::vector<int64_t> cacheTimeShape{1, 2, 64, 2};
};

/// The small geometry that "metadata.json" declares for a chunk size.
SetGeometry smallGeometry(int chunkMs);
/// The recognisers' defaults (no "metadata.json"): encoder width 1024,
/// decoder 2 × 640, caches [1, 24, 70, 1024] and [1, 24, 1024, 8].
SetGeometry defaultGeometry(int chunkMs);

/// Token id of tone word i (`fixtures::parakeet::toneWords()`).
int wordTokenId(size_t wordIndex);

struct Variant {
  /// Every element of "encoded" is 0 (the load-time probe fails).
  bool zeroEncoder = false;
  /// The blank never wins: with nothing due, word 0 does.
  bool neverBlank = false;
  bool withMetadata = true;
  bool fused = true;
  std::set<std::string> omitOutputs;
};

ModelBuilder encoderModel(const SetGeometry& g, const Variant& v = {});
ModelBuilder decoderModel(const SetGeometry& g, const Variant& v = {});
ModelBuilder jointModel(const SetGeometry& g, const Variant& v = {});
ModelBuilder fusedModel(const SetGeometry& g, const Variant& v = {});
std::string tokenizerJson();
std::string metadataJson(const SetGeometry& g);

/// Writes the set of `chunkMs` into `folder`: the small geometry with its
/// "metadata.json", or, with `withMetadata` off, the default geometry
/// without one.
void writeModelSet(const std::filesystem::path& folder, int chunkMs, const Variant& v = {});

/// `nemotron <2240|1120|560> <folder> [--no-metadata] [--separate]`; absent
/// when `args` is no nemotron command.
std::optional<int> runCommand(const std::vector<std::string>& args);

}  // namespace fixtures::nemotron
