/*
 * Tests the CTC decoders: logAddExp, turning token ids into text, greedy decoding, and beam search
 * with an optional ARPA language model, on both nested frame vectors and MultiArray inputs. The
 * main check compares beam search with an exhaustive search over small random matrices. That
 * search enumerates every alignment, merges alignments that collapse to the same labels with
 * logAddExp, and adds the same word-level language-model score. Further tests pin edge cases:
 * empty or ragged frames, blank ids outside the frames, zero widths, and arrays that are strided,
 * half precision or too short for their shape.
 */
#include "Sonavek/ASR/CTC/CtcDecoding.hpp"

#include "Platform/DSP/Float16.hpp"
#include "Platform/ML/MultiArray.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace sonavek;
using platform::ml::ArrayDataType;
using platform::ml::MultiArray;

namespace {

// Log of zero probability; logAddExp treats it as the identity.
constexpr float negInf = -std::numeric_limits<float>::infinity();

// Each frame gets V log scores drawn uniformly from [-6, 0), not normalised into probabilities.
CtcFrames randomFrames(std::mt19937& rng, int T, int V) {
  std::uniform_real_distribution<float> value(-6.0f, 0.0f);
  CtcFrames frames(static_cast<size_t>(T), std::vector<float>(static_cast<size_t>(V)));
  for (auto& f : frames)
    for (auto& v : f) v = value(rng);
  return frames;
}

/// Frames for a [1, T, V] array: one-hot-ish rows where `winners[t]` is best.
CtcFrames framesWithWinners(const std::vector<int>& winners, int V) {
  CtcFrames frames;
  for (const int w : winners) {
    // Every entry is -5 except the winner at -0.1. A winner of -1 leaves the row all at -5, and -2
    // yields an empty frame instead.
    std::vector<float> f(static_cast<size_t>(V), -5.0f);
    if (w >= 0) f[static_cast<size_t>(w)] = -0.1f;
    frames.push_back(w == -2 ? std::vector<float>{} : f);
  }
  return frames;
}

/// The language-model part of a label sequence's score: every word, scored
/// when the next word starts or at the end.
float lmScoreOf(const std::vector<int>& labels, const CtcVocabulary& vocabulary, const ARPALanguageModel& lm,
                float lmWeight, float wordBonus) {
  // A piece starting with U+2581 begins a new word; any other piece extends the current one.
  const std::string mark = "\u2581";
  float total = 0;
  std::string word;
  std::optional<std::string> prev;
  // Scores the word in progress against the previous finished word, adding wordBonus and lmWeight
  // times the model score, then makes it the history. An empty word, as from a bare U+2581 piece,
  // is skipped and leaves the history unchanged.
  auto finishWord = [&] {
    if (word.empty()) return;
    std::optional<std::string_view> history;
    if (prev) history = *prev;
    total += wordBonus + lmWeight * lm.score(word, history);
    prev = word;
  };
  for (const int id : labels) {
    const auto it = vocabulary.find(id);
    // An id missing from the vocabulary counts as an empty piece, which neither starts nor extends
    // a word.
    const std::string piece = it == vocabulary.end() ? "" : it->second;
    if (piece.rfind(mark, 0) == 0) {
      finishWord();
      word = piece.substr(mark.size());
    } else {
      word += piece;
    }
  }
  // The last word is scored at the end of the sequence.
  finishWord();
  return total;
}

/// The best label sequence by summing over every alignment: returns the
/// decoded text of the best and the margin to the runner-up.
std::pair<std::string, float> bruteForceBest(const CtcFrames& frames, const CtcVocabulary& vocabulary, int blankId,
                                             const ARPALanguageModel* lm, float lmWeight, float wordBonus) {
  // Enumerates all V^T alignments, so T and V must stay small; frames[0] sets V and must exist.
  const int T = static_cast<int>(frames.size());
  const int V = static_cast<int>(frames[0].size());
  std::map<std::vector<int>, float> logP;
  std::vector<int> alignment(static_cast<size_t>(T), 0);
  while (true) {
    float score = 0;
    std::vector<int> labels;
    // previous starts at -1 so the first label is never a repeat, and a blank between two equal
    // labels resets it, keeping both.
    int previous = -1;
    for (int t = 0; t < T; ++t) {
      const int a = alignment[static_cast<size_t>(t)];
      score += frames[static_cast<size_t>(t)][static_cast<size_t>(a)];
      if (a != blankId && a != previous) labels.push_back(a);
      previous = a;
    }
    // Alignments that collapse to the same labels are merged by log-sum, giving each label
    // sequence its total acoustic probability.
    auto [it, inserted] = logP.try_emplace(labels, score);
    if (!inserted) it->second = logAddExp(it->second, score);
    // Advances the alignment like an odometer in base V, with the first frame as the lowest digit;
    // when every digit wraps, t reaches T and the enumeration stops. For example, T = 2 and V = 2
    // visit 00, 10, 01, 11 and then end.
    int t = 0;
    while (t < T && ++alignment[static_cast<size_t>(t)] == V) alignment[static_cast<size_t>(t++)] = 0;
    if (t == T) break;
  }
  std::vector<std::pair<float, std::vector<int>>> ranked;
  for (const auto& [labels, p] : logP) {
    // The language-model score is added once per label sequence, after the acoustic merge, not
    // once per alignment.
    ranked.emplace_back(p + (lm ? lmScoreOf(labels, vocabulary, *lm, lmWeight, wordBonus) : 0.0f), labels);
  }
  std::sort(ranked.begin(), ranked.end(), [](auto& a, auto& b) { return a.first > b.first; });
  // The margin lets the caller skip cases whose top two totals are too close for float rounding; a
  // single candidate gets a huge margin.
  const float margin = ranked.size() > 1 ? ranked[0].first - ranked[1].first : 1e9f;
  return {decodeCtcTokenIds(ranked[0].second, vocabulary), margin};
}

// A fixed model over words the test vocabularies can spell, with bigrams a→c and ab→ab. Values are
// stored directly, without the ln10 scaling a loaded file would get.
ARPALanguageModel smallModel() {
  ARPALanguageModel lm;
  lm.unigrams = {{"a", {-1.0f, -0.5f}}, {"ab", {-0.5f, -0.2f}}, {"c", {-2.0f, 0.0f}}, {"cd", {-3.0f, -1.0f}}};
  lm.bigrams = {{"a", {{"c", {-0.1f, 0.0f}}}}, {"ab", {{"ab", {-4.0f, 0.0f}}}}};
  return lm;
}

// Copies the frames into a [batch, T, V] array. Only batch 0 holds them, and every other batch row
// has a strong winner at index 0, so decoding the wrong batch changes the result.
MultiArray arrayOf(const CtcFrames& frames, ArrayDataType type, bool transposed, int batch) {
  const int64_t T = static_cast<int64_t>(frames.size());
  const int64_t V = static_cast<int64_t>(frames[0].size());
  // Transposed: element (b, t, v) at b*T*V + v*T + t, so frames are not rows of storage.
  const platform::ml::Strides strides =
      transposed ? platform::ml::Strides{T * V, 1, T} : platform::ml::Strides{T * V, V, 1};
  MultiArray array({batch, T, V}, type, strides);
  for (int b = 0; b < batch; ++b)
    for (int64_t t = 0; t < T; ++t)
      for (int64_t v = 0; v < V; ++v)
        array.setValue({b, t, v}, b == 0 ? frames[static_cast<size_t>(t)][static_cast<size_t>(v)] : (v == 0 ? 5.0 : -9.0));
  return array;
}

}  // namespace

// When one argument is -inf the other must come back exactly, two -inf stay -inf, and large
// negative inputs must not underflow to -inf.
TEST(CtcDecodingTest, LogAddExp) {
  EXPECT_EQ(logAddExp(negInf, -3.25f), -3.25f);
  EXPECT_EQ(logAddExp(-3.25f, negInf), -3.25f);
  EXPECT_EQ(logAddExp(negInf, negInf), negInf);
  EXPECT_NEAR(logAddExp(std::log(0.25f), std::log(0.5f)), std::log(0.75f), 1e-6);
  EXPECT_NEAR(logAddExp(-1000.0f, -1000.0f), -1000.0f + std::log(2.0f), 1e-3);  // no underflow
}

// Words are joined with single spaces and no space appears at either end, yet a line break is kept
// as text, so {3, 0} gives "\n he".
TEST(CtcDecodingTest, TokenIdsToText) {
  const CtcVocabulary vocabulary = {{0, "\u2581he"}, {1, "llo"}, {2, "\u2581world"}, {3, "\n"}, {4, "\u2581"}};
  struct Case {
    std::vector<int> ids;
    std::string text;
  } cases[] = {
      {{0, 1, 2}, "hello world"},
      {{0, 9, 1}, "hello"},  // an id without a piece contributes nothing
      {{}, ""},
      {{4, 4, 0, 4}, "he"},
      {{0, 3}, "he\n"},  // line breaks are not trimmed
      {{3, 0}, "\n he"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeCtcTokenIds(c.ids, vocabulary), c.text);
}

// Greedy takes the best entry of each frame, merges equal neighbours and drops blanks. A blank
// between two equal winners keeps both, so {1, 0, 0, 1} gives "a a".
TEST(CtcDecodingTest, GreedyCollapsesRepeatsAndDropsBlanks) {
  const CtcVocabulary vocabulary = {{1, "\u2581a"}, {2, "\u2581b"}, {0, "<blank>"}};
  struct Case {
    std::vector<int> winners;  // -2: an empty frame
    int blankId;
    std::string text;
  } cases[] = {
      {{1, 1, 0, 1, 2, 2}, 0, "a a b"},
      {{1, -2, 1}, 0, "a"},          // an empty frame does not end a repeat
      {{1, 0, 0, 1}, 0, "a a"},
      {{0, 1, 1, 2}, 9, "<blank> a b"},  // a blank id outside the frames drops nothing
      {{}, 0, ""},
  };
  for (const auto& c : cases) {
    // Rows are three entries wide, so the winners are ids 0 to 2 and blank id 9 lies outside every
    // frame.
    const auto frames = framesWithWinners(c.winners, 3);
    EXPECT_EQ(ctcGreedyDecode(frames, vocabulary, c.blankId), c.text);
    // Ties go to the first index.
  }
  // Indexes 1 and 2 tie at -0.5 here, so the result must be "a" and not "b".
  EXPECT_EQ(ctcGreedyDecode(CtcFrames{{-1, -0.5f, -0.5f}}, vocabulary, 0), "a");
}

// Over 300 random small cases, beam search must match the exhaustive best exactly. Rounds
// alternate between no model and smallModel with weight 0.8 and bonus 0.3.
TEST(CtcDecodingTest, BeamSearchEqualsExhaustiveSearchOnRandomMatrices) {
  std::mt19937 rng(424242);
  const CtcVocabulary vocabulary = {{0, "\u2581a"}, {1, "b"}, {2, "\u2581c"}, {3, "d"}, {4, "<b>"}};
  const ARPALanguageModel lm = smallModel();
  int compared = 0;
  for (int round = 0; round < 300; ++round) {
    const int T = std::uniform_int_distribution<int>(1, 6)(rng);
    const int V = std::uniform_int_distribution<int>(2, 5)(rng);
    const int blankId = std::uniform_int_distribution<int>(0, V)(rng);  // V: no blank in the frames
    const CtcFrames frames = randomFrames(rng, T, V);
    const bool withModel = round % 2 == 1;
    const float lmWeight = withModel ? 0.8f : 0.0f;
    const float wordBonus = withModel ? 0.3f : 0.0f;
    const auto [expected, margin] =
        bruteForceBest(frames, vocabulary, blankId, withModel ? &lm : nullptr, lmWeight, wordBonus);
    if (margin < 1e-3f) continue;  // too close to call in float
    ++compared;
    // A width of 100000 exceeds the at most 5^6 = 15,625 alignments, so pruning cannot explain a
    // mismatch.
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, withModel ? &lm : nullptr, 100000, lmWeight, wordBonus, blankId, V),
              expected)
        << "round " << round;
  }
  // Most rounds must be clear enough to compare, so skipping close calls cannot leave the test
  // checking almost nothing.
  EXPECT_GT(compared, 250);
}

// Without a model, lmWeight and wordBonus must have no effect, even when set to 7 and -3.
TEST(CtcDecodingTest, BeamSearchWithoutAModelIgnoresItsWeights) {
  std::mt19937 rng(5);
  const CtcVocabulary vocabulary = {{0, "\u2581a"}, {1, "b"}, {2, "\u2581c"}};
  for (int round = 0; round < 50; ++round) {
    const CtcFrames frames = randomFrames(rng, 5, 4);
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 4, 0.0f, 0.0f, 3, 2),
              ctcBeamSearch(frames, vocabulary, nullptr, 4, 7.0f, -3.0f, 3, 2));
  }
}

TEST(CtcDecodingTest, LanguageModelScoresCompletedWords) {
  // Acoustically "bad" leads a little; the model knows "good" and not "bad",
  // so the unknown first word costs wordBonus + lmWeight × -23.026.
  const CtcVocabulary vocabulary = {{0, "<blank>"}, {1, "\u2581bad"}, {2, "\u2581good"}};
  const CtcFrames frames = {{-3, -0.5f, -1.0f}};
  ARPALanguageModel lm;
  lm.unigrams["good"] = {-0.1f, 0.0f};
  // Without a model the acoustics alone decide, and "bad" at -0.5 beats "good" at -1.0.
  EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 4, 1.0f, 0.0f, 0, 2), "bad");
  EXPECT_EQ(ctcBeamSearch(frames, vocabulary, &lm, 4, 1.0f, 0.0f, 0, 2), "good");
  // With a weight so small the gap of 0.5 decides: 23 × 0.02 = 0.46 < 0.5.
  EXPECT_EQ(ctcBeamSearch(frames, vocabulary, &lm, 4, 0.02f, 0.0f, 0, 2), "bad");
  // At 0.025 the model gap is about 22.93 × 0.025 ≈ 0.57, which exceeds 0.5, so "good" wins.
  EXPECT_EQ(ctcBeamSearch(frames, vocabulary, &lm, 4, 0.025f, 0.0f, 0, 2), "good");
}

// A width of 0 or -1, a last argument of 0 or -1, an empty frame list, and a first frame with no
// entries all decode to empty text.
TEST(CtcDecodingTest, BeamSearchEdgeCases) {
  const CtcVocabulary vocabulary = {{1, "\u2581a"}, {2, "\u2581b"}};
  const CtcFrames frames = framesWithWinners({1, 0, 2}, 3);
  EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 8, 0, 0, 0, 2), "a b");
  EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 0, 0, 0, 0, 2), "");
  EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 8, 0, 0, 0, 0), "");
  EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, -1, 0, 0, 0, -1), "");
  EXPECT_EQ(ctcBeamSearch(CtcFrames{}, vocabulary, nullptr, 8, 0, 0, 0, 2), "");
  EXPECT_EQ(ctcBeamSearch(CtcFrames{{}, {-1, -2}}, vocabulary, nullptr, 8, 0, 0, 0, 2), "");
  // A blank outside the frames: only non-blank alignments, so a repeat collapses.
  EXPECT_EQ(ctcBeamSearch(framesWithWinners({1, 1, 2}, 3), vocabulary, nullptr, 8, 0, 0, 7, 3), "a b");
}

TEST(CtcDecodingTest, ShorterFramesLackTheirMissingEntries) {
  // The first frame sets the width; later frames that are shorter count the
  // entries they lack as impossible (and are not read past their end).
  const CtcVocabulary vocabulary = {{1, "\u2581a"}, {2, "\u2581b"}, {3, "\u2581c"}};
  const CtcFrames ragged = {{-3, -0.2f, -4, -5}, {-0.1f, -4}, {-3, -5, -0.3f}};
  const CtcFrames padded = {{-3, -0.2f, -4, -5}, {-0.1f, -4, negInf, negInf}, {-3, -5, -0.3f, negInf}};
  // Narrow and wide beams alike must read the ragged frames exactly as the padded ones.
  for (const int width : {1, 3, 50}) {
    EXPECT_EQ(ctcBeamSearch(ragged, vocabulary, nullptr, width, 0, 0, 0, 3),
              ctcBeamSearch(padded, vocabulary, nullptr, width, 0, 0, 0, 3));
  }
  // The second frame's best entry is the blank at index 0, which separates "a" from "b".
  EXPECT_EQ(ctcBeamSearch(ragged, vocabulary, nullptr, 8, 0, 0, 0, 3), "a b");
}

// Array inputs must decode exactly like the frame vectors they were built from. This holds in
// float32 and float16, plain and transposed, with a distracting second batch row.
TEST(CtcDecodingTest, ArrayFormsEqualFrameFormsOnStridedAndHalfArrays) {
  std::mt19937 rng(77);
  const CtcVocabulary vocabulary = {{0, "\u2581a"}, {1, "b"}, {2, "\u2581c"}, {3, "d"}};
  const ARPALanguageModel lm = smallModel();
  for (int round = 0; round < 40; ++round) {
    const int T = std::uniform_int_distribution<int>(1, 8)(rng);
    const int V = std::uniform_int_distribution<int>(2, 5)(rng);
    CtcFrames frames = randomFrames(rng, T, V);
    for (const auto type : {ArrayDataType::float32, ArrayDataType::float16}) {
      // For float16 the frames are first rounded through half precision, so the reference decodes
      // the same values the array stores.
      if (type == ArrayDataType::float16) {
        for (auto& f : frames)
          for (auto& v : f) v = platform::dsp::halfToFloat(platform::dsp::floatToHalf(v));
      }
      for (const bool transposed : {false, true}) {
        const MultiArray array = arrayOf(frames, type, transposed, 2);
        EXPECT_EQ(ctcGreedyDecode(array, vocabulary, 1), ctcGreedyDecode(frames, vocabulary, 1));
        EXPECT_EQ(ctcBeamSearch(array, vocabulary, &lm, 6, 0.5f, 0.1f, 1, 3),
                  ctcBeamSearch(frames, vocabulary, &lm, 6, 0.5f, 0.1f, 1, 3))
            << "round " << round;
      }
    }
  }
  // Arrays that cannot be read as [batch, T, V] decode to nothing.
  const MultiArray flat({4}, ArrayDataType::float32);
  // A one-dimensional array has no [batch, T, V] shape to read.
  EXPECT_EQ(ctcGreedyDecode(flat, vocabulary, 1), "");
  EXPECT_EQ(ctcBeamSearch(flat, vocabulary, nullptr, 4, 0, 0, 1, 2), "");
  // A batch of size zero leaves no row to decode.
  const MultiArray noBatch({0, 3, 4}, ArrayDataType::float32);
  EXPECT_EQ(ctcGreedyDecode(noBatch, vocabulary, 1), "");
  float storage[4] = {0, 0, 0, 0};
  // Declares 1×3×4 floats over a buffer of only 4 floats, so the shape reaches past the storage
  // and must decode to nothing.
  const MultiArray overreaching =
      MultiArray::withStorage(storage, sizeof storage, {1, 3, 4}, ArrayDataType::float32, {12, 4, 1}, {});
  EXPECT_EQ(ctcGreedyDecode(overreaching, vocabulary, 1), "");
  EXPECT_EQ(ctcBeamSearch(overreaching, vocabulary, nullptr, 4, 0, 0, 1, 2), "");
}
