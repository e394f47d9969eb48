// The diagnostics archive on fixture logs: summaries, the sanitized tail,
// the archive opened with libzip, and the export's outcomes.

#include "HistoryFixtures.hpp"

#include "Platform/App/ArchiveWriter.hpp"
#include "Platform/Core/DateText.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Core/NumberText.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace parlowen;
using parlowen::testing::HistoryRig;
using parlowen::testing::readWholeFile;
using platform::Json;
using platform::app::Seconds;

namespace {

// Checks the diagnostics export end to end against fixture logs written under a HistoryRig: the
// history summary's counts, percentiles and recent runs, the JSON sanitizer and its tail of lines,
// the installation summary, and the zip the export produces. Fixture files are written here one
// line per entry, each ending in "\n", in binary mode after their folders are created. Archives
// are read back through libzip by archiveContents into a map from entry name to content. Two stub
// ArchiveWriter types are put in the history's writer slot to drive the failure path. Tests that
// export run the fake loop until idle so the worker's results are posted before they assert.
void writeDiagnosticsLines(const fs::path& file, const std::vector<std::string>& lines) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  for (const auto& l : lines) out << l << "\n";
}

// Returns each readable entry of the zip keyed by its stored name, folder entries included with
// their trailing slash and empty content; an archive that cannot be opened yields an empty map,
// which the callers' size checks then catch.
std::map<std::string, std::string> archiveContents(const fs::path& archive) {
  std::map<std::string, std::string> entries;
  int error = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  if (!z) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // An entry whose stat fails is left out of the map rather than stored empty.
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    // The buffer is sized from the stat before reading, so an entry that cannot be opened still
    // appears, filled with st.size zero bytes.
    std::string content(static_cast<std::size_t>(st.size), '\0');
    if (zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0)) {
      zip_fread(f, content.data(), st.size);
      zip_fclose(f);
    }
    entries[st.name] = content;
  }
  zip_close(z);
  return entries;
}

/// An archive writer that says it packed and writes nothing.
struct SilentArchiveWriter : platform::app::ArchiveWriter {
  // Counts the call and returns a default outcome without creating any file; the tests below
  // expect the export to fail anyway, with "zip failed" and code 0.
  platform::app::ArchiveOutcome packFolder(const fs::path&, const fs::path&, const std::string&) override {
    ++calls;
    return {};
  }
  int calls = 0;
};

/// One writer that fails as libzip does.
struct FailingArchiveWriter : platform::app::ArchiveWriter {
  // Reports status 4 with a libzip-style message; the tests expect that message as the
  // notification body and inside the logged error.
  platform::app::ArchiveOutcome packFolder(const fs::path&, const fs::path&, const std::string&) override {
    return {4, "Can't open file: No such file or directory"};
  }
};

// Builds one history line by string concatenation with no JSON escaping, so runID and status must
// hold no quotes or backslashes; extra is spliced in before the closing brace and must start with
// a comma.
std::string historyRow(const std::string& runID, const std::string& status, std::optional<double> latency,
                       const std::string& extra = "") {
  std::string row = R"({"run_id":")" + runID + R"(","status":")" + status + R"(")";
  // Without a latency the timings object is left out entirely, so the row adds no sample to the
  // percentiles.
  if (latency) row += R"(,"timings":{"release_to_paste_seconds":)" + platform::numtext::shortest(*latency) + "}";
  return row + extra + "}";
}

}  // namespace

// The expected values follow nearest rank on the sorted samples, index ceil(p·n)−1 held at zero or
// above, printed with three decimals: {4,1,3,2} sorts to 1,2,3,4, so 0.5 picks index 1 (2.000) and
// 0.95 picks index 3 (4.000).
TEST(DiagnosticsSummary, Percentiles) {
  EXPECT_EQ(AppDelegate::percentileString({}, 0.5), "n/a");
  EXPECT_EQ(AppDelegate::percentileString({4, 1, 3, 2}, 0.5), "2.000");
  EXPECT_EQ(AppDelegate::percentileString({4, 1, 3, 2}, 0.95), "4.000");
  EXPECT_EQ(AppDelegate::percentileString({1.2345}, 0.5), "1.234");
  EXPECT_EQ(AppDelegate::percentileString({1.2345}, 0.95), "1.234");
  EXPECT_EQ(AppDelegate::percentileString({5, 1}, 0.0), "1.000");  // clamped to the first
  // With ten samples, 0.95 gives ceil(9.5)−1 = 9, the value 10, and 0.5 gives ceil(5)−1 = 4, the
  // value 5 rather than a mean of 5.5.
  EXPECT_EQ(AppDelegate::percentileString({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0.95), "10.000");
  EXPECT_EQ(AppDelegate::percentileString({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0.5), "5.000");
}

TEST(DiagnosticsSummary, HistoryWithoutAFileAndWithAnEmptyOne) {
  HistoryRig rig;
  auto d = rig.makeHistory();
  // Without a history file only the scanned count is printed.
  EXPECT_EQ(d->historyDiagnosticsSummary(), "history_rows_scanned: 0\n");
  // An existing but empty file prints the whole layout instead: zero counts, n/a percentiles,
  // nothing after "status_counts: " and an empty recent_runs block.
  writeDiagnosticsLines(rig.historyFile(), {});
  EXPECT_EQ(d->historyDiagnosticsSummary(),
            "history_rows_scanned: 0\n"
            "status_counts: \n"
            "paste_success_count: 0\n"
            "copy_fallback_count: 0\n"
            "blank_or_no_speech_count: 0\n"
            "p50_release_to_paste_seconds: n/a\n"
            "p95_release_to_paste_seconds: n/a\n"
            "\n"
            "recent_runs:\n"
            "\n");
}

TEST(DiagnosticsSummary, HistoryCountsPercentilesAndRecentRuns) {
  HistoryRig rig;
  auto d = rig.makeHistory();
  std::vector<std::string> lines;
  // 535 non-empty lines: only the last 500 count (five of the old ones), the bad ones among them skipped.
  for (int i = 0; i < 40; ++i) lines.push_back(historyRow("old-" + std::to_string(i), "zzz_old", 99));
  // Rows r0 to r484 are copy_fallback for even i and paste_attempted for odd i, 243 and 242 rows;
  // only r0 to r3 carry latencies 1 to 4, and every third row (i = 0, 3, …, 483, so 162 rows) has
  // paste_success true and a route.
  for (int i = 0; i < 485; ++i) {
    lines.push_back(historyRow("r" + std::to_string(i), i % 2 ? "paste_attempted" : "copy_fallback",
                               i < 4 ? std::optional<double>(i + 1) : std::nullopt,
                               i % 3 == 0 ? R"(,"paste_success":true,"route":"whisper_server")" : ""));
  }
  // These two lines are not JSON objects and are the two the scan drops, taking the 500 kept lines
  // down to 498 rows.
  lines.push_back("not json");
  lines.push_back("[1,2]");
  // A status that is not a string is counted as unknown; with no route, the recent-runs line shows
  // asr_engine in its place, and error_type fills its error field.
  lines.push_back(R"({"status":5,"asr_engine":"kestrow","blank_or_no_speech":true,"error_type":"asr_error"})");
  // Fields of the wrong type are ignored: "yes" and 1 count as neither paste success nor blank,
  // and the string latency adds no sample.
  lines.push_back(R"({"run_id":"last","status":"Äpfel","paste_success":"yes","blank_or_no_speech":1,)"
                  R"("timings":{"release_to_paste_seconds":"fast"}})");
  // 0.0004 is a real sample and the smallest one; among the recent runs it prints as 0.000s.
  lines.push_back(R"({"run_id":"t","status":"b","timings":{"release_to_paste_seconds":0.0004}})");
  // A whitespace-only line is not among the 535 counted lines and is never scanned.
  lines.push_back("   ");
  for (int i = 0; i < 5; ++i) lines.push_back(historyRow("tail-" + std::to_string(i), "Zeta", std::nullopt));
  writeDiagnosticsLines(rig.historyFile(), lines);

  const std::string summary = d->historyDiagnosticsSummary();
  std::istringstream in(summary);
  std::vector<std::string> got;
  for (std::string line; std::getline(in, line);) got.push_back(line);
  ASSERT_GE(got.size(), 9u);
  EXPECT_EQ(got[0], "history_rows_scanned: 498");
  // Keys are listed in byte order, so uppercase Zeta comes before the lowercase keys and the UTF-8
  // bytes of Äpfel sort last; every entry, the last one included, is followed by ", ".
  EXPECT_EQ(got[1], "status_counts: Zeta: 5, b: 1, copy_fallback: 243, paste_attempted: 242, unknown: 1, "
                    "zzz_old: 5, \xC3\x84pfel: 1");
  // Only boolean true counts, which leaves the 162 r rows.
  EXPECT_EQ(got[2], "paste_success_count: 162");
  EXPECT_EQ(got[3], "copy_fallback_count: 243");
  // Only the status-5 row's boolean true counts here; the integer 1 on "last" does not.
  EXPECT_EQ(got[4], "blank_or_no_speech_count: 1");
  // Samples: five 99s, 1, 2, 3, 4 and 0.0004.
  EXPECT_EQ(got[5], "p50_release_to_paste_seconds: 4.000");
  EXPECT_EQ(got[6], "p95_release_to_paste_seconds: 99.000");
  EXPECT_EQ(got[7], "");
  EXPECT_EQ(got[8], "recent_runs:");
  // Nine header lines plus the last 30 scanned rows, oldest first: r463 to r484 (22 rows), then
  // the three odd rows and the five tail rows.
  ASSERT_EQ(got.size(), 39u);
  EXPECT_EQ(got[9], "r463 status=paste_attempted route=unknown latency=n/a error=");
  EXPECT_EQ(got[30], "r484 status=copy_fallback route=unknown latency=n/a error=");
  EXPECT_EQ(got[31], "unknown status=unknown route=kestrow latency=n/a error=asr_error");
  EXPECT_EQ(got[32], "last status=\xC3\x84pfel route=unknown latency=n/a error=");
  EXPECT_EQ(got[33], "t status=b route=unknown latency=0.000s error=");
  EXPECT_EQ(got[38], "tail-4 status=Zeta route=unknown latency=n/a error=");
  EXPECT_EQ(summary.back(), '\n');
}

// The expectations show the rules: strings under unlisted keys become "<redacted>"; numbers,
// booleans and null pass; values of allowed keys such as event, run_id, status, route and
// risk_reasons are kept; project_root and corrected_text replace a whole object or array.
TEST(DiagnosticsSanitizing, RedactedKeysAndTheAllowList) {
  const Json line = Json::parse(R"({
    "event": "correction_capture", "created_at": "2026-03-01T09:05:00Z", "run_id": "20260301-090500-ABCDEF",
    "pasted_text": "my private words", "edited_text": "my private edit", "preview": "my private...",
    "audio_path": "/home/u/a.wav", "project_root": {"nested": "x"}, "pid": 4242, "ok": true, "none": null,
    "seconds": 1.25, "error": "Traceback: my private words", "command": "python -m tool --text secret",
    "status": "failed", "route": "whisper_server", "risk_reasons": ["short_audio", "code_mix"],
    "quality": {"reason": "low_conf", "note": "free text", "scores": [0.5, "words"]},
    "corrected_text": ["a", {"b": 1}]
  })");
  // The empty key names the top level; array elements are judged under the key of their array, so
  // inside "scores" the number 0.5 stays while the string is redacted.
  const Json sanitized = AppDelegate::sanitizeDiagnosticsValue(line, "");
  const Json expected = Json::parse(R"({
    "event": "correction_capture", "created_at": "2026-03-01T09:05:00Z", "run_id": "20260301-090500-ABCDEF",
    "pasted_text": "<redacted>", "edited_text": "<redacted>", "preview": "<redacted>",
    "audio_path": "<redacted>", "project_root": "<redacted>", "pid": 4242, "ok": true, "none": null,
    "seconds": 1.25, "error": "<redacted>", "command": "<redacted>",
    "status": "failed", "route": "whisper_server", "risk_reasons": ["short_audio", "code_mix"],
    "quality": {"reason": "low_conf", "note": "<redacted>", "scores": [0.5, "<redacted>"]},
    "corrected_text": "<redacted>"
  })");
  EXPECT_EQ(sanitized, expected);
  // A bare string under the empty key is redacted as well.
  EXPECT_EQ(AppDelegate::sanitizeDiagnosticsValue(Json("top"), ""), Json("<redacted>"));
  // Under "clipboard" even a number is redacted, unlike pid or seconds.
  EXPECT_EQ(AppDelegate::sanitizeDiagnosticsValue(Json(7), "clipboard"), Json("<redacted>"));
}

TEST(DiagnosticsSanitizing, TheTailDropsBadLinesSortsKeysAndKeepsTheLast300) {
  HistoryRig rig;
  auto d = rig.makeHistory();
  const fs::path events = rig.logs() / "native_events.jsonl";
  // A file that does not exist yet yields an empty string rather than an error.
  EXPECT_EQ(AppDelegate::sanitizedJSONLinesTail(events, 300), "");  // unreadable
  std::vector<std::string> lines;
  // pid runs from 0 to 309; with the six lines after them there are 315 non-empty lines, so the
  // 300-line window starts at pid 15.
  for (int i = 0; i < 310; ++i) lines.push_back(R"({"pid":)" + std::to_string(i) + R"(,"event":"tick"})");
  lines.push_back("{not json");
  lines.push_back("42");
  lines.push_back(R"("a bare string")");
  lines.push_back("");
  lines.push_back(R"({"z":1,"event":"correction_capture","run_id":"r1","pasted_text":"hello secret",)"
                  R"("edited_text":"hello secret world","a":{"y":"words","b":"more words"}})");
  lines.push_back(R"([{"run_id":"x","text":"words"}])");
  writeDiagnosticsLines(events, lines);

  const std::string tail = AppDelegate::sanitizedJSONLinesTail(events, 300);
  std::istringstream in(tail);
  std::vector<std::string> got;
  for (std::string line; std::getline(in, line);) got.push_back(line);
  // The last 300 non-empty lines: 295 ticks, three bad lines, two good ones.
  ASSERT_EQ(got.size(), 297u);
  // Keys are written back in sorted order, so "event" now comes before "pid".
  EXPECT_EQ(got[0], R"({"event":"tick","pid":15})");
  EXPECT_EQ(got[294], R"({"event":"tick","pid":309})");
  // Sorting reaches nested objects too ("b" before "y"), and the unlisted strings a.b and a.y are
  // redacted.
  EXPECT_EQ(got[295], R"({"a":{"b":"<redacted>","y":"<redacted>"},"edited_text":"<redacted>",)"
                      R"("event":"correction_capture","pasted_text":"<redacted>","run_id":"r1","z":1})");
  // A top-level array is kept, where the bare number and bare string were dropped; inside it
  // run_id stays and text is redacted.
  EXPECT_EQ(got[296], R"([{"run_id":"x","text":"<redacted>"}])");
  EXPECT_EQ(tail.find("secret"), std::string::npos);
  EXPECT_EQ(tail.back(), '\n');
}

TEST(DiagnosticsSummary, TheInstallationSummary) {
  HistoryRig rig;
  // The load ratio is the fake one-minute load over the processor count: 1.692 / 4 = 0.423.
  rig.fakes.process->processors = 4;
  rig.fakes.process->loadAverage = 1.692;
  // With no bundle version string, the summary still reports version 0.1.0 and build unknown.
  rig.fakes.bundle->versionString = std::nullopt;
  auto d = rig.makeHistory();
  d->captureEvalAudio = true;
  const auto expectedWith = [&](const std::string& load) {
    return "Parlowen diagnostics\n"
           "generated_at: " +
           platform::dates::iso8601UTC(rig.fakes.loop->clock().now()) +
           "\n"
           "app: " + d->globals().appName + "\n"
           "version: 0.1.0\n"
           "build: unknown\n"
           "os: Debian GNU/Linux 12 (bookworm) (Linux 6.1.0)\n"
           "processor_count: 4\n"
           "project_root: " +
           d->projectRoot().string() +
           "\n"
           "app_data_root: " +
           d->appDataRoot().string() +
           "\n"
           "meeting_mode_enabled: false\n"
           "capture_eval_audio_enabled: true\n"
           "includes_raw_audio: false\n"
           "includes_raw_transcripts: false\n"
           "system_pressure: clear\n"
           "thermal_state: nominal\n"
           "load_ratio_1m_per_cpu: " +
           load + "\n";
  };
  // Before any health sample the ratio prints 0.0; only after sampleSystemHealth does the fake
  // load show up.
  EXPECT_EQ(d->diagnosticsSummaryText(), expectedWith("0.0"));
  d->sampleSystemHealth();
  EXPECT_EQ(d->diagnosticsSummaryText(), expectedWith("0.423"));
}

TEST(DiagnosticsArchive, HoldsTheThreeFilesUnderTheArchivesName) {
  HistoryRig rig;
  // Moves the fake clock forward by this many seconds before the archive is named.
  rig.fakes.loop->advance(Seconds(1773000000));
  writeDiagnosticsLines(rig.historyFile(), {historyRow("r1", "paste_attempted", 0.5)});
  writeDiagnosticsLines(rig.logs() / "native_events.jsonl",
                        {R"({"event":"correction_capture","pasted_text":"private","run_id":"r1"})"});
  auto d = rig.makeHistory();
  const fs::path archive = d->createDiagnosticsArchive();
  const std::string name = archive.stem().string();
  EXPECT_EQ(archive.parent_path(), rig.logs() / "diagnostics");
  EXPECT_EQ(archive.extension(), ".zip");
  EXPECT_EQ(name.rfind("ParlowenDiagnostics-", 0), 0u);
  // The stem is the fixed prefix followed by exactly 22 characters.
  EXPECT_EQ(name.size(), std::string("ParlowenDiagnostics-").size() + 22);
  EXPECT_FALSE(fs::exists(rig.logs() / "diagnostics" / name));  // the working folder is gone

  const auto entries = archiveContents(archive);
  // One folder entry named after the archive, plus its three files.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_TRUE(entries.contains(name + "/"));
  EXPECT_EQ(entries.at(name + "/summary.txt").rfind("Parlowen diagnostics\n", 0), 0u);
  EXPECT_EQ(entries.at(name + "/history_summary.txt"), d->historyDiagnosticsSummary());
  EXPECT_EQ(entries.at(name + "/native_events_sanitized_tail.jsonl"),
            "{\"event\":\"correction_capture\",\"pasted_text\":\"<redacted>\",\"run_id\":\"r1\"}\n");
}

TEST(DiagnosticsArchive, ExportRevealsTheArchiveAndTwoExportsInOneSecondGiveTwo) {
  HistoryRig rig;
  auto d = rig.makeHistory();
  // Both exports run within the same fake second and must still land at two different paths.
  d->exportDiagnostics();
  d->exportDiagnostics();
  // Exports post their work to the fake loop's worker, so their results are only visible once the
  // loop runs idle.
  rig.fakes.loop->runUntilIdle();
  const auto& revealed = rig.fakes.desktop->workspace().revealedFiles;
  ASSERT_EQ(revealed.size(), 2u);
  EXPECT_NE(revealed[0], revealed[1]);
  for (const auto& archive : revealed) EXPECT_TRUE(fs::is_regular_file(archive)) << archive;
  ASSERT_EQ(d->events.size(), 2u);
  EXPECT_EQ(d->events[0].first, "diagnostics_exported");
  // The logged path is the same one handed to the workspace reveal.
  EXPECT_EQ(std::get<std::string>(d->events[0].second.at("archive_path")), revealed[0].string());
  EXPECT_EQ(std::get<bool>(d->events[0].second.at("includes_audio")), false);
  EXPECT_EQ(std::get<bool>(d->events[0].second.at("includes_transcripts")), false);
  ASSERT_EQ(d->huds.size(), 2u);
  EXPECT_EQ(d->huds[0].title, "Diagnostics exported");
  EXPECT_EQ(d->huds[0].subtitle, revealed[0].filename().string());
  EXPECT_EQ(d->huds[0].state, "INFO");
  EXPECT_EQ(d->huds[0].accent, PWTheme::mint);
  EXPECT_EQ(d->huds[0].autoHide, 4.0);
  EXPECT_TRUE(rig.fakes.notifier->delivered().empty());
  // Each export posts exactly once at utility quality of service.
  EXPECT_EQ(rig.fakes.loop->workerPostsByQuality()[platform::app::QualityOfService::utility], 2u);
}

TEST(DiagnosticsArchive, AWriterThatWritesNothingFailsTheExport) {
  struct Case {
    std::string name;
    std::shared_ptr<platform::app::ArchiveWriter> writer;
    std::string text;
  };
  // Each case fails differently: the silent writer reports success but leaves no zip, while the
  // failing one returns its own error; both must log, notify and show the FAIL HUD, and neither
  // may reveal a file.
  const std::vector<Case> cases{
      {"success without an archive", std::make_shared<SilentArchiveWriter>(), "zip failed"},
      {"a libzip error", std::make_shared<FailingArchiveWriter>(), "Can't open file: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryRig rig;
    auto d = rig.makeHistory();
    d->history.diagnosticsArchiveWriter = c.writer;
    d->exportDiagnostics();
    rig.fakes.loop->runUntilIdle();
    ASSERT_EQ(d->events.size(), 1u);
    EXPECT_EQ(d->events[0].first, "diagnostics_export_failed");
    EXPECT_NE(std::get<std::string>(d->events[0].second.at("error")).find(c.text), std::string::npos);
    // The logged error carries the ParlowenDiagnostics domain as well as the writer's message.
    EXPECT_NE(std::get<std::string>(d->events[0].second.at("error")).find("ParlowenDiagnostics"), std::string::npos);
    const auto notes = rig.fakes.notifier->delivered();
    ASSERT_EQ(notes.size(), 1u);
    // The notification body is the writer's message alone, or "zip failed" when the writer gave
    // none.
    EXPECT_EQ(notes[0], std::make_pair(d->globals().appName + " diagnostics failed", c.text));
    ASSERT_EQ(d->huds.size(), 1u);
    EXPECT_EQ(d->huds[0].title, "Export failed");
    EXPECT_EQ(d->huds[0].subtitle, "Could not create diagnostics.");
    EXPECT_EQ(d->huds[0].state, "FAIL");
    EXPECT_EQ(d->huds[0].accent, PWTheme::coral);
    EXPECT_TRUE(rig.fakes.desktop->workspace().revealedFiles.empty());
  }
  // The code of a silent writer's failure is its status, 0.
  HistoryRig rig;
  // Calling createDiagnosticsArchive directly surfaces the failure as a SystemError, with no
  // events or notifications.
  auto d = rig.makeHistory();
  d->history.diagnosticsArchiveWriter = std::make_shared<SilentArchiveWriter>();
  try {
    d->createDiagnosticsArchive();
    FAIL() << "no error";
  } catch (const platform::SystemError& e) {
    EXPECT_EQ(e.domain(), "ParlowenDiagnostics");
    EXPECT_EQ(e.code(), 0);
    EXPECT_EQ(e.localizedDescription(), "zip failed");
  }
}

TEST(DiagnosticsArchive, AnUnwritableDiagnosticsFolderFailsTheExport) {
  HistoryRig rig;
  fs::create_directories(rig.logs());
  // A regular file named diagnostics sits where the folder would go, so the archive folder cannot
  // be created under logs.
  std::ofstream(rig.logs() / "diagnostics") << "a file in the folder's place";
  auto d = rig.makeHistory();
  d->exportDiagnostics();
  rig.fakes.loop->runUntilIdle();
  ASSERT_EQ(d->events.size(), 1u);
  EXPECT_EQ(d->events[0].first, "diagnostics_export_failed");
  // Exactly one failure notification, as with a failing writer.
  EXPECT_EQ(rig.fakes.notifier->delivered().size(), 1u);
}
