#pragma once

#include "Platform/App/EnvironmentSource.hpp"
#include "Platform/App/ProcessFacts.hpp"
#include "Platform/App/SettingsStore.hpp"

#include <optional>
#include <string>

/// How every part of the application reads its configuration: Boolean
/// switches from the environment (`envFlag`), from the environment or the
/// user's settings (`runtimeFlag`), numbers from the environment
/// (`envDouble`, `envOptionalDouble`), and a few facts about the process.
///
/// The helpers read the sources they are given afresh on every call, hold no
/// state, never fail and may be called from any thread: a missing or
/// malformed value gives the documented fallback. The delegate offers the
/// same helpers over its own sources (`AppDelegate::envFlag` and so on).
namespace parlowen {

/// The application's display name: the bundle's name as stored when it is
/// not blank, else "Parlowen Local".
std::string resolvedAppName(const platform::app::AppBundle& bundle);

/// An unset variable gives `defaultValue`; a set one is true exactly when,
/// lower-cased and untrimmed, it is "1", "true", "yes" or "on" (so an empty
/// value is false whatever the default).
bool envFlag(const platform::app::EnvironmentSource& environment, const std::string& name, bool defaultValue);

/// Trimmed and lower-cased: "1", "true", "yes", "on" are true; "0", "false",
/// "no", "off" false; anything else is `defaultValue`.
bool parseBooleanFlag(const std::string& text, bool defaultValue);

/// The environment first (even an unreadable value there wins and gives the
/// default); else the setting of the same name: a Boolean as is, a number
/// true when non-zero, a text through `parseBooleanFlag`, any other kind the
/// default.
bool runtimeFlag(const platform::app::EnvironmentSource& environment, const platform::app::SettingsStore& settings,
                 const std::string& name, bool defaultValue);

/// The variable when its whole text is a number (C locale; no blanks around
/// it), else `defaultValue`; never below `minValue` (not-a-number gives
/// `minValue`).
double envDouble(const platform::app::EnvironmentSource& environment, const std::string& name, double defaultValue,
                 double minValue);

/// As `envDouble`, but an unreadable or unset variable with no default gives
/// no value.
std::optional<double> envOptionalDouble(const platform::app::EnvironmentSource& environment, const std::string& name,
                                        std::optional<double> defaultValue, double minValue);

/// "version+yyyyMMdd-HHmmss" (UTC) from the bundle's short version and the
/// executable's modification time; either part is "unknown" when missing.
std::string buildStamp(const platform::app::AppBundle& bundle);

/// Only "localhost", "127.0.0.1" and "::1" (any letter case) are loopback.
bool isLoopbackHost(const std::optional<std::string>& host);

/// The one-minute load average per processor (at least one processor); 0
/// when the load cannot be read or the quotient is negative.
double currentSystemLoadRatio(const platform::app::ProcessFacts& process);

}  // namespace parlowen
