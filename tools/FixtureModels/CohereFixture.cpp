/*
 * Builds a small encoder-decoder model set, its vocabulary and matching test audio for a tone
 * language in which a word is told by how many 80 ms frames its 1 kHz burst lasts. encoderModel
 * turns mel features into per-frame rows that mark each word start, its ordinal and which word it
 * is. decoderModel handles one token per call: it keeps a count of fed words in key/value cache 0
 * and uses that count to pick, by cross-attention over those rows, the next start to name.
 * tokenIdOf ties the decoder's logits to vocabularyJson's ids, and renderWords produces bursts of
 * the lengths the encoder's patterns expect.
 */
#include "tools/FixtureModels/CohereFixture.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"
#include "tools/ToolUsage.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace fixtures::cohere {

namespace {

using platform::ml::format::AttributeValue;

constexpr int kMelBins = 128;
constexpr int kMelFrames = 3500;
// 3500 mel frames pooled with kernel 8, stride 8 and 4 frames of right padding give (3500 + 4 − 8)
// / 8 + 1 = 438 encoder frames.
constexpr int kEncoderFrames = 438;
constexpr int kPositions = 108;
constexpr int kHeads = 8;
constexpr int kHeadDim = 128;
constexpr int kLayers = 8;
constexpr double kToneHz = 1000.0;
// Slope of the soft thresholds: a sigmoid of 30 × (x − threshold) turns a margin of 0.5 into
// sigmoid(15), which is practically 1.
constexpr double kSteep = 30.0;
constexpr double kOrdinalSharpness = 40.0;  // β: a start one ordinal off scores −40
// Added to every start's cross score through query dimension 0 and taken off again after the
// matmul, so frames without a start end at −1000 while a start keeps only −β(wanted − ordinal)².
constexpr double kNotAStart = 1000.0;
// Score of the end sink: above the −40 of a start one ordinal off and below the 0 of an exact
// match, so the sink wins only when no start has the wanted ordinal.
constexpr double kSinkScore = -20.0;
// Ids of the English and French language tokens; vocabularyJson lists them as <|en|> and <|fr|>.
constexpr int kEnglishToken = 62;
constexpr int kFrenchToken = 69;
// Byte piece <0xNN> has id 300 + NN, so the two byte words use 300 + 0xC3 and 300 + 0xA9.
constexpr int kByteBase = 300;

// Lets a braced list of name-value pairs be passed straight as an op's attributes.
Attributes cohereAttrs(std::initializer_list<std::pair<const std::string, AttributeValue>> l) { return Attributes(l); }

// n zeros with `value` at i; i must be below n.
std::vector<float> unitVector(size_t n, size_t i, float value = 1.0f) {
  std::vector<float> v(n, 0.0f);
  v[i] = value;
  return v;
}

/// The front end's mel bands whose triangle holds the tone (Slaney scale,
/// 0-8000 Hz, 128 bands).
std::vector<int> toneBands() {
  // Slaney mel: linear below 1 kHz (66.7 Hz per mel, so 1 kHz is mel 15), logarithmic above with
  // 27 mels per factor of 6.4; hz is its inverse.
  const auto mel = [](double f) { return f < 1000 ? f / (200.0 / 3.0) : 15 + std::log(f / 1000) / (std::log(6.4) / 27); };
  const auto hz = [](double m) { return m >= 15 ? 1000 * std::exp((m - 15) * (std::log(6.4) / 27)) : (200.0 / 3.0) * m; };
  std::vector<int> bands;
  for (int i = 0; i < kMelBins; ++i) {
    // Triangle i spans mel points i and i + 2 of 129 equal steps up to mel(8000) ≈ 45.25. With 1
    // kHz at mel 15, only bands 41 and 42 have a left edge below the tone and a right edge above
    // it.
    const double left = hz(mel(8000.0) * i / (kMelBins + 1));
    const double right = hz(mel(8000.0) * (i + 2) / (kMelBins + 1));
    if (left < kToneHz && right > kToneHz) bands.push_back(i);
  }
  return bands;
}

// Encoder frames in word i's burst: word 0 lasts 1 frame and word 7 lasts 8. renderWords and the
// encoder's patterns both use this length.
int wordFrames(size_t index) { return static_cast<int>(index) + 1; }

}  // namespace

// A name's index is its burst length minus 1. It is also its channel 3 + index in the hidden
// states and its row in the decoder's piece tables.
const std::vector<std::string>& wordNames() {
  static const std::vector<std::string> names = {"one", "two", "three", "yes", "no", "caf", "xc3", "xa9"};
  return names;
}

// Linear search; nullopt for an unknown name.
std::optional<size_t> wordIndex(const std::string& name) {
  for (size_t i = 0; i < wordNames().size(); ++i)
    if (wordNames()[i] == name) return i;
  return std::nullopt;
}

// Indices 6 and 7 give byte pieces in either language. Any other index must be below 6, the length
// of both tables, and gets the word-start mark prepended.
std::string piece(size_t index, const std::string& language) {
  static const char* english[] = {"one", "two", "three", "yes", "no", "the"};
  static const char* french[] = {"un", "deux", "trois", "oui", "non", "caf"};
  if (index == 6) return "<0xC3>";
  if (index == 7) return "<0xA9>";
  return "\xE2\x96\x81" + std::string(language == "fr" ? french[index] : english[index]);
}

// English words sit at 1000 + index and French words at 1100 + index. The byte words share one id
// in both languages, so their two vocabulary entries coincide.
int tokenIdOf(size_t index, const std::string& language) {
  if (index == 6) return kByteBase + 0xC3;
  if (index == 7) return kByteBase + 0xA9;
  return (language == "fr" ? 1100 : 1000) + static_cast<int>(index);
}

// The activity test compares the tone-band average with a fixed level of 0.1, so input_features
// must already be on the scale that threshold assumes.
ModelBuilder encoderModel() {
  const int words = static_cast<int>(wordNames().size());
  ModelBuilder b("cohere_encoder");
  b.input("input_features", ArrayDataType::float32, {1, kMelBins, kMelFrames});
  b.input("feature_length", ArrayDataType::int32, {1});

  // Activity of each 10 ms frame: the normalised tone bands, averaged.
  const auto bands = toneBands();
  std::vector<float> select(kMelBins, 0.0f);
  // Equal weights make conv1d average the tone bands: 1/2 each for bands 41 and 42.
  for (int band : bands) select[static_cast<size_t>(band)] = 1.0f / static_cast<float>(bands.size());
  b.weight("tone_bands", {1, kMelBins, 1}, select);
  b.op("conv1d", {"input_features", "tone_bands"}, {"tone_level"});
  // Logit 30 × level − 3 is positive only when the tone level exceeds 0.1.
  b.op("scale", {"tone_level"}, {"active_logit"}, cohereAttrs({{"scale", kSteep}, {"bias", -kSteep * 0.1}}));
  b.op("sigmoid", {"active_logit"}, {"active_mel"});

  // Frames inside the valid features.
  std::vector<float> index(kMelFrames);
  for (int i = 0; i < kMelFrames; ++i) index[static_cast<size_t>(i)] = static_cast<float>(i);
  b.weight("mel_index", {1, 1, kMelFrames}, index);
  b.op("cast", {"feature_length"}, {"feature_length_f"}, cohereAttrs({{"dataType", std::string("float32")}}));
  // frames_left = feature_length − i, broadcast over the 3500 mel indices.
  b.op("sub", {"feature_length_f", "mel_index"}, {"frames_left"});
  // The logit 30 × (left − 0.5) is positive only for i ≤ feature_length − 1. For example, with
  // length 100, frame 99 scores +15 and frame 100 scores −15.
  b.op("scale", {"frames_left"}, {"valid_logit"}, cohereAttrs({{"scale", kSteep}, {"bias", -kSteep * 0.5}}));
  b.op("sigmoid", {"valid_logit"}, {"valid_mel"});

  // Encoder frames of 8 mel frames.
  b.weight("pool8", {1, 1, 8}, std::vector<float>(8, 1.0f / 8.0f));
  // The last of the 438 outputs covers mel frames 3496-3499 and 4 padded zeros.
  const auto pool = cohereAttrs({{"stride", int64_t{8}}, {"padding", std::vector<int64_t>{0, 4}}});
  b.op("conv1d", {"active_mel", "pool8"}, {"active_share"}, pool);
  b.op("conv1d", {"valid_mel", "pool8"}, {"valid_share"}, pool);
  // An encoder frame is active when more than half of its 8 mel frames are.
  b.op("scale", {"active_share"}, {"frame_active_logit"}, cohereAttrs({{"scale", kSteep}, {"bias", -kSteep * 0.5}}));
  b.op("sigmoid", {"frame_active_logit"}, {"active"});
  // Validity needs a share above 0.93, so all 8 mel frames must be valid (7/8 = 0.875 fails). The
  // last encoder frame, half padding, is never valid.
  b.op("scale", {"valid_share"}, {"frame_valid_logit"}, cohereAttrs({{"scale", 200.0}, {"bias", -200.0 * 0.93}}));
  b.op("sigmoid", {"frame_valid_logit"}, {"valid"});
  b.op("mul", {"valid", "active"}, {"valid_active"});
  // silent = valid × (1 − active).
  b.op("sub", {"valid", "valid_active"}, {"silent"});  // valid and not active
  // Channel 0 is active and channel 1 is silent: [1, 2, 438].
  b.op("concat", {"active", "silent"}, {"frame_marks"}, cohereAttrs({{"axis", int64_t{1}}}));

  // Word i starts at t: silent t−1, active t … t+i, silent t+i+1.
  const int kernel = words + 2;
  std::vector<float> pattern(static_cast<size_t>(words * 2 * kernel), 0.0f);
  std::vector<float> patternBias(static_cast<size_t>(words));
  for (int w = 0; w < words; ++w) {
    const int length = wordFrames(static_cast<size_t>(w));
    const auto at = [&](int channel, int k) -> float& {
      return pattern[static_cast<size_t>((w * 2 + channel) * kernel + k)];
    };
    // Active taps are 1..length and silent taps are 0 and length + 1. Other taps stay 0, so frames
    // beyond the word's own window do not count.
    for (int k = 1; k <= length; ++k) at(0, k) = 1.0f;
    at(1, 0) = 1.0f;
    at(1, length + 1) = 1.0f;
    // With every tap matched the sum is length + 2, so the margin is +0.5; one tap missed leaves
    // −0.5. For example, word 2 has 3 active + 2 silent taps = 5 and bias −4.5.
    patternBias[static_cast<size_t>(w)] = -static_cast<float>(length + 2) + 0.5f;
  }
  b.weight("word_patterns", {words, 2, kernel}, pattern);
  b.weight("word_pattern_bias", {words}, patternBias);
  // Left padding 1 puts tap 0 at frame t − 1. Right padding 8 keeps 438 outputs (438 + 9 − 10 +
  // 1).
  b.op("conv1d", {"frame_marks", "word_patterns", "word_pattern_bias"}, {"pattern_margin"},
       cohereAttrs({{"padding", std::vector<int64_t>{1, kernel - 2}}}));
  b.op("scale", {"pattern_margin"}, {"word_start_logit"}, cohereAttrs({{"scale", kSteep}, {"bias", 0.0}}));
  b.op("sigmoid", {"word_start_logit"}, {"word_starts"});  // [1, W, 438]
  // starts is the sum over words: about 1 at each start frame and 0 elsewhere.
  b.op("reduce_sum", {"word_starts"}, {"starts"}, cohereAttrs({{"axis", int64_t{1}}, {"keepDims", true}}));

  // Ordinals: how many starts up to and including each frame.
  std::vector<float> upper(static_cast<size_t>(kEncoderFrames * kEncoderFrames), 0.0f);
  // upper[i][j] = 1 for j ≥ i, so starts × upper gives, at j, the number of starts at frames ≤ j.
  for (int i = 0; i < kEncoderFrames; ++i)
    for (int j = i; j < kEncoderFrames; ++j) upper[static_cast<size_t>(i * kEncoderFrames + j)] = 1.0f;
  b.weight("running_sum", {kEncoderFrames, kEncoderFrames}, upper);
  b.op("matmul", {"starts", "running_sum"}, {"ordinal_all"});
  // ordinal keeps that count only on start frames, and ordinal_squared is the count squared there.
  // For example, starts at frames 5 and 12 give ordinals 1 and 2 and squares 1 and 4.
  b.op("mul", {"ordinal_all", "starts"}, {"ordinal"});
  b.op("mul", {"ordinal", "ordinal_all"}, {"ordinal_squared"});
  // Zero channels fill the row to hiddenSize: 16 − 3 − 8 = 5.
  b.weight("hidden_padding", {1, hiddenSize - 3 - words, kEncoderFrames},
           std::vector<float>(static_cast<size_t>((hiddenSize - 3 - words) * kEncoderFrames), 0.0f));
  b.op("concat", {"starts", "ordinal", "ordinal_squared", "word_starts", "hidden_padding"}, {"hidden_t"},
       cohereAttrs({{"axis", int64_t{1}}}));
  // Transposed to frame-major rows of 16 for the decoder's cross-attention.
  b.op("transpose", {"hidden_t"}, {"hidden_states"}, cohereAttrs({{"perm", std::vector<int64_t>{0, 2, 1}}}));
  b.output("hidden_states", ArrayDataType::float32, {1, kEncoderFrames, hiddenSize});
  return b;
}

// The count of fed words lives only in cache 0, so each step's k/v cache outputs must come back as
// the next step's cache inputs.
ModelBuilder decoderModel(bool staticMask, bool float16Caches) {
  const int words = static_cast<int>(wordNames().size());
  const ArrayDataType cacheType = float16Caches ? ArrayDataType::float16 : ArrayDataType::float32;
  ModelBuilder b(staticMask ? "cohere_decoder_cache_external_v2" : "cohere_decoder_cache_external");
  b.input("input_id", ArrayDataType::int32, {1, 1});
  b.input("position_id", ArrayDataType::int32, {1, 1});
  b.input("encoder_hidden_states", ArrayDataType::float32, {1, kEncoderFrames, hiddenSize});
  b.input("cross_attention_mask", cacheType, {1, 1, 1, kEncoderFrames});
  if (staticMask) {
    b.input("attention_mask", cacheType, {1, 1, 1, kPositions});
  } else {
    ShapeConstraint growing;
    growing.kind = ShapeConstraint::Kind::range;
    // Only the last dimension may vary, from 1 to 108 positions.
    growing.sizeRanges = {{1, 1}, {1, 1}, {1, 1}, {1, kPositions}};
    b.input("attention_mask", cacheType, {1, 1, 1, 1}, growing);
  }
  for (int i = 0; i < kLayers; ++i) {
    b.input("k_cache_" + std::to_string(i), cacheType, {1, kHeads, kPositions, kHeadDim});
    b.input("v_cache_" + std::to_string(i), cacheType, {1, kHeads, kPositions, kHeadDim});
  }

  // What the fed token is: a word, the English or the French language token.
  std::vector<float> isWord(vocabSize, 0.0f), isEnglish(vocabSize, 0.0f), isFrench(vocabSize, 0.0f);
  // Word ids of both languages count as words, including the shared byte ids.
  for (size_t w = 0; w < wordNames().size(); ++w) {
    isWord[static_cast<size_t>(tokenIdOf(w, "en"))] = 1.0f;
    isWord[static_cast<size_t>(tokenIdOf(w, "fr"))] = 1.0f;
  }
  isEnglish[kEnglishToken] = 1.0f;
  isFrench[kFrenchToken] = 1.0f;
  b.weight("is_word", {vocabSize}, isWord);
  b.weight("is_english", {vocabSize}, isEnglish);
  b.weight("is_french", {vocabSize}, isFrench);
  // Each gather yields 0 or 1 for input_id, so value_row holds 1 in dimension 0 for a word, in
  // dimension 1 for English and in dimension 2 for French.
  b.op("gather", {"is_word", "input_id"}, {"fed_word"});
  b.op("gather", {"is_english", "input_id"}, {"fed_english"});
  b.op("gather", {"is_french", "input_id"}, {"fed_french"});
  b.weight("mark_word", {1, kHeadDim}, unitVector(kHeadDim, 0));
  b.weight("mark_english", {1, kHeadDim}, unitVector(kHeadDim, 1));
  b.weight("mark_french", {1, kHeadDim}, unitVector(kHeadDim, 2));
  b.op("mul", {"fed_word", "mark_word"}, {"value_word"});
  b.op("mul", {"fed_english", "mark_english"}, {"value_english"});
  b.op("mul", {"fed_french", "mark_french"}, {"value_french"});
  b.op("add", {"value_word", "value_english"}, {"value_we"});
  b.op("add", {"value_we", "value_french"}, {"value_flat"});
  b.op("reshape", {"value_flat"}, {"value_row"}, cohereAttrs({{"shape", std::vector<int64_t>{1, 1, 1, kHeadDim}}}));

  // This step's key and value written at its position of cache 0.
  std::vector<float> eye(static_cast<size_t>(kPositions * kPositions), 0.0f);
  for (int i = 0; i < kPositions; ++i) eye[static_cast<size_t>(i * kPositions + i)] = 1.0f;
  b.weight("positions_eye", {kPositions, kPositions}, eye);
  // Row position_id of the 108×108 identity: a one-hot over cache positions.
  b.op("gather", {"positions_eye", "position_id"}, {"position_hot_flat"});
  b.op("reshape", {"position_hot_flat"}, {"position_hot"},
       cohereAttrs({{"shape", std::vector<int64_t>{1, 1, kPositions, 1}}}));
  // keep = 1 − one-hot, so old × keep + one-hot × row replaces only this position, in every head
  // and across all 128 dimensions.
  b.op("scale", {"position_hot"}, {"position_keep"}, cohereAttrs({{"scale", -1.0}, {"bias", 1.0}}));
  // Keys are 1 in dimension 0 at every written position and 0 where nothing was written.
  b.weight("key_row", {1, 1, 1, kHeadDim}, unitVector(kHeadDim, 0));
  b.op("mul", {"k_cache_0", "position_keep"}, {"k_kept"});
  b.op("mul", {"position_hot", "key_row"}, {"k_written"});
  b.op("add", {"k_kept", "k_written"}, {"k_cache_0_new"});
  b.op("mul", {"v_cache_0", "position_keep"}, {"v_kept"});
  b.op("mul", {"position_hot", "value_row"}, {"v_written"});
  b.op("add", {"v_kept", "v_written"}, {"v_cache_0_new"});

  // Self-attention of head 0 over the cache, under the mask.
  const auto head0 = cohereAttrs({{"axis", int64_t{1}}, {"begin", int64_t{0}}, {"end", int64_t{1}}});
  b.op("slice", {"k_cache_0_new"}, {"keys0"}, head0);
  b.op("slice", {"v_cache_0_new"}, {"values0"}, head0);
  b.weight("self_query", {1, 1, 1, kHeadDim}, unitVector(kHeadDim, 0));
  // The query reads key dimension 0, so written positions score 1.
  b.op("matmul", {"self_query", "keys0"}, {"self_scores_raw"}, cohereAttrs({{"transposeB", true}}));
  if (staticMask) {
    b.op("add", {"self_scores_raw", "attention_mask"}, {"self_scores"});
  } else {
    // Positions past the mask's width are not attended to.
    b.weight("beyond_mask", {1, 1, 1, kPositions}, std::vector<float>(kPositions, -10000.0f));
    b.op("concat", {"attention_mask", "beyond_mask"}, {"mask_extended"}, cohereAttrs({{"axis", int64_t{3}}}));
    b.op("slice", {"mask_extended"}, {"mask_full"},
         cohereAttrs({{"axis", int64_t{3}}, {"begin", int64_t{0}}, {"end", int64_t{kPositions}}}));
    b.op("add", {"self_scores_raw", "mask_full"}, {"self_scores"});
  }
  // When the mask admits exactly positions 0..position_id, all written and scoring 1, the weights
  // are uniform and self_mean is the mean of their value rows.
  b.op("softmax", {"self_scores"}, {"self_weights"});
  b.op("matmul", {"self_weights", "values0"}, {"self_mean"});  // [1, 1, 1, 128]
  b.op("cast", {"position_id"}, {"position_f"}, cohereAttrs({{"dataType", std::string("float32")}}));
  b.op("scale", {"position_f"}, {"attended"}, cohereAttrs({{"scale", 1.0}, {"bias", 1.0}}));
  b.op("reshape", {"attended"}, {"attended4"}, cohereAttrs({{"shape", std::vector<int64_t>{1, 1, 1, 1}}}));
  // Multiplying that mean by position_id + 1 turns it back into counts: words fed in dimension 0,
  // English tokens in 1 and French tokens in 2.
  b.op("mul", {"self_mean", "attended4"}, {"counts"});
  const auto dim = [&](int d) {
    return cohereAttrs({{"axis", int64_t{3}}, {"begin", int64_t{d}}, {"end", int64_t{d + 1}}});
  };
  b.op("slice", {"counts"}, {"words_fed"}, dim(0));
  b.op("slice", {"counts"}, {"english_count"}, dim(1));
  b.op("slice", {"counts"}, {"french_count"}, dim(2));
  b.weight("one", {1, 1, 1, 1}, {1.0f});
  // Capped at 1 so each count acts as a language flag.
  b.op("minimum", {"english_count", "one"}, {"english"});
  b.op("minimum", {"french_count", "one"}, {"french"});

  // Cross-attention: the start whose ordinal is words fed + 1, else the sink.
  const double beta = kOrdinalSharpness;
  // wanted = words fed + 1, so the first step after the prompt looks for ordinal 1.
  b.op("scale", {"words_fed"}, {"wanted"}, cohereAttrs({{"scale", 1.0}, {"bias", 1.0}}));
  b.op("mul", {"wanted", "wanted"}, {"wanted_squared"});
  // The query [1000 − β·w², 2β·w, −β, 0…] against a row [start, ordinal, ordinal², …] gives 1000 −
  // β(w − ordinal)² at a start frame and 0 elsewhere.
  b.op("scale", {"wanted_squared"}, {"q_start"}, cohereAttrs({{"scale", -beta}, {"bias", kNotAStart}}));
  b.op("scale", {"wanted"}, {"q_ordinal"}, cohereAttrs({{"scale", 2.0 * beta}, {"bias", 0.0}}));
  b.weight("q_square", {1, 1, 1, 1}, {static_cast<float>(-beta)});
  b.weight("q_rest", {1, 1, 1, hiddenSize - 3}, std::vector<float>(hiddenSize - 3, 0.0f));
  b.op("concat", {"q_start", "q_ordinal", "q_square", "q_rest"}, {"cross_query_row"},
       cohereAttrs({{"axis", int64_t{3}}}));
  b.op("reshape", {"cross_query_row"}, {"cross_query"}, cohereAttrs({{"shape", std::vector<int64_t>{hiddenSize, 1}}}));
  b.op("matmul", {"encoder_hidden_states", "cross_query"}, {"cross_scores_col"});  // [1, 438, 1]
  b.op("reshape", {"cross_scores_col"}, {"cross_scores_row"},
       cohereAttrs({{"shape", std::vector<int64_t>{1, 1, 1, kEncoderFrames}}}));
  // After the shift, an exact start scores 0, one ordinal off −40, two off −160, and a non-start
  // frame −1000.
  b.op("scale", {"cross_scores_row"}, {"cross_scores_shifted"}, cohereAttrs({{"scale", 1.0}, {"bias", -kNotAStart}}));
  b.op("add", {"cross_scores_shifted", "cross_attention_mask"}, {"cross_scores"});
  b.weight("sink_score", {1, 1, 1, 1}, {static_cast<float>(kSinkScore)});
  // The sink is appended as column 438. With no start at the wanted ordinal, its −20 beats every
  // frame, so end_weight ≈ 1.
  b.op("concat", {"cross_scores", "sink_score"}, {"cross_scores_sink"}, cohereAttrs({{"axis", int64_t{3}}}));
  b.op("softmax", {"cross_scores_sink"}, {"cross_weights"});
  b.op("slice", {"cross_weights"}, {"frame_weights4"},
       cohereAttrs({{"axis", int64_t{3}}, {"begin", int64_t{0}}, {"end", int64_t{kEncoderFrames}}}));
  b.op("slice", {"cross_weights"}, {"end_weight4"},
       cohereAttrs({{"axis", int64_t{3}}, {"begin", int64_t{kEncoderFrames}}, {"end", int64_t{kEncoderFrames + 1}}}));
  b.op("reshape", {"frame_weights4"}, {"frame_weights"}, cohereAttrs({{"shape", std::vector<int64_t>{1, kEncoderFrames}}}));
  b.op("reshape", {"end_weight4"}, {"end_weight"}, cohereAttrs({{"shape", std::vector<int64_t>{1, 1}}}));
  // Channels 3..10 are the per-word start marks; frame weights times these give how strongly each
  // word starts at the chosen frame.
  b.op("slice", {"encoder_hidden_states"}, {"word_marks3"},
       cohereAttrs({{"axis", int64_t{2}}, {"begin", int64_t{3}}, {"end", int64_t{3 + words}}}));
  b.op("reshape", {"word_marks3"}, {"word_marks"}, cohereAttrs({{"shape", std::vector<int64_t>{kEncoderFrames, words}}}));
  b.op("matmul", {"frame_weights", "word_marks"}, {"word_weights"});  // [1, W]

  // Logits: the word in the prompt's language, or the end token.
  std::vector<float> english(static_cast<size_t>(words * vocabSize), 0.0f), french = english;
  // Row w holds 10 at that word's id in its language, so word_weights put a logit of about 10 on
  // one token.
  for (int w = 0; w < words; ++w) {
    english[static_cast<size_t>(w * vocabSize + tokenIdOf(static_cast<size_t>(w), "en"))] = 10.0f;
    french[static_cast<size_t>(w * vocabSize + tokenIdOf(static_cast<size_t>(w), "fr"))] = 10.0f;
  }
  b.weight("english_pieces", {words, vocabSize}, english);
  b.weight("french_pieces", {words, vocabSize}, french);
  b.weight("end_piece", {1, vocabSize}, unitVector(vocabSize, endToken, 10.0f));
  b.op("matmul", {"word_weights", "english_pieces"}, {"english_logits"});
  b.op("matmul", {"word_weights", "french_pieces"}, {"french_logits"});
  b.op("reshape", {"english"}, {"english2"}, cohereAttrs({{"shape", std::vector<int64_t>{1, 1}}}));
  b.op("reshape", {"french"}, {"french2"}, cohereAttrs({{"shape", std::vector<int64_t>{1, 1}}}));
  // The language flags choose which table counts. With neither language token fed, only the end
  // term can be non-zero.
  b.op("mul", {"english_logits", "english2"}, {"english_part"});
  b.op("mul", {"french_logits", "french2"}, {"french_part"});
  // The end token gets 10 × the sink's weight.
  b.op("mul", {"end_piece", "end_weight"}, {"end_part"});
  b.op("add", {"english_part", "french_part"}, {"word_logits"});
  b.op("add", {"word_logits", "end_part"}, {"logits_flat"});
  b.op("reshape", {"logits_flat"}, {"logits"}, cohereAttrs({{"shape", std::vector<int64_t>{1, 1, vocabSize}}}));
  b.output("logits", ArrayDataType::float32, {1, 1, vocabSize});

  // Cache 0 is returned updated; the other layers pass through unchanged.
  b.op("identity", {"k_cache_0_new"}, {"k_cache_0_out"});
  b.op("identity", {"v_cache_0_new"}, {"v_cache_0_out"});
  for (int i = 1; i < kLayers; ++i) {
    b.op("identity", {"k_cache_" + std::to_string(i)}, {"k_cache_" + std::to_string(i) + "_out"});
    b.op("identity", {"v_cache_" + std::to_string(i)}, {"v_cache_" + std::to_string(i) + "_out"});
  }
  for (int i = 0; i < kLayers; ++i) {
    b.output("k_cache_" + std::to_string(i) + "_out", cacheType, {1, kHeads, kPositions, kHeadDim});
    b.output("v_cache_" + std::to_string(i) + "_out", cacheType, {1, kHeads, kPositions, kHeadDim});
  }
  return b;
}

// Maps decimal id strings to piece text. Word ids come last, so the byte words rewrite byte
// entries 0xC3 and 0xA9 with the same text.
std::string vocabularyJson() {
  nlohmann::json v = nlohmann::json::object();
  const std::vector<std::pair<int, std::string>> specials = {
      {0, "<unk>"},          {1, "<|nospeech|>"},       {2, "<pad>"},           {3, "<|endoftext|>"},
      {4, "<|startoftranscript|>"}, {5, "<|pnc|>"},     {7, "<|startofcontext|>"}, {9, "<|noitn|>"},
      {11, "<|notimestamp|>"}, {13, "<|nodiarize|>"},   {16, "<|emo:undefined|>"}, {13764, "<|wordboundary|>"},
  };
  for (const auto& [id, text] : specials) v[std::to_string(id)] = text;
  const std::vector<std::pair<int, std::string>> languages = {
      {62, "en"}, {69, "fr"}, {76, "de"}, {169, "es"}, {97, "it"}, {149, "pt"}, {60, "nl"},
      {148, "pl"}, {77, "el"}, {28, "ar"}, {98, "ja"}, {50, "zh"}, {194, "vi"}, {110, "ko"}};
  for (const auto& [id, code] : languages) v[std::to_string(id)] = "<|" + code + "|>";
  for (int byte = 0; byte < 256; ++byte) {
    char text[8];
    // Uppercase two-digit hex, matching the text piece() gives the byte words.
    std::snprintf(text, sizeof text, "<0x%02X>", byte);
    v[std::to_string(kByteBase + byte)] = text;
  }
  for (size_t w = 0; w < wordNames().size(); ++w) {
    for (const char* language : {"en", "fr"}) v[std::to_string(tokenIdOf(w, language))] = piece(w, language);
  }
  return v.dump();
}

// Creates the folder, compiles the encoder and both decoders (static-mask v2 and growing-mask)
// into it, then writes vocab.json atomically.
void writeModelSet(const std::filesystem::path& folder, bool float16Caches) {
  std::filesystem::create_directories(folder);
  encoderModel().writeCompiled(folder);
  decoderModel(true, float16Caches).writeCompiled(folder);
  decoderModel(false, float16Caches).writeCompiled(folder);
  platform::files::writeAtomically(folder / "vocab.json", vocabularyJson());
}

// Word index i bursts for (i + 1) × 1280 samples of a 1 kHz sine at 16 kHz. For example, ["one"]
// gives 2560 lead + 1280 burst + 3840 gap + 2560 tail = 10240 samples.
std::vector<float> renderWords(const std::vector<std::string>& words) {
  std::vector<float> samples(static_cast<size_t>(leadFrames * samplesPerFrame), 0.0f);
  constexpr int ramp = 64;
  for (const auto& word : words) {
    const auto index = wordIndex(word);
    if (!index) throw std::invalid_argument(tools::unknownValue("word", word, wordNames()));
    const int burst = wordFrames(*index) * samplesPerFrame;
    for (int n = 0; n < burst; ++n) {
      double gain = 0.5;
      // Raised-cosine fades over the first and last 64 samples start and end each burst at zero
      // gain; even a one-frame burst of 1280 samples keeps the fades apart.
      if (n < ramp) gain *= 0.5 - 0.5 * std::cos(M_PI * n / ramp);
      if (n >= burst - ramp) gain *= 0.5 - 0.5 * std::cos(M_PI * (burst - 1 - n) / ramp);
      samples.push_back(static_cast<float>(gain * std::sin(2.0 * M_PI * kToneHz * n / 16000.0)));
    }
    // Three silent frames after each burst give the encoder the silent frame its pattern needs
    // after a word.
    samples.resize(samples.size() + static_cast<size_t>(gapFrames * samplesPerFrame), 0.0f);
  }
  samples.resize(samples.size() + static_cast<size_t>(tailFrames * samplesPerFrame), 0.0f);
  return samples;
}

// Returns nullopt for any other command so the caller can try another handler. Otherwise it
// returns 0 on success, 2 on a usage error, and 1 when an exception such as an unknown word is
// caught.
std::optional<int> runCommand(const std::vector<std::string>& args) {
  if (args.empty() || (args[0] != "cohere" && args[0] != "render-cohere-words")) return std::nullopt;
  try {
    if (args[0] == "cohere") {
      // --float32 is accepted only as the third argument; without it the caches are float16.
      const bool float32 = args.size() == 3 && args[2] == "--float32";
      if (args.size() != 2 && !float32) {
        std::cerr << "usage: fixture-models cohere <folder> [--float32]\n";
        return 2;
      }
      writeModelSet(args[1], !float32);
      std::cout << args[1] << "\n";
      return 0;
    }
    if (args.size() < 2) {
      std::cerr << "usage: fixture-models render-cohere-words <out.wav> <word>...\n";
      return 2;
    }
    // Every argument after the output path is a word; none gives only the lead and tail silence.
    parakeet::writeWav(args[1], renderWords({args.begin() + 2, args.end()}));
    std::cout << args[1] << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "fixture-models: " << platform::describeException(e) << "\n";
    return 1;
  }
}

}  // namespace fixtures::cohere
