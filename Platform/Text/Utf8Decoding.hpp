#pragma once

// Internal to Platform/Text: the UTF-8 decoder every operation shares, and
// UTF-16 text that remembers where each of its code units came from in the
// UTF-8 input.

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform::text::detail {

/// A code point read from UTF-8 and the bytes [begin, end) it came from; an
/// ill-formed sequence reads as U+FFFD over its maximal subpart.
struct DecodedCodePoint {
  char32_t value;
  std::size_t begin;
  std::size_t end;
  bool valid;
};

/// Decodes the code point that starts at byte `at` (< text.size()).
DecodedCodePoint decodeAt(std::string_view text, std::size_t at);

/// Calls `f(DecodedCodePoint)` for every code point of `text`; stops early
/// when `f` returns false (if it returns bool).
template <class F>
void forEachCodePoint(std::string_view text, F&& f) {
  std::size_t at = 0;
  while (at < text.size()) {
    const DecodedCodePoint cp = decodeAt(text, at);
    if constexpr (std::is_same_v<decltype(f(cp)), bool>) {
      if (!f(cp)) {
        return;
      }
    } else {
      f(cp);
    }
    at = cp.end;
  }
}

/// Appends the UTF-8 of `c` (U+FFFD for surrogates and values above U+10FFFF).
void appendUtf8(std::string& out, char32_t c);

/// UTF-16 of a UTF-8 text with, for every code unit, the byte offset of the
/// code point it belongs to; byteOffsets has one more entry, the text's size.
struct MappedUtf16 {
  std::u16string units;
  std::vector<std::size_t> byteOffsets;

  std::size_t byteOffset(std::size_t unit) const {
    return byteOffsets[unit < byteOffsets.size() ? unit : byteOffsets.size() - 1];
  }
};

MappedUtf16 mappedUtf16(std::string_view text);
/// UTF-16 index of byte offset `byteOffset` (clamped; inside a code point
/// gives the start of that code point).
std::size_t utf16IndexOfByte(const MappedUtf16& mapped, std::size_t byteOffset);

}  // namespace platform::text::detail
