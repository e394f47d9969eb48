#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace platform::app {

/// A stored value of a type other than Boolean, number or text (a list, a
/// dictionary, null). Only its kind is kept: the rules treat it as "any other type".
struct OtherSettingValue {
  std::string kind;  ///< "array", "object", "null"
  bool operator==(const OtherSettingValue&) const = default;
};

/// What a settings key holds. Booleans and numbers are distinct kinds: a
/// stored `true` never reads as 1, nor 1 as `true`.
using SettingValue = std::variant<bool, double, std::string, OtherSettingValue>;

/// The user's settings (the application's "user defaults"): keys read as
/// absent or one of the value kinds; writes of a Boolean, a double or a text.
/// Safe from any thread.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  virtual std::optional<SettingValue> value(const std::string& key) const = 0;
  virtual void setBool(const std::string& key, bool value) = 0;
  virtual void setDouble(const std::string& key, double value) = 0;
  virtual void setString(const std::string& key, const std::string& value) = 0;

  /// The value when it is a Boolean, else absent (no conversion).
  std::optional<bool> boolValue(const std::string& key) const;
  std::optional<double> doubleValue(const std::string& key) const;
  std::optional<std::string> stringValue(const std::string& key) const;
};

/// The settings as one JSON object in a file, by default
/// "$XDG_CONFIG_HOME/ParlowenHotkey/settings.json".
///
/// Every write reads the file afresh, changes one key and replaces the file
/// atomically (a temporary file renamed over it), so a reader never sees half
/// a write and writes of other processes are kept. Reads reuse the last
/// parsed contents until the file changes on disk (identity, size or
/// modification time). A file that is missing or not a JSON object reads as
/// empty. A write to a missing file starts a fresh object; a write to a file
/// that exists but is not a readable JSON object first keeps a copy of it
/// beside the file a link leads to (`platform::files::keepCopy`) with the
/// suffix ".corrupt" (".corrupt.1", ".corrupt.2", … when that name is taken;
/// an earlier copy is never replaced, and a damaged file the copy kept last
/// already holds is not copied again). Once written afresh it logs the name
/// used; when the write then fails, the `SystemError` says which copy was
/// kept and why nothing was written. When no copy can be made (it cannot be
/// opened, it is not a regular file) it throws `SystemError` and leaves the
/// file as it is. A settings file that is a symbolic link is written through
/// the link, and the write lock sits beside the file the link leads to; a
/// lock that cannot be made or taken fails the write (`SystemError` naming
/// the lock) rather than letting it go ahead unlocked.
class JsonFileSettingsStore final : public SettingsStore {
 public:
  explicit JsonFileSettingsStore(std::filesystem::path file = defaultPath());
  ~JsonFileSettingsStore() override;

  static std::filesystem::path defaultPath();
  const std::filesystem::path& path() const { return path_; }

  std::optional<SettingValue> value(const std::string& key) const override;
  void setBool(const std::string& key, bool value) override;
  void setDouble(const std::string& key, double value) override;
  void setString(const std::string& key, const std::string& value) override;

 private:
  struct Cache;
  void write(const std::string& key, const SettingValue& value);
  std::filesystem::path path_;
  mutable std::mutex m_;
  std::unique_ptr<Cache> cache_;
};

}  // namespace platform::app
