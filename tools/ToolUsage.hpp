#pragma once
// The command-line convention every tool here follows:
//   - "--help" or "-h" prints the tool's usage to standard output and exits 0;
//   - a usage error (an unknown option, a missing or malformed argument)
//     prints what was wrong, then the usage, to standard error and exits 2;
//   - a failure of the work itself exits 1.
// Help is asked for by "--help" or "-h" anywhere among the arguments before a
// "--" that ends the options, so it also works after a subcommand
// ("speak kokoro --help").

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

inline constexpr int usageErrorStatus = 2;

inline bool asksForHelp(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--") return false;
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

inline bool asksForHelp(int argc, char** argv) {
  return asksForHelp(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0)));
}

/// Prints the usage to standard output; the status to exit with (0).
inline int printHelp(std::string_view usage) {
  std::fwrite(usage.data(), 1, usage.size(), stdout);
  std::fflush(stdout);
  return 0;
}

/// Prints "<tool>: <problem>" (when there is one) and the usage to standard
/// error; the status to exit with (2).
inline int usageError(std::string_view usage, std::string_view tool = {}, std::string_view problem = {}) {
  if (!problem.empty()) {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(tool.size()), tool.data(), static_cast<int>(problem.size()),
                 problem.data());
  }
  std::fwrite(usage.data(), 1, usage.size(), stderr);
  return usageErrorStatus;
}

/// The problem of `value` given as a `what` that is none of `known`:
/// `unknown <what> "<value>" (known: a, b, c)`.
inline std::string unknownValue(std::string_view what, std::string_view value, const std::vector<std::string>& known) {
  std::string text = "unknown " + std::string(what) + " \"" + std::string(value) + "\"";
  if (known.empty()) return text;
  text += " (known: ";
  for (size_t i = 0; i < known.size(); ++i) text += (i ? ", " : "") + known[i];
  return text + ")";
}

}  // namespace tools
