#include "Sonavek/ASR/Parakeet/SpaceSeparatorTrimming.hpp"

namespace sonavek {

namespace {

// Unicode space separators (Zs) and the tab; line breaks are kept.
bool isSpaceSeparator(char32_t c) {
  return c == U'\t' || c == U' ' || c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the scalar starting at `i`; sets `len` to its byte length.
char32_t decodeAt(std::string_view s, size_t i, size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() ? (static_cast<unsigned char>(s[i + k]) & 0x3F) : 0u; };
  if (b < 0x80) {
    len = 1;
    return b;
  }
  if ((b >> 5) == 0x6 && i + 1 < s.size()) {
    len = 2;
    return (char32_t(b & 0x1F) << 6) | cont(1);
  }
  if ((b >> 4) == 0xE && i + 2 < s.size()) {
    len = 3;
    return (char32_t(b & 0x0F) << 12) | (char32_t(cont(1)) << 6) | cont(2);
  }
  if ((b >> 3) == 0x1E && i + 3 < s.size()) {
    len = 4;
    return (char32_t(b & 0x07) << 18) | (char32_t(cont(1)) << 12) | (char32_t(cont(2)) << 6) | cont(3);
  }
  len = 1;
  return 0xFFFD;
}

}  // namespace

std::string trimmingSpaceSeparators(std::string_view s) {
  // Find the first and last non-separator scalars.
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len = 0;
    if (!isSpaceSeparator(decodeAt(s, begin, len))) break;
    begin += len;
  }
  size_t end = begin;
  size_t i = begin;
  while (i < s.size()) {
    size_t len = 0;
    const char32_t c = decodeAt(s, i, len);
    i += len;
    if (!isSpaceSeparator(c)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace sonavek
