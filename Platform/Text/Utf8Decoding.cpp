/*
 * Decodes UTF-8 one code point at a time, writes code points back as UTF-8, and builds UTF-16 text
 * with a map from each code unit back to the UTF-8 byte where its code point starts. mappedUtf16
 * walks the text through forEachCodePoint, which calls decodeAt. utf16IndexOfByte searches the
 * non-decreasing byteOffsets that mappedUtf16 builds, so it needs a map made by that function.
 */
#include "Platform/Text/Utf8Decoding.hpp"

#include <algorithm>

namespace platform::text::detail {

DecodedCodePoint decodeAt(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(at);
  if (b0 < 0x80) {
    return {b0, at, at + 1, true};
  }
  // Well-formed sequences (Unicode table 3-7): the lead byte fixes the length
  // and the range allowed for the second byte; later bytes are 80..BF. An
  // ill-formed sequence spans its longest valid prefix (at least one byte).
  std::size_t length = 0;
  // lo and hi bound only the second byte: E0 raises lo to A0 to reject overlong forms, ED lowers
  // hi to 9F to reject surrogates, F0 rejects overlong four-byte forms and F4 rejects values above
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Lone continuation bytes 80..BF, the overlong leads C0/C1 and F5..FF each read as one
    // ill-formed byte.
    return {U'\uFFFD', at, at + 1, false};
  }
  std::size_t i = at + 1;
  for (std::size_t k = 1; k < length; ++k, ++i) {
    if (i >= text.size()) {
      // A sequence cut off by the end of the text spans [at, i), so a trailing "E2 82" reads as
      // one U+FFFD over two bytes.
      return {U'\uFFFD', at, i, false};
    }
    const unsigned char b = byte(i);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      // The offending byte is not consumed and starts the next decode: "E2 41" gives U+FFFD over
      // one byte, then 'A'.
      return {U'\uFFFD', at, i, false};
    }
    value = (value << 6) | (b & 0x3F);
  }
  return {value, at, i, true};
}

void appendUtf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
    c = U'\uFFFD';
  }
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

MappedUtf16 mappedUtf16(std::string_view text) {
  MappedUtf16 mapped;
  mapped.units.reserve(text.size());
  mapped.byteOffsets.reserve(text.size() + 1);
  forEachCodePoint(text, [&](const DecodedCodePoint& cp) {
    // For U+1F600, v is 0xF600, giving the units D83D and DE00; both map to the same begin byte.
    if (cp.value >= 0x10000) {
      const char32_t v = cp.value - 0x10000;
      mapped.units.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      mapped.units.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
      mapped.byteOffsets.push_back(cp.begin);
      mapped.byteOffsets.push_back(cp.begin);
    } else {
      mapped.units.push_back(static_cast<char16_t>(cp.value));
      mapped.byteOffsets.push_back(cp.begin);
    }
  });
  // This sentinel makes any offset at or past the end map to units.size().
  mapped.byteOffsets.push_back(text.size());
  return mapped;
}

std::size_t utf16IndexOfByte(const MappedUtf16& mapped, std::size_t byteOffset) {
  const auto& offsets = mapped.byteOffsets;
  // The last unit that starts at or before the offset, then the first unit of
  // its code point.
  auto it = std::upper_bound(offsets.begin(), offsets.end(), byteOffset);
  if (it != offsets.begin()) {
    --it;
  }
  // The two units of a surrogate pair share one offset, so lower_bound steps back to the first
  // unit of the pair.
  it = std::lower_bound(offsets.begin(), it, *it);
  return static_cast<std::size_t>(it - offsets.begin());
}

}  // namespace platform::text::detail
