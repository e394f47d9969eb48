/*
 * Exercises the audio sample sources and the factory that streams an audio file into a temporary
 * raw float file at a target rate. The array, disk-backed and page-releasing sources are all read
 * through copySamples and must clamp reads the same way. The page-releasing wrapper must also
 * leave its file mapping unresident, which is measured through /proc/self/smaps. The factory tests
 * cover conversion to 16 kHz mono compared with AudioConverter, temporary file naming and cleanup,
 * the absence of disk flushes counted through a linker wrap of fdatasync, and debug log lines.
 * They also cover empty and concurrent inputs, plus failures that must report processingFailed and
 * leave no temporary file behind.
 */
#include "Sonavek/Shared/Audio/ArrayAudioSampleSource.hpp"
#include "Sonavek/Shared/Audio/AudioConverter.hpp"
#include "Sonavek/Shared/Audio/AudioSourceFactory.hpp"
#include "Sonavek/Shared/Audio/PageReleasingSampleSource.hpp"
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/MappedFile.hpp"
#include "tests/Sonavek/Shared/Download/LogCapture.hpp"
#include "tests/support/AudioFiles.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

// The test program is linked with --wrap=fdatasync: every flush to disk of
// the libraries under test passes through here and is counted.
namespace {
// Atomic because fdatasync may be called from any thread of the process.
std::atomic<int> flushesToDisk{0};
}
extern "C" int __real_fdatasync(int fd);
// Counts the call, then forwards to the real fdatasync so its effect and result are unchanged.
extern "C" int __wrap_fdatasync(int fd) {
  ++flushesToDisk;
  return __real_fdatasync(fd);
}

using namespace sonavek;
using platform::audio::AudioFileEncoding;
using platform::audio::AudioFileType;
namespace fs = std::filesystem;

namespace {

// Sample i holds the value i, so each copied value names its source position.
std::vector<float> sampleRamp(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return v;
}

/// A disk-backed source over a raw file holding `samples`, made through the
/// factory from a 16 kHz float file, so no conversion changes them.
DiskBackedAudioSampleSource diskSource(const std::vector<float>& samples) {
  const auto path = testaudio::writeFile(samples, 1, 16000);
  // Only the source is kept and the load duration is dropped; callers must call cleanup to remove
  // the raw file.
  return AudioSourceFactory().makeDiskBackedSource(path, 16000).source;
}

/// This process's resident bytes of the mapping that holds `address`, from
/// /proc/self/smaps.
int64_t residentBytesOfMapping(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto where = reinterpret_cast<uintptr_t>(address);
  bool inside = false;
  std::string line;
  while (std::getline(smaps, line)) {
    uintptr_t low = 0, high = 0;
    // A mapping header starts with two hex bounds and has its first ':' after the first space, or
    // no ':' at all. Field lines such as "Rss:" put the colon before the first space. Each header
    // decides whether the fields that follow belong to the mapping at the address.
    if (std::sscanf(line.c_str(), "%lx-%lx ", &low, &high) == 2 && line.find(':') > line.find(' ')) {
      inside = where >= low && where < high;
    } else if (inside && line.rfind("Rss:", 0) == 0) {
      // Rss is given in kB.
      return std::stoll(line.substr(4)) * 1024;
    }
  }
  // Returns -1 when no mapping holds the address or that mapping has no Rss line.
  return -1;
}

}  // namespace

TEST(AudioSampleSourceTest, CopySamplesClampsAtBothEnds) {
  struct Case {
    int64_t offset, count;
    std::vector<float> expected;  // the first 10 destination slots afterwards
  };
  const float u = -99;  // untouched
  // Read from a 100-sample ramp: a negative offset starts at sample 0 and still copies the full
  // count, reads stop at sample 100, and an offset at or past the end or a count of zero or less
  // writes nothing.
  const std::vector<Case> cases = {
      {-5, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {95, 10, {95, 96, 97, 98, 99, u, u, u, u, u}},
      {100, 10, {u, u, u, u, u, u, u, u, u, u}},
      {250, 10, {u, u, u, u, u, u, u, u, u, u}},
      {40, 0, {u, u, u, u, u, u, u, u, u, u}},
      {40, -3, {u, u, u, u, u, u, u, u, u, u}},
      {40, 3, {40, 41, 42, u, u, u, u, u, u, u}},
  };
  const ArrayAudioSampleSource array(sampleRamp(100));
  const DiskBackedAudioSampleSource disk = diskSource(sampleRamp(100));
  // The releasing wrapper holds its own shared copy of the disk source; both refer to one raw
  // file, removed once through disk.cleanup.
  const PageReleasingSampleSource releasing(std::make_shared<DiskBackedAudioSampleSource>(disk));
  ASSERT_EQ(disk.sampleCount(), 100);
  ASSERT_EQ(releasing.sampleCount(), 100);
  for (const AudioSampleSource* source : {static_cast<const AudioSampleSource*>(&array),
                                          static_cast<const AudioSampleSource*>(&disk),
                                          static_cast<const AudioSampleSource*>(&releasing)}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(::testing::Message() << "offset " << k.offset << " count " << k.count);
      // 16 guard-filled slots: slot 15 lies past the largest count, so a value there would mean a
      // write beyond the request.
      std::vector<float> dest(16, u);
      source->copySamples(dest.data(), k.offset, k.count);
      EXPECT_EQ(std::vector<float>(dest.begin(), dest.begin() + 10), k.expected);
      EXPECT_EQ(dest[15], u);
    }
  }
  disk.cleanup();

  // An empty array source must leave the destination alone even for a count of 1.
  const ArrayAudioSampleSource empty({});
  float slot = u;
  empty.copySamples(&slot, 0, 1);
  EXPECT_EQ(slot, u);
}

TEST(AudioSampleSourceTest, PageReleasingReadsLeaveTheMappingUnresident) {
  // 4 MB of samples read in overlapping windows: through the plain source
  // the whole mapping becomes resident; through the releasing one nothing
  // stays (neither the partial pages at the edges of each read nor those
  // the kernel maps around a fault), and both read the same values.
  std::vector<float> samples(1 << 20);
  // A smooth, non-constant signal, so equal buffers show that the same positions were read.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(0.001f * static_cast<float>(i));
  const DiskBackedAudioSampleSource disk = diskSource(samples);
  const auto shared = std::make_shared<DiskBackedAudioSampleSource>(disk);
  const PageReleasingSampleSource releasing(shared);
  // Base address of the file mapping, used to find its entry in smaps.
  const void* mapping = disk.mappedData->data();
  // Windows of 160000 samples advanced by 32000 overlap by four fifths, so each page is read
  // several times; the last windows run past the 2^20 samples and are clipped.
  const int64_t window = 160000;
  const int64_t step = 32000;
  std::vector<float> plain(static_cast<size_t>(window)), released(static_cast<size_t>(window));
  // Before any read, under 1 MiB of the 4 MiB mapping is resident.
  ASSERT_LT(residentBytesOfMapping(mapping), 1 << 20);
  for (int64_t start = 0; start < disk.sampleCount(); start += step) {
    releasing.copySamples(released.data(), start, window);
    disk.copySamples(plain.data(), start, window);
    // Both buffers start equal and each read fills the same slots, so slots past the end of
    // clipped reads also match.
    ASSERT_EQ(plain, released) << start;
  }
  // Dropping all pages first makes the next plain pass the one that faults them in.
  disk.mappedData->releasePages(0, disk.mappedData->size());
  for (int64_t start = 0; start < disk.sampleCount(); start += step) disk.copySamples(plain.data(), start, window);
  // Plain reads leave the whole 4 MiB resident, less 8192 bytes of slack.
  EXPECT_GE(residentBytesOfMapping(mapping), static_cast<int64_t>(samples.size() * sizeof(float)) - 8192);
  for (int64_t start = 0; start < disk.sampleCount(); start += step) releasing.copySamples(released.data(), start, window);
  // Releasing reads over the same windows also drop the pages the plain pass made resident,
  // bringing the total under 64 KiB.
  EXPECT_LT(residentBytesOfMapping(mapping), 64 * 1024);
  disk.cleanup();
}

TEST(AudioSourceFactoryTest, StreamsA44kStereoFileInto16kMonoLikeTheInMemoryRoad) {
  // Three seconds plus 123 frames, so the output length is not whole: 132423 × 16000 / 44100 ≈
  // 48044.6 samples.
  const size_t frames = 44100 * 3 + 123;
  const auto data = testaudio::frames(frames, 2, [](size_t i, uint32_t c) {
    // Channel 0 at 0.5 and channel 1 at 0.3, in phase.
    return static_cast<float>((c == 0 ? 0.5 : 0.3) * std::sin(2 * M_PI * 440 * i / 44100.0));
  });
  const auto path = testaudio::writeFile(data, 2, 44100, AudioFileType::flac, AudioFileEncoding::pcm16, ".flac");

  const auto [source, loadDuration] = AudioSourceFactory().makeDiskBackedSource(path, 16000);
  EXPECT_GE(loadDuration, 0.0);
  const std::string name = source.fileURL.filename().string();
  // The name is the 18-character prefix, a 36-character UUID and ".raw".
  ASSERT_EQ(name.size(), 18 + 36 + 4) << name;
  EXPECT_EQ(name.substr(0, 18), "sonavek-streaming-");
  EXPECT_EQ(name.substr(54), ".raw");
  for (size_t i = 18; i < 54; ++i) {
    // Dashes sit at UUID positions 8, 13, 18 and 23; every other character must be a digit or an
    // uppercase hex letter.
    const bool dash = i - 18 == 8 || i - 18 == 13 || i - 18 == 18 || i - 18 == 23;
    EXPECT_TRUE(dash ? name[i] == '-' : std::isdigit(name[i]) || (name[i] >= 'A' && name[i] <= 'F')) << name;
  }
  EXPECT_EQ(source.fileURL.parent_path(), platform::paths::temporaryDirectory());
  // The raw file holds exactly four bytes per sample, the float stride, and nothing else.
  EXPECT_EQ(fs::file_size(source.fileURL), static_cast<uintmax_t>(source.sampleCount()) * 4);
  EXPECT_EQ(source.floatStride, 4);

  const auto inMemory = AudioConverter().resampleAudioFile(path);
  // The count must be within 2 samples of the exact rate ratio and of the in-memory conversion.
  EXPECT_NEAR(static_cast<double>(source.sampleCount()), frames * 16000.0 / 44100, 2);
  EXPECT_NEAR(static_cast<double>(source.sampleCount()), static_cast<double>(inMemory.size()), 2);
  std::vector<float> got(source.sampleCount());
  source.copySamples(got.data(), 0, source.sampleCount());
  // Mono is the average of the two channels: amplitude 0.4 at 440 Hz.
  for (size_t i = 2000; i < got.size() - 2000; i += 97) {
    // Checks every 97th sample with 2000 skipped at each end; 2e-3 covers 16-bit quantisation and
    // resampling error.
    ASSERT_NEAR(got[i], 0.4 * std::sin(2 * M_PI * 440 * i / 16000.0), 2e-3) << i;
    ASSERT_NEAR(got[i], inMemory[i], 2e-3) << i;
  }

  const auto copy = source;  // copies share the file
  source.cleanup();
  // Cleanup through one copy removes the file for every copy.
  EXPECT_FALSE(fs::exists(copy.fileURL));
  copy.cleanup();  // a second time: nothing to report
  // sampleCount stays readable after cleanup.
  EXPECT_EQ(copy.sampleCount(), source.sampleCount());
}

TEST(AudioSourceFactoryTest, TheTemporaryFileIsNotForcedToDisk) {
  // The file lives for one request and is read back through the page cache:
  // a flush would only put a disk write on the request's path.
  const auto path = testaudio::writeFile(std::vector<float>(2 * 44100, 0.25f), 2, 44100);
  // The counter is process-wide, so the test compares the counts before and after rather than an
  // absolute value.
  const int before = flushesToDisk.load();
  auto made = AudioSourceFactory().makeDiskBackedSource(path, 16000);
  EXPECT_EQ(flushesToDisk.load(), before);
  std::vector<float> got(static_cast<size_t>(made.source.sampleCount()));
  // One second of stereo at 44.1 kHz becomes about 16000 mono samples.
  ASSERT_GT(got.size(), 16000u - 2);
  made.source.copySamples(got.data(), 0, made.source.sampleCount());
  EXPECT_NEAR(got[got.size() / 2], 0.25f, 1e-3f);  // written and readable all the same
  made.source.cleanup();

  // The counter does see flushes: the test cannot pass for want of a hook.
  const fs::path flushed = platform::paths::temporaryDirectory() / ("flush-" + platform::uuidString());
  auto file = platform::files::WritableFile::createNew(flushed);
  file.synchronize();
  file.close();
  fs::remove(flushed);
  // synchronize must pass through exactly one fdatasync for the wrap to count it.
  EXPECT_EQ(flushesToDisk.load(), before + 1);
}

TEST(AudioSourceFactoryTest, DebugLinesNameTheFormatsSizeAndCount) {
  // 4410 stereo frames, a tenth of a second.
  const auto path = testaudio::writeFile(std::vector<float>(2 * 4410, 0.1f), 2, 44100);
  sonavek::testkit::LogCapture log;
  const auto made = AudioSourceFactory().makeDiskBackedSource(path, 16000);
  // Cleaning up first shows that the sample count survives removal of the file.
  made.source.cleanup();
  const int64_t n = made.source.sampleCount();
  // Exactly these three debug lines, in this order; the size line is four bytes per sample.
  EXPECT_EQ(log.messages("AudioSourceFactory", platform::system::LogType::debug),
            (std::vector<std::string>{"Streaming conversion 44100.0Hz×2ch → 16000.0Hz×1ch",
                                      "Streaming audio temp file size=" + std::to_string(4 * n) + " bytes",
                                      "Streaming audio total samples=" + std::to_string(n)}));
  EXPECT_TRUE(log.warnings("AudioSourceFactory").empty());
}

TEST(AudioSourceFactoryTest, FileWithoutFramesGivesAnEmptySourceAndEmptyFile) {
  const auto path = testaudio::writeFile({}, 2, 44100);
  const auto source = AudioSourceFactory().makeDiskBackedSource(path, 16000).source;
  EXPECT_EQ(source.sampleCount(), 0);
  // Even with no frames the raw file is created empty and still needs cleanup.
  EXPECT_TRUE(fs::exists(source.fileURL));
  EXPECT_EQ(fs::file_size(source.fileURL), 0u);
  float slot = 7;
  // Copying from an empty source writes nothing.
  source.copySamples(&slot, 0, 1);
  EXPECT_EQ(slot, 7);
  source.cleanup();
}

TEST(AudioSourceFactoryTest, ConcurrentCallsWriteSeparateFiles) {
  const auto path = testaudio::writeFile(testaudio::sine(48000, 1, 48000, 200, 0.5), 1, 48000);
  // Held in optional so each thread can assign its result and the test can confirm both finished
  // with a source.
  std::optional<DiskBackedAudioSampleSource> a, b;
  std::thread t1([&] { a = AudioSourceFactory().makeDiskBackedSource(path, 16000).source; });
  std::thread t2([&] { b = AudioSourceFactory().makeDiskBackedSource(path, 16000).source; });
  t1.join();
  t2.join();
  ASSERT_TRUE(a && b);
  // Each call writes its own file, so two calls on the same input never share a temporary file.
  EXPECT_NE(a->fileURL, b->fileURL);
  EXPECT_EQ(a->sampleCount(), b->sampleCount());
  a->cleanup();
  b->cleanup();
}

TEST(AudioSourceFactoryTest, FailuresAreProcessingFailedAndLeaveNoTemporaryFile) {
  // A FLAC file cut in the middle of its audio fails while being read.
  const auto flac = testaudio::writeFile(testaudio::sine(44100 * 2, 2, 44100, 300, 0.5), 2, 44100, AudioFileType::flac,
                                         AudioFileEncoding::pcm16, ".flac");
  // Halving the file keeps its start but cuts the audio, so decoding begins and then fails.
  fs::resize_file(flac, fs::file_size(flac) / 2);

  struct Case {
    const char* name;
    fs::path path;
    std::string messageStart;
  };
  const auto missing = testaudio::tempPath("missing", ".wav");
  // Only the missing and cut files have their path checked inside the prefix; the cut file's error
  // is wrapped in "Failed while reading audio".
  const std::vector<Case> cases = {
      {"missing", missing, "Processing failed: The file “" + missing.string() + "”"},
      {"zero length", testaudio::writeBytes(""), "Processing failed: The file “"},
      {"unknown format", testaudio::writeBytes("plain words, no audio"), "Processing failed: The file “"},
      {"cut mid-stream", flac, "Processing failed: Failed while reading audio: The file “" + flac.string() + "”"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    try {
      (void)AudioSourceFactory().makeDiskBackedSource(k.path, 16000);
      ADD_FAILURE() << "no error";
    } catch (const AudioSourceError& e) {
      // rfind at position 0 returns 0 only when the message starts with messageStart.
      EXPECT_EQ(e.message().rfind(k.messageStart, 0), 0u) << e.message();
      EXPECT_EQ(e.caseName(), "processingFailed");
      // Every message also names the input path, including the generated zero-length and
      // unknown-format files.
      EXPECT_NE(e.message().find(k.path.string()), std::string::npos);
    }
    // No sonavek-streaming- file may remain after any failure, including the cut file that fails
    // part way through reading.
    EXPECT_TRUE(testaudio::tempFilesStartingWith("sonavek-streaming-").empty());
  }
}

TEST(AudioSourceFactoryTest, AudioThatCannotFitInTheFreeSpaceFailsBeforeAnythingIsWritten) {
  // 4 TiB of declared 16-bit samples, stored sparse: 8 TiB once converted
  // to floats, more than any test machine has free. Without the check the
  // conversion would fill the disk.
  const auto huge = testaudio::sparseW64(16000, uint64_t{4} << 40);
  const auto space = fs::space(platform::paths::temporaryDirectory());
  // Free space must be below the 8 TiB the conversion would need, or the space check would not be
  // reached.
  ASSERT_LT(space.available, uint64_t{8} << 40) << "the test needs a disk with less than 8 TiB free";
  try {
    (void)AudioSourceFactory().makeDiskBackedSource(huge, 16000);
    ADD_FAILURE() << "no error";
  } catch (const AudioSourceError& e) {
    EXPECT_EQ(e.caseName(), "processingFailed");
    EXPECT_NE(e.message().find("Not enough free space"), std::string::npos) << e.message();
  }
  // The request is rejected before any temporary file is created.
  EXPECT_TRUE(testaudio::tempFilesStartingWith("sonavek-streaming-").empty());
  fs::remove(huge);
}

TEST(AudioSourceErrorTest, MessageAndDiagnosticForm) {
  const auto e = AudioSourceError::processingFailed("Missing channel data during conversion");
  // message() prefixes the case's readable name to the detail, while description() gives the case
  // name with the detail quoted.
  EXPECT_EQ(e.message(), "Processing failed: Missing channel data during conversion");
  EXPECT_EQ(e.description(), "processingFailed(\"Missing channel data during conversion\")");
}
