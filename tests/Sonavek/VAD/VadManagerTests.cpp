/*
 * Tests VadManager with the fixture voice-activity model. The tests cover how a chunk is cut or
 * padded to 4096 samples and framed with a 64-sample context, and how whole audio is split into
 * chunks that carry state forward. They also cover where scores fall against the voice threshold,
 * what happens without a model, how outputs are looked up by name, how model failures are
 * reported, and how a recording is segmented. Every detector is built through the fixture, so each
 * model is written to and loaded from the test's own temporary folder. Expected probabilities come
 * from fixtures::vad::expectedProbability applied to the context-plus-chunk window the model is
 * meant to receive.
 */
#include "Sonavek/VAD/VadManager.hpp"

#include "tests/Sonavek/VAD/VadModelFixture.hpp"
#include "tools/FixtureModels/RuntimeFixtures.hpp"

#include <gmock/gmock.h>

#include <random>

namespace sonavek {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using fixtures::vad::Variant;
using platform::ml::ArrayDataType;
using platform::ml::FeatureValue;
using platform::ml::MultiArray;

class VadManagerTest : public testkit::VadModelTest {};

// Returns n samples rising linearly, sample i being from + step * i. For example, rampSamples(3)
// gives 0.001, 0.0011, 0.0012. The distinct values make any cut or shift of a chunk show up in the
// context check.
std::vector<float> rampSamples(size_t n, float from = 0.001f, float step = 0.0001f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = from + step * static_cast<float>(i);
  return v;
}

TEST_F(VadManagerTest, ChunksAreCutOrExtendedTo4096AndLeaveTheirLast64AsContext) {
  auto vad = detector();
  const std::vector<float> hundred = rampSamples(100, 0.01f, 0.001f);
  const std::vector<float> long5000 = rampSamples(5000);
  const std::vector<float> exact = tone(4096, 0.3f);
  struct Row {
    const char* name;
    std::vector<float> chunk;
    std::vector<float> seen;  // the 4096 samples the model sees
  };
  // A short chunk is expected to be extended by repeating its final sample, not with zeros.
  std::vector<float> hundredSeen = hundred;
  hundredSeen.resize(4096, hundred.back());  // 3996 copies of the 100th sample
  // One row per length case: shorter (extended), longer (only the first 4096 kept, the other 904
  // ignored), empty (all zeros, since there is no last sample to repeat) and exact (unchanged).
  const std::vector<Row> rows = {
      {"100 samples", hundred, hundredSeen},
      {"5000 samples", long5000, std::vector<float>(long5000.begin(), long5000.begin() + 4096)},
      {"empty", {}, std::vector<float>(4096, 0.0f)},
      {"4096 samples", exact, exact},
  };
  // This context differs in amplitude and phase from every chunk row, so a context taken from the
  // chunk itself would fail the checks.
  const std::vector<float> context = tone(64, 0.2f, 7);
  // Only the context is given; the hidden and cell states are left empty.
  const VadState given({}, {}, context);
  for (const auto& r : rows) {
    const VadResult result = vad->processChunk(r.chunk, given);
    // The returned context is the last 64 samples of the cut or extended chunk. For the 100-sample
    // row that is 64 copies of its 100th sample.
    EXPECT_EQ(result.outputState.context, std::vector<float>(r.seen.end() - 64, r.seen.end())) << r.name;
    // The model input must be the given context followed by the 4096-sample chunk, 4160 values in
    // all.
    EXPECT_NEAR(result.probability, fixtures::vad::expectedProbability(window(context, r.seen)), 1e-5) << r.name;
    // cellState[0] is expected to equal the mean square of the context passed in, which ties the
    // output to the given context.
    EXPECT_NEAR(result.outputState.cellState[0], meanSquare(context), 1e-6) << r.name;
    EXPECT_GE(result.processingTime, 0.0);
  }
  // Without a state the initial one: zero context, zero count.
  const VadResult fresh = vad->processChunk(hundred);
  EXPECT_EQ(fresh.outputState.context, std::vector<float>(64, hundred.back()));
  // hiddenState[1] is the fixture's chunk count, so one chunk from a fresh state gives 1.
  EXPECT_EQ(fresh.outputState.hiddenState[1], 1.0f);
  // A zero context has a mean square of 0.
  EXPECT_EQ(fresh.outputState.cellState[0], 0.0f);
  EXPECT_NEAR(fresh.probability, fixtures::vad::expectedProbability(window(std::vector<float>(64, 0.0f), hundredSeen)),
              1e-5);
}

TEST_F(VadManagerTest, WholeAudioCarriesStateAndContextFromChunkToChunk) {
  auto vad = detector();
  // A fixed seed keeps the noise, and so the expected probabilities, the same on every run.
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> samples(10000);
  for (auto& s : samples) s = noise(rng);

  // 10000 samples need ceil(10000 / 4096) = 3 chunks, run in order, each starting from the
  // previous chunk's output state.
  const auto results = vad->process(std::span<const float>(samples));
  ASSERT_EQ(results.size(), 3u);  // 4096, 4096 and 1808 samples
  std::vector<float> context(64, 0.0f);
  for (size_t k = 0; k < 3; ++k) {
    const size_t start = k * 4096;
    // Rebuild what the model saw: the k-th slice of up to 4096 samples, with the short last slice
    // of 1808 extended by its final sample.
    std::vector<float> seen(samples.begin() + static_cast<long>(start),
                            samples.begin() + static_cast<long>(std::min<size_t>(start + 4096, samples.size())));
    seen.resize(4096, seen.back());
    EXPECT_NEAR(results[k].probability, fixtures::vad::expectedProbability(window(context, seen)), 1e-5) << k;
    // The state went through the model: the chunk count and the last probability.
    EXPECT_EQ(results[k].outputState.hiddenState[1], static_cast<float>(k + 1)) << k;
    EXPECT_EQ(results[k].outputState.hiddenState[0], results[k].probability) << k;
    EXPECT_NEAR(results[k].outputState.cellState[0], meanSquare(context), 1e-6) << k;
    // The next chunk's context is the last 64 samples of this extended chunk; the first chunk's
    // context is all zeros.
    context.assign(seen.end() - 64, seen.end());
  }
  // Empty audio yields no results, whereas processChunk on an empty chunk still scores a chunk of
  // zeros.
  EXPECT_TRUE(vad->process(std::span<const float>()).empty());
}

TEST_F(VadManagerTest, BurstsSilenceAndQuietBurstsScoreAroundTheThresholds) {
  auto vad = detector();
  // Each call starts from the initial state, so the three scores do not influence one another.
  const VadResult burst = vad->processChunk(tone(4096, 0.5f));
  const VadResult silence = vad->processChunk(std::vector<float>(4096, 0.0f));
  const VadResult quiet = vad->processChunk(tone(4096, fixtures::vad::quietAmplitude));
  EXPECT_GT(burst.probability, 0.85f);
  EXPECT_TRUE(burst.isVoiceActive);
  EXPECT_LT(silence.probability, 0.7f);
  EXPECT_FALSE(silence.isVoiceActive);
  // The quiet tone lands between 0.7 and 0.85 yet is not voice, so the default threshold lies
  // above its score.
  EXPECT_GT(quiet.probability, 0.7f);
  EXPECT_LT(quiet.probability, 0.85f);
  EXPECT_FALSE(quiet.isVoiceActive);

  // A probability exactly at the threshold counts as voice.
  auto atThreshold = detector(Variant::standard, VadConfig(quiet.probability, false, platform::ml::ComputeUnits::cpuOnly));
  EXPECT_TRUE(atThreshold->processChunk(tone(4096, fixtures::vad::quietAmplitude)).isVoiceActive);
  // currentConfig reports the threshold given to the constructor.
  EXPECT_EQ(atThreshold->currentConfig().defaultThreshold, quiet.probability);
}

TEST_F(VadManagerTest, WithoutAModelChunksFailAndEmptyAudioGivesNothing) {
  // An empty model pointer still constructs a manager, which then reports itself unavailable.
  VadManager vad(VadConfig(), std::shared_ptr<platform::ml::Model>{});
  EXPECT_FALSE(vad.isAvailable());
  // The info line is logged even though the pointer is empty.
  EXPECT_THAT(logs.infos("VadManager"), Contains("VAD initialized with provided model"));
  try {
    vad.processChunk(std::vector<float>(4096, 0.0f));
    FAIL();
  } catch (const VadError& e) {
    EXPECT_EQ(e.kind(), VadError::Kind::notInitialized);
    EXPECT_EQ(e.errorDescription(), "VAD system not initialized");
  }
  EXPECT_TRUE(logs.warnings("VadManager").empty());  // nothing logged
  // Empty audio returns before the model is checked, so it gives an empty result; any non-empty
  // input throws instead.
  EXPECT_TRUE(vad.process(std::span<const float>()).empty());
  EXPECT_THROW(vad.process(std::span<const float>(std::vector<float>(10, 0.0f))), VadError);
  EXPECT_THROW(vad.processStreamingChunk(std::vector<float>(4096, 0.0f), VadManager::makeStreamState()), VadError);
  EXPECT_THROW(vad.segmentSpeech(std::span<const float>(std::vector<float>(10, 0.0f))), VadError);
  EXPECT_TRUE(detector()->isAvailable());
}

// Wraps the values in a 1 × n float32 array, the form outputs take in the lookup rows.
MultiArray vadArray(std::vector<float> values) {
  MultiArray a({1, static_cast<int64_t>(values.size())}, ArrayDataType::float32);
  a.assign(values);
  return a;
}

TEST_F(VadManagerTest, OutputLookupTable) {
  struct Row {
    const char* name;
    std::map<std::string, FeatureValue> features;
    std::vector<std::string> sought;
    std::optional<float> expected;  // the first value of the array found
  };
  // The rows show the rules. An exact key match wins over a containing key, and exact matches for
  // every sought name are tried in list order before any containment. Containment ignores letter
  // case on both sides. When the first candidate for a sought name holds no array, that name
  // yields nothing.
  const std::vector<Row> rows = {
      {"exact name", {{"vad_output", vadArray({1})}}, {"vad_output"}, 1.0f},
      {"exact name wins over an earlier containing name",
       {{"raw_vad_output", vadArray({2})}, {"vad_output", vadArray({1})}}, {"vad_output"}, 1.0f},
      {"containment in another letter case", {{"Silero_VAD_Output_Prob", vadArray({3})}}, {"vad_output"}, 3.0f},
      {"sought name in upper case", {{"x_vad_output", vadArray({4})}}, {"VAD_OUTPUT"}, 4.0f},
      {"exact name that is no array: its own name is the first containing one, so nothing",
       {{"vad_output", FeatureValue::double_(0.5)}, {"vad_output_2", vadArray({5})}}, {"vad_output"}, std::nullopt},
      {"exact name that is no array falls to containment",
       {{"a_vad_output", vadArray({5})}, {"vad_output", FeatureValue::double_(0.5)}}, {"vad_output"}, 5.0f},
      {"first containing name is no array: the next sought name",
       {{"a_vad_output", FeatureValue::string("x")}, {"b_vad_output", vadArray({6})}, {"prob", vadArray({7})}},
       {"vad_output", "prob"}, 7.0f},
      {"exact names are tried in list order before containment",
       {{"first_choice", vadArray({8})}, {"second", vadArray({9})}}, {"first", "second"}, 9.0f},
      {"nothing found", {{"probability", vadArray({1})}}, {"vad_output"}, std::nullopt},
  };
  for (const auto& r : rows) {
    const platform::ml::DictionaryFeatureProvider provider(r.features);
    // featureValue is static, so the lookup runs without a model or a manager.
    const auto found = VadManager::featureValue(provider, r.sought);
    ASSERT_EQ(found.has_value(), r.expected.has_value()) << r.name;
    if (found) {
      // Each array holds one distinct value, so value(0) shows which feature was picked.
      EXPECT_EQ(found->value(0), *r.expected) << r.name;
    }
  }
}

TEST_F(VadManagerTest, OutputsNamedInsideLongerNamesAreFound) {
  const auto chunk = tone(4096, 0.5f);
  const VadResult plain = detector()->processChunk(chunk);
  // This variant only matches the plain one if its outputs are found through names that contain
  // the expected ones.
  const VadResult renamed = detector(Variant::renamedOutputs)->processChunk(chunk);
  EXPECT_EQ(renamed.probability, plain.probability);
  EXPECT_EQ(renamed.outputState.hiddenState, plain.outputState.hiddenState);
  EXPECT_EQ(renamed.outputState.cellState, plain.outputState.cellState);
}

TEST_F(VadManagerTest, ModelFailureTable) {
  struct Row {
    const char* name;
    std::shared_ptr<platform::ml::Model> model;
    std::string message;
    std::vector<std::string> logged;  // error lines, in order
  };
  // The affine model takes inputs unlike the VAD model's, so prediction itself fails rather than
  // the reading of its outputs.
  const auto affine = platform::ml::Model::load(fixtures::affineModel().writeCompiled(dir / "affine"));
  // The description repeats "Model processing failed: " because the inner error is wrapped once
  // more. The warnings log the bare cause first, then the wrapped error.
  const std::vector<Row> rows = {
      {"an output missing", model(Variant::missingCellState),
       "Model processing failed: Model processing failed: No new cell state output",
       {"No new cell state output found",
        "Model processing failed: modelProcessingFailed(\"No new cell state output\")"}},
      {"state outputs shorter than the contract", model(Variant::shortStates),
       "Model processing failed: Model processing failed: new_hidden_state output holds 64 values, expected at "
       "least 128",
       {"new_hidden_state output holds 64 values, expected at least 128",
        "Model processing failed: modelProcessingFailed(\"new_hidden_state output holds 64 values, expected at least "
        "128\")"}},
  };
  for (const auto& r : rows) {
    // A capture per row keeps each row's warnings apart from the other rows and from the fixture's
    // own capture.
    testkit::LogCapture rowLogs;
    VadManager vad(VadConfig(), r.model);
    try {
      vad.processChunk(tone(4096, 0.5f));
      // ADD_FAILURE rather than FAIL, so the remaining rows still run.
      ADD_FAILURE() << r.name;
    } catch (const VadError& e) {
      EXPECT_EQ(e.kind(), VadError::Kind::modelProcessingFailed) << r.name;
      EXPECT_EQ(e.errorDescription(), r.message) << r.name;
    }
    EXPECT_EQ(rowLogs.warnings("VadManager"), r.logged) << r.name;
  }
  // A prediction that fails (the model wants other inputs) is wrapped too.
  testkit::LogCapture quiet;
  VadManager wrong(VadConfig(), affine);
  try {
    wrong.processChunk(tone(4096, 0.5f));
    FAIL();
  } catch (const VadError& e) {
    EXPECT_EQ(e.kind(), VadError::Kind::modelProcessingFailed);
    EXPECT_THAT(e.errorDescription(), HasSubstr("Model processing failed: "));
    // carried holds the text of the underlying prediction error, which here contains "Affine".
    EXPECT_THAT(e.carried(), HasSubstr("Affine"));
  }
}

TEST_F(VadManagerTest, SegmentAudioCopiesTheSegmentsSamples) {
  auto vad = detector();
  // Layout: 3 silent chunks (samples 0–12288), 2 tone chunks (12288–20480), then 5 silent chunks,
  // 40960 samples in all.
  std::vector<float> samples(4096 * 3, 0.0f);
  const auto burst = tone(4096 * 2, 0.5f);
  samples.insert(samples.end(), burst.begin(), burst.end());
  samples.resize(samples.size() + 4096 * 5, 0.0f);
  const auto segments = vad->segmentSpeech(std::span<const float>(samples));
  ASSERT_EQ(segments.size(), 1u);
  // The chunk after the burst still sees it in its context, so speech ends a chunk later.
  EXPECT_EQ(std::llround(segments[0].startTime * 16000), 4096 * 3 - 1600);
  // The chunk 20480–24576 still counts as speech, so the end is 24576 + 1600 = 26176.
  EXPECT_EQ(std::llround(segments[0].endTime * 16000), 4096 * 6 + 1600);
  const auto pieces = vad->segmentSpeechAudio(std::span<const float>(samples));
  ASSERT_EQ(pieces.size(), 1u);
  // segmentSpeechAudio returns exactly those samples, with the padding included.
  EXPECT_EQ(pieces[0], std::vector<float>(samples.begin() + (4096 * 3 - 1600), samples.begin() + (4096 * 6 + 1600)));
}

}  // namespace
}  // namespace sonavek
