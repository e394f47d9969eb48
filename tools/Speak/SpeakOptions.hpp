#pragma once

// Reading the options of `speak`: what was wrong with an argument, said in
// the words the usage uses, and the ranges numeric options are held to, so
// that a value no voice can use is refused before anything loads.

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace speak {

/// The ranges of the numeric options. Speed divides the voices' predicted
/// durations (0.25 is four times as slow, 4 four times as fast); the
/// estimator's steps each cost one model run per text chunk; the silence
/// goes between chunks; alpha and beta are the predicted style's share in
/// a blend with the reference's.
struct Range {
  double lowest, highest;
};
inline constexpr Range speedRange{0.25, 4};
inline constexpr Range stepsRange{1, 100};
inline constexpr Range silenceRange{0, 10};
inline constexpr Range styleShareRange{0, 1};

inline std::string shown(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

/// Reads `text`, the value of `option`, as a number within `range`; absent
/// with `problem` set when it is none. The number is checked as written,
/// before it is rounded to the voices' precision: 4.00000001 is over 4,
/// though it would round to 4.
inline std::optional<float> numberIn(const std::string& option, const std::string& text, Range range,
                                     std::string& problem) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() && *end == '\0' && std::isfinite(value) && value >= range.lowest && value <= range.highest) {
    return static_cast<float>(value);
  }
  problem = option + " must be a number from " + shown(range.lowest) + " to " + shown(range.highest) + ", not \"" +
            text + "\"";
  return std::nullopt;
}

/// Reads `text`, the value of `option`, as a whole number from `lowest` to
/// `highest`; absent with `problem` set when it is none.
inline std::optional<std::uint64_t> wholeNumberIn(const std::string& option, const std::string& text,
                                                  std::uint64_t lowest, std::uint64_t highest, std::string& problem) {
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = digits ? std::strtoull(text.c_str(), &end, 10) : 0;
  if (digits && errno == 0 && value >= lowest && value <= highest) return value;
  problem = option + " must be a whole number from " + std::to_string(lowest) + " to " + std::to_string(highest) +
            ", not \"" + text + "\"";
  return std::nullopt;
}

/// Whether `argument` is written as an option ("-" alone is a file name).
inline bool looksLikeOption(const std::string& argument) { return argument.size() > 1 && argument[0] == '-'; }

/// What is wrong with `argument`, which no option of the voice took:
/// `valueOptions` are the voice's options that take a value (one given
/// last has none), `output` the output file already given, if any.
inline std::string argumentProblem(const std::string& argument, const std::vector<std::string>& valueOptions,
                                   const std::optional<std::string>& output) {
  for (const auto& option : valueOptions) {
    if (argument == option) return option + " needs a value";
  }
  if (looksLikeOption(argument)) return "unknown option " + argument;
  return "one output file only: \"" + output.value_or("") + "\" and \"" + argument + "\" were given";
}

inline std::string joinedNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace speak
