#pragma once

#include "tools/FixtureModels/ModelBuilder.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

/// A multilingual Nemotron variant for a two-language tone language: the
/// first three words of the Parakeet fixture (`fixtures::parakeet::toneWords`
/// "zero", "one", "two") are English "▁zero", "▁one", "▁two" under the
/// prompts "auto" and "en", and German "▁null", "▁ein" "s", "▁zwei" under
/// "de" ("eins" is spelt with two tokens, so its frame carries two symbols);
/// the first speech of a stream emits the language's tag ("<en>" or "<de>").
///
/// Geometry (metadata.json): 560 ms chunks of 56 mel frames (65 with the 9
/// cached ones), encoder dimension 32, 7 encoder frames a chunk, vocabulary
/// 12 with the blank at 12, one decoder layer of 640, small caches.
///
/// - Encoder: "mel" [1, 128, 65], "mel_length", "prompt_id" int32 [1],
///   "cache_channel" [1, 2, 4, 32], "cache_time" [1, 2, 32, 2], "cache_len"
///   int32 [1] → "encoded" [1, 32, 7], "encoder_proj" [1, 7, 640] (the
///   encoded frame in its first 32 channels), "cache_channel_out" (the input
///   plus 1: chunks seen), "cache_time_out" (per word: whether it sounded on
///   the chunk's last frame, and how many of its bursts began in the stream),
///   "cache_len_out" (plus 1). Word w sounds on a frame when the mean log-mel
///   of its band over the frame's 8 mel frames (the 9 cached frames are
///   skipped) is above -4; a burst begins where it sounds and did not on the
///   frame before (for the first frame: the time cache). Dimension 1 + w of
///   a frame is the burst's number in the stream (1, 2, ...) where a burst of
///   w begins, else 0; so a burst across a chunk boundary is one word, and
///   repeats count on, only when the caches are handed over. Dimension 8 + p is 1 for prompt p (0 auto,
///   1 en, 2 de, 3 unused). The stateful build keeps the channel and time
///   caches as model states instead of tensors.
/// - Decoder: "token" int32 [1, 1], "token_length", "h_in", "c_in" [1, 1,
///   640] → "decoder_out" [1, 640, 1], "h_out", "c_out": the token fed
///   one-hot in channels 0...12 of "decoder_out" and "h_out"; whether a
///   language tag was ever fed, then how often each word was fed, in
///   channels 0-3 of "c_out" and 20-23 of "decoder_out".
/// - Joint: "encoder" [1, 32, 1], "decoder" [1, 640, 1] → "logits" [1, 1, 1,
///   13]: a word whose burst number is above how often it was fed scores 2
///   in the prompt's language; while no tag was fed, the language's tag
///   scores 3 on a frame where a burst begins; right after "▁ein" was fed
///   its "s" scores 4; the blank scores 1. The never-blank build scores
///   only the id after the one fed (0...11 in a ring, the blank leading to
///   0), so every frame runs into the cap of symbols per frame.
/// - The fused forms compose the two: "decoder_joint" and
///   "decoder_joint_argmax" (→ "token_id" int32 [1, 1]) take "encoder";
///   "decoder_joint_noencproj" takes "encoder_proj" [1, 1, 640];
///   "joint_noencproj_batched" takes "encoder_proj" [1, K, 640] and
///   "decoder" → "logits" [1, K, 1, 13].
namespace fixtures::nemotron_multilingual {

inline constexpr int encoderDim = 32;
inline constexpr int chunkMelFrames = 56;
inline constexpr int totalMelFrames = 65;
inline constexpr int framesPerChunk = 7;
inline constexpr int vocabSize = 12;
inline constexpr int blankId = 12;
inline constexpr int decoderHidden = 640;
inline constexpr int enTagId = 1;
inline constexpr int deTagId = 2;
inline constexpr int defaultPromptId = 0;
/// The second token of German "eins" ("s").
inline constexpr int einsSuffixId = 9;
/// Mean log-mel of a word's band at which it sounds.
inline constexpr float soundingThreshold = -4.0f;

/// The optional models, by file stem.
inline const std::vector<std::string>& optionalModelStems() {
  static const std::vector<std::string> stems = {"decoder",          "joint",
                                                 "decoder_joint",    "decoder_joint_argmax",
                                                 "decoder_joint_noencproj", "joint_noencproj_batched"};
  return stems;
}

struct SetOptions {
  /// Which optional models to write (all by default).
  std::set<std::string> models{optionalModelStems().begin(), optionalModelStems().end()};
  bool stateful = false;
  /// Uncompiled packages instead of compiled folders.
  bool package = false;
  /// Frames of the batched joint's window.
  int batchedK = 8;
  /// A batched joint whose "encoder_proj" input is one-dimensional.
  bool batchedFlatInput = false;
  /// An encoder without the "encoder_proj" output.
  bool withoutEncoderProj = false;
  /// "encoder_proj" in 16-bit floats.
  bool float16EncoderProj = false;
  /// The batched joint's "logits" in 16-bit floats.
  bool float16BatchedLogits = false;
  /// tokenizer.json with a second "<blank>" entry.
  bool corruptTokenizer = false;
  bool writeMetadata = true;
  bool writeTokenizer = true;
  /// Every joint form (plain, fused, batched) never yields the blank.
  bool neverBlank = false;
  /// One output of one model renamed away: {model stem, output name}.
  std::optional<std::pair<std::string, std::string>> missingOutput;
};

/// Token id of tone word w (0...2) in a language ("en" or "de"): its first
/// token.
int wordTokenId(int word, const std::string& language);
/// All tokens of tone word w in a language, in order.
std::vector<int64_t> wordSpelling(int word, const std::string& language);

ModelBuilder encoderModel(bool stateful, bool withEncoderProj = true, bool float16EncoderProj = false);
ModelBuilder decoderModel();
ModelBuilder jointModel(bool neverBlank = false);
/// "decoder_joint", "decoder_joint_argmax" or "decoder_joint_noencproj".
ModelBuilder fusedModel(const std::string& stem, bool neverBlank = false);
ModelBuilder batchedJointModel(int k, bool flatInput = false, bool neverBlank = false, bool float16Logits = false);
std::string metadataJson();
std::string tokenizerJson(bool corrupt = false);

/// Writes the set into `folder` (created when missing).
void writeModelSet(const std::filesystem::path& folder, const SetOptions& options = {});

/// `nemotron-multilingual <folder> [--stateful] [--package]`; absent when
/// `args` is no command of this set.
std::optional<int> runCommand(const std::vector<std::string>& args);

}  // namespace fixtures::nemotron_multilingual
