/*
 * Tests voice cloning with PocketTTS through a fixture Mimi encoder: turning audio into a
 * frame-major conditioning array, and reading that array out of encoder outputs of different
 * element types and memory layouts. It also covers saving and loading raw voice files and reading
 * WAV files at 24 kHz. Each test runs in its own temporary folder, made in SetUp and removed in
 * TearDown, which also holds the compiled encoder models. Failures are checked through
 * processingText, which expects a processing-failed PocketTTSError and returns its text.
 */
#include "Platform/Core/Environment.hpp"
#include "Platform/DSP/Float16.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsVoiceCloner.hpp"
#include "tests/Sonavek/Shared/Download/LogCapture.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"
#include "tools/FixtureModels/PocketTtsFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

using namespace sonavek;
namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace cl = sonavek::PocketTtsVoiceCloner;

namespace {
namespace clonertest {

// Any other exception type passes through to the test. No exception at all is reported as a
// failure and yields an empty string, so the EXPECT_NE checks against "" fail too.
std::string processingText(const std::function<void()>& body) {
  try {
    body();
  } catch (const PocketTTSError& e) {
    EXPECT_EQ(e.kind(), PocketTTSError::Kind::processingFailed);
    return e.text();
  }
  ADD_FAILURE() << "no PocketTTSError";
  return {};
}

class PocketTtsVoiceClonerTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
  // Each element type compiles into its own subfolder, so the float32 and float16 models of one
  // test do not overwrite each other.
  std::shared_ptr<ml::Model> encoder(ml::ArrayDataType type = ml::ArrayDataType::float32) {
    return ml::Model::load(fixtures::pockettts::mimiEncoderModel(type).writeCompiled(dir / ml::name(type)));
  }
  // A tone whose level steps up every second: frame f of second s peaks at
  // 0.1 x (s + 1).
  static std::vector<float> steppedTone(std::size_t samples) {
    // At 24000 samples per second, n / 24000 is the second a sample falls in. The tone is a 600 Hz
    // sine scaled by that second's level.
    std::vector<float> out(samples);
    for (std::size_t n = 0; n < samples; ++n) {
      const float level = 0.1f * static_cast<float>(n / 24000 + 1);
      out[n] = level * static_cast<float>(std::sin(2 * 3.14159265358979 * 600.0 * static_cast<double>(n) / 24000.0));
    }
    return out;
  }
  // Writes count zero bytes, for voice files whose size alone is under test.
  void writeBytes(const fs::path& file, std::size_t count) {
    std::ofstream out(file, std::ios::binary);
    const std::vector<char> bytes(count, 0);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  fs::path dir = platform::paths::temporaryDirectory() / ("pocket-cloner-" + platform::uuidString());
};

TEST_F(PocketTtsVoiceClonerTest, KeepsTheFramesThatCoverRealAudio) {
  testkit::LogCapture logs;
  const auto model = encoder();
  // One sample under a second is refused, and the message rounds 23999 samples up to 1.0s.
  EXPECT_EQ(processingText([&] { cl::cloneVoice(std::vector<float>(23999, 0.1f), *model); }),
            "Audio too short for voice cloning: 1.0s (minimum 1.0s required)");
  struct Case {
    std::size_t samples;
    int frames;
  };
  // Each expected count is the samples divided by 1920, rounded up: 24000 gives 12.5, so 13, and
  // 100000 gives 53. 240000 gives exactly 125, and 480000 is truncated to 240000 first, so it also
  // gives 125. Each frame holds 1024 values.
  for (const Case c : {Case{24000, 13}, Case{240000, 125}, Case{480000, 125}, Case{100000, 53}}) {
    const auto voice = cl::cloneVoice(steppedTone(c.samples), *model);
    EXPECT_EQ(voice.promptLength, c.frames) << c.samples;
    ASSERT_EQ(voice.audioPrompt.size(), static_cast<std::size_t>(c.frames) * 1024u);
    EXPECT_FALSE(voice.cacheSnapshot);
    // Frame 20 lies in the second second: level 0.2 (when present).
    if (c.frames > 20) {
      // Frame 20 begins at sample 20 x 1920 = 38400, which falls in the second second.
      EXPECT_NEAR(voice.audioPrompt[20 * 1024 + fixtures::pockettts::levelColumn], 0.2f, 1e-3f);
    }
    EXPECT_EQ(voice.audioPrompt[fixtures::pockettts::textColumn], 0.0f);
  }
  // The 240000-sample case logs an encoder input of 240000 samples. The one-second case logs 125
  // encoded frames with 13 kept, so that short input was padded to the same 125-frame length.
  const auto infos = logs.messages("PocketTtsVoiceCloner", platform::system::LogType::info);
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Encoding 240000 samples (20.0s) padded/truncated to 240000"),
            infos.end());
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Encoded to 125 frames, using 13"), infos.end());
}

TEST_F(PocketTtsVoiceClonerTest, HalfAndStridedOutputsGiveTheSameFrameMajorArray) {
  const auto tone = steppedTone(72000);
  const auto wide = cl::cloneVoice(tone, *encoder());
  const auto half = cl::cloneVoice(tone, *encoder(ml::ArrayDataType::float16));
  ASSERT_EQ(wide.audioPrompt.size(), half.audioPrompt.size());
  for (std::size_t i = 0; i < wide.audioPrompt.size(); ++i) {
    std::uint16_t h;
    float back;
    // Rounding each float32 value through half precision must give exactly the float16 model's
    // value.
    platform::dsp::convertFloatToHalf(&wide.audioPrompt[i], &h, 1);
    platform::dsp::convertHalfToFloat(&h, &back, 1);
    ASSERT_EQ(half.audioPrompt[i], back) << i;
  }
  // The same values laid out transposed in memory ([1, F, D] with s1 = 1, s2 = F).
  for (ml::ArrayDataType type : {ml::ArrayDataType::float32, ml::ArrayDataType::float16}) {
    const std::int64_t frames = 4, dim = 6;
    // Strides {F x D, 1, F} make the frame index move fastest, the transpose of the usual layout.
    // Extraction has to follow the strides to place frame f, element e at f x dim + e.
    ml::MultiArray transposed({1, frames, dim}, type, {frames * dim, 1, frames});
    for (std::int64_t f = 0; f < frames; ++f)
      for (std::int64_t e = 0; e < dim; ++e) transposed.setValue(std::vector<int64_t>{0, f, e}, double(f * 10 + e));
    // Only the first 3 of the 4 frames are kept, giving 3 x 6 = 18 values. The cell of frame 1,
    // element 4 was set to 1 x 10 + 4 = 14.
    const auto flat = cl::extractConditioning(transposed, 3, dim);
    ASSERT_EQ(flat.size(), 18u);
    EXPECT_EQ(flat[1 * 6 + 4], 14.0f);
    EXPECT_EQ(flat[2 * 6 + 5], 25.0f);
  }
  // A rank-2 output and an int32 output are each refused with a message.
  ml::MultiArray flatOutput({4, 1024}, ml::ArrayDataType::float32);
  EXPECT_NE(processingText([&] { cl::extractConditioning(flatOutput, 1, 1024); }), "");
  ml::MultiArray ints({1, 2, 1024}, ml::ArrayDataType::int32);
  EXPECT_NE(processingText([&] { cl::extractConditioning(ints, 1, 1024); }), "");
}

TEST_F(PocketTtsVoiceClonerTest, VoiceFilesRoundTripAndBadOnesAreRefused) {
  PocketTtsVoiceData voice;
  voice.promptLength = 3;
  // Values step by 0.5 from -7, so a reordered or shortened load would not compare equal.
  for (int i = 0; i < 3 * 1024; ++i) voice.audioPrompt.push_back(static_cast<float>(i) * 0.5f - 7.0f);
  const fs::path file = dir / "mine.bin";
  cl::saveVoice(voice, file);
  // The file holds the raw 4-byte floats with no header: 3 frames x 1024 x 4 = 12288 bytes.
  EXPECT_EQ(fs::file_size(file), 3u * 4096u);
  EXPECT_EQ(cl::loadVoice(file), voice);

  struct Case {
    std::size_t bytes;
    std::string message;
  };
  // Sizes that are not whole frames are refused, empty included, and so are more than 125 frames.
  for (const auto& c : {Case{0, "Invalid voice file size: 0 bytes (not divisible by embedding dim 1024)"},
                        Case{4, "Invalid voice file size: 4 bytes (not divisible by embedding dim 1024)"},
                        Case{4095, "Invalid voice file size: 4095 bytes (not divisible by embedding dim 1024)"},
                        Case{126 * 4096, "Voice file too large: 126 frames (max 125)"}}) {
    writeBytes(dir / "bad.bin", c.bytes);
    EXPECT_EQ(processingText([&] { cl::loadVoice(dir / "bad.bin"); }), c.message);
  }
  // A 4097-byte file still loads as one frame, so a trailing byte that is short of a whole float
  // does not fail the size check.
  for (std::size_t bytes : {std::size_t{4096}, std::size_t{4097}}) {
    writeBytes(dir / "one.bin", bytes);
    EXPECT_EQ(cl::loadVoice(dir / "one.bin").promptLength, 1);
  }

  // Voices that could not be loaded back are refused and leave the file.
  PocketTtsVoiceData shipped;
  // A voice carrying a cache snapshot, one with a partial last frame and one with 126 frames each
  // fail to save.
  shipped.cacheSnapshot = PocketTtsVoiceCacheSnapshot{};
  PocketTtsVoiceData ragged = voice;
  ragged.audioPrompt.pop_back();
  PocketTtsVoiceData huge;
  huge.audioPrompt.assign(126 * 1024, 0.0f);
  for (const auto* bad : {&shipped, &ragged, &huge}) {
    EXPECT_NE(processingText([&] { cl::saveVoice(*bad, file); }), "");
    // After each refused save, the file still loads as the voice saved first.
    EXPECT_EQ(cl::loadVoice(file), voice);
  }
}

TEST_F(PocketTtsVoiceClonerTest, AudioFilesAreReadAt24kHz) {
  const auto words = fixtures::parakeet::renderWords({"one", "two"});
  fixtures::parakeet::writeWav(dir / "words.wav", words, 16000);
  const auto samples = cl::loadAudio(dir / "words.wav");
  // The 16 kHz file is resampled to 24 kHz, so the sample count grows by 1.5 times, give or take
  // two samples.
  EXPECT_NEAR(static_cast<double>(samples.size()), words.size() * 1.5, 2.0);
  const auto voice = cl::cloneVoice(dir / "words.wav", *encoder());
  // Cloning from a path keeps ceil(samples / 1920) frames, the same rule as for samples in memory.
  EXPECT_EQ(voice.promptLength, static_cast<int>((samples.size() + 1919) / 1920));

  fixtures::parakeet::writeWav(dir / "empty.wav", {}, 16000);
  // Read errors are wrapped: the inner processing error's text follows the "Failed to load audio
  // file: " prefix.
  EXPECT_EQ(processingText([&] { cl::loadAudio(dir / "empty.wav"); }),
            "Failed to load audio file: Processing failed: Audio file contains no samples");
  std::ofstream(dir / "junk.wav") << "not audio";
  // rfind at position 0 checks only that the message starts with the prefix, whatever the
  // decoder's own text says.
  EXPECT_EQ(processingText([&] { cl::loadAudio(dir / "junk.wav"); }).rfind("Failed to load audio file: ", 0), 0u);
}

}  // namespace clonertest
}  // namespace
