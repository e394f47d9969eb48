#include "ParlowenHotkey/EventLog.hpp"

#include "Platform/Core/DateText.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace fs = std::filesystem;

namespace parlowen {

namespace {

/// One mutex per record file for the life of the process: appends to one
/// file from several threads take turns, appends to different files do not
/// wait for each other.
std::mutex& recordFileLock(const fs::path& file) {
  static std::mutex registryMutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  fs::path key = fs::absolute(file, ec);
  if (ec) key = file;
  std::lock_guard<std::mutex> guard(registryMutex);
  auto& slot = locks[key.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

/// The object as one compact line with its line feed; absent when it cannot
/// be serialised (a string that is not valid UTF-8).
std::optional<std::string> serialisedLine(const platform::Json& object) {
  try {
    std::string line = object.dump();
    line.push_back('\n');
    return line;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

/// Appends `line` with one write on a create-or-append descriptor. A short
/// write (a full disk, a signal) continues where it stopped, still under the
/// file's lock, so the line stays in one piece as far as the disk allows.
bool appendLine(const fs::path& file, const std::string& line) {
  std::lock_guard<std::mutex> guard(recordFileLock(file));
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t written = 0;
  bool ok = true;
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) {
      ok = false;
      break;
    }
    written += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) ok = false;
  return ok;
}

void createFolder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
}

}  // namespace

EventLog::EventLog(fs::path dataRoot, const platform::Clock& clock) : dataRoot_(std::move(dataRoot)), clock_(clock) {}

void EventLog::appendNativeEvent(const std::string& event, const platform::Json& fields) const {
  if (!fields.is_null() && !fields.is_object()) return;
  platform::Json object = fields.is_null() ? platform::Json::object() : fields;
  object["created_at"] = platform::dates::iso8601UTC(clock_.now());
  object["event"] = event;
  const auto line = serialisedLine(object);
  if (!line) return;
  const fs::path file = nativeEventsFile();
  createFolder(file.parent_path());
  appendLine(file, *line);
}

bool EventLog::appendJSONLine(const platform::Json& object, const fs::path& file) {
  createFolder(file.parent_path());
  const auto line = serialisedLine(object);
  if (!line) return false;
  return appendLine(file, *line);
}

platform::Json eventFieldsJSON(const EventFields& fields) {
  platform::Json object = platform::Json::object();
  for (const auto& [key, value] : fields) {
    std::visit([&object, &key = key](const auto& v) { object[key] = v; }, value);
  }
  return object;
}

}  // namespace parlowen
