/*
 * Tests the desktop back ends against real files in fresh temporary folders. The JSON settings
 * store is checked for typed round trips, for rereading edits made on disk, for moving damaged
 * files aside as numbered ".corrupt" copies, and for locking across links and long names. Bundle
 * metadata lookup, process and thermal facts read from sysfs-style files, and the XDG autostart
 * login item are also tested. The last test checks that the assembled system services are all
 * present, with the desktop ones inert.
 */
#include "Platform/App/AppServices.hpp"
#include "Platform/App/LoginItem.hpp"
#include "Platform/App/ProcessFacts.hpp"
#include "Platform/App/SettingsStore.hpp"
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/System/SystemLog.hpp"
#include "tests/support/HostileFiles.hpp"
#include "tests/support/LogCapture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

using namespace platform::app;
namespace fs = std::filesystem;

namespace {

// A compact UUID suffix gives each call its own folder, so cases and repeated runs never share
// files.
fs::path freshDir(const std::string& name) {
  const auto dir = platform::paths::temporaryDirectory() / (name + "-" + platform::compactUUIDString());
  fs::create_directories(dir);
  return dir;
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // Binary mode with truncation puts the exact bytes on disk, including NULs and invalid UTF-8,
  // and replaces any earlier content.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as raw bytes. A file that cannot be opened yields an empty string.
  return {std::istreambuf_iterator<char>(in), {}};
}


}  // namespace

TEST(JsonFileSettingsStore, TypedRoundTripsKeepBooleansApartFromNumbers) {
  const auto file = freshDir("settings") / "ParlowenHotkey" / "settings.json";
  JsonFileSettingsStore store(file);
  EXPECT_FALSE(store.value("missing").has_value());
  store.setBool("flagTrue", true);
  store.setBool("flagFalse", false);
  store.setDouble("one", 1.0);
  store.setDouble("zero", 0.0);
  store.setDouble("fraction", 0.1);
  store.setString("text", "controlSpace");
  store.setString("unicode", "naïve \xF0\x9F\x91\x8D \"quoted\"");

  // A second instance sees values only through the file, so each check below is a real round trip
  // through disk.
  JsonFileSettingsStore reader(file);  // another instance, as another thread or process sees it
  EXPECT_EQ(reader.value("flagTrue"), (SettingValue{true}));
  EXPECT_EQ(reader.value("flagFalse"), (SettingValue{false}));
  EXPECT_EQ(reader.value("one"), (SettingValue{1.0}));
  EXPECT_EQ(reader.value("zero"), (SettingValue{0.0}));
  // 0.1 is compared exactly, so the stored text must give back the same double bit for bit.
  EXPECT_EQ(reader.doubleValue("fraction"), 0.1);
  EXPECT_EQ(reader.stringValue("text"), "controlSpace");
  EXPECT_EQ(reader.stringValue("unicode"), "naïve \xF0\x9F\x91\x8D \"quoted\"");
  // Values keep their JSON type: true is not read as a number, and 1.0 is not read as a Boolean.
  EXPECT_FALSE(reader.boolValue("one").has_value());    // a number is never a Boolean
  EXPECT_FALSE(reader.doubleValue("flagTrue").has_value());
  store.setString("one", "now text");
  // The reader picks up a later write made by the other instance, which shows that reads go back
  // to the file.
  EXPECT_EQ(reader.stringValue("one"), "now text");
  // NaN cannot be written as JSON. It is refused with invalid_argument, and nothing is stored
  // under that key.
  EXPECT_THROW(store.setDouble("nan", std::nan("")), std::invalid_argument);
  EXPECT_FALSE(reader.value("nan").has_value());
}

TEST(JsonFileSettingsStore, AnEditOnDiskIsSeenByTheNextReadAndOtherTypesReadAsOther) {
  const auto file = freshDir("settings") / "settings.json";
  JsonFileSettingsStore store(file);
  store.setBool("a", true);
  EXPECT_EQ(store.boolValue("a"), true);
  writeFile(file, R"({"a": false, "b": 2, "list": [1, 2], "map": {"x": 1}, "nothing": null, "int": 7})");
  EXPECT_EQ(store.boolValue("a"), false);
  // Every JSON number, the integer 7 included, comes back as a double.
  EXPECT_EQ(store.value("b"), (SettingValue{2.0}));
  EXPECT_EQ(store.value("int"), (SettingValue{7.0}));
  // Arrays, objects and null come back as OtherSettingValue naming the JSON kind, rather than
  // being dropped.
  EXPECT_EQ(store.value("list"), (SettingValue{OtherSettingValue{"array"}}));
  EXPECT_EQ(store.value("map"), (SettingValue{OtherSettingValue{"object"}}));
  EXPECT_EQ(store.value("nothing"), (SettingValue{OtherSettingValue{"null"}}));
  // A write keeps what the other writer put there.
  store.setString("c", "x");
  JsonFileSettingsStore again(file);
  EXPECT_EQ(again.value("list"), (SettingValue{OtherSettingValue{"array"}}));
  EXPECT_EQ(again.value("b"), (SettingValue{2.0}));
}

// The damaged inputs are: a cut-short object, an array, a bare string, three raw bytes (two NULs
// and 0xff), and an empty file. Each reads as having no keys, yet a write over it succeeds.
TEST(JsonFileSettingsStore, HostileFilesReadAsEmptyAndAreKeptAsideOnWrite) {
  const auto dir = freshDir("settings");
  const auto file = dir / "settings.json";
  const std::vector<std::string> hostiles{std::string("{\"a\": tru"), std::string("[1,2,3]"), std::string("\"text\""),
                                         std::string("\0\0\xff", 3), std::string("")};
  for (const std::string& hostile : hostiles) {
    writeFile(file, hostile);
    JsonFileSettingsStore store(file);
    EXPECT_FALSE(store.value("a").has_value());
    store.setBool("a", true);
    EXPECT_EQ(store.boolValue("a"), true);
  }
  // Each damaged version is kept under its own name, none over another.
  for (size_t i = 0; i < hostiles.size(); ++i) {
    // Copies are numbered in the order the damage was met: the first is ".corrupt", the next
    // ".corrupt.1", and so on up to ".corrupt.4" for the empty file.
    const auto copy = i == 0 ? "settings.json.corrupt" : "settings.json.corrupt." + std::to_string(i);
    EXPECT_EQ(readFile(dir / copy), hostiles[i]) << copy;
  }
  // A folder where the file should be: reads absent, writes throw.
  const auto blocked = dir / "blocked.json";
  fs::create_directories(blocked);
  // A folder at the file's path is read as empty, but a write must fail rather than replace it.
  JsonFileSettingsStore store(blocked);
  EXPECT_FALSE(store.value("a").has_value());
  EXPECT_ANY_THROW(store.setBool("a", true));
}

// A settings file that exists but cannot be read reads as empty at once
// (never blocking nor filling memory) and is never lost: a write keeps a
// copy of it first, and when no copy can be made the write fails and
// leaves it as it is.
TEST(JsonFileSettingsStore, DamagedFilesAreKeptAsideOrLeftAsTheyAre) {
  const auto dir = freshDir("settings-damaged");
  const auto file = dir / "settings.json";
  // Each closure captures its own copy of the text, so every case writes its own bytes when it is
  // placed.
  const auto placeText = [&](const std::string& text) { return [&file, text] { writeFile(file, text); }; };
  const struct {
    const char* damage;
    std::function<void()> place;
    std::optional<std::string> copied;  // the ".corrupt" copy's bytes; absent: no copy, the write fails
  } cases[] = {
      {"cut short", placeText(R"({"a": true, "keep": 1)"), R"({"a": true, "keep": 1)"},
      {"not UTF-8", placeText("{\"a\": true, \"keep\": \"\xff\"}"), "{\"a\": true, \"keep\": \"\xff\"}"},
      {"not an object", placeText("[1, 2]"), "[1, 2]"},
      {"over its cap", placeText("{\"a\": true, \"pad\": \"" + std::string(17u << 20, 'x') + "\"}"),
       "{\"a\": true, \"pad\": \"" + std::string(17u << 20, 'x') + "\"}"},
      {"nested too deep", placeText(std::string(100'000, '[')), std::string(100'000, '[')},
      {"a FIFO", [&] { testsupport::placeHostile(testsupport::HostileKind::fifo, file); }, std::nullopt},
      {"a link to /dev/zero", [&] { testsupport::placeHostile(testsupport::HostileKind::deviceZero, file); },
       std::nullopt},
      {"a folder", [&] { testsupport::placeHostile(testsupport::HostileKind::folder, file); }, std::nullopt},
      // Stands for a file that cannot be opened at all (tests may run as
      // root, whom permissions do not stop).
      {"a link loop",
       [&] {
         // Builds settings.json pointing to loop and loop pointing back to settings.json, so
         // opening the path fails on the link cycle.
         fs::remove_all(file);
         fs::remove_all(dir / "loop");
         fs::create_symlink("loop", file);
         fs::create_symlink("settings.json", dir / "loop");
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    // Removes the previous case's copy so that each case's check sees only its own.
    fs::remove_all(dir / "settings.json.corrupt");
    c.place();
    // The kind of entry is recorded before the write, so the refused cases can show they left it
    // untouched.
    const auto before = fs::symlink_status(file).type();
    // The body runs under a 20-second limit. An absent result means it hung or died, which a FIFO
    // or a link to /dev/zero would cause if the file were read blindly.
    const auto result = testsupport::resultWithin(std::chrono::seconds(20), [&] {
      JsonFileSettingsStore store(file);
      std::string out = store.value("a").has_value() ? "a read" : "a absent";
      try {
        store.setBool("b", true);
        out += ", written";
      } catch (const platform::SystemError& e) {
        // The message must name the file in curly quotes and say it was left as it is; any other
        // wording is reported in full.
        const bool clear = e.localizedDescription().find("“" + file.string() + "” was left as it is") != std::string::npos;
        out += clear ? ", refused and left" : ", refused: " + e.localizedDescription();
      }
      return out;
    });
    ASSERT_TRUE(result) << "hung or died";
    if (c.copied) {
      EXPECT_EQ(*result, "a absent, written");
      EXPECT_EQ(readFile(dir / "settings.json.corrupt"), *c.copied);
      // The rewritten file holds only the new key, with a two-space indent and a trailing newline.
      // No keys from the damaged file are carried over.
      EXPECT_EQ(readFile(file), "{\n  \"b\": true\n}\n");
    } else {
      EXPECT_EQ(*result, "a absent, refused and left");
      EXPECT_EQ(fs::symlink_status(file).type(), before);
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "settings.json.corrupt")));
    }
  }
}

// A settings file that is a symbolic link is written through the link.
TEST(JsonFileSettingsStore, ALinkedFileIsWrittenThroughTheLink) {
  const auto dir = freshDir("settings-link");
  writeFile(dir / "dotfiles" / "settings.json", R"({"keep": 1})");
  fs::create_directories(dir / "config");
  fs::create_symlink("../dotfiles/settings.json", dir / "config" / "settings.json");
  JsonFileSettingsStore store(dir / "config" / "settings.json");
  EXPECT_EQ(store.value("keep"), (SettingValue{1.0}));
  store.setBool("b", true);
  // The path is still a link after the write, so the write went to the target rather than
  // replacing the link.
  EXPECT_TRUE(fs::is_symlink(dir / "config" / "settings.json"));
  JsonFileSettingsStore target(dir / "dotfiles" / "settings.json");
  EXPECT_EQ(target.value("keep"), (SettingValue{1.0}));
  EXPECT_EQ(target.boolValue("b"), true);
}

// A damaged file kept over an earlier copy: the earlier copy stays as it
// was, the new one takes the next name with the damaged file's own bits,
// and the log says which name holds it.
TEST(JsonFileSettingsStore, ASecondDamagedFileIsKeptUnderTheNextNameAndLogged) {
  const auto dir = freshDir("settings-kept");
  const auto file = dir / "settings.json";
  writeFile(dir / "settings.json.corrupt", "older");
  // The old copy is 0644 and the damaged file is 0600. The new copy must keep 0600, and the old
  // one must keep its own mode and content.
  fs::permissions(dir / "settings.json.corrupt", static_cast<fs::perms>(0644));
  writeFile(file, R"({"secret": "tok)");
  fs::permissions(file, static_cast<fs::perms>(0600));
  logcapture::Capture log("Settings");
  JsonFileSettingsStore(file).setBool("b", true);
  EXPECT_EQ(readFile(dir / "settings.json.corrupt"), "older");
  EXPECT_EQ(fs::status(dir / "settings.json.corrupt").permissions(), static_cast<fs::perms>(0644));
  EXPECT_EQ(readFile(dir / "settings.json.corrupt.1"), R"({"secret": "tok)");
  EXPECT_EQ(fs::status(dir / "settings.json.corrupt.1").permissions(), static_cast<fs::perms>(0600));
  // Exactly one log line names the new copy in curly quotes and the original file.
  ASSERT_EQ(log.sink->messages().size(), 1u);
  EXPECT_NE(log.sink->messages()[0].find("\u201C" + (dir / "settings.json.corrupt.1").string() + "\u201D"), std::string::npos)
      << log.sink->messages()[0];
  EXPECT_NE(log.sink->messages()[0].find(file.string()), std::string::npos) << log.sink->messages()[0];
}

// Writers that reach one settings file by different names (the file, and
// links to it from two folders) take one lock: no key is lost and no write
// fails, also when the file's name leaves no room for the lock's suffix.
TEST(JsonFileSettingsStore, WritersThroughDifferentLinksLoseNoKey) {
  // The second target name is NAME_MAX long, so adding a lock suffix to it would go over the name
  // limit.
  for (const std::string& target : {std::string("settings.json"), std::string(NAME_MAX, 's')}) {
    SCOPED_TRACE(target.size());
    const auto dir = freshDir("settings-links");
    const auto file = dir / "dotfiles" / target;
    writeFile(file, "{}");
    for (const char* folder : {"a", "b"}) {
      fs::create_directories(dir / folder);
      fs::create_symlink("../dotfiles/" + target, dir / folder / "settings.json");
    }
    // Three names reach one file, with three writers per name and 30 keys each: 270 keys in all,
    // each named "name-writer-index".
    const std::vector<fs::path> names{file, dir / "a" / "settings.json", dir / "b" / "settings.json"};
    constexpr int writersPerName = 3;
    constexpr int keysPerWriter = 30;
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (size_t n = 0; n < names.size(); ++n) {
      for (int w = 0; w < writersPerName; ++w) {
        writers.emplace_back([&, n, w] {
          JsonFileSettingsStore own(names[n]);  // separate instances, as separate processes
          for (int i = 0; i < keysPerWriter; ++i) {
            try {
              own.setDouble(std::to_string(n) + "-" + std::to_string(w) + "-" + std::to_string(i), i);
            } catch (const platform::SystemError&) {
              ++failed;
            }
          }
        });
      }
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(failed.load(), 0);
    JsonFileSettingsStore check(file);
    int missing = 0;
    for (size_t n = 0; n < names.size(); ++n) {
      for (int w = 0; w < writersPerName; ++w) {
        for (int i = 0; i < keysPerWriter; ++i) {
          if (!check.doubleValue(std::to_string(n) + "-" + std::to_string(w) + "-" + std::to_string(i))) ++missing;
        }
      }
    }
    EXPECT_EQ(missing, 0);
    // Writes go through the links, so both links are still links afterwards.
    for (const char* folder : {"a", "b"}) EXPECT_TRUE(fs::is_symlink(dir / folder / "settings.json"));
  }
}

// A write whose lock cannot be made or taken goes no further: it fails,
// naming the settings file and the lock, and the file stays as it was.
TEST(JsonFileSettingsStore, AWriteWhoseLockCannotBeTakenFailsAndWritesNothing) {
  // Each case blocks the lock in a different way. The expected lock path is beside the file that a
  // link leads to, not beside the name the store was given.
  const struct {
    const char* block;
    const char* settings;  // the name the store is given, under the case's folder
    const char* lock;      // what is put at the lock's name, under the case's folder
    std::function<void(const fs::path& at)> place;
  } cases[] = {
      {"a folder at the lock's name", "dotfiles/settings.json", "dotfiles/settings.json.lock",
       [](const fs::path& at) { fs::create_directories(at); }},
      {"a link loop at the lock's name, beside the file a link leads to", "config/settings.json",
       "dotfiles/settings.json.lock",
       [](const fs::path& at) {
         // The entry at the lock's name points to "loop", which points back to it, so the lock
         // cannot be opened.
         fs::create_symlink(at.filename(), at.parent_path() / "loop");
         fs::create_symlink("loop", at);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    const auto dir = freshDir("settings-lock");
    writeFile(dir / "dotfiles" / "settings.json", R"({"keep": 1})");
    fs::create_directories(dir / "config");
    // This link is absolute, unlike the relative links in the other tests.
    fs::create_symlink(dir / "dotfiles" / "settings.json", dir / "config" / "settings.json");
    c.place(dir / c.lock);
    const auto path = dir / c.settings;
    JsonFileSettingsStore store(path);
    try {
      store.setBool("b", true);
      ADD_FAILURE() << "written without its lock";
    } catch (const platform::SystemError& e) {
      // rfind with position 0 checks for a prefix: the message must start by naming the setting,
      // the path given to the store, and the lock path.
      EXPECT_EQ(e.localizedDescription().rfind("The setting \u201Cb\u201D was not saved and the settings file \u201C" +
                                                    path.string() + "\u201D was left as it is: its write lock \u201C" +
                                                    (dir / c.lock).string() + "\u201D could not be taken (",
                                                0),
                0u)
          << e.localizedDescription();
    }
    EXPECT_EQ(readFile(dir / "dotfiles" / "settings.json"), R"({"keep": 1})");
  }
}

// Beside a settings file whose name is at or near the limit on a name, the
// lock and a damaged file's copy are still made: their names are cut to
// fit, beside the file a link leads to, and the log names the copy.
TEST(JsonFileSettingsStore, LongNamesAreLockedAndTheirDamageKeptWithinTheNameLimit) {
  // Lengths 248, 251 and NAME_MAX leave less and less room for the ".corrupt" and ".lock"
  // suffixes. Each length is reached both by its own name and through a link.
  for (const size_t length : {size_t{248}, size_t{251}, size_t{NAME_MAX}}) {
    for (const bool throughLink : {false, true}) {
      SCOPED_TRACE(std::to_string(length) + (throughLink ? " through a link" : " by its name"));
      const auto dir = freshDir("settings-long");
      const auto file = dir / "files" / std::string(length, 'n');
      writeFile(file, R"({"a": tru)");
      auto path = file;
      if (throughLink) {
        path = dir / "config" / "settings.json";
        fs::create_directories(path.parent_path());
        fs::create_symlink(file, path);
      }
      logcapture::Capture log("Settings");
      ASSERT_NO_THROW(JsonFileSettingsStore(path).setBool("b", true));
      EXPECT_EQ(readFile(file), "{\n  \"b\": true\n}\n");
      std::vector<std::string> besides;
      for (const auto& entry : fs::directory_iterator(dir / "files")) {
        const auto name = entry.path().filename().string();
        EXPECT_LE(name.size(), size_t{NAME_MAX});
        // Takes the suffix after the last dot. Exactly ".corrupt" and ".lock" must appear beside
        // the file, and every name must fit NAME_MAX, so the stem is what gets cut.
        if (entry.path() != file) besides.push_back(name.substr(name.rfind('.')));
      }
      std::sort(besides.begin(), besides.end());
      EXPECT_EQ(besides, (std::vector<std::string>{".corrupt", ".lock"}));
      if (throughLink) {
        // The link's folder holds only the link, so the lock and the copy were made beside the
        // target.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / "config"), {}), 1) << "only the link";
      }
      ASSERT_EQ(log.sink->messages().size(), 1u);
      for (const auto& entry : fs::directory_iterator(dir / "files")) {
        if (entry.path().extension() != ".corrupt") continue;
        EXPECT_EQ(readFile(entry.path()), R"({"a": tru)");
        // The log line names the copy by its full, shortened path and says the file was written
        // afresh.
        EXPECT_NE(log.sink->messages()[0].find("\u201C" + entry.path().string() + "\u201D and written afresh"),
                  std::string::npos)
            << log.sink->messages()[0];
      }
    }
  }
}

// A damaged file whose rewrite fails (its path leaves room for the copy's
// name but not for the temporary file's) is kept once, however often the
// write is tried again, and each try says once what became of it: in its
// error, never in a line that calls it written.
TEST(JsonFileSettingsStore, ADamagedFileWhoseRewriteFailsIsKeptOnceAndNeverCalledWritten) {
  const auto base = freshDir("settings-deep");
  // Following the test's own description, this path leaves room for the copy's name but not for
  // the temporary file's.
  const auto file = testsupport::folderWithPathRoom(base, "settings.json", 10) / "settings.json";
  const auto copy = fs::path(file.string() + ".corrupt");
  const struct {
    const char* damaged;
    fs::path kept;
  } rounds[] = {{R"({"a": tru)", copy}, {"[1, 2]", fs::path(copy.string() + ".1")}};
  logcapture::Capture log("Settings");
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.damaged);
    writeFile(file, round.damaged);
    // Five attempts per round must still produce only one copy. Each attempt's error names that
    // same copy.
    for (int attempt = 0; attempt < 5; ++attempt) {
      try {
        JsonFileSettingsStore(file).setBool("b", true);
        ADD_FAILURE() << "written";
      } catch (const platform::SystemError& e) {
        const auto& text = e.localizedDescription();
        EXPECT_EQ(text.rfind("Settings file \u201C" + file.string() + "\u201D could not be read (", 0), 0u) << text;
        EXPECT_NE(text.find("); it was kept as \u201C" + round.kept.string() + "\u201D and not written: "),
                  std::string::npos)
            << text;
        // The system's text for a name that is too long must appear, so the cause reaches the
        // user.
        EXPECT_NE(text.find("File name too long"), std::string::npos) << text;
      }
    }
    EXPECT_EQ(readFile(file), round.damaged);
    EXPECT_EQ(readFile(round.kept), round.damaged);
  }
  // Four entries: the file, its lock, ".corrupt" and ".corrupt.1". No temporary files remain and
  // no extra copies were made.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), {}), 4) << "the file, its lock and two copies";
  // The outcome is reported only in the errors, so no log line claims that the file was written.
  EXPECT_EQ(log.sink->messages(), std::vector<std::string>{});
  // Removes the deep tree this test built.
  fs::remove_all(base);
}

// Settings reached through a link in a folder no one can write (root
// included: /proc/self/fd) are written beside the file the link leads to,
// and so is a damaged file's copy.
TEST(JsonFileSettingsStore, ALinkInAFolderNoOneCanWriteIsWrittenAndItsDamageKeptBesideItsTarget) {
  const struct {
    const char* content;
    bool damaged;
  } cases[] = {{R"({"keep": 1})", false}, {R"({"keep": 1)", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const auto dir = freshDir("settings-proc");
    const auto file = dir / "settings.json";
    writeFile(file, c.content);
    // /proc/self/fd/N is a link to the open file, inside a folder no one can write. The descriptor
    // stays open until the write is done.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto link = fs::path("/proc/self/fd") / std::to_string(fd);
    EXPECT_NO_THROW(JsonFileSettingsStore(link).setBool("b", true));
    ::close(fd);
    JsonFileSettingsStore check(file);
    EXPECT_EQ(check.boolValue("b"), true);
    // In the damaged case, "keep" was in the damaged content, so it is gone after the file is
    // written afresh.
    EXPECT_EQ(check.value("keep"), c.damaged ? std::nullopt : std::optional<SettingValue>(1.0));
    EXPECT_EQ(fs::exists(dir / "settings.json.corrupt"), c.damaged);
    if (c.damaged) {
      EXPECT_EQ(readFile(dir / "settings.json.corrupt"), c.content);
    }
  }
}

TEST(JsonFileSettingsStore, ConcurrentWritersLoseNoKeyAndReadersAlwaysSeeWholeFiles) {
  const auto file = freshDir("settings") / "settings.json";
  // The shared instance is also written from all four writer threads. With 4 × 25 × 2 = 200 keys
  // plus the seed, every key must survive.
  JsonFileSettingsStore shared(file);
  shared.setBool("seed", true);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    JsonFileSettingsStore own(file);
    while (!done) {
      // A reader that ever sees the file without the seed has read a partly written file.
      if (own.boolValue("seed") != true) ++torn;  // half a file would lose the seed
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      JsonFileSettingsStore own(file);  // separate instances, as separate processes
      for (int i = 0; i < 25; ++i) {
        own.setDouble("k" + std::to_string(t) + "-" + std::to_string(i), i);
        shared.setString("s" + std::to_string(t) + "-" + std::to_string(i), "v");
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  JsonFileSettingsStore check(file);
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 25; ++i) {
      EXPECT_EQ(check.doubleValue("k" + std::to_string(t) + "-" + std::to_string(i)), static_cast<double>(i));
      EXPECT_EQ(check.stringValue("s" + std::to_string(t) + "-" + std::to_string(i)), "v");
    }
  }
}

// The default location is the application's folder under the configuration home, with the file
// name settings.json.
TEST(JsonFileSettingsStore, DefaultPathIsUnderTheConfigHome) {
  EXPECT_EQ(JsonFileSettingsStore::defaultPath(),
            platform::paths::configHome() / "ParlowenHotkey" / "settings.json");
}

TEST(InstalledBundle, BuildTreeAndInstallLayouts) {
  const auto root = freshDir("bundle");
  // Installed: <prefix>/bin/ParlowenHotkey with <prefix>/share/ParlowenHotkey/Info.json.
  writeFile(root / "usr/bin/ParlowenHotkey", "#!");
  writeFile(root / "usr/share/ParlowenHotkey/Info.json",
            R"({"CFBundleName": "Parlowen", "CFBundleIdentifier": "com.parlowen.hotkey",
                "CFBundleShortVersionString": "1.4.0", "CFBundleVersion": "140"})");
  // Backdates the executable by 30 hours. The computed age must come back within 0.1 hour of that.
  const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(30);
  fs::last_write_time(root / "usr/bin/ParlowenHotkey", stamp);
  InstalledBundle installed(root / "usr/bin/ParlowenHotkey");
  EXPECT_EQ(installed.name(), "Parlowen");
  EXPECT_EQ(installed.bundleIdentifier(), "com.parlowen.hotkey");
  EXPECT_EQ(installed.shortVersion(), "1.4.0");
  EXPECT_EQ(installed.version(), "140");
  EXPECT_EQ(installed.resourcesDirectory(), root / "usr/share/ParlowenHotkey");
  ASSERT_TRUE(installed.executableModificationTime().has_value());
  const auto age = platform::WallClock::now() - *installed.executableModificationTime();
  const double hours = std::chrono::duration<double, std::ratio<3600>>(age).count();
  EXPECT_NEAR(hours, 30.0, 0.1);

  // Build tree: "Resources" beside the executable wins; no Info.json leaves versions unknown.
  writeFile(root / "build/ParlowenHotkey/ParlowenHotkey", "#!");
  fs::create_directories(root / "build/ParlowenHotkey/Resources");
  // With no Info.json, the name falls back to the executable's file name and the version fields
  // are absent.
  InstalledBundle tree(root / "build/ParlowenHotkey/ParlowenHotkey");
  EXPECT_EQ(tree.resourcesDirectory(), root / "build/ParlowenHotkey/Resources");
  EXPECT_EQ(tree.name(), "ParlowenHotkey");
  EXPECT_FALSE(tree.shortVersion().has_value());
  EXPECT_FALSE(tree.version().has_value());

  // A broken Info.json or wrong types leave the values unknown too.
  writeFile(root / "build/ParlowenHotkey/Resources/Info.json", R"({"CFBundleShortVersionString": 3, "CFBundleName": ""})");
  InstalledBundle odd(root / "build/ParlowenHotkey/ParlowenHotkey");
  EXPECT_EQ(odd.name(), "ParlowenHotkey");
  EXPECT_FALSE(odd.shortVersion().has_value());

  // An executable that does not exist has no modification time.
  InstalledBundle missing(root / "nowhere/ParlowenHotkey");
  EXPECT_FALSE(missing.executableModificationTime().has_value());
}

TEST(SystemProcessFacts, ProcessAndLoadFacts) {
  const auto root = freshDir("proc");
  writeFile(root / "loadavg", "1.25 0.80 0.50 2/345 6789\n");
  // The thermal and hwmon paths do not exist, so the thermal state is read as nominal. Only the
  // load average file is real.
  SystemProcessFacts facts(root / "no-thermal", root / "loadavg", root / "no-hwmon");
  EXPECT_EQ(facts.processIdentifier(), static_cast<int>(::getpid()));
  EXPECT_GE(facts.activeProcessorCount(), 1u);
  EXPECT_EQ(facts.loadAverageOneMinute(), 1.25);
  EXPECT_EQ(facts.thermalState(), ThermalState::nominal);
  EXPECT_FALSE(facts.operatingSystemVersion().empty());
  // The load average is reread on every call, so text that cannot be parsed now gives no value.
  writeFile(root / "loadavg", "garbage");
  EXPECT_FALSE(facts.loadAverageOneMinute().has_value());
  // The default constructor reads the real system files, which must give a load average.
  SystemProcessFacts real;
  EXPECT_TRUE(real.loadAverageOneMinute().has_value());
}

// Temperatures are in millidegrees. A zone reaches a trip when its temperature is at or above it,
// as the case at exactly 60000 shows. Active maps to fair, passive to serious, hot and critical to
// critical, and the highest state across zones wins.
TEST(ThermalZones, HighestStateAnyZoneHasReached) {
  struct Trip {
    long temp;
    const char* type;
  };
  struct Zone {
    const char* temp;  // nullptr: no readable temperature
    std::vector<Trip> trips;
  };
  const struct Case {
    const char* what;
    std::vector<Zone> zones;
    ThermalState expected;
  } cases[] = {
      {"no zones", {}, ThermalState::nominal},
      {"below every trip", {{"40000", {{60000, "active"}, {90000, "passive"}, {105000, "critical"}}}}, ThermalState::nominal},
      {"at an active trip", {{"60000", {{60000, "active"}, {90000, "passive"}}}}, ThermalState::fair},
      {"past a passive trip", {{"95000", {{60000, "active"}, {90000, "passive"}, {105000, "critical"}}}}, ThermalState::serious},
      {"a hot trip", {{"101000", {{100000, "hot"}}}}, ThermalState::critical},
      {"a critical trip", {{"110000", {{105000, "critical"}}}}, ThermalState::critical},
      {"the highest of two zones", {{"70000", {{60000, "active"}}}, {"95000", {{90000, "passive"}}}}, ThermalState::serious},
      {"an unreadable zone is skipped", {{nullptr, {{0, "critical"}}}, {"65000", {{60000, "active"}}}}, ThermalState::fair},
      {"unknown trip types count for nothing", {{"99000", {{1000, "weird"}}}}, ThermalState::nominal},
  };
  for (const auto& c : cases) {
    const auto root = freshDir("thermal");
    // Only thermal_zone entries count, so this folder's high reading must change nothing.
    fs::create_directories(root / "cooling_device0");  // not a zone
    writeFile(root / "cooling_device0/temp", "999999");
    int n = 0;
    for (const auto& z : c.zones) {
      const auto zone = root / ("thermal_zone" + std::to_string(n++));
      fs::create_directories(zone);
      // A zone with no temp file is skipped, even though it has a critical trip at 0.
      if (z.temp) writeFile(zone / "temp", std::string(z.temp) + "\n");
      for (size_t t = 0; t < z.trips.size(); ++t) {
        writeFile(zone / ("trip_point_" + std::to_string(t) + "_temp"), std::to_string(z.trips[t].temp) + "\n");
        writeFile(zone / ("trip_point_" + std::to_string(t) + "_type"), std::string(z.trips[t].type) + "\n");
      }
    }
    EXPECT_EQ(thermalStateFromZones(root), c.expected) << c.what;
  }
  EXPECT_STREQ(name(ThermalState::serious), "serious");
}

TEST(XdgAutostartLoginItem, StatusFollowsRegisterAndUnregister) {
  const auto root = freshDir("login");
  // A path with blanks, quotes, a dollar sign and a percent sign must survive the entry's quoting.
  const auto exe = root / "My Apps" / "Parlowen \"Hot\" $key 100%" / "ParlowenHotkey";
  writeFile(exe, "#!");
  XdgAutostartLoginItem item(exe, "Parlowen", root / "autostart");
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
  item.registerItem();
  EXPECT_EQ(item.status(), LoginItemStatus::enabled);
  const auto entry = readFile(item.entryPath());
  EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(entry.find("Type=Application\n"), std::string::npos);
  EXPECT_NE(entry.find("X-GNOME-Autostart-enabled=true\n"), std::string::npos);
  item.registerItem();  // registering again is harmless
  EXPECT_EQ(item.status(), LoginItemStatus::enabled);

  // The session switched it off: waiting for the user.
  std::string off = entry;
  // 30 is the length of "X-GNOME-Autostart-enabled=true", so exactly that setting is replaced with
  // false.
  off.replace(off.find("X-GNOME-Autostart-enabled=true"), 30, "X-GNOME-Autostart-enabled=false");
  writeFile(item.entryPath(), off);
  EXPECT_EQ(item.status(), LoginItemStatus::requiresApproval);
  // An entry marked Hidden counts as not registered.
  writeFile(item.entryPath(), entry + "Hidden=true\n");
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
  // An entry whose Exec points to another program is not ours, so it also counts as not
  // registered.
  writeFile(item.entryPath(), "[Desktop Entry]\nType=Application\nExec=/usr/bin/other\n");
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);

  item.unregisterItem();
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
  EXPECT_FALSE(fs::exists(item.entryPath()));
  // Removing an entry that does not exist must not throw.
  item.unregisterItem();  // nothing to remove

  // An executable that does not exist makes the status notFound and makes registering fail with
  // LoginItemError.
  XdgAutostartLoginItem gone(root / "missing" / "ParlowenHotkey", "Parlowen", root / "autostart");
  EXPECT_EQ(gone.status(), LoginItemStatus::notFound);
  EXPECT_THROW(gone.registerItem(), LoginItemError);
  EXPECT_STREQ(name(LoginItemStatus::requiresApproval), "requiresApproval");
}

// A folder the entry cannot be written into or removed from: the error says
// why, besides naming the entry.
TEST(XdgAutostartLoginItem, FailuresNameTheirCause) {
  const auto root = freshDir("login-failures");
  const auto exe = root / "ParlowenHotkey";
  writeFile(exe, "#!");
  // Returns a copy of the LoginItemError that the call threw, or nullopt if it threw nothing.
  const auto caught = [](const std::function<void()>& call) -> std::optional<LoginItemError> {
    try {
      call();
    } catch (const LoginItemError& e) {
      return e;
    }
    return std::nullopt;
  };

  // A file at the autostart folder's path makes registering fail with ENOTDIR. The error must
  // carry that reason and the entry's path.
  writeFile(root / "autostart-file", "a file where the folder should be");
  XdgAutostartLoginItem blocked(exe, "Parlowen", root / "autostart-file");
  const auto registering = caught([&] { blocked.registerItem(); });
  ASSERT_TRUE(registering);
  EXPECT_EQ(registering->caseName(), "registrationFailed");
  EXPECT_THAT(registering->message(), ::testing::StartsWith("The login item could not be registered: "));
  EXPECT_THAT(registering->message(), ::testing::HasSubstr(std::strerror(ENOTDIR))) << registering->message();
  EXPECT_THAT(registering->description(), ::testing::HasSubstr(blocked.entryPath().string()));

  XdgAutostartLoginItem item(exe, "Parlowen", root / "autostart");
  // A non-empty folder at the entry's path makes removal fail with ENOTEMPTY.
  fs::create_directories(item.entryPath() / "inside");
  const auto removing = caught([&] { item.unregisterItem(); });
  ASSERT_TRUE(removing);
  EXPECT_EQ(removing->caseName(), "unregistrationFailed");
  EXPECT_EQ(removing->message(), std::string("The login item could not be removed: ") + std::strerror(ENOTEMPTY));
  EXPECT_THAT(removing->description(), ::testing::HasSubstr(item.entryPath().string()));
}

TEST(XdgAutostartLoginItem, ExecValueQuotingRoundTrips) {
  for (const std::string path : {"/usr/bin/ParlowenHotkey", "/opt/My App/ParlowenHotkey", "/a/\"q\"/b",
                                 "/a/$HOME/`x`/b\\c", "/a/100%/b", "/a/it's;rm -rf ~/b"}) {
    // Each path, with spaces, quotes, $, backticks, backslashes, % or ;, must come back unchanged
    // when parsed from its Exec value.
    const auto value = XdgAutostartLoginItem::execValue(path);
    EXPECT_EQ(XdgAutostartLoginItem::programOfExecValue(value), path) << value;
  }
  // A path with a space is wrapped in double quotes.
  EXPECT_EQ(XdgAutostartLoginItem::execValue("/opt/My App/x"), "\"/opt/My App/x\"");
  // A % is doubled so that it is not read as a field code.
  EXPECT_EQ(XdgAutostartLoginItem::execValue("/a/100%/b"), "/a/100%%/b");
  // A newline cannot appear in an Exec value, so it is refused.
  EXPECT_THROW(XdgAutostartLoginItem::execValue("/a/line\nbreak"), LoginItemError);
  // An unterminated quote yields an empty program.
  EXPECT_EQ(XdgAutostartLoginItem::programOfExecValue("\"/unterminated"), "");
  // Field codes after the program are dropped.
  EXPECT_EQ(XdgAutostartLoginItem::programOfExecValue("/usr/bin/app %u"), "/usr/bin/app");
}

TEST(SystemServices, RealAssemblyHasEveryServiceAndInertDesktopStandIns) {
  auto s = makeSystemServices();
  EXPECT_TRUE(s.mainLoop && s.queues && s.environment && s.settings && s.bundle && s.process && s.capture &&
              s.sounds && s.pasteboard && s.accessibility && s.keys && s.input && s.hotkeys && s.workspace &&
              s.statusBar && s.windows && s.drawing && s.notifier && s.loginItem);
  EXPECT_TRUE(s.childProcesses);
  EXPECT_TRUE(s.mainLoop->isMainThread());
  EXPECT_FALSE(s.accessibility->isProcessTrusted(true));
  EXPECT_FALSE(s.keys->postKeyStroke(keycode::v, modifier::command));
  EXPECT_FALSE(s.input->preflightListenAccess());
  // Registering a hotkey still returns a nonzero result.
  EXPECT_NE(s.hotkeys->registerHotkey(keycode::space, 0x1800, fourCharCode("PRLW"), 1), 0);
  EXPECT_FALSE(s.capture->sharedEngine()->inputFormat().isUsable());
  EXPECT_ANY_THROW(s.capture->sharedEngine()->start());
  EXPECT_EQ(s.sounds->named("Tink"), nullptr);
  const auto before = s.pasteboard->changeCount();
  s.pasteboard->clearContents();
  s.pasteboard->setString("x");
  EXPECT_EQ(s.pasteboard->string(), "x");
  // The change count rises once for the clear and once for setString.
  EXPECT_EQ(s.pasteboard->changeCount(), before + 2);
  EXPECT_EQ(s.environment->value("HOME"), platform::env::get("HOME"));
  EXPECT_EQ(s.environment->variables().count("HOME"), 1u);
}
