/*
 * Reads the JSON-lines history into display entries and formats them for the history window and
 * for short previews. historyEntryFromLine checks the UTF-8, parses the line and takes the
 * transcript through historyText. It then fills the other fields, falling back where a member is
 * missing or of the wrong type. loadHistoryEntries walks the file from its end and feeds each line
 * through that parser until it holds enough entries. historyEntryHeader and historyWindowText then
 * join the entries into text.
 */
#include "ParlowenHotkey/HistoryEntry.hpp"

#include "Platform/Core/Files.hpp"
#include "Platform/Text/Regex.hpp"
#include "Platform/Text/Text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

namespace fs = std::filesystem;

namespace parlowen {

namespace {

// Keeps up to 8 grapheme clusters after the first "T" and deletes every "Z". So "…T12:34:56.789Z"
// gives "12:34:56", and "…T1:2:3Z" gives "1:2:3". A missing or non-string member gives "".
std::string displayTime(const platform::Json& row) {
  const auto it = row.find("created_at");
  if (it == row.end() || !it->is_string()) return "";
  const std::string& created = it->get_ref<const std::string&>();
  const size_t t = created.find('T');
  if (t == std::string::npos) return created;
  std::string time = platform::text::graphemePrefix(std::string_view(created).substr(t + 1), 8);
  time.erase(std::remove(time.begin(), time.end(), 'Z'), time.end());
  return time;
}

// The returned pointer points into `object` and stays valid only while that JSON value lives
// unchanged.
const std::string* stringMember(const platform::Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

std::optional<std::string> historyText(const platform::Json& row) {
  if (!row.is_object()) return std::nullopt;
  // A key whose value trims to nothing falls through to the next key, so a blank corrected text
  // still yields the raw text.
  for (const char* key : {"corrected_text", "pasted_text", "raw_text"}) {
    if (const std::string* value = stringMember(row, key)) {
      std::string text = platform::text::trimmed(*value);
      if (!text.empty()) return text;
    }
  }
  return std::nullopt;
}

std::optional<HistoryEntry> historyEntryFromLine(std::string_view line) {
  // A line cut short by a full disk, or damaged later, is skipped alone:
  // the rows around it stay readable.
  if (!platform::text::isValidUtf8(line)) return std::nullopt;
  platform::Json row;
  // Any parse failure drops only this line instead of reaching loadHistoryEntries' catch, which
  // would discard every entry collected so far.
  try {
    row = platform::json::parse(line);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!row.is_object()) return std::nullopt;
  auto text = historyText(row);
  if (!text) return std::nullopt;

  HistoryEntry entry;
  entry.text = std::move(*text);
  entry.targetName = "Unknown";
  if (const auto target = row.find("target_app"); target != row.end() && target->is_object()) {
    // A target without a string "name" keeps "Unknown".
    if (const std::string* name = stringMember(*target, "name")) entry.targetName = *name;
  }
  if (const auto timings = row.find("timings"); timings != row.end() && timings->is_object()) {
    if (const auto latency = timings->find("release_to_paste_seconds");
        latency != timings->end() && latency->is_number()) {
      // is_number accepts integers too, so a latency of 2 is read as 2.0.
      entry.latencySeconds = latency->get<double>();
    }
  }
  entry.createdAt = displayTime(row);
  const std::string* status = stringMember(row, "status");
  entry.status = status ? *status : "unknown";
  // An empty string "route" still wins over "asr_engine"; the header then shows "unknown route"
  // for it.
  if (const std::string* route = stringMember(row, "route")) {
    entry.route = *route;
  } else if (const std::string* engine = stringMember(row, "asr_engine")) {
    entry.route = *engine;
  }
  return entry;
}

std::vector<HistoryEntry> loadHistoryEntries(const fs::path& file, size_t limit) {
  std::vector<HistoryEntry> entries;
  // Returning before the read means a zero limit never touches the file.
  if (limit == 0) return entries;
  try {
    // A line longer than the JSON parser takes could never give an entry:
    // it is skipped unread.
    platform::files::forEachLineFromEnd(file, platform::json::Limits{}.maxBytes,
                                        [&](std::optional<std::string_view> line) {
                                          // An absent or empty line continues the walk without
                                          // adding an entry; returning true asks for the next
                                          // older line.
                                          if (!line || line->empty()) return true;
                                          if (auto entry = historyEntryFromLine(*line)) entries.push_back(std::move(*entry));
                                          // Returning false ends the walk as soon as `limit`
                                          // entries are held.
                                          return entries.size() < limit;
                                        });
  } catch (const std::exception&) {
    // Entries gathered before the failure are dropped as well: the result is all or nothing.
    return {};  // missing, not a regular file, or a read that failed
  }
  return entries;
}

std::string historyEntryHeader(const HistoryEntry& entry) {
  std::string latency = "no paste";
  if (entry.latencySeconds) {
    // The first call only measures. The buffer gets one extra byte for the terminator that the
    // second call writes, and pop_back removes it. For 1.254, the length is 5, the buffer holds 6
    // and the result is "1.25s".
    const int length = std::snprintf(nullptr, 0, "%.2fs", *entry.latencySeconds);
    latency.assign(static_cast<size_t>(std::max(length, 0)) + 1, '\0');
    std::snprintf(latency.data(), latency.size(), "%.2fs", *entry.latencySeconds);
    latency.pop_back();
  }
  return entry.createdAt + " - " + entry.status + " - " + latency + " - " + entry.targetName + " - " +
         (entry.route.empty() ? std::string("unknown route") : entry.route);
}

std::string historyWindowText(const std::vector<HistoryEntry>& entries) {
  if (entries.empty()) return "No transcripts yet.";
  std::string text;
  for (const auto& entry : entries) {
    // The blank-line separator goes before every entry except the first.
    if (!text.empty()) text += "\n\n";
    text += historyEntryHeader(entry);
    text += '\n';
    text += entry.text;
  }
  return text;
}

std::string transcriptPreview(std::string_view text) {
  // The static pattern is built once and reused by every later call.
  static const platform::text::Regex whitespaceRun("\\s+");
  const std::string oneLine = platform::text::trimmed(whitespaceRun.replaceAll(text, " "));
  // A text of 38 clusters is kept whole. One of 39 becomes 35 plus "...", so a preview never
  // exceeds 38 clusters.
  if (platform::text::graphemeCount(oneLine) < 39) return oneLine;
  return platform::text::graphemePrefix(oneLine, 35) + "...";
}

}  // namespace parlowen
