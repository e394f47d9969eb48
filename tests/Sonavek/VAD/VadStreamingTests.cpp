/*
 * Runs the fixture model over a rendered recording of three spoken utterances. The tests check
 * streaming events, whole-recording segmentation, and file and buffer input against one another.
 * The stream helper feeds the samples in fixed-size pieces through processStreamingChunk, passing
 * each returned state into the next call, with times on at 4 decimal places. SetUp appends 32000
 * samples (2 s) of silence so that the last utterance closes within the recording.
 */
#include "Sonavek/VAD/VadManager.hpp"

#include "Platform/Audio/PCMBuffer.hpp"
#include "Sonavek/Shared/Audio/AudioConverter.hpp"
#include "tests/Sonavek/VAD/VadModelFixture.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"

#include <gmock/gmock.h>

namespace sonavek {
namespace {

class VadStreamingTest : public testkit::VadModelTest {
 protected:
  void SetUp() override {
    VadModelTest::SetUp();
    rendered = fixtures::vad::renderUtterances({{"one", "two", "three"}, {"four", "five"}, {"yes", "no", "nine", "zero"}},
                                               3);
    rendered.samples.resize(rendered.samples.size() + 32000, 0.0f);  // trailing silence to close the last one
  }

  struct Events {
    std::vector<VadStreamEvent> list;
  };
  Events stream(VadManager& vad, size_t chunk) {
    Events out;
    VadStreamState state = VadManager::makeStreamState();
    const std::span<const float> all(rendered.samples);
    // The last piece is shorter when the length is not a multiple of the chunk size; subspan takes
    // only what is left.
    for (size_t at = 0; at < all.size(); at += chunk) {
      const auto result =
          vad.processStreamingChunk(all.subspan(at, std::min(chunk, all.size() - at)), state, VadSegmentationConfig(),
                                    true, 4);
      state = result.state;
      if (result.event) out.list.push_back(*result.event);
    }
    // The state must count every sample fed, including a short last piece.
    EXPECT_EQ(state.processedSamples, static_cast<int64_t>(all.size()));
    return out;
  }

  fixtures::vad::Utterances rendered;
};

TEST_F(VadStreamingTest, OneStartAndOneEndPerUtteranceAtItsPlaceForEveryChunkSize) {
  auto vad = detector();
  const int64_t pad = 1600;
  // 4096 matches the model's chunk, 5000 is longer and gets cut, and 1000 is shorter and gets
  // extended.
  for (size_t chunk : {size_t{4096}, size_t{5000}, size_t{1000}}) {
    const auto events = stream(*vad, chunk).list;
    // Exactly one start and one end per utterance, in that order, so events 2u and 2u + 1 belong
    // to utterance u.
    ASSERT_EQ(events.size(), 2 * rendered.speech.size()) << chunk;
    const auto n = static_cast<int64_t>(chunk);
    for (size_t u = 0; u < rendered.speech.size(); ++u) {
      const auto [first, last] = rendered.speech[u];
      const VadStreamEvent& start = events[2 * u];
      const VadStreamEvent& end = events[2 * u + 1];
      ASSERT_TRUE(start.isStart()) << chunk << " " << u;
      ASSERT_TRUE(end.isEnd()) << chunk << " " << u;
      // The start lies a pad before the chunk that holds the first burst's onset.
      EXPECT_GT(start.sampleIndex, first - n - pad) << chunk << " " << u;
      EXPECT_LE(start.sampleIndex, first - pad + n) << chunk << " " << u;
      // The end lies a pad after the first chunk that hears nothing of the last burst.
      EXPECT_GE(end.sampleIndex, last + pad) << chunk << " " << u;
      // Up to two chunks of slack past last + 1600 cover the chunk whose context still holds the
      // burst.
      EXPECT_LE(end.sampleIndex, last + pad + 2 * n) << chunk << " " << u;
      ASSERT_TRUE(start.time && end.time);
      // At 4 decimal places, rounding moves a time by at most half of 0.0001 s.
      EXPECT_NEAR(*start.time, static_cast<double>(start.sampleIndex) / 16000.0, 0.00005);
    }
  }
}

TEST_F(VadStreamingTest, SegmentingTheRecordingGivesTheStreamedRanges) {
  auto vad = detector();
  // Processing a whole recording also splits it into 4096-sample chunks, so the sample indices
  // must agree exactly.
  const auto events = stream(*vad, 4096).list;
  const auto segments = vad->segmentSpeech(std::span<const float>(rendered.samples));
  ASSERT_EQ(segments.size(), rendered.speech.size());
  ASSERT_EQ(events.size(), 2 * segments.size());
  for (size_t u = 0; u < segments.size(); ++u) {
    // Segment times are in seconds; multiplying by 16000 and rounding recovers the sample index.
    EXPECT_EQ(std::llround(segments[u].startTime * 16000), events[2 * u].sampleIndex) << u;
    EXPECT_EQ(std::llround(segments[u].endTime * 16000), events[2 * u + 1].sampleIndex) << u;
  }
}

TEST_F(VadStreamingTest, FileBufferAndSamplesGiveTheSameSegments) {
  auto vad = detector();
  const auto wav = dir / "utterances.wav";
  // The same samples, written as a WAV file in the test folder.
  fixtures::parakeet::writeWav(wav, rendered.samples);

  // 48 kHz stereo: the recording resampled, on both channels.
  const auto up = AudioConverter(48000.0).resample(rendered.samples, 16000.0);
  platform::audio::PCMBuffer buffer(platform::audio::AudioFormat::standard(48000.0, 2),
                                    static_cast<uint32_t>(up.size()));
  buffer.setFrameLength(static_cast<uint32_t>(up.size()));
  std::copy(up.begin(), up.end(), buffer.floatChannelData(0));
  std::copy(up.begin(), up.end(), buffer.floatChannelData(1));

  const auto fromSamples = vad->segmentSpeech(std::span<const float>(rendered.samples));
  const auto fileResults = vad->process(wav);
  const auto bufferResults = vad->process(buffer);
  // The lengths come from converting the file and the buffer with AudioConverter, giving
  // segmentSpeech the audio length in samples.
  const auto fileLength = static_cast<int64_t>(AudioConverter().resampleAudioFile(wav).size());
  const auto bufferLength = static_cast<int64_t>(AudioConverter().resampleBuffer(buffer).size());
  // The file comes back with its original length.
  EXPECT_EQ(fileLength, static_cast<int64_t>(rendered.samples.size()));
  const auto fromFile = vad->segmentSpeech(fileResults, fileLength);
  const auto fromBuffer = vad->segmentSpeech(bufferResults, bufferLength);

  ASSERT_EQ(fromSamples.size(), rendered.speech.size());
  ASSERT_EQ(fromFile.size(), fromSamples.size());
  ASSERT_EQ(fromBuffer.size(), fromSamples.size());
  for (size_t i = 0; i < fromSamples.size(); ++i) {
    // Starts must match exactly for both inputs; only the buffer's ends get a tolerance.
    EXPECT_EQ(fromFile[i].startSample(), fromSamples[i].startSample()) << i;
    EXPECT_EQ(fromFile[i].endSample(), fromSamples[i].endSample()) << i;
    EXPECT_EQ(fromBuffer[i].startSample(), fromSamples[i].startSample()) << i;
    // The resampled length may differ by a few samples at the very end only.
    EXPECT_NEAR(fromBuffer[i].endTime, fromSamples[i].endTime, 0.001) << i;
  }
}

}  // namespace
}  // namespace sonavek
