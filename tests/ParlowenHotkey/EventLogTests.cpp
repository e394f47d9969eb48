/*
 * Tests the JSON-lines event log: appendNativeEvent adds a whole-second UTC created_at and the
 * event name to the caller's fields and writes one compact line to logs/native_events.jsonl below
 * the data root. The static appendJSONLine appends a caller's object unchanged to any path,
 * creating the parent folders first. Each test builds a fresh folder and a virtual clock fixed at
 * kEventLogStart, so stamps are predictable, and removes the folder afterwards. The cases cover
 * empty and non-object fields, reserved keys, text that is not UTF-8, targets that cannot be
 * opened, concurrent writers and the delegate's typed fields.
 */
#include "ParlowenHotkey/EventLog.hpp"
#include "RecordsFixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using namespace parlowen;
using parlowen::testing::freshRecordsFolder;
using parlowen::testing::readJSONLines;
using parlowen::testing::readWholeFile;
using parlowen::testing::RecordsDelegate;
using platform::Json;

namespace {

// 2026-03-01T09:05:07Z, plus a fraction the stamp must drop.
const platform::WallClock::time_point kEventLogStart =
    platform::WallClock::time_point(std::chrono::seconds(1772355907)) + std::chrono::milliseconds(730);

// Owns one test's folder, clock and log. Members are built in declaration order, so root and clock
// exist before log, which writes below root/data and reads its time from clock.
struct EventLogFolder {
  EventLogFolder() : root(freshRecordsFolder("eventlog")), clock(kEventLogStart), log(root / "data", clock) {}
  // The error_code overload is used so that a failed cleanup cannot throw from the destructor.
  ~EventLogFolder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  platform::VirtualClock clock;
  EventLog log;
};

// Collects an object's keys in the Json type's iteration order, so a test can compare the exact
// key set of a parsed line.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

}  // namespace

TEST(EventLog, EmptyFieldsGiveExactlyTheTwoAddedKeysOnOneNewLine) {
  EventLogFolder f;
  // Only the stamp and the name are added. The 730 ms past the second are dropped from created_at,
  // and the line ends with exactly one line feed.
  f.log.appendNativeEvent("app_launch", Json::object());
  const std::string text = readWholeFile(f.root / "data/logs/native_events.jsonl");
  EXPECT_EQ(text, R"({"created_at":"2026-03-01T09:05:07Z","event":"app_launch"})"
                  "\n");
  // Null fields count as empty; a non-object is not an event.
  f.log.appendNativeEvent("second", Json());
  // The array call writes nothing, so after this the file holds app_launch and second.
  f.log.appendNativeEvent("third", Json::array({1, 2}));
  const auto lines = readJSONLines(f.log.nativeEventsFile());
  // There are two lines because the array-valued call was rejected.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(keysOf(lines[1]), (std::vector<std::string>{"created_at", "event"}));
}

TEST(EventLog, CallerFieldsNamedEventOrCreatedAtAreReplacedAndValuesKeepTheirTypes) {
  EventLogFolder f;
  // The fields include event and created_at so the test can show that the log's own values
  // overwrite them. They also hold null, float, integer, boolean, array and nested-object values,
  // and one string that needs escaping.
  const Json fields = {{"event", "spoofed"},         {"created_at", "1999-01-01T00:00:00Z"},
                       {"target_pid", nullptr},      {"seconds", 1.25},
                       {"count", 3},                 {"ok", false},
                       {"reasons", {"a", "b"}},      {"nested", {{"x", "line\nbreak \"quoted\""}}}};
  f.log.appendNativeEvent("paste_result", fields);
  f.clock.advance(std::chrono::milliseconds(200));  // same second
  f.log.appendNativeEvent("paste_result_2", fields);
  const std::string text = readWholeFile(f.log.nativeEventsFile());
  // Exactly two line feeds show that the newline inside nested.x was escaped and not written raw.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(text.find(": "), std::string::npos) << "compact lines";
  const auto lines = readJSONLines(f.log.nativeEventsFile());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["event"], "paste_result");
  EXPECT_EQ(lines[1]["event"], "paste_result_2");
  for (const auto& line : lines) {
    // Both stamps fall in the same whole second: the clock starts at 730 ms, and the 200 ms
    // advance brings it to 930 ms, still below the next second.
    EXPECT_EQ(line["created_at"], "2026-03-01T09:05:07Z");
    EXPECT_TRUE(line.contains("target_pid"));
    EXPECT_TRUE(line["target_pid"].is_null());
    EXPECT_EQ(line["seconds"], 1.25);
    EXPECT_EQ(line["count"], 3);
    EXPECT_EQ(line["ok"], false);
    EXPECT_EQ(line["reasons"], Json({"a", "b"}));
    EXPECT_EQ(line["nested"]["x"], "line\nbreak \"quoted\"");
    // The size equals the input's size because the two reserved keys were replaced, not added.
    EXPECT_EQ(line.size(), fields.size());
  }
}

TEST(EventLog, TextThatIsNotUtf8DropsTheWholeEvent) {
  EventLogFolder f;
  // The invalid field makes encoding the whole event fail, so not even the file is created.
  f.log.appendNativeEvent("bad", {{"text", std::string("caf\xC3", 4)}});
  EXPECT_FALSE(fs::exists(f.log.nativeEventsFile()));
  f.log.appendNativeEvent("good", {{"text", "caf\xC3\xA9"}});
  const auto file = f.root / "other/rows.jsonl";
  // The same encoding failure makes appendJSONLine return false.
  EXPECT_FALSE(EventLog::appendJSONLine({{"k", std::string("\xFF")}}, file));
  EXPECT_TRUE(fs::is_directory(file.parent_path())) << "the folder comes first";
  EXPECT_FALSE(fs::exists(file));
  const auto lines = readJSONLines(f.log.nativeEventsFile());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["text"], "caf\xC3\xA9");
}

TEST(EventLog, AppendJSONLineAddsNoKeysAndNeverReplacesAnExistingFile) {
  EventLogFolder f;
  const auto file = f.root / "a/b/rows.jsonl";
  // The written text keeps insertion order (z before a), and an empty object becomes {}.
  EXPECT_TRUE(EventLog::appendJSONLine({{"z", 1}, {"a", 2}}, file));
  EXPECT_TRUE(EventLog::appendJSONLine(Json::object(), file));
  EXPECT_EQ(readWholeFile(file), "{\"z\":1,\"a\":2}\n{}\n");

  // An existing file without a final line feed is appended to, not
  // rewritten; the new line starts on a line of its own.
  const auto partial = f.root / "partial.jsonl";
  // The temporary ofstream is closed at the end of this statement, leaving the file as kept with
  // no final line feed.
  std::ofstream(partial) << "kept";
  EXPECT_TRUE(EventLog::appendJSONLine({{"x", 1}}, partial));
  EXPECT_EQ(readWholeFile(partial), "kept\n{\"x\":1}\n");

  // A path that cannot be opened for appending (here a folder) stays as it was.
  const auto folder = f.root / "folder.jsonl";
  fs::create_directories(folder / "inside");
  // A folder cannot be opened for appending, so the call returns false and the folder and its
  // content stay in place.
  EXPECT_FALSE(EventLog::appendJSONLine({{"x", 1}}, folder));
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
}

TEST(EventLog, AnUnwritableDataRootIsSwallowed) {
  EventLogFolder f;
  // A data root that is a file: no "logs" folder can exist below it, for
  // any user, root included.
  const auto blocker = f.root / "blocker";
  std::ofstream(blocker) << "not a folder";
  // A second log whose data root is a plain file. appendNativeEvent on it must return quietly and
  // leave the file's text as it was.
  EventLog log(blocker, f.clock);
  log.appendNativeEvent("lost", {{"a", 1}});
  EXPECT_EQ(readWholeFile(blocker), "not a folder");
  // No logs folder can be made below a file, so appendJSONLine returns false.
  EXPECT_FALSE(EventLog::appendJSONLine({{"a", 1}}, blocker / "logs/rows.jsonl"));
}

TEST(EventLog, ManyThreadsAppendingToAMissingFileLeaveEveryLineWholeExactlyOnce) {
  EventLogFolder f;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 150;
  const auto rows = f.root / "data/logs/rows.jsonl";
  // Payloads of real lengths, some far beyond a pipe's atomic size.
  const auto payload = [](int thread, int i) {
    // The generator is seeded from the thread and the index, so the checker can rebuild the exact
    // payload of any parsed line.
    std::mt19937 random(static_cast<unsigned>(thread * 100003 + i));
    // Every tenth line is 20000 to 69999 characters long and the rest are under 400, mixing short
    // writes with very long ones.
    const size_t length = (i % 10 == 0) ? 20000 + random() % 50000 : random() % 400;
    std::string text(length, ' ');
    for (auto& c : text) c = static_cast<char>('a' + random() % 26);
    return text;
  };
  // All threads spin on go, so their appends start together and contend for files that do not yet
  // exist.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        const Json fields = {{"thread", t}, {"i", i}, {"payload", payload(t, i)}};
        // Even threads use the log's stamped path and odd threads use appendJSONLine to
        // rows.jsonl, so each file gets writes from four threads.
        if (t % 2 == 0) {
          f.log.appendNativeEvent("concurrent", fields);
        } else {
          EXPECT_TRUE(EventLog::appendJSONLine(fields, rows));
        }
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();

  // Each file is checked against the parity of the threads that wrote to it.
  for (const auto& [file, parity] : {std::pair{f.log.nativeEventsFile(), 0}, std::pair{rows, 1}}) {
    const std::string text = readWholeFile(file);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const auto lines = readJSONLines(file);  // every line parses
    std::set<std::pair<int, int>> seen;
    for (const auto& line : lines) {
      const int t = line["thread"].get<int>();
      const int i = line["i"].get<int>();
      EXPECT_EQ(t % 2, parity);
      // A payload that matches its rebuilt text shows that no line was torn or mixed with another.
      EXPECT_EQ(line["payload"], payload(t, i));
      EXPECT_TRUE(seen.emplace(t, i).second) << "line " << t << "/" << i << " written twice";
    }
    // 8 / 2 threads times 150 lines gives 600 distinct pairs per file, so no line was lost.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads / 2 * kPerThread));
  }
}

TEST(EventLog, TheDelegateForwardsItsFieldsWithTheirTypes) {
  RecordsDelegate r;
  // EventFields holds typed values. The delegate must carry text, null, a 64-bit integer, a double
  // and a bool over as the matching JSON types.
  r.make()->appendNativeEvent("paste_result", EventFields{{"run_id", std::string("r1")},
                                                          {"target_pid", nullptr},
                                                          {"chars", int64_t{12}},
                                                          {"seconds", 0.5},
                                                          {"success", true}});
  const auto lines = readJSONLines(r.logs() / "native_events.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  // The expected stamp is the epoch, so the fixture's clock reads zero here.
  const Json expected = {{"chars", 12},         {"run_id", "r1"},
                         {"seconds", 0.5},      {"success", true},
                         {"target_pid", nullptr}, {"created_at", "1970-01-01T00:00:00Z"},
                         {"event", "paste_result"}};
  EXPECT_EQ(lines[0], expected);
}
