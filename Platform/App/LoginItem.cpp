/*
 * Keeps the application's open-at-login registration as an XDG autostart desktop entry.
 * registerItem writes the entry, with its Name and Exec values escaped by the string rules and the
 * Exec value built by execValue. status reads the entry back through readEntry, recovers the
 * program from Exec with programOfExecValue and compares it with the executable. unregisterItem
 * deletes the file.
 */
#include "Platform/App/LoginItem.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"

#include <map>
#include <sstream>

namespace platform::app {

namespace fs = std::filesystem;

// Any value outside the four cases falls back to "notRegistered".
const char* name(LoginItemStatus status) {
  switch (status) {
    case LoginItemStatus::notRegistered: return "notRegistered";
    case LoginItemStatus::enabled: return "enabled";
    case LoginItemStatus::requiresApproval: return "requiresApproval";
    case LoginItemStatus::notFound: return "notFound";
  }
  return "notRegistered";
}

LoginItemError::LoginItemError(std::string caseName, std::string message, std::string path)
    : platform::Error(std::move(caseName), std::move(message), {platform::diag::quoted(path)}) {}

XdgAutostartLoginItem::XdgAutostartLoginItem(fs::path executable, std::string displayName, fs::path autostartDirectory)
    : executable_(std::move(executable)), displayName_(std::move(displayName)), directory_(std::move(autostartDirectory)) {}

fs::path XdgAutostartLoginItem::defaultDirectory() { return platform::paths::configHome() / "autostart"; }

namespace {

// Only bytes below 0x20 and DEL count as control characters; bytes of 0x80 and above, as in UTF-8,
// pass.
bool hasControl(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// A path holding any one of these characters is written quoted by execValue; a space among them
// means an unquoted path never contains one.
const std::string kReserved = " \t\n\"'\\><~|&;$*?#()`";

/// A desktop entry file is a few hundred bytes; anything this large is not one.
constexpr size_t maxEntryBytes = 1 << 20;

/// The keys of the "[Desktop Entry]" group, values with the string escapes
/// undone; none when the file is not a regular file of at most `maxEntryBytes`.
std::map<std::string, std::string> readEntry(const fs::path& path) {
  // A missing, non-regular or oversized file throws a SystemError and gives an empty map. status
  // then sees an empty Exec and answers notRegistered.
  std::map<std::string, std::string> keys;
  std::istringstream in;
  try {
    in.str(platform::files::readRegularText(path, maxEntryBytes));
  } catch (const platform::SystemError&) {
    return keys;
  }
  bool inGroup = false;
  for (std::string line; std::getline(in, line);) {
    // Removes the carriage return of CRLF line endings.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // Every group header switches collection on or off, so the keys of a later group are not
    // taken.
    if (line[0] == '[') {
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inGroup) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    std::string raw = line.substr(eq + 1);
    while (!raw.empty() && raw.front() == ' ') raw.erase(raw.begin());
    std::string value;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size()) {
        const char n = raw[++i];
        // For example the raw value "a\sb" becomes "a b". A backslash at the very end has no
        // following character and is kept as it is.
        value += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;  // "\\\\" gives one
      } else {
        value += raw[i];
      }
    }
    // emplace keeps the first value when a key repeats.
    keys.emplace(key, value);
  }
  return keys;
}

// Only backslashes need escaping here: the name has had its control characters replaced, and
// execValue rejects a path with any.
std::string escapeString(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

}  // namespace

// For example "/opt/My App/run" contains a space and becomes "\"/opt/My App/run\"". "/usr/bin/app"
// has no reserved character and stays bare.
std::string XdgAutostartLoginItem::execValue(const fs::path& executable) {
  const std::string path = executable.string();
  if (path.empty() || hasControl(path)) {
    throw LoginItemError("invalidExecutable", "The application's path cannot be written into an autostart entry.",
                         path);
  }
  std::string arg;
  if (path.find_first_of(kReserved) == std::string::npos) {
    arg = path;
  } else {
    arg = "\"";
    for (char c : path) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
      arg += c;
    }
    arg += "\"";
  }
  std::string out;
  for (char c : arg) {
    if (c == '%') out += "%%";  // field codes begin with a percent sign
    else out += c;
  }
  return out;
}

// Skips leading spaces, then reads one argument. Inside quotes a backslash takes the next
// character literally and a quote ends the argument. Unquoted, a space ends it. In both forms "%%"
// gives one percent sign. For example "\"/a b\" %u" gives "/a b".
std::string XdgAutostartLoginItem::programOfExecValue(const std::string& value) {
  std::string out;
  size_t i = 0;
  while (i < value.size() && value[i] == ' ') ++i;
  bool quoted = i < value.size() && value[i] == '"';
  if (quoted) ++i;
  for (; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted) {
      if (c == '\\' && i + 1 < value.size()) {
        out += value[++i];
        continue;
      }
      if (c == '"') return out;
    } else if (c == ' ') {
      return out;
    }
    if (c == '%') {
      if (i + 1 < value.size() && value[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      return out.empty() ? std::string() : out;  // a field code ends the program
    }
    out += c;
  }
  return quoted ? std::string() : out;  // an unterminated quote is malformed
}

LoginItemStatus XdgAutostartLoginItem::status() const {
  std::error_code ec;
  // A missing executable wins over everything the entry says, even when an entry exists.
  if (executable_.empty() || !fs::exists(executable_, ec)) return LoginItemStatus::notFound;
  if (!fs::exists(entryPath(), ec)) return LoginItemStatus::notRegistered;
  const auto keys = readEntry(entryPath());
  const auto get = [&](const char* k) {
    const auto it = keys.find(k);
    return it == keys.end() ? std::string() : it->second;
  };
  if (get("Hidden") == "true") return LoginItemStatus::notRegistered;
  // The comparison is by exact string, so another spelling of the same path counts as another
  // program.
  if (programOfExecValue(get("Exec")) != executable_.string()) return LoginItemStatus::notRegistered;
  if (get("X-GNOME-Autostart-enabled") == "false") return LoginItemStatus::requiresApproval;
  return LoginItemStatus::enabled;
}

void XdgAutostartLoginItem::registerItem() {
  std::error_code ec;
  if (executable_.empty() || !fs::exists(executable_, ec)) {
    throw LoginItemError("notFound", "The application could not be found.", executable_.string());
  }
  std::string name = displayName_;
  // Unlike the path, the name can lose its control characters without harm, so they become spaces
  // rather than an error.
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  const std::string entry = "[Desktop Entry]\nType=Application\nName=" + escapeString(name) +
                            "\nExec=" + escapeString(execValue(executable_)) +
                            "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  try {
    fs::create_directories(directory_);
    platform::files::writeAtomically(entryPath(), entry);
  } catch (const std::exception& e) {
    // The cause goes with it: the user has to mend the folder by hand.
    throw LoginItemError("registrationFailed", "The login item could not be registered: " + platform::messageOf(e),
                         entryPath().string());
  }
}

void XdgAutostartLoginItem::unregisterItem() {
  std::error_code ec;
  // Removing a file that does not exist leaves ec clear, so unregistering with no entry does not
  // throw.
  fs::remove(entryPath(), ec);
  if (ec) {
    throw LoginItemError("unregistrationFailed", "The login item could not be removed: " + ec.message(),
                         entryPath().string());
  }
}

}  // namespace platform::app
