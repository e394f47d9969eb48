/*
 * Checks the windowed offline Sortformer path: loading models, running one padded mel window
 * through the model, and diarizing whole recordings split into overlapping windows whose speaker
 * columns are stitched so each speaker keeps one column. A suite-wide fixture model is written
 * once to a temporary folder and shared by every test, and each test builds its own models or
 * diarizer from it. Synthetic speech rendered from speaker turns drives the checks. They compare
 * the window counts the diarizer logs, frame counts, raw probabilities against the fixture's
 * expected bands, and DER against the rendered reference. A second suite serves the fixture
 * through a test hub to cover compiling a package and downloading a bundle into a cache.
 */
#include "Sonavek/Diarizer/Sortformer/Offline/OfflineSortformerDiarizer.hpp"

#include "Platform/Core/Environment.hpp"
#include "Sonavek/Diarizer/Core/DiarizationDER.hpp"
#include "Sonavek/Diarizer/Sortformer/SortformerError.hpp"
#include "Sonavek/Shared/Audio/AudioConverter.hpp"
#include "Sonavek/Shared/Audio/AudioMelSpectrogram.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "tests/Sonavek/Shared/Download/HubTestFixture.hpp"
#include "tests/Sonavek/Shared/Download/LogCapture.hpp"
#include "tools/FixtureModels/SortformerOfflineFixture.hpp"
#include "tools/FixtureModels/SpeakersFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <set>

namespace sonavek {
namespace {

namespace fs = std::filesystem;
namespace sfo = fixtures::sortformerOffline;
namespace sp = fixtures::speakers;

class OfflineSortformerTest : public ::testing::Test {
 protected:
  // Runs once per suite. The paths live on the heap so they outlast every test and are freed in
  // TearDownTestSuite, and a fresh UUID gives each run its own folder.
  static void SetUpTestSuite() {
    folder = new fs::path(platform::paths::temporaryDirectory() / ("sortformer-offline-" + platform::uuidString()));
    model = new fs::path(sfo::writeOfflineModel(*folder));
  }
  static void TearDownTestSuite() {
    // Removal errors land in the error_code instead of being thrown, so a leftover folder does not
    // fail the suite.
    std::error_code ec;
    fs::remove_all(*folder, ec);
    delete model;
    delete folder;
  }
  // Every load here uses CPU-only compute units and the v2.1 offline preset unless a test passes
  // another configuration.
  static OfflineSortformerModels loadModels(OfflineSortformerConfig config = OfflineSortformerConfig::offlineV2_1()) {
    return OfflineSortformerModels::load(config, *model, platform::ml::ComputeUnits::cpuOnly);
  }
  static std::unique_ptr<OfflineSortformerDiarizer> makeDiarizer(
      OfflineSortformerConfig config = OfflineSortformerConfig::offlineV2_1()) {
    // processComplete needs initialize with loaded models first; NotInitializedAndEmptyAudio shows
    // the throw without it.
    auto d = std::make_unique<OfflineSortformerDiarizer>(config);
    d->initialize(loadModels(config));
    return d;
  }
  static std::vector<float> talk(const std::vector<sp::Turn>& turns, size_t samples) {
    auto audio = sp::renderTurns(turns);
    // resize both pads with silence and truncates, so the result always holds exactly samples
    // values. For example, 16000 * 34 gives 34 s even though the last turn ends at 31 s.
    audio.resize(samples, 0.0f);
    return audio;
  }
  // Collects log lines over the whole test; cases that need only their own lines open a fresh
  // LogCapture.
  testkit::LogCapture logs;
  static fs::path* folder;
  static fs::path* model;
};
fs::path* OfflineSortformerTest::folder = nullptr;
fs::path* OfflineSortformerTest::model = nullptr;

// Returns features laid out frame by frame: feature f of frame t sits at t * 128 + f, the order
// runOffline takes and the fixture's expected probabilities read. The 128 features, 160-sample
// stride and 400-sample window match the configuration values checked in SortformerConfigTests.
std::vector<float> melOf(const std::vector<float>& audio) {
  AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 1, std::ldexp(1.0f, -24),
                          AudioMelSpectrogram::LogFloorMode::additive, false);
  return mel.computeFlatTransposed(audio, 0.0f).mel;
}

// Labels each finalized segment with its slot number. Only finalized segments count, so DER here
// scores what the offline diarizer committed.
std::vector<DERSpeakerSegment> hypothesisOf(const DiarizerTimeline& timeline) {
  std::vector<DERSpeakerSegment> out;
  for (const auto& [slot, speaker] : timeline.speakers())
    for (const auto& seg : speaker->finalizedSegments()) out.push_back({std::to_string(slot), seg.startTime(), seg.endTime()});
  return out;
}

std::vector<DERSpeakerSegment> referenceOf(const std::vector<sp::Turn>& turns) {
  std::vector<DERSpeakerSegment> out;
  for (const auto& t : turns) out.push_back({"s" + std::to_string(t.speaker), t.start, t.end});
  return out;
}

// frameDurationSeconds is 8 mel frames of 160 samples at 16 kHz, 0.08 s. A 3072-mel-frame window
// therefore yields 3072 / 8 = 384 output frames.
TEST_F(OfflineSortformerTest, ConfigurationValues) {
  const auto c = OfflineSortformerConfig::offlineV2_1();
  EXPECT_EQ(c.precision, ModelNames::Sortformer::ModelPrecision::fp16);
  EXPECT_EQ(c.overlapOutputFrames, 100);
  EXPECT_EQ(c.windowMelFrames(), 3072);
  EXPECT_EQ(c.frameDurationSeconds(), 8.0f * 160.0f / 16000.0f);
  EXPECT_EQ(ModelNames::Sortformer::offlineBundle(ModelNames::Sortformer::ModelPrecision::palettized),
            "v3/palettized/SortformerOffline_v2.1.mlmodelc");
}

TEST_F(OfflineSortformerTest, RunOfflineFillsTheWindowAndClearsItsTail) {
  auto models = loadModels();
  // Speakers 5, 1 and 3, most to least active.
  const auto mel = melOf(talk({{5, 0.2, 20.0}, {1, 21.0, 29.0}, {3, 29.5, 31.0}}, 16000 * 34));
  // The flat mel holds 128 values per frame, so its size over 128 is the frame count; 34 s of
  // audio gives more than one window's 3072 frames.
  const int64_t frames = int64_t(mel.size() / 128);
  ASSERT_GT(frames, 3072);
  // Input longer than a window is cut to its first 3072 frames, as the length array shows, and the
  // output is 384 frames by 4 speaker columns.
  const auto full = models.runOffline(mel, frames);
  EXPECT_EQ(models.melLengthArray().data<int32_t>()[0], 3072);
  ASSERT_EQ(full.size(), 384u * 4);
  const auto expected = sfo::expectedBandProbabilities(mel, 3072);
  // Output columns come sorted by activity: column 0 holds speaker 5, column 1 speaker 1, column 2
  // speaker 3. Only the three talking columns are compared, on every seventh frame.
  const int order[4] = {5, 1, 3, 0};
  for (size_t t = 0; t < 384; t += 7)
    for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(full[t * 4 + c], expected[t][size_t(order[c])], 1e-4) << t << " " << c;

  // A shorter window after it: nothing of the first stays in "mel".
  const auto part = models.runOffline(mel, 100);
  EXPECT_EQ(models.melLengthArray().data<int32_t>()[0], 100);
  // The model input is feature-major, 128 rows of 3072 frames, so the time-major mel is
  // transposed: input frame 99, feature f lands at f * 3072 + 99.
  const float* arr = models.melArray().data<float>();
  for (int f = 0; f < 128; f += 9) {
    EXPECT_EQ(arr[f * 3072 + 99], mel[size_t(99 * 128 + f)]);
    for (int t = 100; t < 3072; t += 97) ASSERT_EQ(arr[f * 3072 + t], 0.0f);
  }
  // 100 mel frames fill ceil(100 / 8) = 13 output frames, 0 to 12. Every later frame must come
  // back zero rather than keep values from the full run.
  for (size_t t = 13; t < 384; ++t)
    for (size_t c = 0; c < 4; ++c) ASSERT_EQ(part[t * 4 + c], 0.0f);

  // An empty input zeroes the whole array and sets the length to 0 without throwing.
  models.runOffline({}, 0);
  EXPECT_EQ(models.melLengthArray().data<int32_t>()[0], 0);
  for (int i = 0; i < 128 * 3072; i += 101) ASSERT_EQ(arr[i], 0.0f);
}

// Without initialize the diarizer is unavailable and throws SortformerError. Once initialized,
// empty audio yields an empty timeline with no frames instead of an error.
TEST_F(OfflineSortformerTest, NotInitializedAndEmptyAudio) {
  OfflineSortformerDiarizer d;
  EXPECT_FALSE(d.isAvailable());
  EXPECT_THROW(d.processComplete(std::vector<float>(16000, 0.1f)), SortformerError);
  d.initialize(loadModels());
  EXPECT_TRUE(d.isAvailable());
  const auto empty = d.processComplete(std::vector<float>{});
  EXPECT_TRUE(empty->speakers().empty());
  EXPECT_EQ(empty->numFinalizedFrames(), 0);
}

// Output frames are mel frames divided by 8, rounded up: 1001 → 126, 3072 → 384, 3073 → 385, 5344
// → 668. With 100 shared output frames, windows start 3072 - 100 × 8 = 2272 mel frames apart, so
// the third begins at 4544.
TEST_F(OfflineSortformerTest, WindowCountsAtTheWindowEdge) {
  auto d = makeDiarizer();
  struct Case {
    size_t samples;
    int64_t windows, frames;
  } cases[] = {
      {16000 * 10, 1, 126},            // 1001 mel frames
      {3071 * 160, 2, 384},            // exactly 3072 mel frames: the second window lies inside the first
      {3072 * 160, 2, 385},            // 3073 mel frames
      {(2272 + 3072) * 160 - 160, 3, 668},  // the third window starts at 4544
  };
  for (const auto& c : cases) {
    testkit::LogCapture caseLogs;
    const auto audio = talk({{2, 0.5, 4.0}}, c.samples);
    const auto timeline = d->processComplete(audio);
    const std::string line = "Offline diarization: " + std::to_string(c.windows) + " window(s), " +
                             std::to_string(c.frames) + " frames";
    // Each call logs exactly one info line, naming the window count and the output frames.
    const auto infos = caseLogs.infos("OfflineSortformerDiarizer");
    EXPECT_EQ(infos, std::vector<std::string>{line}) << c.samples;
    EXPECT_EQ(timeline->numFinalizedFrames(), c.frames);
  }
}

// Overlaps at or below 0 put windows back to back, 3072 mel frames apart. Overlaps of 384 and
// above are held to 383 shared output frames, a step of (384 - 383) × 8 = 8 mel frames.
TEST_F(OfflineSortformerTest, OverlapZeroAndClampedOverlap) {
  const auto audio = talk({{1, 0.5, 12.0}, {4, 12.5, 40.0}}, 16000 * 40);
  for (int64_t overlap : {int64_t{0}, int64_t{-5}, int64_t{384}, int64_t{1000}}) {
    auto config = OfflineSortformerConfig::offlineV2_1();
    config.overlapOutputFrames = overlap;
    auto d = makeDiarizer(config);
    testkit::LogCapture caseLogs;
    const auto timeline = d->processComplete(audio);
    // 4001 mel frames: back to back two windows; at 383 shared frames a
    // window every 8 mel frames until one reaches the end.
    const int64_t windows = overlap <= 0 ? 2 : (4001 - 3072 + 7) / 8 + 1;
    EXPECT_EQ(caseLogs.infos("OfflineSortformerDiarizer"),
              std::vector<std::string>{"Offline diarization: " + std::to_string(windows) + " window(s), 501 frames"})
        << overlap;
    EXPECT_EQ(timeline->numFinalizedFrames(), 501);
  }
}

// Checks column stitching across windows: judged by their midpoints, each slot's finalized
// segments fall within turns of at most one reference speaker.
TEST_F(OfflineSortformerTest, ThreeSpeakersKeepTheirColumnsAcrossWindows) {
  // Speaker 6 dominates the first window, speaker 0 the second: their
  // columns come out in another order in each window.
  const std::vector<sp::Turn> turns = {{6, 0.5, 14.0}, {0, 13.5, 19.0}, {3, 19.5, 24.0}, {6, 24.5, 27.0},
                                       {0, 27.5, 45.0}, {3, 44.5, 50.0}, {6, 50.5, 52.0}};
  const auto audio = talk(turns, 16000 * 53);
  const auto ref = referenceOf(turns);
  auto d = makeDiarizer();
  const auto timeline = d->processComplete(audio);
  const auto hyp = hypothesisOf(*timeline);
  const auto der = DiarizationDER::compute(ref, hyp, 0.01, 0.25);
  EXPECT_LT(der.der, 0.1) << der.confusion << " " << der.miss << " " << der.falseAlarm;
  // Each column holds one speaker only.
  for (const auto& [slot, speaker] : timeline->speakers()) {
    std::set<int> who;
    for (const auto& seg : speaker->finalizedSegments()) {
      // A segment's midpoint decides which reference turns it belongs to; a midpoint inside two
      // overlapping turns adds both speakers and fails the check.
      const double mid = (seg.startTime() + seg.endTime()) / 2;
      for (const auto& t : turns)
        if (mid >= t.start && mid <= t.end) who.insert(t.speaker);
    }
    EXPECT_LE(who.size(), 1u) << slot;
  }
  // Without stitching the same recording confuses speakers.
  auto config = OfflineSortformerConfig::offlineV2_1();
  config.overlapOutputFrames = 0;
  auto unstitched = makeDiarizer(config);
  const auto plain = DiarizationDER::compute(ref, hypothesisOf(*unstitched->processComplete(audio)), 0.01, 0.25);
  // With overlapOutputFrames 0 the windows share no frames, and the test expects more speaker
  // confusion than in the stitched run.
  EXPECT_GT(plain.confusion, der.confusion);

  // At 48 kHz the samples are converted first.
  const auto at48 = AudioConverter(48000.0).resample(audio, 16000.0);
  // Passing 48000 as the source rate makes processComplete resample to 16 kHz before the mel front
  // end, and the score must stay under 0.1 as in the native run.
  const auto converted = d->processComplete(at48, 48000.0);
  const auto der48 = DiarizationDER::compute(ref, hypothesisOf(*converted), 0.01, 0.25);
  EXPECT_LT(der48.der, 0.1);
}

}  // namespace
}  // namespace sonavek

namespace sonavek {
namespace {

class OfflineSortformerHubTest : public testkit::HubTest {};

TEST_F(OfflineSortformerHubTest, LoadCompilesPackagesAndTheHubFetchesThePrecisionsBundle) {
  // A package is compiled first; a compiled folder loads directly.
  const auto package = fixtures::sortformerOffline::writeOfflineModel(root / "package", true);
  ASSERT_NE(package.extension(), ".mlmodelc");
  const auto config = OfflineSortformerConfig::offlineV2_1();
  const auto fromPackage = OfflineSortformerModels::load(config, package, platform::ml::ComputeUnits::cpuOnly);
  EXPECT_EQ(fromPackage.melArray().shape(), (platform::ml::Shape{1, 128, 3072}));
  EXPECT_EQ(fromPackage.melLengthArray().shape(), (platform::ml::Shape{1}));
  const auto lines = logs.infos("OfflineSortformerModels");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Loaded offline Sortformer model in ", 0), 0u);
  EXPECT_NE(lines[0].find("s (computeUnits=0)"), std::string::npos);

  const auto compiled = fixtures::sortformerOffline::writeOfflineModel(root / "fixture");
  auto palettized = config;
  palettized.precision = ModelNames::Sortformer::ModelPrecision::palettized;
  const std::string bundle = "v3/palettized/SortformerOffline_v2.1.mlmodelc";
  // The compiled fixture is served under the palettized bundle path of the Sortformer repo, so the
  // download finds it there and stores it under cache/sortformer.
  hub.addFolder(remotePath(Repo::sortformer), bundle + "/", compiled.string());
  int reports = 0;
  auto models = OfflineSortformerModels::loadFromHuggingFace(palettized, root / "cache",
                                                             platform::ml::ComputeUnits::cpuOnly,
                                                             [&](const DownloadProgress&) { ++reports; });
  EXPECT_TRUE(fs::exists(root / "cache" / "sortformer" / bundle));
  EXPECT_GT(reports, 0);
  EXPECT_EQ(models.config(), palettized);
  const auto hubLines = logs.infos("OfflineSortformerModels");
  EXPECT_NE(std::find(hubLines.begin(), hubLines.end(), "Downloading offline Sortformer model: " + bundle + "..."),
            hubLines.end());
  EXPECT_EQ(hubLines.back().rfind("Offline Sortformer model loaded from HuggingFace in ", 0), 0u);

  // The downloaded models drive a diarizer end to end; one rendered turn should leave exactly one
  // speaker.
  OfflineSortformerDiarizer diarizer(palettized);
  diarizer.initialize(std::move(models));
  const auto timeline = diarizer.processComplete(sp::renderTurns({{2, 0.5, 3.0}}));
  EXPECT_EQ(timeline->speakers().size(), 1u);
}

}  // namespace
}  // namespace sonavek
