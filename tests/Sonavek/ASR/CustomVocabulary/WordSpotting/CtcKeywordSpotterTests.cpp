// The keyword spotter on the CTC fixture set (rendered words, terms and
// chords of the tone language) and on hand-built matrices and models.

#include "Sonavek/ASR/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"

#include "Sonavek/ASR/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"
#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "tests/Sonavek/ASR/CustomVocabulary/WordSpotting/CtcFixtureSupport.hpp"
#include "tools/FixtureModels/ModelBuilder.hpp"

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/MultiArray.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace sonavek {
namespace {

namespace ctc = fixtures::ctc;
using Frames = CtcKeywordSpotter::Frames;
using platform::ml::ArrayDataType;

// Used for the non-finite temperatures below and for the minus-infinity score of a constrained
// search that finds no window.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Adds up exp of each log-probability, so a normalised frame sums to 1.
float probabilitySum(const std::vector<float>& frame) {
  float s = 0;
  for (const float x : frame) s += std::exp(x);
  return s;
}

std::vector<float> zeros(size_t n) { return std::vector<float>(n, 0.0f); }

/// Seconds of audio: the samples of `items` padded with silence to `seconds`.
std::vector<float> padded(std::vector<float> samples, double seconds) {
  // Resizes to the longer of the samples and `seconds` at 16000 samples per second. The audio is
  // padded with zeros but never cut; 20.0 seconds, for example, gives 320000 samples.
  samples.resize(std::max(samples.size(), static_cast<size_t>(seconds * 16000)), 0.0f);
  return samples;
}

// --- Log-softmax ---------------------------------------------------------

TEST(CtcLogSoftmaxTest, NormalisesEachFrameAndBiasesOnlyABlankInsideIt) {
  // The empty middle frame must come back empty. Both full frames have their largest logit in
  // column 2 (3 and 5).
  const Frames logits = {{1.0f, 2.0f, 3.0f}, {}, {-5.0f, 0.0f, 5.0f}};
  struct Case {
    int blankId;
    float bias;
    float temperature;
  };
  // Blank id 2 lies inside the three columns, while 3 and -1 lie outside them, so with those ids
  // no column is biased. The last case divides the logits by a temperature of 2.
  for (const Case c : {Case{2, 0.0f, 1.0f}, Case{2, 2.0f, 1.0f}, Case{3, 2.0f, 1.0f}, Case{-1, 2.0f, 1.0f},
                       Case{0, 0.0f, 2.0f}}) {
    const auto out = CtcKeywordSpotter::applyLogSoftmax(logits, c.blankId, c.temperature, c.bias);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(out[1].empty());
    // The same call with no bias is the reference: the biased output must equal it, with only the
    // blank column lowered by the bias.
    const auto plain = CtcKeywordSpotter::applyLogSoftmax(logits, c.blankId, c.temperature, 0.0f);
    for (size_t f : {size_t{0}, size_t{2}}) {
      EXPECT_NEAR(probabilitySum(plain[f]), 1.0f, 1e-6f);
      for (size_t v = 0; v < 3; ++v) {
        const bool biased = static_cast<int>(v) == c.blankId;
        EXPECT_NEAR(out[f][v], plain[f][v] - (biased ? c.bias : 0.0f), 1e-6f) << c.blankId << " " << v;
        // log-softmax of logits / temperature
        const float m = logits[f][2] / c.temperature;
        float s = 0;
        for (float x : logits[f]) s += std::exp(x / c.temperature - m);
        EXPECT_NEAR(plain[f][v], logits[f][v] / c.temperature - m - std::log(s), 1e-5f);
      }
    }
  }
}

// Each rejected temperature must raise an ASRError of kind processingFailed whose text starts with
// the fixed prefix. The starts-with test leaves the printed form of the value free.
TEST(CtcLogSoftmaxTest, ATemperatureOfZeroOrNotFiniteIsAnError) {
  for (const float t : {0.0f, -0.0f, kInf, -kInf, std::numeric_limits<float>::quiet_NaN()}) {
    try {
      CtcKeywordSpotter::applyLogSoftmax({{1.0f, 2.0f}}, 1, t, 0.0f);
      ADD_FAILURE() << t;
    } catch (const ASRError& e) {
      EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
      EXPECT_EQ(std::string(e.what()).rfind("ASR processing failed: Invalid CTC temperature: ", 0), 0u) << e.what();
    }
  }
  // An empty frame list with a valid temperature is accepted, with nothing to normalise.
  EXPECT_NO_THROW(CtcKeywordSpotter::applyLogSoftmax({}, 0, 0.5f, 0.0f));
}

// --- The staged pass on the fixture ----------------------------------------

TEST(CtcLogProbsTest, KeepsTheFramesThatCoverRealAudio) {
  // The fixture spotter works on 16 kHz audio in chunks of 240000 samples (15 s), each giving 188
  // frames. The frame count is the sample count over about 1276.6, rounded up: 1277 samples make 2
  // frames and 16000 make 13. The frame duration is the real audio length over the frame count, so
  // 16000 samples give frames of 1/13 s, not 15/188 s.
  const auto spotter = ctcfixture::spotter();
  const auto vocab = ctcfixture::vocabulary({});
  struct Case {
    size_t samples;
    int frames;
  };
  // 240000 / 188 samples per frame: 1276.6.
  for (const Case c : {Case{1, 1}, Case{1276, 1}, Case{1277, 2}, Case{16000, 13}, Case{239999, 188}, Case{240000, 188}}) {
    const auto r = spotter.spotKeywordsWithLogProbs(zeros(c.samples), vocab);
    ASSERT_EQ(r.totalFrames, c.frames) << c.samples;
    ASSERT_EQ(r.logProbs.size(), static_cast<size_t>(c.frames));
    EXPECT_DOUBLE_EQ(r.frameDuration, static_cast<double>(c.samples) / c.frames / 16000.0) << c.samples;
    // Every frame must be a full distribution over all of the fixture's outputs.
    for (const auto& f : r.logProbs) {
      ASSERT_EQ(f.size(), static_cast<size_t>(ctc::outputCount()));
      EXPECT_NEAR(probabilitySum(f), 1.0f, 1e-4f);
      // Silence is blank.
      EXPECT_GT(f.back(), -0.01f);
    }
  }
  // One sample makes one frame, whose duration is that sample's 1/16000 s.
  EXPECT_DOUBLE_EQ(spotter.spotKeywordsWithLogProbs(zeros(1), vocab).frameDuration, 1.0 / 16000.0);
}

// A default CtcModels holds no models. The test passes only if empty audio returns before any
// model call, with zero frames and a zero frame duration.
TEST(CtcLogProbsTest, EmptyAudioRunsNoModel) {
  CtcModels none;  // a model call would fail on the missing models
  const CtcKeywordSpotter spotter(none, 5);
  const auto r = spotter.spotKeywordsWithLogProbs({}, ctcfixture::vocabulary({"Nina"}));
  EXPECT_TRUE(r.detections.empty());
  EXPECT_TRUE(r.logProbs.empty());
  EXPECT_EQ(r.frameDuration, 0.0);
  EXPECT_EQ(r.totalFrames, 0);
}

// One sample past 15 s forces a second chunk, and both chunks are rebuilt by hand to check the
// join. Frames before the overlap come unchanged from the first chunk. Overlapping frames are the
// log of the mean of both chunks' probabilities. Later frames come from the second chunk, past its
// overlap.
TEST(CtcLogProbsTest, LongAudioJoinsChunksAveragingTheSeam) {
  const auto spotter = ctcfixture::spotter();
  const auto vocab = ctcfixture::vocabulary({});
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> pick(0, ctc::terms().size() - 1);
  std::vector<ctc::Item> items;
  for (int i = 0; i < 30; ++i) items.push_back(ctc::Item::parse(ctc::terms()[pick(rng)].text));
  auto samples = ctc::render(items).samples;
  ASSERT_GT(samples.size(), 240001u);
  // Cutting to 240001 samples leaves the second chunk, which starts at sample 208000, with only
  // 32001 samples, so its frame count is small and known.
  samples.resize(240001);

  const auto joined = spotter.spotKeywordsWithLogProbs(samples, vocab);
  // [0, 240000) and [208000, 240001): one staged pass each.
  const auto first = spotter.spotKeywordsWithLogProbs({samples.begin(), samples.begin() + 240000}, vocab);
  const auto second = spotter.spotKeywordsWithLogProbs({samples.begin() + 208000, samples.end()}, vocab);
  ASSERT_EQ(first.totalFrames, 188);
  ASSERT_EQ(second.totalFrames, 26);  // ceil(32001 / 1276.6)
  const int overlap = 25;              // 2 s of 15 / 188 s frames
  // 188 + 26 - 25 = 189 frames, because the overlapping frames are counted once.
  ASSERT_EQ(joined.totalFrames, 188 + 26 - overlap);
  EXPECT_DOUBLE_EQ(joined.frameDuration, first.frameDuration);
  for (int t = 0; t < 188 - overlap; ++t) EXPECT_EQ(joined.logProbs[t], first.logProbs[t]) << t;
  bool seamDiffers = false;
  for (int j = 0; j < overlap; ++j) {
    for (int v = 0; v < ctc::outputCount(); ++v) {
      const float a = first.logProbs[188 - overlap + j][v], b = second.logProbs[j][v];
      // Each column of the join is log((e^a + e^b) / 2). For example, a = -1 and b = -3 give
      // log(0.2088), about -1.566, and a = b gives back a.
      EXPECT_NEAR(joined.logProbs[188 - overlap + j][v], std::log((std::exp(a) + std::exp(b)) / 2), 1e-4f) << j;
      // Without a large gap somewhere in the overlap, the average could equal either chunk and the
      // check above would prove nothing.
      seamDiffers |= std::fabs(a - b) > 1.0f;
    }
  }
  EXPECT_TRUE(seamDiffers) << "the chunks should disagree somewhere in the overlap";
  // The first frame after the overlap is frame 25 of the second chunk, copied unchanged.
  EXPECT_EQ(joined.logProbs[188], second.logProbs[overlap]);
}

// --- 0.6B layout ----------------------------------------------------------

TEST(CtcLogProbsTest, The06bSetsPostSoftmaxRank4OutputIsReadAndLogSoftmaxed) {
  // The 0.6B set takes rank-1 float16 audio of 240000 samples. Its encoder has only the
  // post-softmax output ctc_head_output, laid out as [1, outputs, 1, frames]. The pass is repeated
  // by hand, and each frame must match the spotter's after a plain log-softmax.
  const auto& models = ctcfixture::models(ctc::Variant::ctc06b);
  const auto* audio = models.melSpectrogram->modelDescription().input("audio");
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->dataType, ArrayDataType::float16);
  EXPECT_EQ(audio->shape, (platform::ml::Shape{240000}));
  EXPECT_EQ(models.encoder->modelDescription().output("ctc_head_raw_output"), nullptr);

  const auto samples = ctc::render({ctc::Item::parse("Nina"), ctc::Item::parse("three")}).samples;
  const auto r = ctcfixture::spotter(ctc::Variant::ctc06b).spotKeywordsWithLogProbs(samples, ctcfixture::vocabulary({}));
  ASSERT_GT(r.totalFrames, 0);

  // The same pass by hand: float16 audio of rank 1, then the encoder.
  platform::ml::MultiArray in({240000}, ArrayDataType::float16);
  // The array is zeroed first so the samples after the rendered audio are silence; only the first
  // samples.size() entries are written.
  in.fill(0);
  for (size_t i = 0; i < samples.size(); ++i) in.setValue(static_cast<int64_t>(i), samples[i]);
  platform::ml::MultiArray length({1}, ArrayDataType::int32);
  length.setValue(int64_t{0}, static_cast<double>(samples.size()));
  const auto mel = models.melSpectrogram->prediction(
      platform::ml::DictionaryFeatureProvider::fromArrays({{"audio", in}, {"audio_length", length}}));
  platform::ml::MultiArray melLength({1}, ArrayDataType::int32);
  // This hand pass gives the encoder a fixed mel length of 1501 rather than a value read from the
  // mel model.
  melLength.setValue(int64_t{0}, 1501);
  platform::ml::MultiArray one({1, 1, 1, 1}, ArrayDataType::float16);
  one.setValue(int64_t{0}, 1);
  const auto enc = models.encoder->prediction(platform::ml::DictionaryFeatureProvider::fromArrays(
      {{"melspectrogram_features", *mel.multiArray("melspectrogram_features")},
       {"mel_length", melLength},
       {"input_1", one}}));
  const auto probs = *enc.multiArray("ctc_head_output");
  ASSERT_EQ(probs.shape(), (platform::ml::Shape{1, ctc::outputCount(), 1, 188}));
  // Each frame's probabilities are treated as logits and log-softmaxed with the fixture blank,
  // temperature 1 and no bias. The spotter's frames must match to within 1e-5.
  for (int t = 0; t < r.totalFrames; ++t) {
    Frames row(1);
    for (int v = 0; v < ctc::outputCount(); ++v) row[0].push_back(static_cast<float>(probs.value({0, v, 0, t})));
    const auto expected = CtcKeywordSpotter::applyLogSoftmax(row, ctc::blankId(), 1.0f, 0.0f)[0];
    for (int v = 0; v < ctc::outputCount(); ++v) ASSERT_NEAR(r.logProbs[t][v], expected[v], 1e-5f) << t << " " << v;
  }
  // A post-softmax output log-softmaxed again is nearly flat: the sounding
  // piece still leads, by at most 1.
  const int ni = *ctc::pieceId("\xE2\x96\x81ni");
  const int start = ctc::render({ctc::Item::parse("Nina")}).items[0].startFrame;
  // Log-softmax of probabilities subtracts the same constant from each one, so the gap between two
  // columns is p_ni - p_0. That gap is at most 1, and about 1 when the ni piece holds nearly all
  // the probability and column 0 nearly none.
  EXPECT_NEAR(r.logProbs[start][ni] - r.logProbs[start][0], 1.0f, 0.01f);
}

// --- Error texts, with hand-built models ------------------------------------

using fixtures::ModelBuilder;

// Writes the builder's compiled model to a new numbered folder under the temporary directory and
// loads it from there.
std::shared_ptr<platform::ml::Model> build(const ModelBuilder& b) {
  static int counter = 0;
  const auto dir = platform::paths::temporaryDirectory() / ("ctc-hand-" + std::to_string(counter++));
  return platform::ml::Model::load(b.writeCompiled(dir));
}

/// A mel model whose features are the first `count` samples in `shape`;
/// with `melLength` a constant "mel_length" output.
ModelBuilder handMel(platform::ml::Shape shape, int64_t count, std::optional<double> melLength,
                     const std::string& featuresName = "melspectrogram_features") {
  // The features are the first `count` audio samples reshaped to `shape`, so `count` must equal
  // the product of its dimensions. No op reads audio_length.
  ModelBuilder b("MelSpectrogram");
  b.input("audio", ArrayDataType::float32, {1, 240000});
  b.input("audio_length", ArrayDataType::int32, {1});
  b.op("slice", {"audio"}, {"head"}, {{"axis", int64_t{1}}, {"begin", int64_t{0}}, {"end", count}});
  b.op("reshape", {"head"}, {featuresName}, {{"shape", std::vector<int64_t>(shape.begin(), shape.end())}});
  b.output(featuresName, ArrayDataType::float32, shape);
  // Without melLength the model has no mel_length output, so the spotter must take the length from
  // the feature shape.
  if (melLength) {
    b.constant("mel_length", {1}, {*melLength}, true);
    b.output("mel_length", ArrayDataType::int32, {1});
  }
  return b;
}

/// An encoder whose one frame is [mel_length, 0] as raw logits under
/// `outputName`, in `rank` dimensions (2, 3 or 4).
ModelBuilder handEncoder(platform::ml::Shape featureShape, const std::string& outputName, int rank = 3) {
  // mel_length is cast to float and joined with a constant 0, so the encoder's one frame holds the
  // logits [mel_length, 0]. After log-softmax the difference between its two columns is exactly
  // mel_length, which is how the tests read back the length the spotter passed in.
  ModelBuilder b("AudioEncoder");
  b.input("melspectrogram_features", ArrayDataType::float32, featureShape);
  b.input("mel_length", ArrayDataType::int32, {1});
  b.input("input_1", ArrayDataType::float16, {1, 1, 1, 1});
  b.op("cast", {"mel_length"}, {"length_f"}, {{"dataType", std::string("float32")}});
  b.constant("zero", {1}, {0.0});
  b.op("concat", {"length_f", "zero"}, {"pair"}, {{"axis", int64_t{0}}});
  // Rank 2 is [1, 2], rank 3 puts the two logits on the last axis, and rank 4 puts them on axis 1,
  // as in the 0.6B layout.
  const platform::ml::Shape shape = rank == 2 ? platform::ml::Shape{1, 2}
                                    : rank == 3 ? platform::ml::Shape{1, 1, 2}
                                                : platform::ml::Shape{1, 2, 1, 1};
  b.op("reshape", {"pair"}, {outputName}, {{"shape", std::vector<int64_t>(shape.begin(), shape.end())}});
  b.output(outputName, ArrayDataType::float32, shape);
  return b;
}

// Blank id 1 names the constant-zero column of handEncoder's frame.
CtcKeywordSpotter handSpotter(const ModelBuilder& mel, const ModelBuilder& encoder) {
  CtcModels m;
  m.melSpectrogram = build(mel);
  m.encoder = build(encoder);
  return CtcKeywordSpotter(m, 1);
}

// With rank-3 features, a mel_length output wins over the shape (4, not 5), and without it the
// last dimension is used (5). With rank-4 features [1, 2, 3, 2] the length is the third dimension,
// 3, even when the model outputs 6.
TEST(CtcLogProbsTest, MelLengthComesFromTheOutputOrTheFeatureShape) {
  struct Case {
    platform::ml::Shape features;
    std::optional<double> melLength;
    float expected;
  };
  for (const Case& c : {Case{{1, 2, 5}, 4.0, 4.0f}, Case{{1, 2, 5}, std::nullopt, 5.0f},
                        Case{{1, 2, 3, 2}, std::nullopt, 3.0f}, Case{{1, 2, 3, 2}, 6.0, 3.0f}}) {
    // The mel model slices exactly as many samples as the features hold: 10 for [1, 2, 5] and 12
    // for [1, 2, 3, 2].
    int64_t count = 1;
    for (auto d : c.features) count *= d;
    const auto spotter = handSpotter(handMel(c.features, count, c.melLength), handEncoder(c.features, "ctc_head_raw_output"));
    const auto r = spotter.spotKeywordsWithLogProbs(zeros(100), ctcfixture::vocabulary({}));
    ASSERT_EQ(r.totalFrames, 1);
    EXPECT_NEAR(r.logProbs[0][0] - r.logProbs[0][1], c.expected, 1e-4f);
  }
}

// Each of these builds must fail with an ASRError of kind processingFailed and exactly the listed
// text. The failures are a features output under another name, a mel_length of 0 or below, an
// encoder output under neither expected name, and a rank-2 output.
TEST(CtcLogProbsTest, MissingOutputsBadMelLengthAndOddRanksFailWithTheirTexts) {
  const platform::ml::Shape f{1, 2, 5};
  struct Case {
    ModelBuilder mel;
    ModelBuilder encoder;
    std::string message;
  };
  const std::vector<Case> cases = {
      {handMel(f, 10, std::nullopt, "features"), handEncoder(f, "ctc_head_raw_output"),
       "ASR processing failed: Missing melspectrogram_features from CTC MelSpectrogram model"},
      {handMel(f, 10, 0.0), handEncoder(f, "ctc_head_raw_output"),
       "ASR processing failed: Invalid mel_length for CTC encoder input"},
      {handMel(f, 10, -3.0), handEncoder(f, "ctc_head_raw_output"),
       "ASR processing failed: Invalid mel_length for CTC encoder input"},
      {handMel(f, 10, std::nullopt), handEncoder(f, "logits"),
       "ASR processing failed: Missing CTC head output from encoder model (expected ctc_head_raw_output or "
       "ctc_head_output)"},
      {handMel(f, 10, std::nullopt), handEncoder(f, "ctc_head_raw_output", 2),
       "ASR processing failed: Unexpected CTC output rank: [1, 2]"},
  };
  for (const auto& c : cases) {
    const auto spotter = handSpotter(c.mel, c.encoder);
    try {
      spotter.spotKeywordsWithLogProbs(zeros(100), ctcfixture::vocabulary({}));
      ADD_FAILURE() << c.message;
    } catch (const ASRError& e) {
      EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // The post-softmax output alone is accepted, in either layout.
  for (const int rank : {3, 4}) {
    const auto spotter = handSpotter(handMel(f, 10, std::nullopt), handEncoder(f, "ctc_head_output", rank));
    const auto r = spotter.spotKeywordsWithLogProbs(zeros(100), ctcfixture::vocabulary({}));
    ASSERT_EQ(r.totalFrames, 1) << rank;
    // Log-softmax keeps the gap between columns, so the post-softmax values [5, 0] still differ by
    // 5, the last dimension of [1, 2, 5].
    EXPECT_NEAR(r.logProbs[0][0] - r.logProbs[0][1], 5.0f, 1e-4f);
  }
}

// --- Spotting rendered terms -------------------------------------------------

TEST(CtcSpottingTest, FindsRenderedTermsAtTheirFramesAndNothingElse) {
  // Items 0 and 3 carry the first term, the second inside a chord, and item 2 carries the second
  // term. The third term is never rendered, and the other words must give no detection.
  const auto spotter = ctcfixture::spotter();
  const auto vocab = ctcfixture::vocabulary({"Nina", "Kubernetes", "Parlowen"});
  const auto rendering = ctc::render({ctc::Item::parse("Nina"), ctc::Item::parse("one"), ctc::Item::parse("Kubernetes"),
                                      ctc::Item::parse("nine+Nina"), ctc::Item::parse("nine"), ctc::Item::parse("two")});
  const auto r = spotter.spotKeywordsWithLogProbs(rendering.samples, vocab);
  ASSERT_GT(r.totalFrames, 0);
  struct Expected {
    std::string term;
    size_t item;
  };
  const std::vector<Expected> expected = {{"Nina", 0}, {"Nina", 3}, {"Kubernetes", 2}};
  std::vector<std::pair<std::string, int>> found;
  // Collected only to print in the failure message.
  for (const auto& d : r.detections) found.emplace_back(d.term.text(), d.startFrame);
  ASSERT_EQ(r.detections.size(), 3u) << ::testing::PrintToString(found);
  // Grouped by term in vocabulary order, in frame order within a term. The
  // frames before a keyword cost nothing, so its path starts on the last
  // frame of its first piece; it ends one past the last piece.
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& d = r.detections[i];
    const auto& item = rendering.items[expected[i].item];
    // For each expected item the start is the item's first frame plus the piece length minus one,
    // and the end is the item's end frame. The times are those frames times the frame duration.
    const int start = item.startFrame + ctc::pieceFrames - 1;
    EXPECT_EQ(d.term.text(), expected[i].term);
    EXPECT_EQ(d.startFrame, start) << expected[i].term;
    EXPECT_EQ(d.endFrame, item.endFrame) << expected[i].term;
    EXPECT_EQ(d.totalFrames, r.totalFrames);
    EXPECT_DOUBLE_EQ(d.startTime, start * r.frameDuration);
    EXPECT_DOUBLE_EQ(d.endTime, item.endFrame * r.frameDuration);
    // A clean rendering must score above -1.
    EXPECT_GT(d.score, -1.0f) << expected[i].term;
  }
}

// Frames 184 to 192 straddle the end of the first 15 s chunk, so the term lies in both chunks and
// in their averaged overlap. Padding to 20 s makes the second chunk long enough to hold it.
TEST(CtcSpottingTest, ATermAcrossTheFifteenSecondSeamIsFoundOnce) {
  const auto spotter = ctcfixture::spotter();
  const auto vocab = ctcfixture::vocabulary({"Kubernetes"});
  // Kubernetes over frames 184...192: 14.72 s to 15.36 s, in both chunks.
  const auto rendering = ctc::render({ctc::Item::parse("Kubernetes")}, 184);
  const auto r = spotter.spotKeywordsWithLogProbs(padded(rendering.samples, 20.0), vocab);
  // A term spanning the averaged seam must be reported once, not once per chunk.
  ASSERT_EQ(r.detections.size(), 1u);
  const auto& d = r.detections[0];
  // Past the seam a joined frame lies half a frame early (the second chunk
  // starts at 13 s, frame 162.5).
  EXPECT_NEAR(d.startFrame, 185, 1);
  EXPECT_NEAR(d.endFrame, 192, 1);
  EXPECT_NEAR(d.startTime, 185 * r.frameDuration, 0.1);
  EXPECT_GT(d.score, -1.0f);
}

TEST(CtcSpottingTest, TimesAreFramesTimesTheFrameDuration) {
  // Token 0 on frames 10...13, blank (1) elsewhere.
  Frames m(20, {-20.0f, 0.0f});
  for (int t = 10; t < 14; ++t) m[t] = {0.0f, -20.0f};
  CustomVocabularyContext vocab({CustomVocabularyTerm("Zed", 10.0f, std::nullopt, std::nullopt, std::vector<int>{0})},
                                0.5f, -12.0f, 0.5f, 0.5f, 3);
  const CtcKeywordSpotter spotter(CtcModels{}, 1);
  // With a frame duration of 0.08, the span [10, 14) gives a startTime of 10 × 0.08 = 0.8 and an
  // endTime of 14 × 0.08 = 1.12, within floating rounding.
  const auto r = spotter.spotKeywordsFromLogProbs(m, 0.08, vocab);
  ASSERT_EQ(r.detections.size(), 1u);
  EXPECT_EQ(r.detections[0].startFrame, 10);
  EXPECT_EQ(r.detections[0].endFrame, 14);
  EXPECT_DOUBLE_EQ(r.detections[0].startTime, 0.8);
  EXPECT_DOUBLE_EQ(r.detections[0].endTime, 10 * 0.08 + 4 * 0.08);
  EXPECT_NEAR(r.detections[0].endTime, 1.12, 1e-12);
  EXPECT_EQ(r.totalFrames, 20);
  EXPECT_EQ(r.frameDuration, 0.08);

  // An empty matrix reports a frame duration of 0, not the 0.08 passed in.
  const auto empty = spotter.spotKeywordsFromLogProbs({}, 0.08, vocab);
  EXPECT_EQ(empty.frameDuration, 0.0);
  EXPECT_EQ(empty.totalFrames, 0);
  EXPECT_TRUE(empty.detections.empty());
}

// An n-token term takes n frames, one per token, so its total is n × cost and its per-token score
// is cost. With no minimum given, the cut is -15 for both 2 and 8 tokens. With a minimum of -10,
// the cut drops by 1 for each token past the third: -10 for 2 or 3 tokens, -11 for 4 and -12 for
// 5. So with 5 tokens -11.9 passes and -12.1 fails.
TEST(CtcSpottingTest, ThresholdsRelaxOnePerTokenBeyondTheThird) {
  // Every token of an n-token term costs exactly `cost` (per token): token
  // k sounds alone on frame k with that log-probability.
  const auto matrix = [](int n, float cost) {
    // Every column is -100 except the token's own, so column n, the blank, never wins a frame.
    Frames m(static_cast<size_t>(n), std::vector<float>(static_cast<size_t>(n + 1), -100.0f));
    for (int k = 0; k < n; ++k) m[k][k] = cost;
    return m;
  };
  struct Case {
    int tokens;
    float cost;
    std::optional<float> minScore;
    bool found;
  };
  const Case cases[] = {
      {2, -14.9f, std::nullopt, true},  {2, -15.1f, std::nullopt, false}, {8, -14.9f, std::nullopt, true},
      {8, -15.1f, std::nullopt, false}, {2, -9.9f, -10.0f, true},         {2, -10.1f, -10.0f, false},
      {3, -10.1f, -10.0f, false},       {5, -11.9f, -10.0f, true},        {5, -12.1f, -10.0f, false},
      {4, -10.9f, -10.0f, true},
  };
  for (const auto& c : cases) {
    std::vector<int> ids;
    for (int k = 0; k < c.tokens; ++k) ids.push_back(k);
    CustomVocabularyContext vocab({CustomVocabularyTerm("term", 10.0f, std::nullopt, std::nullopt, ids)}, 0.5f, -12.0f,
                                  0.5f, 0.5f, 3);
    // The blank is column n, the one after the last token.
    const CtcKeywordSpotter spotter(CtcModels{}, c.tokens);
    const auto r = spotter.spotKeywordsFromLogProbs(matrix(c.tokens, c.cost), 0.08, vocab, c.minScore);
    EXPECT_EQ(r.detections.size(), c.found ? 1u : 0u) << c.tokens << " tokens at " << c.cost;
  }
}

// Token 0 sounds on frame 2 and token 1 on frame 3, with blank column 2 everywhere else. The
// search uses the CTC ids (fifth argument) when present and the tokenIds (fourth) otherwise. An
// empty CTC list is taken as it is and finds nothing, and a text under three characters is
// skipped.
TEST(CtcSpottingTest, TermsWithoutUsableTokensOrTooShortAreSkipped) {
  Frames m(6, {-20.0f, -20.0f, 0.0f});
  m[2] = {0.0f, -20.0f, -20.0f};
  m[3] = {-20.0f, 0.0f, -20.0f};
  const std::vector<int> ids{0, 1};
  const std::vector<int> none;
  struct Case {
    CustomVocabularyTerm term;
    bool found;
  };
  const Case cases[] = {
      {CustomVocabularyTerm("abc", 1.0f, std::nullopt, ids, std::nullopt), true},   // tokenIds used
      {CustomVocabularyTerm("abc", 1.0f, std::nullopt, ids, none), false},          // empty ctcTokenIds: no fallback
      {CustomVocabularyTerm("abc", 1.0f, std::nullopt, std::nullopt, ids), true},
      {CustomVocabularyTerm("abc", 1.0f, std::nullopt, none, std::nullopt), false},
      {CustomVocabularyTerm("abc", 1.0f, std::nullopt, std::nullopt, std::nullopt), false},
      {CustomVocabularyTerm("ab", 1.0f, std::nullopt, std::nullopt, ids), false},   // shorter than 3
      {CustomVocabularyTerm("né\xCC\x81", 1.0f, std::nullopt, std::nullopt, ids), false},  // 2 characters
  };
  const CtcKeywordSpotter spotter(CtcModels{}, 2);
  for (const auto& c : cases) {
    CustomVocabularyContext vocab({c.term}, 0.5f, -12.0f, 0.5f, 0.5f, 3);
    const auto r = spotter.spotKeywordsFromLogProbs(m, 0.08, vocab, -10.0f);
    EXPECT_EQ(r.detections.size(), c.found ? 1u : 0u) << c.term.text();
    // The returned log-probabilities are the input matrix unchanged, whether or not the term was
    // searched.
    EXPECT_EQ(r.logProbs, m);
  }
}

// --- Constrained search ----------------------------------------------------

TEST(CtcConstrainedSearchTest, ClampsTheWindowAndPrefersTheEarlierOfEqualRows) {
  // Token 0 sounds on frames 2 and 6 equally; blank (1) elsewhere.
  Frames m(9, {-10.0f, 0.0f});
  // Token 0 sounds on frames 2 and 6, with a free blank elsewhere, so a path through either frame
  // scores 0.
  m[2] = {0.0f, -10.0f};
  m[6] = {0.0f, -10.0f};
  const CtcKeywordSpotter spotter(CtcModels{}, 1);
  using M = CtcKeywordSpotter::ConstrainedMatch;
  struct Case {
    std::vector<int> tokens;
    int start, end;
    M expected;
  };
  // A token id outside the frame has no alignment and gives this floor value, while an empty or
  // too-short window gives minus infinity.
  const float floor = CtcDPAlgorithm::floorValue;
  const Case cases[] = {
      {{0}, -5, 100, {0.0f, 2, 3}},     // clamped to the whole matrix; the earlier of two equal rows
      {{0}, 3, 100, {0.0f, 6, 7}},      // end past the last frame
      {{0}, -4, 2, {-10.0f, 0, 1}},     // frames 0 and 1 only: the token must take a blank frame
      {{0}, 4, 4, {-kInf, 4, 4}},       // empty window
      {{0}, 7, 3, {-kInf, 7, 7}},
      {{0, 0}, 5, 6, {-kInf, 5, 5}},    // shorter than the tokens
      {{}, 0, 9, {-kInf, 0, 0}},
      {{0, 0}, 0, 9, {0.0f, 2, 7}},     // a repeated token needs the blank frames between
      {{5}, 1, 9, {floor, 1, 1}},       // a token outside the frame: no alignment
      {{-1}, 0, 3, {0.0f, 0, 1}},       // wildcards only: not divided
  };
  // Each case gives (score, start, end), with the window clamped to [0, 9]. Frames 0 and 1 leave
  // only frames where the token costs -10. A window shorter than the tokens, or an empty token
  // list, returns minus infinity at the clamped start. {0, 0} spans frames 2 to 7 with blanks
  // between the two tokens.
  for (const auto& c : cases) {
    EXPECT_EQ(spotter.ctcWordSpotConstrained(m, c.tokens, c.start, c.end), c.expected)
        << ::testing::PrintToString(c.tokens) << " in " << c.start << "..." << c.end;
  }
}

}  // namespace
}  // namespace sonavek
