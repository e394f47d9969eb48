// The application's record files (history, event log, feedback) when what
// is on disk is not what the writer left: a FIFO, a device or a folder in a
// file's place, a line cut short by a crash, lines far longer than any row.

#include "HistoryFixtures.hpp"

#include "tests/support/HostileFiles.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace parlowen;
using parlowen::testing::HistoryRig;
using parlowen::testing::readWholeFile;
using platform::Json;

namespace {

Json recordRow(const std::string& text, const std::string& runID) {
  return Json{{"run_id", runID},
              {"created_at", "2026-03-01T03:04:05Z"},
              {"corrected_text", text},
              {"status", "paste_attempted"},
              {"route", "stream"},
              {"timings", {{"release_to_paste_seconds", 1.25}}}};
}

void writeRecordBytes(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

std::vector<std::string> recordLinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

// Every reader and the appender fail at once, and as they do for a missing
// file; none blocks or reads a device without end.
TEST(RecordFiles, AFifoADeviceOrAFolderInPlaceOfTheHistoryFailsAtOnce) {
  for (const auto kind : testsupport::hostileKinds()) {
    SCOPED_TRACE(testsupport::hostileName(kind));
    HistoryRig rig;
    auto d = rig.makeHistory();
    testsupport::placeHostile(kind, rig.historyFile());
    const fs::path events = d->eventLog().nativeEventsFile();
    testsupport::placeHostile(kind, events);
    const auto result = testsupport::resultWithin(std::chrono::seconds(20), [&] {
      std::string out;
      out += "window: " + std::to_string(loadHistoryEntries(rig.historyFile(), 40).size()) + "\n";
      out += "copy-latest: " + d->latestTranscriptFromMemoryOrHistory().value_or("none") + "\n";
      out += "summary: " + AppDelegate::historyDiagnosticsSummary(rig.historyFile());
      out += "event tail: [" + AppDelegate::sanitizedJSONLinesTail(events, 300) + "]\n";
      out += "append: " + std::string(EventLog::appendJSONLine(recordRow("new", "r"), rig.historyFile()) ? "yes" : "no");
      return out;
    });
    ASSERT_TRUE(result) << "hung or died";
    EXPECT_EQ(*result,
              "window: 0\n"
              "copy-latest: none\n"
              "summary: history_rows_scanned: 0\n"
              "event tail: []\n"
              "append: no");
  }
}

// After a crash in the middle of an append, the file ends in half a line.
// The next append starts on a line of its own: the fragment stays one bad
// line, and every whole row, the new one included, is read.
TEST(RecordFiles, AnAppendAfterALineCutShortStartsOnANewLine) {
  HistoryRig rig;
  auto d = rig.makeHistory();
  std::string history;
  for (int i = 1; i <= 4; ++i) history += recordRow("row " + std::to_string(i), "r" + std::to_string(i)).dump() + "\n";
  const std::string fragment = recordRow("cut", "r-cut").dump().substr(0, 40);
  writeRecordBytes(rig.historyFile(), history + fragment);

  ASSERT_TRUE(EventLog::appendJSONLine(recordRow("row 5", "r5"), rig.historyFile()));
  EXPECT_EQ(readWholeFile(rig.historyFile()), history + fragment + "\n" + recordRow("row 5", "r5").dump() + "\n");
  const auto entries = d->loadHistoryEntries(40);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries.front().text, "row 5");
  EXPECT_EQ(d->latestTranscriptFromMemoryOrHistory(), "row 5");
  EXPECT_NE(AppDelegate::historyDiagnosticsSummary(rig.historyFile()).find("history_rows_scanned: 5\n"),
            std::string::npos);
  // A whole last line gets no extra line feed.
  ASSERT_TRUE(EventLog::appendJSONLine(recordRow("row 6", "r6"), rig.historyFile()));
  EXPECT_EQ(d->loadHistoryEntries(40).size(), 6u);
  EXPECT_EQ(recordLinesOf(readWholeFile(rig.historyFile())).size(), 7u);

  // The event log and the feedback file are appended the same way.
  const fs::path events = d->eventLog().nativeEventsFile();
  writeRecordBytes(events, R"({"event":"tick","created_at":"2026-03-01T03:04:05Z"})" "\n" R"({"event":"ti)");
  d->eventLog().appendNativeEvent("after_crash", Json::object());
  const auto tail = recordLinesOf(AppDelegate::sanitizedJSONLinesTail(events, 300));
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_NE(tail[1].find(R"("event":"after_crash")"), std::string::npos) << tail[1];
  const fs::path feedback = rig.logs() / "feedback.jsonl";
  writeRecordBytes(feedback, "{\"kind\":");
  ASSERT_TRUE(EventLog::appendJSONLine(Json{{"kind", "good"}}, feedback));
  EXPECT_EQ(readWholeFile(feedback), "{\"kind\":\n{\"kind\":\"good\"}\n");
}

// The diagnostics readers cut lines across the reader's blocks as the whole
// file would be cut, and a line longer than any row the readers take counts
// among the lines without being held.
TEST(RecordFiles, DiagnosticsTailsOfLongLinesAndLinesAcrossBlocks) {
  HistoryRig rig;
  std::string text;
  std::vector<std::string> wanted;
  for (int i = 0; i < 320; ++i) {
    // Every fiftieth row is about 100 KB, so rows begin and end in different blocks.
    const std::string padding(i % 50 == 3 ? 100'000 : 10, 'p');
    const std::string line =
        R"({"event":"tick","run_id":"r)" + std::to_string(i) + R"(","padding":")" + padding + R"("})";
    text += line + (i % 7 == 0 ? "\r\n" : "\n");
    if (i >= 20) wanted.push_back(R"({"event":"tick","padding":"<redacted>","run_id":"r)" + std::to_string(i) + R"("})");
  }
  const fs::path events = rig.logs() / "native_events.jsonl";
  writeRecordBytes(events, text);
  EXPECT_EQ(recordLinesOf(AppDelegate::sanitizedJSONLinesTail(events, 300)), wanted);

  // 17 MB on one line, past the 16 MB the JSON readers take: it is one of the
  // last 300 lines, and parses as nothing.
  writeRecordBytes(events, text + R"({"event":")" + std::string(17u << 20, 'x') + "\"}\n" + R"({"event":"last"})" "\n");
  auto tail = recordLinesOf(AppDelegate::sanitizedJSONLinesTail(events, 300));
  ASSERT_EQ(tail.size(), 299u);
  EXPECT_EQ(tail.front(), wanted[2]);
  EXPECT_EQ(tail.back(), R"({"event":"last"})");

  writeRecordBytes(rig.historyFile(), R"({"run_id":"a","status":"ok"})" "\n" + std::string(17u << 20, '{') + "\n" +
                                    R"({"run_id":"b","status":"ok"})");
  const std::string summary = AppDelegate::historyDiagnosticsSummary(rig.historyFile());
  EXPECT_NE(summary.find("history_rows_scanned: 2\nstatus_counts: ok: 2\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("recent_runs:\na status=ok"), std::string::npos) << summary;
}
