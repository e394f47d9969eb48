#pragma once

#include "Sonavek/TTS/KokoroAne/KokoroAneVariant.hpp"
#include "tools/FixtureModels/ModelBuilder.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

/// A Kokoro model set that renders phonemes as tones: the seven stage models
/// honour the chain's names, element types and hand-overs, and compute:
///
/// - albert: "input_ids", "attention_mask" int32 [1, T] (T 2...512) →
///   "bert_dur" float16 [1, T, 3]: per token (id, 1, sounding) × mask.
/// - postAlbert: + "style_s" float16 [1, 128], "speed" float16 [1] →
///   "duration" float32 [1, T] = 2 frames × style_s[0] ÷ speed for every
///   token, "d" float16 [1, T, 3] and "t_en" float16 [1, 3, T].
/// - alignment: "pred_dur" int32 [1, T], "d", "t_en" → "en", "asr" float16
///   [1, 3, F]: each token's column repeated by its frame count.
/// - prosody: "en", "style_s" → "F0" float32 [1, F] (the frame's token's
///   tone in Hz, 0 for silent tokens) and "N" float32 [1, F] (1 where it sounds).
/// - noise: "F0_curve" float32, "style_timbre" float32 → "x_source_0" and
///   "x_source_1" float32 [1, F × 2880]: sine and cosine of a phase that runs
///   on from frame to frame (cumulative sum of each frame's cycles).
/// - vocoder: "asr", "F0_curve", "N_pred", "x_source_0", "x_source_1",
///   "style_timbre" (float16) → "x_pre" float32 [1, F × 2880] = sine × N ×
///   style_timbre[0].
/// - tail: "x_pre" → "audio" float32 [1, F × 2880].
///
/// So a symbol sounds for 2 frames of 0.12 s (0.24 s, a word of the
/// recogniser's tone language), silence and the boundary ids last as long,
/// speed 2 halves the frames, and the level is the voice-pack row's first
/// timbre value: a wrong row or swapped halves are audible (the prosody half
/// holds 1.0, which scales the durations).
namespace fixtures::kokoro {

inline constexpr int samplesPerFrame = 2880;
inline constexpr int framesPerToken = 2;
inline constexpr int sampleRate = 24000;

/// One vocabulary entry.
struct Symbol {
  std::string text;
  int32_t id;
  double frequencyHz;  ///< 0: silent
};

/// The vocabulary of a variant, in id order (ids from 1; 0 is the boundary).
const std::vector<Symbol>& symbols(sonavek::KokoroAneVariant variant);
/// Frequency by id (0 for the boundary and silent symbols).
std::vector<double> frequencyTable(sonavek::KokoroAneVariant variant);
/// The distinct sounding frequencies of a variant, for a tone detector.
std::vector<double> toneFrequencies(sonavek::KokoroAneVariant variant);
/// The English symbol that sounds at the recogniser's word `wordIndex`
/// (fixtures::parakeet::toneWords order).
std::string wordSymbol(size_t wordIndex);

/// Voices written for a variant: the default one and one more.
std::vector<std::string> voices(sonavek::KokoroAneVariant variant);
/// The level a voice's row renders at (its first timbre value).
float voiceLevel(const std::string& voice, int row);
/// A voice pack's 130560 floats.
std::vector<float> voicePack(const std::string& voice);

ModelBuilder albertModel(sonavek::KokoroAneVariant variant);
ModelBuilder postAlbertModel(sonavek::KokoroAneVariant variant);
ModelBuilder alignmentModel();
ModelBuilder prosodyModel(sonavek::KokoroAneVariant variant);
ModelBuilder noiseModel();
ModelBuilder vocoderModel();
ModelBuilder tailModel();
/// "vocab.json" of a variant.
std::string vocabJson(sonavek::KokoroAneVariant variant);

/// Writes one variant's model folder: the seven bundles, "vocab.json", the
/// voice packs (under "voices/" but for english) and, for mandarin, the
/// Mandarin assets of fixtures::mandarin_assets ("g2p", "g2pw" with the
/// polyphone model, "user_lexicon.txt").
void writeModelSet(const std::filesystem::path& folder, sonavek::KokoroAneVariant variant);
/// Writes all three variants into `modelsRoot` as the cache lays them out
/// (`folderName(repo(variant))`: `modelsRoot`/"kokoro-82m-coreml" is then the
/// variant folders of the repository as the hub serves it), and the shared
/// English assets of the repository's root into `modelsRoot`/"kokoro".
void writeAll(const std::filesystem::path& modelsRoot);

/// `fixture-models kokoro <folder>`; absent for other commands.
std::optional<int> runCommand(const std::vector<std::string>& args);

}  // namespace fixtures::kokoro
