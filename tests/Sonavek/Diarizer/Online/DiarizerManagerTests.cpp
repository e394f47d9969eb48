/*
 * Tests for the online diarizer manager, run against small fixture models written once to a
 * temporary folder for the whole suite. Each test builds a manager, loads the models on the CPU,
 * feeds it speech rendered from speaker turns, and checks segments, speaker identifiers, progress
 * reports, errors and input checks. `initialize` must come before `performCompleteDiarization` or
 * `extractSpeakerEmbedding`; otherwise, and again after `cleanup`, both throw `notInitialized`.
 * The manager's speaker database lives on across calls, so later calls meet speakers found
 * earlier.
 */
#include "Sonavek/Diarizer/Online/DiarizerManager.hpp"

#include "Platform/Core/Environment.hpp"
#include "Sonavek/Diarizer/Core/DiarizationDER.hpp"
#include "Sonavek/Diarizer/Core/DiarizerError.hpp"
#include "tools/FixtureModels/ModelBuilder.hpp"
#include "tools/FixtureModels/SpeakersFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>

namespace sonavek {
namespace {

namespace fs = std::filesystem;
namespace sp = fixtures::speakers;

// The fixture pair, written once for the suite.
class DiarizerManagerTest : public ::testing::Test {
 protected:
  // The folder name carries a fresh uuid, so each run writes its models to a folder of its own;
  // the pointer stays null until here.
  static void SetUpTestSuite() {
    folder = new fs::path(platform::paths::temporaryDirectory() / ("diarizer-manager-" + platform::uuidString()));
    sp::writeModels(*folder);
  }
  static void TearDownTestSuite() {
    // The error_code overload keeps a failed delete from throwing during teardown; the path object
    // is freed either way.
    std::error_code ec;
    fs::remove_all(*folder, ec);
    delete folder;
  }

  // Every call loads both compiled models anew from the fixture folder, forced to CPU-only compute
  // units.
  static DiarizerModels models() {
    platform::ml::ModelConfiguration cpu;
    cpu.computeUnits = platform::ml::ComputeUnits::cpuOnly;
    return DiarizerModels::load(*folder / "pyannote_segmentation.mlmodelc", *folder / "wespeaker_v2.mlmodelc", cpu);
  }
  static DiarizerConfig withChunks(float duration, float overlap) {
    DiarizerConfig c;
    c.chunkDuration = duration;
    c.chunkOverlap = overlap;
    return c;
  }
  static std::vector<float> starts(const DiarizationResult& r) {
    std::vector<float> out;
    for (const auto& s : r.segments) out.push_back(s.startTimeSeconds());
    return out;
  }
  // Returns the case of a thrown DiarizerError; any other exception propagates. If nothing is
  // thrown, a failure is recorded, and the returned invalidAudioData is a case no test here
  // expects, so the caller's comparison fails as well.
  static DiarizerError::Case errorCaseOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const DiarizerError& e) {
      return e.errorCase();
    }
    ADD_FAILURE() << "no DiarizerError";
    return DiarizerError::Case::invalidAudioData;
  }

  static inline fs::path* folder = nullptr;
};

TEST_F(DiarizerManagerTest, SpeakerDatabaseThresholdsComeFromTheConfiguration) {
  DiarizerManager manager;
  // Exact float products are compared, so the thresholds must be computed as 0.7f × 1.2f and 0.7f
  // × 0.8f; the next line checks the first is about 0.84.
  EXPECT_EQ(manager.speakerManager.speakerThreshold, 0.7f * 1.2f);
  EXPECT_EQ(manager.speakerManager.embeddingThreshold, 0.7f * 0.8f);
  EXPECT_NEAR(manager.speakerManager.speakerThreshold, 0.84f, 1e-6);
  EXPECT_EQ(manager.speakerManager.minSpeechDuration, 1.0f);
  EXPECT_EQ(manager.speakerManager.minEmbeddingUpdateDuration, 2.0f);
  EXPECT_EQ(manager.speakerManager.speakerCount(), 0u);
}

TEST_F(DiarizerManagerTest, NotInitializedBeforeInitializeAndAfterCleanup) {
  DiarizerManager manager;
  const std::vector<float> audio(16000, 0.1f);
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_EQ(manager.segmentationModel(), nullptr);
  EXPECT_EQ(errorCaseOf([&] { manager.performCompleteDiarization(audio); }), DiarizerError::Case::notInitialized);
  EXPECT_EQ(errorCaseOf([&] { manager.extractSpeakerEmbedding(audio); }), DiarizerError::Case::notInitialized);

  manager.initialize(models());
  EXPECT_TRUE(manager.isAvailable());
  EXPECT_NE(manager.segmentationModel(), nullptr);
  EXPECT_NE(manager.embeddingExtractor, nullptr);
  EXPECT_NO_THROW(manager.performCompleteDiarization(audio));

  manager.cleanup();
  EXPECT_FALSE(manager.isAvailable());
  // After cleanup the extractor pointer is still set, yet calls fail: availability, not the
  // pointer, gates them.
  EXPECT_NE(manager.embeddingExtractor, nullptr);  // kept
  EXPECT_EQ(errorCaseOf([&] { manager.performCompleteDiarization(audio); }), DiarizerError::Case::notInitialized);
  EXPECT_EQ(errorCaseOf([&] { manager.extractSpeakerEmbedding(audio); }), DiarizerError::Case::notInitialized);
}

TEST_F(DiarizerManagerTest, AMissingExtractorFailsTheFirstChunk) {
  DiarizerManager manager;
  manager.initialize(models());
  // Clearing the extractor after a successful initialize still lets the call start; the error
  // comes when the first chunk needs an embedding.
  manager.embeddingExtractor = nullptr;
  const auto audio = sp::renderTurns({{0, 0.0, 3.0}});
  EXPECT_EQ(errorCaseOf([&] { manager.performCompleteDiarization(audio); }), DiarizerError::Case::notInitialized);
}

TEST_F(DiarizerManagerTest, TwentyFiveSecondsRunInThreeChunksWithProgress) {
  DiarizerManager manager;
  manager.initialize(models());
  const auto audio = sp::renderTurns({{1, 0.0, 25.0}});
  // 25 s × 16000 Hz = 400000 samples.
  ASSERT_EQ(audio.size(), 400000u);
  std::vector<double> progress;
  const auto result = manager.performCompleteDiarization(audio, 16000, 0, [&](double p) { progress.push_back(p); });
  // One report per 10 s chunk as the fraction of audio covered (10/25 = 0.4, 20/25 = 0.8, the last
  // chunk caps at 1.0), then a final 1.0 when the run ends.
  EXPECT_EQ(progress, (std::vector<double>{0.4, 0.8, 1.0, 1.0}));
  // One continuous voice: a segment per chunk, each from its chunk's start;
  // the padded last chunk ends where the audio does.
  ASSERT_EQ(result.segments.size(), 3u);
  EXPECT_EQ(starts(result), (std::vector<float>{0.0f, 10.0f, 20.0f}));
  // A frame step of 270 samples is 270 / 16000 = 0.016875 s, so frame 593 ends at about 10.007 s.
  EXPECT_NEAR(result.segments[0].endTimeSeconds(), 593 * 0.016875, 1e-4);  // the chunk's end time
  EXPECT_NEAR(result.segments[2].endTimeSeconds(), 25.0, 0.05);
  for (const auto& s : result.segments) EXPECT_EQ(s.speakerId(), "1");
  // Without debugMode the result carries neither a speaker database nor timings.
  EXPECT_FALSE(result.speakerDatabase.has_value());
  EXPECT_FALSE(result.timings.has_value());
}

TEST_F(DiarizerManagerTest, AtTimeShiftsEveryTime) {
  DiarizerManager manager;
  manager.initialize(models());
  // Frame 60 is the first whose window reaches a turn starting at 60 × 270
  // samples.
  const auto audio = sp::renderTurns({{0, 60 * 270 / 16000.0, 6.0}});
  const auto result = manager.performCompleteDiarization(audio, 16000, 30.0);
  ASSERT_EQ(result.segments.size(), 1u);
  // 60 × 270 / 16000 = 1.0125 s into the audio, plus the 30 s atTime offset, gives 31.0125 s.
  EXPECT_FLOAT_EQ(result.segments[0].startTimeSeconds(), 31.0125f);
  EXPECT_NEAR(result.segments[0].endTimeSeconds(), 36.0, 0.03);
}

TEST_F(DiarizerManagerTest, ChunkGeometryRoundsHalvesAwayFromZero) {
  // A continuous voice over 20 s shows where each chunk starts.
  const auto audio = sp::renderTurns({{2, 0.0, 20.0}});
  struct Case {
    float duration, overlap;
    std::vector<float> starts;
  };
  // Worked cases: 9.5 s rounds up to 10 s chunks, 9.4 s down to 9 s (starts 0, 9, 18); an overlap
  // of 2.5 s rounds to 3 s, a step of 7 s; 1.4 s rounds to 1 s, so 9 s chunks step by 8 s. A start
  // at 20 s is never listed because the audio ends there.
  const Case cases[] = {
      {10.0f, 0.0f, {0, 10}},
      {9.5f, 0.0f, {0, 10}},
      {9.4f, 0.0f, {0, 9, 18}},
      {10.0f, 2.0f, {0, 8, 16}},
      {10.0f, 2.5f, {0, 7, 14}},
      {9.0f, 1.4f, {0, 8, 16}},
  };
  for (const auto& c : cases) {
    DiarizerManager manager(withChunks(c.duration, c.overlap));
    manager.initialize(models());
    // The streamed duration and overlap name the failing case.
    EXPECT_EQ(starts(manager.performCompleteDiarization(audio)), c.starts) << c.duration << " " << c.overlap;
  }
}

TEST_F(DiarizerManagerTest, OverlappingChunksBothSegmentTheSharedSpeech) {
  DiarizerManager manager(withChunks(10, 2));
  manager.initialize(models());
  // Speech only inside the 2 s that the first two chunks share.
  const auto audio = sp::renderTurns({{0, 8.2, 9.8}, {5, 19.0, 19.1}});
  const auto result = manager.performCompleteDiarization(audio);
  ASSERT_EQ(result.segments.size(), 2u);
  // Each of the two chunks yields its own segment for the shared speech, under the same
  // identifier, with no deduplication between them.
  for (const auto& s : result.segments) {
    EXPECT_NEAR(s.startTimeSeconds(), 8.2, 0.03);
    EXPECT_NEAR(s.endTimeSeconds(), 9.8, 0.03);
    EXPECT_EQ(s.speakerId(), "1");
  }
}

TEST_F(DiarizerManagerTest, StepsThatCannotWalkAndChunksTooLongAreRefused) {
  const auto audio = sp::renderTurns({{0, 0.0, 12.0}});
  struct Case {
    float duration, overlap;
    int64_t sampleRate;
    bool fails;
    size_t progressCalls;
  };
  // Worked cases: 10 − 10 gives a zero step; 9.5 s overlap rounds to 10 s, again a zero step; 10.6
  // s rounds to 11 s chunks; 10 s at 44100 Hz is 441000 samples. The 12 s of audio, read at 8000
  // Hz, lasts 24 s, so chunks start at 0, 10 and 20 s, giving three progress calls plus the final
  // one.
  const Case cases[] = {
      {10, 10, 16000, true, 0},     // zero step
      {10, 9.5f, 16000, true, 0},   // the overlap rounds to 10 s
      {10.6f, 0, 16000, true, 0},   // 11 s chunks
      {10, 0, 44100, true, 0},      // 441000 samples a chunk
      {10, 12, 16000, false, 1},    // negative step: no chunk, progress 1.0 alone
      {10, 0, 8000, false, 4},      // 80000 samples a chunk: three chunks
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.duration) + " " + std::to_string(c.overlap) + " " + std::to_string(c.sampleRate));
    DiarizerManager manager(withChunks(c.duration, c.overlap));
    manager.initialize(models());
    size_t calls = 0;
    const auto run = [&] { return manager.performCompleteDiarization(audio, c.sampleRate, 0, [&](double) { ++calls; }); };
    if (c.fails) {
      try {
        run();
        ADD_FAILURE() << "no error";
      } catch (const DiarizerError& e) {
        EXPECT_EQ(e.errorCase(), DiarizerError::Case::processingFailed);
      }
    } else {
      const auto result = run();
      // Only the negative-step case is checked for emptiness; the 8 kHz case just has to run.
      if (c.overlap > c.duration) {
        EXPECT_TRUE(result.segments.empty());
      }
    }
    // Zero calls for the refused cases show the chunk geometry is rejected before any chunk runs.
    EXPECT_EQ(calls, c.progressCalls);
  }
}

TEST_F(DiarizerManagerTest, EmptyAudioAndDebugResults) {
  DiarizerConfig debug;
  debug.debugMode = true;
  DiarizerManager manager(debug);
  const auto loaded = models();
  manager.initialize(loaded);
  // This first run founds speaker "1", which the empty call below must still report.
  manager.performCompleteDiarization(sp::renderTurns({{3, 0.0, 4.0}}));
  ASSERT_EQ(manager.speakerManager.speakerCount(), 1u);

  std::vector<double> progress;
  const auto empty = manager.performCompleteDiarization({}, 16000, 0, [&](double p) { progress.push_back(p); });
  // Empty audio runs no chunk: only the final 1.0 is reported.
  EXPECT_EQ(progress, (std::vector<double>{1.0}));
  EXPECT_TRUE(empty.segments.empty());
  ASSERT_TRUE(empty.timings && empty.speakerDatabase);
  EXPECT_EQ(empty.timings->segmentationSeconds(), 0.0);
  EXPECT_EQ(empty.timings->embeddingExtractionSeconds(), 0.0);
  EXPECT_EQ(empty.timings->speakerClusteringSeconds(), 0.0);
  EXPECT_EQ(empty.timings->audioLoadingSeconds(), 0.0);
  // Every stage timing of the empty run is zero, but the compilation time is taken from the loaded
  // models.
  EXPECT_EQ(empty.timings->modelCompilationSeconds(), loaded.compilationDuration);
  ASSERT_EQ(empty.speakerDatabase->size(), 1u);
  EXPECT_EQ(empty.speakerDatabase->begin()->first, "1");
  // The database entry is the speaker manager's current embedding for that speaker.
  EXPECT_EQ(empty.speakerDatabase->begin()->second, manager.speakerManager.getSpeaker("1")->currentEmbedding);

  const auto full = manager.performCompleteDiarization(sp::renderTurns({{3, 0.0, 4.0}, {4, 5.0, 9.0}}));
  ASSERT_TRUE(full.timings);
  EXPECT_GT(full.timings->segmentationSeconds(), 0.0);
  EXPECT_GT(full.timings->embeddingExtractionSeconds(), 0.0);
  EXPECT_GT(full.timings->speakerClusteringSeconds(), 0.0);
  // The database now holds two speakers, counting the one kept from earlier calls.
  EXPECT_EQ(full.speakerDatabase->size(), 2u);
}

TEST_F(DiarizerManagerTest, ShortOrOverlappedSpeechGetsNoSpeaker) {
  DiarizerManager manager;
  manager.initialize(models());
  // Speaker 3 (slot 0) only while speaker 1 (slot 1) talks: every frame of it
  // is overlapped, so its mask is empty and it gets no identifier. Speaker 2
  // talks for 0.5 s: a speaker, but shorter than the least speech needed to
  // found one.
  const auto audio = sp::renderTurns({{1, 0.0, 6.0}, {3, 2.0, 4.0}, {2, 7.0, 7.5}});
  const auto result = manager.performCompleteDiarization(audio);
  // Speaker 1 alone: where speaker 3 joins, its threshold drops to 0.15 and
  // its run goes on unbroken.
  ASSERT_EQ(result.segments.size(), 1u);
  EXPECT_EQ(result.segments[0].speakerId(), "1");
  EXPECT_NEAR(result.segments[0].startTimeSeconds(), 0.0, 0.02);
  EXPECT_NEAR(result.segments[0].endTimeSeconds(), 6.0, 0.03);
  // Neither the overlapped voice nor the 0.5 s voice was added to the database.
  EXPECT_EQ(manager.speakerManager.speakerCount(), 1u);
}

TEST_F(DiarizerManagerTest, SingleEmbeddingOfAStretch) {
  DiarizerManager manager;
  manager.initialize(models());
  const auto a = manager.extractSpeakerEmbedding(sp::renderTurns({{4, 0.0, 3.0}}));
  const auto b = manager.extractSpeakerEmbedding(sp::renderTurns({{4, 1.0, 7.0}}));
  const auto c = manager.extractSpeakerEmbedding(sp::renderTurns({{5, 0.0, 3.0}}));
  ASSERT_EQ(a.size(), 256u);
  // Dot products are divided by the squared norm of a alone, so these are projections onto a, not
  // cosines.
  double ab = 0, ac = 0, aa = 0;
  for (size_t i = 0; i < 256; ++i) {
    ab += double(a[i]) * b[i];
    ac += double(a[i]) * c[i];
    aa += double(a[i]) * a[i];
  }
  EXPECT_GT(ab / aa, 0.9);
  EXPECT_LT(std::abs(ac / aa), 0.1);
  EXPECT_TRUE(manager.validateEmbedding(a));

  // A segmentation model without a "segments" output gives no frame count.
  fixtures::ModelBuilder other("no_segments");
  // An identity op keeps the audio's shape but names its output "scores", so the model has no
  // "segments" output.
  other.input("audio", platform::ml::ArrayDataType::float32, {1, 1, 160000});
  other.op("identity", {"audio"}, {"scores"});
  other.output("scores", platform::ml::ArrayDataType::float32, {1, 1, 160000});
  DiarizerModels broken = models();
  broken.segmentationModel = platform::ml::Model::load(other.writeCompiled(*folder / "broken"));
  // Initialize may be called again on the same manager to swap in other models.
  manager.initialize(broken);
  // Embedding extraction runs the segmentation model too, so the missing output makes it fail with
  // processingFailed.
  EXPECT_EQ(errorCaseOf([&] { manager.extractSpeakerEmbedding(a); }), DiarizerError::Case::processingFailed);
}

TEST_F(DiarizerManagerTest, AudioAndEmbeddingChecks) {
  // The checks need no initialize: a const, unloaded manager answers them.
  const DiarizerManager manager;
  struct AudioCase {
    std::vector<float> samples;
    bool valid;
    float duration;
    std::vector<std::string> issues;
  };
  // Empty input raises all three issues, in this order; 0.005 amplitude is too quiet; 8000 samples
  // at 16 kHz last 0.5 s.
  const std::vector<AudioCase> audioCases = {
      {{}, false, 0, {"Audio too short (minimum 1 second)", "No audio data", "Audio too quiet or silent"}},
      {std::vector<float>(16000, 0.005f), false, 1, {"Audio too quiet or silent"}},
      {std::vector<float>(16000, 0.5f), true, 1, {}},
      {std::vector<float>(8000, 0.5f), false, 0.5f, {"Audio too short (minimum 1 second)"}},
  };
  for (const auto& c : audioCases) {
    const auto r = manager.validateAudio(c.samples);
    EXPECT_EQ(r.isValid, c.valid) << c.samples.size();
    EXPECT_EQ(r.durationSeconds, c.duration);
    EXPECT_EQ(r.issues, c.issues);
  }
  // Both vectors are finite and non-empty, so the smaller one fails on magnitude alone.
  EXPECT_FALSE(manager.validateEmbedding({0.05f, 0.05f}));
  EXPECT_TRUE(manager.validateEmbedding({0.1f, 0.1f}));
  EXPECT_FALSE(manager.validateEmbedding({1.0f, NAN}));
  EXPECT_FALSE(manager.validateEmbedding({}));
}

TEST_F(DiarizerManagerTest, KnownSpeakersAreKeptAndCountedOn) {
  DiarizerManager manager;
  manager.initialize(models());
  // A known voice under "7": the new speakers count up from the database's
  // next number, and a matching voice takes the known identifier.
  const auto known = manager.extractSpeakerEmbedding(sp::renderTurns({{5, 0.0, 4.0}}));
  // With a known speaker under "7", the next new speaker is "8" rather than "1".
  manager.initializeKnownSpeakers({Speaker("7", std::string("Known"), known)});
  const auto result = manager.performCompleteDiarization(sp::renderTurns({{5, 0.0, 3.0}, {6, 4.0, 8.0}}));
  ASSERT_EQ(result.segments.size(), 2u);
  EXPECT_EQ(result.segments[0].speakerId(), "7");
  EXPECT_EQ(result.segments[1].speakerId(), "8");
}

// MARK: - End to end

TEST_F(DiarizerManagerTest, ThreeSpeakersInTwoCallsKeepTheirIdentifiersWithALowErrorRate) {
  // 30 s of three voices with a few overlaps. The first chunk holds all
  // three; the database meets them by local slot, so voice k is "k + 1".
  const std::vector<sp::Turn> turns = {
      {2, 0.5, 4.0},   {0, 3.6, 8.0},   {1, 8.5, 12.5}, {2, 12.2, 15.0}, {0, 15.5, 19.0},
      {1, 18.6, 22.0}, {2, 22.5, 25.0}, {0, 24.8, 27.5}, {1, 27.8, 29.8},
  };
  const auto audio = sp::renderTurns(turns);
  const auto padded = [&] {
    auto a = audio;
    // Padding to 30 s makes the second half exactly 15 s long.
    a.resize(30 * 16000, 0.0f);
    return a;
  }();
  DiarizerManager manager;
  manager.initialize(models());
  const std::span<const float> all(padded);
  const auto first = manager.performCompleteDiarization(all.first(15 * 16000), 16000, 0.0);
  // The 15 s atTime puts the second call's segments on the same absolute timeline as the reference
  // turns.
  const auto second = manager.performCompleteDiarization(all.subspan(15 * 16000), 16000, 15.0);

  std::vector<DERSpeakerSegment> hyp;
  std::set<std::string> ids[2];
  for (int call = 0; call < 2; ++call) {
    for (const auto& s : (call == 0 ? first : second).segments) {
      hyp.push_back({s.speakerId(), s.startTimeSeconds(), s.endTimeSeconds()});
      ids[call].insert(s.speakerId());
    }
  }
  EXPECT_EQ(ids[0], (std::set<std::string>{"1", "2", "3"}));
  EXPECT_EQ(ids[1], (std::set<std::string>{"1", "2", "3"}));
  EXPECT_EQ(manager.speakerManager.speakerCount(), 3u);

  std::vector<DERSpeakerSegment> ref;
  for (const auto& t : turns) ref.push_back({"voice" + std::to_string(t.speaker), t.start, t.end});
  const auto der = DiarizationDER::compute(ref, hyp, 0.01, 0.25);
  // The error rate is written to the test report for every run, pass or fail.
  RecordProperty("der", std::to_string(der.der));
  EXPECT_GT(der.totalRefSpeech, 20.0);
  EXPECT_LT(der.der, 0.1) << "miss " << der.miss << " false alarm " << der.falseAlarm << " confusion "
                          << der.confusion;
  // Each identifier stands for one voice, in the order they were met.
  EXPECT_EQ(der.mapping, (std::map<std::string, std::string>{{"1", "voice0"}, {"2", "voice1"}, {"3", "voice2"}}));
}

}  // namespace
}  // namespace sonavek
