/*
 * Tests for OfflineEmbeddingExtractor, which reads segmentation windows carrying per-frame weights
 * for three local speaker slots and turns each window and slot into one embedding. Each embedding
 * comes from a filter-bank model, then an embedding model fed those weights, then a PLDA
 * projection. Most tests use scripted models whose outputs echo their inputs, so each expected
 * number traces back to a frame weight or a ramp sample value. The other tests use the speakers
 * fixture models. Each test gets a fresh temporary folder for its compiled models and a log
 * capture. The tests check shape rules, refused models, span embedding, mask selection, the
 * similarity cache, batching order, errors and cancellation, and a threaded end-to-end run.
 */
#include "Sonavek/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Core/UUID.hpp"
#include "Platform/ML/PredictionFailureHook.hpp"
#include "Sonavek/Diarizer/Offline/OfflineDiarizationError.hpp"
#include "Sonavek/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"
#include "Sonavek/Shared/Audio/ArrayAudioSampleSource.hpp"
#include "tests/Sonavek/Shared/Download/LogCapture.hpp"
#include "tools/FixtureModels/ModelBuilder.hpp"
#include "tools/FixtureModels/SpeakersFixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numeric>
#include <thread>

namespace sonavek {
namespace {

namespace fs = std::filesystem;
namespace speakers = fixtures::speakers;
using platform::ml::ArrayDataType;
using platform::ml::MultiArray;
using platform::system::LogType;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Scripted runs use 160 samples per second (windows of 1600 samples) and
// models that show what they were given: the filter bank passes the window
// on, and the "embedding" is [sum of weights, weights 0..126, samples
// 0..127 of the window]; the projection keeps its first 128 values.
constexpr int64_t kScriptRate = 160;
// Ten seconds at kScriptRate, so one window covers 10 s of audio and sample index = seconds × 160.
constexpr int64_t kScriptWindow = 1600;
// Frames per window in the scripted weights input, so one frame lasts 10/589 s; the tests below
// trace masks in these frames.
constexpr int64_t kScriptFrames = 589;

// Each test gets its own folder (dir), a counter for model subfolder names, and a log capture that
// is live for the test's whole run.
class OfflineEmbeddingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A UUID in the folder name keeps concurrent or repeated runs from sharing compiled models.
    dir = platform::paths::temporaryDirectory() / ("offline-emb-" + platform::uuidString());
    fs::create_directories(dir);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps teardown from throwing if removal fails.
    fs::remove_all(dir, ec);
  }

  // Without an explicit subfolder, models go to m1, m2, ... so two models never overwrite each
  // other's compiled output.
  std::shared_ptr<platform::ml::Model> load(const fixtures::ModelBuilder& b, const std::string& sub = "") {
    const fs::path folder = dir / (sub.empty() ? "m" + std::to_string(++count) : sub);
    fs::create_directories(folder);
    return platform::ml::Model::load(b.writeCompiled(folder));
  }

  // Reshape only drops the middle axis, so the "features" equal the window's samples in order, and
  // features[0] is the window's first sample value.
  std::shared_ptr<platform::ml::Model> echoFbank(const std::string& name = "EchoFBank") {
    fixtures::ModelBuilder b(name);
    b.input("audio", ArrayDataType::float32, {1, 1, kScriptWindow});
    b.op("reshape", {"audio"}, {"fbank_features"}, fixtures::Attributes({{"shape", std::vector<int64_t>{1, kScriptWindow}}}));
    b.output("fbank_features", ArrayDataType::float32, {1, kScriptWindow});
    return load(b);
  }

  // Output widths add up to 1 + 127 + 128 = 256, the embedding size the extractor expects; the
  // model name feeds prediction counters.
  std::shared_ptr<platform::ml::Model> echoEmbedding(const std::string& name = "EchoEmbedding") {
    fixtures::ModelBuilder b(name);
    b.input("fbank_features", ArrayDataType::float32, {1, kScriptWindow});
    b.input("weights", ArrayDataType::float32, {1, kScriptFrames});
    b.op("reduce_sum", {"weights"}, {"total"}, fixtures::Attributes({{"axis", int64_t{1}}, {"keepDims", true}}));
    b.op("slice", {"weights"}, {"head"}, fixtures::Attributes({{"axis", int64_t{1}}, {"begin", int64_t{0}}, {"end", int64_t{127}}}));
    b.op("slice", {"fbank_features"}, {"samples"},
         fixtures::Attributes({{"axis", int64_t{1}}, {"begin", int64_t{0}}, {"end", int64_t{128}}}));
    b.op("concat", {"total", "head", "samples"}, {"embedding"}, fixtures::Attributes({{"axis", int64_t{1}}}));
    b.output("embedding", ArrayDataType::float32, {1, 256});
    return load(b);
  }

  // The range constraint lets the first axis take 1 to 32 rows, so embeddings can be projected in
  // batches; the output is the first 128 embedding values.
  std::shared_ptr<platform::ml::Model> headRho(const std::string& name = "HeadRho") {
    fixtures::ModelBuilder b(name);
    platform::ml::ShapeConstraint range;
    range.kind = platform::ml::ShapeConstraint::Kind::range;
    range.sizeRanges = {{1, 32}, {256, 256}};
    b.input("embeddings", ArrayDataType::float32, {1, 256}, range);
    b.op("slice", {"embeddings"}, {"rho"}, fixtures::Attributes({{"axis", int64_t{1}}, {"begin", int64_t{0}}, {"end", int64_t{128}}}));
    b.output("rho", ArrayDataType::float32, {1, 128});
    return load(b);
  }

  // A sample rate of 160 shrinks a 10 s window to 1600 samples so the echo models stay small.
  static OfflineDiarizerConfig scriptConfig(int64_t batchSize = 32) {
    OfflineDiarizerConfig c;
    c.segmentation.sampleRate = kScriptRate;
    c.embedding.batchSize = batchSize;
    return c;
  }

  // The tag suffixes every model name, so a ScopedPredictionFailure counter keyed by name watches
  // only this extractor's models; PLDA gets no extra weights, and the tests expect rho to equal
  // the first 128 embedding values.
  OfflineEmbeddingExtractor scripted(const OfflineDiarizerConfig& config, const std::string& tag = "") {
    return OfflineEmbeddingExtractor(echoFbank("EchoFBank" + tag), echoEmbedding("EchoEmbedding" + tag),
                                     PLDATransform(headRho("HeadRho" + tag), {}), config);
  }

  // Sample i holds the value i.
  static std::vector<float> ramp(int64_t n) {
    std::vector<float> v(static_cast<size_t>(n));
    std::iota(v.begin(), v.end(), 0.0f);
    return v;
  }

  // A window of `frames` frames; `active[s]` lists [from, to) frame ranges
  // where local speaker s has weight 1.
  static SegmentationChunk chunkWith(int64_t index, double offset,
                                     const std::vector<std::vector<std::pair<int, int>>>& active,
                                     int64_t frames = kScriptFrames, double frameDuration = 10.0 / kScriptFrames) {
    // Chunks default to 589 frames over 10 s; passing other frame counts or a zero duration
    // exercises resampling and fallbacks.
    SegmentationChunk c;
    c.chunkIndex = index;
    c.chunkOffsetSeconds = offset;
    c.frameDuration = frameDuration;
    c.speakerWeights.assign(static_cast<size_t>(frames), std::vector<float>(3, 0.0f));
    for (size_t s = 0; s < active.size(); ++s) {
      for (const auto& [from, to] : active[s]) {
        // Ranges are half-open, so {0, 200} sets frames 0..199 (200 frames) for slot s; slots not
        // listed stay 0.
        for (int f = from; f < to; ++f) c.speakerWeights[static_cast<size_t>(f)][s] = 1.0f;
      }
    }
    return c;
  }

  // The stream is closed with no error before it is returned, so a consumer reads every chunk and
  // then sees the end.
  static OfflineEmbeddingExtractor::ChunkStream streamOf(std::vector<SegmentationChunk> chunks) {
    OfflineEmbeddingExtractor::ChunkStream s;
    for (auto& c : chunks) s.yield(std::move(c));
    s.finish();
    return s;
  }

  // Only debug lines of the "OfflineEmbedding" category, in the order they were logged.
  std::vector<std::string> debug() const { return logs.messages("OfflineEmbedding", LogType::debug); }

  fs::path dir;
  int count = 0;
  testkit::LogCapture logs;
};

// Checks how input shapes and counts are derived from each model form, how oversized inputs are
// cut and undersized ones padded, and how the batch size is clamped.
TEST_F(OfflineEmbeddingTest, ConstructionShapeRules) {
  using Form = speakers::OfflineInputForm;
  struct Case {
    const char* what;
    Form fbank;
    Form embedding;
    int64_t audioSamples;
    std::vector<int64_t> fbankShape;
    int64_t weightFrames;
    std::vector<int64_t> weightShape;
  };
  // audioSamples and weightFrames are what the extractor feeds; fbankShape and weightShape are the
  // arrays it allocates, which can be larger.
  const std::vector<Case> cases = {
      {"standard", Form::standard, Form::standard, 160000, {1, 1, 160000}, 589, {1, 589}},
      // Capped at the window; the shape keeps its second half, left zero.
      {"wide audio", Form::wide, Form::standard, 160000, {1, 1, 320000}, 589, {1, 589}},
      // The count from the shape, the array from the first enumerated shape.
      {"enumerated weights", Form::standard, Form::enumerated, 160000, {1, 1, 160000}, 589, {1, 600}},
      {"unconstrained", Form::unconstrained, Form::unconstrained, 160000, {1, 1, 160000}, 589, {1, 589}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto fbank = load(speakers::fbankModel(c.fbank));
    const auto embedding = load(speakers::offlineEmbeddingModel(c.embedding));
    // An empty config uses the defaults, which the log line below shows as maxBatch=32.
    const OfflineEmbeddingExtractor e(fbank, embedding, PLDATransform(load(speakers::pldaRhoModel()), {}), {});
    EXPECT_EQ(e.audioSampleCount(), c.audioSamples);
    EXPECT_EQ(e.fbankInputShape(), c.fbankShape);
    EXPECT_EQ(e.weightFrameCount(), c.weightFrames);
    EXPECT_EQ(e.weightInputShape(), c.weightShape);
  }

  // The wide filter bank's inputs carry the window at their start; the
  // enumerated weights input gets 589 weights and 11 zeros.
  const OfflineEmbeddingExtractor wide(load(speakers::fbankModel(Form::wide)),
                                       load(speakers::offlineEmbeddingModel(Form::enumerated)),
                                       PLDATransform(load(speakers::pldaRhoModel()), {}), {});
  // The configuration summary names the input and output features and both shapes, with the weight
  // count that is actually filled.
  EXPECT_THAT(debug(), Contains("Offline embedding configured with FBANK input audio[1\u00d71\u00d7320000] \u2192 "
                                "fbank_features; embedding consumes fbank_features + weights[1\u00d7600] "
                                "(frames=589), maxBatch=32, output=embedding"));
  // 200000 samples exceed the 160000-sample window, so both cutting and zero-filling are visible
  // in one input.
  const auto samples = ramp(200000);
  const auto audio = wide.prepareFbankInput(samples.data(), 200000).toFloats();
  ASSERT_EQ(audio.size(), 320000u);
  // Sample 159999 is the last one copied; from 160000 on, the 320000-wide input stays zero
  // although the ramp had more samples.
  EXPECT_EQ(audio[159999], 159999.0f);
  EXPECT_EQ(audio[160000], 0.0f);
  EXPECT_EQ(audio[319999], 0.0f);
  // 700 weights go into a 600-wide array that takes only 589, so the sum is 589 and the last 11
  // entries are zero.
  const auto w = wide.prepareWeightsInput(std::vector<float>(700, 1.0f)).toFloats();
  ASSERT_EQ(w.size(), 600u);
  EXPECT_EQ(std::accumulate(w.begin(), w.end(), 0.0f), 589.0f);
  // Both run end to end on the fixture's world.
  ArrayAudioSampleSource voice(speakers::renderTurns({{1, 0.0, 3.0}}));
  // A 3 s span of rendered speaker 1 gives a full 256-value embedding through the wide and
  // enumerated models.
  EXPECT_EQ(wide.embedSpan(voice, 0.0, 3.0).size(), 256u);

  // The batch limit.
  for (const auto& [asked, limit] : std::vector<std::pair<int64_t, int64_t>>{{0, 1}, {64, 32}, {-3, 1}, {7, 7}}) {
    auto config = OfflineDiarizerConfig();
    config.embedding.batchSize = asked;
    const OfflineEmbeddingExtractor e(load(speakers::fbankModel()), load(speakers::offlineEmbeddingModel()),
                                      PLDATransform(load(speakers::pldaRhoModel()), {}), config);
    EXPECT_EQ(e.modelBatchLimit(), limit) << asked;
  }
}

// Each case lacks one required input or output; construction must throw processingFailed with that
// exact detail and also log it as an error.
TEST_F(OfflineEmbeddingTest, ModelsWithoutARequiredFeatureAreRefused) {
  const auto fbank = load(speakers::fbankModel());
  const auto embedding = load(speakers::offlineEmbeddingModel());
  const auto plda = load(speakers::pldaRhoModel());
  // A filter bank without "fbank_features", and an embedding model with
  // neither "weights" nor "embedding".
  fixtures::ModelBuilder silentBank("SilentBank");
  silentBank.input("audio", ArrayDataType::float32, {1, 1, 160000});
  silentBank.op("identity", {"audio"}, {"features"});
  silentBank.output("features", ArrayDataType::float32, {1, 1, 160000});
  fixtures::ModelBuilder unweighted("Unweighted");
  unweighted.input("fbank_features", ArrayDataType::float32, {1, 589, 128});
  unweighted.op("identity", {"fbank_features"}, {"embedding"});
  unweighted.output("embedding", ArrayDataType::float32, {1, 589, 128});
  fixtures::ModelBuilder mute("Mute");
  mute.input("fbank_features", ArrayDataType::float32, {1, 589, 128});
  mute.input("weights", ArrayDataType::float32, {1, 589});
  mute.op("identity", {"weights"}, {"vector"});
  mute.output("vector", ArrayDataType::float32, {1, 589});
  struct Case {
    std::shared_ptr<platform::ml::Model> fbank;
    std::shared_ptr<platform::ml::Model> embedding;
    std::string message;
  };
  // Passing the embedding model as the filter bank fails on the first check (no audio input);
  // passing the filter bank as the embedding model fails on its missing fbank_features input.
  const std::vector<Case> cases = {
      {embedding, embedding, "FBANK model is missing `audio` multiarray input; required for offline pipeline"},
      {load(silentBank), embedding, "FBANK model missing `fbank_features` multiarray output"},
      {fbank, fbank, "Embedding model missing `fbank_features` multiarray input"},
      {fbank, load(unweighted), "Embedding model missing `weights` multiarray input"},
      {fbank, load(mute), "Embedding model missing `embedding` multiarray output"},
  };
  for (const auto& c : cases) {
    try {
      (void)OfflineEmbeddingExtractor(c.fbank, c.embedding, PLDATransform(plda, {}), {});
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const OfflineDiarizationError& e) {
      EXPECT_EQ(e.errorCase(), OfflineDiarizationError::Case::processingFailed);
      EXPECT_EQ(e.detail(), c.message);
    }
    // The capture keeps earlier cases' lines, so Contains checks this case's message among all
    // errors so far.
    EXPECT_THAT(logs.messages("OfflineEmbedding", LogType::error), Contains(c.message));
  }
}

// Traces embedSpan through the echo models: v[0] is the weight count, v[1..] the weights, and
// v[128..] the samples from the span start.
TEST_F(OfflineEmbeddingTest, EmbedSpan) {
  const auto e = scripted(scriptConfig());
  ArrayAudioSampleSource source(ramp(40 * kScriptRate));
  // A span longer than a window keeps its first window, all weights 1.
  auto v = e.embedSpan(source, 1.0, 31.0);
  ASSERT_EQ(v.size(), 256u);
  EXPECT_EQ(v[0], 589.0f);
  EXPECT_EQ(v[128], 160.0f);
  EXPECT_EQ(v[255], 287.0f);
  // 2.5 s of 10: 0.25 × 589 = 147.25 frames covered, rounded to 147.
  v = e.embedSpan(source, 4.0, 6.5);
  // 147 weights set, frame 0 among them, and the window starts at 4 s × 160 = 640.
  EXPECT_EQ(v[0], 147.0f);
  EXPECT_EQ(v[1], 1.0f);
  EXPECT_EQ(v[128], 640.0f);
  // A span past the end is cut there; the rest of the window is silence.
  v = e.embedSpan(source, 39.5, 45.0);
  // 39.5 s × 160 = 6320; the 40 s ramp ends at sample 6399, 80 samples later, so v[128+80] is zero
  // padding.
  EXPECT_EQ(v[128], 6320.0f);
  EXPECT_EQ(v[128 + 79], 6399.0f);
  EXPECT_EQ(v[128 + 80], 0.0f);
  // One sample is less than half a frame: still one weight.
  EXPECT_EQ(e.embedSpan(source, 2.0, 2.0 + 1.0 / kScriptRate)[0], 1.0f);

  struct Empty {
    double start;
    double end;
    std::string text;
  };
  // A span is empty when it is zero-length, reversed, starts after the 40 s of audio, or ends
  // before 0; the detail prints both times with one decimal.
  for (const auto& c : std::vector<Empty>{{2.0, 2.0, "embedSpan: empty span [2.0s, 2.0s)"},
                                          {3.25, 2.0, "embedSpan: empty span [3.25s, 2.0s)"},
                                          {41.0, 45.0, "embedSpan: empty span [41.0s, 45.0s)"},
                                          {-5.0, -1.0, "embedSpan: empty span [-5.0s, -1.0s)"}}) {
    try {
      e.embedSpan(source, c.start, c.end);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const OfflineDiarizationError& err) {
      EXPECT_EQ(err.errorCase(), OfflineDiarizationError::Case::processingFailed);
      EXPECT_EQ(err.detail(), c.text);
    }
  }
  // message() adds the "Processing failed: " prefix that detail() leaves out.
  EXPECT_EQ(OfflineDiarizationError::processingFailed("embedSpan: empty span [2.0s, 2.0s)").message(),
            "Processing failed: embedSpan: empty span [2.0s, 2.0s)");
}

// Checks that the filter-bank batch call keeps input order and skips the model for an empty batch,
// and that short inputs are zero-padded.
TEST_F(OfflineEmbeddingTest, FilterBankBatches) {
  const auto e = scripted(scriptConfig(), "Batch");
  // The predicate returns false for every call, so this object serves only to count predictions of
  // the model named EchoFBankBatch.
  platform::ml::ScopedPredictionFailure counter("EchoFBankBatch", [](int64_t) { return false; });
  EXPECT_TRUE(e.runFbankBatch({}).empty());
  EXPECT_EQ(counter.predictionsSeen(), 0);
  const auto samples = ramp(3 * kScriptWindow);
  std::vector<MultiArray> inputs;
  for (int i = 0; i < 3; ++i) inputs.push_back(e.prepareFbankInput(samples.data() + i * kScriptWindow, kScriptWindow));
  const auto features = e.runFbankBatch(inputs);
  ASSERT_EQ(features.size(), 3u);
  // Window i starts at sample i × 1600, so each output's first value shows it lines up with its
  // input.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(features[static_cast<size_t>(i)].toFloats()[0], static_cast<float>(i * kScriptWindow));
  // A short window is zero-padded.
  const auto shortWindow = e.prepareFbankInput(samples.data(), 10).toFloats();
  EXPECT_EQ(shortWindow[9], 9.0f);
  EXPECT_EQ(shortWindow[10], 0.0f);
}

// Both extractEmbeddings overloads (raw samples and a sample source) must skip windows with no
// weights and derive missing offsets from the index.
TEST_F(OfflineEmbeddingTest, WholeOutputEntriesSkipWindowsWithoutWeights) {
  const auto e = scripted(scriptConfig());
  SegmentationOutput out;
  out.numChunks = 6;
  out.frameDuration = 10.0 / kScriptFrames;
  // Window 3 gets an empty weight list and window 5 gets none, so only 0, 1, 2 and 4 give results.
  out.chunkOffsets = {0.0, 2.0, 4.0, 6.0};  // windows 4 and 5 have none
  for (int64_t c = 0; c < 5; ++c) {
    out.speakerWeights.push_back(c == 3 ? std::vector<std::vector<float>>{}
                                        : chunkWith(c, 0, {{{0, 200}}}).speakerWeights);
  }
  const auto audio = ramp(80 * kScriptRate);
  for (const auto& result : {e.extractEmbeddings(audio, out), e.extractEmbeddings(ArrayAudioSampleSource(audio), out)}) {
    std::vector<int64_t> chunks;
    for (const auto& r : result) chunks.push_back(r.chunkIndex);
    EXPECT_THAT(chunks, ElementsAre(0, 1, 2, 4));
    // Window 4 has no offset: 4 × 10 s.
    EXPECT_DOUBLE_EQ(result.back().startTime, 40.0);
    // The 40 s start means the embedding's samples begin at 40 × 160 = 6400; result[1] starts at 2
    // s, sample 320.
    EXPECT_EQ(result.back().embedding256[128], 40.0f * kScriptRate);
    EXPECT_EQ(result[1].embedding256[128], 2.0f * kScriptRate);
  }
}

// Checks the activity threshold (a fifth of the window's frames), the frame and time range of an
// accepted slot, the mask counters, and the timing line in the log and on stderr.
TEST_F(OfflineEmbeddingTest, ActivityRatioAndTiming) {
  const auto e = scripted(scriptConfig());
  ArrayAudioSampleSource source(ramp(40 * kScriptRate));
  // Slot 0: 100 frames (100 < 0.2 × 589 = 117.8); slot 1: 118 frames over
  // 100...217 of a window at 20 s; slot 2 silent.
  ::testing::internal::CaptureStderr();
  // Slot 0 over frames 300..399 and slot 1 over 100..217 do not overlap, so the count alone
  // decides each slot.
  const auto out = e.extractEmbeddings(source, streamOf({chunkWith(7, 20.0, {{{300, 400}}, {{100, 218}}, {}})}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(out.size(), 1u);
  const auto& t = out[0];
  EXPECT_EQ(t.chunkIndex, 7);
  EXPECT_EQ(t.speakerIndex, 1);
  // endFrame is the last active frame (217), while endTime uses the exclusive end, 218 frames
  // after the offset.
  EXPECT_EQ(t.startFrame, 100);
  EXPECT_EQ(t.endFrame, 217);
  EXPECT_DOUBLE_EQ(t.startTime, 20.0 + 100 * (10.0 / 589));
  EXPECT_DOUBLE_EQ(t.endTime, 20.0 + 218 * (10.0 / 589));
  EXPECT_EQ(t.frameWeights.size(), 589u);
  EXPECT_EQ(std::accumulate(t.frameWeights.begin(), t.frameWeights.end(), 0.0f), 118.0f);
  // The embedding saw the weights and the window from 20 s on.
  EXPECT_EQ(t.embedding256[0], 118.0f);
  // (value i + 1 is weight i)
  EXPECT_EQ(t.embedding256[101], 1.0f);
  // Weight 99 is 0 and weight 100 is 1, so the mask starts exactly at frame 100; embedding256[128]
  // is 20 s × 160 = 3200.
  EXPECT_EQ(t.embedding256[100], 0.0f);
  EXPECT_EQ(t.embedding256[128], 3200.0f);
  ASSERT_EQ(t.rho128.size(), 128u);
  for (size_t j = 0; j < 128; ++j) EXPECT_EQ(t.rho128[j], static_cast<double>(t.embedding256[j]));
  // emptyMasks=2 counts slot 0 (too short) and slot 2 (silent), alongside the one accepted mask.
  EXPECT_THAT(debug(), Contains("Embedding masks generated: 1 (meanActiveFrames=118.00, fallbackMasks=0, emptyMasks=2)"));
  const std::string timings =
      "Embedding timings: fbankTotal=[0-9.]+ms \\(perWindow=[0-9]+\\.[0-9]{3}ms\\), maskPrepTotal=[0-9.]+ms "
      "\\(perEval=[0-9]+\\.[0-9]{3}ms\\), resampleTotal=[0-9.]+ms \\(perValid=[0-9]+\\.[0-9]{3}ms\\), "
      "embeddingTotal=[0-9.]+ms \\(perValid=[0-9]+\\.[0-9]{3}ms\\), pldaTotal=[0-9.]+ms "
      "\\(perValid=[0-9]+\\.[0-9]{3}ms\\), batches\\(fbank=1, plda=1\\)";
  EXPECT_THAT(debug(), Contains(MatchesRegex(timings)));
  // The same timing line goes to stderr with a "[Profiling] " prefix, possibly after other stderr
  // lines.
  EXPECT_THAT(err, MatchesRegex("(.*\n)?\\[Profiling\\] " + timings + "\n"));
}

// Checks the fallback to the full mask when the overlap-free part is shorter than the minimum
// duration, and how excludeOverlap changes the result.
TEST_F(OfflineEmbeddingTest, FallbackMaskKeepsTheFullMask) {
  auto config = scriptConfig();
  // 3.0 / (10/589) = 176.7, rounded up to 177 frames.
  config.embedding.minSegmentDurationSeconds = 3.0;  // 177 frames of 10/589 s
  const auto e = scripted(config);
  ArrayAudioSampleSource source(ramp(20 * kScriptRate));
  // Slot 0 over 0...299, slot 1 over 150...299: 150 frames of slot 0 overlap.
  auto out = e.extractEmbeddings(source, streamOf({chunkWith(0, 0.0, {{{0, 300}}, {{150, 300}}})}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].speakerIndex, 0);
  EXPECT_EQ(std::accumulate(out[0].frameWeights.begin(), out[0].frameWeights.end(), 0.0f), 300.0f);
  EXPECT_EQ(out[0].endFrame, 299);
  EXPECT_THAT(debug(), Contains("Embedding masks generated: 1 (meanActiveFrames=300.00, fallbackMasks=1, emptyMasks=2)"));

  // Without the fallback (default minimum) the overlap-free half is used.
  const auto plain = scripted(scriptConfig(), "Plain");
  out = plain.extractEmbeddings(source, streamOf({chunkWith(0, 0.0, {{{0, 300}}, {{150, 300}}})}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].embedding256[0], 150.0f);
  EXPECT_EQ(out[0].endFrame, 149);
  // Overlap kept in: both slots are embedded with their full masks.
  auto keep = scriptConfig();
  keep.embedding.excludeOverlap = false;
  // With overlap allowed, slot 0 keeps 300 frames and slot 1 its 150 frames from 150 on.
  out = scripted(keep, "Keep").extractEmbeddings(source, streamOf({chunkWith(0, 0.0, {{{0, 300}}, {{150, 300}}})}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].embedding256[0], 300.0f);
  EXPECT_EQ(out[1].embedding256[0], 150.0f);
  EXPECT_EQ(out[1].startFrame, 150);
}

// Checks that with mask-similarity skipping, an embedding is reused only within one filter-bank
// batch, and that threshold 0 reuses any cached entry of the same slot.
TEST_F(OfflineEmbeddingTest, MaskSimilarityCacheLivesForOneFilterBankBatch) {
  ArrayAudioSampleSource source(ramp(40 * kScriptRate));
  const auto twoWindows = [] {
    // Both windows have the same slot-0 mask but start 2 s apart, so a reused embedding shows the
    // first window's samples.
    return streamOf({chunkWith(0, 0.0, {{{0, 300}}}), chunkWith(1, 2.0, {{{0, 300}}})});
  };
  struct Case {
    const char* what;
    int64_t batchSize;
    float threshold;
    int64_t embeddingRuns;  // besides the warm-up
    const char* skipped;    // the timing line's ending, or null
  };
  const std::vector<Case> cases = {
      {"one batch", 32, 0.95f, 1, ", skipped=1/2"},
      {"two batches", 1, 0.95f, 2, nullptr},
  };
  int tag = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::LogCapture local;
    auto config = scriptConfig(c.batchSize);
    config.embedding.skipStrategy = OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(c.threshold);
    const std::string name = "Cache" + std::to_string(++tag);
    const auto e = scripted(config, name);
    platform::ml::ScopedPredictionFailure counter("EchoEmbedding" + name, [](int64_t) { return false; });
    ::testing::internal::CaptureStderr();
    const auto out = e.extractEmbeddings(source, twoWindows());
    ::testing::internal::GetCapturedStderr();
    // The embedding model runs once more than the counted evaluations, as the Case comment notes.
    EXPECT_EQ(counter.predictionsSeen(), 1 + c.embeddingRuns);
    ASSERT_EQ(out.size(), 2u);
    const auto timings = local.messages("OfflineEmbedding", LogType::debug).back();
    if (c.skipped) {
      EXPECT_THAT(timings, ::testing::EndsWith(c.skipped));
      // The second window carries the first one's embedding (its samples).
      EXPECT_EQ(out[1].embedding256, out[0].embedding256);
    } else {
      EXPECT_THAT(timings, Not(HasSubstr("skipped")));
      // With one window per batch the cache is gone by window 1, so its embedding shows its own
      // samples from 2 s × 160 = 320.
      EXPECT_EQ(out[1].embedding256[128], 320.0f);
    }
  }
  // Threshold 0: any cached entry of the slot is reused, whatever the mask.
  auto config = scriptConfig();
  config.embedding.skipStrategy = OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(0.0f);
  const auto e = scripted(config, "Zero");
  platform::ml::ScopedPredictionFailure counter("EchoEmbeddingZero", [](int64_t) { return false; });
  ::testing::internal::CaptureStderr();
  // Window 1's slot-0 mask (300..588) differs entirely from window 0's, yet threshold 0 reuses it;
  // window 2 only has slot 1, with nothing cached, so the model runs again.
  const auto out = e.extractEmbeddings(source, streamOf({chunkWith(0, 0.0, {{{0, 300}}}), chunkWith(1, 2.0, {{{300, 589}}}),
                                                         chunkWith(2, 4.0, {{}, {{0, 200}}})}));
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(counter.predictionsSeen(), 1 + 2);
  EXPECT_EQ(out[1].embedding256, out[0].embedding256);
  // The reused entry keeps its own mask and times.
  EXPECT_EQ(out[1].startFrame, 300);
  // The slot-1 embedding of window 2 is freshly computed from its 200 frames.
  EXPECT_EQ(out[2].embedding256[0], 200.0f);
}

// Checks the fallbacks: a zero frame duration becomes 10 s / frame count, a NaN offset becomes
// index × 10 s, windows past the audio are skipped and windows that run past its end are
// zero-padded.
TEST_F(OfflineEmbeddingTest, FallbacksOfFrameDurationOffsetAndWindowPlacement) {
  const auto e = scripted(scriptConfig());
  ArrayAudioSampleSource source(ramp(25 * kScriptRate));
  auto noDuration = chunkWith(0, 2.0, {{{0, 200}}}, kScriptFrames, 0.0);
  auto noOffset = chunkWith(1, std::nan(""), {{{0, 200}}});
  auto pastEnd = chunkWith(2, 30.0, {{{0, 200}}});
  auto atEnd = chunkWith(3, 20.0, {{{0, 200}}});
  // No weight frames at all, so this chunk produces nothing, leaving three results from five
  // chunks.
  auto noFrames = SegmentationChunk{4, 0.0, 0.1, {}, {}};
  const auto out = e.extractEmbeddings(source, streamOf({noDuration, noOffset, pastEnd, atEnd, noFrames}));
  ASSERT_EQ(out.size(), 3u);
  // Frame duration from the window: 10 s / 589 frames.
  EXPECT_DOUBLE_EQ(out[0].endTime, 2.0 + 200 * (10.0 / 589));
  // Offset from the index: 1 × 10 s.
  EXPECT_DOUBLE_EQ(out[1].startTime, 10.0);
  // Offset 10 s puts the window at sample 1600.
  EXPECT_EQ(out[1].embedding256[128], 1600.0f);
  // The window past the end is skipped; the one at 20 s is zero-padded
  // after the audio's 5 s.
  EXPECT_EQ(out[2].chunkIndex, 3);
  // The 25 s ramp leaves 5 s after 20 s; the window starts at sample 3200, and the rest of its 10
  // s is padding.
  EXPECT_EQ(out[2].embedding256[128], 3200.0f);
  // A frame duration of 0 also sets the minimum mask length: with 3 s that
  // is 177 frames of 10/589 s, so 150 overlap-free frames fall back.
  auto config = scriptConfig();
  config.embedding.minSegmentDurationSeconds = 3.0;
  const auto strict = scripted(config, "Strict");
  // The derived 10/589 s duration yields the 177-frame minimum, so slot 0's 150 clean frames fall
  // back to its full 300.
  const auto fallback = strict.extractEmbeddings(
      source, streamOf({chunkWith(0, 0.0, {{{0, 300}}, {{150, 300}}}, kScriptFrames, 0.0)}));
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].endFrame, 299);
}

// Checks that segmentation frame counts differing from the model's 589 are resampled for the
// model, while frameWeights keep the segmentation's count.
TEST_F(OfflineEmbeddingTest, ResamplesWhenFrameCountsDiffer) {
  const auto e = scripted(scriptConfig());
  ArrayAudioSampleSource source(ramp(20 * kScriptRate));
  // 593 frames (the segmentation's) to the model's 589.
  const auto out = e.extractEmbeddings(source, streamOf({chunkWith(0, 0.0, {{{0, 593}}}, 593, 10.0 / 593)}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].frameWeights.size(), 593u);
  EXPECT_FLOAT_EQ(out[0].embedding256[0], 589.0f);
  const auto half = e.extractEmbeddings(source, streamOf({chunkWith(0, 0.0, {{{0, 296}}}, 593, 10.0 / 593)}));
  ASSERT_EQ(half.size(), 1u);
  // 296 of 593 frames scale to about 296 × 589 / 593 ≈ 294.
  EXPECT_NEAR(half[0].embedding256[0], 296.0 * 589.0 / 593.0, 1.0);
}

// With batch size 2, results must still come out in window order and slot order, even though
// batches split the windows.
TEST_F(OfflineEmbeddingTest, QueuesFlushInOrderAcrossBatchEdges) {
  const auto e = scripted(scriptConfig(2));
  ArrayAudioSampleSource source(ramp(40 * kScriptRate));
  std::vector<SegmentationChunk> chunks;
  // Slot 0 (150 frames) and slot 2 (200 frames) both pass the 117.8-frame threshold; window c
  // starts at 2c s, sample 320c.
  for (int64_t c = 0; c < 3; ++c) chunks.push_back(chunkWith(c, 2.0 * static_cast<double>(c), {{{0, 150}}, {}, {{300, 500}}}));
  ::testing::internal::CaptureStderr();
  const auto out = e.extractEmbeddings(source, streamOf(chunks));
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(out.size(), 6u);
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].chunkIndex, static_cast<int64_t>(i / 2));
    EXPECT_EQ(out[i].speakerIndex, i % 2 == 0 ? 0 : 2);
    EXPECT_EQ(out[i].embedding256[128], static_cast<float>(i / 2) * 320.0f);
  }
  // Three windows in batches of 2 take two filter-bank batches; six embeddings take three PLDA
  // batches, matching a PLDA batch of 2.
  EXPECT_THAT(debug(), Contains(HasSubstr("batches(fbank=2, plda=3)")));
}

// Hooks replace the projection or the filter-bank batch with ones that return one result too few;
// the run must fail with a count-mismatch detail.
TEST_F(OfflineEmbeddingTest, MismatchedCountsFailTheRun) {
  ArrayAudioSampleSource source(ramp(40 * kScriptRate));
  auto e = scripted(scriptConfig());
  OfflineEmbeddingExtractor::TestingHooks hooks;
  hooks.projection = [](const std::vector<std::vector<float>>& embeddings) {
    return std::vector<std::vector<double>>(embeddings.size() - 1, std::vector<double>(128, 0.0));
  };
  e.setTestingHooks(hooks);
  std::vector<SegmentationChunk> chunks;
  // 32 windows, each with one valid slot, fill exactly one PLDA batch of 32, so the shortened
  // projection returns 31.
  for (int64_t c = 0; c < 32; ++c) chunks.push_back(chunkWith(c, 0.5 * static_cast<double>(c), {{{0, 200}}}));
  try {
    e.extractEmbeddings(source, streamOf(chunks));
    FAIL() << "no error";
  } catch (const OfflineDiarizationError& err) {
    EXPECT_EQ(err.detail(), "PldaRho batch size mismatch (expected 32, got 31)");
  }
  OfflineEmbeddingExtractor::TestingHooks fbank;
  fbank.fbankBatch = [](const std::vector<MultiArray>& inputs) {
    // Dropping the last output of a two-window batch gives 1 output for 2 inputs.
    return std::vector<MultiArray>(inputs.begin(), inputs.end() - 1);
  };
  e.setTestingHooks(fbank);
  try {
    e.extractEmbeddings(source, streamOf({chunkWith(0, 0.0, {{{0, 200}}}), chunkWith(1, 2.0, {{{0, 200}}})}));
    FAIL() << "no error";
  } catch (const OfflineDiarizationError& err) {
    EXPECT_EQ(err.detail(), "FBANK batch produced mismatched output count (1 vs 2)");
  }
}

// Checks empty and all-rejected streams, a stream that ends with an error, and cancellation while
// waiting or before starting.
TEST_F(OfflineEmbeddingTest, EmptyStreamsFailedStreamsAndStops) {
  const auto e = scripted(scriptConfig());
  ArrayAudioSampleSource source(ramp(20 * kScriptRate));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(e.extractEmbeddings(source, streamOf({})).empty());
  // An empty stream writes nothing to stderr and only logs that no valid masks were produced.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_THAT(debug(), ElementsAre(HasSubstr("Offline embedding configured"),
                                   "Embedding extractor produced no valid speaker masks"));
  // Every mask rejected: no embedding, a timing line nonetheless.
  ::testing::internal::CaptureStderr();
  // 50 frames fall below the 117.8-frame threshold, so nothing is embedded, yet the timing line is
  // still printed.
  EXPECT_TRUE(e.extractEmbeddings(source, streamOf({chunkWith(0, 0.0, {{{0, 50}}})})).empty());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("[Profiling] Embedding timings: "));

  // The stream's error passes through after its chunks.
  OfflineEmbeddingExtractor::ChunkStream failing;
  failing.yield(chunkWith(0, 0.0, {{{0, 200}}}));
  // The exception stored by finish() surfaces from extractEmbeddings after the yielded chunk is
  // read.
  failing.finish(std::make_exception_ptr(OfflineDiarizationError::processingFailed("segmentation broke")));
  try {
    e.extractEmbeddings(source, failing);
    FAIL() << "no error";
  } catch (const OfflineDiarizationError& err) {
    EXPECT_EQ(err.detail(), "segmentation broke");
  }

  // A stop while waiting for a producer that never finishes.
  OfflineEmbeddingExtractor::ChunkStream open;
  open.yield(chunkWith(0, 0.0, {{{0, 200}}}));
  std::stop_source stop;
  // The stream is never finished, so only the stop request ends the wait; whether it comes before
  // or during the call, CancellationError is expected.
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_THROW(e.extractEmbeddings(source, open, stop.get_token()), platform::CancellationError);
  // Already stopped: nothing is read.
  EXPECT_THROW(e.extractEmbeddings(source, streamOf({chunkWith(0, 0.0, {{{0, 200}}})}), stop.get_token()),
               platform::CancellationError);
}

// End to end with the fixture models: segmentation runs on a producer thread and feeds the stream
// while the extractor consumes it, over six rendered turns with overlaps.
TEST_F(OfflineEmbeddingTest, RenderedVoicesStreamedFromSegmentation) {
  const fs::path folder = speakers::writeOfflineModels(dir / "set");
  const auto segmentationModel = platform::ml::Model::load(folder / "Segmentation.mlmodelc");
  const OfflineEmbeddingExtractor extractor(platform::ml::Model::load(folder / "FBank.mlmodelc"),
                                            platform::ml::Model::load(folder / "Embedding.mlmodelc"),
                                            PLDATransform(platform::ml::Model::load(folder / "PldaRho.mlmodelc"),
                                                          std::vector<double>(128, 1.0)),
                                            OfflineDiarizerConfig());
  const std::vector<speakers::Turn> turns = {{0, 0.5, 8.0},   {1, 7.0, 15.0},  {2, 14.5, 22.0},
                                             {0, 23.0, 30.0}, {1, 29.5, 36.0}, {2, 36.0, 42.0}};
  const auto audio = speakers::renderTurns(turns);
  ArrayAudioSampleSource source(audio);

  // Segmentation on its own thread, feeding the stage as it decodes.
  OfflineEmbeddingExtractor::ChunkStream stream;
  std::vector<SegmentationChunk> produced;
  // Every decoded chunk is copied to produced and yielded; any exception is passed through
  // finish() so the consumer does not wait forever.
  std::jthread producer([&] {
    try {
      OfflineSegmentationProcessor().process(source, *segmentationModel, OfflineDiarizerConfig(),
                                             [&](const SegmentationChunk& chunk) {
                                               produced.push_back(chunk);
                                               stream.yield(chunk);
                                               return SegmentationChunkContinuation::proceed;
                                             });
      stream.finish();
    } catch (...) {
      stream.finish(std::current_exception());
    }
  });
  ::testing::internal::CaptureStderr();
  const auto out = extractor.extractEmbeddings(source, stream);
  ::testing::internal::GetCapturedStderr();
  // produced is written by the producer thread, so it is read only after the join.
  producer.join();

  // One embedding per window and local speaker whose overlap-free frames
  // reach a fifth of the window.
  std::vector<std::pair<int64_t, int64_t>> expected;
  for (const auto& chunk : produced) {
    for (size_t s = 0; s < 3; ++s) {
      double clean = 0;
      for (const auto& frame : chunk.speakerWeights) {
        const int active = (frame[0] > 0) + (frame[1] > 0) + (frame[2] > 0);
        if (frame[s] > 0 && active == 1) clean += 1;
      }
      // This recomputes the extractor's rule: a slot qualifies when its overlap-free frames reach
      // 0.2 of the window's frame count.
      if (clean >= 0.2 * static_cast<double>(chunk.speakerWeights.size())) {
        expected.emplace_back(chunk.chunkIndex, static_cast<int64_t>(s));
      }
    }
  }
  std::vector<std::pair<int64_t, int64_t>> got;
  for (const auto& t : out) got.emplace_back(t.chunkIndex, t.speakerIndex);
  EXPECT_EQ(got, expected);
  // The rendered audio must give at least 20 embeddings for the similarity bounds below to mean
  // much.
  ASSERT_GE(out.size(), 20u);

  const auto cosine = [](const std::vector<float>& a, const std::vector<float>& b) {
    double d = 0, na = 0, nb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      d += a[i] * b[i];
      na += a[i] * a[i];
      nb += b[i] * b[i];
    }
    return d / std::sqrt(na * nb);
  };
  // Local slot s is rendered speaker s in every window.
  double sameLeast = 1.0;
  double otherMost = -1.0;
  for (size_t i = 0; i < out.size(); ++i) {
    for (size_t j = i + 1; j < out.size(); ++j) {
      const double c = cosine(out[i].embedding256, out[j].embedding256);
      if (out[i].speakerIndex == out[j].speakerIndex) {
        sameLeast = std::min(sameLeast, c);
      } else {
        otherMost = std::max(otherMost, c);
      }
    }
  }
  EXPECT_GT(sameLeast, 0.9);
  EXPECT_LT(otherMost, 0.3);
  const auto rhoWeights = speakers::rhoWeights();
  for (const auto& t : out) {
    ASSERT_EQ(t.rho128.size(), 128u);
    for (size_t j = 0; j < 128; ++j) {
      // Each rho value is the embedding value times the fixture's rho weight, compared exactly.
      ASSERT_EQ(t.rho128[j], static_cast<double>(t.embedding256[j] * rhoWeights[j]));
    }
    EXPECT_EQ(t.frameWeights.size(), static_cast<size_t>(speakers::offlineFrames));
  }
}

}  // namespace
}  // namespace sonavek
