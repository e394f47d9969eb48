#include "Platform/Desktop/AccessibleText.hpp"

namespace platform::desktop::accessibletext {

namespace {

/// Bytes of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

/// Walks `text` a character at a time: `step(units)` gets the UTF-16 length
/// of each and answers false to stop.
template <typename Step>
void eachCharacter(std::string_view text, Step step) {
  size_t i = 0;
  while (i < text.size()) {
    size_t n = sequenceLength(static_cast<unsigned char>(text[i]));
    if (i + n > text.size()) n = 1;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        n = 1;
        break;
      }
    }
    if (!step(n == 4 ? 2 : 1)) return;
    i += n;
  }
}

}  // namespace

int64_t characterCount(std::string_view text) {
  int64_t count = 0;
  eachCharacter(text, [&](int) {
    ++count;
    return true;
  });
  return count;
}

int64_t utf16Offset(std::string_view text, int64_t characters) {
  int64_t units = 0;
  int64_t seen = 0;
  eachCharacter(text, [&](int width) {
    if (seen >= characters) return false;
    ++seen;
    units += width;
    return true;
  });
  return units;
}

std::optional<int64_t> characterOffset(std::string_view text, int64_t units) {
  if (units < 0) return std::nullopt;
  int64_t at = 0;
  int64_t characters = 0;
  eachCharacter(text, [&](int width) {
    if (at >= units) return false;
    at += width;
    ++characters;
    return true;
  });
  if (at != units) return std::nullopt;  // past the end, or inside a pair
  return characters;
}

}  // namespace platform::desktop::accessibletext
