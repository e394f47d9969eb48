/*
 * Runs the offline segmentation processor end to end against small compiled models built by the
 * fixture ModelBuilder. echoModel reshapes each audio window into the score tensor, so
 * expectScoresOf can rebuild every chunk's log-probabilities from the samples. RecordingSource
 * records each (offset, count) read, which shows how windows are read step by step. Signposts
 * swaps in a recording sink for one test and counts prediction intervals. The tests cover window
 * layout, batches of up to 32 windows, the streaming handler and layout-only retention, decoding
 * of classes into speaker weights, logged statistics, output names and ranks, cancellation, and a
 * model run on rendered voices.
 */
#include "Sonavek/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Core/Json.hpp"

#include <nlohmann/json.hpp>
#include "Platform/Core/NumberText.hpp"
#include "Platform/ML/ModelError.hpp"
#include "Sonavek/Diarizer/Offline/OfflineDiarizationError.hpp"
#include "Sonavek/Shared/Audio/ArrayAudioSampleSource.hpp"
#include "tests/Sonavek/Shared/Download/LogCapture.hpp"
#include "tools/FixtureModels/ModelBuilder.hpp"
#include "tools/FixtureModels/SpeakersFixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <mutex>
#include <random>

namespace sonavek {
namespace {

namespace fs = std::filesystem;
using platform::ml::ArrayDataType;
using platform::system::LogType;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A source that remembers each read.
struct RecordingSource final : AudioSampleSource {
  explicit RecordingSource(std::vector<float> s) : samples(std::move(s)) {}
  int64_t sampleCount() const override { return static_cast<int64_t>(samples.size()); }
  // The read is recorded under the lock before failReads is checked, so a failing read still
  // appears in reads. The lock and the list are mutable because copySamples is const.
  void copySamples(float* destination, int64_t offset, int64_t count) const override {
    {
      std::lock_guard lock(m);
      reads.push_back({offset, count});
    }
    if (failReads) throw platform::SystemError("Test", 5, "read failed");
    detail::copyClamped(samples.data(), sampleCount(), destination, offset, count);
  }
  std::vector<float> samples;
  bool failReads = false;
  mutable std::mutex m;
  mutable std::vector<std::pair<int64_t, int64_t>> reads;
};

// Installs a recording signpost sink for one test.
struct Signposts {
  // The previous sink is kept and restored by the destructor, so the swap lasts exactly as long as
  // this object.
  Signposts() : sink(std::make_shared<platform::system::RecordingSignpostSink>()) {
    previous = platform::system::Signposter::setSink(sink);
  }
  ~Signposts() { platform::system::Signposter::setSink(previous); }
  // Counts began intervals named for model prediction; the tests expect one per batch sent to the
  // model.
  size_t predictions() const { return sink->beganCount("Segmentation Model Prediction"); }
  std::shared_ptr<platform::system::RecordingSignpostSink> sink;
  std::shared_ptr<platform::system::SignpostSink> previous;
};

class OfflineSegmentationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = platform::paths::temporaryDirectory() / ("offline-seg-" + platform::uuidString());
    fs::create_directories(dir);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // A model whose scores are its input: the window's samples read as
  // `outShape` (one -1 allowed). With `firstOnly` only the batch's first
  // window comes out.
  std::shared_ptr<platform::ml::Model> echoModel(int64_t window, std::vector<int64_t> outShape,
                                                 const std::string& output = "segments", bool firstOnly = false) {
    // The counter gives each compiled model its own name within the shared folder.
    fixtures::ModelBuilder b("Echo" + std::to_string(++models));
    platform::ml::ShapeConstraint range;
    range.kind = platform::ml::ShapeConstraint::Kind::range;
    // Batches of 1 to 32 are accepted, with one channel and exactly window samples.
    range.sizeRanges = {{1, 32}, {1, 1}, {window, window}};
    b.input("audio", ArrayDataType::float32, {1, 1, window}, range);
    std::string from = "audio";
    if (firstOnly) {
      b.op("slice", {"audio"}, {"first"},
           fixtures::Attributes({{"axis", int64_t{0}}, {"begin", int64_t{0}}, {"end", int64_t{1}}}));
      from = "first";
    }
    b.op("reshape", {from}, {output}, fixtures::Attributes({{"shape", outShape}}));
    // The declared output shape cannot hold -1, so any -1 is written there as 1.
    for (auto& d : outShape) d = d < 0 ? 1 : d;
    b.output(output, ArrayDataType::float32, outShape);
    return platform::ml::Model::load(b.writeCompiled(dir));
  }

  // Windows of 10 s at `rate` samples per second.
  static OfflineDiarizerConfig config(int64_t rate, double stepRatio = 0.2) {
    OfflineDiarizerConfig c;
    c.segmentation.sampleRate = rate;
    c.segmentation.stepRatio = stepRatio;
    return c;
  }

  static std::vector<float> randomSamples(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
  }

  // The window starting at `start`, zero-padded.
  static std::vector<float> windowAt(const std::vector<float>& audio, int64_t start, int64_t length) {
    std::vector<float> w(static_cast<size_t>(length), 0.0f);
    for (int64_t i = 0; i < length && start + i < static_cast<int64_t>(audio.size()); ++i) {
      w[static_cast<size_t>(i)] = audio[static_cast<size_t>(start + i)];
    }
    return w;
  }

  // Expects the chunk's log-probabilities to be the window read as
  // [frames][classes], each row less its log-sum-exp.
  static void expectScoresOf(const std::vector<std::vector<float>>& logProbs, const std::vector<float>& window) {
    // An empty chunk gives zero classes, and the window must then be empty too.
    const size_t classes = logProbs.empty() ? 0 : logProbs[0].size();
    ASSERT_EQ(logProbs.size() * classes, window.size());
    for (size_t f = 0; f < logProbs.size(); ++f) {
      // Subtracting the row's peak before exp keeps the sum from overflowing: lse = peak + log Σ
      // exp(x - peak).
      double peak = -1e30;
      for (size_t k = 0; k < classes; ++k) peak = std::max(peak, static_cast<double>(window[f * classes + k]));
      double sum = 0;
      for (size_t k = 0; k < classes; ++k) sum += std::exp(window[f * classes + k] - peak);
      const double lse = peak + std::log(sum);
      for (size_t k = 0; k < classes; ++k) {
        ASSERT_NEAR(logProbs[f][k], window[f * classes + k] - lse, 1e-4) << "frame " << f << " class " << k;
      }
    }
  }

  fs::path dir;
  int models = 0;
  OfflineSegmentationProcessor processor;
  testkit::LogCapture logs;
};

TEST_F(OfflineSegmentationTest, WindowLayouts) {
  // Windows of 10 s every 2 s at 16 samples per second (160 and 32).
  const auto model = echoModel(160, {-1, 20, 8});
  struct Case {
    const char* what;
    double seconds;
    std::vector<double> starts;
  };
  // Windows start every 32 samples while the start lies inside the audio. 6.25 s is 100 samples,
  // so the starts are 0, 32, 64 and 96 (0 to 6 s), and 128 is past the end. 2 s is 32 samples, so
  // only start 0 is inside. A single sample still gives one window.
  const std::vector<Case> cases = {
      {"6.25 s", 6.25, {0, 2, 4, 6}},
      {"one step", 2.0, {0}},
      {"less than a step", 0.0625, {0}},
      {"one window", 10.0, {0, 2, 4, 6, 8}},
      {"two windows", 20.0, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto audio = randomSamples(static_cast<size_t>(std::llround(c.seconds * 16)), 7);
    RecordingSource source(audio);
    const auto out = processor.process(source, *model, config(16));
    EXPECT_EQ(out.chunkOffsets, c.starts);
    ASSERT_EQ(out.numChunks, static_cast<int64_t>(c.starts.size()));
    EXPECT_EQ(out.numFrames, 20);
    EXPECT_EQ(out.numSpeakers, 3);
    EXPECT_DOUBLE_EQ(out.frameDuration, 0.5);
    ASSERT_EQ(out.logProbs.size(), c.starts.size());
    ASSERT_EQ(out.speakerWeights.size(), c.starts.size());
    for (size_t i = 0; i < c.starts.size(); ++i) {
      // The expected window is zero-padded where it runs past the audio.
      expectScoresOf(out.logProbs[i], windowAt(audio, static_cast<int64_t>(c.starts[i] * 16), 160));
      ASSERT_EQ(out.speakerWeights[i].size(), 20u);
      for (const auto& w : out.speakerWeights[i]) EXPECT_EQ(w.size(), 3u);
    }
  }
  // A step as long as the window reads every window in full.
  RecordingSource source(randomSamples(400, 3));
  const auto out = processor.process(source, *model, config(16, 1.0));
  EXPECT_EQ(out.chunkOffsets, (std::vector<double>{0, 10, 20}));
  EXPECT_THAT(source.reads, ElementsAre(std::pair<int64_t, int64_t>{0, 160}, std::pair<int64_t, int64_t>{160, 160},
                                        std::pair<int64_t, int64_t>{320, 80}));
}

TEST_F(OfflineSegmentationTest, ThirtyThreeWindowsSlideAcrossTwoBatches) {
  Signposts signposts;
  const auto model = echoModel(160, {-1, 20, 8});
  // 33 windows: starts 0, 32, ..., 1024, below 1040 samples.
  const auto audio = randomSamples(1040, 11);
  RecordingSource source(audio);
  std::vector<SegmentationChunk> streamed;
  const auto out = processor.process(source, *model, config(16), [&](const SegmentationChunk& chunk) {
    streamed.push_back(chunk);
    return SegmentationChunkContinuation::proceed;
  });
  ASSERT_EQ(out.numChunks, 33);
  EXPECT_EQ(signposts.predictions(), 2u);
  EXPECT_TRUE(signposts.sink->allIntervalsClosed());
  for (int64_t c = 0; c < 33; ++c) {
    SCOPED_TRACE(c);
    expectScoresOf(out.logProbs[static_cast<size_t>(c)], windowAt(audio, c * 32, 160));
    EXPECT_DOUBLE_EQ(out.chunkOffsets[static_cast<size_t>(c)], static_cast<double>(c) * 2.0);
  }
  // Only the first window is read in full; every later one reads its new
  // step (the last ones what is left of the audio), across the batch edge too.
  // Windows 29 to 32 find nothing new to read.
  ASSERT_EQ(source.reads.size(), 29u);
  EXPECT_EQ(source.reads[0], (std::pair<int64_t, int64_t>{0, 160}));
  // Window i reads the 32 samples after the end of window i-1, which is 32(i-1)+160 = 32i+128.
  // Window 28 ends at 1056 but the audio ends at 1040, so it reads only 16.
  for (size_t i = 1; i < 28; ++i) EXPECT_EQ(source.reads[i], (std::pair<int64_t, int64_t>{32 * i + 128, 32}));
  EXPECT_EQ(source.reads[28], (std::pair<int64_t, int64_t>{1024, 16}));
  // The streamed chunks are the output's, in order.
  ASSERT_EQ(streamed.size(), 33u);
  for (size_t i = 0; i < streamed.size(); ++i) {
    EXPECT_EQ(streamed[i].chunkIndex, static_cast<int64_t>(i));
    EXPECT_EQ(streamed[i].logProbs, out.logProbs[i]);
    EXPECT_EQ(streamed[i].speakerWeights, out.speakerWeights[i]);
    EXPECT_EQ(streamed[i].chunkOffsetSeconds, out.chunkOffsets[i]);
    EXPECT_EQ(streamed[i].frameDuration, 0.5);
  }
  // Keeping the layout only: the same chunks go to the handler and the
  // output is the full one without its two per-window lists.
  std::vector<SegmentationChunk> streamedAgain;
  // A second processor, called through a const object, shows that process works on one.
  const OfflineSegmentationProcessor layoutProcessor;
  const auto layout = layoutProcessor.process(
      source, *model, config(16),
      [&](const SegmentationChunk& chunk) {
        streamedAgain.push_back(chunk);
        return SegmentationChunkContinuation::proceed;
      },
      {}, SegmentationRetention::layoutOnly);
  EXPECT_EQ(streamedAgain, streamed);
  EXPECT_TRUE(layout.logProbs.empty());
  EXPECT_TRUE(layout.speakerWeights.empty());
  auto expectedLayout = out;
  expectedLayout.logProbs.clear();
  expectedLayout.speakerWeights.clear();
  // Apart from the two lists, the layout fields and offsets must match the full run.
  EXPECT_EQ(layout, expectedLayout);
  // The pool holds the warm-up array and one input per batch size: the
  // batch of 32 as its windows were, the batch of 1 the last window.
  EXPECT_EQ(processor.memoryOptimizer().pooledBufferCount(), 3u);
  // The batch-of-1 buffer holds window 32, which starts at 1024. The batch-of-32 buffer's last row
  // holds window 31, which starts at 992.
  auto last = processor.memoryOptimizer().getPooledBuffer("offline_segmentation_audio_1_160", {1, 1, 160},
                                                          ArrayDataType::float32);
  EXPECT_EQ(last.toFloats(), windowAt(audio, 1024, 160));
  auto first = processor.memoryOptimizer().getPooledBuffer("offline_segmentation_audio_32_160", {32, 1, 160},
                                                           ArrayDataType::float32);
  const auto firstValues = first.toFloats();
  EXPECT_EQ(std::vector<float>(firstValues.end() - 160, firstValues.end()), windowAt(audio, 31 * 32, 160));
  // Looking both buffers up added none, so the count is still 3.
  EXPECT_EQ(processor.memoryOptimizer().pooledBufferCount(), 3u);
}

TEST_F(OfflineSegmentationTest, AHandlerThatStopsAtOnceIsCalledOnce) {
  const auto model = echoModel(160, {-1, 20, 8});
  RecordingSource source(randomSamples(1040, 5));
  int calls = 0;
  // Returning stop ends the handler calls after the first chunk, yet the output still holds all 33
  // chunks.
  const auto out = processor.process(source, *model, config(16), [&](const SegmentationChunk&) {
    ++calls;
    return SegmentationChunkContinuation::stop;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(out.numChunks, 33);
  // The enum values are pinned to 0 and 1.
  EXPECT_EQ(static_cast<int>(SegmentationChunkContinuation::proceed), 0);
  EXPECT_EQ(static_cast<int>(SegmentationChunkContinuation::stop), 1);
}

TEST_F(OfflineSegmentationTest, AnEmptySourceHasNoSpeech) {
  Signposts signposts;
  const auto model = echoModel(160, {-1, 20, 8});
  // No samples: the run throws noSpeechDetected before any read or signpost mark.
  RecordingSource source({});
  try {
    processor.process(source, *model, config(16));
    FAIL() << "no error";
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.errorCase(), OfflineDiarizationError::Case::noSpeechDetected);
  }
  EXPECT_TRUE(signposts.sink->marks().empty());
  EXPECT_TRUE(source.reads.empty());
}

// p: probabilities of classes given as {class, p}; the others get e^-30.
std::vector<float> frameScores(std::initializer_list<std::pair<int, double>> p, int classes = 8) {
  // -30 is the log of e^-30, so an unnamed class adds almost nothing to a row's log-sum-exp. The
  // named classes therefore keep log p as their log-probability.
  std::vector<float> row(static_cast<size_t>(classes), -30.0f);
  for (const auto& [k, v] : p) row[static_cast<size_t>(k)] = static_cast<float>(std::log(v));
  return row;
}

TEST_F(OfflineSegmentationTest, DecodingAndStatistics) {
  const auto model = echoModel(160, {-1, 20, 8});
  std::vector<float> audio;
  // Frame 0 wins with class 1 (0.92), frame 1 with class 4 (0.96), frame 2 with class 0 (0.62, no
  // speech) and frame 3 with class 7 (0.68). Frames 4 to 19 are class 0 alone. The expected
  // weights map class 1 to speaker 0, class 4 to speakers 0 and 1, and class 7 to all three.
  const std::vector<std::vector<float>> rows = {frameScores({{0, 0.08}, {1, 0.92}}),
                                                frameScores({{0, 0.04}, {4, 0.96}}),
                                                frameScores({{0, 0.62}, {2, 0.38}}),
                                                frameScores({{0, 0.32}, {7, 0.68}})};
  for (const auto& r : rows) audio.insert(audio.end(), r.begin(), r.end());
  for (int f = 4; f < 20; ++f) {
    const auto r = frameScores({{0, 1.0}});
    audio.insert(audio.end(), r.begin(), r.end());
  }
  ::testing::internal::CaptureStderr();
  RecordingSource source(audio);
  // Step ratio 1.0 and 160 samples make exactly one window.
  const auto out = processor.process(source, *model, config(16, 1.0));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(out.numChunks, 1);
  const auto& w = out.speakerWeights[0];
  EXPECT_EQ(w[0], (std::vector<float>{1, 0, 0}));
  EXPECT_EQ(w[1], (std::vector<float>{1, 1, 0}));
  EXPECT_EQ(w[2], (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(w[3], (std::vector<float>{1, 1, 1}));
  EXPECT_EQ(w[4], (std::vector<float>{0, 0, 0}));
  EXPECT_NEAR(out.logProbs[0][0][1], std::log(0.92), 1e-5);
  EXPECT_NEAR(out.logProbs[0][3][7], std::log(0.68), 1e-5);

  const auto debug = logs.messages("OfflineSegmentation", LogType::debug);
  // Speaker 0 is active in frames 0, 1 and 3, speaker 1 in frames 1 and 3, and speaker 2 in frame
  // 3 only, hence [3, 2, 1]. 3 speech frames of 20 give a ratio of 0.150, and 1.5 s at 0.5 s a
  // frame.
  EXPECT_THAT(debug, Contains("Offline segmentation: chunkSize=160, stepSize=160, totalSamples=160"));
  EXPECT_THAT(debug, Contains("Chunk 0 speaker frame counts: [3, 2, 1]"));
  EXPECT_THAT(debug, Contains("Segmentation histogram: speechFrames=3 totalFrames=20 speechRatio=0.150 "
                              "avgNonSpeechProb=0.853"));
  EXPECT_THAT(debug, Contains("Segmentation mask speech frames = 3 / 20 (ratio=0.150, speechSeconds\u22481.5s)"));
  // The winning probabilities 0.92, 0.96 and 0.68 average 0.853. The class-0 probabilities on
  // those frames, 0.08, 0.04 and 0.32, average 0.147.
  EXPECT_THAT(debug, Contains("Winning speaker probability stats: count=3, avg=0.853, min=0.680, max=0.960"));
  EXPECT_THAT(debug, Contains("Winning probability distribution \u22650.500:3, \u22650.700:2, \u22650.800:2, "
                              "\u22650.900:2, \u22650.950:1, \u22650.980:0, \u22650.990:0, \u22650.995:0, "
                              "\u22650.999:0"));
  EXPECT_THAT(debug, Contains("Empty-class probability on speech frames: avg=0.147"));
  // Totals have two decimals and per-window figures four. The same line goes to the debug log and,
  // prefixed with [Profiling], to stderr.
  const std::string timings =
      "Segmentation timings: windows=1 prepareTotal=[0-9]+\\.[0-9]{2}ms \\(perWindow=[0-9]+\\.[0-9]{4}ms\\) "
      "predictionTotal=[0-9]+\\.[0-9]{2}ms \\(perWindow=[0-9]+\\.[0-9]{4}ms\\)";
  EXPECT_THAT(debug, Contains(MatchesRegex(timings)));
  EXPECT_THAT(err, MatchesRegex("(.*\n)?\\[Profiling\\] " + timings + "\n"));
  // The profiling line goes around the logger.
  for (const auto& e : logs.entries()) EXPECT_THAT(e.message, ::testing::Not(HasSubstr("[Profiling]")));

  // An onset above 1 counts no frame as speech in the mask.
  testkit::LogCapture strict;
  auto high = config(16, 1.0);
  // No probability reaches 1.5, so no frame passes the onset.
  high.segmentation.speechOnsetThreshold = 1.5f;
  ::testing::internal::CaptureStderr();
  processor.process(source, *model, high);
  ::testing::internal::GetCapturedStderr();
  const auto strictDebug = strict.messages("OfflineSegmentation", LogType::debug);
  EXPECT_THAT(strictDebug, Contains("Chunk 0 speaker frame counts: [0, 0, 0]"));
  EXPECT_THAT(strictDebug, Contains(HasSubstr("Segmentation mask speech frames = 0 / 20")));
}

TEST_F(OfflineSegmentationTest, OutputFallbacks) {
  RecordingSource source(randomSamples(160, 2));
  // Besides segments, outputs named log_probs and scores are read the same way.
  for (const std::string name : {"log_probs", "scores"}) {
    SCOPED_TRACE(name);
    const auto model = echoModel(160, {-1, 20, 8}, name);
    const auto out = processor.process(source, *model, config(16, 1.0));
    ASSERT_EQ(out.numChunks, 1);
    expectScoresOf(out.logProbs[0], source.samples);
  }
  // An output that is not a multi-array.
  const auto model = echoModel(160, {-1, 20, 8}, "score");
  // The manifest is rewritten to declare the only output, score, as a double, and the model is
  // loaded again from the same path.
  const fs::path manifest = model->path() / "model.json";
  auto json = platform::json::parseFile(manifest.string());
  json["description"]["outputs"][0]["type"] = "double";
  std::ofstream(manifest) << json.dump();
  const auto scalar = platform::ml::Model::load(model->path());
  try {
    processor.process(source, *scalar, config(16, 1.0));
    FAIL() << "no error";
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.message(),
              "Processing failed: Segmentation model missing expected multiarray output. Available: [\"score\"]");
  }
}

TEST_F(OfflineSegmentationTest, OutputRanks) {
  RecordingSource source(randomSamples(1040, 9));
  struct Case {
    std::vector<int64_t> shape;
    bool firstOnly;
    const char* error;  // null: decoded
  };
  // With 1040 samples there are 33 windows in batches of 32 and 1. A rank-1 output of 32 × 160 =
  // 5120 values and a rank-4 output are rejected with their shape in the detail.
  const std::vector<Case> cases = {
      {{20, 8}, true, nullptr},
      {{-1}, false, "Unexpected segmentation output shape [5120]"},
      {{-1, 2, 10, 8}, false, "Unexpected segmentation output shape [32, 2, 10, 8]"},
      // No class column: rows with nothing to choose from.
      {{-1, 160, 0}, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape));
    std::shared_ptr<platform::ml::Model> model;
    // An empty last axis selects the hand-built classless model.
    if (c.shape.back() == 0) {
      // A reshape cannot make an empty axis; a slice of none can.
      fixtures::ModelBuilder b("Classless");
      platform::ml::ShapeConstraint range;
      range.kind = platform::ml::ShapeConstraint::Kind::range;
      range.sizeRanges = {{1, 32}, {1, 1}, {160, 160}};
      b.input("audio", ArrayDataType::float32, {1, 1, 160}, range);
      b.op("reshape", {"audio"}, {"rows"}, fixtures::Attributes({{"shape", std::vector<int64_t>{-1, 160, 1}}}));
      b.op("slice", {"rows"}, {"segments"},
           fixtures::Attributes({{"axis", int64_t{2}}, {"begin", int64_t{0}}, {"end", int64_t{0}}}));
      b.output("segments", ArrayDataType::float32, {1, 160, 0});
      model = platform::ml::Model::load(b.writeCompiled(dir));
    } else {
      model = echoModel(160, c.shape, "segments", c.firstOnly);
    }
    try {
      const auto out = processor.process(source, *model, config(16));
      // The classless model is expected to throw, so reaching this line counts as a failure.
      if (c.shape.back() == 0) {
        ADD_FAILURE() << "no error";
        continue;
      }
      ASSERT_FALSE(c.error);
      // A batch of one: the first window of each batch alone.
      EXPECT_EQ(out.numChunks, 2);
      EXPECT_EQ(out.chunkOffsets, (std::vector<double>{0, 64}));
      expectScoresOf(out.logProbs[1], windowAt(source.samples, 1024, 160));
    } catch (const OfflineDiarizationError& e) {
      EXPECT_EQ(e.errorCase(), OfflineDiarizationError::Case::processingFailed);
      if (c.error) {
        EXPECT_EQ(e.detail(), c.error);
      } else {
        EXPECT_EQ(e.detail(), "Unexpected segmentation output shape [32, 160, 0]");
      }
    }
  }
}

TEST_F(OfflineSegmentationTest, NineClassesLogEveryBatchAndMapToTheLastEntry) {
  // 18 samples per second: windows of 180 = 20 frames of 9 classes, every
  // frame's best class 8.
  const auto model = echoModel(180, {-1, 20, 9});
  // 33 windows of 180 samples with step ratio 1.0 fill the audio exactly, as a batch of 32 and a
  // batch of 1, so the nine-class error is logged once per batch. Every ninth value, class 8, is 5
  // and the rest are 0.
  std::vector<float> audio(33 * 180, 0.0f);
  for (size_t i = 8; i < audio.size(); i += 9) audio[i] = 5.0f;
  RecordingSource source(audio);
  const auto out = processor.process(source, *model, config(18, 1.0));
  ASSERT_EQ(out.numChunks, 33);
  // Class 8 maps to the last of the 8 entries, the one with all three speakers active.
  for (const auto& frame : out.speakerWeights[32]) EXPECT_EQ(frame, (std::vector<float>{1, 1, 1}));
  const std::string line = "Segmentation model returned 9 classes but only 8 powerset entries available";
  const auto errors = logs.messages("OfflineSegmentation", LogType::error);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), line), 2);
  const auto debug = logs.messages("OfflineSegmentation", LogType::debug);
  // No class count grew, so no histogram; the winning probability is class 7's.
  EXPECT_THAT(debug, ::testing::Not(Contains(HasSubstr("Segmentation histogram"))));
  // The softmax of eight zeros and one 5 gives each zero class 1 / (8 + e^5). The count of 660 is
  // 33 windows × 20 frames.
  const double p7 = 1.0 / (8.0 + std::exp(5.0));
  EXPECT_THAT(debug, Contains("Winning speaker probability stats: count=660, avg=" +
                              platform::numtext::format("%.3f", p7) + ", min=" + platform::numtext::format("%.3f", p7) +
                              ", max=" + platform::numtext::format("%.3f", p7)));
}

TEST_F(OfflineSegmentationTest, CancellationAndFailures) {
  const auto model = echoModel(160, {-1, 20, 8});
  RecordingSource source(randomSamples(1040, 4));
  {
    Signposts signposts;
    std::stop_source stop;
    stop.request_stop();
    // A stop requested before the run throws CancellationError with no prediction started.
    EXPECT_THROW(processor.process(source, *model, config(16), {}, stop.get_token()), platform::CancellationError);
    EXPECT_EQ(signposts.predictions(), 0u);
  }
  {
    // Asked to stop during the first batch: its chunks all arrive, the
    // second batch never runs.
    Signposts signposts;
    std::stop_source stop;
    int calls = 0;
    EXPECT_THROW(processor.process(
                     source, *model, config(16),
                     [&](const SegmentationChunk&) {
                       ++calls;
                       stop.request_stop();
                       return SegmentationChunkContinuation::proceed;
                     },
                     stop.get_token()),
                 platform::CancellationError);
    // All 32 chunks of the first batch reach the handler before the stop is seen, and the second
    // batch never predicts.
    EXPECT_EQ(calls, 32);
    EXPECT_EQ(signposts.predictions(), 1u);
    EXPECT_TRUE(signposts.sink->allIntervalsClosed());
  }
  {
    // A failing read passes unchanged.
    RecordingSource broken(randomSamples(100, 1));
    broken.failReads = true;
    try {
      processor.process(broken, *model, config(16));
      FAIL() << "no error";
    } catch (const platform::SystemError& e) {
      EXPECT_EQ(e.message(), "read failed");
    }
  }
  {
    // A model that refuses the window: the warm-up is skipped with a line,
    // the prediction's error passes unchanged and its interval ends.
    Signposts signposts;
    testkit::LogCapture caseLogs;
    // config(16) sends windows of 160 samples while this model takes exactly 170, so both the
    // warm-up and the prediction fail.
    const auto other = echoModel(170, {-1, 17, 10});
    EXPECT_THROW(processor.process(source, *other, config(16)), platform::ml::ModelError);
    EXPECT_THAT(caseLogs.messages("OfflineSegmentation", LogType::debug),
                Contains(::testing::StartsWith("Segmentation warmup skipped due to error: ")));
    EXPECT_EQ(signposts.predictions(), 1u);
    EXPECT_TRUE(signposts.sink->allIntervalsClosed());
  }
}

// The fixture set on three rendered voices: each window's active local
// slots follow the rendered turns frame by frame, streamed while the run
// goes on.
TEST_F(OfflineSegmentationTest, FixtureFollowsRenderedSpeakers) {
  namespace speakers = fixtures::speakers;
  const fs::path folder = speakers::writeOfflineModels(dir / "set");
  const auto model = platform::ml::Model::load(folder / "Segmentation.mlmodelc");
  const std::vector<speakers::Turn> turns = {{0, 0.5, 9.0},   {1, 7.5, 16.0},  {2, 15.0, 24.5}, {0, 26.0, 33.0},
                                             {1, 32.0, 41.0}, {2, 40.5, 52.0}, {0, 50.0, 58.0}, {1, 61.0, 68.5}};
  const auto audio = speakers::renderTurns(turns);
  ArrayAudioSampleSource source(audio);
  const double seconds = static_cast<double>(audio.size()) / speakers::sampleRate;
  Signposts signposts;
  std::vector<size_t> predictionsSeenByChunk;
  std::vector<SegmentationChunk> streamed;
  const OfflineDiarizerConfig defaults;
  const auto out = processor.process(source, *model, defaults, [&](const SegmentationChunk& chunk) {
    predictionsSeenByChunk.push_back(signposts.predictions());
    streamed.push_back(chunk);
    return SegmentationChunkContinuation::proceed;
  });
  // 68.5 s: windows every 2 s up to 68 s, 35 of them in two batches.
  ASSERT_EQ(out.numChunks, 35);
  EXPECT_EQ(out.numFrames, speakers::offlineFrames);
  // The first chunk arrives after one prediction and the last after two, so chunks stream after
  // each batch rather than after the whole run.
  EXPECT_EQ(predictionsSeenByChunk.front(), 1u);
  EXPECT_EQ(predictionsSeenByChunk.back(), 2u);
  ASSERT_EQ(streamed.size(), 35u);

  const double frame = out.frameDuration;
  EXPECT_DOUBLE_EQ(frame, 10.0 / static_cast<double>(speakers::offlineFrames));
  int checked = 0;
  int mismatches = 0;
  for (size_t c = 0; c < streamed.size(); ++c) {
    for (size_t f = 0; f < streamed[c].speakerWeights.size(); ++f) {
      // The frame's time in the audio is the chunk offset plus f hops of frameHop samples.
      const double t = streamed[c].chunkOffsetSeconds + static_cast<double>(f * speakers::frameHop) / speakers::sampleRate;
      for (int slot = 0; slot < 3; ++slot) {
        bool on = false;
        bool nearEdge = false;
        for (const auto& turn : turns) {
          // The three local slots are compared against speaker % 3.
          if (turn.speaker % 3 != slot) continue;
          on = on || (t >= turn.start && t < turn.end);
          nearEdge = nearEdge || std::abs(t - turn.start) <= frame || std::abs(t - turn.end) <= frame;
        }
        // Past the end of the audio nothing sounds, whatever the turns say.
        if (t >= seconds) on = false;
        // The window's own edges cut a sounding tone: a boundary as well.
        nearEdge = nearEdge || f == 0 || f + 1 == streamed[c].speakerWeights.size() || std::abs(t - seconds) <= frame;
        const bool active = streamed[c].speakerWeights[f][static_cast<size_t>(slot)] == 1.0f;
        // Frames within one frame of a turn edge, a window edge or the audio end are not compared.
        if (nearEdge) continue;
        ++checked;
        if (active != on) {
          ++mismatches;
          ADD_FAILURE() << "chunk " << c << " frame " << f << " (" << t << " s) slot " << slot << ": " << active;
          // After more than 10 mismatches the test returns, skipping the checks below.
          if (mismatches > 10) return;
        }
      }
    }
  }
  // This needs an average of over 500 compared frames per chunk and slot, so an edge filter that
  // skipped most frames would fail here.
  EXPECT_GT(checked, 35 * 3 * 500);
  EXPECT_TRUE(signposts.sink->allIntervalsClosed());

  // The eight-class build marks three voices at once with class 7.
  const fs::path eight = speakers::writeOfflineModels(dir / "eight", 8);
  const auto model8 = platform::ml::Model::load(eight / "Segmentation.mlmodelc");
  ArrayAudioSampleSource chorus(speakers::renderTurns({{0, 0.0, 4.0}, {1, 0.0, 4.0}, {2, 0.0, 4.0}}));
  const auto all = processor.process(chorus, *model8, defaults);
  // Frame 100 of the first chunk lies inside the 0 to 4 s chorus; the eight-class model gives 8
  // classes there and marks all three speakers.
  EXPECT_EQ(all.logProbs[0][100].size(), 8u);
  EXPECT_EQ(all.speakerWeights[0][100], (std::vector<float>{1, 1, 1}));
  // The default fixture model gives 7 classes at that frame and is expected to mark exactly two
  // speakers.
  const auto seven = processor.process(chorus, *model, defaults);
  EXPECT_EQ(seven.logProbs[0][100].size(), 7u);
  float active = 0;
  for (float v : seven.speakerWeights[0][100]) active += v;
  EXPECT_EQ(active, 2.0f);
}

}  // namespace
}  // namespace sonavek
