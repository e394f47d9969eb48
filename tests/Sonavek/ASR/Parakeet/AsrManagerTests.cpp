/*
 * Tests AsrManager's transcription front end through ScriptedAsrManager. That manager records each
 * inference window in a shared WindowScript instead of running models, so tests can read back
 * padding, valid lengths, chunk counts, progress values and which files took the disk-backed path.
 * Each test builds its own script and manager. Tests check that an unloaded manager refuses with
 * notInitialized and that audio that is too short is rejected before any window is recorded. After
 * success or failure, the tests also check that no temporary file named "sonavek-streaming-" is
 * left.
 */
#include "Sonavek/ASR/Parakeet/AsrManager.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "tests/Sonavek/ASR/Parakeet/ScriptedAsrManager.hpp"
#include "tests/support/AudioFiles.hpp"

#include "Platform/Core/Error.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace sonavek {
namespace {

using testkit::configWith;
using testkit::hypothesisOf;
using testkit::WindowScript;
using testkit::ScriptedAsrManager;
using testkit::WindowCall;

// Counts leftover temporary files with the streaming prefix. Any count above zero after a
// transcription means a disk-backed run leaked its file.
size_t streamingFilesLeft() { return testaudio::tempFilesStartingWith("sonavek-streaming-").size(); }

// Runs f and returns the kind of the ASRError it throws, so cases can be compared with EXPECT_EQ.
// Exceptions of any other type propagate uncaught.
template <typename F>
ASRError::Kind asrErrorKind(F&& f) {
  try {
    f();
  } catch (const ASRError& e) {
    return e.kind();
  }
  // Reaching here means f returned normally. The failure is recorded, and processingFailed is
  // returned only so that the caller's comparison still has a value.
  ADD_FAILURE() << "no ASRError thrown";
  return ASRError::Kind::processingFailed;
}

// The same 100 samples would be invalidAudioData on a loaded manager (see TooShortAudioIsInvalid),
// so notInitialized proves that the readiness check runs before the length check.
TEST(AsrManagerTest, UnloadedActorRefusesBeforeCheckingLength) {
  AsrManager manager;
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_FALSE(manager.makeWorkerClone());
  // Even with nothing loaded, the decoder layer count reads 2.
  EXPECT_EQ(manager.decoderLayerCount(), 2);
  EXPECT_FALSE(manager.modelVersion().has_value());
  TdtDecoderState state = TdtDecoderState::make(2);
  EXPECT_EQ(asrErrorKind([&] { manager.transcribe(std::vector<float>(100), state); }),
            ASRError::Kind::notInitialized);
  // The disk-backed road refuses before it converts anything.
  const auto file = testaudio::writeFile(std::vector<float>(16000, 0.1f), 1, 16000);
  EXPECT_EQ(asrErrorKind([&] { manager.transcribeDiskBacked(file, state); }), ASRError::Kind::notInitialized);
  // Refusing early also means no streaming temporary file was created.
  EXPECT_EQ(streamingFilesLeft(), 0u);
}

// Every case fits one window padded to 240000 samples. The valid length is rounded up to a
// multiple of 1280: 4800 samples become 5120, which is 4 frames, and 12800 gives 10 frames. Both
// 239500 and 240000 give 188 frames. The reported duration comes from the raw sample count over
// 16000 (4800 gives 0.3 s), not from the padded size.
TEST(AsrManagerTest, SingleWindowBoundaries) {
  struct Case {
    size_t samples;
    int audioLength;  // the valid length handed to the preprocessor
    int frames;
    double duration;
  };
  const std::vector<Case> cases{
      {4800, 5120, 4, 0.3},
      {12800, 12800, 10, 0.8},
      {239500, 239500, 188, 239500.0 / 16000.0},
      {240000, 240000, 188, 15.0},
  };
  for (const Case& c : cases) {
    auto script = std::make_shared<WindowScript>();
    ScriptedAsrManager manager(configWith(4), script);
    TdtDecoderState state = TdtDecoderState::make(2);
    const ASRResult result = manager.transcribe(std::vector<float>(c.samples, 0.25f), state);
    const auto calls = script->recorded();
    ASSERT_EQ(calls.size(), 1u) << c.samples;
    EXPECT_EQ(calls[0].paddedSize, 240000u);
    EXPECT_EQ(calls[0].originalLength, c.audioLength);
    // A single window carries no separate actual-frame count, so framesToDecode works from
    // originalLength.
    EXPECT_FALSE(calls[0].actualAudioFrames.has_value());
    EXPECT_EQ(AsrManager::framesToDecode(calls[0].actualAudioFrames, calls[0].originalLength, 240000), c.frames);
    EXPECT_TRUE(calls[0].isLastChunk);
    EXPECT_EQ(calls[0].globalFrameOffset, 0);
    EXPECT_EQ(calls[0].contextFrameAdjustment, 0);
    EXPECT_DOUBLE_EQ(result.duration, c.duration);
    // A single window never needs a worker clone.
    EXPECT_EQ(script->clonesMade, 0);
  }
}

// 4799 samples is one below the smallest accepted length (4800) in SingleWindowBoundaries. It is
// rejected before any window reaches the script.
TEST(AsrManagerTest, TooShortAudioIsInvalid) {
  auto script = std::make_shared<WindowScript>();
  ScriptedAsrManager manager(configWith(4), script);
  TdtDecoderState state = TdtDecoderState::make(2);
  EXPECT_EQ(asrErrorKind([&] { manager.transcribe(std::vector<float>(4799), state); }),
            ASRError::Kind::invalidAudioData);
  EXPECT_TRUE(script->recorded().empty());
}

// With padding on, 1000 samples are zero-padded to 1280, the next multiple of 1280, so index 1279
// is 0. With padding off, the input is untouched. 239361 stays unpadded even with padding on;
// rounding it up would give 240640, past the 240000-sample window.
TEST(AsrManagerTest, FrameAlignedAudio) {
  auto a = AsrManager::frameAlignedAudio(std::vector<float>(1000, 1.0f), true);
  EXPECT_EQ(a.first.size(), 1280u);
  EXPECT_EQ(a.second, 1280);
  EXPECT_EQ(a.first[1279], 0.0f);
  auto b = AsrManager::frameAlignedAudio(std::vector<float>(1000, 1.0f), false);
  EXPECT_EQ(b.first.size(), 1000u);
  EXPECT_EQ(b.second, 1000);
  auto c = AsrManager::frameAlignedAudio(std::vector<float>(239361, 1.0f), true);
  EXPECT_EQ(c.first.size(), 239361u);
  EXPECT_EQ(c.second, 239361);
}

// 240001 samples, one past a window, give two chunks. The caller's hidden state and last token are
// unchanged afterwards, so the chunked path does not decode into the passed state.
TEST(AsrManagerTest, LongSamplesAreChunkedWithAProgressSessionAndLeaveTheStateAlone) {
  auto script = std::make_shared<WindowScript>();
  ScriptedAsrManager manager(configWith(1), script);
  TdtDecoderState state = TdtDecoderState::make(2);
  state.hiddenState.setValue(0, 0.5);
  state.lastToken = 42;
  auto stream = manager.transcriptionProgressStream();
  manager.transcribe(std::vector<float>(240001, 0.25f), state);
  EXPECT_EQ(script->recorded().size(), 2u);
  EXPECT_EQ(state.hiddenState.value(0), 0.5);
  EXPECT_EQ(state.lastToken, 42);

  std::vector<double> values;
  while (auto v = stream.next()) values.push_back(*v);
  // The session reports 0 at its start, 238080/240001 after the first chunk (238080 is 186 frames
  // of 1280), and 1 at the end.
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0], 0.0);
  EXPECT_DOUBLE_EQ(values[1], 238080.0 / 240001.0);
  EXPECT_EQ(values[2], 1.0);

  // The next stream is a new session.
  auto next = manager.transcriptionProgressStream();
  // A fresh stream starts a new session that already holds its initial 0.0.
  EXPECT_EQ(next.tryNext(), 0.0);
}

// The scripted window throws on every call. transcribe rethrows it, and the stream opened
// beforehand ends by rethrowing the same error, text included, instead of finishing quietly.
TEST(AsrManagerTest, AFailedLongTranscriptionEndsTheStreamWithItsError) {
  auto script = std::make_shared<WindowScript>();
  script->respond = [](const WindowCall&, std::stop_token) -> AsrManager::InferenceResult {
    throw ASRError::processingFailed("decoder broke");
  };
  ScriptedAsrManager manager(configWith(2), script);
  TdtDecoderState state = TdtDecoderState::make(2);
  auto stream = manager.transcriptionProgressStream();
  EXPECT_EQ(asrErrorKind([&] { manager.transcribe(std::vector<float>(300000, 0.25f), state); }),
            ASRError::Kind::processingFailed);
  try {
    while (stream.next()) {
    }
    ADD_FAILURE() << "the stream ended without the error";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.text(), "decoder broke");
  }
}

// diskBackedFiles gains one entry per file routed to the disk-backed path. Exactly 480000
// estimated samples stay in memory; only values above it stream from disk. The duration matches
// samples divided by rate either way.
TEST(AsrManagerTest, FileRoutingAtTheStreamingThreshold) {
  struct Case {
    size_t samples;
    double rate;
    bool diskBacked;
  };
  // Estimates: 480,000 and 480,001 samples at 16 kHz; 240,001 frames at
  // 8 kHz estimate 480,002.
  const std::vector<Case> cases{{480000, 16000, false}, {480001, 16000, true}, {240001, 8000, true}};
  for (const Case& c : cases) {
    auto script = std::make_shared<WindowScript>();
    ScriptedAsrManager manager(configWith(4), script);
    const auto file = testaudio::writeFile(std::vector<float>(c.samples, 0.1f), 1, c.rate);
    TdtDecoderState state = TdtDecoderState::make(2);
    const ASRResult result = manager.transcribe(file, state);
    EXPECT_EQ(script->diskBackedFiles.size(), c.diskBacked ? 1u : 0u) << c.samples << " at " << c.rate;
    EXPECT_NEAR(result.duration, double(c.samples) / c.rate, 1e-3);
    EXPECT_EQ(streamingFilesLeft(), 0u);
  }
}

// With the third configWith argument false, a file above the 480000 threshold is still converted
// in memory.
TEST(AsrManagerTest, StreamingOffConvertsEveryFileInMemory) {
  auto script = std::make_shared<WindowScript>();
  ScriptedAsrManager manager(configWith(4, 480000, false), script);
  const auto file = testaudio::writeFile(std::vector<float>(480001, 0.1f), 1, 16000);
  TdtDecoderState state = TdtDecoderState::make(2);
  manager.transcribe(file, state);
  EXPECT_TRUE(script->diskBackedFiles.empty());
}

// A zero threshold sends every file down the disk-backed path, however short.
TEST(AsrManagerTest, DiskBackedRoadWithThresholdZero) {
  auto script = std::make_shared<WindowScript>();
  ScriptedAsrManager manager(configWith(4, 0), script);
  TdtDecoderState state = TdtDecoderState::make(2);

  // 0.2 s: disk-backed, too short, and no temporary file is left.
  const auto shortFile = testaudio::writeFile(std::vector<float>(3200, 0.1f), 1, 16000);
  EXPECT_EQ(asrErrorKind([&] { manager.transcribe(shortFile, state); }), ASRError::Kind::invalidAudioData);
  EXPECT_EQ(streamingFilesLeft(), 0u);

  // 10 s: disk-backed and chunk-processed (one chunk), without a progress session.
  auto stream = manager.transcriptionProgressStream();
  (void)stream.next();  // the initial 0.0
  const auto file = testaudio::writeFile(std::vector<float>(160000, 0.1f), 1, 16000);
  const ASRResult result = manager.transcribe(file, state);
  // Two entries: the rejected short file and the 10-second file.
  EXPECT_EQ(script->diskBackedFiles.size(), 2u);
  EXPECT_EQ(script->recorded().size(), 1u);
  EXPECT_DOUBLE_EQ(result.duration, 10.0);
  // No value follows the initial 0.0 and the stream stays open, so the disk-backed run did not
  // drive a progress session.
  EXPECT_FALSE(stream.tryNext().has_value());
  EXPECT_FALSE(stream.isFinished());
  EXPECT_EQ(streamingFilesLeft(), 0u);
}

// Missing or non-audio files fail with platform::SystemError on the in-memory path. The
// disk-backed path is only required to throw some std::exception. No window is recorded and no
// temporary file remains.
TEST(AsrManagerTest, BadFilesFailWithThePlatformErrorAndLeaveNothingBehind) {
  auto script = std::make_shared<WindowScript>();
  ScriptedAsrManager manager(configWith(4), script);
  TdtDecoderState state = TdtDecoderState::make(2);
  const auto missing = testaudio::tempPath("missing", ".wav");
  EXPECT_THROW(manager.transcribe(missing, state), platform::SystemError);
  const auto garbage = testaudio::writeBytes(std::string(5000, 'x'));
  EXPECT_THROW(manager.transcribe(garbage, state), platform::SystemError);
  EXPECT_THROW(manager.transcribeDiskBacked(garbage, state), std::exception);
  EXPECT_TRUE(script->recorded().empty());
  EXPECT_EQ(streamingFilesLeft(), 0u);
}

// cleanup unloads the models, so isAvailable is false, but the vocabulary set beforehand survives.
TEST(AsrManagerTest, CleanupKeepsTheVocabulary) {
  AsrManager manager;
  manager.setVocabulary({{1, "\u2581a"}});
  manager.cleanup();
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_EQ(manager.vocabulary().size(), 1u);
}

}  // namespace
}  // namespace sonavek
