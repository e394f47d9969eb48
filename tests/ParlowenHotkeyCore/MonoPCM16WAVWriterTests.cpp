/*
 * Exercises two audio pieces: MonoPCM16WAVWriter, which streams 16-bit mono samples into a WAV
 * file whose 44-byte header holds placeholder sizes until close or destruction, and
 * MonoPCM16Downsampler, which mixes a float or int16 buffer to mono and picks samples for a target
 * rate, carrying a fractional read position between buffers in a caller-held cursor. The writer
 * tests read the file back and check header fields at fixed byte offsets.
 */
#include "ParlowenHotkeyCore/MonoPCM16Downsampler.hpp"
#include "ParlowenHotkeyCore/MonoPCM16WAVWriter.hpp"
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <vector>

using namespace parlowen;
namespace fs = std::filesystem;

namespace {

// Reads little-endian values, as WAV stores them; the top byte is widened to uint32_t first so
// shifting it by 24 cannot overflow a signed int.
uint32_t u32At(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t u16At(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
std::string textAt(const std::vector<uint8_t>& b, size_t at) { return std::string(b.begin() + at, b.begin() + at + 4); }

class WAVWriterTest : public ::testing::Test {
 protected:
  fs::path dir = platform::paths::temporaryDirectory() / "wav-writer";
  // Each test starts without the folder, so tests that expect the writer to create folders get no
  // help from an earlier run.
  void SetUp() override { fs::remove_all(dir); }
};

}  // namespace

// 44 header bytes plus three 2-byte samples make 50; the RIFF size leaves out its own 8-byte
// preamble (50 - 8 = 42), the byte rate is 16000 x 2 = 32000, and block align is 2.
TEST_F(WAVWriterTest, ThreeSamplesGiveAFiftyByteFileWithFinalSizes) {
  const auto path = dir / "clip.wav";
  MonoPCM16WAVWriter writer(path, 16000);
  const std::vector<int16_t> samples{1, -2, 32767};
  writer.write(samples);
  writer.close();
  const auto b = platform::files::readBytes(path);
  ASSERT_EQ(b.size(), 50u);
  EXPECT_EQ(textAt(b, 0), "RIFF");
  EXPECT_EQ(u32At(b, 4), 42u);
  EXPECT_EQ(textAt(b, 8), "WAVE");
  EXPECT_EQ(textAt(b, 12), "fmt ");
  EXPECT_EQ(u32At(b, 16), 16u);
  EXPECT_EQ(u16At(b, 20), 1);
  EXPECT_EQ(u16At(b, 22), 1);
  EXPECT_EQ(u32At(b, 24), 16000u);
  EXPECT_EQ(u32At(b, 28), 32000u);
  EXPECT_EQ(u16At(b, 32), 2);
  EXPECT_EQ(u16At(b, 34), 16);
  EXPECT_EQ(textAt(b, 36), "data");
  EXPECT_EQ(u32At(b, 40), 6u);
  EXPECT_EQ(static_cast<int16_t>(u16At(b, 44)), 1);
  EXPECT_EQ(static_cast<int16_t>(u16At(b, 46)), -2);
  EXPECT_EQ(static_cast<int16_t>(u16At(b, 48)), 32767);
}

// Samples reach the file as they are written, but until close the RIFF size stays at the
// empty-clip 36 and the data size stays at 0.
TEST_F(WAVWriterTest, HeaderIsProvisionalUntilClosed) {
  const auto path = dir / "open.wav";
  MonoPCM16WAVWriter writer(path, 16000);
  writer.write(std::vector<int16_t>{5, 6});
  auto b = platform::files::readBytes(path);
  ASSERT_EQ(b.size(), 48u);
  EXPECT_EQ(u32At(b, 4), 36u);
  EXPECT_EQ(u32At(b, 40), 0u);
  writer.close();
  b = platform::files::readBytes(path);
  EXPECT_EQ(u32At(b, 4), 40u);
  EXPECT_EQ(u32At(b, 40), 4u);
}

TEST_F(WAVWriterTest, ClosedRightAfterOpeningLeavesAnEmptyClip) {
  const auto path = dir / "empty.wav";
  MonoPCM16WAVWriter writer(path, 16000);
  writer.close();
  const auto b = platform::files::readBytes(path);
  ASSERT_EQ(b.size(), 44u);
  EXPECT_EQ(u32At(b, 4), 36u);
  EXPECT_EQ(u32At(b, 40), 0u);
}

// Once the writer is closed, further writes and closes are ignored without throwing, and dataBytes
// keeps the single sample's 2 bytes.
TEST_F(WAVWriterTest, SecondCloseAndLaterWritesChangeNothing) {
  const auto path = dir / "twice.wav";
  MonoPCM16WAVWriter writer(path, 8000);
  writer.write(std::vector<int16_t>{7});
  writer.close();
  const auto before = platform::files::readBytes(path);
  EXPECT_NO_THROW(writer.write(std::vector<int16_t>{1, 2, 3}));
  EXPECT_NO_THROW(writer.close());
  EXPECT_EQ(platform::files::readBytes(path), before);
  EXPECT_EQ(writer.dataBytes(), 2u);
}

// Destruction finalises the header as close does: four samples give 8 data bytes and a RIFF size
// of 36 + 8 = 44.
TEST_F(WAVWriterTest, DroppingAnOpenWriterStillFinalisesTheHeader) {
  const auto path = dir / "dropped.wav";
  {
    MonoPCM16WAVWriter writer(path, 16000);
    writer.write(std::vector<int16_t>{1, 2, 3, 4});
  }
  const auto b = platform::files::readBytes(path);
  ASSERT_EQ(b.size(), 52u);
  EXPECT_EQ(u32At(b, 40), 8u);
  EXPECT_EQ(u32At(b, 4), 44u);
}

// x.wav holds 100 bytes at first, so a 44-byte result shows the writer truncates an existing file
// instead of overwriting only its start.
TEST_F(WAVWriterTest, OpeningCreatesMissingFoldersAndReplacesAFile) {
  const auto path = dir / "a" / "b" / "c.wav";
  fs::create_directories(dir);
  platform::files::writeAtomically(dir / "x.wav", std::string(100, 'x'));
  {
    MonoPCM16WAVWriter writer(path, 16000);
    writer.close();
  }
  EXPECT_EQ(fs::file_size(path), 44u);
  MonoPCM16WAVWriter replacing(dir / "x.wav", 16000);
  replacing.close();
  EXPECT_EQ(fs::file_size(dir / "x.wav"), 44u);
}

TEST_F(WAVWriterTest, UnwritablePathIsAnError) {
  fs::create_directories(dir);
  platform::files::writeAtomically(dir / "plain-file", std::string("x"));
  // A folder cannot be made below a plain file.
  EXPECT_THROW(MonoPCM16WAVWriter(dir / "plain-file" / "clip.wav", 16000), platform::SystemError);
  // The path is a folder, not a file.
  fs::create_directories(dir / "folder.wav");
  EXPECT_THROW(MonoPCM16WAVWriter(dir / "folder.wav", 16000), platform::SystemError);
}

// The byte rate is the sample rate x 2 in a 32-bit field: 2147483647 x 2 = 4294967294 still fits,
// while 2147483648 x 2 does not.
TEST_F(WAVWriterTest, SampleRateThatWouldOverflowTheHeaderIsRefused) {
  EXPECT_THROW(MonoPCM16WAVWriter(dir / "fast.wav", 2'147'483'648u), platform::SystemError);
  EXPECT_NO_THROW(MonoPCM16WAVWriter(dir / "ok.wav", 2'147'483'647u));
}

// header is built without a file: 6400 data bytes give a RIFF size of 36 + 6400 = 6436.
TEST(MonoPCM16WAVWriterHeaderTest, HeaderOfTheProbeClip) {
  const auto h = MonoPCM16WAVWriter::header(16000, 6400);
  const std::vector<uint8_t> b(h.begin(), h.end());
  EXPECT_EQ(u32At(b, 4), 6436u);
  EXPECT_EQ(u32At(b, 28), 32000u);
  EXPECT_EQ(u32At(b, 40), 6400u);
}

// MARK: Downsampler

namespace {

using Buffer = MonoPCM16Downsampler::Buffer;

// Passes interleaved floats as a single data pointer, with the frame count found by dividing the
// value count by the channel count.
Buffer floatBuffer(const std::vector<float>& interleaved, uint32_t channels, double rate) {
  Buffer b;
  b.format = Buffer::SampleFormat::float32;
  b.sampleRate = rate;
  b.channelCount = channels;
  b.frameCount = static_cast<uint32_t>(interleaved.size() / channels);
  b.interleaved = true;
  b.channelData = {interleaved.data()};
  return b;
}

}  // namespace

// 48000 / 16000 gives a step of 3 frames, so 4800 frames yield 1600 samples from frames 0, 3, 6
// and so on, each the mean of both channels scaled by 32767 and truncated. The step divides 4800
// evenly, so the cursor ends at 0.
TEST(MonoPCM16DownsamplerTest, StereoFloatAt48kTakesEveryThirdFrameAsTheChannelMean) {
  const uint32_t frames = 4800;
  std::vector<float> left(frames), right(frames);
  for (uint32_t k = 0; k < frames; ++k) {
    left[k] = static_cast<float>(k % 100) / 200.0f;
    right[k] = -static_cast<float>(k % 7) / 20.0f;
  }
  Buffer b;
  b.format = Buffer::SampleFormat::float32;
  b.sampleRate = 48000;
  b.channelCount = 2;
  b.frameCount = frames;
  b.interleaved = false;
  b.channelData = {left.data(), right.data()};
  double cursor = 0;
  const auto out = MonoPCM16Downsampler::samples(b, 16000, cursor);
  ASSERT_EQ(out.size(), 1600u);
  for (size_t i = 0; i < out.size(); ++i) {
    const uint32_t k = static_cast<uint32_t>(3 * i);
    const float mean = (left[k] + right[k]) / 2;
    ASSERT_EQ(out[i], static_cast<int16_t>(std::max(mean, -1.0f) * 32767.0f)) << i;
  }
  EXPECT_EQ(cursor, 0);
}

TEST(MonoPCM16DownsamplerTest, CursorCarriesAFractionalPositionIntoTheNextBuffer) {
  std::vector<float> frames(4096, 0.0f);
  auto b = floatBuffer(frames, 1, 44100);
  double cursor = 0;
  // The step is 44100 / 16000 = 2.75625; positions up to 1486 x 2.75625 = 4095.79 fall inside 4096
  // frames, giving 1487 samples, and the next position, 4098.54375 - 4096, leaves 2.54375.
  EXPECT_EQ(MonoPCM16Downsampler::samples(b, 16000, cursor).size(), 1487u);
  EXPECT_NEAR(cursor, 2.54375, 1e-9);
  // The next buffer's first sample comes from its frame 2.
  std::vector<float> next(16, 0.0f);
  next[2] = 0.5f;
  auto nb = floatBuffer(next, 1, 44100);
  const auto out = MonoPCM16Downsampler::samples(nb, 16000, cursor);
  ASSERT_FALSE(out.empty());
  // The carried position 2.54375 reads frame 2, and 0.5 x 32767 = 16383.5 truncates to 16383.
  EXPECT_EQ(out[0], 16383);
}

TEST(MonoPCM16DownsamplerTest, FullScaleMapsToPlusMinus32767) {
  const std::vector<float> values{0.5f, -0.5f, 1.2f, -1.2f, 1.0f, NAN};
  auto b = floatBuffer(values, 1, 16000);
  double cursor = 0;
  // Values beyond full scale clamp to plus or minus 32767, and NaN comes out as 32767.
  EXPECT_EQ(MonoPCM16Downsampler::samples(b, 16000, cursor),
            (std::vector<int16_t>{16383, -16383, 32767, -32767, 32767, 32767}));
}

TEST(MonoPCM16DownsamplerTest, Int16InterleavedIsScaledBy32768) {
  const std::vector<int16_t> data{16384, -16384, -32768, -32768};
  Buffer b;
  b.format = Buffer::SampleFormat::int16;
  b.sampleRate = 16000;
  b.channelCount = 2;
  b.frameCount = 2;
  b.interleaved = true;
  b.channelData = {data.data()};
  double cursor = 0;
  // Frame 0 averages 16384 and -16384 to 0; in frame 1, -32768 / 32768 = -1, which maps to -32767
  // and not to -32768.
  EXPECT_EQ(MonoPCM16Downsampler::samples(b, 16000, cursor), (std::vector<int16_t>{0, -32767}));
}

TEST(MonoPCM16DownsamplerTest, EmptyOrRatelessBufferGivesNothingAndKeepsTheCursor) {
  std::vector<float> none;
  auto empty = floatBuffer(none, 1, 48000);
  double cursor = 1.25;
  EXPECT_TRUE(MonoPCM16Downsampler::samples(empty, 16000, cursor).empty());
  // With no frames, or with a source rate of 0, nothing comes out and the caller's cursor is left
  // as it was.
  EXPECT_EQ(cursor, 1.25);
  std::vector<float> some(10, 0.1f);
  auto rateless = floatBuffer(some, 1, 0);
  EXPECT_TRUE(MonoPCM16Downsampler::samples(rateless, 16000, cursor).empty());
  EXPECT_EQ(cursor, 1.25);
}

TEST(MonoPCM16DownsamplerTest, OtherSampleFormatsReadAsSilence) {
  std::vector<float> some(4, 0.9f);
  auto b = floatBuffer(some, 1, 16000);
  b.format = Buffer::SampleFormat::other;
  double cursor = 0;
  // One output per frame still comes out, and each is 0.
  EXPECT_EQ(MonoPCM16Downsampler::samples(b, 16000, cursor), (std::vector<int16_t>{0, 0, 0, 0}));
}
