// Settings, updates and errors of the sliding-window recogniser.

#include "Sonavek/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"
#include "Sonavek/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"
#include "Sonavek/ASR/Parakeet/SlidingWindow/SlidingWindowTranscriptionUpdate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonavek {
namespace {

TEST(SlidingWindowAsrConfigTest, PresetsAndConstructors) {
  const auto& d = SlidingWindowAsrConfig::defaultConfig();
  const auto& s = SlidingWindowAsrConfig::streaming();
  // The two presets differ only in the second argument and in the confirmation threshold.
  EXPECT_EQ(d, SlidingWindowAsrConfig(11.0, 2.0, 2.0, 2.0, 10.0, 0.85));
  EXPECT_EQ(s, SlidingWindowAsrConfig(11.0, 1.0, 2.0, 2.0, 10.0, 0.8));
  // Both windows are 2 + 11 + 2 = 15 s, which is 15 × 16000 = 240000 samples.
  EXPECT_EQ(d.windowSamples(), 240000);
  EXPECT_EQ(s.windowSamples(), 240000);
  EXPECT_NO_THROW(d.validate());
  EXPECT_NO_THROW(s.validate());
  const std::vector<std::pair<double, double>> hypothesis{{1.0, 0.5}, {4.0, 1.0}, {0.5, 0.25}, {2.0, 1.0}};
  // The table pins hypothesisChunkSeconds to half the chunk, capped at 1.0 s: 0.5 s gives 0.25 and
  // 4 s gives 1.0.
  for (const auto& [chunk, expected] : hypothesis) {
    const auto c = SlidingWindowAsrConfig::custom(chunk, 0.7);
    EXPECT_EQ(c.hypothesisChunkSeconds, expected) << chunk;
    EXPECT_EQ(c, SlidingWindowAsrConfig(0.7, chunk));
    EXPECT_EQ(c.chunkSeconds, chunk);
    EXPECT_EQ(c.leftContextSeconds, 2.0);
    EXPECT_EQ(c.rightContextSeconds, 2.0);
    EXPECT_EQ(c.minContextForConfirmation, 10.0);
    EXPECT_EQ(c.confirmationThreshold, 0.7);
    // custom leaves the decoder settings unset, so asrConfig() has nothing of its own to apply.
    EXPECT_FALSE(c.tdtConfig);
  }
  // A NaN chunk falls back to a 1.0 s hypothesis chunk rather than propagating NaN.
  EXPECT_EQ(SlidingWindowAsrConfig::custom(std::nan(""), 0.7).hypothesisChunkSeconds, 1.0);
}

TEST(SlidingWindowAsrConfigTest, DerivedValues) {
  SlidingWindowAsrConfig c = SlidingWindowAsrConfig::defaultConfig();
  c.leftContextSeconds = 0.00003;  // 0.48 samples
  // The 0.48-sample left context adds no sample: 11 s × 16000 = 176000 for the chunk plus 2 s ×
  // 16000 = 32000 for the right context.
  EXPECT_EQ(c.windowSamples(), 176000 + 32000);
  EXPECT_EQ(SlidingWindowAsrConfig::defaultConfig().asrConfig(), ASRConfig::defaultConfig());
  TdtConfig tdt = TdtConfig::defaultConfig();
  tdt.maxSymbolsPerStep = 3;
  // applying returns a copy whose tdtConfig is set and carried into asrConfig(), while the other
  // ASR fields keep their defaults.
  const auto applied = SlidingWindowAsrConfig::defaultConfig().applying(tdt);
  EXPECT_EQ(applied.tdtConfig, tdt);
  EXPECT_EQ(applied.asrConfig().tdtConfig, tdt);
  EXPECT_EQ(applied.asrConfig().encoderHiddenSize, 1024);
  EXPECT_EQ(applied.asrConfig().streamingThreshold, 480000);
}

TEST(SlidingWindowAsrConfigTest, ValidateRefusesWindowsTheModelCannotTakeAndDurationsThatBreakTheArithmetic) {
  try {
    // An 11.5 s chunk with 2 s on each side is 15.5 s, which is 248000 samples and over the 240000
    // limit.
    SlidingWindowAsrConfig::custom(11.5, 0.85).validate();
    FAIL();
  } catch (const SlidingWindowAsrError& e) {
    EXPECT_EQ(e.kind(), SlidingWindowAsrError::Kind::invalidConfiguration);
    EXPECT_EQ(e.message(),
              "Invalid configuration: leftContextSeconds + chunkSeconds + rightContextSeconds = 15.5s (248000 samples) "
              "exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)");
  }
  // Negative, NaN, infinite and overflowing durations are refused, as are chunks that are zero or
  // shorter than one sample (0.00005 s × 16000 = 0.8).
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<SlidingWindowAsrConfig> bad{
      SlidingWindowAsrConfig(-1.0, 1.0, 2.0, 2.0, 10.0, 0.85),
      SlidingWindowAsrConfig(11.0, 1.0, -2.0, 2.0, 10.0, 0.85),
      SlidingWindowAsrConfig(11.0, 1.0, 2.0, std::nan(""), 10.0, 0.85),
      SlidingWindowAsrConfig(inf, 1.0, 2.0, 2.0, 10.0, 0.85),
      SlidingWindowAsrConfig(1e300, 1.0, 2.0, 2.0, 10.0, 0.85),
      SlidingWindowAsrConfig(0.00005, 1.0, 2.0, 2.0, 10.0, 0.85),  // under one sample: windows never advance
      SlidingWindowAsrConfig(0.0, 1.0, 2.0, 2.0, 10.0, 0.85),
  };
  for (const auto& c : bad) {
    try {
      c.validate();
      ADD_FAILURE() << "accepted chunk " << c.chunkSeconds << " left " << c.leftContextSeconds;
    } catch (const SlidingWindowAsrError& e) {
      EXPECT_EQ(e.kind(), SlidingWindowAsrError::Kind::invalidConfiguration);
    }
  }
  // 1.6 samples is at least one whole sample, and zero context on either side is allowed.
  EXPECT_NO_THROW(SlidingWindowAsrConfig(0.0001, 1.0, 0.0, 0.0, 10.0, 0.85).validate());  // 1.6 samples
  // The limit is inclusive: a window of exactly 240000 samples passes.
  EXPECT_NO_THROW(SlidingWindowAsrConfig(15.0, 1.0, 0.0, 0.0, 10.0, 0.85).validate());    // exactly 240000
}

TEST(SlidingWindowAsrErrorTest, Descriptions) {
  // The inner error's message is appended after each kind's prefix, as the rows below check.
  const auto inner = std::make_exception_ptr(platform::Error("x", "the disk is gone"));
  const std::vector<std::pair<SlidingWindowAsrError, std::string>> cases{
      {SlidingWindowAsrError::streamAlreadyExists(AudioSource::system), "A stream already exists for source: system"},
      {SlidingWindowAsrError::streamAlreadyExists(AudioSource::microphone),
       "A stream already exists for source: microphone"},
      {SlidingWindowAsrError::audioBufferProcessingFailed(inner), "Audio buffer processing failed: the disk is gone"},
      {SlidingWindowAsrError::audioConversionFailed(inner), "Audio conversion failed: the disk is gone"},
      {SlidingWindowAsrError::modelProcessingFailed(inner), "Model processing failed: the disk is gone"},
      {SlidingWindowAsrError::invalidConfiguration("bad"), "Invalid configuration: bad"},
      {SlidingWindowAsrError::modelsNotLoaded(), "ASR models have not been loaded"},
      {SlidingWindowAsrError::bufferOverflow(), "Audio buffer overflow occurred"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.message(), text);
    // what() returns the same text as message().
    EXPECT_STREQ(error.what(), text.c_str());
  }
  // underlying() hands back the very exception_ptr given at construction, and description() names
  // the kind.
  EXPECT_EQ(SlidingWindowAsrError::modelProcessingFailed(inner).underlying(), inner);
  EXPECT_EQ(SlidingWindowAsrError::modelsNotLoaded().description(), "modelsNotLoaded");
}

TEST(SlidingWindowTranscriptionUpdateTest, TokensAreTheTimingTexts) {
  SlidingWindowTranscriptionUpdate u{"a b", true, 0.9f, {}, {1, 2}, {}};
  // tokens() comes from tokenTimings, not tokenIds, so it is empty while only ids are set.
  EXPECT_TRUE(u.tokens().empty());
  u.tokenTimings = {TokenTiming{"a", 1, 0.0, 0.08, 0.9f}, TokenTiming{"b", 2, 0.48, 0.56, 0.9f}};
  EXPECT_EQ(u.tokens(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace sonavek
