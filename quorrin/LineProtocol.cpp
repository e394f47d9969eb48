#include "quorrin/LineProtocol.hpp"

#include "Platform/Core/NumberText.hpp"
#include "Platform/Text/Text.hpp"

namespace quorrin {

namespace {

/// U+0085, U+2028 and U+2029 are valid inside a JSON string, but readers
/// that split on every Unicode line break would cut the answer there: they
/// are written as escapes. `valid` is well-formed UTF-8.
std::string escapeUnicodeLineBreaks(std::string valid) {
  if (valid.find('\xC2') == std::string::npos && valid.find('\xE2') == std::string::npos) return valid;
  std::string out;
  out.reserve(valid.size() + 8);
  for (size_t i = 0; i < valid.size(); ++i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(valid[k]); };
    if (b(i) == 0xC2 && i + 1 < valid.size() && b(i + 1) == 0x85) {
      out += "\\u0085";
      i += 1;
    } else if (b(i) == 0xE2 && i + 2 < valid.size() && b(i + 1) == 0x80 && (b(i + 2) == 0xA8 || b(i + 2) == 0xA9)) {
      out += b(i + 2) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(valid[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<RequestFields> splitRequestLine(std::string_view line) {
  const size_t start = line.find_first_not_of('\t');
  if (start == std::string_view::npos) return std::nullopt;
  const size_t tab = line.find('\t', start);
  if (tab == std::string_view::npos || tab + 1 == line.size()) return std::nullopt;
  return RequestFields{std::string(line.substr(start, tab - start)), std::string(line.substr(tab + 1))};
}

bool isQuit(std::string_view line) { return line == "QUIT"; }

std::string escapeLineText(std::string_view text) {
  std::string out = platform::text::sanitizedUtf8(text);
  for (char& c : out) {
    if (c == '\\') {
      c = ' ';
    } else if (c == '"') {
      c = '\'';
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // Any raw control character would make the line invalid JSON (and a
      // line feed would split it), so all of them become blanks.
      c = ' ';
    }
  }
  return escapeUnicodeLineBreaks(std::move(out));
}

std::string jsonString(std::string_view text) {
  const std::string valid = platform::text::sanitizedUtf8(text);
  std::string out;
  out.reserve(valid.size() + 2);
  out.push_back('"');
  for (const char c : valid) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += platform::numtext::format("\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return escapeUnicodeLineBreaks(std::move(out));
}

std::string successLine(std::string_view runId, double seconds, std::string_view text) {
  return "{\"runid\":" + jsonString(runId) + ",\"secs\":" + platform::numtext::format("%.3f", seconds) +
         ",\"text\":\"" + escapeLineText(text) + "\"}";
}

std::string failureLine(std::string_view runId, std::string_view errorText) {
  return "{\"runid\":" + jsonString(runId) + ",\"secs\":0,\"text\":\"\",\"error\":\"" + escapeLineText(errorText) +
         "\"}";
}

}  // namespace quorrin
