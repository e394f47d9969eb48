/*
 * Tests for AudioFileReader and AudioFileWriter. Files written through the test helpers in several
 * containers and encodings are read back in the reader's processing format and compared sample by
 * sample. Damaged, truncated, empty, out-of-range or unreachable files must throw
 * platform::SystemError with a file error code and the file's path. readAll drives the reader by
 * refilling one PCMBuffer until a read yields no frames. The Ogg Vorbis tests build damaged copies
 * of a good file and check that failed opens keep no memory, using the leak sanitizer when it is
 * linked and allocator statistics otherwise.
 */
#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Core/Error.hpp"
#include "tests/support/AudioFiles.hpp"
#include "tests/support/BuildFiles.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cmath>
#include <fstream>
#include <iterator>

// The leak checker's entry point, there when the sanitizer runtime is.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

using namespace platform::audio;
namespace fs = std::filesystem;

namespace {

// Flattens the channels frame by frame (frame 0 channel 0, frame 0 channel 1, ...), which is the
// order the tests compare against the written data.
std::vector<float> readAll(AudioFileReader& reader, uint32_t chunk = 1000) {
  PCMBuffer buffer(reader.processingFormat(), chunk);
  std::vector<float> out;
  for (;;) {
    reader.read(buffer);
    // An empty read is the only way out of the loop: 3000 frames in 1024-frame chunks read as
    // 1024, 1024, 952, then 0.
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
  // Channel 0 is constant 0.5 and channel 1 cycles through 0, -0.25 and -0.5, so every integer
  // encoding below can hold the values within its tolerance.
  const auto data = testaudio::frames(3000, 2, [](size_t i, uint32_t c) { return c == 0 ? 0.5f : -0.25f * (i % 3); });
  // float32 WAV must round-trip exactly (tolerance 0), while the integer encodings only need to
  // come within their quantisation step.
  for (const Case& k : {Case{AudioFileType::wav, AudioFileEncoding::float32, ".wav", 0.0f},
                        Case{AudioFileType::wav, AudioFileEncoding::pcm16, ".wav", 1e-4f},
                        Case{AudioFileType::aiff, AudioFileEncoding::pcm24, ".aiff", 1e-6f},
                        Case{AudioFileType::flac, AudioFileEncoding::pcm16, ".flac", 1e-4f}}) {
    SCOPED_TRACE(k.extension);
    const auto path = testaudio::writeFile(data, 2, 22050, k.type, k.encoding, k.extension);
    AudioFileReader reader(path);
    // Whatever the stored encoding, the reader presents the standard format at the file's rate and
    // channel count.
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
  // The 46 bytes are the 44-byte header plus 2 data bytes, which is half of one 4-byte stereo
  // 16-bit frame.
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
  // Every case must throw, and the path must appear in path(), description() and message(), not
  // only in one of them.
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

// Accepted rates run from 1000 through 768000 inclusive, and each boundary is tested from both
// sides.
TEST(AudioFileReaderTest, SampleRatesOutsideOneKilohertzTo768KilohertzAreNotAudio) {
  // 1 Hz would make an 87 KB file twelve hours of audio once converted.
  struct Case {
    uint32_t rate;
    bool opens;
  };
  for (const Case k : {Case{1, false}, Case{2, false}, Case{999, false}, Case{1000, true}, Case{16000, true},
                       Case{768000, true}, Case{768001, false}, Case{2000000000u, false}}) {
    SCOPED_TRACE(k.rate);
    // Each file holds 4000 frames, so an accepted rate must still report a length of 4000.
    const auto path = testaudio::writeBytes(testaudio::pcm16WavBytes(k.rate, 4000));
    if (k.opens) {
      AudioFileReader reader(path);
      EXPECT_EQ(reader.processingFormat().sampleRate, k.rate);
      EXPECT_EQ(reader.length(), 4000);
      continue;
    }
    try {
      AudioFileReader reader(path);
      ADD_FAILURE() << "opened at " << k.rate << " Hz";
    } catch (const platform::SystemError& e) {
      EXPECT_EQ(e.code(), platform::filecode::readCorruptFile);
      EXPECT_NE(e.message().find("sample rate"), std::string::npos) << e.message();
    }
  }
}

TEST(AudioFileReaderTest, FileCutInsideItsDataReadsTheFramesPresent) {
  const auto path = testaudio::writeFile(testaudio::frames(1000, 1, [](size_t i, uint32_t) { return (i % 10) / 10.0f; }),
                                         1, 8000, AudioFileType::wav, AudioFileEncoding::pcm16);
  // Keeps the 44-byte header plus 600 mono 16-bit frames while the header still declares 1000. The
  // reader must return the 600 present; the last one is 599 % 10 / 10 = 0.9.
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
    // Overwrites 4096 bytes with 0xff from the file's midpoint, leaving the header intact so the
    // length of 44100 is still reported.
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
    // Damage found while reading must throw readUnknown with the path rather than look like a
    // normal early end.
    EXPECT_EQ(e.code(), platform::filecode::readUnknown);
    EXPECT_EQ(e.path(), path.string());
    EXPECT_LT(reader.framePosition(), 44100);
  }
}

TEST(AudioFileReaderTest, ValidFileWithoutFramesReadsNothing) {
  // A file with a header but no frames must open with length 0 and give an empty first read.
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

namespace {

/// Offsets of the Ogg pages ("OggS") of a file's bytes.
std::vector<size_t> oggPageOffsets(const std::string& bytes) {
  std::vector<size_t> out;
  // Searches again from at + 1, so every occurrence is listed, including any that happen to appear
  // inside packet data.
  for (size_t at = bytes.find("OggS"); at != std::string::npos; at = bytes.find("OggS", at + 1)) out.push_back(at);
  return out;
}

/// Damaged copies of a sound Ogg Vorbis file: cut at and around every page of
/// its headers, and with bytes of the header pages overwritten (fixed seed).
std::vector<std::string> damagedOggVorbis(const std::string& good) {
  const auto pages = oggPageOffsets(good);
  // The headers fill the first pages; damage there is what the opening reads.
  const size_t headerEnd = pages.size() > 3 ? pages[3] : good.size();
  std::vector<std::string> out;
  for (size_t page : pages) {
    if (page > headerEnd) break;
    // Cuts at the page start and at several offsets into it. Cuts at 0 or past the end are
    // skipped, so no copy is empty or whole.
    for (size_t cut : {page, page + 1, page + 27, page + 58, page + 200}) {
      if (cut > 0 && cut < good.size()) out.push_back(good.substr(0, cut));
    }
  }
  uint32_t seed = 71;
  // A linear congruential generator with a fixed seed, so the same bytes are damaged on every run.
  const auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int k = 0; k < 60; ++k) {
    std::string bad = good;
    // Overwrites 1 to 4 bytes, each at a position below headerEnd, with the top byte of the next
    // value.
    for (uint32_t n = 1 + next() % 4; n > 0; --n) bad[next() % headerEnd] = static_cast<char>(next() >> 24);
    out.push_back(std::move(bad));
  }
  // A stream whose first page does not say it begins one.
  std::string noStart = good;
  // Byte 5 of an Ogg page is its header-type flags; zeroing it clears the beginning-of-stream
  // flag.
  noStart[5] = 0;
  out.push_back(noStart);
  return out;
}

std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(AudioFileReaderTest, DamagedOggVorbisHeadersFailWithoutKeepingMemory) {
  const auto good = fileBytes(testaudio::writeFile(testaudio::sine(16000, 1, 16000, 440, 0.3), 1, 16000,
                                                   AudioFileType::ogg, AudioFileEncoding::vorbis, ".ogg"));
  std::vector<fs::path> damaged;
  for (const auto& bytes : damagedOggVorbis(good)) damaged.push_back(testaudio::writeBytes(bytes, ".ogg"));
  // 60 random copies plus noStart already make 61, so this mainly checks that the files were
  // written.
  ASSERT_GT(damaged.size(), 60u);
  // Opens and fully reads each file, counting the ones that throw. A damaged file that still opens
  // and reads is not a failure, but every refusal must be in the file domain and carry the path.
  const auto openAll = [&] {
    int refused = 0;
    for (const auto& path : damaged) {
      try {
        AudioFileReader reader(path);
        PCMBuffer buffer(reader.processingFormat(), 4096);
        while (true) {
          reader.read(buffer);
          if (buffer.frameLength() == 0) break;
        }
      } catch (const platform::SystemError& e) {
        EXPECT_EQ(e.domain(), platform::domain::file);
        EXPECT_EQ(e.path(), path.string());
        ++refused;
      }
    }
    return refused;
  };
  // At least 41 of the damaged files must be refused.
  EXPECT_GT(openAll(), 40);
  // Under the sanitizer, one pass is followed by a recoverable leak check, which must find
  // nothing. The weak symbol must resolve to a real function here.
  if (testsupport::sanitized()) {
    ASSERT_NE(&__lsan_do_recoverable_leak_check, nullptr);
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
    return;
  }
  // Each leaking open kept about 6 KB; a hundred rounds over the set would
  // keep megabytes. The allocator's own caches stay well below that.
  const auto inUse = [] {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  // Measured after the first pass, so one-time allocations are already counted. A hundred further
  // passes may add less than 256 KiB (262144 bytes).
  const size_t before = inUse();
  for (int round = 0; round < 100; ++round) openAll();
  EXPECT_LT(inUse(), before + (256u << 10));
}

TEST(AudioFileReaderTest, SoundOggFilesStillOpen) {
  const auto tone = testaudio::sine(16000, 1, 16000, 440, 0.3);
  const auto path = testaudio::writeFile(tone, 1, 16000, AudioFileType::ogg, AudioFileEncoding::vorbis, ".ogg");
  AudioFileReader reader(path);
  EXPECT_EQ(reader.processingFormat(), AudioFormat::standard(16000, 1));
  // Mono, so the flattened sample count equals the frame count of the tone.
  EXPECT_EQ(readAll(reader, 4096).size(), tone.size());
}
