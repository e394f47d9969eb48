#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"
#include "tests/support/HostileFiles.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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

namespace {

std::string readFilesTestBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

/// Names in `dir` that start with `stem` and hold ".tmp-": temporary files left behind.
std::vector<std::string> leftoverTemporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) out.push_back(name);
  }
  return out;
}

}  // namespace

// A symbolic link is written through: the link stays a link and its target
// (relative to the link's folder, through a chain, or not there yet) gets
// the new content; an existing file keeps its permission bits.
TEST(FilesTest, AtomicWritesGoThroughSymbolicLinksAndKeepTheMode) {
  const auto dir = filesTestFolder();
  fs::create_directories(dir / "real");
  writeFilesTestBytes(dir / "real" / "settings.json", "old");
  fs::permissions(dir / "real" / "settings.json", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink("real/settings.json", dir / "hop");
  fs::create_symlink("hop", dir / "settings.json");  // a chain of two relative links
  fs::create_symlink(dir / "real" / "fresh.json", dir / "dangling.json");

  files::writeAtomically(dir / "settings.json", std::string("new"));
  files::writeAtomically(dir / "dangling.json", std::string("made"));

  EXPECT_TRUE(fs::is_symlink(dir / "settings.json"));
  EXPECT_TRUE(fs::is_symlink(dir / "hop"));
  EXPECT_EQ(readFilesTestBytes(dir / "real" / "settings.json"), "new");
  EXPECT_EQ(fs::status(dir / "real" / "settings.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.json"));
  EXPECT_EQ(readFilesTestBytes(dir / "real" / "fresh.json"), "made");
  EXPECT_EQ(files::resolvedLinkTarget(dir / "settings.json"), dir / "real" / "settings.json");
  EXPECT_TRUE(leftoverTemporaries(dir).empty());
  EXPECT_TRUE(leftoverTemporaries(dir / "real").empty());

  // A loop of links cannot be written through.
  fs::create_symlink("loop-b", dir / "loop-a");
  fs::create_symlink("loop-a", dir / "loop-b");
  EXPECT_THROW(files::writeAtomically(dir / "loop-a", std::string("x")), SystemError);
  EXPECT_TRUE(fs::is_symlink(dir / "loop-a"));
  fs::remove_all(dir);
}

// Something that is not a regular file, there or at a link's target, is
// never replaced by a write.
TEST(FilesTest, AtomicWritesNeverReplaceAFifoOrAFolder) {
  const auto dir = filesTestFolder();
  testsupport::placeHostile(HostileKind::fifo, dir / "fifo");
  testsupport::placeHostile(HostileKind::folder, dir / "folder");
  fs::create_symlink("fifo", dir / "to-fifo");
  for (const char* name : {"fifo", "folder", "to-fifo"}) {
    try {
      files::writeAtomically(dir / name, std::string("x"));
      ADD_FAILURE() << name << " was written";
    } catch (const SystemError& e) {
      EXPECT_EQ(e.localizedDescription(),
                "The file “" + (dir / name).string() + "” couldn’t be saved because it is not a regular file.");
    }
  }
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / "fifo")));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "folder")));
  EXPECT_TRUE(fs::is_symlink(dir / "to-fifo"));
  EXPECT_TRUE(leftoverTemporaries(dir).empty());
  fs::remove_all(dir);
}

// `piece` written `times` times over: names of a chosen length in bytes.
static std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// A file whose name is as long as a name may be is still replaced whole,
// by its name and through a link to it: the temporary name beside it is cut
// short to fit the folder's limit, never inside a character, and keeps what
// makes it unique.
TEST(FilesTest, AtomicWritesFitBesideANameAtTheLengthLimit) {
  const auto dir = filesTestFolder();
  const struct {
    const char* label;
    std::string name;
  } cases[] = {
      {"one byte a character", std::string(NAME_MAX, 'a')},
      {"two bytes a character", "b" + repeated("\xC3\xA9", 127)},
      {"four bytes a character", repeated("\xF0\x9F\x98\x80", 63) + "cde"},
  };
  const std::string unique = ".tmp-" + std::string(36, 'X');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(c.name.size(), size_t{NAME_MAX});
    const auto file = dir / c.name;
    files::writeAtomically(file, std::string("by its name"));
    EXPECT_EQ(readFilesTestBytes(file), "by its name");
    const auto link = dir / (std::string("link to ") + c.label);
    fs::create_symlink(c.name, link);
    files::writeAtomically(link, std::string("through a link"));
    EXPECT_EQ(readFilesTestBytes(file), "through a link");
    EXPECT_TRUE(fs::is_symlink(link));

    for (const std::string prefix : {"", "."}) {
      const auto temporary = files::temporaryPathBeside(file, prefix, unique);
      EXPECT_EQ(temporary.parent_path(), dir);
      const std::string name = temporary.filename().string();
      EXPECT_LE(name.size(), size_t{NAME_MAX});
      ASSERT_GT(name.size(), prefix.size() + unique.size());
      EXPECT_EQ(name.substr(0, prefix.size()), prefix);
      EXPECT_EQ(name.substr(name.size() - unique.size()), unique);
      const std::string kept = name.substr(prefix.size(), name.size() - prefix.size() - unique.size());
      EXPECT_EQ(c.name.substr(0, kept.size()), kept);
      EXPECT_NE(static_cast<unsigned char>(c.name[kept.size()]) & 0xC0, 0x80) << "cut inside a character";
    }
  }
  // A name with room to spare is kept whole.
  EXPECT_EQ(files::temporaryPathBeside(dir / "settings.json", "", ".tmp-1"), dir / "settings.json.tmp-1");
  EXPECT_TRUE(leftoverTemporaries(dir).empty());
  fs::remove_all(dir);
}

// A file the user owns is absent only when nothing is there; anything that
// exists and cannot be read is an error, and a copy of it is kept only when
// it can be read whole.
TEST(FilesTest, OwnedFilesAreAbsentOnlyWhenNothingIsThere) {
  const auto dir = filesTestFolder();
  writeFilesTestBytes(dir / "not-a-folder", "x");
  fs::create_symlink("nowhere", dir / "dangling");
  for (const auto& missing : {dir / "missing", dir / "no" / "such" / "file", dir / "not-a-folder" / "file",
                              dir / "dangling"}) {
    EXPECT_EQ(files::readOwnedText(missing, 100), std::nullopt) << missing;
  }
  writeFilesTestBytes(dir / "small", "{}");
  EXPECT_EQ(files::readOwnedText(dir / "small", 100), "{}");

  writeFilesTestBytes(dir / "large", std::string(101, 'x'));
  fs::permissions(dir / "large", fs::perms::owner_read | fs::perms::owner_write);
  testsupport::placeHostile(HostileKind::fifo, dir / "fifo");
  testsupport::placeHostile(HostileKind::folder, dir / "folder");
  fs::create_symlink("loop-b", dir / "loop-a");
  fs::create_symlink("loop-a", dir / "loop-b");
  const struct {
    const char* name;
    bool copied;
  } refused[] = {{"large", true}, {"fifo", false}, {"folder", false}, {"loop-a", false}};
  for (const auto& c : refused) {
    const auto path = dir / c.name;
    const auto result = testsupport::resultWithin(std::chrono::seconds(20), [&] {
      std::string out;
      try {
        (void)files::readOwnedText(path, 100);
        out = "read";
      } catch (const SystemError&) {
        out = "refused";
      }
      try {
        out += ", kept as " + files::keepCopy(path, ".corrupt").filename().string();
      } catch (const SystemError& e) {
        const auto& text = e.localizedDescription();
        out += ", no copy: " + text.substr(0, text.find(".corrupt”"));
      }
      return out;
    });
    ASSERT_TRUE(result) << c.name << " hung or died";
    if (c.copied) {
      EXPECT_EQ(*result, "refused, kept as " + std::string(c.name) + ".corrupt");
    } else {
      EXPECT_EQ(*result, "refused, no copy: No copy of the file “" + path.string() + "” could be kept as “" +
                             path.string() + "");
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / (std::string(c.name) + ".corrupt")))) << c.name;
    }
  }
  EXPECT_EQ(readFilesTestBytes(dir / "large.corrupt"), std::string(101, 'x'));
  EXPECT_EQ(fs::status(dir / "large.corrupt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(leftoverTemporaries(dir).empty());
  fs::remove_all(dir);
}

namespace {

/// What is at every name under `dir` (links not followed): a link's target,
/// or a file's permission bits and bytes.
void snapshotInto(const fs::path& top, const fs::path& dir, std::map<std::string, std::string>& out) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    const auto name = entry.path().lexically_relative(top).string();
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) {
      out[name] = "gone";
    } else if (S_ISDIR(st.st_mode)) {
      out[name] = "folder";
      snapshotInto(top, entry.path(), out);
    } else if (S_ISLNK(st.st_mode)) {
      out[name] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(entry.path(), std::ios::binary);
      out[name] = std::to_string(st.st_mode & 07777) + " " + std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      out[name] = "other";
    }
  }
}

std::map<std::string, std::string> folderSnapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  snapshotInto(dir, dir, out);
  return out;
}

}  // namespace

// A kept copy never replaces anything: not an earlier copy (it takes the
// next free number), nor whatever a link at its name leads to (the name is
// simply taken). It has the damaged file's own permission bits whatever
// the umask or an older file there had, and no set-id or sticky bit.
TEST(FilesTest, KeptCopiesTakeAFreeNameAndTheFilesOwnBits) {
  const auto dir = filesTestFolder();
  const auto base = dir / "config";
  const auto elsewhere = dir / "elsewhere";
  const struct {
    const char* before;
    mode_t mode;  // the damaged file's
    std::function<void()> place;
    const char* kept;
  } cases[] = {
      {"nothing there yet", 0644, [] {}, "settings.json.corrupt"},
      {"an older copy readable by all", 0600,
       [&] {
         writeFilesTestBytes(base / "settings.json.corrupt", "older");
         fs::permissions(base / "settings.json.corrupt", static_cast<fs::perms>(0644));
       },
       "settings.json.corrupt.1"},
      {"two older copies", 0640,
       [&] {
         writeFilesTestBytes(base / "settings.json.corrupt", "first");
         writeFilesTestBytes(base / "settings.json.corrupt.1", "second");
       },
       "settings.json.corrupt.2"},
      {"a link to a file in another folder", 0600,
       [&] {
         writeFilesTestBytes(elsewhere / "victim", "not yours");
         fs::create_symlink("../elsewhere/victim", base / "settings.json.corrupt");
       },
       "settings.json.corrupt.1"},
      {"a dangling link, then a link loop", 0600,
       [&] {
         fs::create_symlink("../elsewhere/created", base / "settings.json.corrupt");
         fs::create_symlink("settings.json.corrupt.1", base / "settings.json.corrupt.1");
       },
       "settings.json.corrupt.2"},
      {"set-id and sticky bits on the file", 07755, [] {}, "settings.json.corrupt"},
  };
  const mode_t umask = ::umask(077);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    fs::remove_all(base);
    fs::remove_all(elsewhere);
    fs::create_directories(base);
    fs::create_directories(elsewhere);
    const auto file = base / "settings.json";
    writeFilesTestBytes(file, "{\"damaged\": ");
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    c.place();
    auto expected = folderSnapshot(dir);

    fs::path kept;
    ASSERT_NO_THROW(kept = files::keepCopy(file, ".corrupt"));
    EXPECT_EQ(kept, base / c.kept);
    expected[(base / c.kept).lexically_relative(dir).string()] = std::to_string(c.mode & 0777) + " {\"damaged\": ";
    EXPECT_EQ(folderSnapshot(dir), expected);
  }
  ::umask(umask);
  fs::remove_all(dir);
}

// Copies kept one after another, as damaged versions come, each keep their
// own content under their own name.
TEST(FilesTest, EveryKeptCopyKeepsItsOwnContent) {
  const auto dir = filesTestFolder();
  const auto file = dir / "diagnostics.json";
  const std::vector<std::string> versions{"{\"first\": ", "[\"second\"", "third"};
  for (size_t i = 0; i < versions.size(); ++i) {
    writeFilesTestBytes(file, versions[i]);
    const auto kept = files::keepCopy(file, ".corrupt");
    EXPECT_EQ(kept.filename().string(),
              i == 0 ? "diagnostics.json.corrupt" : "diagnostics.json.corrupt." + std::to_string(i));
  }
  EXPECT_EQ(readFilesTestBytes(dir / "diagnostics.json.corrupt"), versions[0]);
  EXPECT_EQ(readFilesTestBytes(dir / "diagnostics.json.corrupt.1"), versions[1]);
  EXPECT_EQ(readFilesTestBytes(dir / "diagnostics.json.corrupt.2"), versions[2]);
  fs::remove_all(dir);
}

// A damaged file whose rewrite keeps failing comes back with the same bytes:
// the copy kept last already holds them, so it is named again and nothing
// is copied. New bytes, or bytes only an older copy holds, are kept anew,
// and a link at the last name is never taken for a copy.
TEST(FilesTest, ADamagedContentIsKeptOnce) {
  const auto dir = filesTestFolder();
  const auto file = dir / "settings.json";
  const struct {
    const char* step;
    std::function<void()> before;
    const char* damaged;
    const char* kept;
  } steps[] = {
      {"first damage", [] {}, "{\"a\": ", "settings.json.corrupt"},
      {"the same again", [] {}, "{\"a\": ", "settings.json.corrupt"},
      {"and again", [] {}, "{\"a\": ", "settings.json.corrupt"},
      {"other bytes", [] {}, "[1, ", "settings.json.corrupt.1"},
      {"the first bytes, which only an older copy holds", [] {}, "{\"a\": ", "settings.json.corrupt.2"},
      {"the last copy changed since",
       [&] { writeFilesTestBytes(dir / "settings.json.corrupt.2", "{\"a\": edited"); }, "{\"a\": ",
       "settings.json.corrupt.3"},
      {"a link at the next name to a file of the same bytes",
       [&] {
         writeFilesTestBytes(dir / "elsewhere", "{\"a\": ");
         fs::create_symlink("elsewhere", dir / "settings.json.corrupt.4");
       },
       "{\"a\": ", "settings.json.corrupt.5"},
      {"the same as the copy after the link", [] {}, "{\"a\": ", "settings.json.corrupt.5"},
      {"one byte longer", [] {}, "{\"a\": 1", "settings.json.corrupt.6"},
      {"empty", [] {}, "", "settings.json.corrupt.7"},
      {"empty again", [] {}, "", "settings.json.corrupt.7"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    s.before();
    writeFilesTestBytes(file, s.damaged);
    // Nothing changes but the new copy, when there is one.
    auto expected = folderSnapshot(dir);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    expected.emplace(s.kept, std::to_string(st.st_mode & 0777) + " " + s.damaged);
    EXPECT_EQ(files::keepCopy(file, ".corrupt"), dir / s.kept);
    EXPECT_EQ(folderSnapshot(dir), expected);
    EXPECT_EQ(readFilesTestBytes(dir / s.kept), s.damaged);
  }
  fs::remove_all(dir);
}

// A kept copy sits beside the file a link leads to, where that file's own
// writes go (a link may sit in a folder no one can write), and its name
// fits the folder's limit however long the file's is: the file's own name
// is cut short, never inside a character, and the suffix and number stay whole.
TEST(FilesTest, KeptCopiesSitBesideTheLinkedFileWithinTheNameLimit) {
  const auto dir = filesTestFolder();
  const struct {
    const char* label;
    std::string name;
  } names[] = {
      {"a short name", "settings.json"},
      {"248 bytes", std::string(248, 'a')},
      {"251 bytes", std::string(251, 'b')},
      {"255 bytes, two a character", "c" + repeated("\xC3\xA9", 127)},
  };
  std::vector<int> open;
  const struct {
    const char* label;
    std::function<fs::path(const fs::path& file)> reach;
  } ways[] = {
      {"by its name", [](const fs::path& file) { return file; }},
      {"through a link in another folder",
       [&](const fs::path& file) {
         const auto link = dir / "links" / "settings.json";
         fs::create_directories(link.parent_path());
         fs::create_symlink(file, link);
         return link;
       }},
      // A folder no one may create a file in, root included.
      {"through a link in /proc/self/fd",
       [&](const fs::path& file) {
         const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
         open.push_back(fd);
         return fs::path("/proc/self/fd") / std::to_string(fd);
       }},
  };
  for (const auto& n : names) {
    for (const auto& w : ways) {
      SCOPED_TRACE(std::string(n.label) + ", " + w.label);
      fs::remove_all(dir / "files");
      fs::remove_all(dir / "links");
      fs::create_directories(dir / "files");
      const auto file = dir / "files" / n.name;
      writeFilesTestBytes(file, "{\"first\": ");
      const auto path = w.reach(file);
      const std::vector<std::string> versions{"{\"first\": ", "[\"second\""};
      for (size_t i = 0; i < versions.size(); ++i) {
        writeFilesTestBytes(file, versions[i]);
        fs::path kept;
        ASSERT_NO_THROW(kept = files::keepCopy(path, ".corrupt"));
        EXPECT_EQ(kept.parent_path(), dir / "files");
        EXPECT_EQ(readFilesTestBytes(kept), versions[i]);
        const std::string name = kept.filename().string();
        const std::string tail = i == 0 ? ".corrupt" : ".corrupt." + std::to_string(i);
        EXPECT_LE(name.size(), size_t{NAME_MAX});
        ASSERT_GT(name.size(), tail.size());
        EXPECT_EQ(name.substr(name.size() - tail.size()), tail);
        const std::string stem = name.substr(0, name.size() - tail.size());
        EXPECT_EQ(n.name.substr(0, stem.size()), stem);
        if (stem.size() < n.name.size()) {
          EXPECT_GT(name.size() + 4, size_t{NAME_MAX}) << "cut shorter than it needs";
          EXPECT_NE(static_cast<unsigned char>(n.name[stem.size()]) & 0xC0, 0x80) << "cut inside a character";
        }
      }
      EXPECT_EQ(fs::exists(dir / "links") ? std::distance(fs::directory_iterator(dir / "links"), {}) : 1, 1)
          << "only the link beside the link";
    }
  }
  for (const int fd : open) ::close(fd);
  fs::remove_all(dir);
}
