#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace parlowen {

/// The environment as the rules see it. The rules never read the process
/// environment themselves: the caller passes a map (the application passes
/// its process environment, tests pass their own).
using Environment = std::map<std::string, std::string>;

/// The one small reader of settings texts shared by the rules: look-ups in an
/// `Environment` and the number parsing that the settings use.
struct Settings {
  Settings() = delete;

  /// The value stored under `key`, absent when the key is missing.
  static std::optional<std::string> value(const Environment& environment, std::string_view key);

  /// Parses the whole text as a floating-point number in the POSIX locale:
  /// decimal or hexadecimal notation, an optional sign, an exponent, and the
  /// words for infinity and not-a-number ("inf", "infinity", "nan"; any
  /// letter case). Absent when the text is empty, when its first character is
  /// a space, tab, line feed, vertical tab, form feed, carriage return or NUL,
  /// or when anything is left over after the number. Nothing is trimmed:
  /// " 60" and "60 " both fail. Out-of-range values become infinity or zero.
  static std::optional<double> parseDouble(std::string_view text);

  /// Parses the whole text as a base-10 64-bit signed integer: one optional
  /// "+" or "-" followed by one or more ASCII digits and nothing else. Absent
  /// when the text does not have that form or the value does not fit.
  /// Nothing is trimmed.
  static std::optional<std::int64_t> parseInteger(std::string_view text);

  /// `text` without white space and line breaks (Unicode White_Space, the
  /// platform's whitespace-and-newlines set) at both ends. Inner white space
  /// is kept. Invalid UTF-8 is treated as non-space.
  static std::string trimmed(std::string_view text);

  /// `text` without blanks and tabs (Unicode space separators and U+0009) at
  /// both ends; line breaks stay.
  static std::string trimmedBlanks(std::string_view text);

  /// ASCII-only lower-casing, for switch values compared with ASCII words.
  static std::string asciiLowercased(std::string_view text);
};

}  // namespace parlowen
