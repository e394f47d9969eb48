#pragma once

#include <string>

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

}  // namespace platform::numtext
