// The event log, the approved phrase fixes and the local-output log.
#include "ParlowenHotkey/AppDelegate.hpp"
#include "ParlowenHotkey/FileSignature.hpp"

#include "Platform/Core/DateText.hpp"
#include "Platform/Text/Text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace fs = std::filesystem;

namespace parlowen {

namespace {

/// The fixes one "phrase_fixes.json" holds, in array order; none when the
/// file cannot be read or parsed or has no array of fix objects.
void appendApprovedPhraseFixes(const fs::path& file, std::vector<ApprovedPhraseFixEntry>& out) {
  // Any read or parse failure returns with `out` unchanged.
  platform::Json document;
  try {
    document = platform::json::parseFile(file.string());
  } catch (const std::exception&) {
    return;
  }
  // The top level must be an object holding a `phrase_fixes` array; otherwise nothing is appended.
  if (!document.is_object()) return;
  const auto fixes = document.find("phrase_fixes");
  if (fixes == document.end() || !fixes->is_array()) return;
  // Returns a pointer into `fix`, which is valid only while `document` lives. It is null when the
  // key is missing, is not a string, or is whitespace only.
  const auto nonBlankString = [](const platform::Json& fix, const char* key) -> const std::string* {
    const auto it = fix.find(key);
    if (it == fix.end() || !it->is_string()) return nullptr;
    const std::string& value = it->get_ref<const std::string&>();
    return platform::text::trimmed(value).empty() ? nullptr : &value;
  };
  for (const auto& fix : *fixes) {
    if (!fix.is_object()) continue;
    // Only an explicit boolean `false` skips the fix; a missing or non-boolean `enabled` keeps it.
    if (const auto enabled = fix.find("enabled"); enabled != fix.end() && enabled->is_boolean() && !enabled->get<bool>()) {
      continue;
    }
    const auto approved = fix.find("approved");
    // `approved` must be the boolean `true`; anything else drops the fix.
    if (approved == fix.end() || !approved->is_boolean() || !approved->get<bool>()) continue;
    const std::string* source = nonBlankString(fix, "source");
    const std::string* replacement = nonBlankString(fix, "replacement");
    // A non-blank `note` is required even though it is not copied into the entry.
    if (!source || !replacement || !nonBlankString(fix, "note")) continue;
    out.push_back(ApprovedPhraseFixEntry{*source, *replacement});
  }
}

/// The row's value under `key`, or `fallback` when the key is absent.
platform::Json rowValue(const platform::Json& row, const char* key, platform::Json fallback) {
  // Returns a copy of whatever the row holds, null included; the fallback is used only when the
  // key is absent.
  const auto it = row.find(key);
  return it == row.end() ? std::move(fallback) : *it;
}

}  // namespace

void AppDelegate::appendNativeEvent(const std::string& event, const EventFields& fields) {
  eventLog_->appendNativeEvent(event, eventFieldsJSON(fields));
}

bool AppDelegate::appendJSONLine(const platform::Json& object, const fs::path& file) const {
  return EventLog::appendJSONLine(object, file);
}

// The list is returned by value as a copy of the cache, so callers may change it freely.
std::vector<ApprovedPhraseFixEntry> AppDelegate::approvedPhraseFixes() {
  const std::vector<fs::path> paths = phraseFixConfigPaths();
  // One lock over the check and the reload: a caller never sees a list half
  // built, and two callers never load the same change twice.
  std::lock_guard<std::mutex> guard(approvedPhraseFixMutex_);
  // The signature is taken inside the lock, so each reload is stamped with the signature read just
  // before it.
  const std::string signature = protectedTermsSignature(paths);
  // An empty cached list still counts as a hit while the signature matches.
  if (history.approvedPhraseFixCache && signature == history.approvedPhraseFixCacheSignature) {
    return *history.approvedPhraseFixCache;
  }
  std::vector<ApprovedPhraseFixEntry> fixes;
  for (const auto& path : paths) appendApprovedPhraseFixes(path, fixes);
  // Longest source first by user-perceived characters; equal lengths keep
  // file order (the project's file first, then array order).
  std::vector<std::pair<size_t, ApprovedPhraseFixEntry>> counted;
  counted.reserve(fixes.size());
  for (auto& fix : fixes) counted.emplace_back(platform::text::graphemeCount(fix.source), std::move(fix));
  std::stable_sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  fixes.clear();
  for (auto& entry : counted) fixes.push_back(std::move(entry.second));
  // The cache keeps its own copy; `fixes` is then returned.
  history.approvedPhraseFixCache = fixes;
  history.approvedPhraseFixCacheSignature = signature;
  return fixes;
}

// Maps a history status to a local-output stage. Any status not in the table gives nullopt, and
// then `appendLocalOutputEventIfNeeded` writes nothing.
std::optional<std::string> AppDelegate::localOutputStage(const std::string& status) {
  static constexpr std::array<std::pair<const char*, const char*>, 8> stages{{
      {"paste_attempted", "first_paste"},
      {"fallback_rescue_pasted", "fallback_rescue_paste"},
      {"fallback_rescue_replaced", "fallback_rescue_replace"},
      {"structure_replaced", "structure_replace"},
      {"process_second_pass_replaced", "process_second_pass_replace"},
      {"finalizer_replaced", "finalizer_replace"},
      {"term_polish_replaced", "term_polish_replace"},
      {"hindi_polish_replaced", "hindi_polish_replace"},
  }};
  for (const auto& [from, stage] : stages) {
    if (status == from) return std::string(stage);
  }
  return std::nullopt;
}

void AppDelegate::appendLocalOutputEventIfNeeded(const platform::Json& historyRow, const std::string& status,
                                                 std::optional<bool> pasteSuccess) {
  // The flag defaults on. `pasteSuccess` must be exactly `true`; both nullopt and `false` return
  // here.
  if (!envFlag("PARLOWEN_HOTKEY_LOCAL_OUTPUT_LOG", true) || pasteSuccess != true) return;
  const auto stage = localOutputStage(status);
  if (!stage || !historyRow.is_object()) return;

  const auto stringAt = [&historyRow](const char* key) -> std::optional<std::string> {
    const auto it = historyRow.find(key);
    if (it == historyRow.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // `corrected_text` is used only when `pasted_text` is absent or not a string. A `pasted_text`
  // that trims to empty still wins and ends the method at the emptiness check.
  std::optional<std::string> landed = stringAt("pasted_text");
  if (!landed) landed = stringAt("corrected_text");
  const std::string outputText = platform::text::trimmed(landed.value_or(""));
  if (outputText.empty()) return;

  platform::Json timings = platform::Json::object();
  // `timings` is copied only when it is an object; otherwise it stays an empty object.
  if (const auto it = historyRow.find("timings"); it != historyRow.end() && it->is_object()) timings = *it;
  platform::Json landedAt = rowValue(historyRow, "created_at", "");
  // `landed_at` is `timings.paste_ended_at` when present (any type), else the row's `created_at`,
  // else "".
  if (const auto it = timings.find("paste_ended_at"); it != timings.end()) landedAt = *it;
  const std::string audioPath = stringAt("audio_path").value_or("");

  platform::Json row = platform::Json::object();
  row["event"] = "local_output_landed";
  row["run_id"] = rowValue(historyRow, "run_id", "");
  // `created_at` is the time of this event; the history row's own time goes to
  // `source_history_created_at`.
  row["created_at"] = platform::dates::iso8601UTC(services_.clock().now());
  row["source_history_created_at"] = rowValue(historyRow, "created_at", "");
  row["stage"] = *stage;
  row["status"] = status;
  row["mode"] = rowValue(historyRow, "mode", "");
  row["landed_at"] = std::move(landedAt);
  row["audio_path"] = audioPath;
  row["audio_retained"] = rowValue(historyRow, "audio_retained", false);
  // `eval_ready` is true only when `audio_path` is a non-empty string.
  row["eval_ready"] = !audioPath.empty();
  row["raw_text"] = rowValue(historyRow, "raw_text", "");
  row["output_text"] = outputText;
  row["asr_engine"] = rowValue(historyRow, "asr_engine", "");
  row["processor"] = rowValue(historyRow, "processor", "");
  row["route"] = rowValue(historyRow, "route", "");
  row["fallback_reason"] = rowValue(historyRow, "fallback_reason", "");
  row["target_app"] = rowValue(historyRow, "target_app", platform::Json::object());
  row["timings"] = std::move(timings);
  row["system_health"] = rowValue(historyRow, "system_health", platform::Json::object());
  row["quality_flags"] = rowValue(historyRow, "quality_flags", platform::Json::object());
  row["offline_mode"] = true;
  // `asr_seconds` is written only when the row has it.
  if (const auto it = historyRow.find("asr_seconds"); it != historyRow.end()) row["asr_seconds"] = *it;
  // The streaming fields appear only when `stream_chunk_dir` exists; the chunk count then defaults
  // to 0.
  if (const auto it = historyRow.find("stream_chunk_dir"); it != historyRow.end()) {
    row["streaming_capture"] = true;
    row["stream_chunk_dir"] = *it;
    row["stream_chunk_count"] = rowValue(historyRow, "stream_chunk_count", 0);
  }
  // The row is appended as one JSON line to `local_output_events.jsonl` in the event log's logs
  // directory.
  appendJSONLine(row, eventLog_->logsDirectory() / "local_output_events.jsonl");
}

}  // namespace parlowen
