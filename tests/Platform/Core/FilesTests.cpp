#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"
#include "tests/support/HostileFiles.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace platform;
namespace fs = std::filesystem;
using testsupport::HostileKind;

namespace {

fs::path filesTestFolder() {
  auto dir = fs::temp_directory_path() / ("files-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void writeFilesTestBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

/// Every line from the end, an overlong one as "<too long>".
std::vector<std::string> linesFromEnd(const fs::path& path, size_t maxLineBytes) {
  std::vector<std::string> lines;
  files::forEachLineFromEnd(path, maxLineBytes, [&](std::optional<std::string_view> line) {
    lines.push_back(line ? std::string(*line) : std::string("<too long>"));
    return true;
  });
  return lines;
}

}  // namespace

// Every reader refuses a FIFO, a device and a folder before reading, at once.
TEST(FilesTest, ReadersRefuseAnythingButARegularFileAtOnce) {
  const auto dir = filesTestFolder();
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> readers{
      {"readText", [](const fs::path& p) { (void)files::readText(p); }},
      {"readBytes", [](const fs::path& p) { (void)files::readBytes(p); }},
      {"readRegularText", [](const fs::path& p) { (void)files::readRegularText(p, 1 << 20); }},
      {"readRegularBytes", [](const fs::path& p) { (void)files::readRegularBytes(p, 1 << 20); }},
      {"forEachLineFromEnd",
       [](const fs::path& p) { files::forEachLineFromEnd(p, 1 << 20, [](auto) { return true; }); }},
  };
  for (const auto kind : testsupport::hostileKinds()) {
    const auto path = dir / "input";
    testsupport::placeHostile(kind, path);
    for (const auto& [name, read] : readers) {
      const auto result = testsupport::resultWithin(std::chrono::seconds(20), [&, read = read] {
        try {
          read(path);
          return std::string("read");
        } catch (const SystemError& e) {
          return std::to_string(e.code()) + " " + e.localizedDescription();
        }
      });
      ASSERT_TRUE(result) << name << " on " << testsupport::hostileName(kind) << " hung or died";
      EXPECT_EQ(*result, std::to_string(filecode::readUnknown) + " The file “" + path.string() +
                             "” couldn’t be opened because it is not a regular file.")
          << name << " on " << testsupport::hostileName(kind);
    }
  }
  fs::remove_all(dir);
}

TEST(FilesTest, LinesFromTheEndAcrossBlocks) {
  const auto dir = filesTestFolder();
  const auto file = dir / "lines.jsonl";
  // Lines that begin in one 64 KB block and end in the next, one that spans
  // three blocks, short lines between them, a CR LF line and no final feed.
  const std::string spanning(100'000, 'a');
  const std::string longer(150'000, 'b');
  std::string text;
  std::vector<std::string> expected;
  for (int i = 0; i < 2000; ++i) {
    const std::string line = i % 500 == 7 ? spanning + std::to_string(i) : "row " + std::to_string(i);
    text += line + "\n";
    expected.push_back(line);
  }
  text += longer + "\n\nwindows\r\nlast";
  expected.insert(expected.end(), {longer, "", "windows\r", "last"});
  writeFilesTestBytes(file, text);
  std::vector<std::string> reversed(expected.rbegin(), expected.rend());
  EXPECT_EQ(linesFromEnd(file, 1 << 20), reversed);

  // A file ending in a line feed has an empty last line; an empty file has none.
  writeFilesTestBytes(file, "one\ntwo\n");
  EXPECT_EQ(linesFromEnd(file, 16), (std::vector<std::string>{"", "two", "one"}));
  writeFilesTestBytes(file, "\n");
  EXPECT_EQ(linesFromEnd(file, 16), (std::vector<std::string>{"", ""}));
  writeFilesTestBytes(file, "");
  EXPECT_TRUE(linesFromEnd(file, 16).empty());

  // The visit stops when asked.
  writeFilesTestBytes(file, text);
  int seen = 0;
  files::forEachLineFromEnd(file, 1 << 20, [&](auto) { return ++seen < 3; });
  EXPECT_EQ(seen, 3);
  fs::remove_all(dir);
}

// A line over the cap is never held: it comes as absent, whatever its
// length, and the lines around it come whole.
TEST(FilesTest, LinesOverTheCapComeAsAbsent) {
  const auto dir = filesTestFolder();
  const auto file = dir / "lines.jsonl";
  const std::string atCap(200'000, 'c');
  writeFilesTestBytes(file, "first\n" + std::string(3'000'000, 'x') + "\n" + atCap + "\n" + std::string(200'001, 'y') +
                      "\nlast");
  EXPECT_EQ(linesFromEnd(file, 200'000),
            (std::vector<std::string>{"last", "<too long>", atCap, "<too long>", "first"}));
  writeFilesTestBytes(file, std::string(70'000, 'z'));
  EXPECT_EQ(linesFromEnd(file, 69'999), (std::vector<std::string>{"<too long>"}));
  fs::remove_all(dir);
}
