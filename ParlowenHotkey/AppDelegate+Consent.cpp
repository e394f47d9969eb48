// Opening at login and the one-time consent to anonymous diagnostics: two
// small settings that keep their own state and ask the user once.
#include "ParlowenHotkey/AppDelegate.hpp"
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"

#include <nlohmann/json.hpp>

namespace parlowen {

namespace pa = platform::app;

namespace {

/// An error's text for the event log: its case and payload, then its message.
std::string errorText(const platform::Error& e) { return e.description() + ": " + e.message(); }

constexpr const char* kLoginApprovalNudgedKey = "ParlowenLoginApprovalNudged";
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

/// The whole file as an object; missing, unreadable or not an object: empty.
platform::Json readConsentFile(const std::filesystem::path& path) {
  try {
    auto parsed = platform::Json::parse(platform::files::readRegularText(path, kConsentFileLimit));
    if (parsed.is_object()) return parsed;
  } catch (...) {
  }
  return platform::Json::object();
}

/// Compact JSON, replaced atomically so an interrupted write never leaves a
/// half file (which would read as empty and lose the installation id).
/// Failures leave the previous file and are not reported.
void writeConsentFile(const std::filesystem::path& path, const platform::Json& object) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  try {
    platform::files::writeAtomically(path, object.dump());
  } catch (...) {
  }
}

void ensureInstallID(platform::Json& object) {
  if (!object.contains("install_id")) object["install_id"] = platform::compactUUIDString();
}

}  // namespace

// ---- Login item -------------------------------------------------------------

void AppDelegate::ensureLaunchAtLoginDefaultOn() {
  if (settingIsTrue(*services_.settings, launchAtLoginUserDisabledKey)) return;
  auto& loginItem = *services_.loginItem;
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
  if (error) appendNativeEvent("launch_at_login_error", EventFields{{"on", on}, {"error", *error}});
}

void AppDelegate::toggleLaunchAtLogin() {
  const bool wasEnabled = services_.loginItem->status() == pa::LoginItemStatus::enabled;
  setLaunchAtLogin(!wasEnabled);
  // Turning it off is remembered, so later launches do not register it again.
  services_.settings->setBool(launchAtLoginUserDisabledKey, wasEnabled);
  if (shell.launchAtLoginMenuItem) {
    shell.launchAtLoginMenuItem->setChecked(services_.loginItem->status() == pa::LoginItemStatus::enabled);
  }
}

void AppDelegate::maybeNudgeLoginItemApprovalOnce() {
  if (settingIsTrue(*services_.settings, kLoginApprovalNudgedKey)) return;
  services_.settings->setBool(kLoginApprovalNudgedKey, true);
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
  auto consent = readConsentFile(path);
  if (consentBool(consent, "consent_prompted") == true) {
    shell.diagnosticsConsentSettled = true;
    return;
  }
  if (!consent.contains("opted_in")) consent["opted_in"] = true;
  if (consentBool(consent, "opted_in") == true) ensureInstallID(consent);
  writeConsentFile(path, consent);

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
  const auto path = diagnosticsConsentPath();
  services_.windows->runAlert(alert, [path](pa::AlertResponse response) {
    const bool keep = response == pa::AlertResponse::firstButton;
    auto consent = readConsentFile(path);
    consent["opted_in"] = keep;
    consent["consent_prompted"] = true;
    if (keep) ensureInstallID(consent);
    writeConsentFile(path, consent);
  });
}

bool AppDelegate::diagnosticsOptedIn() const {
  return consentBool(readConsentFile(diagnosticsConsentPath()), "opted_in") == true;
}

void AppDelegate::toggleDiagnostics() {
  const auto path = diagnosticsConsentPath();
  auto consent = readConsentFile(path);
  const auto current = consentBool(consent, "opted_in");
  const bool optedIn = current ? !*current : true;
  consent["opted_in"] = optedIn;
  ensureInstallID(consent);
  writeConsentFile(path, consent);
  appendNativeEvent("diagnostics_toggled", EventFields{{"opted_in", optedIn}});
  setupMenu();
}

}  // namespace parlowen
