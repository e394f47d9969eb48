// Opening at login and the one-time consent to anonymous diagnostics: two
// small settings that keep their own state and ask the user once.
#include "ParlowenHotkey/AppDelegate.hpp"
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/Core/Json.hpp"
#include "Platform/System/SystemLog.hpp"

#include <nlohmann/json.hpp>

namespace parlowen {

namespace pa = platform::app;

namespace {

/// An error's text for the event log: its case and payload, then its message.
std::string errorText(const platform::Error& e) { return e.description() + ": " + e.message(); }

constexpr const char* kLoginApprovalNudgedKey = "ParlowenLoginApprovalNudged";

platform::system::SystemLog loginItemLog() { return platform::system::SystemLog("com.parlowen.local", "LoginItem"); }

/// Larger consent files are not ours; they read as empty.
constexpr size_t kConsentFileLimit = 1 << 20;

/// A Boolean as the consent file may hold it: true or false, or the number 1 or 0.
std::optional<bool> consentBool(const platform::Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) {
    const double n = it->get<double>();
    if (n == 1) return true;
    if (n == 0) return false;
  }
  return std::nullopt;
}

bool settingIsTrue(const pa::SettingsStore& settings, const std::string& key) {
  const auto value = settings.value(key);
  return value && std::holds_alternative<bool>(*value) && std::get<bool>(*value);
}

/// The consent file as read: its object (empty when there is no file), or,
/// when a file exists but cannot be read or does not hold a JSON object,
/// why. Such a file is the user's choice in a form we cannot see: it is
/// never treated as absent.
struct ConsentFile {
  platform::Json object = platform::Json::object();
  std::optional<std::string> refusal;
};

ConsentFile readConsentFile(const std::filesystem::path& path) {
  ConsentFile file;
  std::optional<std::string> text;
  try {
    text = platform::files::readOwnedText(path, kConsentFileLimit);
  } catch (const platform::Error& e) {
    file.refusal = e.message();
    return file;
  }
  if (!text) return file;
  const std::string named = "The file \u201C" + path.string() + "\u201D ";
  try {
    auto parsed = platform::json::parse(*text, platform::json::Limits{kConsentFileLimit, 256});
    if (parsed.is_object()) {
      file.object = std::move(parsed);
    } else {
      file.refusal = named + "does not hold a JSON object.";
    }
  } catch (const platform::Error& e) {
    file.refusal = named + "is not valid JSON: " + e.message();
  }
  return file;
}

/// Compact JSON, replaced atomically so an interrupted write never leaves a
/// half file (which would read as damaged and hide the installation id).
/// A failure leaves the previous file; its text is returned for the caller
/// to report.
std::optional<std::string> writeConsentFile(const std::filesystem::path& path, const platform::Json& object) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  try {
    platform::files::writeAtomically(path, object.dump());
    return std::nullopt;
  } catch (const std::exception& e) {
    return platform::messageOf(e);
  }
}

/// For a choice the user makes now (the dialog, the menu): a damaged file is
/// kept beside it (beside the file a link leads to) as
/// "diagnostics.json.corrupt" and the choice starts from an empty object.
/// Absent when the file cannot even be copied: it is then left as it is and
/// nothing may be written; `failure` says why.
std::optional<platform::Json> consentToChange(const std::filesystem::path& path, std::string& failure,
                                              std::optional<std::filesystem::path>& keptCopy) {
  auto file = readConsentFile(path);
  if (!file.refusal) return std::move(file.object);
  try {
    keptCopy = platform::files::keepCopy(path, ".corrupt");
  } catch (const platform::Error& e) {
    failure = *file.refusal + " " + e.message();
    return std::nullopt;
  }
  return platform::Json::object();
}

platform::system::SystemLog consentLog() { return platform::system::SystemLog("com.parlowen.local", "Diagnostics"); }

void ensureInstallID(platform::Json& object) {
  if (!object.contains("install_id")) object["install_id"] = platform::compactUUIDString();
}

}  // namespace

// ---- Login item -------------------------------------------------------------

void AppDelegate::ensureLaunchAtLoginDefaultOn() {
  auto& loginItem = *services_.loginItem;
  if (settingIsTrue(*services_.settings, launchAtLoginUserDisabledKey)) {
    // The user turned it off. A removal that failed then (an entry folder
    // that could not be written) is finished now, so the choice holds
    // without another visit to the menu; an entry of another program's is
    // not ours to remove.
    const auto status = loginItem.status();
    if (status == pa::LoginItemStatus::enabled || status == pa::LoginItemStatus::requiresApproval) {
      setLaunchAtLogin(false);
    }
    if (shell.launchAtLoginMenuItem) {
      shell.launchAtLoginMenuItem->setChecked(loginItem.status() == pa::LoginItemStatus::enabled);
    }
    return;
  }
  const auto before = loginItem.status();
  std::string error;
  if (before != pa::LoginItemStatus::enabled) {
    try {
      loginItem.registerItem();
    } catch (const platform::Error& e) {
      error = errorText(e);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) loginItemLog().emit(platform::system::LogType::error, "Login item not registered: " + error);
  }
  const auto after = loginItem.status();
  appendNativeEvent("launch_at_login_status", EventFields{{"status_before", std::string(pa::name(before))},
                                                          {"status_after", std::string(pa::name(after))},
                                                          {"attempted_register", before != pa::LoginItemStatus::enabled},
                                                          {"error", error}});
  if (shell.launchAtLoginMenuItem) shell.launchAtLoginMenuItem->setChecked(after == pa::LoginItemStatus::enabled);
  if (after == pa::LoginItemStatus::requiresApproval) maybeNudgeLoginItemApprovalOnce();
}

void AppDelegate::setLaunchAtLogin(bool on) {
  std::optional<std::string> error;
  try {
    if (on) {
      services_.loginItem->registerItem();
    } else {
      services_.loginItem->unregisterItem();
    }
  } catch (const platform::Error& e) {
    error = errorText(e);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error) return;
  loginItemLog().emit(platform::system::LogType::error,
                      std::string(on ? "Login item not registered: " : "Login item not removed: ") + *error);
  appendNativeEvent("launch_at_login_error", EventFields{{"on", on}, {"error", *error}});
}

bool AppDelegate::saveSetting(const std::string& key, const pa::SettingValue& value) {
  try {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, bool>) {
            services_.settings->setBool(key, v);
          } else if constexpr (std::is_same_v<T, double>) {
            services_.settings->setDouble(key, v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            services_.settings->setString(key, v);
          }
        },
        value);
    return true;
  } catch (const std::exception& e) {
    const std::string error = platform::messageOf(e);
    platform::system::SystemLog("com.parlowen.local", "Settings")
        .emit(platform::system::LogType::error, "Setting " + key + " not saved: " + error);
    appendNativeEvent("settings_write_failed", EventFields{{"key", key}, {"error", error}});
    return false;
  }
}

void AppDelegate::toggleLaunchAtLogin() {
  const bool wasEnabled = services_.loginItem->status() == pa::LoginItemStatus::enabled;
  setLaunchAtLogin(!wasEnabled);
  // Turning it off is remembered even when the entry could not be removed:
  // it is what the user asked, later launches do not register it again, and
  // the next launch removes an entry that is still there.
  saveSetting(launchAtLoginUserDisabledKey, wasEnabled);
  if (shell.launchAtLoginMenuItem) {
    shell.launchAtLoginMenuItem->setChecked(services_.loginItem->status() == pa::LoginItemStatus::enabled);
  }
}

void AppDelegate::maybeNudgeLoginItemApprovalOnce() {
  if (settingIsTrue(*services_.settings, kLoginApprovalNudgedKey)) return;
  saveSetting(kLoginApprovalNudgedKey, true);
  const auto windows = services_.windows;
  const auto workspace = services_.workspace;
  services_.mainLoop->post([windows, workspace] {
    pa::Alert alert{"Turn on \u201COpen at Login\u201D for Parlowen",
                    "macOS needs you to approve Parlowen as a login item so it comes back after a restart. Open "
                    "System Settings > General > Login Items and switch Parlowen on.",
                    "Open Login Items", "Later"};
    windows->runAlert(alert, [workspace](pa::AlertResponse response) {
      if (response == pa::AlertResponse::firstButton) {
        workspace->openURL("x-apple.systempreferences:com.apple.LoginItems-Settings.extension");
      }
    });
  });
}

// ---- Diagnostics consent ----------------------------------------------------

std::filesystem::path AppDelegate::diagnosticsConsentPath() const { return appDataRoot() / "diagnostics.json"; }

void AppDelegate::maybePromptDiagnosticsConsentOnce() {
  if (shell.diagnosticsConsentSettled) return;
  const auto path = diagnosticsConsentPath();
  auto file = readConsentFile(path);
  if (file.refusal) {
    // The user's choice cannot be seen: nothing is shared and nothing is
    // asked in this run, and the file is left for the user. Settling here
    // reports it once rather than on every tick.
    shell.diagnosticsConsentSettled = true;
    consentLog().emit(platform::system::LogType::error,
                      "Diagnostics consent left as it is and not sharing in this run: " + *file.refusal);
    appendNativeEvent("diagnostics_consent_unreadable", EventFields{{"error", *file.refusal}});
    return;
  }
  auto& consent = file.object;
  if (consentBool(consent, "consent_prompted") == true) {
    shell.diagnosticsConsentSettled = true;
    return;
  }
  if (!consent.contains("opted_in")) consent["opted_in"] = true;
  if (consentBool(consent, "opted_in") == true) ensureInstallID(consent);
  if (const auto failure = writeConsentFile(path, consent)) {
    // The step carries on (the dialog's answer may still be saved), but a
    // folder that stays unwritable is reported once, not on every tick.
    if (!shell.diagnosticsConsentWriteFailureReported) {
      shell.diagnosticsConsentWriteFailureReported = true;
      reportDiagnosticsConsentWriteFailure("consent_step", *failure);
    }
  } else {
    shell.diagnosticsConsentWriteFailureReported = false;
  }

  // The dialog waits until Accessibility is granted; the 3 s timer asks again.
  if (!services_.accessibility->isProcessTrusted(false)) return;
  shell.diagnosticsConsentSettled = true;
  const std::weak_ptr<AppDelegate> weak = weak_from_this();
  services_.mainLoop->postAfter(pa::Seconds(1.5), [weak] {
    if (const auto self = weak.lock()) self->showDiagnosticsConsentDialog();
  });
}

void AppDelegate::showDiagnosticsConsentDialog() {
  services_.windows->activateApplication();
  pa::Alert alert{"Help improve Parlowen",
                  "Anonymous usage stats are ON \u2014 counts and timings only. Your audio and transcribed text NEVER "
                  "leave your Mac. You can turn this off anytime from the menu bar.",
                  "Keep sharing on", "Turn off"};
  const std::weak_ptr<AppDelegate> weak = weak_from_this();
  services_.windows->runAlert(alert, [weak](pa::AlertResponse response) {
    const auto self = weak.lock();
    if (!self) return;
    const bool keep = response == pa::AlertResponse::firstButton;
    self->changeDiagnosticsConsent("dialog", [keep](platform::Json& consent) {
      consent["opted_in"] = keep;
      consent["consent_prompted"] = true;
      if (keep) ensureInstallID(consent);
    });
  });
}

bool AppDelegate::diagnosticsOptedIn() const {
  return consentBool(readConsentFile(diagnosticsConsentPath()).object, "opted_in") == true;
}

bool AppDelegate::changeDiagnosticsConsent(const std::string& action, const std::function<void(platform::Json&)>& change) {
  const auto path = diagnosticsConsentPath();
  std::string failure;
  std::optional<std::filesystem::path> keptCopy;
  auto consent = consentToChange(path, failure, keptCopy);
  if (!consent) {
    reportDiagnosticsConsentWriteFailure(action, failure);
    return false;
  }
  change(*consent);
  // What became of a damaged file is said once, when the write is over.
  const std::string damaged = keptCopy ? "the file was kept as " + keptCopy->string() + " and " : std::string();
  if (const auto writeFailure = writeConsentFile(path, *consent)) {
    reportDiagnosticsConsentWriteFailure(
        action, keptCopy ? "Diagnostics consent could not be read; " + damaged + "not written: " + *writeFailure
                         : *writeFailure);
    return false;
  }
  if (keptCopy) {
    consentLog().emit(platform::system::LogType::error,
                      "Diagnostics consent could not be read; " + damaged + "written afresh (" + action + ")");
  }
  return true;
}

void AppDelegate::reportDiagnosticsConsentWriteFailure(const std::string& action, const std::string& error) {
  consentLog().emit(platform::system::LogType::error,
                    "Diagnostics consent not changed (" + action + "), the file was left as it is: " + error);
  appendNativeEvent("diagnostics_consent_write_failed", EventFields{{"action", action}, {"error", error}});
}

void AppDelegate::toggleDiagnostics() {
  std::optional<bool> optedIn;
  const bool changed = changeDiagnosticsConsent("toggle", [&optedIn](platform::Json& consent) {
    const auto current = consentBool(consent, "opted_in");
    optedIn = current ? !*current : true;
    consent["opted_in"] = *optedIn;
    ensureInstallID(consent);
  });
  if (changed && optedIn) appendNativeEvent("diagnostics_toggled", EventFields{{"opted_in", *optedIn}});
  // Rebuilt either way: the check mark shows what the file now holds.
  setupMenu();
}

}  // namespace parlowen
