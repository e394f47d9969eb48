// The streaming Unified recogniser: window planning, streams of rendered
// words per preset, timings, finishing, reset, failures and loading.

#include "Sonavek/Unified/StreamingUnifiedAsrManager.hpp"
#include "Sonavek/Unified/UnifiedStreamingWindower.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "tests/Sonavek/Shared/Download/BrokenCacheRecovery.hpp"
#include "tests/Sonavek/Shared/Download/HubTestFixture.hpp"
#include "tests/Sonavek/Unified/UnifiedTestSupport.hpp"

#include "Platform/Core/Files.hpp"
#include "Platform/ML/PredictionFailureHook.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace sonavek {
namespace {

using namespace unitest;
using Plan = UnifiedStreamingWindower::Plan;

// The (7, 7) preset plans in 1280-sample frames, with a chunk of 8960 samples. The first window
// needs chunk plus right context (14 frames, 17920 samples), and each later window ends one chunk
// further on. At 50000 samples the next end, 53760, is out of reach, so only a final call can plan
// the tail, and it does so with zero right context.
TEST(UnifiedStreamingWindower, PlansChunkAfterChunkReachingBackOneWindow) {
  UnifiedStreamingWindower w{unifiedPreset(7, 7)};
  EXPECT_EQ(w.nextWindow(17919, false), std::nullopt);
  EXPECT_EQ(w.nextWindow(50000, false), (Plan{0, 17920, 0, 7}));
  EXPECT_EQ(w.nextWindow(50000, false), (Plan{0, 26880, 0, 7}));
  EXPECT_EQ(w.nextWindow(50000, false), (Plan{0, 35840, 0, 7}));
  EXPECT_EQ(w.nextWindow(50000, false), (Plan{0, 44800, 0, 7}));
  EXPECT_EQ(w.nextWindow(50000, false), std::nullopt);
  EXPECT_EQ(w.nextWindow(50000, true), (Plan{0, 50000, 0, 0}));
  EXPECT_TRUE(w.finalFlushEmitted);
  EXPECT_EQ(w.nextWindow(90000, true), std::nullopt);

  // Past one window length the start follows the end, on a frame boundary.
  UnifiedStreamingWindower s{unifiedPreset(7, 7)};
  int64_t end = 0;
  while (auto p = s.nextWindow(200000, false)) end = p->endSample;
  // Ends run 17920 + k·8960. The twenty-first step ends at 197120, and the next, 206080, would
  // pass the 200000 buffered samples, so the loop stops there.
  EXPECT_EQ(end, 17920 + 20 * 8960);
  UnifiedStreamingWindower t{unifiedPreset(7, 7)};
  std::optional<Plan> last;
  while (auto p = t.nextWindow(125000, false)) last = p;
  // The end is 17920 + 11·8960 = 116480. The start is 8960 because the window reaches back 107520
  // samples, so the third field is the start frame (7 = 8960 / 1280).
  EXPECT_EQ(last, (Plan{8960, 116480, 7, 7}));
  const auto final = t.nextWindow(125000, true);
  ASSERT_TRUE(final);
  // 125,000 − 107,520 = 17,480 moves up to 17,920 (frame 14).
  EXPECT_EQ(*final, (Plan{17920, 125000, 14, 0}));

  // A stream ending exactly where its last window ended gets one more
  // window with that end and no right context.
  UnifiedStreamingWindower e{unifiedPreset(2, 2)};
  // With (2, 2) the first window needs 4 frames (5120 samples), and the next ends one 2-frame
  // chunk later, at 7680.
  EXPECT_EQ(e.nextWindow(7680, false), (Plan{0, 5120, 0, 2}));
  EXPECT_EQ(e.nextWindow(7680, false), (Plan{0, 7680, 0, 2}));
  // A final window is still planned although its end equals the previous one. It drops the right
  // context, so the two frames that window held back are decoded.
  EXPECT_EQ(e.nextWindow(7680, true), (Plan{0, 7680, 0, 0}));
  EXPECT_EQ(e.nextWindow(7680, true), std::nullopt);

  // No audio at all: nothing, and the stream stays open.
  UnifiedStreamingWindower n{unifiedPreset(13, 13)};
  // A final call with zero samples plans nothing and leaves the flush flag false, so a later final
  // call can still flush.
  EXPECT_EQ(n.nextWindow(0, true), std::nullopt);
  EXPECT_FALSE(n.finalFlushEmitted);
}

// Builds a recogniser with the int8 encoder and loads it straight from a local folder, with no
// download step. It defaults to the shared test model set.
std::unique_ptr<StreamingUnifiedAsrManager> loadedStreaming(const UnifiedConfig& config,
                                                            const fs::path& folder = unifiedSet()) {
  auto m = std::make_unique<StreamingUnifiedAsrManager>(std::nullopt, config, UnifiedEncoderPrecision::int8);
  m->loadModelsFrom(folder);
  return m;
}

/// Feeds `samples` in pieces: single samples, then 20 ms, then more than a
/// window, then 20 ms again, processing after each piece.
void feedInPieces(StreamingUnifiedAsrManager& m, const std::vector<float>& samples, int64_t windowSamples) {
  size_t at = 0;
  const auto feed = [&](size_t n) {
    // Clamps every piece to what is left, so the last piece of each phase may be shorter than
    // asked.
    n = std::min(n, samples.size() - at);
    m.appendAudio(unifiedBuffer(samples.data() + at, n));
    m.processBufferedAudio();
    at += n;
  };
  // Up to 700 one-sample appends, each followed by processing. This checks that tiny appends below
  // a window plan nothing and lose nothing.
  for (int i = 0; i < 700 && at < samples.size(); ++i) feed(1);
  while (at < samples.size() && at < 60000) feed(320);
  // One append longer than a whole window. A single processBufferedAudio call then has to plan and
  // decode several windows in a row.
  if (at < samples.size()) feed(static_cast<size_t>(windowSamples) + 12345);
  while (at < samples.size()) feed(320);
}

TEST(StreamingUnifiedAsrManager, EveryPresetStreamsRenderedWordsExactly) {
  for (const auto& [chunk, right] : std::vector<std::pair<int64_t, int64_t>>{{13, 13}, {7, 7}, {2, 2}, {7, 1}}) {
    const UnifiedConfig config = unifiedPreset(chunk, right);
    const auto m = loadedStreaming(config);
    // The seed chunk·10 + right (133, 77, 22, 71) gives each preset its own word list.
    const auto words = unifiedWords(40, static_cast<unsigned>(chunk * 10 + right));
    const auto samples = uni::renderWords(words);
    std::vector<std::string> partials;
    m->setPartialTranscriptCallback([&](const std::string& text) {
      partials.push_back(text);
    });
    // The full window length is passed so that the third phase of feeding exceeds it.
    feedInPieces(*m, samples, config.windowSamples());
    const std::string text = m->finish();
    const std::string label = config.contextSuffix();
    EXPECT_EQ(text, unifiedText(words)) << label;
    // Callbacks only after windows that emitted: each adds text.
    ASSERT_FALSE(partials.empty()) << label;
    for (size_t i = 1; i < partials.size(); ++i) {
      EXPECT_GT(partials[i].size(), partials[i - 1].size()) << label;
      // rfind at position 0 returning 0 means the earlier partial is a prefix of the later one.
      // Partials only ever grow and are never rewritten.
      EXPECT_EQ(partials[i].rfind(partials[i - 1], 0), 0u) << label;
    }
    EXPECT_EQ(partials.back(), text) << label;
    // At most one callback per processed window: a callback only follows a window that emitted
    // text.
    EXPECT_LE(partials.size(), static_cast<size_t>(m->processedChunks())) << label;
    // A 160 ms chunk holds no word start in most windows: those stay silent.
    if (chunk == 2) {
      // With 2-frame chunks, fewer than half the windows may raise a callback. This shows that
      // windows emitting no word stay silent.
      EXPECT_LT(partials.size() * 2, static_cast<size_t>(m->processedChunks())) << label;
    }
    // The buffer keeps about one window.
    EXPECT_LE(m->bufferedSampleCount(), static_cast<size_t>(config.windowSamples() + config.chunkSamples() + 13000))
        << label;
    // Timings on the 80 ms grid at the bursts.
    const auto tokens = m->consumeTokenTimings();
    ASSERT_EQ(tokens.size(), words.size()) << label;
    for (size_t i = 0; i < words.size(); ++i) {
      // Every word burst is expected to start exactly on the 80 ms frame grid. Each token then
      // lasts one frame, from that start to start + 0.08 s.
      const double start = tone::burstStartFrame(i) * 0.08;
      EXPECT_NEAR(tokens[i].startTime, start, 1e-9) << label << " " << i;
      EXPECT_NEAR(tokens[i].endTime, start + 0.08, 1e-9) << label << " " << i;
      EXPECT_EQ(tokens[i].tokenId, uni::wordTokenId(*tone::wordIndex(words[i])));
      EXPECT_GT(tokens[i].confidence, 0.99f);
    }
    // Token and word timings drain together: once token timings are consumed, no word timings
    // remain.
    EXPECT_TRUE(m->consumeWordTimings().empty()) << label;
    // A second finish returns the same text without decoding again.
    EXPECT_EQ(m->finish(), text) << label;
  }
}

TEST(StreamingUnifiedAsrManager, WordTimingsFinishTwiceAndResetStartsAtZero) {
  const auto m = loadedStreaming(unifiedPreset(7, 7));
  const std::vector<std::string> words{"one", "period", "two", "two", "yes"};
  const auto samples = uni::renderWords(words);
  m->appendAudio(unifiedBuffer(samples.data(), samples.size()));
  m->processBufferedAudio();
  const std::string text = m->finish();
  // The "period" token joins the previous word, giving four rendered words from five tokens.
  EXPECT_EQ(text, "one. two two yes");
  const auto wordTimings = m->consumeWordTimings();
  ASSERT_EQ(wordTimings.size(), 4u);
  EXPECT_EQ(wordTimings[0].word, "one.");
  EXPECT_NEAR(wordTimings[0].startTime, 0.16, 1e-9);
  // A word timing runs from its first token's start to its last token's end. "one." therefore
  // starts at frame 2 (0.16 s) and ends at 0.72 s, where the period token's frame ends.
  EXPECT_NEAR(wordTimings[0].endTime, 0.72, 1e-9);
  EXPECT_EQ(wordTimings[3].word, "yes");
  EXPECT_NEAR(wordTimings[3].startTime, tone::burstStartFrame(4) * 0.08, 1e-9);
  // After word timings are consumed, token timings are empty as well.
  EXPECT_TRUE(m->consumeTokenTimings().empty());
  // Closed: more audio decodes nothing, finish gives the same text.
  m->appendAudio(unifiedBuffer(samples.data(), samples.size()));
  // After finish the recogniser is closed: appended audio is not decoded, and repeated finish
  // calls add no windows.
  m->processBufferedAudio();
  EXPECT_EQ(m->finish(), text);
  const int64_t chunks = m->processedChunks();
  m->finish();
  EXPECT_EQ(m->processedChunks(), chunks);

  // Reset clears the text, the window counter, the windower's consumed samples and the buffer, so
  // a new stream can follow.
  m->reset();
  EXPECT_EQ(m->getPartialTranscript(), "");
  EXPECT_EQ(m->processedChunks(), 0);
  EXPECT_EQ(m->windower().consumedSamples, 0);
  EXPECT_EQ(m->bufferedSampleCount(), 0u);
  m->appendAudio(unifiedBuffer(samples.data(), samples.size()));
  // finish alone decodes everything buffered since the reset, without a processBufferedAudio call
  // first.
  EXPECT_EQ(m->finish(), text);
  const auto again = m->consumeTokenTimings();
  ASSERT_EQ(again.size(), 5u);
  // Timings restart at zero after the reset: the first token again starts at 0.16 s, not after the
  // earlier stream.
  EXPECT_NEAR(again[0].startTime, 0.16, 1e-9);
}

TEST(StreamingUnifiedAsrManager, HeldBackFramesAreDecodedByTheFinalWindow) {
  // 2 + 6 + 2 frames: with (2, 2) windows ending at 4, 6, 8 and 10 frames
  // the burst's first frame (2) is held back until the window ending at 6.
  const auto m = loadedStreaming(unifiedPreset(2, 2));
  std::vector<std::string> partials;
  m->setPartialTranscriptCallback([&](const std::string& t) { partials.push_back(t); });
  const auto samples = uni::renderWords({"seven"});
  ASSERT_EQ(samples.size(), 12800u);
  // 5119 samples is one short of the first (2, 2) window (5120), so nothing is planned or emitted.
  m->appendAudio(unifiedBuffer(samples.data(), 5119));
  m->processBufferedAudio();
  EXPECT_EQ(m->processedChunks(), 0);
  EXPECT_EQ(m->getPartialTranscript(), "");
  m->appendAudio(unifiedBuffer(samples.data() + 5119, samples.size() - 5119));
  m->processBufferedAudio();
  EXPECT_EQ(m->windower().consumedSamples, 12800);
  // Windows ending at frames 4, 6, 8 and 10 each hold back 2 right-context frames, so 8 frames are
  // decoded before finish.
  EXPECT_EQ(m->windower().decodedFrames, 8);
  const int64_t before = m->processedChunks();
  EXPECT_EQ(m->finish(), "seven");
  EXPECT_EQ(m->processedChunks(), before + 1);
  // The final window has no right context, so it decodes the last two frames (8 and 9).
  EXPECT_EQ(m->windower().decodedFrames, 10);
  // One partial only: the word becomes text once, and later windows add nothing.
  EXPECT_EQ(partials, (std::vector<std::string>{"seven"}));
}

TEST(StreamingUnifiedAsrManager, ADecoderFailureLosesNoFrames) {
  // The decoder is made to fail on its first, third or sixth prediction in turn.
  for (const int64_t failing : {1, 3, 6}) {
    const auto m = loadedStreaming(unifiedPreset(7, 7));
    const auto words = unifiedWords(30, 21);
    const auto samples = uni::renderWords(words);
    int failures = 0;
    {
      platform::ml::ScopedPredictionFailure failure("parakeet_unified_decoder",
                                                    [&](int64_t n) { return n == failing; });
      for (size_t at = 0; at < samples.size(); at += 4000) {
        const size_t n = std::min<size_t>(4000, samples.size() - at);
        m->appendAudio(unifiedBuffer(samples.data() + at, n));
        try {
          // A failed window throws out of processBufferedAudio. The exact text below shows that
          // the window's frames are decoded again by a later call, not skipped.
          m->processBufferedAudio();
        } catch (const std::exception&) {
          ++failures;
        }
      }
    }
    EXPECT_EQ(failures, 1) << failing;
    EXPECT_EQ(m->finish(), unifiedText(words)) << failing;
  }
}

TEST(StreamingUnifiedAsrManager, SharedFramesEndWhereTheNextTokenStarts) {
  uni::SetOptions options;
  options.joint.neverBlank = true;
  // A joint that never predicts blank makes each frame emit tokens until the per-frame limit is
  // reached.
  const auto m = loadedStreaming(unifiedPreset(2, 2), unifiedSet(options, "never-blank"));
  // 5120 samples is exactly the first (2, 2) window, so only frames 0 and 1 are decoded; frames 2
  // and 3 are right context.
  const std::vector<float> silence(5120, 0.0f);
  m->appendAudio(unifiedBuffer(silence.data(), silence.size()));
  m->processBufferedAudio();
  // Frames 0 and 1 decoded, ten tokens each.
  const auto tokens = m->consumeTokenTimings();
  ASSERT_EQ(tokens.size(), 20u);
  for (size_t i = 0; i < 20; ++i) {
    const double start = (i < 10 ? 0 : 1) * 0.08;
    EXPECT_NEAR(tokens[i].startTime, start, 1e-12) << i;
    // Tokens sharing a frame get zero length, ending where the next starts. Only the last token of
    // a frame (indices 9 and 19) runs to the frame's end.
    const double end = (i == 9 || i == 19) ? start + 0.08 : start;
    EXPECT_NEAR(tokens[i].endTime, end, 1e-12) << i;
  }
}

TEST(StreamingUnifiedAsrManager, IdsWithoutAPieceAreCountedButNotTimed) {
  // A unique temporary folder, so edits to this vocabulary do not touch the shared model set.
  const fs::path folder = platform::paths::temporaryDirectory() / ("unified-vocab-" + platform::uuidString());
  copyUnifiedSet(folder);
  // "two" is missing from the vocabulary.
  platform::files::writeAtomically(folder / "vocab.json", R"({"0": "<unk>", "2": "▁one", "4": "▁three"})");
  const auto m = loadedStreaming(unifiedPreset(13, 13), folder);
  const auto samples = uni::renderWords({"one", "two", "three"});
  m->appendAudio(unifiedBuffer(samples.data(), samples.size()));
  EXPECT_EQ(m->finish(), "one three");
  // Id 3 has no vocabulary entry. It is still kept among the accumulated ids, but it renders no
  // text and gets no timing.
  EXPECT_EQ(m->accumulatedTokenIds(), (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(m->consumeTokenTimings().size(), 2u);
  // Uses EXPECT rather than ASSERT above, so this cleanup runs even when a check fails.
  fs::remove_all(folder);
}

TEST(StreamingUnifiedAsrManager, BeforeLoadingOnlyAudioIsTaken) {
  StreamingUnifiedAsrManager m(std::nullopt, unifiedPreset(7, 7), UnifiedEncoderPrecision::int8);
  // The latency shown is (chunk + right) · 80 ms: (7 + 7) gives 1120 ms and (7 + 1) gives 640 ms.
  EXPECT_EQ(m.displayName(), "Parakeet Unified 0.6B (1120ms)");
  EXPECT_EQ(StreamingUnifiedAsrManager(std::nullopt, unifiedPreset(7, 1), UnifiedEncoderPrecision::fp16).displayName(),
            "Parakeet Unified 0.6B (640ms)");
  const std::vector<float> samples(3000, 0.0f);
  // Audio is buffered even before models are loaded.
  m.appendAudio(unifiedBuffer(samples.data(), samples.size()));
  EXPECT_EQ(m.bufferedSampleCount(), 3000u);
  for (const auto& op : std::vector<std::function<void()>>{[&] { m.processBufferedAudio(); }, [&] { m.finish(); }}) {
    try {
      op();
      // Each operation must throw. Reaching this line means it did not.
      ADD_FAILURE() << "no error";
    } catch (const ASRError& e) {
      EXPECT_EQ(e.kind(), ASRError::Kind::notInitialized);
    }
  }
  m.loadModelsFrom(unifiedSet());
  // Less than chunk + right context: nothing planned yet.
  m.processBufferedAudio();
  EXPECT_EQ(m.processedChunks(), 0);
  m.reset();
  // After reset drops the buffered audio, finish has nothing to decode. The flush flag stays
  // false, as with an empty windower.
  EXPECT_EQ(m.finish(), "");
  EXPECT_FALSE(m.windower().finalFlushEmitted);
  m.cleanup();
  // cleanup releases the models, so processing fails again as before loading.
  EXPECT_THROW(m.processBufferedAudio(), ASRError);
}

class UnifiedStreamingHubTest : public testkit::HubTest {};

TEST_F(UnifiedStreamingHubTest, CacheHubAndMissingFiles) {
  const fs::path base = root / "models";
  const fs::path folder = base / "parakeet-unified-en-0.6b";
  const fs::path served = root / "served";
  copyUnifiedSet(served);
  // Serves a copy of the test model set from the fake hub under the repository id the loader
  // requests.
  hub.addFolder("Quellmark/parakeet-unified-en-0.6b-coreml", "", served.string());
  const auto words = unifiedWords(12, 31);
  const auto samples = uni::renderWords(words);
  {
    // Empty cache: downloaded, the fp16 encoder of the geometry included.
    StreamingUnifiedAsrManager m(std::nullopt, unifiedPreset(7, 1), UnifiedEncoderPrecision::fp16);
    // The caller's compute units must reach the loaded models, as mlConfiguration confirms.
    platform::ml::ModelConfiguration cpu;
    cpu.computeUnits = platform::ml::ComputeUnits::cpuOnly;
    m.loadModels(base, cpu);
    EXPECT_EQ(m.mlConfiguration().computeUnits, platform::ml::ComputeUnits::cpuOnly);
    // The downloaded set includes the encoder for this preset and precision, since fp16 names
    // carry no precision suffix.
    EXPECT_TRUE(fs::exists(folder / "parakeet_unified_encoder_streaming_70_7_1.mlmodelc"));
    const auto infos = logs.infos("UnifiedStreaming");
    EXPECT_NE(std::find(infos.begin(), infos.end(), "Downloading Parakeet Unified models to " + base.string() + "..."),
              infos.end());
    EXPECT_NE(std::find(infos.begin(), infos.end(), "Loading Parakeet Unified CoreML models from " + folder.string() + "..."),
              infos.end());
    EXPECT_EQ(infos.back(), "Parakeet Unified models loaded (latency 640ms).");
    m.appendAudio(unifiedBuffer(samples.data(), samples.size()));
    EXPECT_EQ(m.finish(), unifiedText(words));
    m.cleanup();
    EXPECT_EQ(logs.infos("UnifiedStreaming").back(), "StreamingUnifiedAsrManager resources cleaned up");
  }
  {
    // Complete for the geometry: no request.
    hub.clearRequests();
    StreamingUnifiedAsrManager m(std::nullopt, unifiedPreset(7, 1), UnifiedEncoderPrecision::fp16);
    m.loadModels(base);
    // A cached folder complete for this geometry is used without any hub request.
    EXPECT_EQ(hub.requestCount(), 0u);
    const auto infos = logs.infos("UnifiedStreaming");
    EXPECT_NE(std::find(infos.begin(), infos.end(), "Using cached Parakeet Unified models at " + folder.string()),
              infos.end());
  }
  {
    // The encoder is there but vocab.json was never completed: fetched again.
    fs::remove(folder / "vocab.json");
    hub.clearRequests();
    StreamingUnifiedAsrManager m(std::nullopt, unifiedPreset(7, 1), UnifiedEncoderPrecision::fp16);
    m.loadModels(base);
    EXPECT_GT(hub.requestCount(), 0u);
    m.appendAudio(unifiedBuffer(samples.data(), samples.size()));
    EXPECT_EQ(m.finish(), unifiedText(words));
  }
}

TEST_F(UnifiedStreamingHubTest, ABrokenCachedFolderIsFetchedAgainOnceButNotOffline) {
  const fs::path base = root / "models";
  const fs::path folder = base / "parakeet-unified-en-0.6b";
  const fs::path served = root / "served";
  copyUnifiedSet(served);
  hub.addFolder("Quellmark/parakeet-unified-en-0.6b-coreml", "", served.string());
  const auto words = unifiedWords(12, 31);
  const auto samples = uni::renderWords(words);
  // The shared recovery check gets three things: a way to seed the cache folder, the decoder model
  // path inside it, and a load-and-transcribe step that must still give the full text.
  testkit::expectBrokenCacheRecovery(hub, logs, folder, [&] { copyUnifiedSet(folder); },
                                     folder / "parakeet_unified_decoder.mlmodelc", [&] {
                                       StreamingUnifiedAsrManager m(std::nullopt, unifiedPreset(7, 1),
                                                                    UnifiedEncoderPrecision::fp16);
                                       m.loadModels(base);
                                       m.appendAudio(unifiedBuffer(samples.data(), samples.size()));
                                       EXPECT_EQ(m.finish(), unifiedText(words));
                                     });
}

TEST(StreamingUnifiedAsrManager, AMissingFileFailsTheLoadAndLeavesItUnable) {
  // The three files are the (2, 2) int8 encoder, the joint and the vocabulary. Each is removed in
  // turn.
  for (const std::string missing : {"parakeet_unified_encoder_streaming_70_2_2_int8.mlmodelc",
                                    "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json"}) {
    const fs::path folder = platform::paths::temporaryDirectory() / ("unified-smissing-" + platform::uuidString());
    copyUnifiedSet(folder);
    fs::remove_all(folder / missing);
    StreamingUnifiedAsrManager m(std::nullopt, unifiedPreset(2, 2), UnifiedEncoderPrecision::int8);
    // A failed load must leave the recogniser unusable, so a later finish throws ASRError and does
    // not decode with partial models.
    EXPECT_ANY_THROW(m.loadModelsFrom(folder)) << missing;
    EXPECT_THROW(m.finish(), ASRError) << missing;
    fs::remove_all(folder);
  }
}

}  // namespace
}  // namespace sonavek
