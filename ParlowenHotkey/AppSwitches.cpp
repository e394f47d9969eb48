/*
 * Reads switches and numbers from the environment and stored settings, plus a few bundle and
 * process facts, through free functions that keep no state. Text is compared in ASCII lower case.
 * The private helpers recognise the true and false words, clamp numbers to a minimum and parse
 * environment numbers, and the public functions combine them with their own fallbacks.
 */
#include "ParlowenHotkey/AppSwitches.hpp"

#include "ParlowenHotkeyCore/Settings.hpp"
#include "Platform/Core/DateText.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

namespace parlowen {

namespace {

// Expects text already lower-cased by the caller and does no trimming, so " yes" is not a true
// word here.
bool isTrueWord(const std::string& lowered) {
  return lowered == "1" || lowered == "true" || lowered == "yes" || lowered == "on";
}

bool isFalseWord(const std::string& lowered) {
  return lowered == "0" || lowered == "false" || lowered == "no" || lowered == "off";
}

/// The larger of `value` and `minValue`, where a value that is not a number gives the minimum.
double atLeast(double value, double minValue) {
  // std::max(NaN, m) would return NaN because no comparison with NaN is true, so NaN is mapped to
  // the minimum explicitly.
  if (std::isnan(value)) return minValue;
  return std::max(value, minValue);
}

std::optional<double> environmentNumber(const platform::app::EnvironmentSource& environment, const std::string& name) {
  const auto text = environment.value(name);
  if (!text) return std::nullopt;
  return Settings::parseDouble(*text);
}

}  // namespace

std::string resolvedAppName(const platform::app::AppBundle& bundle) {
  std::string name = bundle.name();
  // Blankness is judged on the trimmed name, but the name is returned untrimmed.
  if (!Settings::trimmed(name).empty()) return name;
  return "Parlowen Local";
}

bool envFlag(const platform::app::EnvironmentSource& environment, const std::string& name, bool defaultValue) {
  const auto value = environment.value(name);
  if (!value) return defaultValue;
  // No trimming here: "TRUE" is true, while " true" and "" are false.
  return isTrueWord(Settings::asciiLowercased(*value));
}

bool parseBooleanFlag(const std::string& text, bool defaultValue) {
  const std::string lowered = Settings::asciiLowercased(Settings::trimmed(text));
  if (isTrueWord(lowered)) return true;
  if (isFalseWord(lowered)) return false;
  return defaultValue;
}

bool runtimeFlag(const platform::app::EnvironmentSource& environment, const platform::app::SettingsStore& settings,
                 const std::string& name, bool defaultValue) {
  // A set variable decides even when it is neither a true nor a false word, and the stored setting
  // is then never read.
  if (const auto value = environment.value(name)) return parseBooleanFlag(*value, defaultValue);
  const auto stored = settings.value(name);
  if (!stored) return defaultValue;
  if (const bool* b = std::get_if<bool>(&*stored)) return *b;
  // A stored number is true when non-zero: 0.5 is true and 0 is false.
  if (const double* d = std::get_if<double>(&*stored)) return *d != 0;
  if (const std::string* s = std::get_if<std::string>(&*stored)) return parseBooleanFlag(*s, defaultValue);
  return defaultValue;
}

double envDouble(const platform::app::EnvironmentSource& environment, const std::string& name, double defaultValue,
                 double minValue) {
  // Example: an unset variable with default 2 and minimum 5 gives 5, and "-3" with minimum 0 gives
  // 0.
  return atLeast(environmentNumber(environment, name).value_or(defaultValue), minValue);
}

std::optional<double> envOptionalDouble(const platform::app::EnvironmentSource& environment, const std::string& name,
                                        std::optional<double> defaultValue, double minValue) {
  if (const auto number = environmentNumber(environment, name)) return atLeast(*number, minValue);
  if (!defaultValue) return std::nullopt;
  return atLeast(*defaultValue, minValue);
}

std::string buildStamp(const platform::app::AppBundle& bundle) {
  const std::string version = bundle.shortVersion().value_or("unknown");
  const auto modified = bundle.executableModificationTime();
  const std::string stamp =
      modified ? platform::dates::compactStamp(*modified, platform::dates::Zone::utc) : std::string("unknown");
  return version + "+" + stamp;
}

bool isLoopbackHost(const std::optional<std::string>& host) {
  if (!host) return false;
  const std::string lowered = Settings::asciiLowercased(*host);
  return lowered == "localhost" || lowered == "127.0.0.1" || lowered == "::1";
}

double currentSystemLoadRatio(const platform::app::ProcessFacts& process) {
  const auto load = process.loadAverageOneMinute();
  if (!load) return 0;
  // A report of zero processors counts as one, so the division is always defined; a load of 6 on 4
  // processors gives 1.5.
  const double processors = std::max(1u, process.activeProcessorCount());
  const double ratio = *load / processors;
  return ratio < 0 ? 0 : ratio;
}

}  // namespace parlowen
