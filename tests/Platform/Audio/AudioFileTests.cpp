#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Core/Error.hpp"
#include "tests/support/AudioFiles.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

using namespace platform::audio;
namespace fs = std::filesystem;

namespace {

std::vector<float> readAll(AudioFileReader& reader, uint32_t chunk = 1000) {
  PCMBuffer buffer(reader.processingFormat(), chunk);
  std::vector<float> out;
  for (;;) {
    reader.read(buffer);
    if (buffer.frameLength() == 0) break;
    for (uint32_t i = 0; i < buffer.frameLength(); ++i)
      for (uint32_t c = 0; c < reader.processingFormat().channelCount; ++c)
        out.push_back(buffer.floatChannelData(c)[i]);
  }
  return out;
}

}  // namespace

TEST(AudioFileReaderTest, ReadsEveryWrittenContainerInTheProcessingFormat) {
  struct Case {
    AudioFileType type;
    AudioFileEncoding encoding;
    const char* extension;
    float tolerance;
  };
  const auto data = testaudio::frames(3000, 2, [](size_t i, uint32_t c) { return c == 0 ? 0.5f : -0.25f * (i % 3); });
  for (const Case& k : {Case{AudioFileType::wav, AudioFileEncoding::float32, ".wav", 0.0f},
                        Case{AudioFileType::wav, AudioFileEncoding::pcm16, ".wav", 1e-4f},
                        Case{AudioFileType::aiff, AudioFileEncoding::pcm24, ".aiff", 1e-6f},
                        Case{AudioFileType::flac, AudioFileEncoding::pcm16, ".flac", 1e-4f}}) {
    SCOPED_TRACE(k.extension);
    const auto path = testaudio::writeFile(data, 2, 22050, k.type, k.encoding, k.extension);
    AudioFileReader reader(path);
    EXPECT_EQ(reader.processingFormat(), AudioFormat::standard(22050, 2));
    EXPECT_EQ(reader.length(), 3000);
    const auto got = readAll(reader, 1024);
    EXPECT_EQ(reader.framePosition(), 3000);
    ASSERT_EQ(got.size(), data.size());
    for (size_t i = 0; i < data.size(); ++i) ASSERT_NEAR(got[i], data[i], k.tolerance) << i;
  }
}

TEST(AudioFileReaderTest, BadFilesGiveFileErrorsCarryingThePath) {
  // A valid WAV whose data was cut off before its first whole frame.
  const auto good = testaudio::writeFile(testaudio::frames(100, 2, [](size_t, uint32_t) { return 0.1f; }), 2, 8000,
                                         AudioFileType::wav, AudioFileEncoding::pcm16);
  std::string header(46, '\0');
  std::ifstream(good, std::ios::binary).read(header.data(), 46);

  struct Case {
    const char* name;
    fs::path path;
    int code;
  };
  const fs::path dir = testaudio::tempPath("a-folder", "");
  fs::create_directories(dir);
  const std::vector<Case> cases = {
      {"missing", testaudio::tempPath("missing", ".wav"), platform::filecode::readNoSuchFile},
      {"zero length", testaudio::writeBytes(""), platform::filecode::readCorruptFile},
      {"unknown format", testaudio::writeBytes("this is plainly not audio at all, just words"),
       platform::filecode::readCorruptFile},
      {"cut after header", testaudio::writeBytes(header.substr(0, 44)), platform::filecode::readCorruptFile},
      {"cut inside first frame", testaudio::writeBytes(header), platform::filecode::readCorruptFile},
      {"cut inside header", testaudio::writeBytes(header.substr(0, 20)), platform::filecode::readCorruptFile},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    try {
      AudioFileReader reader(k.path);
      ADD_FAILURE() << "opened";
    } catch (const platform::SystemError& e) {
      EXPECT_EQ(e.code(), k.code);
      EXPECT_EQ(e.path(), k.path.string());
      EXPECT_NE(e.description().find(k.path.string()), std::string::npos);
      EXPECT_NE(e.message().find(k.path.string()), std::string::npos);
    }
  }
  EXPECT_THROW(AudioFileReader{dir}, platform::SystemError);
}

TEST(AudioFileReaderTest, FileCutInsideItsDataReadsTheFramesPresent) {
  const auto path = testaudio::writeFile(testaudio::frames(1000, 1, [](size_t i, uint32_t) { return (i % 10) / 10.0f; }),
                                         1, 8000, AudioFileType::wav, AudioFileEncoding::pcm16);
  fs::resize_file(path, 44 + 2 * 600);
  AudioFileReader reader(path);
  const auto got = readAll(reader);
  ASSERT_EQ(got.size(), 600u);
  EXPECT_NEAR(got[599], 0.9f, 1e-4);
}

TEST(AudioFileReaderTest, DamagedCompressedDataFailsTheReadInsteadOfEndingEarly) {
  const auto data = testaudio::frames(44100, 2, [](size_t i, uint32_t) { return 0.5f * std::sin(0.01f * i); });
  const auto path = testaudio::writeFile(data, 2, 44100, AudioFileType::flac, AudioFileEncoding::pcm16, ".flac");
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(path) / 2));
    const std::string junk(4096, '\xff');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  AudioFileReader reader(path);
  EXPECT_EQ(reader.length(), 44100);
  try {
    readAll(reader, 4096);
    ADD_FAILURE() << "read to the end";
  } catch (const platform::SystemError& e) {
    EXPECT_EQ(e.code(), platform::filecode::readUnknown);
    EXPECT_EQ(e.path(), path.string());
    EXPECT_LT(reader.framePosition(), 44100);
  }
}

TEST(AudioFileReaderTest, ValidFileWithoutFramesReadsNothing) {
  const auto path = testaudio::writeFile({}, 1, 16000);
  AudioFileReader reader(path);
  EXPECT_EQ(reader.length(), 0);
  EXPECT_TRUE(readAll(reader).empty());
}

TEST(AudioFileWriterTest, UnwritablePlaceGivesFileError) {
  EXPECT_THROW(AudioFileWriter(testaudio::tempPath("no-such-dir", "") / "x.wav", AudioFileType::wav,
                               AudioFileEncoding::pcm16, 16000, 1),
               platform::SystemError);
}
