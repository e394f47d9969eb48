#include "ParlowenHotkey/EventLog.hpp"

#include "Platform/Core/DateText.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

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

/// Writes all of `bytes` at the end of `fd`; false on any failure. A short
/// write (a full disk, a signal) continues where it stopped.
bool writeAll(int fd, std::string_view bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

/// Whether the last byte of the open file `fd` of `size` bytes is not a line
/// feed: the file ends in a line cut short (a crash or a power cut during an
/// append), and a line appended now would be glued onto it.
bool endsInPartialLine(int fd, off_t size) {
  if (size <= 0) return false;
  char last = '\n';
  ssize_t n;
  do {
    n = ::pread(fd, &last, 1, size - 1);
  } while (n < 0 && errno == EINTR);
  return n == 1 && last != '\n';
}

/// Appends `line` with one write on a create-or-append descriptor, under the
/// file's lock, so the line stays in one piece as far as the disk allows.
/// When the file ends in a line cut short, a line feed is written first:
/// the fragment stays a (damaged) line of its own and the new line is whole.
/// Only a regular file is appended to: opening never blocks, and a FIFO or a
/// device in the file's place is left alone.
bool appendLine(const fs::path& file, const std::string& line) {
  std::lock_guard<std::mutex> guard(recordFileLock(file));
  constexpr int flags = O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  int fd = ::open(file.c_str(), O_RDWR | flags, 0644);
  // A file that may be written but not read still takes the line; its last
  // byte cannot be checked.
  if (fd < 0 && errno == EACCES) fd = ::open(file.c_str(), O_WRONLY | flags, 0644);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (ok) ok = endsInPartialLine(fd, info.st_size) ? writeAll(fd, "\n" + line) : writeAll(fd, line);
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
