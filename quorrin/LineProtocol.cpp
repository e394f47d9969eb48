#include "quorrin/LineProtocol.hpp"

#include "Platform/Core/NumberText.hpp"
#include "Platform/Text/Text.hpp"

namespace quorrin {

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
  return out;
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
  return out;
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
