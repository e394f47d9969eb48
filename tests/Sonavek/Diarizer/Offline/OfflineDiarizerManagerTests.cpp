#include "Sonavek/Diarizer/Offline/OfflineDiarizerManager.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/Core/UUID.hpp"
#include "Platform/ML/ModelError.hpp"
#include "Platform/ML/PredictionFailureHook.hpp"
#include "Sonavek/Diarizer/Core/DiarizationDER.hpp"
#include "Sonavek/Diarizer/Offline/OfflineDiarizationError.hpp"
#include "Sonavek/Shared/Audio/ArrayAudioSampleSource.hpp"
#include "Sonavek/Shared/Audio/AudioSourceFactory.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/Shared/Download/ModelHub.hpp"
#include "tests/Sonavek/Shared/Download/LogCapture.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"
#include "tools/FixtureModels/SpeakersFixture.hpp"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>

namespace sonavek {
namespace {

namespace fs = std::filesystem;
namespace speakers = fixtures::speakers;
using platform::system::LogType;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class OfflineDiarizerManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtureRoot() = platform::paths::temporaryDirectory() / ("offline-manager-" + platform::uuidString());
    speakers::writeOfflineModels(fixtureRoot() / "set");
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(fixtureRoot(), ec);
  }
  static fs::path& fixtureRoot() {
    static fs::path root;
    return root;
  }
  void SetUp() override {
    dir = platform::paths::temporaryDirectory() / ("offline-manager-run-" + platform::uuidString());
    fs::create_directories(dir);
  }
  void TearDown() override {
    OfflineDiarizerManager::setModelLoaderForTesting({});
    ModelHub::setOfflineMode(false);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  static OfflineDiarizerModels fixtureModels() {
    const fs::path set = fixtureRoot() / "set";
    OfflineDiarizerModels m;
    m.segmentationModel = platform::ml::Model::load(set / "Segmentation.mlmodelc");
    m.fbankModel = platform::ml::Model::load(set / "FBank.mlmodelc");
    m.embeddingModel = platform::ml::Model::load(set / "Embedding.mlmodelc");
    m.pldaRhoModel = platform::ml::Model::load(set / "PldaRho.mlmodelc");
    const auto psi = speakers::pldaPsi();
    m.pldaPsi.assign(psi.begin(), psi.end());
    m.compilationDuration = 0.25;
    return m;
  }

  // About a minute of three voices: turns of 2 to 8 s, each new turn
  // overlapping the previous one by 0.5 to 1.5 s now and then.
  static std::vector<speakers::Turn> minuteOfThreeVoices() {
    return {{0, 0.5, 6.5},   {1, 5.5, 11.0},  {2, 11.5, 19.0}, {0, 18.0, 22.0}, {1, 22.5, 30.0},
            {2, 29.0, 33.0}, {0, 33.5, 41.0}, {1, 40.5, 44.0}, {2, 44.5, 50.5}, {0, 49.0, 53.0},
            {1, 53.5, 57.5}, {2, 58.0, 61.0}};
  }

  fs::path dir;
  testkit::LogCapture logs;
};

std::vector<DERSpeakerSegment> referenceOf(const std::vector<speakers::Turn>& turns) {
  std::vector<DERSpeakerSegment> out;
  for (const auto& t : turns) out.push_back({"R" + std::to_string(t.speaker), t.start, t.end});
  return out;
}

std::vector<DERSpeakerSegment> hypothesisOf(const DiarizationResult& r) {
  std::vector<DERSpeakerSegment> out;
  for (const auto& s : r.segments) out.push_back({s.speakerId(), s.startTimeSeconds(), s.endTimeSeconds()});
  return out;
}

std::set<std::string> speakersOf(const DiarizationResult& r) {
  std::set<std::string> ids;
  for (const auto& s : r.segments) ids.insert(s.speakerId());
  return ids;
}

TEST_F(OfflineDiarizerManagerTest, ThreeRenderedVoicesFromAWavFile) {
  const auto turns = minuteOfThreeVoices();
  const fs::path wav = dir / "three.wav";
  fixtures::parakeet::writeWav(wav, speakers::renderTurns(turns), speakers::sampleRate);

  // Exclusive segments off: every turn, overlaps included.
  auto config = OfflineDiarizerConfig();
  config.postProcessing.exclusiveSegments = false;
  config.exposeChunkEmbeddings = true;
  OfflineDiarizerManager manager(config);
  manager.initialize(fixtureModels());
  std::vector<std::pair<int64_t, int64_t>> progress;
  ::testing::internal::CaptureStderr();
  const auto result = manager.process(wav, [&](int64_t done, int64_t total) { progress.emplace_back(done, total); });
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(speakersOf(result).size(), 3u);
  const auto der = DiarizationDER::compute(referenceOf(turns), hypothesisOf(result), 0.01, 0.25);
  EXPECT_LT(der.der, 0.05) << "miss " << der.miss << " false alarm " << der.falseAlarm << " confusion " << der.confusion;
  // 61 s in steps of 2 s: 31 windows, every one reported against the estimate.
  ASSERT_EQ(progress.size(), 31u);
  EXPECT_EQ(progress.front(), (std::pair<int64_t, int64_t>{1, 31}));
  EXPECT_EQ(progress.back(), (std::pair<int64_t, int64_t>{31, 31}));
  // The database holds each speaker's centroid; chunk embeddings name them.
  ASSERT_TRUE(result.speakerDatabase);
  EXPECT_EQ(result.speakerDatabase->size(), 3u);
  ASSERT_TRUE(result.chunkEmbeddings);
  EXPECT_FALSE(result.chunkEmbeddings->empty());
  for (const auto& c : *result.chunkEmbeddings) EXPECT_TRUE(result.speakerDatabase->count(c.speakerId)) << c.speakerId;
  ASSERT_TRUE(result.timings);
  const auto& t = *result.timings;
  EXPECT_EQ(t.modelCompilationSeconds(), 0.25);
  EXPECT_GT(t.audioLoadingSeconds(), 0.0);
  for (double v : {t.segmentationSeconds(), t.embeddingExtractionSeconds(), t.speakerClusteringSeconds(),
                   t.postProcessingSeconds()}) {
    EXPECT_GE(v, 0.0);
  }
  EXPECT_EQ(t.totalInferenceSeconds(), t.segmentationSeconds() + t.embeddingExtractionSeconds() + t.speakerClusteringSeconds());
  // The temporary sample file is gone.
  for (const auto& entry : fs::directory_iterator(platform::paths::temporaryDirectory())) {
    EXPECT_THAT(entry.path().filename().string(), Not(StartsWith("sonavek-streaming-")));
  }
  const auto debug = logs.messages("OfflineDiarizer", LogType::debug);
  EXPECT_THAT(debug, Contains(StartsWith("Segmentation completed in ")));
  EXPECT_THAT(debug, Contains(HasSubstr(" centroids (assignment histogram: [0: ")));

  // With the defaults, what is missed is overlapped speech and the short
  // remnants the minimum duration drops once overlaps are cut.
  OfflineDiarizerManager defaults;
  defaults.initialize(fixtureModels());
  ::testing::internal::CaptureStderr();
  const auto exclusive = defaults.process(wav);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(speakersOf(exclusive).size(), 3u);
  EXPECT_FALSE(exclusive.chunkEmbeddings);
  for (size_t i = 1; i < exclusive.segments.size(); ++i) {
    EXPECT_LE(exclusive.segments[i - 1].endTimeSeconds(), exclusive.segments[i].startTimeSeconds());
  }
  // Each turn's speech outside overlaps is covered, but within a frame
  // (10/593 s) of a turn boundary.
  const double frame = 10.0 / 593.0;
  const auto mapping = DiarizationDER::compute(referenceOf(turns), hypothesisOf(exclusive), 0.01, 0.25).mapping;
  for (size_t i = 0; i < turns.size(); ++i) {
    double from = turns[i].start;
    double to = turns[i].end;
    if (i > 0) from = std::max(from, turns[i - 1].end);
    if (i + 1 < turns.size()) to = std::min(to, turns[i + 1].start);
    if (to - from < 1.0) continue;
    double covered = 0;
    for (const auto& s : exclusive.segments) {
      const auto it = mapping.find(s.speakerId());
      if (it == mapping.end() || it->second != "R" + std::to_string(turns[i].speaker)) continue;
      covered += std::max(0.0, std::min<double>(to, s.endTimeSeconds()) - std::max<double>(from, s.startTimeSeconds()));
    }
    // One stretch under the minimum duration may go: a run that the
    // segmentation's window edges hand to another cluster is too short to
    // keep, and is dropped rather than merged.
    EXPECT_GE(covered, (to - from) - 2 * frame - config.embedding.minSegmentDurationSeconds - 0.02) << "turn " << i;
  }

  // Two speakers asked for: two come out.
  OfflineDiarizerManager two(OfflineDiarizerConfig().withSpeakers(int64_t{2}));
  two.initialize(fixtureModels());
  ::testing::internal::CaptureStderr();
  const auto twoSpeakers = two.process(wav);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(speakersOf(twoSpeakers).size(), 2u);
}

// Turns of 2 to 8 s among `voices` voices, a new voice each turn, each new
// turn overlapping the previous one by 0.5 to 1.5 s or after a short pause.
std::vector<speakers::Turn> randomTurns(double seconds, int voices, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> length(2.0, 8.0);
  std::uniform_real_distribution<double> overlap(0.5, 1.5);
  std::uniform_real_distribution<double> pause(0.2, 1.0);
  std::vector<speakers::Turn> turns;
  double t = 0.5;
  int previous = -1;
  while (t < seconds - 2.0) {
    int voice = static_cast<int>(rng() % static_cast<unsigned>(voices));
    if (voice == previous) voice = (voice + 1) % voices;
    const double end = std::min(seconds, t + length(rng));
    turns.push_back({voice, t, end});
    previous = voice;
    t = rng() % 3 == 0 ? end - overlap(rng) : end + pause(rng);
  }
  return turns;
}

TEST_F(OfflineDiarizerManagerTest, ShortRecordingsKeepTheirVoicesApart) {
  // Few embeddings per voice: VBx keeps the voices apart only when the PLDA
  // features differ across voices as the PLDA's variances say.
  struct Case {
    std::string name;
    std::vector<speakers::Turn> turns;
    size_t voices;
  };
  const std::vector<Case> cases = {
      {"27 s of three voices",
       {{0, 0.5, 5.0}, {1, 4.5, 10.0}, {2, 10.5, 16.0}, {0, 16.5, 20.0}, {1, 20.0, 24.0}, {2, 23.5, 27.0}},
       3},
      {"a minute of three voices", randomTurns(60.0, 3, 7), 3},
      {"another minute of three voices", randomTurns(60.0, 3, 11), 3},
      {"20 s of two voices", {{0, 0.5, 6.0}, {1, 5.0, 12.0}, {0, 12.5, 20.0}}, 2},
  };
  auto config = OfflineDiarizerConfig();
  config.postProcessing.exclusiveSegments = false;
  OfflineDiarizerManager manager(config);
  manager.initialize(fixtureModels());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    const auto result = manager.process(speakers::renderTurns(c.turns));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(speakersOf(result).size(), c.voices);
    const auto der = DiarizationDER::compute(referenceOf(c.turns), hypothesisOf(result), 0.01, 0.25);
    EXPECT_LT(der.der, 0.05) << "miss " << der.miss << " false alarm " << der.falseAlarm << " confusion "
                             << der.confusion;
  }
}

TEST_F(OfflineDiarizerManagerTest, FileAndSamplesGiveTheSameResultOnALongRecording) {
  // Two and a half minutes of three voices. The file entry reads the mapped
  // samples a window at a time and keeps only packed speaker weights; the
  // result must be the samples entry's, embedding for embedding.
  std::vector<speakers::Turn> turns;
  for (int round = 0; round < 5; ++round) {
    for (auto t : minuteOfThreeVoices()) {
      if (t.end > 30.0) continue;
      t.speaker = (t.speaker + round) % 3;
      t.start += 30.0 * round;
      t.end += 30.0 * round;
      turns.push_back(t);
    }
  }
  const fs::path wav = dir / "long.wav";
  fixtures::parakeet::writeWav(wav, speakers::renderTurns(turns), speakers::sampleRate);
  std::vector<float> samples;
  {
    const auto decoded = AudioSourceFactory().makeDiskBackedSource(wav, speakers::sampleRate).source;
    samples.resize(static_cast<size_t>(decoded.sampleCount()));
    decoded.copySamples(samples.data(), 0, decoded.sampleCount());
    decoded.cleanup();
  }
  auto config = OfflineDiarizerConfig();
  config.exposeChunkEmbeddings = true;
  OfflineDiarizerManager manager(config);
  manager.initialize(fixtureModels());
  ::testing::internal::CaptureStderr();
  const auto fromFile = manager.process(wav);
  const auto fromSamples = manager.process(samples);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(speakersOf(fromFile).size(), 3u);
  ASSERT_EQ(fromFile.segments.size(), fromSamples.segments.size());
  for (size_t i = 0; i < fromFile.segments.size(); ++i) {
    const auto& a = fromFile.segments[i];
    const auto& b = fromSamples.segments[i];
    EXPECT_EQ(a.speakerId(), b.speakerId()) << i;
    EXPECT_EQ(a.startTimeSeconds(), b.startTimeSeconds()) << i;
    EXPECT_EQ(a.endTimeSeconds(), b.endTimeSeconds()) << i;
    EXPECT_EQ(a.qualityScore(), b.qualityScore()) << i;
    EXPECT_EQ(a.embedding(), b.embedding()) << i;
  }
  EXPECT_EQ(fromFile.speakerDatabase, fromSamples.speakerDatabase);
  ASSERT_TRUE(fromFile.chunkEmbeddings && fromSamples.chunkEmbeddings);
  ASSERT_EQ(fromFile.chunkEmbeddings->size(), fromSamples.chunkEmbeddings->size());
  for (size_t i = 0; i < fromFile.chunkEmbeddings->size(); ++i) {
    EXPECT_EQ((*fromFile.chunkEmbeddings)[i].toJson(), (*fromSamples.chunkEmbeddings)[i].toJson()) << i;
  }
  const auto der = DiarizationDER::compute(referenceOf(turns), hypothesisOf(fromFile), 0.01, 0.25);
  EXPECT_LT(der.der, 0.1) << "miss " << der.miss << " false alarm " << der.falseAlarm << " confusion " << der.confusion;
}

TEST_F(OfflineDiarizerManagerTest, EmptySourceAndFailingStages) {
  OfflineDiarizerManager manager;
  manager.initialize(fixtureModels());
  std::vector<std::pair<int64_t, int64_t>> progress;
  try {
    manager.process(std::vector<float>{}, [&](int64_t a, int64_t b) { progress.emplace_back(a, b); });
    FAIL() << "no error";
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.errorCase(), OfflineDiarizationError::Case::noSpeechDetected);
  }
  EXPECT_TRUE(progress.empty());

  // Silence: windows but no speaker, so no embedding at all.
  ::testing::internal::CaptureStderr();
  try {
    manager.process(std::vector<float>(16000 * 12, 0.0f));
    FAIL() << "no error";
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.errorCase(), OfflineDiarizationError::Case::noSpeechDetected);
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(logs.messages("OfflineDiarizer", LogType::debug), Contains(StartsWith("Embedding extraction produced 0 vectors")));

  const auto audio = speakers::renderTurns({{0, 0.0, 30.0}, {1, 30.0, 70.0}});
  // Both stage threads are joined before a call returns, also when one
  // fails: the process has as many threads afterwards as before.
  const auto threadCount = [] {
    return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
  };
  // One call that succeeds first: the model runtime's worker threads,
  // started at their first use and kept, are then counted on both sides.
  manager.process(audio);
  const auto threadsBefore = threadCount();
  // Segmentation fails at its first batch: the embedding stage ends with
  // the same error and the call returns it.
  {
    platform::ml::ScopedPredictionFailure failing("Segmentation", [](int64_t n) { return n == 2; });
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(manager.process(audio), platform::ml::ModelError);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(failing.failuresInjected(), 1);
  }
  EXPECT_EQ(threadCount(), threadsBefore);
  // The embedding stage fails: segmentation stops and the embedding error
  // (not a cancellation) comes back.
  {
    platform::ml::ScopedPredictionFailure failing("Embedding", [](int64_t) { return true; });
    ::testing::internal::CaptureStderr();
    try {
      manager.process(audio);
      FAIL() << "no error";
    } catch (const platform::ml::ModelError& e) {
      EXPECT_THAT(std::string(e.what()), HasSubstr("\"Embedding\" failed: injected failure"));
    }
    ::testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(threadCount(), threadsBefore);
  // An invalid configuration fails before anything runs.
  auto bad = OfflineDiarizerConfig();
  bad.embedding.batchSize = 0;
  OfflineDiarizerManager invalid(bad);
  invalid.initialize(fixtureModels());
  EXPECT_THROW(invalid.process(audio), OfflineDiarizationError);
}

TEST_F(OfflineDiarizerManagerTest, ExportAndChunkEmbeddings) {
  const auto audio = speakers::renderTurns({{0, 0.0, 9.0}, {1, 9.0, 20.0}});
  const fs::path path = dir / "embeddings.json";
  auto config = OfflineDiarizerConfig();
  config.export_.embeddingsPath = path.string();
  config.exposeChunkEmbeddings = true;
  OfflineDiarizerManager manager(config);
  manager.initialize(fixtureModels());
  ::testing::internal::CaptureStderr();
  const auto result = manager.process(audio);
  ::testing::internal::GetCapturedStderr();
  const auto json = nlohmann::json::parse(platform::files::readText(path));
  ASSERT_TRUE(result.chunkEmbeddings);
  ASSERT_EQ(json.size(), result.chunkEmbeddings->size());
  for (size_t i = 0; i < json.size(); ++i) {
    const auto& c = (*result.chunkEmbeddings)[i];
    EXPECT_EQ("S" + std::to_string(json[i]["cluster"].get<int64_t>() + 1), c.speakerId);
    EXPECT_EQ(json[i]["embedding256"].get<std::vector<float>>(), c.embedding256);
    EXPECT_EQ(json[i]["rho128"].get<std::vector<double>>(), c.rho128);
  }
  // An unwritable path fails the whole call.
  config.export_.embeddingsPath = (dir / "missing" / "e.json").string();
  OfflineDiarizerManager unwritable(config);
  unwritable.initialize(fixtureModels());
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(unwritable.process(audio), platform::SystemError);
  ::testing::internal::GetCapturedStderr();
}

class OfflinePreparationTest : public OfflineDiarizerManagerTest {
 protected:
  fs::path repoFolder() const { return dir / "models" / folderName(Repo::diarizer); }
  // Each load runs the next step; a step that returns loads the fixture as
  // if it had been downloaded into the repository folder.
  void scriptLoads(std::vector<std::function<void()>> steps) {
    auto shared = std::make_shared<std::vector<std::function<void()>>>(std::move(steps));
    OfflineDiarizerManager::setModelLoaderForTesting(
        [this, shared](const fs::path& directory, const std::optional<platform::ml::ModelConfiguration>&) {
          EXPECT_EQ(directory, dir / "models");
          const size_t n = loads++;
          (*shared)[std::min(n, shared->size() - 1)]();
          fs::create_directories(repoFolder());
          platform::files::writeAtomically(repoFolder() / "marker", std::string("downloaded"));
          return fixtureModels();
        });
  }
  std::vector<std::string> infos() const { return logs.infos("OfflineDiarizer"); }
  size_t loads = 0;
};

TEST_F(OfflinePreparationTest, SkipForceAndFallback) {
  OfflineDiarizerManager manager;
  scriptLoads({[] {}});
  platform::ml::ScopedPredictionFailure counter("Segmentation", [](int64_t) { return false; });
  ::testing::internal::CaptureStderr();
  manager.prepareModels(dir / "models");
  EXPECT_EQ(loads, 1u);
  ASSERT_TRUE(manager.models());
  // The segmentation model was prewarmed once, the embedding stack too.
  EXPECT_EQ(counter.predictionsSeen(), 1);
  const auto debug = logs.messages("OfflineDiarizer", LogType::debug);
  EXPECT_THAT(debug, Contains(::testing::MatchesRegex("Segmentation model prewarmed in [0-9]+\\.[0-9]{3}s")));
  EXPECT_THAT(debug, Contains(::testing::MatchesRegex("Embedding stack prewarmed in [0-9]+\\.[0-9]{3}s")));
  EXPECT_THAT(infos(), ElementsAre("Offline diarizer models initialized",
                                   "Offline diarizer models loaded from " + (dir / "models").string()));
  // Present: skipped.
  manager.prepareModels(dir / "models");
  EXPECT_EQ(loads, 1u);
  EXPECT_THAT(logs.messages("OfflineDiarizer", LogType::debug), Contains("Offline diarizer models already prepared; skipping load"));
  // Forced: the repository folder is removed before the load.
  platform::files::writeAtomically(repoFolder() / "stale", std::string("old"));
  manager.prepareModels(dir / "models", std::nullopt, true);
  EXPECT_EQ(loads, 2u);
  EXPECT_FALSE(fs::exists(repoFolder() / "stale"));
  ::testing::internal::GetCapturedStderr();
}

TEST_F(OfflinePreparationTest, FallbackLoads) {
  ::testing::internal::CaptureStderr();
  // First load fails, the second succeeds after the purge.
  {
    OfflineDiarizerManager manager;
    fs::create_directories(repoFolder());
    platform::files::writeAtomically(repoFolder() / "broken", std::string("x"));
    bool purged = false;
    scriptLoads({[] { throw OfflineDiarizationError::processingFailed("corrupt"); },
                 [&] { purged = !fs::exists(repoFolder()); }});
    manager.prepareModels(dir / "models");
    EXPECT_TRUE(purged);
    EXPECT_TRUE(manager.models());
    EXPECT_THAT(logs.messages("OfflineDiarizer", LogType::error),
                ElementsAre("Initial offline diarizer model load failed: Processing failed: corrupt"));
    EXPECT_THAT(infos(), Contains("Attempting fallback download and compilation"));
    EXPECT_THAT(infos(), Contains("Fallback download + compile completed in 0.25s at " + (dir / "models").string()));
  }
  // Both fail: the second error comes back, the models stay absent.
  {
    testkit::LogCapture local;
    OfflineDiarizerManager manager;
    loads = 0;
    scriptLoads({[] { throw OfflineDiarizationError::processingFailed("first"); },
                 [] { throw OfflineDiarizationError::processingFailed("second"); }});
    try {
      manager.prepareModels(dir / "models");
      FAIL() << "no error";
    } catch (const OfflineDiarizationError& e) {
      EXPECT_EQ(e.detail(), "second");
    }
    EXPECT_FALSE(manager.models());
    EXPECT_THAT(local.messages("OfflineDiarizer", LogType::error),
                ElementsAre("Initial offline diarizer model load failed: Processing failed: first",
                            "Fallback offline diarizer model load failed: Processing failed: second"));
  }
  // Offline mode and a cancelled load keep the cache and pass the first
  // error on, with no second load.
  for (const bool offline : {true, false}) {
    SCOPED_TRACE(offline ? "offline" : "cancelled");
    OfflineDiarizerManager manager;
    loads = 0;
    fs::create_directories(repoFolder());
    platform::files::writeAtomically(repoFolder() / "cached", std::string("x"));
    ModelHub::setOfflineMode(offline);
    scriptLoads({[offline] {
                   if (offline) throw OfflineDiarizationError::processingFailed("offline");
                   throw platform::CancellationError();
                 },
                 [] { ADD_FAILURE() << "second load"; }});
    EXPECT_THROW(manager.prepareModels(dir / "models"), platform::Error);
    EXPECT_EQ(loads, 1u);
    EXPECT_TRUE(fs::exists(repoFolder() / "cached"));
    ModelHub::setOfflineMode(false);
  }
  // A processing call without models prepares them itself (default folder).
  OfflineDiarizerManager lazy;
  OfflineDiarizerManager::setModelLoaderForTesting(
      [](const fs::path&, const std::optional<platform::ml::ModelConfiguration>&) { return fixtureModels(); });
  const auto result = lazy.process(speakers::renderTurns({{0, 0.0, 5.0}}));
  EXPECT_EQ(speakersOf(result).size(), 1u);
  // A segmentation prewarm failure still prewarms the embedding stack.
  testkit::LogCapture local;
  platform::ml::ScopedPredictionFailure failing("Segmentation", [](int64_t n) { return n == 1; });
  OfflineDiarizerManager prewarm;
  prewarm.prepareModels(dir / "models");
  EXPECT_THAT(local.messages("OfflineDiarizer", LogType::debug), Contains(StartsWith("Segmentation prewarm skipped: ")));
  EXPECT_THAT(local.messages("OfflineDiarizer", LogType::debug), Contains(StartsWith("Embedding stack prewarmed in ")));
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace sonavek
