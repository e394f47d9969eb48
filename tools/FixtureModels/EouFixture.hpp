#pragma once

#include "tools/FixtureModels/ModelBuilder.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

/// An end-of-utterance streaming model set (cache-aware encoder, RNN-T
/// prediction network, joint decision, optional fused decoder and joint,
/// "vocab.json") that really recognises the tone language of the Parakeet
/// fixture (`fixtures::parakeet::renderWords`), one set per chunk size.
///
/// - Encoder ("streaming_encoder"): "audio_signal" float32 [1, 128, melFrames]
///   (the package's 128-band log-mel of one chunk), "audio_length" int32 [1],
///   "pre_cache" float32 [1, 128, preCacheSize], "cache_last_channel"
///   [17, 1, 70, 512], "cache_last_time" [17, 1, 512, 8],
///   "cache_last_channel_len" int32 [1] → "encoded_output" float32
///   [1, 512, validOutputLen + 1] and the four "new_…" caches. Encoder frame j
///   covers the mel frames of the chunk's first shift (the rest of the chunk
///   is look-ahead); a word sounds on a frame when the mean log-mel of its
///   tone band (the band of the package's filterbank that weighs its
///   frequency most) is above a threshold. Carried in the first row of the
///   channel cache: whether each word sounded on the previous frame, how many
///   bursts of each word have begun (a burst begins where the word sounds and
///   did not on the frame before, so a burst cut by a chunk boundary begins
///   once), how many silent frames followed the last speech, and whether
///   speech was heard at all. Frame dimensions 1 + w give word w's burst
///   count; dimension `eouDimension` is 1 once silence after speech has
///   lasted `eouSilenceMs`, the silent run began in an earlier chunk and the
///   chunk holds no speech (the decoder stops at the first end of utterance):
///   a model whose caches are not fed back never ends an utterance. The last
///   frame is the right context's and always predicts an end of utterance:
///   only the valid frames may be decoded.
/// - Prediction network ("decoder"): "targets" int32 [1, 1], "target_length"
///   int32 [1], "h_in", "c_in" float32 [1, 1, 640] → "decoder" [1, 640, 1]
///   (dimensions 1 + w: how often word w has been fed, the token fed now
///   included), "h_out" (the token fed, one-hot), "c_out" (the counts).
/// - Joint ("joint_decision"): "encoder_step" [1, 512, 1], "decoder_step"
///   [1, 640, 1] (or [1, 640]) → "token_id" int32 [1, 1, 1]: the end of
///   utterance (1024) when the frame predicts it, else a word whose bursts
///   outnumber the times it was emitted (conditioning on the token just
///   emitted: a burst yields one token, a repeated word's new burst another),
///   else the blank (1026).
/// - Fused ("decoder_joint_decision_fused"): "targets", "h_in", "c_in",
///   "encoder_step" → "token_id", "h_out", "c_out", the same computation.
namespace fixtures::eou {

/// The geometry of one chunk size (as the recogniser cuts its chunks).
struct ChunkGeometry {
  std::string name;  ///< "160ms", "320ms", "1280ms"
  int chunkSamples;
  int shiftSamples;
  int melFrames;
  int validOutputLen;
  int preCacheSize;
  /// Mel frames per encoder frame.
  int melPerFrame() const { return shiftSamples / 160 / validOutputLen; }
  /// Milliseconds per encoder frame.
  int frameMs() const { return shiftSamples * 1000 / 16000 / validOutputLen; }
};
const std::vector<ChunkGeometry>& chunkGeometries();
std::optional<ChunkGeometry> geometryNamed(const std::string& name);

inline constexpr int encoderHidden = 512;
inline constexpr int decoderHidden = 640;
inline constexpr int melBands = 128;
inline constexpr int eouTokenId = 1024;
inline constexpr int blankTokenId = 1026;
inline constexpr int eouDimension = 40;
/// Silence after speech that makes the model predict an end of utterance;
/// longer than the gap between two rendered words (240 ms).
inline constexpr int eouSilenceMs = 320;
/// Mean log-mel above which a word's band counts as sounding: a rendered
/// burst reads about 0 or more in its own band and at most about -7 in a
/// neighbour's (leakage, and the click of a chunk starting inside a burst);
/// silence reads ln 2^-24 ≈ -16.6.
inline constexpr float soundingThreshold = -4.0f;

/// Token id of tone word i (`fixtures::parakeet::toneWords()`).
int wordTokenId(size_t wordIndex);
/// The 128-band mel band each tone word is read from.
std::vector<int> wordBands();

/// Variations for decoder tests: a prediction network that outputs two
/// steps ([1, 640, 2], the last the real one, the first zeros) or a rank-2
/// [1, 640] output, and outputs left out.
struct Variant {
  int decoderSteps = 1;
  bool rank2Decoder = false;
  std::set<std::string> omitOutputs;
};

ModelBuilder encoderModel(const ChunkGeometry& geometry, const Variant& variant = {});
ModelBuilder decoderModel(const Variant& variant = {});
ModelBuilder jointModel(const Variant& variant = {});
ModelBuilder fusedModel(const Variant& variant = {});
std::string vocabularyJson();

/// Writes the four required files and, when `fused`, the fused model into
/// `folder`.
void writeModelSet(const std::filesystem::path& folder, const ChunkGeometry& geometry, bool fused = true,
                   const Variant& variant = {});

/// `eou <160ms|320ms|1280ms> <folder>`; absent when `args` is no eou command.
std::optional<int> runCommand(const std::vector<std::string>& args);

}  // namespace fixtures::eou
