/*
 * Tests for FormatConverter, PCMBuffer and SampleBuffer. convertAll supplies its whole input on
 * the first request and end of stream after that, and collects channel 0 of each output until
 * convert returns anything other than haveData. The tests check channel averaging with
 * integer-to-float conversion, and that block-wise resampling with pauses matches a one-shot
 * conversion. They also check that unusable formats and mismatched buffers are refused, and that
 * size arithmetic which would pass 64 bits is refused rather than wrapped.
 */
#include "Platform/Audio/FormatConverter.hpp"
#include "Platform/Audio/SampleBuffer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <new>

using namespace platform::audio;

namespace {

/// Converts `input` in one go, then drains, as a one-shot caller does.
std::vector<float> convertAll(FormatConverter& converter, const PCMBuffer& input, uint32_t outputFrames) {
  bool given = false;
  // The requested frame count is ignored: the first call hands over all of input, and every later
  // call reports endOfStream.
  const ConverterInputBlock block = [&](uint32_t, ConverterInputStatus& status) -> const PCMBuffer* {
    if (given) {
      status = ConverterInputStatus::endOfStream;
      return nullptr;
    }
    given = true;
    status = ConverterInputStatus::haveData;
    return &input;
  };
  std::vector<float> out;
  for (;;) {
    PCMBuffer output(converter.outputFormat(), outputFrames);
    std::optional<platform::SystemError> error;
    const auto status = converter.convert(output, error, block);
    EXPECT_NE(status, ConverterOutputStatus::error);
    // Only channel 0 is collected, so this helper suits mono output.
    for (uint32_t i = 0; i < output.frameLength(); ++i) out.push_back(sampleAsFloat(output, 0, i));
    if (status != ConverterOutputStatus::haveData) break;
  }
  return out;
}

}  // namespace

TEST(FormatConverterTest, StereoIntegersAreAveragedIntoMonoFloats) {
  const AudioFormat from{8000, 2, SampleType::int16, true};
  PCMBuffer input(from, 4);
  input.setFrameLength(4);
  // Interleaved (left, right) pairs. Averaging after dividing by 32768 gives (0.5+0)/2 = 0.25,
  // (-0.5-0.5)/2 = -0.5, (0.25+0.75)/2 = 0.5, and (0+32767/32768)/2 ≈ 0.49998, which is why the
  // last check is approximate.
  const int16_t values[] = {16384, 0, -16384, -16384, 8192, 24576, 0, 32767};
  std::copy(std::begin(values), std::end(values), input.int16ChannelData(0));
  auto converter = FormatConverter::make(from, AudioFormat::standard(8000, 1));
  ASSERT_TRUE(converter);
  const auto out = convertAll(*converter, input, 16);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_FLOAT_EQ(out[0], 0.25f);
  EXPECT_FLOAT_EQ(out[1], -0.5f);
  EXPECT_FLOAT_EQ(out[2], 0.5f);
  EXPECT_NEAR(out[3], 0.5f, 1e-4);
}

TEST(FormatConverterTest, BlockwiseResamplingMatchesOneShot) {
  const AudioFormat from = AudioFormat::standard(44100, 1);
  const AudioFormat to = AudioFormat::standard(16000, 1);
  const uint32_t n = 44100;
  PCMBuffer whole(from, n);
  whole.setFrameLength(n);
  for (uint32_t i = 0; i < n; ++i) whole.floatChannelData(0)[i] = std::sin(2 * M_PI * 300 * i / 44100.0);

  auto oneShot = FormatConverter::make(from, to);
  const auto expected = convertAll(*oneShot, whole, 100000);
  // One second at 44100 Hz resampled to 16000 Hz gives about 16000 frames.
  EXPECT_NEAR(static_cast<double>(expected.size()), 16000, 1);

  // The same audio fed in blocks of 1000 frames, with a "no data now" pause
  // between blocks, into small output buffers.
  auto blockwise = FormatConverter::make(from, to);
  uint32_t at = 0;
  bool pause = false;
  PCMBuffer block(from, 1000);
  // Alternates 1000-frame blocks with noDataNow replies, then reports endOfStream once all 44100
  // frames are given: 44 full blocks and a final block of 100.
  const ConverterInputBlock input = [&](uint32_t, ConverterInputStatus& status) -> const PCMBuffer* {
    if (at >= n) {
      status = ConverterInputStatus::endOfStream;
      return nullptr;
    }
    if (pause) {
      pause = false;
      status = ConverterInputStatus::noDataNow;
      return nullptr;
    }
    const uint32_t k = std::min<uint32_t>(1000, n - at);
    std::copy_n(whole.floatChannelData(0) + at, k, block.floatChannelData(0));
    block.setFrameLength(k);
    at += k;
    pause = true;
    status = ConverterInputStatus::haveData;
    return &block;
  };
  std::vector<float> got;
  bool sawRanDry = false;
  for (;;) {
    // 777 does not divide 1000, so output buffer boundaries fall mid-block.
    PCMBuffer output(to, 777);
    std::optional<platform::SystemError> error;
    const auto status = blockwise->convert(output, error, input);
    ASSERT_NE(status, ConverterOutputStatus::error);
    // A noDataNow reply must surface as inputRanDry. The loop keeps calling through it and stops
    // only at endOfStream.
    sawRanDry |= status == ConverterOutputStatus::inputRanDry;
    got.insert(got.end(), output.floatChannelData(0), output.floatChannelData(0) + output.frameLength());
    if (status == ConverterOutputStatus::endOfStream) break;
  }
  EXPECT_TRUE(sawRanDry);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], 1e-5) << i;

  // After the end every call reports the end with nothing.
  PCMBuffer output(to, 10);
  std::optional<platform::SystemError> error;
  // After endOfStream, further calls keep reporting it and leave the output empty.
  EXPECT_EQ(blockwise->convert(output, error, input), ConverterOutputStatus::endOfStream);
  EXPECT_EQ(output.frameLength(), 0u);
}

TEST(FormatConverterTest, RejectsUnusableFormatsAndForeignBuffers) {
  // make gives an empty result for a zero sample rate or zero channels.
  EXPECT_FALSE(FormatConverter::make(AudioFormat::standard(0, 1), AudioFormat::standard(16000, 1)));
  EXPECT_FALSE(FormatConverter::make(AudioFormat::standard(16000, 0), AudioFormat::standard(16000, 1)));
  auto converter = FormatConverter::make(AudioFormat::standard(16000, 1), AudioFormat::standard(8000, 1));
  // The output buffer is at 16000 Hz but the converter outputs 8000 Hz. convert must return error
  // and fill in the error.
  PCMBuffer wrongOutput(AudioFormat::standard(16000, 1), 10);
  std::optional<platform::SystemError> error;
  EXPECT_EQ(converter->convert(wrongOutput, error, [](uint32_t, ConverterInputStatus& s) -> const PCMBuffer* {
    s = ConverterInputStatus::endOfStream;
    return nullptr;
  }),
            ConverterOutputStatus::error);
  EXPECT_TRUE(error.has_value());
}

TEST(SampleBufferTest, CopiesPCMDataAndReportsShortData) {
  PCMBuffer pcm(AudioFormat{16000, 2, SampleType::float32, false}, 3);
  pcm.setFrameLength(3);
  for (uint32_t i = 0; i < 3; ++i) {
    pcm.floatChannelData(0)[i] = float(i);
    pcm.floatChannelData(1)[i] = -float(i);
  }
  // The format carried by the sample buffer must round-trip back to the PCM buffer's format.
  SampleBuffer sb = SampleBuffer::from(pcm);
  ASSERT_TRUE(sb.formatDescription->streamDescription);
  const auto format = sb.formatDescription->streamDescription->pcmFormat();
  ASSERT_EQ(format, pcm.format());
  PCMBuffer copy(*format, 3);
  EXPECT_EQ(sb.copyPCMData(0, 3, copy), SampleBuffer::noErr);
  EXPECT_EQ(copy.floatChannelData(1)[2], -2.0f);
  // Dropping 4 bytes, one float32 sample, leaves the data short of 3 frames, so the same copy must
  // now fail.
  sb.data.resize(sb.data.size() - 4);
  EXPECT_NE(sb.copyPCMData(0, 3, copy), SampleBuffer::noErr);
}

TEST(PCMBufferTest, SizesPast64BitsAreRefusedNotWrapped) {
  // Each of these needs exactly 2^64 bytes, which a wrapped product would
  // turn into an empty allocation behind a buffer of 2^31 frames.
  const AudioFormat interleaved{48000, 1u << 31, SampleType::float32, true};
  const AudioFormat separate{48000, 1u << 31, SampleType::float32, false};
  for (const AudioFormat& f : {interleaved, separate}) {
    SCOPED_TRACE(f.description());
    EXPECT_FALSE(PCMBuffer::make(f, 1u << 31).has_value());
    EXPECT_THROW(PCMBuffer(f, 1u << 31), std::bad_alloc);
  }
}

TEST(SampleBufferTest, DeclaredSizesPastTheBytesHeldAreMissingData) {
  SampleBuffer sb;
  sb.formatDescription = FormatDescription{StreamDescription{16000, true, 32, 1, true}};
  PCMBuffer destination(AudioFormat::standard(16000, 1), 16);
  struct Case {
    const char* name;
    int64_t numSamples;
    int64_t offset;
    size_t bytesHeld;
  };
  // With 4-byte frames, 2^62 frames is 2^64 bytes, and INT64_MAX plus 100 frames passes 64 bits.
  // Both must report errorDataMissing rather than copy from the few bytes held.
  for (const Case& k : {Case{"frame count whose byte size wraps to 0", int64_t{1} << 62, 0, 16},
                        Case{"offset whose end passes 64 bits", 100, INT64_MAX, 400}}) {
    SCOPED_TRACE(k.name);
    sb.numSamples = k.numSamples;
    sb.data.assign(k.bytesHeld, 0);
    EXPECT_EQ(sb.copyPCMData(k.offset, 16, destination), SampleBuffer::errorDataMissing);
  }
}
