/*
 * Tests the audio-retention policies: parsing the successful-clip limit, choosing which retained
 * clips to prune, deciding when failure audio may be purged, and reading the capture-eval-audio
 * setting. FilesToPruneTests builds a scratch folder of clips with set modification times for each
 * test.
 */
#include "ParlowenHotkeyCore/AudioRetentionPolicies.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace parlowen;
namespace fs = std::filesystem;

namespace {

TEST(AudioRetentionPoliciesTests, NormalizedLimitTable) {
  struct Case {
    std::optional<std::string> text;
    std::int64_t defaultValue, expected;
  };
  // Anything but a positive whole number, after trimming whitespace (newlines included) and an
  // optional plus sign, falls back to the default; 20 digits overflow 64 bits and fall back too. A
  // default below 1 becomes 1.
  const std::vector<Case> cases = {
      {std::nullopt, 200, 200}, {"  ", 200, 200},        {"0", 200, 200},       {"-3", 200, 200},
      {"150a", 200, 200},       {"1.5", 200, 200},       {" \n150\r\n ", 200, 150}, {"+7", 200, 7},
      {"99999999999", 200, 99999999999},                 {"99999999999999999999", 200, 200},
      {std::nullopt, 0, 1},     {"", -5, 1},             {"abc", -5, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? "\"" + *c.text + "\"" : "absent");
    EXPECT_EQ(RetainedAudioPolicy::normalizedLimit(c.text, c.defaultValue), c.expected);
  }
  EXPECT_EQ(RetainedAudioPolicy::defaultMaxSuccessfulHotkeyClips, 200);
}

class FilesToPruneTests : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own folder under TMPDIR, named after the test and emptied first, so
    // leftovers from an earlier run cannot count.
    folder_ = fs::path(std::getenv("TMPDIR")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path clip(const std::string& name, int ageSeconds) {
    const fs::path path = folder_ / name;
    std::ofstream(path) << "RIFF";
    // Ages are offsets from base_, one instant fixed when the fixture is built, so their order
    // does not depend on how long the writes take.
    fs::last_write_time(path, base_ - std::chrono::seconds(ageSeconds));
    return path;
  }

  fs::path folder_;
  fs::file_time_type base_ = fs::file_time_type::clock::now();
};

TEST_F(FilesToPruneTests, KeepsTheNewestAndReturnsTheRestOldestFirst) {
  const auto oldest = clip("c.wav", 300);
  const auto middle = clip("a.WAV", 200);
  clip("b.wav", 100);
  // Sorting is by modification time, so c.wav (300 s) comes first despite its name, and the
  // upper-case .WAV extension still counts.
  EXPECT_EQ(RetainedAudioPolicy::filesToPrune(folder_, 1), (std::vector<fs::path>{oldest, middle}));
  // A limit below 1 still keeps one clip.
  EXPECT_EQ(RetainedAudioPolicy::filesToPrune(folder_, 0), (std::vector<fs::path>{oldest, middle}));
  EXPECT_EQ(RetainedAudioPolicy::filesToPrune(folder_, 2), (std::vector<fs::path>{oldest}));
  EXPECT_TRUE(RetainedAudioPolicy::filesToPrune(folder_, 3).empty());
  EXPECT_TRUE(RetainedAudioPolicy::filesToPrune(folder_, 50).empty());
}

TEST_F(FilesToPruneTests, ListsOnlyVisibleRegularWavFilesAndBreaksTiesByName) {
  const auto b = clip("b.wav", 100);
  const auto a = clip("a.wav", 100);
  clip("new.wav", 1);
  clip(".hidden.wav", 900);
  clip("notes.txt", 900);
  clip("clip.wav.bak", 900);
  fs::create_directories(folder_ / "folder.wav");
  fs::create_symlink(a, folder_ / "link.wav");
  // new.wav is kept as the newest, and the hidden file, the other extensions, the directory and
  // the symlink are ignored; a.wav and b.wav have equal ages and fall back to name order.
  EXPECT_EQ(RetainedAudioPolicy::filesToPrune(folder_, 1), (std::vector<fs::path>{a, b}));
  EXPECT_TRUE(fs::exists(a)) << "listing never deletes";
}

TEST_F(FilesToPruneTests, MissingFolderYieldsNothing) {
  EXPECT_TRUE(RetainedAudioPolicy::filesToPrune(folder_ / "absent", 1).empty());
}

TEST(AudioRetentionPoliciesTests, MayPurgeTable) {
  struct Case {
    std::string runID;
    std::optional<std::string> active;
    bool marked;
    double age, ttl;
    bool expected;
  };
  // A matching active run is never purged. An unmarked folder for another run or no run is
  // purgeable at once. A marked one waits until its age reaches the ttl: 48 passes but 47.9 does
  // not.
  const std::vector<Case> cases = {
      {"r1", "r1", true, 1000, 48, false}, {"r1", "r1", false, 0, 48, false}, {"r1", "r2", false, 0, 48, true},
      {"r1", std::nullopt, false, 0, 48, true}, {"r1", std::nullopt, true, 48, 48, true},
      {"r1", std::nullopt, true, 47.9, 48, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FailureAudioPolicy::mayPurge(c.runID, c.active, c.marked, c.age, c.ttl), c.expected);
  }
  EXPECT_EQ(FailureAudioPolicy::markerName, ".parlowen-failed");
}

TEST(AudioRetentionPoliciesTests, CaptureEvalAudioStoredValueTable) {
  using V = CaptureEvalAudioPolicy::StoredValue;
  struct Case {
    std::optional<V> value;
    bool expected;
  };
  // 2 and 0.5 count as on and zeros as off. Strings are trimmed and matched case-insensitively
  // against yes, on and 1, so "2" and "" are off. Absent and monostate are off.
  const std::vector<Case> cases = {
      {std::nullopt, false},        {V(true), true},         {V(false), false},  {V(std::int64_t{2}), true},
      {V(std::int64_t{0}), false},  {V(0.5), true},          {V(0.0), false},    {V(std::string(" Yes \n")), true},
      {V(std::string("ON")), true}, {V(std::string("1")), true}, {V(std::string("off")), false},
      {V(std::string("2")), false}, {V(std::string("")), false}, {V(std::monostate{}), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(CaptureEvalAudioPolicy::isEnabled(cases[i].value), cases[i].expected);
  }
  EXPECT_FALSE(CaptureEvalAudioPolicy::defaultEnabled);
}

}  // namespace
