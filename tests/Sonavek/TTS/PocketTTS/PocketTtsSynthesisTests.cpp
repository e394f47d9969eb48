// PocketTTS streaming and batch synthesis and sessions (tensor and stateful)
// on the fixture pack, whose frames the tone detector hears back as words.

#include "Platform/Core/Environment.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/PredictionFailureHook.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsModelStore.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsSession.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsSynthesizer+Streaming.hpp"
#include "tests/Sonavek/Shared/Download/HubTestFixture.hpp"
#include "tests/Sonavek/TTS/PocketTTS/PocketTtsTestSupport.hpp"
#include "tests/support/BuildFiles.hpp"
#include "tests/support/ToneDetector.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"
#include "tools/FixtureModels/PocketTtsFixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

using namespace sonavek;
namespace fs = std::filesystem;
namespace S = sonavek::PocketTtsSynthesizer;

namespace {
namespace pocketsynth {

using pockettest::errorText;
using pockettest::repositoryCopy;

const std::string sessionCategory = "PocketTtsSession";
const std::string synthCategory = "PocketTtsSynthesizer";

// Runs the tone detector over 24 kHz audio at the frequency of each fixture tone word and returns
// the matching word texts in the order detectTones reports them. The frequencies are pushed in
// toneWords() order, so tone.index indexes straight back into toneWords(). With a level given,
// each tone's level must lie within 0.03 of it. The check is non-fatal, so the words are still
// collected when it fails.
std::vector<std::string> heard(const std::vector<float>& audio, std::optional<float> level = std::nullopt) {
  std::vector<double> frequencies;
  for (const auto& w : fixtures::parakeet::toneWords()) frequencies.push_back(w.frequencyHz);
  std::vector<std::string> out;
  for (const auto& tone : testsupport::detectTones(audio, 24000, frequencies)) {
    out.push_back(fixtures::parakeet::toneWords()[tone.index].text);
    if (level) {
      EXPECT_NEAR(tone.level, *level, 0.03);
    }
  }
  return out;
}

// One drained stream: its frames in arrival order, and the message of the exception that ended it,
// if any. audio() concatenates every frame's samples in that order.
struct Collected {
  std::vector<S::AudioFrame> frames;
  std::string error;  ///< "" when the stream ended normally
  std::vector<float> audio() const {
    std::vector<float> out;
    for (const auto& f : frames) out.insert(out.end(), f.samples.begin(), f.samples.end());
    return out;
  }
};

// Pulls frames until next() returns empty. A std::exception thrown by next() stops the loop and
// its what() text goes into error. The frames received before the failure are kept, so a stream
// that breaks mid-way yields a partial result plus a non-empty error.
Collected collect(S::FrameStream& stream) {
  Collected c;
  try {
    while (auto f = stream.next()) c.frames.push_back(std::move(*f));
  } catch (const std::exception& e) {
    c.error = e.what();
  }
  return c;
}

/// A test's synthesis cache holding the repository, and a loaded store per
/// placement.
class PocketSynthesisTest : public testkit::HubTest {
 protected:
  // The base SetUp runs first. The repository copy then goes under root/Models in the Pocket TTS
  // folder, so every store built by store() reads it from there.
  void SetUp() override {
    HubTest::SetUp();
    fs::create_directories(root / "Models");
    fs::copy(repositoryCopy(), root / "Models" / folderName(Repo::pocketTts), fs::copy_options::recursive);
  }
  // Creates at most one store per placement: English, fp16, under root. It is loaded on first use
  // and reused by later calls in the same test, so a test that loops over placements loads each
  // one once. The returned reference lives as long as the test object, because each store sits in
  // a unique_ptr in stores.
  PocketTtsModelStore& store(PocketTtsModelPlacement placement) {
    auto& slot = stores[placement];
    if (!slot) {
      slot = std::make_unique<PocketTtsModelStore>(PocketTtsLanguage::english, root, PocketTtsPrecision::fp16, placement);
      slot->loadIfNeeded();
    }
    return *slot;
  }
  // Starts a streaming synthesis with the narrator voice while this placement's store is bound.
  // The FrameStream leaves the binding call and is then drained synchronously by collect(). Seed 7
  // and a limit of 50 are the defaults that the frame counts in the tests assume.
  Collected stream(PocketTtsModelPlacement placement, const std::string& text, std::uint64_t seed = 7,
                   int maxTokens = 50) {
    auto frames = S::withModelStore(store(placement), [&] {
      return S::synthesizeStreaming(text, std::string("narrator"), 0.7f, seed, maxTokens, PocketTtsLanguage::english);
    });
    return collect(frames);
  }
  // Uses the given voice if there is one, otherwise the store's narrator voice. The session is
  // made inside withModelStore, because makeSession outside a bound store throws (see
  // PocketNoContextTest). A nullopt seed is passed through to the session as is.
  std::shared_ptr<PocketTtsSession> session(PocketTtsModelPlacement placement, std::optional<std::uint64_t> seed = 5,
                                            std::optional<PocketTtsVoiceData> voice = std::nullopt) {
    auto& s = store(placement);
    const auto v = voice ? *voice : s.voiceData("narrator");
    return S::withModelStore(s, [&] { return S::makeSession(v, 0.7f, seed, PocketTtsLanguage::english); });
  }

  // Keyed by placement. The stores are destroyed with the test object.
  std::map<PocketTtsModelPlacement, std::unique_ptr<PocketTtsModelStore>> stores;
};

// Five words or more: a shorter text is padded in front with spaces (bare
// word-boundary marks, which the fixture speaks for no frames).
const std::string fiveWords = "Yes nine no three one.";
// The full stop is heard as its own tone word, "period", after the five spoken words.
const std::vector<std::string> fiveHeard = {"yes", "nine", "no", "three", "one", "period"};

const std::vector<PocketTtsModelPlacement> placements = {PocketTtsModelPlacement::gpu, PocketTtsModelPlacement::ane,
                                                         PocketTtsModelPlacement::aneState};

// ---- The step loop of a chunk -------------------------------------------

TEST(PocketChunkStepsTest, EndOfSpeechAllowanceAndTheThreshold) {
  // One scripted run of runChunkSteps. The step callback returns logit 2 from eosAt on and a low
  // logit before it. emitted and steps are the expected frame indices and step-call count.
  struct Case {
    const char* name;
    std::optional<int> eosAt;  ///< the first step whose logit is 2
    bool exactlyFour;          ///< logits of exactly -4 before that
    int framesAfterEos;
    int budget;
    std::vector<int> emitted;
    int steps;  ///< step calls (the stateful path draws noise in each)
  };
  // Inclusive on both ends: range(0, 12) holds 13 indices.
  auto range = [](int a, int b) {
    std::vector<int> v;
    for (int i = a; i <= b; ++i) v.push_back(i);
    return v;
  };
  // The eos rows bear out one rule. After an end-of-speech step at e, frames e through e +
  // framesAfterEos + 1 are emitted, and one more step is drawn before the run ends. For eos at 10
  // with one frame after, that gives frames 0..12 and 14 step calls. A logit of exactly -4 does
  // not count as end of speech. With a budget of 11 the end-of-speech step at 10 is still
  // reported, but the budget stops the run at 11 steps. A zero budget makes no calls at all.
  const std::vector<Case> cases = {
      {"eos at 10, one frame after", 10, false, 1, 50, range(0, 12), 14},
      {"eos at 10, three after", 10, false, 3, 50, range(0, 14), 16},
      {"eos at 5, one after", 5, false, 1, 50, range(0, 7), 9},
      {"eos at 7: 7, 8, 9 decoded, 10 drawn and ended", 7, false, 1, 50, range(0, 9), 11},
      {"-4 is no end of speech", std::nullopt, true, 1, 20, range(0, 19), 20},
      {"budget first", 10, false, 1, 11, range(0, 10), 11},
      {"no budget", 0, false, 1, 0, {}, 0},
  };
  for (const auto& c : cases) {
    std::vector<int> emitted, eos;
    int steps = 0;
    const auto found = S::runChunkSteps(
        c.budget, c.framesAfterEos, {},
        [&](int i) {
          // Steps must be asked for in order, starting at 0, with no index skipped or repeated.
          EXPECT_EQ(i, steps);
          ++steps;
          if (c.eosAt && i >= *c.eosAt) return 2.0f;
          return c.exactlyFour ? -4.0f : -10.0f;
        },
        [&](int i) { eos.push_back(i); }, [&](int i) { emitted.push_back(i); });
    EXPECT_EQ(emitted, c.emitted) << c.name;
    EXPECT_EQ(steps, c.steps) << c.name;
    // found and the end-of-speech callback are expected only when the end-of-speech step lies
    // inside the budget. The zero-budget row has eosAt 0, and 0 < 0 fails, so it expects nothing
    // found.
    if (c.eosAt && *c.eosAt < c.budget) {
      EXPECT_EQ(found, c.eosAt) << c.name;
      EXPECT_EQ(eos, std::vector<int>{*c.eosAt}) << c.name;
    } else {
      EXPECT_FALSE(found) << c.name;
    }
  }
  // A stop is seen before the next step.
  std::stop_source stop;
  int steps = 0;
  // Steps 0, 1 and 2 run, the emit callback for frame 2 requests the stop, and step 3 is never
  // called: three step calls in all.
  S::runChunkSteps(
      50, 1, stop.get_token(), [&](int) { return ++steps, -10.0f; }, [](int) {},
      [&](int i) {
        if (i == 2) stop.request_stop();
      });
  EXPECT_EQ(steps, 3);
}

TEST(PocketChunkStepsTest, FrameBudgetsStayInsideTheCache) {
  // The cases fit a cap of 512 minus the second argument, floored at zero. 600 with 100 gives 412,
  // 62 with 4 stays 62 because it fits, and 512 or more leaves 0.
  EXPECT_EQ(S::capFrameBudget(62, 4.0f), 62);
  EXPECT_EQ(S::capFrameBudget(600, 100.0f), 412);
  EXPECT_EQ(S::capFrameBudget(50, 512.0f), 0);
  EXPECT_EQ(S::capFrameBudget(50, 600.0f), 0);
  // Without a seed, each call draws a fresh one, so two calls differ. A given seed is returned
  // unchanged.
  EXPECT_NE(S::resolveSeed(std::nullopt), S::resolveSeed(std::nullopt));
  EXPECT_EQ(S::resolveSeed(42), 42u);
}

TEST(PocketNoContextTest, EveryEntryNeedsABoundStore) {
  // Every entry point, whether it takes voice data or a voice name, throws this same message when
  // no store is bound through withModelStore.
  const std::string text = "Processing failed: PocketTtsSynthesizer requires a model store context.";
  PocketTtsVoiceData voice;
  EXPECT_EQ(errorText([&] { S::synthesizeStreaming("x", voice, 0.7f, 1, 50, PocketTtsLanguage::english); }), text);
  EXPECT_EQ(errorText([&] { S::synthesizeStreaming("x", std::string("v"), 0.7f, 1, 50, PocketTtsLanguage::english); }),
            text);
  EXPECT_EQ(errorText([&] { S::synthesize("x", std::string("v"), 0.7f, 1, false, 50, PocketTtsLanguage::english); }),
            text);
  EXPECT_EQ(errorText([&] { S::synthesize("x", voice, 0.7f, 1, false, 50, PocketTtsLanguage::english); }), text);
  EXPECT_EQ(errorText([&] { S::makeSession(voice, 0.7f, 1, PocketTtsLanguage::english); }), text);
  EXPECT_EQ(errorText([&] { S::makeStateSession(voice, 0.7f, 1, PocketTtsLanguage::english, 50); }), text);
}

// ---- Streaming and batch ---------------------------------------------------

TEST_F(PocketSynthesisTest, StreamsSpeakTheTextInEveryPlacement) {
  // Every placement must pass the same checks, including the stateful one.
  for (auto placement : placements) {
    const auto c = stream(placement, fiveWords);
    EXPECT_EQ(c.error, "") << rawValue(placement);
    ASSERT_FALSE(c.frames.empty());
    EXPECT_EQ(heard(c.audio(), fixtures::pockettts::voiceLevel("narrator")), fiveHeard) << rawValue(placement);
    // Six tokens of six frames, then end of speech and three more.
    EXPECT_EQ(c.frames.size(), 39u) << rawValue(placement);
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      const auto& f = c.frames[i];
      // 1920 samples is 80 ms at 24 kHz, so 39 frames make 3.12 s, the duration the batch test
      // finds in the log.
      EXPECT_EQ(f.samples.size(), 1920u);
      // frameIndex counts from 0 within the chunk, and this text is a single chunk.
      EXPECT_EQ(f.frameIndex, static_cast<int>(i));
      EXPECT_EQ(f.chunkIndex, 0);
      EXPECT_EQ(f.chunkCount, 1);
      // The stateful placement speaks through a session: its pieces count.
      EXPECT_EQ(f.utteranceIndex, placement == PocketTtsModelPlacement::aneState ? std::optional<int>(0) : std::nullopt);
    }
    // An empty text is still one chunk.
    if (placement == PocketTtsModelPlacement::gpu) {
      // Only the gpu placement runs the empty-text case. It must still produce frames, all tagged
      // with a chunk count of 1.
      const auto empty = stream(placement, "");
      EXPECT_EQ(empty.error, "");
      ASSERT_FALSE(empty.frames.empty());
      for (const auto& f : empty.frames) EXPECT_EQ(f.chunkCount, 1);
    }
  }
  // The first info message of the synthesizer category is the streaming start line, which quotes
  // the text unchanged.
  EXPECT_EQ(logs.infos(synthCategory)[0], "PocketTTS streaming synthesis with custom voice: '" + fiveWords + "'");
}

// A short text's padding costs no audio: its first word sounds from the first
// frame, every word sounds in full, and the frames are its tokens' six each,
// the end-of-speech step and the four after it, streamed or through a session,
// in every placement.
TEST_F(PocketSynthesisTest, ShortTextsSpendNoFramesOnTheirPadding) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> texts = {
      {"one", {"one", "period"}}, {"one two", {"one", "two", "period"}}, {"one two three", {"one", "two", "three", "period"}}};
  for (auto placement : placements) {
    for (const auto& [text, words] : texts) {
      // A new session per text. Its frames() reader is taken before enqueue, and finish() closes
      // the input, so collect() ends after the one utterance.
      auto session = this->session(placement);
      auto sessionFrames = session->frames();
      session->enqueue(text);
      session->finish();
      // The stream is run and collected first, then the session's frames are drained. Both results
      // must pass identical checks.
      for (const auto& c : {stream(placement, text), collect(sessionFrames)}) {
        SCOPED_TRACE(std::string(rawValue(placement)) + ": " + text);
        EXPECT_EQ(c.error, "");
        // words includes the trailing "period" token. So "one" gives 2 × 6 + 5 = 17 frames, and
        // "one two three" gives 4 × 6 + 5 = 29.
        EXPECT_EQ(c.frames.size(), 6 * words.size() + 5);
        EXPECT_EQ(heard(c.audio(), fixtures::pockettts::voiceLevel("narrator")), words);
        ASSERT_FALSE(c.frames.empty());
        float first = 0;
        // The first frame's peak must already be at the voice level, which shows it carries the
        // first word and not silence.
        for (float v : c.frames.front().samples) first = std::max(first, std::abs(v));
        EXPECT_NEAR(first, fixtures::pockettts::voiceLevel("narrator"), 0.01f);
      }
    }
  }
}

TEST_F(PocketSynthesisTest, SeveralChunksRestartTheirFrameIndexAndShareTheCount) {
  for (auto placement : {PocketTtsModelPlacement::gpu, PocketTtsModelPlacement::aneState}) {
    // With a token limit of 7 and two sentences, the stream must come as two chunks, which the
    // next lines assert.
    const auto c = stream(placement, "Yes nine no three one. Two four five six seven.", 7, 7);
    EXPECT_EQ(c.error, "");
    ASSERT_FALSE(c.frames.empty());
    const int count = c.frames.front().chunkCount;
    EXPECT_EQ(count, 2) << rawValue(placement);
    int expectedChunk = 0, expectedFrame = 0;
    // chunkIndex may only rise by one at a time. frameIndex must restart at 0 in each chunk, and
    // every frame carries the same chunk count as the first.
    for (const auto& f : c.frames) {
      if (f.chunkIndex != expectedChunk) {
        EXPECT_EQ(f.chunkIndex, expectedChunk + 1);
        expectedChunk = f.chunkIndex;
        expectedFrame = 0;
      }
      EXPECT_EQ(f.frameIndex, expectedFrame++);
      EXPECT_EQ(f.chunkCount, count);
    }
    EXPECT_EQ(expectedChunk, 1);
    EXPECT_EQ(heard(c.audio()), (std::vector<std::string>{"yes", "nine", "no", "three", "one", "period", "two", "four",
                                                          "five", "six", "seven", "period"}));
  }
}

TEST_F(PocketSynthesisTest, AModelFailureAtTheThirdFrameEndsTheStreamAfterTwo) {
  for (auto placement : placements) {
    auto& s = store(placement);
    // The hook fails the third mimi_decoder prediction, so two frames arrive before the stream
    // ends with an error that names the model. The hook lasts until the end of the loop body.
    platform::ml::ScopedPredictionFailure failure("mimi_decoder", [](int64_t n) { return n == 3; });
    const auto c = stream(placement, fiveWords);
    EXPECT_EQ(c.frames.size(), 2u) << rawValue(placement);
    EXPECT_NE(c.error.find("mimi_decoder"), std::string::npos) << c.error;
    // A second hook with the same predicate is set up for the batch call. The batch call must fail
    // with exactly the same message as the stream, not return partial audio.
    platform::ml::ScopedPredictionFailure again("mimi_decoder", [](int64_t n) { return n == 3; });
    EXPECT_EQ(errorText([&] {
                S::withModelStore(s, [&] {
                  return S::synthesize("Yes nine.", std::string("narrator"), 0.7f, 1, false, 50,
                                       PocketTtsLanguage::english);
                });
              }),
              c.error);
  }
}

TEST_F(PocketSynthesisTest, BatchSamplesAreTheFramesAndTheWavIsFullScale) {
  for (auto placement : placements) {
    auto& s = store(placement);
    // The stream and the batch call use the same seed, 11, so the batch samples must equal the
    // streamed frames concatenated in order. The frame count must match too.
    const auto frames = stream(placement, fiveWords, 11);
    const auto plain = S::withModelStore(s, [&] {
      return S::synthesize(fiveWords, std::string("narrator"), 0.7f, 11, false, 50, PocketTtsLanguage::english);
    });
    EXPECT_EQ(plain.samples, frames.audio()) << rawValue(placement);
    EXPECT_EQ(plain.frameCount, static_cast<int>(frames.frames.size()));
    EXPECT_FALSE(plain.eosStep);
    if (placement != PocketTtsModelPlacement::gpu) continue;
    // The de-essing flag, tried on gpu only, keeps the sample count but must change the samples.
    const auto deEssed = S::withModelStore(s, [&] {
      return S::synthesize(fiveWords, std::string("narrator"), 0.7f, 11, true, 50, PocketTtsLanguage::english);
    });
    EXPECT_EQ(deEssed.samples.size(), plain.samples.size());
    EXPECT_NE(deEssed.samples, plain.samples);
    // Quiet samples (the voice's level), a full-scale WAV.
    float peak = 0;
    for (float v : plain.samples) peak = std::max(peak, std::abs(v));
    EXPECT_NEAR(peak, fixtures::pockettts::voiceLevel("narrator"), 0.01f);
    // The WAV is a 44-byte header followed by two bytes per sample. Each sample is read as a
    // little-endian int16, and the loudest magnitude must be exactly 32767: the samples are scaled
    // to full scale even though they peak at the voice level.
    ASSERT_EQ(plain.audio.size(), 44 + 2 * plain.samples.size());
    int16_t loudest = 0;
    for (std::size_t i = 44; i < plain.audio.size(); i += 2) {
      const auto v = static_cast<int16_t>(plain.audio[i] | (plain.audio[i + 1] << 8));
      loudest = std::max<int16_t>(loudest, static_cast<int16_t>(std::abs(v)));
    }
    EXPECT_EQ(loudest, 32767);
  }
  const auto infos = logs.infos(synthCategory);
  EXPECT_NE(std::find(infos.begin(), infos.end(), "PocketTTS synthesizing with custom voice: '" + fiveWords + "'"), infos.end());
  const auto duration = std::find_if(infos.begin(), infos.end(), [](const auto& m) { return m.rfind("Audio duration: ", 0) == 0; });
  // 39 frames × 1920 samples / 24000 Hz = 3.12 s.
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Audio duration: 3.12s"), infos.end());  // 39 frames
  EXPECT_NE(duration, infos.end());
}

TEST_F(PocketSynthesisTest, ACancelledBatchCallThrowsInsteadOfReturningLess) {
  auto& s = store(PocketTtsModelPlacement::gpu);
  std::stop_source stop;
  // The hook never fails a prediction. It only requests a stop during the second decoder call. The
  // batch call must then throw CancellationError instead of returning shorter audio, and no more
  // than three decoder predictions may run.
  platform::ml::ScopedPredictionFailure hook("mimi_decoder", [&](int64_t n) {
    if (n == 2) stop.request_stop();
    return false;
  });
  bool cancelled = false;
  try {
    S::withModelStore(s, [&] {
      return S::synthesize("Yes nine.", std::string("narrator"), 0.7f, 1, false, 50, PocketTtsLanguage::english,
                           stop.get_token());
    });
  } catch (const platform::CancellationError&) {
    cancelled = true;
  }
  EXPECT_TRUE(cancelled);
  EXPECT_LE(hook.predictionsSeen(), 3);
}

TEST_F(PocketSynthesisTest, ACancelledReaderStopsGenerationAtTheNextStep) {
  auto& s = store(PocketTtsModelPlacement::gpu);
  std::atomic<bool> entered{false}, go{false};
  // The first decoder call blocks in the hook, for at most about 10 seconds, until go is set. The
  // reader cancels while generation is held there. After release, only that one prediction may
  // have run.
  platform::ml::ScopedPredictionFailure hook("mimi_decoder", [&](int64_t n) {
    if (n == 1) {
      entered = true;
      for (int i = 0; i < 10000 && !go; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  });
  auto frames = S::withModelStore(s, [&] {
    return S::synthesizeStreaming("Yes nine. No three.", std::string("narrator"), 0.7f, 1, 50, PocketTtsLanguage::english);
  });
  while (!entered) std::this_thread::yield();
  // The cancel comes before go is set, so the worker sees it as soon as it leaves the blocked
  // prediction.
  frames.cancel();
  go = true;
  frames = S::FrameStream();  // dropping waits for the worker
  EXPECT_EQ(hook.predictionsSeen(), 1);
}

// ---- Sessions ---------------------------------------------------------------

TEST_F(PocketSynthesisTest, PiecesAreUtterancesInOrderAndBlankOnesCountNone) {
  // A whitespace-only piece makes no utterance, so fiveWords is utterance 0 and the next piece is
  // utterance 1.
  for (auto placement : {PocketTtsModelPlacement::gpu, PocketTtsModelPlacement::aneState}) {
    auto session = this->session(placement);
    auto frames = session->frames();
    session->enqueue(" \n\t ");
    session->enqueue(fiveWords);
    session->enqueue("  Two four five six seven. ");
    session->finish();
    // Enqueued after finish(), so "three" must not be heard and no utterance 2 appears.
    session->enqueue("Three.");  // after the input ended: dropped
    const auto c = collect(frames);
    EXPECT_EQ(c.error, "");
    int utterance = 0;
    for (const auto& f : c.frames) {
      ASSERT_TRUE(f.utteranceIndex);
      // Utterance indices may only stay the same or rise, and they end at 1.
      EXPECT_GE(*f.utteranceIndex, utterance);
      utterance = *f.utteranceIndex;
      EXPECT_EQ(f.chunkCount, 1);
    }
    EXPECT_EQ(utterance, 1);
    EXPECT_EQ(heard(c.audio()), (std::vector<std::string>{"yes", "nine", "no", "three", "one", "period", "two", "four",
                                                          "five", "six", "seven", "period"}))
        << rawValue(placement);
  }
  const auto infos = logs.infos(sessionCategory);
  // The session logs the piece with its surrounding spaces trimmed, together with its chunk count.
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Session enqueued 'Two four five six seven.', 1 chunk(s)"), infos.end());
  const auto prefill = logs.infos(synthCategory);
  // Prefilling the narrator voice ends at position 4. The direct prefill in
  // ClonedVoicesNeedAWholeBosBeforeVoice reaches the same position.
  EXPECT_NE(std::find(prefill.begin(), prefill.end(), "Session voice prefill at position 4"), prefill.end());
}

TEST_F(PocketSynthesisTest, FinishWithoutTextEndsAtOnce) {
  // With nothing enqueued, finish() must let next() return empty at once, in every placement.
  for (auto placement : placements) {
    auto session = this->session(placement);
    auto frames = session->frames();
    session->finish();
    EXPECT_FALSE(frames.next());
  }
}

TEST_F(PocketSynthesisTest, CancelMidChunkYieldsNoFurtherFrameAndReturnsAfterTheWorker) {
  for (auto placement : placements) {
    auto session = this->session(placement);
    auto frames = session->frames();
    std::atomic<bool> entered{false}, go{false}, returned{false};
    // Here the second decoder call is held. The cancel runs on its own thread, and cancel() must
    // not return while the worker is still inside that call.
    platform::ml::ScopedPredictionFailure hook("mimi_decoder", [&](int64_t n) {
      if (n == 2) {
        entered = true;
        for (int i = 0; i < 10000 && !go; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return false;
    });
    session->enqueue("Yes nine no.");
    session->enqueue("Three.");
    while (!entered) std::this_thread::yield();
    std::thread canceller([&] {
      session->cancel();
      returned = true;
    });
    while (!session->isCancelled()) std::this_thread::yield();
    EXPECT_FALSE(returned);
    go = true;
    canceller.join();
    EXPECT_TRUE(returned);
    const auto c = collect(frames);
    EXPECT_EQ(c.error, "");
    // The frame from the held second prediction still arrives. Nothing after it does, "Three." is
    // never started, and the stream ends without an error.
    EXPECT_EQ(c.frames.size(), 2u) << rawValue(placement);
    EXPECT_EQ(hook.predictionsSeen(), 2);
  }
}

TEST_F(PocketSynthesisTest, ADroppedReaderCancelsTheSession) {
  for (auto placement : placements) {
    auto session = this->session(placement);
    std::atomic<bool> entered{false}, go{false};
    // The first decoder call is held while the reader leaves scope.
    platform::ml::ScopedPredictionFailure hook("mimi_decoder", [&](int64_t n) {
      if (n == 1) {
        entered = true;
        for (int i = 0; i < 10000 && !go; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return false;
    });
    {
      auto frames = session->frames();
      session->enqueue("Yes nine no.");
      while (!entered) std::this_thread::yield();
    }
    // This check runs before go is set, so dropping the reader must have raised the cancel flag
    // while the worker was still held in the hook. The later cancel() releases the session with
    // only that one prediction seen.
    EXPECT_TRUE(session->isCancelled());
    go = true;
    session->cancel();
    EXPECT_EQ(hook.predictionsSeen(), 1) << rawValue(placement);
  }
}

TEST_F(PocketSynthesisTest, AFailingThirdChunkEndsTheStreamAfterTheFirstTwo) {
  // The failure reaches the reader as an exception handed over from the
  // generating thread, which may free it last: the reference count that
  // orders that lives in the C++ runtime, which the thread sanitizer does
  // not see.
  if (testsupport::threadSanitized())
    GTEST_SKIP() << "the thread sanitizer cannot see the C++ runtime's count of references to an exception";
  // The tensor placements: the third conditioning call fails.
  for (auto placement : {PocketTtsModelPlacement::gpu}) {
    // The third cond_prefill call fails. The first two utterances finish in full, 2 × 39 = 78
    // frames, the last of them tagged utterance 1, and the error reaches the reader.
    auto session = this->session(placement);
    auto frames = session->frames();
    platform::ml::ScopedPredictionFailure failure(placement == PocketTtsModelPlacement::ane ? "cond_prefill_ane" : "cond_prefill",
                                                  [](int64_t n) { return n == 3; });
    session->enqueue(fiveWords);
    session->enqueue("Two four five six seven.");
    session->enqueue("Eight yes no one two.");
    const auto c = collect(frames);
    EXPECT_NE(c.error, "");
    ASSERT_FALSE(c.frames.empty());
    EXPECT_EQ(c.frames.back().utteranceIndex, 1);
    EXPECT_EQ(c.frames.size(), 78u);
    EXPECT_EQ(heard(c.audio()), (std::vector<std::string>{"yes", "nine", "no", "three", "one", "period", "two", "four",
                                                          "five", "six", "seven", "period"}));
    // After the failure the session stays in place: this piece is dropped and cancel() still
    // returns.
    session->enqueue("Three.");  // dropped
    session->cancel();
  }
}

TEST_F(PocketSynthesisTest, ClonedVoicesNeedAWholeBosBeforeVoice) {
  auto& s = store(PocketTtsModelPlacement::gpu);
  // Both conditioning models are the store's step model. useCondPrefill picks between the batched
  // and the step-by-step prefill, and both are tried below.
  PocketTtsSession::TensorParts parts;
  parts.condModel = parts.condPrefillModel = s.condStep();
  parts.condLayerKeys = s.condStepLayerKeys();
  parts.condPrefillLayerKeys = s.condPrefillStepLayerKeys();
  PocketTtsVoiceData voice;
  // Two prompt rows of 1024 floats, so 2048 floats in all.
  voice.promptLength = 2;
  voice.audioPrompt.assign(2048, 0.0f);
  voice.audioPrompt[fixtures::pockettts::levelColumn] = 0.3f;
  // bos_before_voice must hold exactly 1024 floats, and a cloned voice without it is refused with
  // the message checked next.
  EXPECT_EQ(errorText([&] { PocketTtsSession::prefillVoice(voice, std::vector<float>(1023, 0.0f), parts); }),
            "Processing failed: bos_before_voice has 1023 floats, expected 1024");
  EXPECT_NE(errorText([&] { PocketTtsSession::prefillVoice(voice, std::nullopt, parts); })
                .find("PocketTTS v1 cloned-voice prefill requires bos_before_voice constant."),
            std::string::npos);
  for (bool batched : {true, false}) {
    parts.useCondPrefill = batched;
    const auto state = PocketTtsSession::prefillVoice(voice, std::vector<float>(1024, 0.0f), parts);
    // One bos position plus two prompt rows leaves the position at 3, on either path.
    EXPECT_EQ(state.positions[0].toFloats()[0], 3.0f);
  }
  // A prompt with rows missing is refused before any model call.
  voice.audioPrompt.resize(1500);
  // The prompt size is checked against 2048 before any model call.
  EXPECT_EQ(errorText([&] { PocketTtsSession::prefillVoice(voice, std::vector<float>(1024, 0.0f), parts); }),
            "Processing failed: voice prompt has 1500 floats, expected 2048");
  // A shipped voice needs none.
  EXPECT_EQ(PocketTtsSession::prefillVoice(s.voiceData("narrator"), std::nullopt, parts).positions[0].toFloats()[0], 4.0f);
}

TEST_F(PocketSynthesisTest, StatefulSessionsPrepareTheVoiceOnceFromItsOffsetOrAZeroCache) {
  {
    auto session = this->session(PocketTtsModelPlacement::aneState);
    auto frames = session->frames();
    session->enqueue("Yes.");
    session->enqueue("No.");
    session->finish();
    EXPECT_EQ(collect(frames).error, "");
  }
  auto snapshots = logs.infos(sessionCategory);
  // Two utterances, but the stateful session logs its voice snapshot only once, at position 4 for
  // the narrator.
  EXPECT_EQ(std::count(snapshots.begin(), snapshots.end(), "Session state voice snapshot ready at position 4"), 1);
  // "Yes." is logged padded with eight leading spaces, the padding a short text gets.
  EXPECT_NE(std::find(snapshots.begin(), snapshots.end(), "Session chunk 0 (state): '        Yes.'"), snapshots.end());

  // With no prompt rows the snapshot starts from position 0, and synthesis still ends without an
  // error.
  PocketTtsVoiceData silent;  // a cloned voice with no prompt rows
  auto session = this->session(PocketTtsModelPlacement::aneState, 5, silent);
  auto frames = session->frames();
  session->enqueue("Yes.");
  session->finish();
  EXPECT_EQ(collect(frames).error, "");
  const auto infos = logs.infos(sessionCategory);
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Session state voice snapshot ready at position 0"), infos.end());
}

TEST_F(PocketSynthesisTest, EqualSeedsGiveEqualFramesOtherSeedsDoNot) {
  for (auto placement : placements) {
    // Takes the first eight frames of one session, then cancels it. next() is dereferenced without
    // a check, so each run must yield at least eight frames.
    auto run = [&](std::uint64_t seed) {
      auto session = this->session(placement, seed);
      auto frames = session->frames();
      session->enqueue(fiveWords);
      std::vector<float> out;
      for (int i = 0; i < 8; ++i) {
        const auto f = frames.next();
        out.insert(out.end(), f->samples.begin(), f->samples.end());
      }
      session->cancel();
      return out;
    };
    const auto a = run(3);
    // The same seed must reproduce the frames exactly, and a different seed must change them, in
    // every placement.
    EXPECT_EQ(run(3), a) << rawValue(placement);
    EXPECT_NE(run(4), a) << rawValue(placement);
  }
}

}  // namespace pocketsynth
}  // namespace
