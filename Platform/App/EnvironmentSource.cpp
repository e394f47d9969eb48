/*
 * Reads environment variables. ProcessEnvironment looks names up through platform::env and lists
 * them by scanning the C environ array; MapEnvironment answers only from its own map.
 */
#include "Platform/App/EnvironmentSource.hpp"

#include "Platform/Core/Environment.hpp"

extern char** environ;

namespace platform::app {

std::optional<std::string> ProcessEnvironment::value(const std::string& name) const { return platform::env::get(name); }

std::map<std::string, std::string> ProcessEnvironment::variables() const {
  std::map<std::string, std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    // Skips entries with no '=' or with an empty name ("=x"). "A=1" gives A → 1, and emplace keeps
    // the first of any duplicate names.
    if (eq == std::string::npos || eq == 0) continue;
    out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

std::optional<std::string> MapEnvironment::value(const std::string& name) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

}  // namespace platform::app
