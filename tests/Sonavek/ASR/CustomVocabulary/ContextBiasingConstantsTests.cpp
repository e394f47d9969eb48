/*
 * Tests ContextBiasingConstants: how the vocabulary size picks the rescorer's minimum similarity,
 * and how each environment-backed default parses its variable. ScopedEnv sets or unsets one
 * variable for the life of an object and restores the previous state in its destructor, so the
 * cases do not leak into each other. Each parser accepts only an exact, whole value and otherwise
 * returns its fallback; the environment is read again on every call.
 */
#include "Sonavek/ASR/CustomVocabulary/ContextBiasingConstants.hpp"

#include "Platform/Core/Environment.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

using sonavek::ContextBiasingConstants;

namespace {

/// Sets (or unsets) one variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  // saved_ is initialised from name_, which works only because name_ is declared first and so is
  // already moved in.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)), saved_(platform::env::get(name_)) {
    if (value) {
      platform::env::set(name_, *value);
    } else {
      platform::env::unset(name_);
    }
  }
  ~ScopedEnv() {
    if (saved_) {
      platform::env::set(name_, *saved_);
    } else {
      platform::env::unset(name_);
    }
  }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace

// Tiers shown here: sizes up to 10 (including negatives) give 0.50, 11–100 give 0.55, and 101 or
// more give 0.60. cbw stays at 4.5 throughout.
TEST(ContextBiasingConstantsTest, VocabularySizeChoosesTheMinimumSimilarity) {
  struct Case {
    int64_t size;
    float minSimilarity;
  } cases[] = {{-5, 0.50f}, {0, 0.50f}, {1, 0.50f}, {10, 0.50f}, {11, 0.55f}, {100, 0.55f}, {101, 0.60f}, {100000, 0.60f}};
  for (const auto& c : cases) {
    const auto config = ContextBiasingConstants::rescorerConfig(c.size);
    EXPECT_EQ(config.minSimilarity, c.minSimilarity) << c.size;
    EXPECT_EQ(config.cbw, 4.5f) << c.size;
  }
}

// Only an optionally signed run of decimal digits is read. Fractions, surrounding spaces, trailing
// characters, an empty value, a bare sign, or a value too large for int64 all yield the fallback
// 1.
TEST(ContextBiasingConstantsTest, TaperPivotReadsAWholeSignedInteger) {
  struct Case {
    std::optional<std::string> value;
    int64_t expected;
  } cases[] = {
      {std::nullopt, 1}, {"+5", 5},   {"5", 5},   {"-3", -3}, {"0", 0},  {"5.0", 1},
      {"5x", 1},         {"", 1},     {" 5", 1},  {"5 ", 1},  {"+", 1},  {"99999999999999999999", 1},
  };
  for (const auto& c : cases) {
    ScopedEnv env("SONAV_CBW_TAPER_PIVOT", c.value);
    EXPECT_EQ(ContextBiasingConstants::defaultShortTermCbwTaperPivot(), c.expected) << c.value.value_or("(unset)");
  }
}

// The same table runs against three readers with different fallbacks. The whole string must parse
// as a float, exponent form included; a leading or trailing blank or a decimal comma gives the
// fallback.
TEST(ContextBiasingConstantsTest, FloatDefaultsReadTheWholeValueOrFallBack) {
  struct Reader {
    const char* variable;
    std::function<float()> read;
    float fallback;
  } readers[] = {
      {"SONAV_CBW_TAPER_EXP", ContextBiasingConstants::defaultShortTermCbwTaperExponent, 2.0f},
      {"SONAV_SPOTTER_MIN_SIM", ContextBiasingConstants::defaultSpotterRescueMinSimilarity, 0.0f},
      {"SONAV_SPOTTER_MIN_SIM_MULTI", ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity, 0.0f},
  };
  struct Case {
    std::optional<std::string> value;
    std::optional<float> expected;  // absent: the fallback
  } cases[] = {
      {std::nullopt, std::nullopt}, {"1.5", 1.5f},         {" 1.5", std::nullopt}, {"1.5 ", std::nullopt},
      {"\t1.5", std::nullopt},      {"", std::nullopt},    {"1,5", std::nullopt},  {"-0.25", -0.25f},
      {"1.7", 1.7f},                {"abc", std::nullopt}, {"1e-1", 0.1f},
  };
  for (const auto& r : readers) {
    for (const auto& c : cases) {
      ScopedEnv env(r.variable, c.value);
      EXPECT_EQ(r.read(), c.expected.value_or(r.fallback)) << r.variable << "=" << c.value.value_or("(unset)");
    }
  }
}

// yes/on/true/1 and off/0/no/false are recognised in any letter case. Anything else, including "2"
// and the empty string, falls back to true.
TEST(ContextBiasingConstantsTest, RescueSwitchReadsBooleanWordsInAnyCase) {
  struct Case {
    std::optional<std::string> value;
    bool expected;
  } cases[] = {
      {std::nullopt, true}, {"Yes", true}, {"ON", true},  {"true", true},   {"1", true},  {"off", false},
      {"0", false},         {"No", false}, {"FALSE", false}, {"2", true},  {"", true},   {" on", true},
  };
  for (const auto& c : cases) {
    ScopedEnv env("SONAV_SPOTTER_RESCUE", c.value);
    EXPECT_EQ(ContextBiasingConstants::defaultSpotterRescueEnabled(), c.expected) << c.value.value_or("(unset)");
  }
  // " on" falls back to true too; prove the fallback is not a blanket true.
  ScopedEnv env("SONAV_SPOTTER_RESCUE", " off");
  EXPECT_TRUE(ContextBiasingConstants::defaultSpotterRescueEnabled());
}

// The second read sees the value set directly after the first, so nothing is cached. ScopedEnv
// still restores the original value at scope end.
TEST(ContextBiasingConstantsTest, EnvironmentIsReadAfreshEachTime) {
  ScopedEnv first("SONAV_CBW_TAPER_EXP", "3");
  EXPECT_EQ(ContextBiasingConstants::defaultShortTermCbwTaperExponent(), 3.0f);
  platform::env::set("SONAV_CBW_TAPER_EXP", "0.5");
  EXPECT_EQ(ContextBiasingConstants::defaultShortTermCbwTaperExponent(), 0.5f);
}
