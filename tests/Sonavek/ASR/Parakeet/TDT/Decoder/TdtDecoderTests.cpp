/*
 * Tests the TDT greedy decoders against scripted tone-language models. The fixture's encoder emits
 * frames chosen by each test, its decoder and joint are small real models, and a Recorder observer
 * logs every decoder and joint call in order. Most tests go through TdtDecoderTest::decode, which
 * builds a fresh TdtDecoderV3 for each call and passes in a caller-owned TdtDecoderState, so tests
 * can chain calls and inspect what the decoder hands back. Other groups decode rendered audio end
 * to end with V2 and V3, check the fixture's own conditioning, and cover the state type and V2's
 * forced blank id.
 */
#include "Sonavek/ASR/Parakeet/ASRConfig.hpp"
#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/ASR/Parakeet/TDT/Decoder/TdtDecoderV2.hpp"
#include "Sonavek/ASR/Parakeet/TDT/Decoder/TdtDecoderV3.hpp"
#include "tests/Sonavek/ASR/Parakeet/ToneFixture.hpp"

#include "Platform/Core/Error.hpp"
#include "tests/support/BuildFiles.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <stop_token>

using namespace sonavek;
using namespace tonefixture;
using tone::ScriptedFrame;
using tone::Version;

namespace {

// Observer hooked into the decoder's model inference. It records joint frames and fed tokens in
// separate lists and also interleaved in calls, so a test can check both which calls were made and
// their order.
class Recorder : public TdtCallObserver {
 public:
  std::vector<int> jointFrames;
  std::vector<int> decoderTokens;
  std::vector<std::string> calls;  // "j<frame>" / "d<token>" in order
  void jointPrediction(int frame) override {
    jointFrames.push_back(frame);
    calls.push_back("j" + std::to_string(frame));
  }
  void decoderPrediction(int token) override {
    decoderTokens.push_back(token);
    calls.push_back("d" + std::to_string(token));
  }
};

/// Class index of a word of the tone language.
int cls(const std::string& word) { return static_cast<int>(*tone::wordIndex(word)) + 1; }
// Token id that the given model version assigns to a word. The dereference requires the word to
// exist in the tone language.
int id(Version v, const std::string& word) { return tone::tokenId(v, *tone::wordIndex(word)); }

// Frames made from ScriptedFrame's default value, which these tests use as blank frames.
std::vector<ScriptedFrame> blanks(int n) { return std::vector<ScriptedFrame>(static_cast<size_t>(n)); }

// Each version's joint uses its own blank id and encoder hidden size, so both are copied from the
// fixture layout. Every other setting comes from the defaults or from the given tdt.
ASRConfig configFor(Version v, TdtConfig tdt = TdtConfig::defaultConfig()) {
  tdt.blankId = tone::layout(v).blankId;
  ASRConfig c = ASRConfig::defaultConfig();
  c.tdtConfig = tdt;
  c.encoderHiddenSize = tone::layout(v).encoderHiddenSize;
  return c;
}

// Result of one decode: the hypothesis plus the recorder that watched the call, held by a shared
// pointer so it outlives the decoder.
struct DecodeRun {
  TdtHypothesis hyp;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
};

// Optional arguments for decode, set through designated initialisers. Each field goes to the
// matching parameter of decodeWithTimings, and -1 stands for the full frame count.
struct Args {
  int actualFrames = -1;  // -1: all frames
  int contextFrameAdjustment = 0;
  bool isLastChunk = false;
  int globalFrameOffset = 0;
  std::optional<Language> language = std::nullopt;
  bool withVocabulary = false;
  std::optional<int> emitAfter = std::nullopt;
  std::optional<int> startOverride = std::nullopt;
  int encoderLength = -1;  // -1: all frames
};

class TdtDecoderTest : public ::testing::Test {
 protected:
  // Maps each tone word's token id to its piece, with id 0 as <unk>, for the language hooks that
  // look up token text.
  static Vocabulary vocabularyOf(Version v) {
    Vocabulary vocab{{0, "<unk>"}};
    for (size_t i = 0; i < tone::toneWords().size(); ++i) {
      vocab[tone::tokenId(v, i)] = tone::toneWords()[i].piece;
    }
    return vocab;
  }

  // Makes one decodeWithTimings call with a fresh TdtDecoderV3, whatever the version. Only the
  // state object carries anything from one call to the next, and the vocabulary is passed only
  // when withVocabulary is set.
  DecodeRun decode(Version v, const std::vector<ScriptedFrame>& frames, TdtDecoderState& state,
             const Args& a = {}, TdtConfig tdt = TdtConfig::defaultConfig()) {
    const auto& models = toneModels(v);
    TdtDecoderV3 decoder(configFor(v, tdt));
    DecodeRun run;
    // Attached before decoding so that the opening decoder prediction is recorded too.
    decoder.modelInference.observer = run.rec;
    const auto encoder = scripted(models.layout.encoderHiddenSize, frames);
    const int n = static_cast<int>(frames.size());
    const Vocabulary vocab = vocabularyOf(v);
    run.hyp = decoder.decodeWithTimings(
        encoder, a.encoderLength < 0 ? n : a.encoderLength, a.actualFrames < 0 ? n : a.actualFrames,
        *models.decoder, *models.joint, state, a.contextFrameAdjustment, a.isLastChunk,
        a.globalFrameOffset, a.language, a.withVocabulary ? &vocab : nullptr, a.emitAfter,
        a.startOverride);
    return run;
  }
};

// Half-open range [from, to) as a vector: range(0, 3) gives 0, 1, 2.
std::vector<int> range(int from, int to) {
  std::vector<int> r(static_cast<size_t>(to - from));
  std::iota(r.begin(), r.end(), from);
  return r;
}

}  // namespace

// --- The tone language through the whole model set ----------------------------

TEST(ToneLanguageTest, RenderedSequencesDecodeExactlyThroughTheDecoderAlone) {
  // The sequences include repeats, such as "nine nine nine", which only decode if the joint treats
  // each new burst of the same word as a fresh emission.
  const std::vector<std::vector<std::string>> sequences = {
      {"one"},
      {"one", "one", "two"},
      {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "yes", "no",
       "period", "da", "the"},
      {"nine", "nine", "nine", "yes", "no", "no"},
  };
  // V2 and the CTC-hybrid variant go through TdtDecoderV2, the other two through TdtDecoderV3,
  // each on its own fixture encoder output.
  for (Version v : {Version::v2, Version::v3, Version::tdtCtc110m, Version::tdtJa}) {
    const auto& models = toneModels(v);
    for (const auto& words : sequences) {
      const auto encoded = encode(models, tone::renderWords(words));
      // The encoder reports the frames of the valid audio, not of the padded window.
      EXPECT_EQ(encoded.encoderLength, (encoded.actualFrames * 8 + 1 + 7) / 8);
      // The encoder array always covers the full 188-frame window, however short the audio.
      EXPECT_EQ(encoded.encoder.count(), 188 * tone::layout(v).encoderHiddenSize);
      TdtDecoderState state(tone::layout(v).decoderLayers);
      TdtHypothesis hyp;
      const ASRConfig config = configFor(v);
      if (v == Version::v2 || v == Version::tdtCtc110m) {
        // V2 is built from an explicit config with default TDT settings; the class itself forces
        // the blank id, as ForcesTheBlankId shows.
        TdtDecoderV2 decoder(ASRConfig(16000, TdtConfig::defaultConfig(), config.encoderHiddenSize,
                                       4, true, 480000, true, false));
        hyp = decoder.decodeWithTimings(encoded.encoder, encoded.encoderLength, encoded.actualFrames,
                                        *models.decoder, *models.joint, state, 0, true, 0);
      } else {
        TdtDecoderV3 decoder(config);
        hyp = decoder.decodeWithTimings(encoded.encoder, encoded.encoderLength, encoded.actualFrames,
                                        *models.decoder, *models.joint, state, 0, true, 0);
      }
      // Each word is expected once, at the start frame of its burst, with a 4-frame duration and
      // high confidence. The score comes to about one per word.
      std::vector<int> expectedIds, expectedFrames;
      for (size_t i = 0; i < words.size(); ++i) {
        expectedIds.push_back(id(v, words[i]));
        expectedFrames.push_back(tone::burstStartFrame(i));
      }
      EXPECT_EQ(hyp.ySequence, expectedIds) << tone::versionName(v) << " " << words.size();
      EXPECT_EQ(hyp.timestamps, expectedFrames) << tone::versionName(v);
      EXPECT_EQ(hyp.tokenDurations, std::vector<int>(words.size(), 4));
      for (float c : hyp.tokenConfidences) EXPECT_GT(c, 0.9f);
      EXPECT_NEAR(hyp.score, static_cast<float>(words.size()), 0.1f * words.size());
    }
  }
}

// The fixture's joint conditions on what the decoder was fed, as a real
// transducer's does: a word it was just fed is the blank for the rest of its
// burst, and a repetition's new burst is the word again.
TEST(ToneLanguageTest, TheJointConditionsOnTheTokensFed) {
  const auto& models = toneModels(Version::v2);
  const int one = id(Version::v2, "one");
  const int blank = models.layout.blankId;
  const auto encoded = encode(models, tone::renderWords({"one", "one"}));
  // The encoder output is laid out [1, hidden, T], so shape()[2] is the frame count and element
  // (d, t) sits at d * frames + t.
  const int64_t frames = encoded.encoder.shape()[2];
  const int hidden = models.layout.encoderHiddenSize;

  // Two LSTM layers of 640 zeros, matching a fresh TdtDecoderState(2). feed threads h and c
  // through each decoder call in turn.
  MultiArray h({2, 1, 640}, ArrayDataType::float32), c({2, 1, 640}, ArrayDataType::float32);
  h.fill(0.0);
  c.fill(0.0);
  // Feeds one token through the decoder, keeps the new LSTM state for the next feed, and returns
  // the decoder output for joint calls.
  const auto feed = [&](int token) {
    MultiArray targets({1, 1}, ArrayDataType::int32), length({1}, ArrayDataType::int32);
    targets.setValue(0, token);
    length.setValue(0, 1);
    const auto out = models.decoder->prediction(platform::ml::DictionaryFeatureProvider(
        {{"targets", platform::ml::FeatureValue(targets)}, {"target_length", platform::ml::FeatureValue(length)},
         {"h_in", platform::ml::FeatureValue(h)}, {"c_in", platform::ml::FeatureValue(c)}}));
    h = *out.multiArray("h_out");
    c = *out.multiArray("c_out");
    return *out.multiArray("decoder");
  };
  // Copies frame `frame` into a [1, hidden, 1] encoder step and returns the token the joint picks
  // for it against the given decoder output.
  const auto joint = [&](int64_t frame, const MultiArray& decoderStep) {
    MultiArray step({1, hidden, 1}, ArrayDataType::float32);
    for (int d = 0; d < hidden; ++d) step.setValue(d, encoded.encoder.value(int64_t(d) * frames + frame));
    const auto out = models.joint->prediction(platform::ml::DictionaryFeatureProvider(
        {{"encoder_step", platform::ml::FeatureValue(step)}, {"decoder_step", platform::ml::FeatureValue(decoderStep)}}));
    return static_cast<int>(out.multiArray("token_id")->value(0));
  };
  const int first = tone::burstStartFrame(0), second = tone::burstStartFrame(1);
  // Feeding the blank gives the opening output, the same prediction the decoder makes on a new
  // state.
  const MultiArray opened = feed(blank);
  EXPECT_EQ(joint(first, opened), one);
  EXPECT_EQ(joint(first + 1, opened), one);  // a burst not yet said is due on every frame
  const MultiArray fedOnce = feed(one);
  for (int f = first; f < first + tone::burstFrames; ++f) EXPECT_EQ(joint(f, fedOnce), blank) << f;
  // After one feed of "one", the second burst is still due, since a repetition has to be emitted
  // again.
  for (int f = second; f < second + tone::burstFrames; ++f) EXPECT_EQ(joint(f, fedOnce), one) << f;
  const MultiArray fedTwice = feed(one);
  // After the second feed, both bursts read as blank.
  for (int f = second; f < second + tone::burstFrames; ++f) EXPECT_EQ(joint(f, fedTwice), blank) << f;
  EXPECT_EQ(joint(second + tone::burstFrames + 1, opened), blank);  // silence
}

TEST(ToneLanguageTest, UnknownWordsAreRefusedAndSilenceGivesNothing) {
  // An unknown word is refused while rendering, before any model runs.
  EXPECT_THROW(tone::renderWords({"one", "eleven"}), std::invalid_argument);
  const auto& models = toneModels(Version::v3);
  // An empty word list renders silence only, so the decoder must emit no token.
  const auto encoded = encode(models, tone::renderWords({}));
  TdtDecoderState state(2);
  const auto hyp = TdtDecoderV3(configFor(Version::v3))
                       .decodeWithTimings(encoded.encoder, encoded.encoderLength,
                                          encoded.actualFrames, *models.decoder, *models.joint,
                                          state, 0, true, 0);
  EXPECT_TRUE(hyp.ySequence.empty());
}

TEST(ToneLanguageTest, RenderedWavHasTheExpectedLayout) {
  const auto file = platform::paths::temporaryDirectory() / "words.wav";
  const auto samples = tone::renderWords({"one", "two"});
  EXPECT_EQ(samples.size(), static_cast<size_t>((2 + 2 * 6 + 2) * 1280));
  tone::writeWav(file, samples);
  // The WAV file holds 16-bit samples: 44 header bytes plus 2 bytes per sample.
  EXPECT_EQ(std::filesystem::file_size(file), 44 + samples.size() * 2);
}

// --- Start frame, early returns, opening prediction -------------------------

TEST_F(TdtDecoderTest, ShortEncoderOutputReturnsEmptyAndLeavesTheState) {
  TdtDecoderState state(2);
  // A jump set before the call must survive the early return unchanged.
  state.timeJump = 3;
  // An encoder length of 1 is too short to decode: the call returns before any model call.
  const auto run = decode(Version::v2, blanks(10), state, {.encoderLength = 1});
  EXPECT_TRUE(run.hyp.ySequence.empty());
  EXPECT_FALSE(run.hyp.lastToken.has_value());
  EXPECT_TRUE(run.rec->calls.empty());
  EXPECT_EQ(state.timeJump, 3);
  EXPECT_FALSE(state.predictorOutput.has_value());
}

TEST_F(TdtDecoderTest, StartFrameFromTimeJumpAndAdjustment) {
  struct Case {
    std::optional<int> timeJump;
    int adjustment;
    std::optional<int> override_;
    int firstFrame;
  };
  // Each row is {carried jump, adjustment, override, first joint frame}. With no carried jump, the
  // start is the adjustment. A carried jump is added to the adjustment and clamped at 0 (5 + 2 =
  // 7; -9 + 2 gives 0). A carried 0 with adjustment 0 starts at 25. An override wins over all of
  // these.
  const Case cases[] = {{0, 0, std::nullopt, 25},    {0, 3, std::nullopt, 3},
                        {-2, 0, std::nullopt, 0},    {std::nullopt, 4, std::nullopt, 4},
                        {5, 2, std::nullopt, 7},     {-9, 2, std::nullopt, 0},
                        {0, 0, 11, 11}};
  for (const auto& c : cases) {
    TdtDecoderState state(2);
    state.timeJump = c.timeJump;
    const auto run = decode(Version::v2, blanks(40), state,
                            {.contextFrameAdjustment = c.adjustment, .startOverride = c.override_});
    ASSERT_FALSE(run.rec->jointFrames.empty());
    EXPECT_EQ(run.rec->jointFrames.front(), c.firstFrame)
        << (c.timeJump ? *c.timeJump : 999) << " " << c.adjustment;
  }
}

TEST_F(TdtDecoderTest, StartAtOrPastTheEndReturnsEmptyAndLeavesTheState) {
  TdtDecoderState state(2);
  state.timeJump = 0;  // carried zero jump starts at 25, past 20 frames
  state.lastToken = 5;
  // Twenty blank frames and a start at 25 leave nothing to decode, so no call is made and the
  // carried jump and token stay as they were.
  const auto run = decode(Version::v2, blanks(20), state);
  EXPECT_TRUE(run.rec->calls.empty());
  EXPECT_FALSE(run.hyp.lastToken.has_value());
  EXPECT_EQ(state.timeJump, 0);
  EXPECT_EQ(state.lastToken, 5);
}

TEST_F(TdtDecoderTest, NegativeStartFailsOnTheFirstFrameCopy) {
  TdtDecoderState state(2);
  try {
    // With no carried jump, adjustment -3 gives a start of -3, which is not clamped. The first
    // frame copy refuses the index, and the error comes back wrapped in the ASR processing
    // message.
    decode(Version::v2, blanks(10), state, {.contextFrameAdjustment = -3});
    FAIL();
  } catch (const ASRError& e) {
    EXPECT_EQ(e.message(), "ASR processing failed: Encoder frame index out of range: -3");
  }
}

TEST_F(TdtDecoderTest, NewStateMakesOneOpeningPredictionOnTheBlank) {
  TdtDecoderState state(2);
  const auto run = decode(Version::v2, blanks(4), state);
  ASSERT_GE(run.rec->calls.size(), 2u);
  // On a new state the first call feeds the v2 blank, 1024, to the decoder; only then is the joint
  // asked about frame 0.
  EXPECT_EQ(run.rec->calls[0], "d1024");
  EXPECT_EQ(run.rec->calls[1], "j0");
  EXPECT_EQ(run.rec->decoderTokens.size(), 1u);
  // Carrying a token and its cached output: no opening prediction.
  TdtDecoderState carried(2);
  // A duration-1 token on frame 0 followed by blanks leaves that token and its decoder output
  // cached in the state.
  decode(Version::v2, {{cls("one"), 1}, {0}, {0}, {0}}, carried);
  ASSERT_TRUE(carried.predictorOutput.has_value());
  // startOverride 0 restarts at frame 0, and the cached output is reused instead of making a new
  // prediction.
  const auto again = decode(Version::v2, blanks(4), carried, {.startOverride = 0});
  EXPECT_TRUE(again.rec->decoderTokens.empty());
}

TEST_F(TdtDecoderTest, PunctuationStateFeedsTheTokenAgainBeforeTheFirstJoint) {
  TdtDecoderState state(2);
  const auto first = decode(Version::v3, {{cls("period"), 1}, {0}, {0}, {0}}, state);
  EXPECT_EQ(first.hyp.ySequence, std::vector<int>{7883});
  EXPECT_EQ(state.lastToken, 7883);
  // For v3, a punctuation token is kept as lastToken but its cached output is dropped, so the next
  // call has to feed the token again.
  EXPECT_FALSE(state.predictorOutput.has_value());
  const auto next = decode(Version::v3, blanks(4), state, {.startOverride = 0});
  ASSERT_FALSE(next.rec->calls.empty());
  EXPECT_EQ(next.rec->calls[0], "d7883");
}

// --- Steps, durations and same-frame rules -----------------------------------

TEST_F(TdtDecoderTest, BlankWithDurationZeroAdvancesOneFrame) {
  TdtDecoderState state(2);
  // Blanks with duration class 0 still move on by one frame, so each frame gets exactly one joint
  // call.
  std::vector<ScriptedFrame> frames(6, ScriptedFrame{0, 0});
  const auto run = decode(Version::v2, frames, state);
  EXPECT_EQ(run.rec->jointFrames, range(0, 6));
  // The position ends at 6 and the effective length is 6, so the carried jump is 0.
  EXPECT_EQ(state.timeJump, 0);  // position 6 − effective length 6
}

TEST_F(TdtDecoderTest, TokenOnTheLastFrameIsRecordedOnlyWithDurationZero) {
  {
    TdtDecoderState state(2);
    // On the last frame, a duration of 1 reaches the end. Such a token is neither appended nor
    // fed, and the jump is 3 - 3 = 0.
    const auto run = decode(Version::v2, {{0}, {0}, {cls("two"), 1}}, state);
    EXPECT_TRUE(run.hyp.ySequence.empty());
    EXPECT_EQ(run.rec->decoderTokens, std::vector<int>{1024});  // the token is never fed
    EXPECT_EQ(state.timeJump, 0);
  }
  {
    TdtDecoderState state(2);
    // With duration 0 the token stays on frame 2 and is kept.
    const auto run = decode(Version::v2, {{0}, {0}, {cls("two"), 0}}, state);
    ASSERT_FALSE(run.hyp.ySequence.empty());
    EXPECT_EQ(run.hyp.ySequence.front(), id(Version::v2, "two"));
    EXPECT_EQ(run.hyp.timestamps.front(), 2);
    EXPECT_EQ(run.hyp.tokenDurations.front(), 0);
  }
}

TEST_F(TdtDecoderTest, SecondZeroDurationTokenOnOneFrameAdvancesOneFrame) {
  TdtDecoderState state(2);
  // Frame 0 yields "one" with duration 0, then "one" again on the same frame. The second is bumped
  // to duration 1, so the joint visits 0, 0, 1, 2, 3.
  const auto run = decode(Version::v2, {{cls("one"), 0}, {0}, {0}, {0}}, state);
  EXPECT_EQ(run.hyp.ySequence, (std::vector<int>{1 + 1, 1 + 1}));
  EXPECT_EQ(run.hyp.timestamps, (std::vector<int>{0, 0}));
  EXPECT_EQ(run.hyp.tokenDurations, (std::vector<int>{0, 1}));
  EXPECT_EQ(run.rec->jointFrames, (std::vector<int>{0, 0, 1, 2, 3}));
}

TEST_F(TdtDecoderTest, SymbolCapOfOneLeavesTheFrameByForce) {
  TdtConfig tdt = TdtConfig::defaultConfig();
  tdt.maxSymbolsPerStep = 1;
  TdtDecoderState state(2);
  const auto run = decode(Version::v2, {{cls("one"), 1}, {cls("two"), 1}, {cls("three"), 1}, {0}, {0}},
                          state, {}, tdt);
  // One token at frame 0 (next 1), then forced to next + 1 = 2.
  EXPECT_EQ(run.hyp.timestamps, (std::vector<int>{0, 2}));
  // The joint visits frames 0, 2 and 4: the token found at 2 is forced on to 4, where a blank ends
  // the window.
  EXPECT_EQ(run.rec->jointFrames, (std::vector<int>{0, 2, 4}));
}

TEST_F(TdtDecoderTest, SymbolCapOfTwoStopsZeroDurationRuns) {
  TdtConfig tdt = TdtConfig::defaultConfig();
  tdt.maxSymbolsPerStep = 2;
  TdtDecoderState state(2);
  const auto run = decode(Version::v2, {{cls("one"), 0}, {0}, {0}, {0}, {0}}, state, {}, tdt);
  // Frame 0: dur 0 (run starts), then dur 0 → 1 with 2 symbols: leave to 1 + 1 = 2.
  EXPECT_EQ(run.hyp.timestamps, (std::vector<int>{0, 0}));
  EXPECT_EQ(run.rec->jointFrames, (std::vector<int>{0, 0, 2, 3, 4}));
}

TEST_F(TdtDecoderTest, TokenCapEndsTheLoopWithoutFeedingTheToken) {
  TdtConfig tdt = TdtConfig::defaultConfig();
  tdt.maxTokensPerChunk = 3;
  TdtDecoderState state(2);
  // Every frame emits "five" with duration 1. After tokens at 0, 1 and 2, the fourth, found at
  // frame 3, hits the cap of 3. It is neither appended nor fed, and the loop stops at 3 + 1 = 4,
  // so the jump is 4 - 10.
  std::vector<ScriptedFrame> frames(10, ScriptedFrame{cls("five"), 1});
  const auto run = decode(Version::v2, frames, state, {}, tdt);
  EXPECT_EQ(run.hyp.timestamps, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(run.rec->decoderTokens, (std::vector<int>{1024, 6, 6, 6}));
  EXPECT_EQ(state.timeJump, 4 - 10);
}

TEST_F(TdtDecoderTest, DefaultCapIs150Tokens) {
  TdtDecoderState state(2);
  // Same trace with the default cap: 150 tokens on frames 0 to 149, the 151st found at 150 ends
  // the loop at 151, and the jump is 151 - 180.
  std::vector<ScriptedFrame> frames(180, ScriptedFrame{cls("five"), 1});
  const auto run = decode(Version::v2, frames, state);
  EXPECT_EQ(run.hyp.ySequence.size(), 150u);
  EXPECT_EQ(run.rec->decoderTokens.size(), 151u);  // opening + 150
  EXPECT_EQ(state.timeJump, 151 - 180);
}

TEST_F(TdtDecoderTest, DurationBinOutOfRangeFailsTheCall) {
  TdtDecoderState state(2);
  try {
    // Duration class 5 has no entry in the default bins, so the lookup fails the whole call.
    decode(Version::v2, {{cls("one"), 5}, {0}, {0}}, state);
    FAIL();
  } catch (const ASRError& e) {
    EXPECT_EQ(e.message(), "ASR processing failed: Duration bin index out of range: 5");
  }
}

TEST_F(TdtDecoderTest, CustomDurationBinsMapClassesToFrames) {
  TdtConfig tdt = TdtConfig::defaultConfig();
  // Duration class k moves bins[k] frames. Class 2 is 3 frames, so "one" at 0 moves to 3; class 5
  // is 9 frames, so "two" at 3 moves to 12.
  tdt.durationBins = {0, 2, 3, 5, 7, 9};
  TdtDecoderState state(2);
  const auto run = decode(Version::v2, {{cls("one"), 2}, {0}, {0}, {cls("two"), 5}, {0}, {0}, {0},
                                         {0}, {0}, {0}, {0}, {0}, {0}, {0}},
                          state, {}, tdt);
  EXPECT_EQ(run.hyp.timestamps, (std::vector<int>{0, 3}));
  EXPECT_EQ(run.hyp.tokenDurations, (std::vector<int>{3, 9}));
  // Blanks advance by bin 1 = 2 frames.
  EXPECT_EQ(run.rec->jointFrames, (std::vector<int>{0, 3, 12}));
}

TEST_F(TdtDecoderTest, HugeDurationsAndCarriedJumpsStayPastTheEnd) {
  // A duration bin as large as an int can hold must not wrap the frame
  // sums round to negative frames, neither in the main loop nor in the
  // final pass, nor when the carried jump is added to the next adjustment.
  constexpr int huge = std::numeric_limits<int>::max();
  TdtConfig tdt = TdtConfig::defaultConfig();
  tdt.durationBins = {0, 1, 2, 3, 4, huge};
  std::vector<ScriptedFrame> frames = blanks(10);
  // From frame 2, the position would be 2 + INT_MAX. The assertions show it held at INT_MAX, past
  // every frame of the window.
  frames[2] = {0, 5};  // a blank that jumps by the huge bin from frame 2
  for (bool last : {false, true}) {
    TdtDecoderState state(2);
    DecodeRun run;
    ASSERT_NO_THROW(run = decode(Version::v2, frames, state, {.isLastChunk = last}, tdt)) << last;
    EXPECT_TRUE(run.hyp.ySequence.empty());
    // The first three joint calls are frames 0 to 2; everything after that comes from the final
    // pass, if there is one.
    const std::vector<int> tail(run.rec->jointFrames.begin() + 3, run.rec->jointFrames.end());
    EXPECT_EQ(std::vector<int>(run.rec->jointFrames.begin(), run.rec->jointFrames.begin() + 3),
              range(0, 3));
    if (last) {
      // On the last chunk, the final pass still visits the same frames as for an all-blank window.
      EXPECT_EQ(tail, (std::vector<int>{9, 9, 8, 9, 9}));
    } else {
      EXPECT_TRUE(tail.empty());
      // The held position INT_MAX minus the 10 frames is carried as the jump.
      EXPECT_EQ(state.timeJump, huge - 10);
      // The next window starts past its end: nothing is decoded.
      const auto next = decode(Version::v2, blanks(10), state, {.contextFrameAdjustment = 20}, tdt);
      EXPECT_TRUE(next.rec->calls.empty());
      // Adding adjustment 20 to the carried jump does not wrap either: the start stays past the
      // end and the jump is left as it was.
      EXPECT_EQ(state.timeJump, huge - 10);
    }
  }
}

TEST_F(TdtDecoderTest, ANegativeHugeDurationKeepsTheCarriedJumpNegative) {
  constexpr int lowest = std::numeric_limits<int>::min();
  TdtConfig tdt = TdtConfig::defaultConfig();
  tdt.durationBins = {lowest, 1, 2, 3, 4};
  tdt.maxTokensPerChunk = 0;  // the first token ends the loop where its duration points
  TdtDecoderState state(2);
  // The token at frame 0 moves by INT_MIN frames. The carried jump stays at INT_MIN instead of
  // wrapping round when the 3 frames are taken off.
  decode(Version::v2, {{cls("one"), 0}, {0}, {0}}, state, {}, tdt);
  EXPECT_EQ(state.timeJump, lowest);
}

TEST_F(TdtDecoderTest, GlobalFramesNearTheIntLimitDoNotWrap) {
  constexpr int huge = std::numeric_limits<int>::max();
  std::vector<ScriptedFrame> frames = blanks(8);
  frames[4] = {cls("one"), 1};
  TdtDecoderState state(2);
  const auto run = decode(Version::v2, frames, state,
                          {.globalFrameOffset = huge - 2, .emitAfter = huge - 1});
  EXPECT_EQ(run.hyp.ySequence, (std::vector<int>{2}));
  EXPECT_EQ(run.hyp.timestamps, (std::vector<int>{huge}));
}

// --- Timestamps, emission frame, hand-back -----------------------------------

TEST_F(TdtDecoderTest, TimestampsAreGlobalAndEarlyTokensAreFedButNotAppended) {
  TdtDecoderState state(2);
  std::vector<ScriptedFrame> frames = blanks(16);
  frames[4] = {cls("one"), 1};
  frames[8] = {cls("two"), 1};
  frames[12] = {cls("three"), 1};
  // Tokens at local 4, 8 and 12 are global 94, 98 and 102. Only 102 is after emitAfter 100, yet
  // all three are fed so that the decoder's context stays complete.
  const auto run = decode(Version::v2, frames, state, {.globalFrameOffset = 90, .emitAfter = 100});
  EXPECT_EQ(run.hyp.timestamps, (std::vector<int>{102}));
  EXPECT_EQ(run.hyp.ySequence, (std::vector<int>{4}));
  EXPECT_EQ(run.rec->decoderTokens, (std::vector<int>{1024, 2, 3, 4}));
  EXPECT_EQ(state.lastToken, 4);
}

TEST_F(TdtDecoderTest, HandBackCarriesTheLstmStateInPlace) {
  TdtDecoderState state(2);
  // A copy of the array handle, used to check that the state's array is updated in place rather
  // than replaced.
  const auto hidden = state.hiddenState;
  std::vector<ScriptedFrame> frames = blanks(8);
  frames[1] = {cls("seven"), 1};
  const auto run = decode(Version::v2, frames, state);
  EXPECT_TRUE(state.hiddenState.isSameArray(hidden));
  EXPECT_NE(hidden.toFloats(), std::vector<float>(hidden.count(), 0.0f));
  EXPECT_EQ(state.lastToken, 8);
  EXPECT_TRUE(state.predictorOutput.has_value());
  // The token at frame 1 has duration 1 and the blanks then run to frame 8, so the jump is 8 - 8 =
  // 0.
  EXPECT_EQ(state.timeJump, 0);
  ASSERT_TRUE(run.hyp.decState.has_value());
  EXPECT_TRUE(run.hyp.decState->hiddenState.isSameArray(hidden));
  EXPECT_EQ(run.hyp.lastToken, 8);
  // A second call on the carried state: no opening prediction, starts where the first ran out.
  const auto second = decode(Version::v2, blanks(8), state, {.contextFrameAdjustment = 1});
  EXPECT_TRUE(second.rec->decoderTokens.empty());
  EXPECT_EQ(second.rec->jointFrames.front(), 1);
}

// --- Final pass of the last chunk --------------------------------------------

TEST_F(TdtDecoderTest, LastChunkOfBlanksVisitsFrames9_9_8_9_9) {
  TdtDecoderState state(2);
  // After the main loop over frames 0 to 9, the last chunk adds a final pass over the trailing
  // frames. It then clears the carried jump and drops the cached output.
  const auto run = decode(Version::v2, blanks(10), state, {.isLastChunk = true});
  std::vector<int> expected = range(0, 10);
  for (int f : {9, 9, 8, 9, 9}) expected.push_back(f);
  EXPECT_EQ(run.rec->jointFrames, expected);
  EXPECT_TRUE(run.hyp.ySequence.empty());
  EXPECT_FALSE(state.timeJump.has_value());
  EXPECT_FALSE(state.predictorOutput.has_value());
}

TEST_F(TdtDecoderTest, FinalPassEmitsAtTheLastFrameAndResetsTheBlankCount) {
  TdtDecoderState state(2);
  std::vector<ScriptedFrame> frames = blanks(10);
  frames[8] = {cls("nine"), 2};  // found in the main loop: 8 + 2 reaches the end, not recorded
  const auto run = decode(Version::v2, frames, state, {.isLastChunk = true, .globalFrameOffset = 40});
  // Final pass: p = 10 → frames 9, 9, 8 (token, dur 2, appended at global 40 + 9), p stays 10,
  // then 9, 9, 8 (token), 9, 9, 8 (token), 9: ten iterations.
  EXPECT_EQ(run.hyp.ySequence, (std::vector<int>{10, 10, 10}));
  EXPECT_EQ(run.hyp.timestamps, (std::vector<int>{49, 49, 49}));
  EXPECT_EQ(run.hyp.tokenDurations, (std::vector<int>{2, 2, 2}));
  const std::vector<int> tail(run.rec->jointFrames.end() - 10, run.rec->jointFrames.end());
  EXPECT_EQ(tail, (std::vector<int>{9, 9, 8, 9, 9, 8, 9, 9, 8, 9}));
  // The final pass keeps the last token but not its decoder output.
  EXPECT_FALSE(state.predictorOutput.has_value());
  EXPECT_EQ(state.lastToken, 10);
}

TEST_F(TdtDecoderTest, NoFinalPassWithoutLastChunkOrWithZeroSymbols) {
  TdtDecoderState state(2);
  auto run = decode(Version::v2, blanks(10), state);
  EXPECT_EQ(run.rec->jointFrames, range(0, 10));
  TdtConfig tdt = TdtConfig::defaultConfig();
  // With zero symbols per step there is no final pass, even on the last chunk.
  tdt.maxSymbolsPerStep = 0;
  TdtDecoderState fresh(2);
  run = decode(Version::v2, blanks(10), fresh, {.isLastChunk = true}, tdt);
  EXPECT_EQ(run.rec->jointFrames, range(0, 10));
}

// --- Language hooks -----------------------------------------------------------

TEST_F(TdtDecoderTest, ScriptFilterReplacesOffScriptTokens) {
  std::vector<ScriptedFrame> frames = blanks(8);
  // The third field is a second-choice class; the script filter falls back to it when the first
  // choice does not fit the language.
  frames[1] = {cls("da"), 1, cls("yes")};
  {
    TdtDecoderState state(2);
    // For English, the off-script first choice is replaced by "yes", and the low confidence
    // records that the joint did not pick it.
    const auto run = decode(Version::v3, frames, state,
                            {.language = Language::english, .withVocabulary = true});
    EXPECT_EQ(run.hyp.ySequence, (std::vector<int>{id(Version::v3, "yes")}));
    EXPECT_LT(run.hyp.tokenConfidences[0], 0.01f);
  }
  {
    TdtDecoderState state(2);
    // For Russian, the joint's own token is kept, the same as with no language set.
    const auto run = decode(Version::v3, frames, state,
                            {.language = Language::russian, .withVocabulary = true});
    EXPECT_EQ(run.hyp.ySequence, (std::vector<int>{3000}));
  }
  {
    TdtDecoderState state(2);
    // With no language, nothing is filtered and the joint's confident choice stands.
    const auto run = decode(Version::v3, frames, state, {.withVocabulary = true});
    EXPECT_EQ(run.hyp.ySequence, (std::vector<int>{3000}));
    EXPECT_GT(run.hyp.tokenConfidences[0], 0.99f);
  }
}

TEST_F(TdtDecoderTest, EnglishBlocklistAppliesToOtherLatinLanguagesOnly) {
  std::vector<ScriptedFrame> frames = blanks(8);
  frames[2] = {cls("the"), 1, cls("no")};
  {
    TdtDecoderState state(2);
    const auto run = decode(Version::v3, frames, state,
                            {.language = Language::spanish, .withVocabulary = true});
    EXPECT_EQ(run.hyp.ySequence, (std::vector<int>{id(Version::v3, "no")}));
    EXPECT_NEAR(run.hyp.tokenConfidences[0], 4.5e-5, 1e-5);  // softmax of 10 against 20
  }
  // English and Russian both keep the joint's first choice, the same token in both cases.
  for (auto lang : {Language::english, Language::russian}) {
    TdtDecoderState state(2);
    const auto run = decode(Version::v3, frames, state, {.language = lang, .withVocabulary = true});
    EXPECT_EQ(run.hyp.ySequence, (std::vector<int>{506}));
  }
}

TEST_F(TdtDecoderTest, CancellationEndsTheCall) {
  const auto& models = toneModels(Version::v2);
  TdtDecoderV3 decoder(configFor(Version::v2));
  TdtDecoderState state(2);
  std::stop_source source;
  source.request_stop();
  // A stop requested before the call makes decodeWithTimings throw CancellationError instead of
  // returning a hypothesis.
  EXPECT_THROW(decoder.decodeWithTimings(scripted(1024, blanks(10)), 10, 10, *models.decoder,
                                         *models.joint, state, 0, false, 0, std::nullopt, nullptr,
                                         std::nullopt, std::nullopt, source.get_token()),
               platform::CancellationError);
}

// --- Settings and state ---------------------------------------------------------

TEST(TdtDecoderStateTest, FreshStateResetAndUpdate) {
  // make(layers) gives float32 zero arrays of shape [layers, 1, 640] for both LSTM states, and no
  // token, output or jump.
  auto state = TdtDecoderState::make(2);
  EXPECT_EQ(state.hiddenState.shape(), (platform::ml::Shape{2, 1, 640}));
  EXPECT_EQ(state.cellState.shape(), (platform::ml::Shape{2, 1, 640}));
  EXPECT_EQ(state.hiddenState.dataType(), platform::ml::ArrayDataType::float32);
  EXPECT_EQ(state.hiddenState.toFloats(), std::vector<float>(1280, 0.0f));
  EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);

  state.hiddenState.fill(0.5);
  state.cellState.fill(0.25);
  state.lastToken = 3;
  state.timeJump = 2;
  state.predictorOutput = state.hiddenState;
  const auto hidden = state.hiddenState;
  // reset zeroes the existing arrays in place and clears the three optionals.
  state.reset();
  EXPECT_TRUE(state.hiddenState.isSameArray(hidden));
  EXPECT_EQ(state.hiddenState.toFloats(), std::vector<float>(1280, 0.0f));
  EXPECT_EQ(state.cellState.toFloats(), std::vector<float>(1280, 0.0f));
  EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);

  MultiArray h({2, 1, 640}, ArrayDataType::float32);
  // Only h_out is an array here; c_out is a scalar.
  platform::ml::DictionaryFeatureProvider onlyH({{"h_out", platform::ml::FeatureValue(h)},
                                                 {"c_out", platform::ml::FeatureValue::int64(3)}});
  const auto cell = state.cellState;
  // update takes each output only when it is an array, so the hidden state becomes h while the
  // cell state keeps its old array.
  state.update(onlyH);
  EXPECT_TRUE(state.hiddenState.isSameArray(h));
  EXPECT_TRUE(state.cellState.isSameArray(cell));

  EXPECT_EQ(TdtDecoderState::make(1).hiddenState.shape(), (platform::ml::Shape{1, 1, 640}));
}

TEST(TdtDecoderStateTest, FailedAllocationIsThrownNotFatal) {
  // Skipped under sanitizers, which end the process on a huge allocation instead of letting it
  // fail.
  if (testsupport::sanitized()) GTEST_SKIP() << "the address sanitizer stops the process on a huge allocation";
  try {
    // 2^30 layers is more than can be allocated; the failure must come back as an ASRError, not
    // end the process.
    TdtDecoderState::make(1 << 30);
    FAIL();
  } catch (const ASRError& e) {
    // rfind(..., 0) == 0 checks that the message starts with the prefix; the allocator's own text
    // follows it.
    EXPECT_EQ(e.message().rfind("ASR processing failed: Failed to allocate decoder state: ", 0), 0u)
        << e.message();
  }
}

TEST(TdtDecoderV2Test, ForcesTheBlankId) {
  // Whatever blank id the config carries, V2 replaces it with 1024; a config that already has 1024
  // passes through unchanged.
  const TdtDecoderV2 v2(ASRConfig::defaultConfig());
  ASRConfig expected = ASRConfig::defaultConfig();
  expected.tdtConfig.blankId = 1024;
  EXPECT_EQ(v2.config, expected);
  EXPECT_EQ(TdtDecoderV2(expected).config, expected);
}
