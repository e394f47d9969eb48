#pragma once

#include "Platform/Core/Json.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlowen {

/// One row of "history.jsonl" as the history window and copy-latest show it.
struct HistoryEntry {
  /// "HH:MM:SS" (UTC) for a full "created_at"; a value without "T" whole.
  std::string createdAt;
  std::string status = "unknown";
  std::string targetName = "Unknown";
  /// The row's "route", else its "asr_engine", else "".
  std::string route;
  /// "timings"."release_to_paste_seconds"; none for a run that pasted nothing.
  std::optional<double> latencySeconds;
  /// The transcript, trimmed; never empty.
  std::string text;

  bool operator==(const HistoryEntry&) const = default;
};

/// The row's transcript: the first of "corrected_text", "pasted_text" and
/// "raw_text" that is a string with something besides white space, trimmed.
std::optional<std::string> historyText(const platform::Json& row);

/// The entry of one history line; none for a line that is not valid UTF-8,
/// does not parse as a JSON object, or holds no transcript.
std::optional<HistoryEntry> historyEntryFromLine(std::string_view line);

/// The `limit` newest entries of the history file, newest first; empty for a
/// missing or unreadable file. Reads lines from the end of the file and stops
/// once it holds `limit` entries, so its cost follows `limit`, not the
/// length of the history. A line that cannot be used is skipped, whatever it
/// holds, and the lines around it are read as usual.
std::vector<HistoryEntry> loadHistoryEntries(const std::filesystem::path& file, std::size_t limit);

/// The window's header of an entry: time, status, latency ("1.25s" or
/// "no paste"), target and route ("unknown route" when empty), joined by " - ".
std::string historyEntryHeader(const HistoryEntry& entry);

/// The window's text: one header line and one text line per entry, entries
/// separated by an empty line; "No transcripts yet." without entries.
std::string historyWindowText(const std::vector<HistoryEntry>& entries);

/// A one-line preview: runs of white space become one blank, the ends are
/// trimmed, and a text of 39 user-perceived characters or more becomes its
/// first 35 followed by "...".
std::string transcriptPreview(std::string_view text);

}  // namespace parlowen
