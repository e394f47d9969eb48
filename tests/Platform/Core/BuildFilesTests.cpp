// What the test support finds out about the build at run time, checked
// against what the running process shows of itself.
#include "tests/support/BuildFiles.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

TEST(BuildFiles, PathsAreTakenFromTheTestProgramsFolder) {
  const fs::path folder = fs::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(std::string(testsupport::buildFile("quorrin-x")), (folder / "quorrin-x").string());
  EXPECT_EQ(std::string(testsupport::buildFile("../tools/./Speak/speak")),
            (folder.parent_path() / "tools/Speak/speak").string());
  // The same text each time: callers keep the pointer.
  EXPECT_EQ(testsupport::buildFile("a/b"), testsupport::buildFile("a/b"));
}

TEST(BuildFiles, SanitizedExactlyWhenTheSanitizerRuntimeIsLoaded) {
  const struct {
    const char* runtime;
    bool (*found)();
  } cases[] = {
      {"/libasan.so", testsupport::sanitized},
      {"/libtsan.so", testsupport::threadSanitized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtime);
    std::ifstream maps("/proc/self/maps");
    ASSERT_TRUE(maps);
    bool loaded = false;
    for (std::string line; std::getline(maps, line);) {
      if (line.find(c.runtime) != std::string::npos) loaded = true;
    }
    EXPECT_EQ(c.found(), loaded);
  }
}

}  // namespace
