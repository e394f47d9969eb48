/*
 * Gives a tap placement its short name, and packs up to four characters of UTF-8 text into a
 * 32-bit code, one character per base-256 digit.
 */
#include "Platform/App/GlobalHotkeys.hpp"
#include "Platform/App/InputMonitoring.hpp"

namespace platform::app {

const char* name(TapPlacement placement) { return placement == TapPlacement::hid ? "hid" : "session"; }

uint32_t fourCharCode(const std::string& text) {
  // Characters are Unicode scalars; only the first four count.
  uint32_t value = 0;
  int taken = 0;
  for (size_t i = 0; i < text.size() && taken < 4;) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t scalar = c;
    size_t len = 1;
    // A lead byte too near the end for its whole sequence falls through and counts as a single
    // byte. For "ab" the value is 0x61 * 256 + 0x62 = 0x6162.
    if (c >= 0xF0 && i + 3 < text.size()) {
      scalar = ((c & 0x07u) << 18) | ((text[i + 1] & 0x3Fu) << 12) | ((text[i + 2] & 0x3Fu) << 6) | (text[i + 3] & 0x3Fu);
      len = 4;
    } else if (c >= 0xE0 && i + 2 < text.size()) {
      scalar = ((c & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu);
      len = 3;
    } else if (c >= 0xC0 && i + 1 < text.size()) {
      scalar = ((c & 0x1Fu) << 6) | (text[i + 1] & 0x3Fu);
      len = 2;
    }
    value = value * 256 + scalar;  // wraps like the 32-bit arithmetic it stands for
    i += len;
    ++taken;
  }
  return value;
}

}  // namespace platform::app
