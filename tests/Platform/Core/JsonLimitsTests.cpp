/*
 * Tests the checks applied to JSON text before parsing. json::limitViolation bounds size and
 * nesting depth against a json::Limits. json::parse refuses nesting beyond 256 levels as
 * invalidJSON. json::parseFile reads only small regular files and reports other paths through
 * SystemError filecodes. The file test works in its own folder from freshFolder and removes it at
 * the end.
 */
#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/Core/Json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace platform;
namespace fs = std::filesystem;

namespace {

// With the default brackets, nested(4) is "[[[[]]]]", exactly four levels deep.
std::string nested(size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

// The pid and current test name keep runs and tests apart. Removing the folder first clears
// anything left from an earlier run.
fs::path freshFolder() {
  auto dir = fs::temp_directory_path() / ("json-limits-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

}  // namespace

TEST(JsonLimitsTest, DepthAndSizeAreBoundedBeforeParsing) {
  // The cases show the first field bounds length in bytes and the second bounds depth: 1000 spaces
  // fit and 1001 do not, four levels fit and five do not.
  const json::Limits limits{1000, 4};
  struct Case {
    std::string text;
    bool fits;
  } cases[] = {
      {nested(4), true},
      {nested(5), false},
      {"{\"a\":{\"b\":{\"c\":[1]}}}", true},
      {"{\"a\":{\"b\":{\"c\":[[1]]}}}", false},
      // Brackets inside strings, escaped quotes included, are text.
      {"[\"[[[[[[[[\\\"[[[[\"]", true},
      {"[\"\\\\\",[[[[]]]]]", false},
      // Closing more than was opened does not buy depth.
      {"]]]]]]" + nested(4), true},
      {std::string(1000, ' '), true},
      {std::string(1001, ' '), false},
  };
  // limitViolation yields nothing truthy when the text fits, so its negation is compared with
  // fits.
  for (const auto& c : cases) EXPECT_EQ(!json::limitViolation(c.text, limits), c.fits) << c.text.substr(0, 40);
}

TEST(JsonLimitsTest, HostileNestingFailsAsInvalidJSON) {
  // Deep enough to overflow a recursive walker's stack.
  for (const auto& text : {nested(100000), nested(100000, '{', '}'), "{\"a\":" + nested(60000) + "}"}) {
    try {
      (void)json::parse(text);
      FAIL() << "deep nesting was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.caseName(), "invalidJSON");
      EXPECT_NE(e.message().find("nested deeper than 256 levels"), std::string::npos) << e.message();
    }
  }
  EXPECT_EQ(json::parse(nested(256)).size(), 1u);
  // 20u << 20 is 20 MiB of whitespace, which parse must reject with an Error.
  EXPECT_THROW((void)json::parse(std::string(20u << 20, ' ')), Error);
}

TEST(JsonLimitsTest, FilesFromOutsideMustBeSmallRegularFiles) {
  const auto dir = freshFolder();
  const auto fifo = dir / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A sparse file: large on paper, no disk used.
  const auto sparse = dir / "sparse.json";
  {
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // off_t{4} << 30 sets a length of 4 GiB without writing data, so only the reported size can
    // trigger readTooLarge.
    ASSERT_EQ(::ftruncate(fd, off_t{4} << 30), 0);
    ::close(fd);
  }
  struct Case {
    fs::path path;
    int code;
  } cases[] = {
      {fifo, filecode::readUnknown},      // opening would block forever
      {"/dev/zero", filecode::readUnknown},  // never ends
      {dir, filecode::readUnknown},
      {sparse, filecode::readTooLarge},
      {dir / "missing.json", filecode::readNoSuchFile},
  };
  for (const auto& c : cases) {
    try {
      (void)json::parseFile(c.path.string());
      FAIL() << c.path << " was read";
    } catch (const SystemError& e) {
      EXPECT_EQ(e.code(), c.code) << c.path << ": " << e.description();
    }
  }
  const auto small = dir / "small.bin";
  std::ofstream(small) << "[1,2,3]";
  EXPECT_EQ(json::parseFile(small.string()).size(), 3u);
  // readRegularBytes takes a byte limit: "[1,2,3]" is 7 bytes, so a limit of 7 succeeds and 6
  // throws.
  EXPECT_EQ(files::readRegularBytes(small, 7).size(), 7u);
  EXPECT_THROW((void)files::readRegularBytes(small, 6), SystemError);
  fs::remove_all(dir);
}
