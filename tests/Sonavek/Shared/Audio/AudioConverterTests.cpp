/*
 * Tests how AudioConverter turns files, PCM buffers, sample lists and sample buffers into mono
 * floats, by default at 16 kHz. Alongside it the file tests AudioWAV's 16-bit WAV encoding and the
 * texts of AudioConverterError. Tone fidelity is measured by correlation against a cosine and
 * sine. The streaming file road is compared bit for bit with downmixing the whole file and
 * resampling it at once. Peak memory is read from /proc. Other tests cover channel averaging, the
 * debug log lines, and the error kinds for oversized, malformed, unreadable or non-finite input.
 * Small helpers build buffers and read little-endian header fields.
 */
#include "Sonavek/Shared/Audio/AudioConverter.hpp"
#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/Shared/Audio/AudioSourceFactory.hpp"
#include "Sonavek/Shared/Audio/AudioWAV.hpp"
#include "Platform/Core/NumberText.hpp"
#include "tests/Sonavek/Shared/Download/LogCapture.hpp"
#include "tests/support/AudioFiles.hpp"
#include "tests/support/ZeroSamples.hpp"
#include "tests/support/BuildFiles.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>

using namespace sonavek;
using platform::audio::AudioFileEncoding;
using platform::audio::AudioFileType;
using platform::audio::AudioFormat;
using platform::audio::PCMBuffer;
using platform::audio::SampleBuffer;
using platform::audio::SampleType;
using testaudio::ZeroSamples;

namespace {

/// Amplitude and phase of frequency `hz` in `x`, by correlation over whole periods.
std::pair<double, double> toneAt(const std::vector<float>& x, size_t from, size_t count, double rate, double hz) {
  // re and im are the sums of x·cos and x·sin. Over whole periods 2·hypot/count is the amplitude,
  // and atan2 gives the phase of x ≈ A·cos(ωi − φ). A 1 kHz tone at 16 kHz has 16 samples a
  // period, so windows of 16000 and 8000 samples hold whole periods.
  double re = 0, im = 0;
  for (size_t i = from; i < from + count; ++i) {
    // The absolute sample index is used, so the phases of different windows share sample 0 as
    // their reference and can be compared directly.
    re += x[i] * std::cos(2 * M_PI * hz * i / rate);
    im += x[i] * std::sin(2 * M_PI * hz * i / rate);
  }
  return {2 * std::hypot(re, im) / count, std::atan2(im, re)};
}

PCMBuffer buffer(const AudioFormat& format, const std::vector<std::vector<float>>& channels) {
  // Frame length and capacity come from channel 0, and every channel is written at i·stride. The
  // same helper therefore fills interleaved and non-interleaved layouts.
  PCMBuffer b(format, static_cast<uint32_t>(channels[0].size()));
  b.setFrameLength(static_cast<uint32_t>(channels[0].size()));
  for (uint32_t c = 0; c < channels.size(); ++c)
    for (size_t i = 0; i < channels[c].size(); ++i) b.floatChannelData(c)[i * b.stride()] = channels[c][i];
  return b;
}

uint32_t u32(const std::vector<uint8_t>& d, size_t at) {
  // The fourth byte is widened to uint32_t before the 24-bit shift, so a set top bit lands in an
  // unsigned value rather than a promoted int.
  return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | uint32_t(d[at + 3]) << 24;
}
int16_t s16(const std::vector<uint8_t>& d, size_t at) { return static_cast<int16_t>(d[at] | d[at + 1] << 8); }

}  // namespace

TEST(AudioConverterTest, StereoSineAt48kHzBecomes16kHzMonoWithItsFrequencyAndAmplitude) {
  const double hz = 1000, amplitude = 0.6;
  // Two seconds at 48 kHz are 96000 frames, so about 32000 samples are expected at 16 kHz.
  const size_t frames = 48000 * 2;
  const auto path = testaudio::writeFile(testaudio::sine(frames, 2, 48000, hz, amplitude), 2, 48000);
  const auto out = AudioConverter().resampleAudioFile(path);
  EXPECT_NEAR(static_cast<double>(out.size()), frames / 3.0, 2);

  // Away from the edges, the tone is the same: amplitude within 0.1 %, no
  // other content above −60 dB, and its phase does not drift (the frequency
  // holds exactly).
  const size_t window = 16000;
  // The first window skips 4000 samples of edge and spans 4000–20000. The second spans
  // 20000–28000, which still ends before the roughly 32000 output samples run out.
  const auto [a1, p1] = toneAt(out, 4000, window, 16000, hz);
  const auto [a2, p2] = toneAt(out, 4000 + window, window - 8000, 16000, hz);
  EXPECT_NEAR(a1, amplitude, amplitude * 1e-3);
  EXPECT_NEAR(a2, amplitude, amplitude * 1e-3);
  // remainder wraps the phase difference into ±π, so a difference near 2π still counts as no
  // drift.
  EXPECT_NEAR(std::remainder(p1 - p2, 2 * M_PI), 0.0, 1e-3);
  double residual = 0;
  for (size_t i = 4000; i < 4000 + window; ++i) {
    const double fit = a1 * std::cos(2 * M_PI * hz * i / 16000.0 - p1);
    residual += (out[i] - fit) * (out[i] - fit);
  }
  // An RMS residual below 0.1 % of the amplitude puts everything besides the tone below −60 dB.
  EXPECT_LT(std::sqrt(residual / window), amplitude * 1e-3);
}

TEST(AudioConverterTest, FilesAreTheWholeMonoListResampledAtOnceBitForBit) {
  // The file road streams: each chunk of about a second is made mono and
  // fed to one resampler. Its result must be exactly that of making the
  // whole file mono and resampling that list in one go.
  struct Case {
    double rate;
    uint32_t channels;
    size_t frames;
    AudioFileEncoding encoding;
  };
  // Frame counts are deliberately off whole seconds (+777, +1, +3, even 10 frames), so the last
  // streamed chunk is partial. The cases cover 16-bit, 24-bit and float encodings at rates from 8
  // to 96 kHz.
  const Case cases[] = {
      {44100, 2, 44100 * 3 + 777, AudioFileEncoding::pcm16}, {48000, 1, 48000 * 2 + 1, AudioFileEncoding::float32},
      {22050, 2, 22050 + 22049, AudioFileEncoding::pcm24},   {8000, 1, 4096 * 3 + 5, AudioFileEncoding::pcm16},
      {96000, 2, 96000 / 2, AudioFileEncoding::float32},     {16000, 2, 16000 * 2 + 3, AudioFileEncoding::pcm16},
      {44100, 1, 10, AudioFileEncoding::pcm16},
  };
  uint32_t seed = 7;
  for (const Case& c : cases) {
    const auto data = testaudio::frames(c.frames, c.channels, [&](size_t i, uint32_t ch) {
      // A linear congruential step with a seed shared across cases makes the noise repeatable. The
      // top 24 bits scaled to [0, 1) minus 0.5 give noise in [−0.5, 0.5), of which a tenth is
      // added.
      seed = seed * 1664525u + 1013904223u;
      const double noise = (seed >> 8) / double(1 << 24) - 0.5;
      return static_cast<float>((ch == 0 ? 0.5 : -0.3) * std::sin(2 * M_PI * 440 * i / c.rate) + 0.1 * noise);
    });
    const auto path = testaudio::writeFile(data, c.channels, c.rate, AudioFileType::wav, c.encoding);
    const std::string label = std::to_string(c.rate) + " Hz x" + std::to_string(c.channels);

    platform::audio::AudioFileReader reader(path);
    PCMBuffer whole(reader.processingFormat(), static_cast<uint32_t>(reader.length()));
    reader.read(whole, static_cast<uint32_t>(reader.length()));
    // A converter whose target is the file's own rate only downmixes, which the size check against
    // c.frames confirms.
    const std::vector<float> mono = AudioConverter(c.rate).resampleBuffer(whole);
    ASSERT_EQ(mono.size(), c.frames) << label;
    const std::vector<float> want = AudioConverter().resample(mono, c.rate);

    const std::vector<float> got = AudioConverter().resampleAudioFile(path);
    ASSERT_EQ(got.size(), want.size()) << label;
    // memcmp compares bit patterns, so even differences that operator== would hide, such as −0
    // against +0, fail the test.
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << label;
  }
}

TEST(AudioConverterTest, AFileIsConvertedInLittleMoreMemoryThanItsResult) {
  // 30 s of 44.1 kHz stereo, the longest file the in-memory road takes: the
  // result is 1.8 MiB of 16 kHz floats. Beside it the conversion needs its
  // chunk buffers and the resampler's tables (about 2 MiB whatever the
  // length); holding the whole file's mono list, or a copy of it, would take
  // 5 MiB each.
  if (testsupport::sanitized()) GTEST_SKIP() << "the address sanitizer keeps freed blocks in quarantine, so the peak counts them";
  if (testsupport::threadSanitized()) GTEST_SKIP() << "the thread sanitizer's shadow of each block touched counts in the peak";
  // /proc/self/clear_refs exists only on Linux, so elsewhere the test is skipped. Writing "5" to
  // it resets the VmHWM peak.
  std::ofstream clear("/proc/self/clear_refs");
  if (!clear) GTEST_SKIP() << "the peak resident memory cannot be reset here";
  const auto path = testaudio::writeFile(testaudio::sine(44100 * 30, 2, 44100, 440, 0.5), 2, 44100,
                                         AudioFileType::wav, AudioFileEncoding::pcm16);
  // Finds the line starting with key in /proc/self/status and parses the kB number after it. stol
  // skips the padding and stops at " kB", and a missing key gives −1.
  const auto statusKiB = [](const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return -1L;
  };
  clear << "5" << std::flush;  // the high-water mark starts again from here
  const long before = statusKiB("VmRSS:");
  const std::vector<float> out = AudioConverter().resampleAudioFile(path);
  // Growth is measured as the peak reached during conversion minus the resident size just before
  // it.
  const long added = statusKiB("VmHWM:") - before;
  ASSERT_NEAR(static_cast<double>(out.size()), 16000 * 30, 2);
  const double resultKiB = out.size() * sizeof(float) / 1024.0;
  // 30 s at 16 kHz is 480000 floats, about 1875 KiB. The allowance adds 4096 KiB for chunk buffers
  // and tables.
  EXPECT_LT(added, resultKiB + 4096) << "peak rose by " << added << " KiB for a result of " << resultKiB << " KiB";
}

TEST(AudioConverterTest, FileAlreadyAtTheTargetFormatIsReturnedUnchanged) {
  const auto data = testaudio::frames(5000, 1, [](size_t i, uint32_t) { return std::sin(0.37f * i) * 1.5f; });
  const auto out = AudioConverter().resampleAudioFile(testaudio::writeFile(data, 1, 16000));
  // The sine is scaled by 1.5, so exact equality also shows that this road does no clamping.
  EXPECT_EQ(out, data);  // bit for bit, values above 1 included
}

TEST(AudioConverterTest, ThreeChannelFileIsAveraged) {
  const auto data = testaudio::frames(9000, 3, [](size_t i, uint32_t c) {
    return c == 0 ? 0.9f : c == 1 ? -0.3f : 0.03f * static_cast<float>(i % 10);
  });
  const auto out = AudioConverter().resampleAudioFile(testaudio::writeFile(data, 3, 16000));
  ASSERT_EQ(out.size(), 9000u);
  // Worked example for i = 5: (0.9 − 0.3 + 0.15) / 3 = 0.25.
  for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], (0.9f - 0.3f + 0.03f * (i % 10)) / 3, 1e-6) << i;
}

TEST(AudioConverterTest, FourChannelBufferIsAveragedAndInterpolated) {
  const size_t n = 4800;
  std::vector<std::vector<float>> ch(4, std::vector<float>(n));
  for (size_t i = 0; i < n; ++i) {
    ch[0][i] = float(i);
    ch[1][i] = float(i) + 2;
    ch[2][i] = 1;
    ch[3][i] = -1;
  }
  const auto at48 = buffer(AudioFormat::standard(48000, 4), ch);
  const auto out = AudioConverter().resampleBuffer(at48);
  ASSERT_EQ(out.size(), n / 3);
  // At 48 kHz every third input sample lands exactly on an output position. The four channels sum
  // to 3i + (3i + 2) + 1 − 1, which is divided by 4, so i = 1 gives 2.0.
  for (size_t i = 0; i < out.size(); ++i) ASSERT_FLOAT_EQ(out[i], (3.0f * i + 3.0f * i + 2) / 4) << i;

  // 44.1 kHz: positions fall between samples; every value is interpolated.
  const auto at44 = buffer(AudioFormat::standard(44100, 4), ch);
  const auto out44 = AudioConverter().resampleBuffer(at44);
  // 4800 / 2.75625 ≈ 1741.5, truncated to 1741 output samples.
  ASSERT_EQ(out44.size(), static_cast<size_t>(n / (44100.0 / 16000)));
  for (size_t i = 0; i < out44.size(); ++i) {
    const double pos = 44100.0 / 16000 * i;
    // At fractional position pos the channel average is (2·pos + 2) / 4. Linear interpolation
    // between neighbours reproduces it within 2e-3.
    ASSERT_NEAR(out44[i], (2 * pos + 2) / 4, 2e-3) << i;
  }

  const auto at16 = buffer(AudioFormat::standard(16000, 4), ch);
  const auto same = AudioConverter().resampleBuffer(at16);
  ASSERT_EQ(same.size(), n);
  // At 16 kHz only averaging happens: (100 + 102 + 1 − 1) / 4 = 50.5.
  EXPECT_FLOAT_EQ(same[100], (100.0f + 102.0f) / 4);
}

TEST(AudioConverterTest, BufferConversionsPickTheirRoad) {
  AudioConverter converter;
  // At the target format: copied.
  std::vector<float> v{0.1f, -2.0f, 0.3f};
  EXPECT_EQ(converter.resampleBuffer(buffer(AudioFormat::standard(16000, 1), {v})), v);
  // 16-bit integers at the target rate: through the converter, scaled.
  PCMBuffer ints(AudioFormat{16000, 1, SampleType::int16, false}, 2);
  ints.setFrameLength(2);
  ints.int16ChannelData(0)[0] = 16384;
  ints.int16ChannelData(0)[1] = -32768;
  // The expected values are 16384 / 32768 = 0.5 and −32768 / 32768 = −1.
  EXPECT_EQ(converter.resampleBuffer(ints), (std::vector<float>{0.5f, -1.0f}));
  // Stereo at 32 kHz: half as many frames.
  const auto stereo = converter.resampleBuffer(buffer(AudioFormat::standard(32000, 2),
                                                      {std::vector<float>(3200, 0.5f), std::vector<float>(3200, 0.5f)}));
  EXPECT_NEAR(static_cast<double>(stereo.size()), 1600, 1);
  // A constant input stays 0.5 away from the edges after halving the rate.
  EXPECT_NEAR(stereo[800], 0.5f, 1e-4);
}

TEST(AudioConverterTest, DebugLinesOfBothConversionRoads) {
  sonavek::testkit::LogCapture log;
  const AudioConverter converter(std::nullopt, true);
  const auto stereo = converter.resampleBuffer(buffer(AudioFormat{48000, 2, SampleType::float32, false},
                                                      {std::vector<float>(4800, 0.1f), std::vector<float>(4800, 0.1f)}));
  const auto four = converter.resampleBuffer(
      buffer(AudioFormat{48000, 4, SampleType::float32, false}, std::vector<std::vector<float>>(4, {0, 1, 2})));
  // A zero-frame buffer gives an empty result, and its log line reports the ratio 0/0 as nan.
  const auto none = converter.resampleBuffer(PCMBuffer(AudioFormat::standard(48000, 2), 0));
  EXPECT_TRUE(none.empty());
  // Nothing is logged for a buffer averaged at its own rate.
  (void)converter.resampleBuffer(buffer(AudioFormat{16000, 3, SampleType::float32, false}, {{1}, {2}, {3}}));
  // Nor without the debug flag.
  (void)AudioConverter().resampleBuffer(buffer(AudioFormat{48000, 4, SampleType::float32, false}, {{1}, {2}, {3}, {4}}));

  // Exactly three lines are logged. The stereo buffer takes the converter road and logs its sample
  // counts. The four-channel buffer logs the manual road. The empty buffer logs 0 → 0.
  EXPECT_EQ(log.messages("AudioConverter", platform::system::LogType::debug),
            (std::vector<std::string>{
                "Audio conversion: 4800 samples → " + std::to_string(stereo.size()) + " samples, ratio: " +
                    platform::numtext::shortest(double(stereo.size()) / 4800),
                "Manual resampling: 4 channels → mono, 48000.0Hz → 16000.0Hz",
                "Audio conversion: 0 samples → 0 samples, ratio: nan",
            }));
  // Three frames per channel at 48 kHz become one frame at 16 kHz.
  EXPECT_EQ(four.size(), 1u);
}

TEST(AudioConverterTest, SampleListsAndEmptyInputs) {
  AudioConverter converter;
  const std::vector<float> v{1, 2, 3};
  EXPECT_EQ(converter.resample(v, 16000), v);
  EXPECT_TRUE(converter.resample({}, 44100).empty());
  // 8000 samples at 8 kHz become about 16000 at the default 16 kHz.
  EXPECT_NEAR(static_cast<double>(converter.resample(std::vector<float>(8000, 0.25f), 8000).size()), 16000, 1);
  EXPECT_TRUE(converter.resampleAudioFile(testaudio::writeFile({}, 2, 44100)).empty());
  // A converter built with 8000.0 targets 8 kHz, so 16000 samples at 16 kHz halve to exactly 8000.
  EXPECT_EQ(AudioConverter(8000.0).resample(std::vector<float>(16000, 0.0f), 16000).size(), 8000u);
}

TEST(AudioConverterTest, MoreSamplesThanABufferCountsAreRefusedNotCopiedPastIt) {
  // 2^32 samples exceed by one what a 32-bit frame count can hold. The test is skipped when that
  // much address space cannot be mapped.
  const ZeroSamples zeros(size_t{UINT32_MAX} + 1);
  if (!zeros.mapped()) GTEST_SKIP() << "no address space for 2^32 samples";
  try {
    (void)AudioConverter().resample(zeros.span(), 8000);
    ADD_FAILURE() << "no error";
  } catch (const AudioConverterError& e) {
    EXPECT_EQ(e.kind(), AudioConverterError::Case::failedToCreateBuffer);
  }
}

TEST(AudioConverterTest, BadFilesGiveTheReadersErrorWithThePath) {
  std::string header(44, '\0');
  const auto good = testaudio::writeFile(std::vector<float>(10, 0.1f), 1, 16000, AudioFileType::wav,
                                         AudioFileEncoding::pcm16);
  // The first 44 bytes of a valid WAV are copied, giving a header that announces data which is not
  // there.
  std::ifstream(good, std::ios::binary).read(header.data(), 44);
  // The four paths are a file that does not exist, an empty file, a RIFF-looking file with no
  // valid chunks, and a header alone. Each must fail with a SystemError naming the path.
  for (const auto& path : {testaudio::tempPath("missing", ".wav"), testaudio::writeBytes(""),
                           testaudio::writeBytes("RIFF....not really"), testaudio::writeBytes(header)}) {
    SCOPED_TRACE(path.string());
    try {
      (void)AudioConverter().resampleAudioFile(path);
      ADD_FAILURE() << "no error";
    } catch (const platform::SystemError& e) {
      EXPECT_EQ(e.path(), path.string());
      EXPECT_NE(e.description().find(path.string()), std::string::npos);
    }
  }
}

TEST(AudioConverterTest, SampleBuffers) {
  AudioConverter converter;
  PCMBuffer pcm(AudioFormat{48000, 2, SampleType::float32, true}, 4800);
  pcm.setFrameLength(4800);
  // Index 2·i matches a stride of two, so every frame of both channels holds 0.25.
  for (uint32_t i = 0; i < 4800; ++i) pcm.floatChannelData(0)[2 * i] = pcm.floatChannelData(1)[2 * i] = 0.25f;
  SampleBuffer sb = SampleBuffer::from(pcm);
  const auto out = converter.resampleSampleBuffer(sb);
  EXPECT_NEAR(static_cast<double>(out.size()), 1600, 1);
  EXPECT_NEAR(out[800], 0.25f, 1e-4);

  SampleBuffer empty = sb;
  empty.numSamples = 0;
  empty.data.clear();
  // A sample buffer with no samples yields a PCM buffer of zero frames instead of an error.
  EXPECT_EQ(converter.extractAVAudioPCMBuffer(empty).frameLength(), 0u);

  struct Case {
    const char* name;
    SampleBuffer buffer;
    AudioConverterError::Case expected;
    const char* message;
  };
  // Each variant breaks one thing in a copy of the working buffer. One has no format, one has no
  // stream description, one uses 24-bit integers, and one keeps only 100 bytes of data.
  SampleBuffer noFormat = sb;
  noFormat.formatDescription.reset();
  SampleBuffer noStream = sb;
  noStream.formatDescription->streamDescription.reset();
  SampleBuffer oddWidth = sb;
  oddWidth.formatDescription->streamDescription->bitsPerChannel = 24;
  oddWidth.formatDescription->streamDescription->isFloat = false;
  SampleBuffer shortData = sb;
  shortData.data.resize(100);
  for (const Case& k : std::vector<Case>{
           {"no format", noFormat, AudioConverterError::Case::sampleBufferFormatMissing,
            "Sample buffer is missing a valid audio format description."},
           {"no stream description", noStream, AudioConverterError::Case::sampleBufferFormatMissing,
            "Sample buffer is missing a valid audio format description."},
           {"24-bit", oddWidth, AudioConverterError::Case::failedToCreateSourceFormat,
            "Failed to create a source audio format description for CMSampleBuffer."},
           {"short data", shortData, AudioConverterError::Case::sampleBufferCopyFailed,
            "Failed to copy samples from CMSampleBuffer (status: -12741)"}}) {
    SCOPED_TRACE(k.name);
    try {
      (void)converter.resampleSampleBuffer(k.buffer);
      ADD_FAILURE() << "no error";
    } catch (const AudioConverterError& e) {
      EXPECT_EQ(e.kind(), k.expected);
      EXPECT_EQ(e.message(), k.message);
    }
  }
}

TEST(AudioConverterTest, SampleBufferTooLargeToHoldIsRefused) {
  // 2^31 interleaved channels of 2^31 frames: the byte count passes 64 bits.
  SampleBuffer huge;
  platform::audio::StreamDescription d;
  d.sampleRate = 48000;
  d.channelsPerFrame = 1u << 31;
  d.nonInterleaved = false;
  huge.formatDescription = platform::audio::FormatDescription{d};
  // No data is attached, so the refusal comes from the format and the count alone: 2^31 × 2^31 × 4
  // bytes is 2^64.
  huge.numSamples = int64_t{1} << 31;
  try {
    (void)AudioConverter().resampleSampleBuffer(huge);
    ADD_FAILURE() << "no error";
  } catch (const AudioConverterError& e) {
    EXPECT_EQ(e.kind(), AudioConverterError::Case::failedToCreateBuffer);
  }
}

TEST(AudioConverterErrorTest, MessagesAndDiagnosticForms) {
  const auto unknown = AudioConverterError::conversionFailed(std::nullopt);
  EXPECT_EQ(unknown.message(), "Audio conversion failed: Unknown error");
  // An absent underlying error prints as "nil" in the diagnostic form and as "Unknown error" in
  // the message.
  EXPECT_EQ(unknown.description(), "conversionFailed(nil)");
  const auto known = AudioConverterError::conversionFailed(platform::SystemError("X", 3, "it broke"));
  EXPECT_EQ(known.message(), "Audio conversion failed: it broke");
  EXPECT_EQ(AudioConverterError::sampleBufferCopyFailed(-12731).description(), "sampleBufferCopyFailed(-12731)");
  EXPECT_EQ(AudioConverterError::failedToCreateConverter().message(), "Failed to create audio converter");
  EXPECT_EQ(AudioConverterError::failedToCreateBuffer().description(), "failedToCreateBuffer");
  EXPECT_EQ(AudioConverterError::failedToCreateBuffer().message(), "Failed to create conversion buffer");
}

TEST(AudioWAVTest, EmptyInputIsExactlyTheHeader) {
  const auto d = AudioWAV::data({}, 16000, false);
  ASSERT_EQ(d.size(), 44u);
  EXPECT_EQ(std::string(d.begin(), d.begin() + 4), "RIFF");
  // The checked header fields are a RIFF size of 36 for empty data, a 16-byte fmt chunk, PCM
  // format 1, one channel, a byte rate of 16000 × 2 = 32000, a block align of 2, 16 bits and a
  // data length of 0.
  EXPECT_EQ(u32(d, 4), 36u);
  EXPECT_EQ(std::string(d.begin() + 8, d.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32(d, 16), 16u);
  EXPECT_EQ(s16(d, 20), 1);
  EXPECT_EQ(s16(d, 22), 1);
  EXPECT_EQ(u32(d, 24), 16000u);
  EXPECT_EQ(u32(d, 28), 32000u);
  EXPECT_EQ(s16(d, 32), 2);
  EXPECT_EQ(s16(d, 34), 16);
  EXPECT_EQ(std::string(d.begin() + 36, d.begin() + 40), "data");
  EXPECT_EQ(u32(d, 40), 0u);
}

TEST(AudioWAVTest, SamplesAreClampedScaledAndTruncated) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::pair<float, int16_t>> cases = {
      {1.0f, 32767}, {-1.0f, -32767}, {nan, 32767}, {3.0f, 32767}, {-7.0f, -32767},
      {0.5f, 16383}, {-0.5f, -16383}, {0.0f, 0},    {0.99999f, 32766}};
  std::vector<float> in;
  for (const auto& [x, _] : cases) in.push_back(x);
  const auto d = AudioWAV::data(in, 22050.9, false);
  ASSERT_EQ(d.size(), 44 + 2 * cases.size());
  EXPECT_EQ(u32(d, 4), 36 + 2 * cases.size());
  EXPECT_EQ(u32(d, 24), 22050u);
  // The rate field truncates 22050.9 to 22050, but the byte rate truncates 2 × 22050.9 = 44101.8
  // to 44101, so it comes from the unrounded rate.
  EXPECT_EQ(u32(d, 28), 44101u);
  EXPECT_EQ(u32(d, 40), 2 * cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(s16(d, 44 + 2 * i), cases[i].second) << cases[i].first;
}

TEST(AudioWAVTest, MoreSamplesThanTheLengthFieldsCountAreRefused) {
  // 2^31 samples are 2^32 bytes: the data length no longer fits its field.
  const ZeroSamples zeros(size_t{1} << 31);
  if (!zeros.mapped()) GTEST_SKIP() << "no address space for 2^31 samples";
  try {
    (void)AudioWAV::data(zeros.span(), 16000, false);
    ADD_FAILURE() << "no error";
  } catch (const AudioConverterError& e) {
    EXPECT_EQ(e.kind(), AudioConverterError::Case::failedToCreateBuffer);
  }
}

TEST(AudioWAVTest, NormalizeDividesByThePeak) {
  const auto d = AudioWAV::data(std::vector<float>{0.5f, -0.25f, 0.0f}, 16000, true);
  // The peak is 0.5, so 0.5 → 1.0 → 32767 and −0.25 → −0.5 → −16383.
  EXPECT_EQ(s16(d, 44), 32767);
  EXPECT_EQ(s16(d, 46), -16383);
  const auto silent = AudioWAV::data(std::vector<float>{0.0f, 0.0f}, 16000, true);
  // An all-zero input has a peak of 0 and still writes 0 samples.
  EXPECT_EQ(s16(silent, 44), 0);
}

// A float file holding NaN or an infinity is refused where it is read, on
// every road a file takes into the package: the platform reader names the
// frame, and the converter and the disk-backed source (the roads of the
// recognisers, diarizers and the detector) report it as invalid audio, not
// as samples that would come out as silence, noise or loud speech.
TEST(AudioConverterTest, FilesWithNonFiniteSamplesAreRefusedAsInvalidAudio) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    uint32_t channels;
    double rate;
    // Frames 50000, 70000 and 79999 lie past the first 4096-frame read block.
    size_t frame;  // where the sample stands (in a later read block for the big ones)
    uint32_t channel;
    float value;
  };
  const Case cases[] = {
      {"NaN first", 1, 16000, 0, 0, nan},
      {"+Inf mid-file", 1, 16000, 70000, 0, inf},
      {"-Inf last", 1, 16000, 79999, 0, -inf},
      {"NaN in the right channel at 44.1 kHz", 2, 44100, 50000, 1, nan},
      {"-Inf at 48 kHz", 1, 48000, 20000, 0, -inf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto samples = testaudio::sine(80000, c.channels, c.rate, 440, 0.5);
    // Samples are interleaved, so the value at frame f of channel c sits at index f·channels + c.
    samples[c.frame * c.channels + c.channel] = c.value;
    const auto path = testaudio::writeFile(samples, c.channels, c.rate);

    // The reader: the read that meets the sample fails, naming the frame.
    platform::audio::AudioFileReader reader(path);
    PCMBuffer block(reader.processingFormat(), 4096);
    try {
      while (reader.framePosition() < reader.length()) {
        reader.read(block);
        // Each read must yield frames, so the loop cannot spin without reaching the bad sample.
        ASSERT_GT(block.frameLength(), 0u);
      }
      ADD_FAILURE() << "read every frame";
    } catch (const platform::audio::NonFiniteAudioError& e) {
      // The reported frame is its position in the whole file, not its offset within the current
      // block.
      EXPECT_EQ(e.frame(), static_cast<int64_t>(c.frame));
      EXPECT_EQ(e.code(), platform::filecode::readCorruptFile);
      EXPECT_EQ(e.path(), path.string());
      EXPECT_NE(e.message().find("not a finite number"), std::string::npos) << e.message();
    }

    // The package's two roads from a file.
    const auto expectInvalid = [&](const char* road, const std::function<void()>& read) {
      SCOPED_TRACE(road);
      try {
        read();
        ADD_FAILURE() << "accepted";
      } catch (const ASRError& e) {
        EXPECT_EQ(e.kind(), ASRError::Kind::invalidAudioData);
        EXPECT_EQ(e.description(), "invalidAudioData");
        EXPECT_EQ(e.message().rfind("Invalid audio data provided. ", 0), 0u) << e.message();
        EXPECT_NE(e.message().find(path.string()), std::string::npos) << e.message();
        EXPECT_NE(e.message().find("at frame " + std::to_string(c.frame)), std::string::npos) << e.message();
      }
    };
    expectInvalid("converter", [&] { AudioConverter().resampleAudioFile(path); });
    expectInvalid("disk-backed", [&] { AudioSourceFactory().makeDiskBackedSource(path, 16000); });
    std::filesystem::remove(path);
  }
  // Finite values keep the range they have, however far outside -1…1.
  auto loud = testaudio::sine(16000, 1, 16000, 440, 1e30);
  const auto path = testaudio::writeFile(loud, 1, 16000);
  // A 1e30 sine is finite, so it passes unchanged at 16 kHz mono, showing that only NaN and
  // infinities are refused.
  EXPECT_EQ(AudioConverter().resampleAudioFile(path), loud);
  std::filesystem::remove(path);
}
