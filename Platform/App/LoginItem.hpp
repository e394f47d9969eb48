#pragma once

#include "Platform/Core/Error.hpp"

#include <filesystem>
#include <string>

namespace platform::app {

/// The application's registration to open at login, with the raw values the
/// application writes into its records.
enum class LoginItemStatus { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };
/// "notRegistered", "enabled", "requiresApproval", "notFound".
const char* name(LoginItemStatus status);

/// A failed registration or unregistration.
class LoginItemError : public platform::Error {
 public:
  LoginItemError(std::string caseName, std::string message, std::string path);
};

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual LoginItemStatus status() const = 0;
  /// Throws `LoginItemError`.
  virtual void registerItem() = 0;
  /// Throws `LoginItemError`; unregistering what is not registered does nothing.
  virtual void unregisterItem() = 0;
};

/// Opening at login through an XDG autostart entry
/// ("$XDG_CONFIG_HOME/autostart/ParlowenHotkey.desktop") that names the
/// executable. Status: not found when the executable does not exist; not
/// registered without an entry, with an entry the session marks deleted
/// ("Hidden=true") or one that names another program; requires approval when
/// the session switched the entry off ("X-GNOME-Autostart-enabled=false");
/// else enabled.
class XdgAutostartLoginItem final : public LoginItem {
 public:
  XdgAutostartLoginItem(std::filesystem::path executable, std::string displayName,
                        std::filesystem::path autostartDirectory = defaultDirectory());
  static std::filesystem::path defaultDirectory();
  std::filesystem::path entryPath() const { return directory_ / "ParlowenHotkey.desktop"; }

  LoginItemStatus status() const override;
  void registerItem() override;
  void unregisterItem() override;

  /// The "Exec" value that runs `executable` with no arguments, quoted and
  /// escaped by the desktop-entry rules; throws `LoginItemError` for a path
  /// with control characters, which an entry cannot carry.
  static std::string execValue(const std::filesystem::path& executable);
  /// The program named by an "Exec" value (its first argument, unescaped);
  /// empty when the value is malformed.
  static std::string programOfExecValue(const std::string& value);

 private:
  std::filesystem::path executable_;
  std::string displayName_;
  std::filesystem::path directory_;
};

}  // namespace platform::app
