/*
 * Exercises the streaming Sortformer diarizer with a fixture model. The tests cover when buffered
 * audio yields a chunk update, that streamed and whole-recording runs agree frame for frame,
 * sample-rate conversion, session end and reset, config mismatch warnings, partial failure,
 * progress reporting and speaker enrolment. Audio goes in through addAudio plus process(), or
 * through the one-call process(piece), and finalizeSession flushes the last chunk; processComplete
 * runs a whole recording in one call. The model is written once per suite, and each test builds
 * its own diarizers from it. Results are read back through the timeline's predictions and
 * segments, and through DER against the rendered turns.
 */
#include "Sonavek/Diarizer/Sortformer/SortformerDiarizer.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/ML/ModelError.hpp"
#include "Platform/ML/PredictionFailureHook.hpp"
#include "Sonavek/Diarizer/Core/DiarizationDER.hpp"
#include "Sonavek/Diarizer/Sortformer/SortformerError.hpp"
#include "Sonavek/Diarizer/Sortformer/SortformerFeatureLoader.hpp"
#include "Sonavek/Shared/Audio/AudioConverter.hpp"
#include "tests/Sonavek/Shared/Download/LogCapture.hpp"
#include "tools/FixtureModels/SortformerFixture.hpp"
#include "tools/FixtureModels/SpeakersFixture.hpp"

#include <gmock/gmock.h>

#include <filesystem>
#include <map>
#include <random>

namespace sonavek {
namespace {

namespace fs = std::filesystem;
namespace sf = fixtures::sortformer;
namespace sp = fixtures::speakers;

class SortformerDiarizerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder = new fs::path(platform::paths::temporaryDirectory() / ("sortformer-diarizer-" + platform::uuidString()));
    model = new fs::path(sf::writeModel(*folder));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*folder, ec);
    delete model;
    delete folder;
  }
  // The model is always the default-sized fixture, so a config whose chunk or memory sizes differ
  // from defaultConfig is logged as a mismatch.
  std::unique_ptr<SortformerDiarizer> makeDiarizer(SortformerConfig config = SortformerConfig::defaultConfig()) {
    auto d = std::make_unique<SortformerDiarizer>(config);
    d->initialize(SortformerModels(config, platform::ml::Model::load(*model), 0));
    return d;
  }
  static std::vector<float> talk(const std::vector<sp::Turn>& turns, double seconds) {
    auto audio = sp::renderTurns(turns);
    // Pads or truncates the rendered turns to the given duration at the fixture's sample rate.
    audio.resize(static_cast<size_t>(seconds * sp::sampleRate), 0.0f);
    return audio;
  }
  static std::vector<float> pieceOf(const std::vector<float>& audio, size_t from, size_t count) {
    // The end is clamped to the audio size, so a count running past the end returns a shorter tail
    // instead of reading beyond it.
    return std::vector<float>(audio.begin() + static_cast<ptrdiff_t>(from),
                              audio.begin() + static_cast<ptrdiff_t>(std::min(audio.size(), from + count)));
  }
  testkit::LogCapture logs;
  static fs::path* folder;
  static fs::path* model;
};
fs::path* SortformerDiarizerTest::folder = nullptr;
fs::path* SortformerDiarizerTest::model = nullptr;

TEST_F(SortformerDiarizerTest, NoUpdateBefore104MelFramesThenOneChunkEvery48) {
  auto d = makeDiarizer();
  EXPECT_EQ(d->targetSampleRate(), 16000);
  // 12.5 Hz is one output frame per 0.08 s.
  EXPECT_NEAR(*d->modelFrameHz(), 12.5, 1e-5);
  EXPECT_EQ(d->numSpeakers(), 4);
  const auto audio = talk({{1, 0.2, 4.0}}, 4.0);
  // Mel frame i is complete once sample 160·i + 200 has arrived.
  auto samplesFor = [](int64_t melFrames) { return static_cast<size_t>((melFrames - 1) * 160 + 200); };
  // Feeds one sample short of 104 mel frames, which equals (6 + 7) × 8: the core and right context
  // of the first chunk. No update is expected yet.
  d->addAudio(pieceOf(audio, 0, samplesFor(104) - 1));
  EXPECT_FALSE(d->process());
  size_t fed = samplesFor(104) - 1;
  for (int chunk = 0; chunk < 4; ++chunk) {
    // Each later chunk needs 48 more mel frames, chunkLen 6 × 8, so chunk k is ready at 104 + 48k
    // frames. For k = 2 that is 200 frames, sample 199 × 160 + 200 = 32040.
    const size_t target = samplesFor(104 + 48 * chunk);
    d->addAudio(pieceOf(audio, fed, target - fed));
    fed = target;
    const auto update = d->process();
    ASSERT_TRUE(update) << chunk;
    // Each update finalizes 6 frames and leaves the 7 right-context frames tentative; start frames
    // advance 0, 6, 12, 18.
    EXPECT_EQ(update->chunkResult.finalizedFrameCount(), 6);
    EXPECT_EQ(update->chunkResult.tentativeFrameCount(), 7);
    EXPECT_EQ(update->chunkResult.startFrame(), 6 * chunk);
    EXPECT_EQ(d->numFramesProcessed(), 6 * (chunk + 1));
    d->addAudio(pieceOf(audio, fed, 160 * 47));
    fed += 160 * 47;
    EXPECT_FALSE(d->process()) << chunk;  // 47 more frames are not enough
  }
}

TEST_F(SortformerDiarizerTest, StreamedFeaturesAndPredictionsEqualTheWholeRecording) {
  const auto audio = talk({{0, 0.3, 3.0}, {2, 2.5, 6.0}, {3, 6.5, 9.7}}, 10.0);
  auto whole = makeDiarizer();
  whole->processComplete(audio, std::nullopt, std::nullopt, true, {});
  const auto wholePreds = whole->timeline()->finalizedPredictions();

  // Streamed in uneven pieces, every mel frame equals the whole
  // recording's: none is repeated or shifted at the seams.
  SortformerFeatureLoader loader(SortformerConfig::defaultConfig(), audio);
  // A fixed seed keeps the piece sizes, 1 to 3000 samples, the same on every run. The second loop
  // continues the same generator, so its pieces differ from the first loop's.
  std::mt19937 rng(3);
  std::uniform_int_distribution<size_t> size(1, 3000);
  {
    SortformerDiarizer features;  // no model needed to buffer features
    size_t at = 0;
    while (at < audio.size()) {
      const size_t n = std::min(size(rng), audio.size() - at);
      features.addAudio(pieceOf(audio, at, n));
      at += n;
      const auto buffered = features.bufferedFeatures();
      // A frame completes once 200 samples from its start have arrived: 200 samples give 1 frame,
      // 360 give 2. Below 200 samples no frame exists, and the conditional picks 0 in that case.
      const auto expectedFrames = static_cast<int64_t>((at - 200) / 160 + 1);
      ASSERT_EQ(static_cast<int64_t>(buffered.size() / 128), at >= 200 ? expectedFrames : 0) << at;
      ASSERT_TRUE(std::equal(buffered.begin(), buffered.end(), loader.featSeq.begin())) << at;
    }
  }
  auto d = makeDiarizer();
  size_t at = 0;
  while (at < audio.size()) {
    const size_t n = std::min(size(rng), audio.size() - at);
    // process(piece) buffers the piece and runs every chunk it completes, so pieces of any size
    // reach the same chunk boundaries.
    d->process(pieceOf(audio, at, n));
    at += n;
  }
  // Flushing commits the last chunk's 7 right-context frames, so the total is 6 frames per chunk
  // plus 7.
  d->finalizeSession();
  const auto streamedPreds = d->timeline()->finalizedPredictions();
  ASSERT_EQ(streamedPreds.size(), wholePreds.size());
  EXPECT_EQ(streamedPreds, wholePreds);
  EXPECT_EQ(d->numFramesProcessed(), whole->numFramesProcessed());
  EXPECT_EQ(static_cast<int64_t>(wholePreds.size() / 4), 6 * loader.numChunks + 7);
}

// Unlike the offline helper, tentative segments count too, so a run scored before finalizing still
// includes its right-context tail.
std::vector<DERSpeakerSegment> hypothesis(const DiarizerTimeline& timeline) {
  std::vector<DERSpeakerSegment> out;
  for (const auto& [slot, speaker] : timeline.speakers()) {
    for (const auto& seg : speaker->finalizedSegments())
      out.push_back({std::to_string(slot), seg.startTime(), seg.endTime()});
    for (const auto& seg : speaker->tentativeSegments())
      out.push_back({std::to_string(slot), seg.startTime(), seg.endTime()});
  }
  return out;
}

std::vector<DERSpeakerSegment> reference(const std::vector<sp::Turn>& turns) {
  std::vector<DERSpeakerSegment> out;
  for (const auto& t : turns) out.push_back({"s" + std::to_string(t.speaker), t.start, t.end});
  return out;
}

// a uses addAudio then process(), b the one-call form, with the same 4000-sample pieces. Both must
// report updates on the same calls and end with identical predictions.
TEST_F(SortformerDiarizerTest, StreamingAndCallFormsAgree) {
  const auto audio = talk({{1, 0.2, 2.5}, {2, 2.2, 5.0}}, 5.0);
  auto a = makeDiarizer();
  auto b = makeDiarizer();
  for (size_t at = 0; at < audio.size(); at += 4000) {
    const auto piece = pieceOf(audio, at, 4000);
    a->addAudio(piece);
    const auto ua = a->process();
    const auto ub = b->process(piece);
    ASSERT_EQ(ua.has_value(), ub.has_value());
  }
  EXPECT_EQ(a->timeline()->finalizedPredictions(), b->timeline()->finalizedPredictions());
  EXPECT_EQ(a->timeline()->tentativePredictions(), b->timeline()->tentativePredictions());
  const auto framesBefore = a->timeline()->numFrames();
  // An empty piece is accepted, triggers no update and adds no frames.
  a->addAudio({});  // nothing, no error
  EXPECT_FALSE(a->process());
  EXPECT_EQ(a->timeline()->numFrames(), framesBefore);
}

// 3 s at 48 kHz, resampled back, gives the native frame count. Passing no rate treats the 144000
// samples as 16 kHz audio, 9 s long, so it yields more than twice the frames.
TEST_F(SortformerDiarizerTest, A48kHzSourceIsConverted) {
  const auto audio = talk({{1, 0.2, 3.0}}, 3.0);
  const auto at48 = AudioConverter(48000.0).resample(audio, 16000.0);
  auto converted = makeDiarizer();
  converted->process(at48, 48000.0);
  auto asIs = makeDiarizer();
  asIs->process(at48, std::nullopt);  // taken as 16 kHz: three times as long
  auto native = makeDiarizer();
  native->process(audio, 16000.0);
  EXPECT_EQ(converted->numFramesProcessed(), native->numFramesProcessed());
  EXPECT_GT(asIs->numFramesProcessed(), 2 * native->numFramesProcessed());
}

TEST_F(SortformerDiarizerTest, SessionEndsOnceAndNeedsAModel) {
  SortformerDiarizer bare;
  EXPECT_FALSE(bare.isAvailable());
  bare.addAudio(std::vector<float>(4000, 0.1f));  // buffering needs no model
  try {
    // Running needs a model: process throws notInitialized, and finalizeSession and
    // processComplete throw the same error type.
    bare.process();
    ADD_FAILURE();
  } catch (const SortformerError& e) {
    EXPECT_EQ(std::string(e.what()), "Sortformer diarizer not initialized. Call initialize() first.");
  }
  EXPECT_THROW(bare.finalizeSession(), SortformerError);
  EXPECT_THROW(bare.processComplete(std::vector<float>(100), std::nullopt, std::nullopt, true, {}), SortformerError);

  auto d = makeDiarizer();
  EXPECT_FALSE(d->finalizeSession());  // nothing received: absent, timeline finalized
  const auto audio = talk({{1, 0.2, 2.5}}, 2.5);
  // reset clears the session; with nothing buffered, process() returns no update.
  d->reset();
  EXPECT_FALSE(d->process());
  d->process(audio);
  const auto framesBefore = d->numFramesProcessed();
  // Finalizing runs the buffered tail as one more chunk and commits its right context. Frames
  // therefore grow by more than 6, and nothing stays tentative.
  const auto update = d->finalizeSession();
  ASSERT_TRUE(update);
  for (const auto& [slot, speaker] : d->timeline()->speakers()) EXPECT_EQ(speaker->tentativeSegmentCount(), 0) << slot;
  EXPECT_EQ(d->timeline()->tentativePredictions().size(), 0u);
  EXPECT_GT(d->numFramesProcessed(), framesBefore + 6);  // one more chunk and its right context
  // A second finalize has nothing left and returns no update; processed frames then equal the
  // timeline's finalized frames.
  EXPECT_FALSE(d->finalizeSession());
  EXPECT_EQ(d->numFramesProcessed(), d->timeline()->numFinalizedFrames());
  // After cleanup the diarizer reports unavailable and process throws again.
  d->cleanup();
  EXPECT_FALSE(d->isAvailable());
  EXPECT_THROW(d->process(), SortformerError);
}

TEST_F(SortformerDiarizerTest, AMismatchedModelIsLoggedOncePerInitialize) {
  auto config = SortformerConfig::defaultConfig();
  // The fixture model uses fifoLen 40, so 41 makes the configs differ. initialize warns once with
  // both sets of sizes but still leaves the diarizer available.
  config.fifoLen = 41;
  SortformerDiarizer d(config);
  d.initialize(SortformerModels(config, platform::ml::Model::load(*model), 0));
  auto errors = logs.warnings("SortformerDiarizerPipeline");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "Sortformer config mismatch \u2014 diarizer config does not match the loaded model. This produces "
            "incorrect and much slower diarization (issue #726). diarizer(chunkLen=6, leftCtx=1, rightCtx=7, "
            "fifoLen=41, spkcacheLen=188) vs model(chunkLen=6, leftCtx=1, rightCtx=7, fifoLen=40, spkcacheLen=188). "
            "Construct SortformerDiarizer with the SortformerConfig matching the model variant.");
  EXPECT_TRUE(d.isAvailable());
  // Initializing again, here from a package path, logs the mismatch again: one warning per
  // initialize call.
  d.initialize(sf::writeModel(*folder / "pkg", {}, true));
  EXPECT_EQ(logs.warnings("SortformerDiarizerPipeline").size(), 2u);
  // A matching configuration logs nothing.
  auto ok = makeDiarizer();
  EXPECT_EQ(logs.warnings("SortformerDiarizerPipeline").size(), 2u);
}

TEST_F(SortformerDiarizerTest, AFailingChunkLeavesEarlierChunksCommitted) {
  const auto audio = talk({{1, 0.2, 4.0}}, 4.0);
  auto reference = makeDiarizer();
  reference->process(audio);
  auto d = makeDiarizer();
  {
    // The third chunk of the call fails.
    platform::ml::ScopedPredictionFailure failure("Sortformer_v2.1", [](int64_t n) { return n == 3; });
    EXPECT_THROW(d->process(audio), platform::ml::ModelError);
  }
  // Chunks 1 and 2 stay committed: 2 × 6 = 12 frames and 12 × 4 = 48 probabilities, equal to the
  // first 48 of the uninterrupted run.
  EXPECT_EQ(d->numFramesProcessed(), 12);
  const auto committed = d->timeline()->finalizedPredictions();
  const auto all = reference->timeline()->finalizedPredictions();
  ASSERT_EQ(committed.size(), 48u);
  EXPECT_TRUE(std::equal(committed.begin(), committed.end(), all.begin()));
  EXPECT_EQ(d->timeline()->numFinalizedFrames(), 12);
}

TEST_F(SortformerDiarizerTest, WholeRecordingProgressDebugLineAndTentativeTail) {
  auto config = SortformerConfig::defaultConfig();
  config.debugMode = true;
  auto d = makeDiarizer(config);
  std::vector<std::array<int64_t, 3>> calls;
  const auto audio = talk({{1, 0.2, 1.1}}, 1.2);
  // 1.2 s at 16 kHz is 19200 samples, enough for exactly one chunk.
  ASSERT_EQ(audio.size(), 19200u);
  testing::internal::CaptureStdout();
  const auto timeline = d->processComplete(audio, std::nullopt, std::nullopt, false,
                                           [&](int64_t a, int64_t b, int64_t c) { calls.push_back({a, b, c}); });
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(timeline, d->timeline());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::array<int64_t, 3>{7680, 19200, 1}));
  // debugMode prints one line to stdout. One chunk holds 6 + 7 = 13 frames and 13 × 4 = 52
  // probabilities.
  EXPECT_EQ(out, "[DEBUG] Phase 2 complete: diarizerChunks=1, totalProbs=52, totalFrames=13\n");
  EXPECT_EQ(timeline->tentativePredictions().size(), 28u);  // the right context stays tentative
  // Finalize false leaves 7 × 4 = 28 tentative probabilities; only the 6 core frames are
  // finalized.
  EXPECT_EQ(timeline->numFinalizedFrames(), 6);

  const auto longer = talk({{1, 0.2, 5.0}}, 5.0);
  calls.clear();
  testing::internal::CaptureStdout();
  // 5 s is 80000 samples. The callback fires once per loader chunk, reporting min(80000, (i + 1) ×
  // 7680).
  d->processComplete(longer, std::nullopt, std::nullopt, true,
                     [&](int64_t a, int64_t b, int64_t c) { calls.push_back({a, b, c}); });
  const std::string second = testing::internal::GetCapturedStdout();
  EXPECT_EQ(second.find('\n'), second.size() - 1);
  EXPECT_EQ(second.rfind("[DEBUG] Phase 2 complete: ", 0), 0u);
  SortformerFeatureLoader loader(config, longer);
  ASSERT_EQ(static_cast<int64_t>(calls.size()), loader.numChunks);
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i][0], std::min<int64_t>(80000, static_cast<int64_t>(i + 1) * 7680));
    EXPECT_EQ(calls[i][1], 80000);
    EXPECT_EQ(calls[i][2], static_cast<int64_t>(i + 1));
  }
  EXPECT_TRUE(d->timeline()->tentativePredictions().empty());
  // Only this recording's frames are counted, so processComplete starts again from zero frames
  // after the earlier run.
  EXPECT_EQ(d->numFramesProcessed(), 6 * loader.numChunks + 7);
}

TEST_F(SortformerDiarizerTest, WholeRecordingKeepRules) {
  const auto voice = talk({{2, 0.1, 3.0}}, 3.0);
  const auto audio = talk({{2, 0.2, 3.0}, {1, 3.5, 6.0}}, 6.0);
  struct Case {
    const char* name;
    bool enrol;
    bool streamFirst;
    std::optional<bool> keep;
    bool kept;
  };
  // With keep absent, an enrolment survives a whole-recording run only if no streaming came before
  // it; an explicit keep value decides either way.
  const Case cases[] = {
      {"absent after enrolment", true, false, std::nullopt, true},
      {"absent after streaming", true, true, std::nullopt, false},
      {"false after enrolment", true, false, false, false},
      {"true after streaming", true, true, true, true},
  };
  for (const auto& c : cases) {
    auto d = makeDiarizer();
    if (c.enrol) {
      ASSERT_TRUE(d->enrollSpeaker(voice, std::nullopt, "Ada", false)) << c.name;
    }
    // 30000 samples, about 1.9 s, are streamed first, so the diarizer holds session audio before
    // processComplete.
    if (c.streamFirst) d->process(pieceOf(audio, 0, 30000));
    const auto cacheBefore = d->state().spkcacheLength + d->state().fifoLength;
    d->processComplete(audio, std::nullopt, c.keep, true, {});
    const auto speakers = d->timeline()->speakers();
    bool named = false;
    for (const auto& [slot, s] : speakers) named |= s->name() == std::optional<std::string>("Ada");
    EXPECT_EQ(named, c.kept) << c.name;
    (void)cacheBefore;
  }
}

TEST_F(SortformerDiarizerTest, EnrolmentCases) {
  const auto ada = talk({{2, 0.1, 3.0}}, 3.0);
  const auto bob = talk({{1, 0.1, 3.0}}, 3.0);
  const auto silence = std::vector<float>(48000, 0.0f);
  const auto shortVoice = talk({{2, 0.0, 0.5}}, 0.5);
  struct Case {
    const char* name;
    std::vector<float> audio;
    std::optional<std::string> named;
    bool overwrite;
    std::optional<int64_t> slot;  // absent: no speaker enrolled
    const char* warning;
  };
  // Failing cases expect a warning and an absent result. A voice matching Ada's slot needs
  // overwrite to rename it, while another speaker's voice enrols into slot 1 with no warning.
  const Case cases[] = {
      {"empty", {}, "Cy", false, std::nullopt, "Failed to enroll speaker named 'Cy' because no speech detected"},
      {"too short", shortVoice, "Cy", false, std::nullopt,
       "Failed to enroll speaker named 'Cy': not enough audio was provided. Please provide at least 1.04 seconds of "
       "speech."},
      {"silence", silence, std::nullopt, false, std::nullopt,
       "Failed to enroll speaker (no name) because no speech detected"},
      {"same slot, other name, no overwrite", ada, "Cy", false, std::nullopt,
       "Failed to enroll speaker named 'Cy': diarizer matched existing speaker 'Ada' at index 2 and "
       "overwritingAssignedSpeakerName=false"},
      {"same slot, overwriting", ada, "Cy", true, 2,
       "Newly-enrolled speaker named 'Cy' will overwrite the old one named Ada at index 2"},
      {"another voice", bob, "Bob", false, 1, nullptr},
  };
  for (const auto& c : cases) {
    auto d = makeDiarizer();
    // Each case starts from a fresh diarizer with Ada enrolled from speaker 2's voice, which takes
    // slot 2.
    const auto first = d->enrollSpeaker(ada, std::nullopt, "Ada", false);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->index(), 2);
    EXPECT_EQ(first->name(), std::optional<std::string>("Ada"));
    const auto before = d->state();
    const auto beforeSpeakers = d->timeline()->speakers();
    const size_t warningsBefore = logs.warnings("SortformerDiarizerPipeline").size();
    const auto result = d->enrollSpeaker(c.audio, std::nullopt, c.named, c.overwrite);
    const auto warnings = logs.warnings("SortformerDiarizerPipeline");
    if (c.warning) {
      ASSERT_GT(warnings.size(), warningsBefore) << c.name;
      EXPECT_EQ(warnings.back(), c.warning) << c.name;
    } else {
      EXPECT_EQ(warnings.size(), warningsBefore) << c.name;
    }
    // Whatever the outcome, enrolment leaves no session trace: no segments, no processed frames
    // and no buffered features.
    EXPECT_FALSE(d->timeline()->hasSegments()) << c.name;
    EXPECT_EQ(d->numFramesProcessed(), 0);
    EXPECT_TRUE(d->bufferedFeatures().empty()) << c.name;
    // A failed enrolment leaves the speaker cache, FIFO, FIFO predictions, silence count and Ada's
    // slot unchanged.
    if (!c.slot) {
      EXPECT_FALSE(result) << c.name;
      const auto after = d->state();
      EXPECT_EQ(after.spkcache, before.spkcache) << c.name;
      EXPECT_EQ(after.fifo, before.fifo) << c.name;
      EXPECT_EQ(after.fifoPreds, before.fifoPreds) << c.name;
      EXPECT_EQ(after.silenceFrameCount, before.silenceFrameCount) << c.name;
      EXPECT_EQ(d->timeline()->speakers().size(), beforeSpeakers.size()) << c.name;
      EXPECT_EQ(d->timeline()->speakers().at(2)->name(), std::optional<std::string>("Ada")) << c.name;
      continue;
    }
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->index(), *c.slot) << c.name;
    EXPECT_EQ(result->name(), c.named) << c.name;
    // A successful enrolment adds frames to the FIFO or the speaker cache.
    EXPECT_GT(d->state().fifoLength + d->state().spkcacheLength, before.fifoLength + before.spkcacheLength);
    // The next session's segments carry the names.
    d->processComplete(talk({{2, 0.2, 2.0}, {1, 2.5, 4.5}}, 5.0), std::nullopt, std::nullopt, true, {});
    const auto speakers = d->timeline()->speakers();
    ASSERT_TRUE(speakers.count(*c.slot)) << c.name;
    EXPECT_EQ(speakers.at(*c.slot)->name(), c.named) << c.name;
    // The named slot must also hold more than 10 speech frames of the new session, not just the
    // carried name.
    EXPECT_GT(speakers.at(*c.slot)->numSpeechFrames(), 10) << c.name;
  }
}

TEST_F(SortformerDiarizerTest, AfterAnEnrolmentTheTimelineStartsWithTheSessionsAudio) {
  const std::vector<sp::Turn> session = {{1, 0.5, 4.0}, {0, 4.5, 9.0}};
  const auto audio = talk(session, 10.0);
  const auto voice = talk({{2, 0.1, 3.0}}, 3.0);
  for (const bool enrol : {false, true}) {
    SCOPED_TRACE(enrol ? "after an enrolment" : "fresh");
    auto d = makeDiarizer();
    if (enrol) {
      ASSERT_TRUE(d->enrollSpeaker(voice, std::nullopt, "Ada", false));
    }
    // Streamed in pieces, as a live session is.
    for (size_t at = 0; at < audio.size(); at += 7000) d->process(pieceOf(audio, at, 7000));
    d->finalizeSession();
    std::map<int64_t, std::vector<std::pair<double, double>>> times;
    for (const auto& [slot, speaker] : d->timeline()->speakers())
      for (const auto& seg : speaker->finalizedSegments()) times[slot].push_back({seg.startTime(), seg.endTime()});
    for (const auto& turn : session) {
      SCOPED_TRACE("slot " + std::to_string(turn.speaker));
      ASSERT_EQ(times.count(turn.speaker), 1u);
      ASSERT_EQ(times.at(turn.speaker).size(), 1u);
      // Each session speaker keeps one finalized segment within 0.15 s of its turn, so any
      // enrolment frames do not shift the session's times.
      EXPECT_NEAR(times.at(turn.speaker)[0].first, turn.start, 0.15);
      EXPECT_NEAR(times.at(turn.speaker)[0].second, turn.end, 0.15);
    }
    EXPECT_FALSE(times.count(2)) << "the enrolment's own audio is no part of the session";
  }
}

TEST_F(SortformerDiarizerTest, ThreeSpeakersWithOverlapsScoreWellStreamedAndWhole) {
  const std::vector<sp::Turn> turns = {{0, 0.5, 5.0},  {1, 4.2, 9.0},  {2, 8.5, 13.0},
                                       {0, 13.5, 17.0}, {2, 16.5, 20.0}, {1, 20.5, 24.0}};
  const auto audio = talk(turns, 25.0);
  const auto ref = reference(turns);

  auto whole = makeDiarizer();
  whole->processComplete(audio, std::nullopt, std::nullopt, true, {});
  const auto wholeDer = DiarizationDER::compute(ref, hypothesis(*whole->timeline()), 0.01, 0.25);
  EXPECT_LT(wholeDer.der, 0.1) << wholeDer.confusion << " " << wholeDer.miss << " " << wholeDer.falseAlarm;

  // The streamed run takes 48 kHz audio in random pieces of 500 to 20000 samples, so resampling
  // and chunking both meet arbitrary seams.
  const auto at48 = AudioConverter(48000.0).resample(audio, 16000.0);
  auto streamed = makeDiarizer();
  std::mt19937 rng(11);
  std::uniform_int_distribution<size_t> size(500, 20000);
  for (size_t at = 0; at < at48.size();) {
    const size_t n = std::min(size(rng), at48.size() - at);
    streamed->process(pieceOf(at48, at, n), 48000.0);
    at += n;
  }
  // Finalizing commits the tail before scoring, matching the whole-recording run's final state.
  streamed->finalizeSession();
  const auto streamedDer = DiarizationDER::compute(ref, hypothesis(*streamed->timeline()), 0.01, 0.25);
  EXPECT_LT(streamedDer.der, 0.1) << streamedDer.confusion << " " << streamedDer.miss << " " << streamedDer.falseAlarm;
}

}  // namespace
}  // namespace sonavek
