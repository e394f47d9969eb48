#pragma once

#include <filesystem>
#include <optional>
#include <string>

/// Process environment and the standard folders. Every read goes to the
/// environment afresh, so a variable changed at run time takes effect at once.
namespace platform::env {

std::optional<std::string> get(const std::string& name);
/// The value, or `fallback` when unset.
std::string get(const std::string& name, const std::string& fallback);
void set(const std::string& name, const std::string& value);
void unset(const std::string& name);

}  // namespace platform::env

namespace platform::paths {

/// `$HOME`, else the password database's home folder.
std::filesystem::path home();
/// Application data ("Application Support"): `$XDG_DATA_HOME`, else `~/.local/share`.
std::filesystem::path applicationSupport();
/// `$XDG_CONFIG_HOME`, else `~/.config`.
std::filesystem::path configHome();
/// `$XDG_CACHE_HOME`, else `~/.cache`.
std::filesystem::path cacheHome();
/// `$TMPDIR`, else "/tmp".
std::filesystem::path temporaryDirectory();

}  // namespace platform::paths

namespace platform {
/// A new random UUID in upper-case text ("8-4-4-4-12" hex digits).
std::string uuidString();
/// A new random UUID as 32 lower-case hex digits without hyphens.
std::string compactUUIDString();
}  // namespace platform
