/*
 * Reads and writes the process environment, derives the standard folders from it with fixed
 * fallbacks under the home folder, and makes random UUID texts with libuuid.
 */
#include "Platform/Core/Environment.hpp"

#include <pwd.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cstdlib>

namespace platform::env {

std::optional<std::string> get(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  // The value is copied at once because a later setenv or unsetenv may invalidate the pointer
  // getenv returned.
  return std::string(v);
}

std::string get(const std::string& name, const std::string& fallback) {
  auto v = get(name);
  return v ? *v : fallback;
}

// The third argument 1 replaces an existing value.
void set(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
void unset(const std::string& name) { ::unsetenv(name.c_str()); }

}  // namespace platform::env

namespace platform::paths {

namespace {
std::filesystem::path xdg(const char* var, const char* fallbackUnderHome) {
  auto v = env::get(var);
  // Relative values are invalid for the XDG variables and are ignored.
  if (v && !v->empty() && (*v)[0] == '/') return *v;
  return home() / fallbackUnderHome;
}
}  // namespace

std::filesystem::path home() {
  auto h = env::get("HOME");
  // An empty HOME counts as unset, so the password database is tried next; if that also fails, the
  // root folder is returned.
  if (h && !h->empty()) return *h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "/";
}

std::filesystem::path applicationSupport() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path configHome() { return xdg("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path cacheHome() { return xdg("XDG_CACHE_HOME", ".cache"); }

std::filesystem::path temporaryDirectory() {
  auto t = env::get("TMPDIR");
  // TMPDIR is taken as it stands, relative or not, unlike the XDG variables.
  if (t && !t->empty()) return *t;
  return "/tmp";
}

}  // namespace platform::paths

namespace platform {

std::string uuidString() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters of text plus the terminating null.
  char text[37];
  uuid_unparse_upper(id, text);
  return text;
}

std::string compactUUIDString() {
  uuid_t id;
  uuid_generate_random(id);
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  for (unsigned char byte : id) {
    // Each of the 16 bytes becomes two hex digits, high nibble first, giving 32 characters.
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0f]);
  }
  return text;
}

}  // namespace platform
