#include "Platform/App/SettingsStore.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/Core/Json.hpp"
#include "Platform/System/SystemLog.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::app {

using nlohmann::json;

std::optional<bool> SettingsStore::boolValue(const std::string& key) const {
  const auto v = value(key);
  if (v && std::holds_alternative<bool>(*v)) return std::get<bool>(*v);
  return std::nullopt;
}

std::optional<double> SettingsStore::doubleValue(const std::string& key) const {
  const auto v = value(key);
  if (v && std::holds_alternative<double>(*v)) return std::get<double>(*v);
  return std::nullopt;
}

std::optional<std::string> SettingsStore::stringValue(const std::string& key) const {
  const auto v = value(key);
  if (v && std::holds_alternative<std::string>(*v)) return std::get<std::string>(*v);
  return std::nullopt;
}

namespace {

/// What identifies one version of the file on disk.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  timespec modified{};
  bool exists = false;

  bool operator==(const FileStamp& o) const {
    return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

FileStamp stampOf(const std::filesystem::path& path) {
  struct stat st {};
  FileStamp s;
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = st.st_size;
  s.modified = st.st_mtim;
  return s;
}

/// What reading the settings file found: its object, or, when a file
/// exists but is not a readable JSON object, why (`refusal`); neither when
/// there is no file. Only a regular file of at most the JSON readers' size
/// is read: a FIFO, a device or a huge file in its place is refused at once.
struct ReadResult {
  std::optional<json> object;
  std::optional<std::string> refusal;
};

ReadResult readObject(const std::filesystem::path& path) {
  const platform::json::Limits limits;
  std::optional<std::string> text;
  try {
    text = platform::files::readOwnedText(path, limits.maxBytes);
  } catch (const platform::SystemError& e) {
    return {std::nullopt, e.localizedDescription()};
  }
  if (!text) return {};
  if (const auto violation = platform::json::limitViolation(*text, limits)) return {std::nullopt, *violation};
  json parsed = json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) return {std::nullopt, "it is not valid JSON"};
  if (!parsed.is_object()) return {std::nullopt, "it does not hold a JSON object"};
  return {std::move(parsed), std::nullopt};
}

std::optional<SettingValue> toSetting(const json& v) {
  if (v.is_boolean()) return SettingValue{v.get<bool>()};
  if (v.is_number()) return SettingValue{v.get<double>()};
  if (v.is_string()) return SettingValue{v.get<std::string>()};
  if (v.is_array()) return SettingValue{OtherSettingValue{"array"}};
  if (v.is_object()) return SettingValue{OtherSettingValue{"object"}};
  return SettingValue{OtherSettingValue{"null"}};
}

/// An exclusive lock on a file beside the settings, held across one
/// read-change-write so that two writers never lose each other's keys. It
/// sits beside the file the write replaces (links followed), so writers
/// that reach one file through different links share one lock, and its name
/// is cut short like a temporary file's, so that a settings file whose name
/// is near the limit still has one. A lock that cannot be made or taken is
/// not `held()`: the write must not go ahead without it.
class WriteLock {
 public:
  explicit WriteLock(const std::filesystem::path& path) {
    std::filesystem::path target = path;
    try {
      target = platform::files::resolvedLinkTarget(path);
    } catch (const platform::SystemError&) {
      // A link loop: the write that follows fails on it anyway.
    }
    path_ = platform::files::temporaryPathBeside(target, "", ".lock");
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  ~WriteLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

  bool held() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }
  /// Why it is not held (an errno value).
  int error() const { return error_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace

struct JsonFileSettingsStore::Cache {
  FileStamp stamp;
  json object = json::object();
  bool loaded = false;
};

JsonFileSettingsStore::JsonFileSettingsStore(std::filesystem::path file)
    : path_(std::move(file)), cache_(std::make_unique<Cache>()) {}

JsonFileSettingsStore::~JsonFileSettingsStore() = default;

std::filesystem::path JsonFileSettingsStore::defaultPath() {
  return platform::paths::configHome() / "ParlowenHotkey" / "settings.json";
}

std::optional<SettingValue> JsonFileSettingsStore::value(const std::string& key) const {
  std::lock_guard lock(m_);
  const FileStamp now = stampOf(path_);
  if (!cache_->loaded || !(now == cache_->stamp)) {
    auto read = readObject(path_);
    // Stamp taken before the read: a write landing during the read is seen next time.
    cache_->stamp = now;
    cache_->object = read.object ? std::move(*read.object) : json::object();
    cache_->loaded = true;
  }
  const auto it = cache_->object.find(key);
  if (it == cache_->object.end()) return std::nullopt;
  return toSetting(*it);
}

void JsonFileSettingsStore::write(const std::string& key, const SettingValue& value) {
  std::lock_guard lock(m_);
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  const auto notSaved = [&](const std::string& why) {
    return platform::SystemError(std::string(platform::domain::file), platform::filecode::writeUnknown,
                                 "The setting \u201C" + key + "\u201D was not saved and the settings file \u201C" +
                                     path_.string() + "\u201D was left as it is: " + why,
                                 path_.string());
  };
  const WriteLock fileLock(path_);
  if (!fileLock.held()) {
    throw notSaved("its write lock \u201C" + fileLock.path().string() + "\u201D could not be taken (" +
                   std::strerror(fileLock.error()) + ").");
  }
  auto read = readObject(path_);
  std::optional<std::filesystem::path> copy;
  if (read.refusal) {
    // Keep what could not be read rather than silently dropping it; when
    // even a copy cannot be made, the file stays as it is.
    try {
      copy = platform::files::keepCopy(path_, ".corrupt");
    } catch (const platform::SystemError& e) {
      throw notSaved("it could not be read (" + *read.refusal + "). " + e.localizedDescription());
    }
  }
  json out = read.object ? std::move(*read.object) : json::object();
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, OtherSettingValue>) {
          out[key] = nullptr;
        } else {
          out[key] = v;
        }
      },
      value);
  // What became of a damaged file is said once, when the write is over: in
  // the log when it was written afresh, in the error when it was not.
  const std::string damaged = copy ? "Settings file \u201C" + path_.string() + "\u201D could not be read (" +
                                         *read.refusal + "); it was kept as \u201C" + copy->string() + "\u201D and "
                                   : std::string();
  try {
    platform::files::writeAtomically(path_, out.dump(2) + "\n");
  } catch (const std::exception& e) {
    if (!copy) throw;
    const auto* system = dynamic_cast<const platform::SystemError*>(&e);
    throw platform::SystemError(system ? system->domain() : std::string(platform::domain::file),
                                system ? system->code() : platform::filecode::writeUnknown,
                                damaged + "not written: " + platform::messageOf(e), path_.string());
  }
  cache_->stamp = stampOf(path_);
  cache_->object = std::move(out);
  cache_->loaded = true;
  if (copy) {
    platform::system::SystemLog("com.parlowen.local", "Settings")
        .emit(platform::system::LogType::error, damaged + "written afresh");
  }
}

void JsonFileSettingsStore::setBool(const std::string& key, bool value) { write(key, SettingValue{value}); }

void JsonFileSettingsStore::setDouble(const std::string& key, double value) {
  if (!std::isfinite(value)) throw std::invalid_argument("settings hold finite numbers only");
  write(key, SettingValue{value});
}

void JsonFileSettingsStore::setString(const std::string& key, const std::string& value) {
  write(key, SettingValue{value});
}

}  // namespace platform::app
