#pragma once

#include "tools/FixtureModels/ModelBuilder.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

/// A Cohere model set that really transcribes a synthetic tone language in
/// which a word is told by how long its burst lasts: word i is a 1 kHz
/// burst of i + 1 frames of 80 ms (1280 samples), followed by 3 silent
/// frames. Durations survive the front end's per-bin normalisation, which
/// levels out how loud or where a tone sounds.
///
/// - Encoder "cohere_encoder": "input_features" float32 [1, 128, 3500] and
///   "feature_length" int32 [1] → "hidden_states" float32 [1, 438, 16]. Mel
///   bins 38-46 (about 1 kHz) averaged give each 10 ms frame's activity;
///   8 frames make an encoder frame. A word starts at an encoder frame when
///   a valid silent frame precedes exactly its number of active frames and
///   a valid silent frame follows them (so a burst cut by the window's end
///   is no word). Per frame: dimension 0 marks a word start, 1 and 2 hold
///   its ordinal and the ordinal squared (0 elsewhere), 3 + i marks word i.
/// - Decoders "cohere_decoder_cache_external_v2" (self mask [1, 1, 1, 108])
///   and "cohere_decoder_cache_external" (self mask [1, 1, 1, step + 1]):
///   each step writes the fed token's marks (a word, the English or the
///   French language token) into key/value cache 0 at its position, and a
///   softmax self-attention over the cache under the mask counts the words
///   fed so far and reads the prompt's language back. Cross-attention over
///   the hidden states under "cross_attention_mask" then finds the start
///   whose ordinal is that count + 1, or, with none, an end sink. The logits
///   name that word in the prompt's language, or the end token 3. Caches
///   1-7 are handed through unchanged.
/// - "vocab.json": English and French word pieces; words 6 and 7 are the
///   byte pieces <0xC3> and <0xA9> in both languages, so French "caf xc3
///   xa9" reads "café".
namespace fixtures::cohere {

inline constexpr int samplesPerFrame = 1280;
inline constexpr int gapFrames = 3;
inline constexpr int leadFrames = 2;
inline constexpr int tailFrames = 2;
inline constexpr int hiddenSize = 16;
inline constexpr int vocabSize = 16384;
inline constexpr int endToken = 3;

/// The words' names on the command line, in class order.
const std::vector<std::string>& wordNames();
std::optional<size_t> wordIndex(const std::string& name);
/// The piece of word `index` in "en" or "fr".
std::string piece(size_t index, const std::string& language);
/// Its token id in that language.
int tokenIdOf(size_t index, const std::string& language);

ModelBuilder encoderModel();
/// `staticMask`: the v2 decoder; `float16Caches`: caches and masks in float16.
ModelBuilder decoderModel(bool staticMask, bool float16Caches);
std::string vocabularyJson();

/// Writes both decoders, the encoder and "vocab.json" into `folder`.
void writeModelSet(const std::filesystem::path& folder, bool float16Caches = true);

/// 16 kHz samples of a word sequence: 2 silent frames, each word's burst and
/// 3 silent frames, 2 more silent frames. Throws std::invalid_argument for an
/// unknown word.
std::vector<float> renderWords(const std::vector<std::string>& words);

/// `cohere <folder> [--float32]`, `render-cohere-words <out.wav> <word>...`.
std::optional<int> runCommand(const std::vector<std::string>& args);

}  // namespace fixtures::cohere
