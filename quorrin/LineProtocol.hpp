#pragma once

// The sidecar's line protocol as pure functions: how a request line splits
// into its fields and how an answer line is written.

#include <optional>
#include <string>
#include <string_view>

namespace quorrin {

/// The two fields of a request line.
struct RequestFields {
  std::string runId;
  std::string path;
  bool operator==(const RequestFields&) const = default;
};

/// Splits a request line at its first tab that ends a non-empty field. Tabs
/// before the run id are skipped; the path is everything after that tab,
/// further tabs included. Absent unless the line has exactly two non-empty
/// fields (no tab, nothing after the tab, or an empty line).
std::optional<RequestFields> splitRequestLine(std::string_view line);

/// Whether the line is the exact word that ends the program.
bool isQuit(std::string_view line);

/// A text made safe for a string value of an answer line: a backslash
/// becomes a blank, a double quote an apostrophe, and every other character
/// below U+0020 (line feeds included) a blank. Ill-formed UTF-8 becomes
/// U+FFFD. U+0085, U+2028 and U+2029 become the escapes "\u0085",
/// "\u2028" and "\u2029" (the only backslashes of the result), so that
/// readers splitting at any Unicode line break keep one answer a line. The
/// result is written between quotes without further escaping.
std::string escapeLineText(std::string_view text);

/// `text` as a JSON string with the standard escaping, quotes included;
/// U+0085, U+2028 and U+2029 escaped too. Ill-formed UTF-8 becomes U+FFFD.
std::string jsonString(std::string_view text);

/// {"runid":…,"secs":…,"text":"…"} with the seconds in "%.3f"; no line feed.
std::string successLine(std::string_view runId, double seconds, std::string_view text);

/// {"runid":…,"secs":0,"text":"","error":"…"}; no line feed.
std::string failureLine(std::string_view runId, std::string_view errorText);

}  // namespace quorrin
