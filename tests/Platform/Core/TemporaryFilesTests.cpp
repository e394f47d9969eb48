#include "Platform/Core/TemporaryFiles.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace temporary = platform::files::temporary;

fs::path freshTemporaryPath(const std::string& stem) {
  const auto dir = platform::paths::temporaryDirectory() / "temporary-files-tests";
  fs::create_directories(dir);
  return dir / (stem + "-" + platform::uuidString());
}

TEST(TemporaryFiles, AreRememberedUntilRemoved) {
  const size_t before = temporary::count();
  const auto a = freshTemporaryPath("a"), b = freshTemporaryPath("b");
  {
    auto fa = temporary::createNew(a);
    fa.write("x", 1);
    auto fb = temporary::createNew(b);
  }
  EXPECT_EQ(temporary::count(), before + 2);
  EXPECT_THROW(temporary::createNew(a), platform::SystemError) << "never written through an existing file";
  temporary::remove(a);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(temporary::count(), before + 1);
  temporary::remove(b);
  temporary::remove(b);  // twice is harmless
  EXPECT_EQ(temporary::count(), before);
}

TEST(TemporaryFiles, RemoveAllDeletesEveryFileAndRefusesNewOnes) {
  // In a child process: the clean-up is for good.
  const auto a = freshTemporaryPath("last-a"), b = freshTemporaryPath("last-b");
  EXPECT_EXIT(
      {
        temporary::createNew(a).write("x", 1);
        temporary::createNew(b);
        temporary::removeAll();
        bool refused = false;
        try {
          temporary::createNew(freshTemporaryPath("late"));
        } catch (const platform::SystemError&) {
          refused = true;
        }
        _exit(!fs::exists(a) && !fs::exists(b) && refused && temporary::count() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
}

}  // namespace
