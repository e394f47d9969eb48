// The multilingual chunk step on the tone-language fixture: the voice gate,
// every decode arrangement (frame loop and speculative windows, prefetch on
// and off, stateful and cache-tensor encoders) giving the same tokens and
// timings, the array routines, and failures that leave the stream as it was.

#include "tests/Sonavek/Streaming/NemotronMultilingualTestSupport.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"

#include "Platform/ML/PredictionFailureHook.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

namespace nmltest {

using platform::ml::ArrayDataType;
using platform::ml::MultiArray;
using sonavek::ASRError;

// 8960 samples per chunk. The comment further down equates 17920 samples with 1120 ms, which is 16
// samples per ms, so a chunk is 560 ms. The tests expect the frame base to advance by 7 per chunk,
// which makes each frame 80 ms, the 0.08 s used in the timing checks.
constexpr size_t kStepChunk = 56 * 160;

/// Exposes the chunk step for direct calls.
class SteppingRecogniser : public StreamingNemotronMultilingualAsrManager {
 public:
  using StreamingNemotronMultilingualAsrManager::processChunk;
};

// Shared fixture for every chunk-step test. The environment variables that steer the voice gate,
// prefetch and token-buffer reuse start unset. The gate settings are reloaded around each test, so
// a threshold one test sets is not read by the next.
class NemotronMultilingualChunkStepTest : public ::testing::Test {
 protected:
  // Unsetting comes before the reload so that the reload reads defaults. The parse cases show the
  // unset defaults are threshold 0 and hangover 2, and with threshold 0 the all-silent chunks in
  // later tests are still decoded.
  void SetUp() override {
    clearModelVariables(env);
    for (const char* v : {"SONAVEK_VAD_RMS_THRESHOLD", "SONAVEK_VAD_HANGOVER_CHUNKS", "SONAVEK_DISABLE_TRIPLE_STAGE",
                          "SONAVEK_DISABLE_TOKEN_PREALLOC"}) {
      // Passing std::nullopt unsets the variable; the parse test reports this as "(unset)".
      env.set(v, std::nullopt);
    }
    StreamingNemotronMultilingualAsrManager::reloadVoiceGateSettingsForTesting();
  }
  void TearDown() override { StreamingNemotronMultilingualAsrManager::reloadVoiceGateSettingsForTesting(); }

  EnvGuard env;
  // Captures log output so the prefetch-failure test can look for its warning under kCategory.
  sonavek::testkit::LogCapture logs;
};

/// The words, their onset frames and the audio: 2 silent frames, then per
/// word a 3-frame burst and 3 silent frames.
struct Rendering {
  // May include "pause" entries. A pause keeps its 6-frame slot in the timing arithmetic but
  // produces no tokens.
  std::vector<std::string> words;
  // Word i, counting pauses, starts at frame 2 + 6 * i; for example the fifth entry starts at
  // frame 26.
  std::vector<float> audio;
};

Rendering render(const std::vector<std::string>& words) {
  return {words, fixtures::parakeet::renderWords(words)};
}

/// The tokens the recogniser should give: the language's tag, then the
/// words' tokens (pauses left out; German "eins" is two), and the onset
/// frame of each word's tokens.
struct Expected {
  // The language tag first, then each word's token ids in order.
  std::vector<int64_t> ids;
  // One onset frame per word token, excluding the tag, so frames.size() is ids.size() - 1. Timings
  // are compared against this list.
  std::vector<int64_t> frames;
  std::string text;
  // Counts non-pause words only; the speculative checks expect one non-blank window hit per word.
  int64_t words = 0;
};

// Builds the expected result by walking the words with their positions. For {"one", "pause",
// "two"} in "de": ids are the de tag, then the spelling of 1 (two tokens for "eins"), then the
// spelling of 2. Frames are {2, 2, 14}, because "two" sits at position 2 and 2 + 6 * 2 = 14. Text
// is "eins zwei" and words is 2.
Expected expectedFor(const Rendering& r, const std::string& language) {
  static const std::map<std::string, std::pair<std::string, std::string>> names = {
      {"zero", {"zero", "null"}}, {"one", {"one", "eins"}}, {"two", {"two", "zwei"}}};
  static const std::map<std::string, int> index = {{"zero", 0}, {"one", 1}, {"two", 2}};
  Expected e;
  e.ids.push_back(language == "de" ? nmf::deTagId : nmf::enTagId);
  for (size_t i = 0; i < r.words.size(); ++i) {
    // Pauses are skipped before the map lookups, since at() would throw on a key it does not hold.
    if (r.words[i] == "pause") continue;
    for (const int64_t id : nmf::wordSpelling(index.at(r.words[i]), language)) {
      e.ids.push_back(id);
      // Every token of a multi-token word shares the word's onset frame.
      e.frames.push_back(2 + 6 * static_cast<int64_t>(i));
    }
    e.words += 1;
    const auto& n = names.at(r.words[i]);
    e.text += (e.text.empty() ? "" : " ") + (language == "de" ? n.second : n.first);
  }
  return e;
}

struct Outcome {
  std::vector<int64_t> ids;
  std::vector<sonavek::TokenTiming> timings;
  std::string text;
  std::optional<std::string> language;
  std::string path;
};

// Feeds the audio in calls of `piece` samples, the last call taking the remainder; for example
// 20000 samples in pieces of 3000 is seven calls, the last of 2000. `piece` must be nonzero, or
// the loop never advances on non-empty audio. Ids and the decode path are read before
// finishWithTokenTimings; text, timings and the detected language come from the finish and after
// it.
Outcome transcribe(StreamingNemotronMultilingualAsrManager& asr, const std::vector<float>& audio, size_t piece) {
  Outcome o;
  for (size_t at = 0; at < audio.size(); at += piece) {
    asr.process(std::span<const float>(audio.data() + at, std::min(piece, audio.size() - at)));
  }
  o.ids = asr.accumulatedTokenIds();
  o.path = asr.lastDecodePath();
  auto f = asr.finishWithTokenTimings();
  o.text = f.text;
  o.timings = f.timings;
  o.language = asr.lastDecodeStats().detectedLanguage;
  return o;
}

// The cases pin the accepted inputs. The threshold must be a whole-string number; the accepted
// values all lie below 1 ("1" and "1.5" fall back to 0), and hex floats and exponents are
// accepted. The hangover must be a positive whole-string integer, optionally with "+". Any leading
// or trailing space, NaN, an overflowing value or junk falls back to the default. Each variable
// falls back on its own, as "nan"/"3" giving 0 and 3 shows.
TEST_F(NemotronMultilingualChunkStepTest, GateSettingsParseStrictly) {
  struct Case {
    std::optional<std::string> threshold, hangover;
    float expectedThreshold;
    int64_t expectedHangover;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 0.0f, 2}, {"0", "1", 0.0f, 1},       {"1", "0", 0.0f, 2},
      {"1.5", "-3", 0.0f, 2},                {"loud", "", 0.0f, 2},     {" 0.02", "two", 0.0f, 2},
      {"0.02", "+4", 0.02f, 4},              {"0x1p-6", "4 ", 0.015625f, 2}, {"0.02x", "99999999999999999999", 0.0f, 2},
      {"nan", "3", 0.0f, 3},                 {"5e-1", " 3", 0.5f, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold.value_or("(unset)") + " / " + c.hangover.value_or("(unset)"));
    env.set("SONAVEK_VAD_RMS_THRESHOLD", c.threshold);
    env.set("SONAVEK_VAD_HANGOVER_CHUNKS", c.hangover);
    // Parses the variables directly, so no reload is needed between cases.
    const auto s = sonavek::NemotronVoiceGateSettings::fromEnvironment();
    EXPECT_EQ(s.rmsThreshold, c.expectedThreshold);
    EXPECT_EQ(s.hangoverChunks, c.expectedHangover);
  }
}

// No reload happens between cases, yet each value takes effect at once. Only "FALSE", "No" and "0"
// switch speculation off; "off", "disable", the empty string and any other value leave it on.
TEST_F(NemotronMultilingualChunkStepTest, TheSpeculativeSwitchIsReadPerChunk) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {"FALSE", false}, {"No", false}, {"0", false}, {"off", true},
      {"disable", true},    {"", true},       {"1", true},   {"yes", true}, {"true", true}};
  for (const auto& [value, on] : cases) {
    env.set("SONAVEK_ENABLE_SMART_SPECULATIVE", value);
    EXPECT_EQ(StreamingNemotronMultilingualAsrManager::smartSpeculativeEnabled(), on) << value.value_or("(unset)");
  }
}

// With threshold 0.02 and the default hangover, one quiet chunk after a loud one is still decoded
// and later quiet ones are skipped. Skipped chunks still advance the absolute frame base, so
// tokens decoded afterwards keep their true time.
TEST_F(NemotronMultilingualChunkStepTest, TheGateSkipsQuietChunksAfterTheHangover) {
  env.set("SONAVEK_VAD_RMS_THRESHOLD", "0.02");
  StreamingNemotronMultilingualAsrManager::reloadVoiceGateSettingsForTesting();
  SteppingRecogniser asr;
  asr.loadModels(writeSet(withModels({"decoder", "joint"})));
  std::vector<float> loud(kStepChunk);
  // A sine of amplitude 0.1 has an RMS of about 0.071, well above 0.02.
  for (size_t i = 0; i < loud.size(); ++i) loud[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
  // A constant 0.001 has an RMS of 0.001, below the threshold.
  const std::vector<float> quiet(kStepChunk, 0.001f);
  struct Step {
    const std::vector<float>* samples;
    bool processed;
  };
  int64_t frames = 0;
  for (const Step s : {Step{&loud, true}, Step{&quiet, true}, Step{&quiet, false}, Step{&quiet, false},
                       Step{&loud, true}}) {
    const int64_t before = asr.processedChunks();
    asr.processChunk(*s.samples, std::nullopt);
    // processedChunks counts decoded chunks only.
    EXPECT_EQ(asr.processedChunks() - before, s.processed ? 1 : 0);
    frames += 7;
    // Skipped or not, each 8960-sample chunk moves the base by 7 frames.
    EXPECT_EQ(asr.absoluteFrameBase(), frames);
  }
  // The third and fourth steps were skipped. chunkCount counts all five calls, skipped ones
  // included.
  EXPECT_EQ(asr.vadSkipCount(), 2);
  EXPECT_EQ(asr.chunkCount(), 5);
  // After a loud chunk the first quiet one is decoded again; a skipped
  // chunk of 1120 ms moves the frame base by 14 frames; an empty chunk
  // counts as quiet; 1000 samples move it by none.
  asr.processChunk(quiet, std::nullopt);
  frames += 7;
  asr.processChunk(std::vector<float>(17920, 0.0f), std::nullopt);
  // 17920 samples are 14 frames, added even though the chunk is skipped.
  EXPECT_EQ(asr.absoluteFrameBase(), frames + 14);
  asr.processChunk(std::vector<float>(), std::nullopt);
  asr.processChunk(std::vector<float>(1000, 0.0f), std::nullopt);
  // 1000 samples are less than one 1280-sample frame, so the base does not move.
  EXPECT_EQ(asr.absoluteFrameBase(), frames + 14);
  // Two skips from the loop plus the zero chunk, the empty chunk and the 1000-sample chunk.
  EXPECT_EQ(asr.vadSkipCount(), 5);
  EXPECT_EQ(asr.lastDecodePath(), "skipped");
}

struct Arrangement {
  std::string name;
  nmf::SetOptions options;
  // Expected with speculation on. With it off, the main test expects "B3+B1" for a speculative
  // arrangement whose name contains "B3", and "bare" otherwise, so renaming an arrangement changes
  // what it is checked against.
  std::string path;  // the decode path the chunks take
};

// The set of models written decides the decode path. A joint_noencproj_batched model makes the
// path speculative, with the default K of 8 unless batchedK is set; the fused models pick B1, B2
// or B3+B1. Other tests select arrangements by path and by name prefix.
std::vector<Arrangement> arrangements() {
  std::vector<Arrangement> out;
  out.push_back({"bare", withModels({"decoder", "joint"}), "bare"});
  out.push_back({"B1", withModels({"decoder_joint"}), "B1"});
  out.push_back({"B2", withModels({"decoder_joint_argmax", "decoder", "joint"}), "B2"});
  out.push_back({"B3+B1", withModels({"decoder_joint_noencproj"}), "B3+B1"});
  out.push_back({"speculative K=8", withModels({"decoder", "joint", "joint_noencproj_batched"}), "speculative"});
  auto k4 = withModels({"decoder", "joint", "decoder_joint_noencproj", "joint_noencproj_batched"});
  k4.batchedK = 4;
  out.push_back({"speculative K=4, B3 drain", k4, "speculative"});
  auto half = withModels({"decoder", "joint", "joint_noencproj_batched"});
  half.float16EncoderProj = half.float16BatchedLogits = true;
  out.push_back({"speculative K=8, 16-bit encoder_proj and logits", half, "speculative"});
  auto halfProj = withModels({"decoder_joint_noencproj"});
  halfProj.float16EncoderProj = true;
  out.push_back({"B3+B1, 16-bit encoder_proj", halfProj, "B3+B1"});
  auto stateful = withModels({"decoder_joint_argmax"});
  stateful.stateful = true;
  out.push_back({"stateful B2", stateful, "B2"});
  auto noProj = withModels({"decoder_joint_noencproj", "decoder", "joint"});
  noProj.withoutEncoderProj = true;
  // Without encoder_proj, decoder_joint_noencproj is passed over and the bare pair decodes. Alone
  // it has no path at all, as the no-decode-path test shows.
  out.push_back({"no encoder_proj: bare", noProj, "bare"});
  return out;
}

TEST_F(NemotronMultilingualChunkStepTest, EveryArrangementTranscribesTheSameTokensAndTimings) {
  // Repeats, a pause, a burst across a chunk boundary (the fourth word),
  // a burst starting on one (the third).
  const Rendering r = render({"one", "two", "two", "zero", "pause", "one", "zero", "zero", "two"});
  // Chunk k covers frames 7k to 7k+6. The third word starts at frame 14, the first frame of chunk
  // 2. The fourth word's burst covers frames 20 to 22 and crosses into chunk 3 at frame 21.
  for (const std::string language : {"en", "de"}) {
    const Expected e = expectedFor(r, language);
    for (const auto& a : arrangements()) {
      for (bool prefetch : {true, false}) {
        for (bool speculative : {true, false}) {
          SCOPED_TRACE(a.name + " " + language + (prefetch ? " prefetch" : "") + (speculative ? " spec" : ""));
          // Any present value, even an empty one, switches prefetching off.
          env.set("SONAVEK_DISABLE_TRIPLE_STAGE", prefetch ? std::nullopt : std::optional<std::string>(""));
          env.set("SONAVEK_ENABLE_SMART_SPECULATIVE", speculative ? std::nullopt : std::optional<std::string>("false"));
          StreamingNemotronMultilingualAsrManager asr;
          asr.loadModels(writeSet(a.options));
          asr.setLanguage(language);
          std::vector<std::string> partials;
          asr.setPartialCallback([&](const std::string& t) { partials.push_back(t); });
          // 3000-sample calls do not line up with 8960-sample chunks, so chunks must be assembled
          // across calls.
          const Outcome o = transcribe(asr, r.audio, 3000);
          EXPECT_EQ(o.ids, e.ids);
          EXPECT_EQ(o.text, e.text);
          EXPECT_EQ(o.language, language);
          ASSERT_EQ(o.timings.size(), e.frames.size());
          for (size_t i = 0; i < e.frames.size(); ++i) {
            // Start time is the onset frame times 0.08 s; for example frame 14 gives 1.12 s. Each
            // token lasts one frame.
            EXPECT_DOUBLE_EQ(o.timings[i].startTime, static_cast<double>(e.frames[i]) * 0.08);
            EXPECT_DOUBLE_EQ(o.timings[i].endTime, o.timings[i].startTime + 0.08);
            // Offset by one because the language tag in ids has no timing.
            EXPECT_EQ(o.timings[i].tokenId, e.ids[i + 1]);
            EXPECT_EQ(o.timings[i].confidence, 1.0f);
          }
          ASSERT_FALSE(partials.empty());
          EXPECT_EQ(partials.back(), e.text);
          // A speculative arrangement with speculation switched off falls back to its frame-loop
          // path.
          const std::string path = (a.path == "speculative" && !speculative) ? (a.name.find("B3") != std::string::npos ? "B3+B1" : "bare") : a.path;
          EXPECT_EQ(o.path, path);
          if (a.path == "speculative" && speculative) {
            EXPECT_GT(asr.specWindowsTotal(), 0);
            EXPECT_EQ(asr.specWindowsTotal(), asr.specWindowsAllBlank() + asr.specWindowsHitNonBlank());
            // Here that is 8, the rendering's non-pause words. Every window is either all blank or
            // hits a non-blank, never both.
            EXPECT_EQ(asr.specWindowsHitNonBlank(), e.words);  // one hit per word, drained
          }
        }
      }
    }
  }
}

// With K = 4, a silent 7-frame chunk is two windows of 4 and 3 frames, both all blank. The gate
// threshold is 0 from SetUp, so the silent chunk is still decoded. The frame base and the
// processed count advance, while the token, the decoder state and the token list stay as they
// were.
TEST_F(NemotronMultilingualChunkStepTest, AnAllBlankChunkPassesWholeWindowsAndChangesNothing) {
  auto options = withModels({"decoder", "joint", "joint_noencproj_batched"});
  options.batchedK = 4;
  SteppingRecogniser asr;
  asr.loadModels(writeSet(options));
  const auto before = asr.streamState();
  asr.processChunk(std::vector<float>(kStepChunk, 0.0f), std::nullopt);
  EXPECT_EQ(asr.specWindowsTotal(), 2);  // 7 frames in windows of 4
  EXPECT_EQ(asr.specWindowsAllBlank(), 2);
  EXPECT_EQ(asr.specWindowsHitNonBlank(), 0);
  const auto after = asr.streamState();
  EXPECT_TRUE(asr.accumulatedTokenIds().empty());
  EXPECT_EQ(after.lastToken, before.lastToken);
  EXPECT_TRUE(after.hState->isSameArray(*before.hState));
  EXPECT_EQ(asr.absoluteFrameBase(), 7);
  EXPECT_EQ(asr.processedChunks(), 1);
}

// The decode path is chosen inside processChunk, and the error is raised before the chunk counts
// as processed or moves the frame base.
TEST_F(NemotronMultilingualChunkStepTest, TheOnlyFusedModelWithoutEncoderProjHasNoDecodePath) {
  auto options = withModels({"decoder_joint_noencproj"});
  options.withoutEncoderProj = true;
  SteppingRecogniser asr;
  asr.loadModels(writeSet(options));
  const Rendering r = render({"one"});
  try {
    asr.processChunk(std::vector<float>(r.audio.begin(), r.audio.begin() + kStepChunk), std::nullopt);
    FAIL();
  } catch (const ASRError& e) {
    EXPECT_EQ(e.text(), "No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint");
  }
  EXPECT_EQ(asr.processedChunks(), 0);
  EXPECT_EQ(asr.absoluteFrameBase(), 0);
}

// Each arrangement is decoded twice: once cleanly in a single call as the reference, and once with
// injected prediction failures. After a failure the chunk stays pending inside the recogniser, so
// the retry feeds an empty span rather than the same samples again. The final text and timings
// must match the reference, which they would not if the failed chunk's tokens were kept and then
// decoded a second time.
TEST_F(NemotronMultilingualChunkStepTest, AFailedChunkRetriedGivesNoDuplicate) {
  const Rendering r = render({"one", "two", "zero", "one"});
  for (const auto& a : arrangements()) {
    SCOPED_TRACE(a.name);
    const fs::path folder = writeSet(a.options);
    StreamingNemotronMultilingualAsrManager reference;
    reference.loadModels(folder);
    const Outcome expected = transcribe(reference, r.audio, r.audio.size());

    // Each chunk's decoding fails once at its third decode prediction; the
    // caller retries it with the same samples.
    StreamingNemotronMultilingualAsrManager asr;
    asr.loadModels(folder);
    // The model that carries the decode predictions on each path. Both speculative and bare
    // arrangements use the separate decoder.
    const std::string failing = a.path == "B2" ? "decoder_joint_argmax"
                                : a.path == "B1"  ? "decoder_joint"
                                : a.path == "B3+B1" ? "decoder_joint_noencproj"
                                                    : "decoder";
    std::vector<float> pending = r.audio;
    int failures = 0;
    {
      // The predicate receives a prediction count n; n % 7 == 3 makes failures recur across chunks
      // rather than only once per stream.
      platform::ml::ScopedPredictionFailure hook(failing, [](int64_t n) { return n % 7 == 3; });
      size_t at = 0;
      while (at < pending.size()) {
        const size_t n = std::min(kStepChunk, pending.size() - at);
        try {
          asr.process(std::span<const float>(pending.data() + at, n));
          at += n;
        } catch (const platform::Error&) {
          ++failures;
          // The failed chunk is still pending: feed nothing new, retry.
          for (int retry = 0; retry < 5; ++retry) {
            try {
              asr.process(std::span<const float>());
              break;
            } catch (const platform::Error&) {
              ++failures;
            }
          }
          // The chunk's samples have already been handed over, so the loop moves past them whether
          // or not a retry succeeded.
          at += n;
        }
      }
      EXPECT_GT(hook.failuresInjected(), 0);
    }
    EXPECT_GT(failures, 0);
    const auto f = asr.finishWithTokenTimings();
    EXPECT_EQ(f.text, expected.text);
    EXPECT_EQ(f.timings, expected.timings);
  }
}

// The second chunk's encoder runs, then every joint prediction throws. The encoder cache arrays,
// the decoder state, the last token, the token list and, on the stateful encoder, its internal
// cache_time must all be as after the first chunk. chunkCount still advances while processedChunks
// does not.
TEST_F(NemotronMultilingualChunkStepTest, AFailedEncoderLeavesCachesAndStateAsBefore) {
  for (bool stateful : {false, true}) {
    SCOPED_TRACE(stateful);
    auto options = withModels({"decoder", "joint"});
    options.stateful = stateful;
    SteppingRecogniser asr;
    asr.loadModels(writeSet(options));
    const Rendering r = render({"one", "two"});
    asr.processChunk(std::vector<float>(r.audio.begin(), r.audio.begin() + kStepChunk), std::nullopt);
    const auto before = asr.streamState();
    const auto tokens = asr.accumulatedTokenIds();
    std::vector<float> stateBefore;
    // Copies the values out, so the comparison is by content rather than by array identity.
    if (stateful) stateBefore = asr.encoderState()->multiArray("cache_time").toFloats();
    {
      platform::ml::ScopedPredictionFailure hook("joint", [](int64_t) { return true; });
      EXPECT_ANY_THROW(asr.processChunk(
          std::vector<float>(r.audio.begin() + kStepChunk, r.audio.begin() + 2 * kStepChunk), std::nullopt));
    }
    const auto after = asr.streamState();
    EXPECT_TRUE(after.cacheTime->isSameArray(*before.cacheTime));
    EXPECT_TRUE(after.hState->isSameArray(*before.hState));
    EXPECT_EQ(after.lastToken, before.lastToken);
    EXPECT_EQ(asr.accumulatedTokenIds(), tokens);
    EXPECT_EQ(asr.processedChunks(), 1);
    if (stateful) {
      EXPECT_EQ(asr.encoderState()->multiArray("cache_time").toFloats(), stateBefore);
    }
    EXPECT_EQ(asr.chunkCount(), 2);  // statistics keep counting
  }
}

TEST_F(NemotronMultilingualChunkStepTest, ThePrefetchHandsTheNextChunksEncoderOutputOver) {
  SteppingRecogniser asr;
  asr.loadModels(writeSet(withModels({"decoder", "joint"})));
  const Rendering r = render({"one", "two", "zero"});
  std::vector<float> first(r.audio.begin(), r.audio.begin() + kStepChunk);
  std::vector<float> second(r.audio.begin() + kStepChunk, r.audio.begin() + 2 * kStepChunk);
  // The span of the second chunk makes this call also run the second chunk's encoder and hold its
  // output.
  asr.processChunk(first, std::span<const float>(second));
  EXPECT_TRUE(asr.hasPrefetchedEncoderOutput());
  const uint64_t enc = asr.encNanos();
  asr.processChunk(second, std::nullopt);
  EXPECT_FALSE(asr.hasPrefetchedEncoderOutput());
  // encNanos unchanged shows that the held output was used and no encoder time was added.
  EXPECT_EQ(asr.encNanos(), enc);  // the second chunk ran no encoder of its own

  // Switched off, stateful, or a quiet next chunk under the gate: nothing.
  env.set("SONAVEK_DISABLE_TRIPLE_STAGE", "");
  SteppingRecogniser off;
  off.loadModels(writeSet(withModels({"decoder", "joint"})));
  off.processChunk(first, std::span<const float>(second));
  EXPECT_FALSE(off.hasPrefetchedEncoderOutput());
}

// A reference decodes two chunks with a prefetch. The test then makes the first chunk's joint fail
// three times while a prefetch is requested. Each failure must leave no held encoder output and
// the encoder and mel caches untouched. A final successful pair of calls must then give the
// reference's tokens and timings.
TEST_F(NemotronMultilingualChunkStepTest, ADecodeFailureStopsAndJoinsThePrefetchAndTakesNothingOver) {
  const Rendering r = render({"one", "two", "zero"});
  const std::vector<float> first(r.audio.begin(), r.audio.begin() + kStepChunk);
  const std::vector<float> second(r.audio.begin() + kStepChunk, r.audio.begin() + 2 * kStepChunk);
  const fs::path folder = writeSet(withModels({"decoder", "joint"}));
  SteppingRecogniser reference;
  reference.loadModels(folder);
  reference.processChunk(first, std::span<const float>(second));
  reference.processChunk(second, std::nullopt);

  SteppingRecogniser asr;
  asr.loadModels(folder);
  const auto before = asr.streamState();
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The joint fails at once while the next chunk's encoder runs beside.
    platform::ml::ScopedPredictionFailure hook("joint", [](int64_t) { return true; });
    EXPECT_THROW(asr.processChunk(first, std::span<const float>(second)), platform::Error);
    EXPECT_FALSE(asr.hasPrefetchedEncoderOutput());
    const auto after = asr.streamState();
    EXPECT_TRUE(after.cacheTime->isSameArray(*before.cacheTime));
    EXPECT_TRUE(after.cacheLen->isSameArray(*before.cacheLen));
    // The mel cache is optional, so both sides must agree on its presence before their arrays are
    // compared.
    ASSERT_EQ(after.melCache.has_value(), before.melCache.has_value());
    if (before.melCache) {
      EXPECT_TRUE(after.melCache->isSameArray(*before.melCache));
    }
  }
  asr.processChunk(first, std::span<const float>(second));
  EXPECT_TRUE(asr.hasPrefetchedEncoderOutput());
  asr.processChunk(second, std::nullopt);
  EXPECT_EQ(asr.accumulatedTokenIds(), reference.accumulatedTokenIds());
  EXPECT_EQ(asr.getTokenTimings(), reference.getTokenTimings());
}

TEST_F(NemotronMultilingualChunkStepTest, TheTokenBufferSwitchIsReadPerFrame) {
  SteppingRecogniser asr;
  asr.loadModels(writeSet(withModels({"decoder", "joint"})));
  Rendering r = render({"one", "two", "zero"});
  // Pads to four chunks. Chunks 0 to 2 hold "one", "two" and "zero" (onsets at frames 2, 8 and
  // 14), and chunk 3 is silence.
  r.audio.resize(4 * kStepChunk, 0.0f);
  const auto chunk = [&](size_t i) {
    return std::vector<float>(r.audio.begin() + static_cast<std::ptrdiff_t>(i * kStepChunk),
                              r.audio.begin() + static_cast<std::ptrdiff_t>((i + 1) * kStepChunk));
  };
  // The preallocated token input that each decode step is fed through when reuse is on.
  ASSERT_TRUE(asr.stepBuffers().tokenInput.has_value());
  const auto fedThroughTheBuffer = [&] { return static_cast<int32_t>(asr.stepBuffers().tokenInput->value(0)); };
  // Reuse on: the last token fed went through the buffer.
  asr.processChunk(chunk(0), std::nullopt);
  const int32_t one = asr.streamState().lastToken;
  EXPECT_EQ(one, nmf::wordTokenId(1, "en"));
  EXPECT_EQ(fedThroughTheBuffer(), one);
  // Present with "0" or empty, the variable switches reuse off: fresh
  // arrays, the buffer keeps what it held.
  for (const auto& [value, index, word] :
       {std::tuple<std::string, size_t, int>{"0", 1, 2}, std::tuple<std::string, size_t, int>{"", 2, 0}}) {
    env.set("SONAVEK_DISABLE_TOKEN_PREALLOC", value);
    // No reload is needed; the switch takes effect within the chunk after the set.
    asr.processChunk(chunk(index), std::nullopt);
    EXPECT_EQ(asr.streamState().lastToken, nmf::wordTokenId(word, "en"));
    EXPECT_EQ(fedThroughTheBuffer(), one);
  }
  env.set("SONAVEK_DISABLE_TOKEN_PREALLOC", std::nullopt);
  asr.processChunk(chunk(3), std::nullopt);
  // Chunk 3 emits nothing, yet with reuse back on its frames feed the last token, "zero", through
  // the buffer.
  EXPECT_EQ(fedThroughTheBuffer(), nmf::wordTokenId(0, "en"));
}

// The whole audio goes in one call, so the recogniser splits it into chunks and prefetches each
// next chunk itself. Only the first prefetch fails. Matching ids and timings show that the next
// chunk still gets its encoder output, and a warning records the failure.
TEST_F(NemotronMultilingualChunkStepTest, AFailedPrefetchCountsAsNone) {
  const Rendering r = render({"one", "two", "zero", "one", "two"});
  StreamingNemotronMultilingualAsrManager reference;
  const fs::path folder = writeSet(withModels({"decoder", "joint"}));
  reference.loadModels(folder);
  const Outcome expected = transcribe(reference, r.audio, r.audio.size());
  StreamingNemotronMultilingualAsrManager asr;
  asr.loadModels(folder);
  {
    // The first chunk's own encoder run is the first; its prefetch the second.
    platform::ml::ScopedPredictionFailure hook("encoder", [](int64_t n) { return n == 2; });
    const Outcome o = transcribe(asr, r.audio, r.audio.size());
    EXPECT_EQ(hook.failuresInjected(), 1);
    EXPECT_EQ(o.ids, expected.ids);
    EXPECT_EQ(o.timings, expected.timings);
  }
  EXPECT_TRUE(containsPrefix(logs.warnings(kCategory), "Next-chunk prefetch failed ("));
}

// Each case writes a model set in which one model lacks one output. The case names the expected
// error text and whether the chunk must contain speech. After the error, nothing may have been
// recorded and the frame base must still be 0.
TEST_F(NemotronMultilingualChunkStepTest, EveryMissingOutputGivesItsPathsMessage) {
  // Frame-loop cases run on a silent chunk: the state outputs are read
  // before the token is judged, so even an all-blank step fails. The
  // speculative drain needs a hit, so those cases hear a word.
  const Rendering r = render({"one"});
  const std::vector<float> speech(r.audio.begin(), r.audio.begin() + kStepChunk);
  const std::vector<float> silence(kStepChunk, 0.0f);
  struct Case {
    std::set<std::string> models;
    std::string stem, output;
    bool speaks;
    std::string message;
  };
  const std::set<std::string> bare = {"decoder", "joint"};
  const std::vector<Case> cases = {
      {bare, "encoder", "encoded", false, "Encoder failed to produce output"},
      {bare, "decoder", "decoder_out", false, "Decoder failed"},
      {bare, "decoder", "h_out", false, "Decoder failed"},
      {bare, "decoder", "c_out", false, "Decoder failed"},
      {bare, "joint", "logits", false, "Joint failed"},
      {{"decoder_joint"}, "decoder_joint", "logits", false, "Fused decoder_joint failed"},
      {{"decoder_joint"}, "decoder_joint", "c_out", false, "Fused decoder_joint failed"},
      {{"decoder_joint_argmax"}, "decoder_joint_argmax", "token_id", false, "Triple-fused decoder_joint_argmax failed"},
      {{"decoder_joint_argmax"}, "decoder_joint_argmax", "h_out", false, "Triple-fused decoder_joint_argmax failed"},
      {{"decoder_joint_noencproj"}, "decoder_joint_noencproj", "logits", false,
       "B3+B1 fused decoder_joint_noencproj failed"},
      {{"decoder_joint_noencproj"}, "decoder_joint_noencproj", "h_out", false,
       "B3+B1 fused decoder_joint_noencproj failed"},
      {{"decoder", "joint", "joint_noencproj_batched"}, "decoder", "h_out", false, "Speculative decoder failed"},
      {{"decoder", "joint", "joint_noencproj_batched"}, "decoder", "decoder_out", false, "Speculative decoder failed"},
      {{"decoder", "joint", "joint_noencproj_batched"}, "joint_noencproj_batched", "logits", false,
       "Speculative joint_noencproj_batched failed"},
      {{"decoder", "joint", "joint_noencproj_batched"}, "joint", "logits", true, "Drain joint failed"},
      {{"decoder", "decoder_joint", "joint_noencproj_batched"}, "decoder_joint", "logits", true, "Drain B1 failed"},
      {{"decoder", "decoder_joint_argmax", "joint_noencproj_batched"}, "decoder_joint_argmax", "c_out", true,
       "Drain B2 failed"},
      {{"decoder", "decoder_joint_noencproj", "joint_noencproj_batched"}, "decoder_joint_noencproj", "logits", true,
       "Drain B3+B1 failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem + "/" + c.output);
    auto options = withModels(c.models);
    options.missingOutput = std::make_pair(c.stem, c.output);
    SteppingRecogniser asr;
    asr.loadModels(writeSet(options));
    try {
      asr.processChunk(c.speaks ? speech : silence, std::nullopt);
      ADD_FAILURE() << "no error";
    } catch (const ASRError& e) {
      EXPECT_EQ(e.text(), c.message);
    }
    EXPECT_TRUE(asr.accumulatedTokenIds().empty());
    EXPECT_EQ(asr.processedChunks(), 0);
    EXPECT_EQ(asr.absoluteFrameBase(), 0);
  }
}

// Each case runs two chunks, one with speech and one silent. A joint that never predicts blank
// would loop on a frame forever; the step caps it at 10 symbols. With 7 frames a chunk, that is
// 140 tokens.
TEST_F(NemotronMultilingualChunkStepTest, AJointThatNeverYieldsBlankStopsAtTenSymbolsAFrame) {
  // The never-blank joint emits the id after the one fed: a ring from 0
  // that only runs on when each frame starts from the last frame's tenth
  // token and state.
  std::vector<Arrangement> cases = arrangements();
  // No-encoder_proj arrangements are left out by their name prefix.
  cases.erase(std::remove_if(cases.begin(), cases.end(), [](const Arrangement& a) { return a.name.find("no encoder_proj") == 0; }),
              cases.end());
  for (auto& a : cases) {
    for (bool speculative : {true, false}) {
      SCOPED_TRACE(a.name + (speculative ? " spec" : ""));
      env.set("SONAVEK_ENABLE_SMART_SPECULATIVE", speculative ? std::nullopt : std::optional<std::string>("false"));
      // Sets neverBlank on the vector's copy, so it applies to both runs of this arrangement.
      a.options.neverBlank = true;
      SteppingRecogniser asr;
      asr.loadModels(writeSet(a.options));
      const Rendering r = render({"one", "two"});
      asr.processChunk(std::vector<float>(r.audio.begin(), r.audio.begin() + kStepChunk), std::nullopt);
      asr.processChunk(std::vector<float>(kStepChunk, 0.0f), std::nullopt);
      const int64_t frames = 2 * nmf::framesPerChunk;
      const auto ids = asr.accumulatedTokenIds();
      ASSERT_EQ(ids.size(), static_cast<size_t>(10 * frames));
      std::vector<double> expectedStarts;
      for (size_t i = 0; i < ids.size(); ++i) {
        // Consecutive ids run 0, 1, 2 and so on, wrapping at vocabSize, across frames and chunks.
        EXPECT_EQ(ids[i], static_cast<int64_t>(i % nmf::vocabSize)) << i;
        if (ids[i] != nmf::enTagId && ids[i] != nmf::deTagId) {
          // Token i belongs to frame i / 10; for example token 25 is in frame 2, starting at 0.16
          // s. Tag ids appear in the ring but get no timing.
          expectedStarts.push_back(static_cast<double>(i / 10) * 0.08);
        }
      }
      const auto timings = asr.getTokenTimings();
      ASSERT_EQ(timings.size(), expectedStarts.size());
      for (size_t i = 0; i < timings.size(); ++i) EXPECT_DOUBLE_EQ(timings[i].startTime, expectedStarts[i]) << i;
      EXPECT_EQ(asr.streamState().lastToken, ids.back());
      if (a.path == "speculative" && speculative) {
        // Every window hits at its first frame, so there is one hit per frame, 14 in all.
        EXPECT_EQ(asr.specWindowsHitNonBlank(), frames);  // every window hits at its first frame
        EXPECT_EQ(asr.specWindowsAllBlank(), 0);
      }
    }
  }
}

TEST_F(NemotronMultilingualChunkStepTest, ArrayRoutines) {
  // First chunk, no cache, P = 3, T = 7, a 4-frame chunk.
  MultiArray mel({1, 2, 4}, ArrayDataType::float32);
  for (int64_t i = 0; i < 8; ++i) mel.setValue(i, static_cast<double>(i + 1));
  auto in = StreamingNemotronMultilingualAsrManager::prependMelCachePure(std::nullopt, mel, 7, 2, 3);
  // With 2 mel bins, the mel is bin 0 [1,2,3,4] and bin 1 [5,6,7,8]. Each output row has T = 7
  // columns: P = 3 cache columns (zeros with no cache), then the chunk's frames, zero-padded to T.
  EXPECT_EQ(in.toFloats(), (std::vector<float>{0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 5, 6, 7, 8}));
  // A 2-frame chunk gives a 2-frame cache, placed from frame 0.
  MultiArray shortMel({1, 2, 2}, ArrayDataType::float32);
  shortMel.assign(std::vector<float>{1, 2, 3, 4});
  // Keeps the last P frames, or every frame when the chunk has fewer than P.
  const auto cache = StreamingNemotronMultilingualAsrManager::extractMelCachePure(shortMel, 2, 3);
  EXPECT_EQ(cache.shape(), (platform::ml::Shape{1, 2, 2}));
  in = StreamingNemotronMultilingualAsrManager::prependMelCachePure(cache, mel, 7, 2, 3);
  // Bin 0 becomes [1,2,0,1,2,3,4] and bin 1 becomes [3,4,0,5,6,7,8]. The short cache fills the
  // first columns and the rest of the cache region stays zero.
  EXPECT_EQ(in.toFloats(), (std::vector<float>{1, 2, 0, 1, 2, 3, 4, 3, 4, 0, 5, 6, 7, 8}));
  // A 6-frame chunk: only its first 4 frames go in; the cache is its last 3.
  MultiArray longMel({1, 1, 6}, ArrayDataType::float32);
  longMel.assign(std::vector<float>{1, 2, 3, 4, 5, 6});
  // Only T - P = 4 chunk frames fit after the cache region, so frames 5 and 6 are dropped here.
  // They are the last frames kept by the cache extraction below.
  EXPECT_EQ(StreamingNemotronMultilingualAsrManager::prependMelCachePure(std::nullopt, longMel, 7, 1, 3).toFloats(),
            (std::vector<float>{0, 0, 0, 1, 2, 3, 4}));
  EXPECT_EQ(StreamingNemotronMultilingualAsrManager::extractMelCachePure(longMel, 1, 3).toFloats(),
            (std::vector<float>{4, 5, 6}));
  // A strided (transposed view) source is read through its strides.
  MultiArray dense({1, 4, 2}, ArrayDataType::float32);
  dense.assign(std::vector<float>{1, 5, 2, 6, 3, 7, 4, 8});
  // With strides {8,1,2}, element (0, b, t) reads dense[b + 2t], so bin 0 is 1,2,3,4 and bin 1 is
  // 5,6,7,8, the same input as the first case.
  const MultiArray view = MultiArray::view(dense, 0, {1, 2, 4}, {8, 1, 2});
  EXPECT_EQ(StreamingNemotronMultilingualAsrManager::prependMelCachePure(std::nullopt, view, 7, 2, 3).toFloats(),
            (std::vector<float>{0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 5, 6, 7, 8}));

  // The projected step of frame t is a row (time on axis 1).
  MultiArray proj({1, 3, 2}, ArrayDataType::float32);
  proj.assign(std::vector<float>{1, 2, 3, 4, 5, 6});
  // Row t of a [1, time, dim] array: t = 1 gives [3,4].
  EXPECT_EQ(StreamingNemotronMultilingualAsrManager::extractEncoderProjStep(proj, 1).toFloats(),
            (std::vector<float>{3, 4}));
  MultiArray enc({1, 2, 3}, ArrayDataType::float32);
  enc.assign(std::vector<float>{1, 2, 3, 4, 5, 6});
  // Column t of a [1, dim, time] array: t = 2 gives [3,6].
  EXPECT_EQ(StreamingNemotronMultilingualAsrManager::extractEncoderStep(enc, 2).toFloats(), (std::vector<float>{3, 6}));
  // Takes element 0 of the last axis for each row, [1,4].
  EXPECT_EQ(StreamingNemotronMultilingualAsrManager::sliceDecoderOutput(enc).toFloats(), (std::vector<float>{1, 4}));

  // Arg-max: the first of equal maxima; any element type and strides.
  MultiArray scores({4}, ArrayDataType::float32);
  scores.assign(std::vector<float>{0.1f, 0.7f, 0.7f, 0.2f});
  EXPECT_EQ(StreamingNemotronMultilingualAsrManager::findMaxIndex(scores), 1);
  MultiArray half({4}, ArrayDataType::float16);
  half.assign(std::vector<float>{0.1f, 0.2f, 0.9f, 0.2f});
  EXPECT_EQ(StreamingNemotronMultilingualAsrManager::findMaxIndex(half), 2);
  MultiArray wide({8}, ArrayDataType::float32);
  wide.assign(std::vector<float>{0.1f, 9.0f, 0.3f, 9.0f, 0.8f, 9.0f, 0.2f, 9.0f});
  const MultiArray everyOther = MultiArray::view(wide, 0, {4}, {2});  // 0.1, 0.3, 0.8, 0.2
  EXPECT_EQ(StreamingNemotronMultilingualAsrManager::findMaxIndex(everyOther), 2);
  MultiArray nan({3}, ArrayDataType::float32);
  nan.assign(std::vector<float>{NAN, -1.0f, -2.0f});
  // The leading NaN does not win; -1.0 at index 1 is the maximum.
  EXPECT_EQ(StreamingNemotronMultilingualAsrManager::findMaxIndex(nan), 1);
}

}  // namespace nmltest
