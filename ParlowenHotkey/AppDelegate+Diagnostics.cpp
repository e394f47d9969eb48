// The diagnostics archive: an installation summary, a summary of the recent
// history and the event log's tail with the user's words taken out, packed
// into one zip file the user can hand over.
#include "ParlowenHotkey/AppDelegate.hpp"

#include "Platform/Core/DateText.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/Core/NumberText.hpp"
#include "Platform/Text/Text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <set>

namespace fs = std::filesystem;
namespace pa = platform::app;

namespace parlowen {

namespace {

// Only the last 500 non-blank lines of the history file are read, so the counts and percentiles
// cover those rows alone.
constexpr std::size_t diagnosticsHistoryLineLimit = 500;
// The recent_runs listing shows at most this many rows, the newest, taken from the end of the rows
// read.
constexpr std::size_t diagnosticsRecentRuns = 30;
// The event tail keeps this many non-blank lines before parsing, so lines that fail to parse or
// that sanitize to a scalar leave fewer in the archive.
constexpr std::size_t diagnosticsEventTailLines = 300;
// Error domain of the SystemError thrown when the archive writer reports a non-zero status or
// leaves no zip on disk.
constexpr const char* diagnosticsErrorDomain = "ParlowenDiagnostics";
constexpr const char* redactedText = "<redacted>";

/// Keys whose whole value is the user's words, the clipboard or a place on disk.
const std::set<std::string, std::less<>>& redactedDiagnosticsKeys() {
  // A function-local static is built once, on first use; std::less<> lets contains() look up the
  // key without building another string.
  static const std::set<std::string, std::less<>> keys{
      "raw_text",    "corrected_text", "pasted_text",      "selected_text", "clipboard",
      "audio_path",  "history_path",   "stream_chunk_dir", "project_root",  "app_data_root"};
  return keys;
}

/// Keys whose strings are names, codes, identifiers or times, never the
/// user's words: their strings stay. Every other string is redacted, since
/// events carry transcripts, edits, previews, tool errors and command lines
/// under many other keys.
const std::set<std::string, std::less<>>& keptDiagnosticsStringKeys() {
  // Any string under a key not listed here becomes the redacted text, including one under the
  // empty key that stands for a top-level value.
  static const std::set<std::string, std::less<>> keys{
      "event",          "created_at",        "run_id",          "reason",         "status",
      "status_before",  "status_after",      "error_type",      "route",          "processor",
      "engine",         "asr_engine",        "backend",         "action",         "kind",
      "mode",           "result",            "decision",        "skip_reason",    "fallback_reason",
      "probe_type",     "placement",         "language",        "hotkey",         "key",
      "option",         "stage",             "state",           "pressure",       "thermal_state",
      "verification",   "strategy",          "target_bundle_id", "target_app_name", "app_build",
      "risk_reasons",   "audio_risk_detector", "model",          "updated_at",     "started_at",
      "ended_at"};
  return keys;
}

/// The last `limit` lines of `file` that hold more than white space, in file
/// order, read backwards from the end; none when the file cannot be read (a
/// FIFO or a device in its place included). A line longer than the JSON
/// readers take is not held: it counts among the `limit` lines as an empty
/// string, which no reader parses.
std::optional<std::vector<std::string>> lastNonEmptyLines(const fs::path& file, std::size_t limit) {
  // Lines are collected newest first, since the reader walks from the end of the file.
  std::vector<std::string> reversed;
  // A zero limit returns an empty list without touching the file, so even a missing file then
  // gives an empty list rather than none.
  if (limit == 0) return reversed;
  try {
    // Each line goes to the callback, which returns whether to keep reading; a line over the JSON
    // size limit arrives as nullopt.
    platform::files::forEachLineFromEnd(file, platform::json::Limits{}.maxBytes,
                                        [&](std::optional<std::string_view> line) {
                                          if (!line) {
                                            // The overlong line still takes a slot, so it uses up
                                            // one of the `limit` lines but parses to nothing
                                            // later.
                                            reversed.emplace_back();
                                          } else {
                                            // A trailing carriage return from CRLF line endings is
                                            // dropped before the blank test and before the line is
                                            // kept.
                                            if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
                                            // Blank lines are skipped without counting, and
                                            // reading goes on past them.
                                            if (platform::text::trimmed(*line).empty()) return true;
                                            reversed.emplace_back(*line);
                                          }
                                          // Returning false stops the walk once the limit is
                                          // reached; e.g. with a limit of 3 and lines a, "", b, c,
                                          // d, the kept lines are d, c, b.
                                          return reversed.size() < limit;
                                        });
  } catch (const std::exception&) {
    // Any exception while reading, such as from a missing or unreadable file, yields none, which
    // callers treat as no data.
    return std::nullopt;
  }
  // Moving through reverse iterators puts the newest-first list back into file order, here b, c,
  // d.
  return std::vector<std::string>(std::make_move_iterator(reversed.rbegin()), std::make_move_iterator(reversed.rend()));
}

/// `value` as a JSON value whose objects keep their keys sorted.
nlohmann::json sortedJSON(const platform::Json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    // nlohmann::json keeps object members in a std::map, so inserting each member into a fresh
    // object sorts the keys, at every depth through the recursion.
    for (const auto& [key, member] : value.items()) out[key] = sortedJSON(member);
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : value) out.push_back(sortedJSON(element));
    return out;
  }
  // Scalars are copied by dumping them to text and parsing that again into nlohmann::json.
  return nlohmann::json::parse(value.dump());
}

// Null when `object` is not an object or lacks `key`; the pointer points into `object`, so it is
// valid only while that value lives.
const platform::Json* memberOf(const platform::Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> stringMember(const platform::Json& object, const char* key) {
  const auto* member = memberOf(object, key);
  // A member of any other type counts as absent, so a numeric status falls back to the caller's
  // default.
  if (!member || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

bool isTrueMember(const platform::Json& object, const char* key) {
  const auto* member = memberOf(object, key);
  // Only a JSON true counts; the string "true" or the number 1 does not.
  return member && member->is_boolean() && member->get<bool>();
}

// Reads row.timings.release_to_paste_seconds; none when a step is missing or the value is not a
// number.
std::optional<double> releaseToPasteSeconds(const platform::Json& row) {
  const auto* timings = memberOf(row, "timings");
  if (!timings) return std::nullopt;
  const auto* seconds = memberOf(*timings, "release_to_paste_seconds");
  if (!seconds || !seconds->is_number()) return std::nullopt;
  return seconds->get<double>();
}

// Turns a filesystem error code into a file-write SystemError that names the path.
[[noreturn]] void throwFileError(const std::error_code& ec, const fs::path& path) {
  throw platform::SystemError(std::string(platform::domain::file), platform::filecode::writeUnknown,
                              "Could not write " + path.string() + ": " + ec.message(), path.string());
}

}  // namespace

// Nearest-rank percentile taken from a sorted copy of `values`, printed with three decimals; "n/a"
// when there are no values.
std::string AppDelegate::percentileString(std::vector<double> values, double p) {
  if (values.empty()) return "n/a";
  std::sort(values.begin(), values.end());
  // e.g. with five values, p 0.5 gives rank ceil(2.5) - 1 = 2, the middle one, and p 0.95 gives
  // ceil(4.75) - 1 = 4, the largest.
  const double rank = std::ceil(p * static_cast<double>(values.size())) - 1;
  // The clamp keeps a p of zero (rank -1) and a p above one inside the vector; size() - 1 cannot
  // wrap, because empty input returned earlier.
  const double clamped = std::clamp(rank, 0.0, static_cast<double>(values.size() - 1));
  return platform::numtext::fixed(values[static_cast<std::size_t>(clamped)], 3);
}

// Rebuilds `value` without the user's words; `key` is the member name the value sits under, or ""
// at the top level.
platform::Json AppDelegate::sanitizeDiagnosticsValue(const platform::Json& value, const std::string& key) {
  // A key in the redacted set replaces the whole value, even an object or an array, so nothing
  // under it is walked.
  if (redactedDiagnosticsKeys().contains(key)) return redactedText;
  if (value.is_object()) {
    platform::Json out = platform::Json::object();
    for (const auto& [memberKey, member] : value.items()) out[memberKey] = sanitizeDiagnosticsValue(member, memberKey);
    return out;
  }
  if (value.is_array()) {
    platform::Json out = platform::Json::array();
    // Array elements take the parent's key, so ["a","b"] under "risk_reasons" keeps its strings,
    // while the same array under "notes" becomes two redacted strings.
    for (const auto& element : value) out.push_back(sanitizeDiagnosticsValue(element, key));
    return out;
  }
  // e.g. {"event":"paste","preview":"hello"} becomes {"event":"paste","preview":"<redacted>"}.
  if (value.is_string()) return keptDiagnosticsStringKeys().contains(key) ? value : platform::Json(redactedText);
  if (value.is_number() || value.is_boolean() || value.is_null()) return value;
  // Any other kind of value is stored as its dumped text.
  return value.dump();
}

// The sanitized tail of a JSON-lines file, written as one compact, key-sorted object or array per
// line.
std::string AppDelegate::sanitizedJSONLinesTail(const fs::path& sourceURL, std::size_t limit) {
  const auto lines = lastNonEmptyLines(sourceURL, limit);
  // An unreadable file gives an empty string, with no trailing newline.
  if (!lines) return "";
  std::string out;
  bool first = true;
  for (const auto& line : *lines) {
    platform::Json value;
    try {
      value = platform::json::parse(line);
    } catch (const std::exception&) {
      // Lines that are not valid JSON are dropped silently, including the empty strings that stand
      // in for overlong lines.
      continue;
    }
    const platform::Json sanitized = sanitizeDiagnosticsValue(value, "");
    // Top-level scalars are dropped; only objects and arrays reach the archive.
    if (!sanitized.is_object() && !sanitized.is_array()) continue;
    try {
      const std::string compact = sortedJSON(sanitized).dump();
      // Newlines go between entries only, and one final newline is added at the end, so a file
      // with no usable lines yields a single newline.
      if (!first) out += "\n";
      out += compact;
      first = false;
    } catch (const std::exception&) {
      continue;
    }
  }
  return out + "\n";
}

// Summarizes the history file the delegate uses now.
std::string AppDelegate::historyDiagnosticsSummary() const { return historyDiagnosticsSummary(historyFile()); }

// Plain key: value text built from the last history rows; an unreadable file gives only a scanned
// count of zero.
std::string AppDelegate::historyDiagnosticsSummary(const fs::path& historyFile) {
  const auto lines = lastNonEmptyLines(historyFile, diagnosticsHistoryLineLimit);
  if (!lines) return "history_rows_scanned: 0\n";
  std::vector<platform::Json> rows;
  for (const auto& line : *lines) {
    try {
      platform::Json row = platform::json::parse(line);
      // Rows that parse but are not objects are dropped, as are rows that fail to parse.
      if (row.is_object()) rows.push_back(std::move(row));
    } catch (const std::exception&) {
    }
  }
  std::map<std::string, int> statusCounts;  // code-point order of UTF-8 bytes
  int pasteSuccess = 0, copyFallback = 0, blank = 0;
  std::vector<double> latencies;
  for (const auto& row : rows) {
    // A row without a string status is counted under "unknown".
    const std::string status = stringMember(row, "status").value_or("unknown");
    ++statusCounts[status];
    if (isTrueMember(row, "paste_success")) ++pasteSuccess;
    // copy_fallback is counted by its status alone, apart from the paste_success flag.
    if (status == "copy_fallback") ++copyFallback;
    if (isTrueMember(row, "blank_or_no_speech")) ++blank;
    // Rows without a numeric latency add nothing to the percentiles, so p50 and p95 may cover
    // fewer rows than were scanned.
    if (const auto latency = releaseToPasteSeconds(row)) latencies.push_back(*latency);
  }
  std::string counts;
  for (const auto& [status, count] : statusCounts) {
    if (!counts.empty()) counts += ", ";
    counts += status + ": " + std::to_string(count);
  }
  std::string text;
  text += "history_rows_scanned: " + std::to_string(rows.size()) + "\n";
  text += "status_counts: " + counts + "\n";
  text += "paste_success_count: " + std::to_string(pasteSuccess) + "\n";
  text += "copy_fallback_count: " + std::to_string(copyFallback) + "\n";
  text += "blank_or_no_speech_count: " + std::to_string(blank) + "\n";
  text += "p50_release_to_paste_seconds: " + percentileString(latencies, 0.5) + "\n";
  text += "p95_release_to_paste_seconds: " + percentileString(latencies, 0.95) + "\n";
  text += "\n";
  text += "recent_runs:\n";
  // With no rows the listing gets a single blank line, so the section still ends in an empty line.
  if (rows.empty()) text += "\n";
  // e.g. 45 rows start the listing at index 15, which gives the newest 30 rows in file order.
  const std::size_t first = rows.size() > diagnosticsRecentRuns ? rows.size() - diagnosticsRecentRuns : 0;
  for (std::size_t i = first; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const auto latency = releaseToPasteSeconds(row);
    // The route falls back to asr_engine and then to "unknown"; a missing error_type prints as
    // nothing after "error=".
    text += stringMember(row, "run_id").value_or("unknown") +
            " status=" + stringMember(row, "status").value_or("unknown") + " route=" +
            stringMember(row, "route").value_or(stringMember(row, "asr_engine").value_or("unknown")) +
            " latency=" + (latency ? platform::numtext::fixed(*latency, 3) + "s" : std::string("n/a")) +
            " error=" + stringMember(row, "error_type").value_or("") + "\n";
  }
  return text;
}

// Plain-text header for the archive: installation facts, configured paths and the health snapshot,
// all read at call time.
std::string AppDelegate::diagnosticsSummaryText() {
  const platform::Json snapshot = systemHealthSnapshot();
  // Formats a snapshot member: missing or null as "unknown", strings as they are, numbers in their
  // shortest form, and anything else as dumped JSON.
  const auto snapshotText = [&](const char* key) -> std::string {
    const auto* value = memberOf(snapshot, key);
    if (!value || value->is_null()) return "unknown";
    if (value->is_string()) return value->get<std::string>();
    if (value->is_number()) return platform::numtext::shortest(value->get<double>());
    return value->dump();
  };
  const auto flag = [](bool on) { return std::string(on ? "true" : "false"); };
  std::string text;
  text += "Parlowen diagnostics\n";
  text += "generated_at: " + platform::dates::iso8601UTC(services_.clock().now()) + "\n";
  text += "app: " + globals_.appName + "\n";
  text += "version: " + services_.bundle->shortVersion().value_or("unknown") + "\n";
  text += "build: " + services_.bundle->version().value_or("unknown") + "\n";
  text += "os: " + services_.process->operatingSystemVersion() + "\n";
  text += "processor_count: " + std::to_string(services_.process->activeProcessorCount()) + "\n";
  text += "project_root: " + projectRoot_.string() + "\n";
  text += "app_data_root: " + appDataRoot_.string() + "\n";
  text += "meeting_mode_enabled: " + flag(globals_.meetingModeEnabled) + "\n";
  text += "capture_eval_audio_enabled: " + flag(isCaptureEvalAudioEnabled()) + "\n";
  // These two lines are fixed text and read the same on every export.
  text += "includes_raw_audio: false\n";
  text += "includes_raw_transcripts: false\n";
  text += "system_pressure: " + snapshotText("pressure") + "\n";
  text += "thermal_state: " + snapshotText("thermal_state") + "\n";
  text += "load_ratio_1m_per_cpu: " + snapshotText("load_ratio_1m_per_cpu") + "\n";
  return text;
}

// Builds the archive synchronously on the caller's thread, using the same naming as
// exportDiagnostics.
fs::path AppDelegate::createDiagnosticsArchive() {
  return packDiagnosticsArchive(eventLog_->logsDirectory(), "ParlowenDiagnostics-" + timestampRunID(services_.clock()),
                                diagnosticsSummaryText(), *history.diagnosticsArchiveWriter);
}

fs::path AppDelegate::packDiagnosticsArchive(const fs::path& logsDirectory, const std::string& archiveName,
                                             const std::string& summaryText, pa::ArchiveWriter& writer) {
  // Every archive goes into a diagnostics subfolder of the logs directory, which is created with
  // its parents when missing.
  const fs::path folder = logsDirectory / "diagnostics";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throwFileError(ec, folder);
  const fs::path work = folder / archiveName;
  const fs::path archive = folder / (archiveName + ".zip");
  // A leftover work folder or zip with the same name is removed first; errors from these removals
  // are ignored by clearing the code.
  fs::remove_all(work, ec);
  fs::remove(archive, ec);
  ec.clear();
  // create_directory returns false without an error when the folder already exists, so that case
  // is reported as file_exists.
  if (!fs::create_directory(work, ec) || ec) throwFileError(ec ? ec : std::make_error_code(std::errc::file_exists), work);

  // summary.txt holds the caller's text; the other two files are built here from history.jsonl and
  // native_events.jsonl in the logs directory.
  platform::files::writeAtomically(work / "summary.txt", summaryText);
  platform::files::writeAtomically(work / "history_summary.txt",
                                   historyDiagnosticsSummary(logsDirectory / "history.jsonl"));
  platform::files::writeAtomically(work / "native_events_sanitized_tail.jsonl",
                                   sanitizedJSONLinesTail(logsDirectory / "native_events.jsonl",
                                                          diagnosticsEventTailLines));

  // The writer receives the diagnostics folder and the name of the work folder inside it.
  const pa::ArchiveOutcome outcome = writer.packFolder(archive, folder, archiveName);
  // Success needs both a zero status and the zip on disk; an empty error text is reported as "zip
  // failed".
  if (outcome.status != 0 || !fs::exists(archive, ec)) {
    throw platform::SystemError(diagnosticsErrorDomain, outcome.status,
                                outcome.errorText.empty() ? "zip failed" : outcome.errorText);
  }
  // The work folder is removed only after a successful pack; when packing throws, it stays until
  // an export with the same name clears it.
  fs::remove_all(work, ec);
  return archive;
}

void AppDelegate::exportDiagnostics() {
  // The summary reads the application's state here; the files and the
  // packing are left to a worker, and the outcome comes back here.
  const std::string summary = diagnosticsSummaryText();
  // The name is fixed here, so the worker and the archive it returns use the same timestamp.
  const std::string name = "ParlowenDiagnostics-" + timestampRunID(services_.clock());
  const fs::path logs = eventLog_->logsDirectory();
  // The writer is shared with the worker, so it outlives this call.
  const std::shared_ptr<pa::ArchiveWriter> writer = history.diagnosticsArchiveWriter;
  // The worker holds only a weak reference, so if the delegate is gone when the result arrives,
  // nothing is shown.
  const std::weak_ptr<AppDelegate> weak = weak_from_this();
  const auto loop = services_.mainLoop;
  services_.queues->async(pa::QualityOfService::utility, [weak, loop, summary, name, logs, writer] {
    std::optional<fs::path> archive;
    std::string error, message;
    try {
      archive = packDiagnosticsArchive(logs, name, summary, *writer);
    } catch (const std::exception& e) {
      // Two texts are kept: a description for the event log and a message for the user's
      // notification.
      error = platform::describeException(e);
      message = platform::messageOf(e);
    }
    loop->post([weak, archive, error, message] {
      const auto self = weak.lock();
      if (!self) return;
      if (archive) {
        // The event records the archive path and notes that no audio and no transcripts are
        // included.
        self->appendNativeEvent("diagnostics_exported", {{"archive_path", archive->string()},
                                                         {"includes_audio", false},
                                                         {"includes_transcripts", false}});
        self->showHUD("Diagnostics exported", archive->filename().string(), "INFO", PWTheme::mint, std::nullopt, 4.0);
        // On success the archive is revealed in the workspace after the HUD is shown.
        self->services().workspace->revealFile(*archive);
        return;
      }
      self->appendNativeEvent("diagnostics_export_failed", {{"error", error}});
      self->services().notifier->deliver(self->globals().appName + " diagnostics failed", message);
      self->showHUD("Export failed", "Could not create diagnostics.", "FAIL", PWTheme::coral, std::nullopt, 4.0);
    });
  });
}

}  // namespace parlowen
