#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::numtext {

/// Shortest text that reads back as the same value, in the form the system
/// prints numbers: "1.0", "0.1", "1e-05", "1e+16", "-0.0", "nan", "inf",
/// "-inf". Plain decimals for exponents from -4 to 15, else scientific.
std::string shortest(double v);
std::string shortest(float v);

/// printf-style formatting into a string ("%.3f", "%d", ...), in the C locale.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/// `v` with exactly `decimals` digits after the point ("%.*f").
std::string fixed(double v, int decimals);

/// The float that C's `strtof` reads from the whole of `text` in the C
/// locale (never the process locale): decimal and hexadecimal forms, "inf",
/// "nan", out-of-range values as it rounds them. Absent when `text` is
/// empty, begins with white space (blank, \t, \n, \v, \f, \r) or is not
/// consumed to its end.
std::optional<float> parseFloat(std::string_view text);

/// An optional "+" or "-" and one or more ASCII digits, nothing else; absent
/// for any other text and for values outside the 64-bit signed range.
std::optional<int64_t> parseInteger(std::string_view text);

}  // namespace platform::numtext
