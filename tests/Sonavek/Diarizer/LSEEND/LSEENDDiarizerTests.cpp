/*
 * Drives the streaming diarizer end to end over a small fixture model that is written to a
 * uniquely named temporary folder, loaded once per suite and shared by every test through a
 * heap-held shared_ptr. Each test renders synthetic speaker turns into audio, pads it with
 * silence, and feeds it at 16 kHz whole or in pieces. It then reads frame counts, finalized
 * segments and predictions back from the timeline. Model failures are injected with
 * ScopedPredictionFailure to check that committed work survives and that an enrolment rolls back.
 * The enrolment cases cover slot choice, naming, refusal and the reset of the session's counters.
 */
#include "Sonavek/Diarizer/LSEEND/LSEENDDiarizer.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/ML/ModelError.hpp"
#include "Platform/ML/PredictionFailureHook.hpp"
#include "Sonavek/Diarizer/Core/DiarizationDER.hpp"
#include "Sonavek/Diarizer/LSEEND/LSEENDError.hpp"
#include "Sonavek/Shared/Audio/AudioConverter.hpp"
#include "tests/Sonavek/Shared/Download/LogCapture.hpp"
#include "tools/FixtureModels/LseendFixture.hpp"
#include "tools/FixtureModels/SpeakersFixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

namespace sonavek {
namespace {

namespace fs = std::filesystem;
namespace le = fixtures::lseend;
namespace sp = fixtures::speakers;

class LSEENDDiarizerTest : public ::testing::Test {
 protected:
  // The folder and model are heap-allocated statics, so they are built once and outlive each test;
  // the uuid in the folder name keeps separate runs from writing into the same place.
  static void SetUpTestSuite() {
    folder = new fs::path(platform::paths::temporaryDirectory() / ("lseend-diarizer-" + platform::uuidString()));
    model = new std::shared_ptr<LSEENDModel>(
        std::make_shared<LSEENDModel>(le::writeModel(*folder), platform::ml::ComputeUnits::cpuOnly));
  }
  // The error_code overload of remove_all makes a failed deletion get ignored instead of throwing
  // out of teardown; the model is deleted before the folder it was loaded from.
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*folder, ec);
    delete model;
    delete folder;
  }
  // Each call gives a new diarizer over the one loaded model, so sessions, timelines and counters
  // never carry over between tests or cases.
  static std::unique_ptr<LSEENDDiarizer> makeDiarizer() { return std::make_unique<LSEENDDiarizer>(*model); }
  // The rendered turns are resized to exactly seconds × sp::sampleRate samples, which pads the
  // tail with silence or cuts it.
  static std::vector<float> talk(const std::vector<sp::Turn>& turns, double seconds) {
    auto audio = sp::renderTurns(turns);
    audio.resize(static_cast<size_t>(seconds * sp::sampleRate), 0.0f);
    return audio;
  }
  // Labels each finalized segment with its slot number, while referenceOf labels turns "s0", "s1"
  // and so on, so a low DER below depends on the DER computation pairing the two label sets
  // itself.
  static std::vector<DERSpeakerSegment> hypothesisOf(const DiarizerTimeline& timeline) {
    std::vector<DERSpeakerSegment> out;
    for (const auto& [slot, speaker] : timeline.speakers())
      for (const auto& seg : speaker->finalizedSegments())
        out.push_back({std::to_string(slot), seg.startTime(), seg.endTime()});
    return out;
  }
  static std::vector<DERSpeakerSegment> referenceOf(const std::vector<sp::Turn>& turns) {
    std::vector<DERSpeakerSegment> out;
    for (const auto& t : turns) out.push_back({"s" + std::to_string(t.speaker), t.start, t.end});
    return out;
  }
  // Collects log lines during each test; the enrolment test reads the diarizer's warnings from it.
  testkit::LogCapture logs;
  static fs::path* folder;
  static std::shared_ptr<LSEENDModel>* model;
};
fs::path* LSEENDDiarizerTest::folder = nullptr;
std::shared_ptr<LSEENDModel>* LSEENDDiarizerTest::model = nullptr;

// Speakers 0, 1 and 3 each talk twice and band 2 never does; 0 and 1 overlap from 3.6 to 4.0 s and
// from 14.6 to 15.0 s, and the script ends at 21 s, inside the 22 s of audio rendered from it.
const std::vector<sp::Turn> kThreeSpeakers = {{0, 0.5, 4.0},  {1, 3.6, 8.0},   {3, 8.5, 12.0},
                                              {0, 12.3, 15.0}, {1, 14.6, 18.0}, {3, 18.4, 21.0}};

// A default-constructed diarizer has no model: it reports itself unavailable with a one-speaker,
// 0.1 s timeline config, accepts an empty addAudio, and throws notInitialized from every call that
// carries audio or needs the model, while reset and cleanup do not throw.
TEST_F(LSEENDDiarizerTest, NotInitialized) {
  LSEENDDiarizer d;
  EXPECT_FALSE(d.isAvailable());
  EXPECT_FALSE(d.targetSampleRate().has_value());
  EXPECT_EQ(d.timelineConfig().numSpeakers, 1);
  EXPECT_FLOAT_EQ(d.timelineConfig().frameDurationSeconds, 0.1f);
  EXPECT_NO_THROW(d.addAudio({}, 48000.0));
  const std::vector<float> some(100, 0.1f);
  // Fails the test when f returns normally; an exception other than LSEENDError escapes the lambda
  // and fails the test as well.
  const auto expectNotInitialized = [](const std::function<void()>& f) {
    try {
      f();
      ADD_FAILURE();
    } catch (const LSEENDError& e) {
      EXPECT_EQ(e.errorCase(), LSEENDError::Case::notInitialized);
    }
  };
  expectNotInitialized([&] { d.addAudio(some); });
  expectNotInitialized([&] { d.process(); });
  expectNotInitialized([&] { d.process(some); });
  expectNotInitialized([&] { d.finalizeSession(); });
  expectNotInitialized([&] { d.processComplete(some, std::nullopt, std::nullopt, true, {}); });
  expectNotInitialized([&] { d.enrollSpeaker(some, std::nullopt, "Ann", false); });
  EXPECT_NO_THROW(d.reset());
  EXPECT_NO_THROW(d.cleanup());
}

TEST_F(LSEENDDiarizerTest, FirstChunkFramesFinalizeAndCleanup) {
  auto d = makeDiarizer();
  EXPECT_TRUE(d->isAvailable());
  EXPECT_EQ(d->targetSampleRate(), 8000);
  // The expected rate is the reciprocal of the float 0.1f widened to double, which is slightly
  // below 10, so an exact 10.0 would not pass this check.
  EXPECT_DOUBLE_EQ(*d->modelFrameHz(), 1.0 / static_cast<double>(0.1f));
  EXPECT_EQ(d->numSpeakers(), 4);
  EXPECT_EQ(d->timelineConfig().numSpeakers, 4);
  // Before any audio there is nothing to process, so process returns no value.
  EXPECT_FALSE(d->process().has_value());

  const auto audio = talk({{2, 0.3, 2.5}}, 4.0);
  // Two feature chunks: 0.5 s each plus the feature window's right context.
  d->addAudio(std::span<const float>(audio.data(), 16000 + 800), 16000.0);
  ASSERT_TRUE(d->process().has_value());
  EXPECT_EQ(d->numFramesProcessed(), 3);  // chunk 5 − delay 2
  // framesFedToModel also counts the 2 warm-up frames, so it holds the full chunk of 5 that the
  // model consumed.
  EXPECT_EQ(d->framesFedToModel(), 5);
  d->process(std::span<const float>(audio.data() + 16800, audio.size() - 16800), 16000.0);
  const int64_t streamed = d->numFramesProcessed();
  // 4 s give 7 audio chunks, 350 mel frames, 6 feature chunks (the last
  // waits for its right context): 30 frames less the 2 of warm-up.
  EXPECT_EQ(streamed, 28);

  // Finalising drains the stream and returns a result once; the second call below returns nothing
  // and leaves the frame count unchanged.
  ASSERT_TRUE(d->finalizeSession().has_value());
  const int64_t frames = d->numFramesProcessed();
  EXPECT_GE(frames, 40);  // the whole 4 s stream, then some of the padding
  EXPECT_LE(frames, 50);
  const auto segments = d->timeline()->speakers();
  ASSERT_EQ(segments.size(), 1u);
  // Only slot 2 gained segments, the same index as the rendered turn's band.
  EXPECT_EQ(segments.begin()->first, 2);
  EXPECT_FALSE(d->finalizeSession().has_value());
  EXPECT_EQ(d->numFramesProcessed(), frames);

  // cleanup drops the model, so availability and the speaker count go away, but the same timeline
  // object and its one speaker stay readable afterwards.
  const auto timeline = d->timeline();
  d->cleanup();
  EXPECT_FALSE(d->isAvailable());
  EXPECT_FALSE(d->numSpeakers().has_value());
  EXPECT_EQ(d->timeline(), timeline);
  EXPECT_EQ(d->timeline()->speakers().size(), 1u);
}

TEST_F(LSEENDDiarizerTest, ProcessCompleteProgress) {
  auto d = makeDiarizer();
  // 2 s at 8 kHz: 4 audio chunks of 4000 samples once the context is in.
  const auto audio = talk({{1, 0.3, 1.8}}, 2.0);
  std::vector<std::array<int64_t, 3>> calls;
  // finalize is false here, and every progress call is recorded as (done, total, chunk number).
  d->processComplete(audio, 16000.0, std::nullopt, false,
                     [&](int64_t done, int64_t total, int64_t chunk) { calls.push_back({done, total, chunk}); });
  ASSERT_FALSE(calls.empty());
  const int64_t k = static_cast<int64_t>(calls.size());
  // Chunk numbers run 1, 2, …, k with no gaps or repeats.
  for (int64_t i = 0; i < k; ++i) EXPECT_EQ(calls[size_t(i)][2], i + 1);
  EXPECT_EQ(calls.back()[0], calls.back()[1]);
  // Each chunk accounts for 4000 model-rate samples, so the final total is k × 4000 and the last
  // call reports all of it done.
  EXPECT_EQ(calls.back()[1], k * 4000);
  // Every chunk yields 5 frames and the first loses 2 to warm-up; for k = 4 that is 18 frames.
  EXPECT_EQ(d->numFramesProcessed(), k * 5 - 2);
  // Without finalisation the session stays open.
  EXPECT_TRUE(d->finalizeSession().has_value());
}

TEST_F(LSEENDDiarizerTest, ThreeSpeakersStreamedAndWholeGiveALowErrorRate) {
  const auto audio = talk(kThreeSpeakers, 22.0);
  const auto ref = referenceOf(kThreeSpeakers);

  auto whole = makeDiarizer();
  // The whole file goes through processComplete with finalisation, giving the run that the
  // streamed one is compared with below.
  const auto timeline = whole->processComplete(audio, 16000.0, std::nullopt, true, {});
  const auto der = DiarizationDER::compute(ref, hypothesisOf(*timeline), 0.01, 0.25);
  EXPECT_LT(der.der, 0.1) << der.confusion << " " << der.miss << " " << der.falseAlarm;

  auto streamed = makeDiarizer();
  // A fixed seed keeps the random piece sizes, 1 to 9000 samples, the same on every run; the min
  // trims the last piece to what is left.
  std::mt19937 rng(5);
  std::uniform_int_distribution<size_t> piece(1, 9000);
  for (size_t at = 0; at < audio.size();) {
    const size_t n = std::min(piece(rng), audio.size() - at);
    streamed->process(std::span<const float>(audio.data() + at, n), 16000.0);
    at += n;
  }
  streamed->finalizeSession();
  // The streamed run's frame count must come within 5 frames of the whole run's finalized frames,
  // and its error rate must also stay under 10%.
  EXPECT_NEAR(double(streamed->numFramesProcessed()), double(timeline->numFinalizedFrames()), 5.0);
  const auto derStreamed = DiarizationDER::compute(ref, hypothesisOf(*streamed->timeline()), 0.01, 0.25);
  EXPECT_LT(derStreamed.der, 0.1);
}

TEST_F(LSEENDDiarizerTest, AFailingChunkLeavesEarlierChunksCommitted) {
  const auto audio = talk(kThreeSpeakers, 8.0);
  auto reference = makeDiarizer();
  // An unfailed run over the same 8 s gives the predictions that the failing run's committed
  // prefix is compared with.
  reference->process(audio, 16000.0);
  auto d = makeDiarizer();
  {
    // Prediction calls on the fixture's model fail only where the predicate sees n == 4; the
    // braces end the injection before the checks below.
    platform::ml::ScopedPredictionFailure failure("ls_eend_dih3_100ms", [](int64_t n) { return n == 4; });
    EXPECT_THROW(d->process(audio, 16000.0), platform::ml::ModelError);
  }
  // The committed frames are the first chunk's 3 after warm-up plus two full chunks of 5; with 4
  // speakers that is 13 × 4 = 52 probabilities, equal to the start of the unfailed run.
  EXPECT_EQ(d->numFramesProcessed(), 3 + 5 + 5);
  const auto committed = d->timeline()->finalizedPredictions();
  const auto all = reference->timeline()->finalizedPredictions();
  ASSERT_EQ(committed.size(), size_t(13 * 4));
  EXPECT_TRUE(std::equal(committed.begin(), committed.end(), all.begin()));
}

// One enrolment scenario: an optional prior stream and slot names, the voice to enrol, the name
// and overwrite flag passed to enrollSpeaker, and the slot and name expected back.
struct EnrolCase {
  const char* name;
  std::vector<sp::Turn> before;     // the stream before the enrolment
  std::vector<std::string> names;   // names given to slots 0.. before (empty: none)
  int voice;                        // band of the enrolment voice (-1: silence)
  std::optional<std::string> named;
  bool overwriting;
  std::optional<int64_t> slot;      // expected slot, absent: no enrolment
  std::optional<std::string> slotName;
};

TEST_F(LSEENDDiarizerTest, EnrolmentCases) {
  // The named-slot pair differs only in overwriting: enrolling band 3 onto slot 3, already named
  // Bob, is refused without it and renames the slot to Ann with it.
  const EnrolCase cases[] = {
      {"a free slot", {}, {}, 2, "Ann", false, 2, "Ann"},
      {"silence", {}, {}, -1, "Ann", false, std::nullopt, std::nullopt},
      {"no name", {}, {}, 1, std::nullopt, false, 1, std::nullopt},
      {"named slot kept", {{3, 0.3, 2.0}}, {"", "", "", "Bob"}, 3, "Ann", false, std::nullopt, std::nullopt},
      {"named slot overwritten", {{3, 0.3, 2.0}}, {"", "", "", "Bob"}, 3, "Ann", true, 3, "Ann"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = makeDiarizer();
    // The prior turns, 2.5 s of audio, make the enrolment happen mid session.
    if (!c.before.empty()) d->process(talk(c.before, 2.5), 16000.0);
    for (size_t i = 0; i < c.names.size(); ++i)
      if (!c.names[i].empty()) d->timeline()->upsertSpeaker(c.names[i], int64_t(i));
    // These snapshots, including a deep copy of the model state, show below that a refused
    // enrolment changes nothing.
    const auto predictions = d->timeline()->finalizedPredictions();
    const int64_t fed = d->framesFedToModel();
    const auto state = d->session()->input().state().copy();
    const auto speakersBefore = d->timeline()->speakers().size();

    // The voice runs to the sample's end: the drain's silence closes its segment.
    const auto voice = c.voice < 0 ? std::vector<float>(32000, 0.0f) : talk({{c.voice, 0.2, 2.0}}, 2.0);
    const auto speaker = d->enrollSpeaker(voice, 16000.0, c.named, c.overwriting);
    // A refused enrolment returns null and leaves predictions, fed frames, speakers and the
    // recurrent state exactly as they were.
    if (!c.slot) {
      EXPECT_EQ(speaker, nullptr);
      EXPECT_EQ(d->timeline()->finalizedPredictions(), predictions);
      EXPECT_EQ(d->framesFedToModel(), fed);
      EXPECT_EQ(d->timeline()->speakers().size(), speakersBefore);
      EXPECT_EQ(d->session()->input().state().encRetScale.toFloats(), state.encRetScale.toFloats());
      EXPECT_EQ(d->session()->input().state().cnnWindow.toFloats(), state.cnnWindow.toFloats());
      continue;
    }
    ASSERT_NE(speaker, nullptr);
    EXPECT_EQ(speaker->index(), *c.slot);
    EXPECT_EQ(speaker->name(), c.slotName);
    // A successful enrolment restarts the session, so both frame counters are back to zero.
    EXPECT_EQ(d->framesFedToModel(), 0);
    EXPECT_EQ(d->numFramesProcessed(), 0);
  }
}

/// Each slot's finalized segments as (start, end) in seconds.
std::map<int64_t, std::vector<std::pair<double, double>>> segmentTimes(const DiarizerTimeline& timeline) {
  std::map<int64_t, std::vector<std::pair<double, double>>> out;
  for (const auto& [slot, speaker] : timeline.speakers())
    for (const auto& seg : speaker->finalizedSegments()) out[slot].push_back({seg.startTime(), seg.endTime()});
  return out;
}

// Enrolling first must not shift the session's times: with or without it, each session turn comes
// back as one segment on its own slot within 0.15 s of the script, and slot 2, the enrolment
// voice's band, never appears.
TEST_F(LSEENDDiarizerTest, AfterAnEnrolmentTheTimelineStartsWithTheSessionsAudio) {
  const std::vector<sp::Turn> session = {{1, 0.5, 4.0}, {0, 4.5, 9.0}};
  const auto audio = talk(session, 10.0);
  const auto voice = talk({{2, 0.2, 2.0}}, 2.0);
  for (const bool enrol : {false, true}) {
    SCOPED_TRACE(enrol ? "after an enrolment" : "fresh");
    auto d = makeDiarizer();
    if (enrol) {
      ASSERT_NE(d->enrollSpeaker(voice, 16000.0, std::string("Ann"), false), nullptr);
    }
    // Streamed in pieces, as a live session is.
    for (size_t at = 0; at < audio.size(); at += 7000)
      d->process(std::span<const float>(audio.data() + at, std::min<size_t>(7000, audio.size() - at)), 16000.0);
    d->finalizeSession();
    const auto times = segmentTimes(*d->timeline());
    for (const auto& turn : session) {
      SCOPED_TRACE("slot " + std::to_string(turn.speaker));
      ASSERT_EQ(times.count(turn.speaker), 1u);
      ASSERT_EQ(times.at(turn.speaker).size(), 1u);
      EXPECT_NEAR(times.at(turn.speaker)[0].first, turn.start, 0.15);
      EXPECT_NEAR(times.at(turn.speaker)[0].second, turn.end, 0.15);
    }
    EXPECT_FALSE(times.count(2)) << "the enrolment's own audio is no part of the session";
  }
}

// Slot 0 is named Bob before enrolment; the sample has 2.8 s of band 0 and 1.0 s of band 2, yet
// the enrolment takes the free slot 2.
TEST_F(LSEENDDiarizerTest, AFreeSlotBeatsAStronglyActivatedNamedOne) {
  auto d = makeDiarizer();
  d->timeline()->upsertSpeaker(std::string("Bob"), int64_t{0});
  // Band 0 talks long and band 2 briefly in the enrolment sample.
  const auto voice = talk({{0, 0.2, 3.0}, {2, 3.2, 4.2}}, 4.5);
  const auto speaker = d->enrollSpeaker(voice, 16000.0, std::string("Ann"), false);
  ASSERT_NE(speaker, nullptr);
  EXPECT_EQ(speaker->index(), 2);
}

TEST_F(LSEENDDiarizerTest, EnrolledNameLandsOnTheSpeakersSegmentsAndErrorsRollBack) {
  auto d = makeDiarizer();
  d->process(talk({{0, 0.3, 1.5}}, 3.0), 16000.0);
  ASSERT_TRUE(d->timeline()->hasSegments());
  const auto before = d->timeline()->finalizedPredictions();
  const int64_t fed = d->framesFedToModel();
  {
    // The injected failure aborts this mid-session enrolment with ModelError, after which
    // predictions and fed frames must equal the values taken before it.
    platform::ml::ScopedPredictionFailure failure("ls_eend_dih3_100ms", [](int64_t n) { return n == 3; });
    EXPECT_THROW(d->enrollSpeaker(talk({{1, 0.2, 2.0}}, 2.0), 16000.0, std::string("Ann"), false),
                 platform::ml::ModelError);
  }
  EXPECT_EQ(d->timeline()->finalizedPredictions(), before);
  EXPECT_EQ(d->framesFedToModel(), fed);

  const auto ann = d->enrollSpeaker(talk({{1, 0.2, 2.0}}, 2.0), 16000.0, std::string("Ann"), false);
  ASSERT_NE(ann, nullptr);
  EXPECT_EQ(ann->index(), 1);
  // Each mid-session attempt logs the same warning, failed or not, so two are expected.
  const auto warnings = logs.warnings("LSEENDDiarizer");
  ASSERT_EQ(warnings.size(), 2u);  // the failed attempt and this one
  EXPECT_EQ(warnings.back(), "Enrolling speaker mid session. The timeline will be reset if successful.");
  // Audio after the enrolment puts band 1 on the enrolled slot named Ann, while band 3's slot
  // stays unnamed.
  d->process(talk({{1, 0.3, 2.5}, {3, 2.8, 4.5}}, 5.0), 16000.0);
  d->finalizeSession();
  const auto speakers = d->timeline()->speakers();
  ASSERT_TRUE(speakers.count(1));
  EXPECT_EQ(speakers.at(1)->name(), "Ann");
  EXPECT_FALSE(speakers.at(1)->finalizedSegments().empty());
  EXPECT_FALSE(speakers.at(3)->name().has_value());

  // processComplete right after keeps the enrolled slot; with false it drops it.
  const auto again = makeDiarizer();
  ASSERT_NE(again->enrollSpeaker(talk({{2, 0.2, 2.0}}, 2.0), 16000.0, std::string("Cy"), false), nullptr);
  again->processComplete(talk({{0, 0.5, 2.0}}, 2.5), 16000.0, std::nullopt, true, {});
  ASSERT_TRUE(again->timeline()->speakers().count(2));
  EXPECT_EQ(again->timeline()->speakers().at(2)->name(), "Cy");
  again->processComplete(talk({{0, 0.5, 2.0}}, 2.5), 16000.0, false, true, {});
  EXPECT_FALSE(again->timeline()->speakers().count(2));
}

}  // namespace
}  // namespace sonavek
