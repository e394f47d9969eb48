#include "ShellFixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <sstream>

using namespace parlowen;
using parlowen::testing::ShellRig;
namespace pa = platform::app;
using nlohmann::json;

namespace {

json readJSON(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

std::string rawText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

bool isInstallID(const json& value) {
  return value.is_string() && std::regex_match(value.get<std::string>(), std::regex("[0-9a-f]{32}"));
}

}  // namespace

TEST(DiagnosticsConsent, FirstLaunchWritesOptedInAndAnID) {
  ShellRig rig;
  rig.fakes.desktop->accessibility().trusted = false;
  auto delegate = rig.make();
  const auto path = delegate->diagnosticsConsentPath();
  delegate->maybePromptDiagnosticsConsentOnce();
  const auto first = rawText(path);
  const auto consent = json::parse(first);
  EXPECT_EQ(consent.at("opted_in"), true);
  EXPECT_TRUE(isInstallID(consent.at("install_id")));
  EXPECT_FALSE(consent.contains("consent_prompted"));
  EXPECT_EQ(first.find(' '), std::string::npos);  // compact
  EXPECT_TRUE(delegate->diagnosticsOptedIn());
  // Untrusted: no dialog, the same content on every tick.
  rig.advance(10);
  delegate->maybePromptDiagnosticsConsentOnce();
  rig.advance(10);
  EXPECT_EQ(rawText(path), first);
  EXPECT_TRUE(rig.fakes.windows->alerts.empty());
  EXPECT_FALSE(delegate->shell.diagnosticsConsentSettled);
}

TEST(DiagnosticsConsent, DialogAnswers) {
  for (const auto answer : {pa::AlertResponse::firstButton, pa::AlertResponse::secondButton}) {
    ShellRig rig;
    auto delegate = rig.make();
    const auto path = delegate->diagnosticsConsentPath();
    writeText(path, R"({"install_id":"0123456789abcdef0123456789abcdef","extra":{"kept":[1,2]}})");
    rig.fakes.windows->alertAnswers.push_back(answer);
    delegate->maybePromptDiagnosticsConsentOnce();
    EXPECT_TRUE(delegate->shell.diagnosticsConsentSettled);
    rig.advance(1.4);
    EXPECT_TRUE(rig.fakes.windows->alerts.empty());
    rig.advance(0.2);
    ASSERT_EQ(rig.fakes.windows->alerts.size(), 1u);
    const auto& alert = rig.fakes.windows->alerts[0];
    EXPECT_EQ(alert.message, "Help improve Parlowen");
    EXPECT_EQ(alert.firstButton, "Keep sharing on");
    EXPECT_EQ(alert.secondButton, "Turn off");
    EXPECT_EQ(rig.fakes.windows->activations, 1);
    const auto consent = readJSON(path);
    EXPECT_EQ(consent.at("opted_in"), answer == pa::AlertResponse::firstButton);
    EXPECT_EQ(consent.at("consent_prompted"), true);
    EXPECT_EQ(consent.at("install_id"), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(consent.at("extra"), json::parse(R"({"kept":[1,2]})"));
    // A fresh process finds the answer and never asks again.
    auto again = rig.make();
    again->maybePromptDiagnosticsConsentOnce();
    rig.advance(5);
    EXPECT_EQ(rig.fakes.windows->alerts.size(), 1u);
    EXPECT_TRUE(again->shell.diagnosticsConsentSettled);
  }
}

TEST(DiagnosticsConsent, BooleansAsNumbersAndOtherKinds) {
  const struct {
    const char* file;
    bool optedIn;
    bool afterToggle;
  } cases[] = {
      {R"({"opted_in":true})", true, false},  {R"({"opted_in":1})", true, false},
      {R"({"opted_in":0})", false, true},     {R"({"opted_in":"true"})", false, true},
      {R"({"opted_in":2})", false, true},     {R"([true])", false, true},
      {R"({"opted_in":tr)", false, true},     {"", false, true},
  };
  for (const auto& c : cases) {
    ShellRig rig;
    auto delegate = rig.make();
    const auto path = delegate->diagnosticsConsentPath();
    writeText(path, c.file);
    EXPECT_EQ(delegate->diagnosticsOptedIn(), c.optedIn) << c.file;
    delegate->toggleDiagnostics();
    const auto consent = readJSON(path);
    EXPECT_EQ(consent.at("opted_in"), json(c.afterToggle)) << c.file;
    EXPECT_TRUE(isInstallID(consent.at("install_id")));
    EXPECT_FALSE(consent.contains("consent_prompted"));
    ASSERT_EQ(delegate->eventsNamed("diagnostics_toggled").size(), 1u);
    EXPECT_EQ(std::get<bool>(delegate->eventsNamed("diagnostics_toggled")[0].at("opted_in")), c.afterToggle);
    // The menu was rebuilt with the new check mark.
    ASSERT_TRUE(delegate->shell.statusItem);
    EXPECT_EQ(rig.item().menu->itemWithTitle("Share Anonymous Diagnostics")->isChecked(), c.afterToggle);
  }
}

TEST(DiagnosticsConsent, UnwritableFolderIsSwallowed) {
  ShellRig rig;
  auto delegate = rig.make();
  // The data root is a file: nothing can be written, nothing is thrown.
  std::filesystem::remove_all(delegate->appDataRoot());
  writeText(delegate->appDataRoot(), "not a folder");
  rig.fakes.desktop->accessibility().trusted = false;
  EXPECT_NO_THROW(delegate->maybePromptDiagnosticsConsentOnce());
  EXPECT_NO_THROW(delegate->toggleDiagnostics());
  EXPECT_FALSE(delegate->diagnosticsOptedIn());
}

TEST(LoginItem, LaunchRegistersAndReports) {
  ShellRig rig;
  auto delegate = rig.make();
  delegate->setupMenu();
  delegate->ensureLaunchAtLoginDefaultOn();
  EXPECT_EQ(rig.fakes.loginItem->registrations, 1);
  const auto events = delegate->eventsNamed("launch_at_login_status");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<std::string>(events[0].at("status_before")), "notRegistered");
  EXPECT_EQ(std::get<std::string>(events[0].at("status_after")), "enabled");
  EXPECT_EQ(std::get<bool>(events[0].at("attempted_register")), true);
  EXPECT_EQ(std::get<std::string>(events[0].at("error")), "");
  EXPECT_TRUE(delegate->shell.launchAtLoginMenuItem->isChecked());
  // Already enabled: no attempt.
  delegate->ensureLaunchAtLoginDefaultOn();
  EXPECT_EQ(rig.fakes.loginItem->registrations, 1);
  EXPECT_EQ(std::get<bool>(delegate->eventsNamed("launch_at_login_status")[1].at("attempted_register")), false);
}

TEST(LoginItem, FailedRegistrationIsReportedOnlyInTheEvent) {
  ShellRig rig;
  rig.fakes.loginItem->registerError = "no autostart folder";
  auto delegate = rig.make();
  delegate->ensureLaunchAtLoginDefaultOn();
  const auto events = delegate->eventsNamed("launch_at_login_status");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(std::get<std::string>(events[0].at("error")).find("no autostart folder"), std::string::npos);
  EXPECT_EQ(std::get<std::string>(events[0].at("status_after")), "notRegistered");
  rig.fakes.loginItem->unregisterError = "busy";
  rig.fakes.loginItem->currentStatus = pa::LoginItemStatus::enabled;
  delegate->setLaunchAtLogin(false);
  const auto errors = delegate->eventsNamed("launch_at_login_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(std::get<bool>(errors[0].at("on")), false);
}

TEST(LoginItem, TurningOffIsRememberedAcrossLaunches) {
  ShellRig rig;
  auto delegate = rig.make();
  delegate->setupMenu();
  delegate->ensureLaunchAtLoginDefaultOn();
  EXPECT_TRUE(rig.item().choose("Launch at Login"));
  EXPECT_EQ(rig.fakes.loginItem->currentStatus, pa::LoginItemStatus::notRegistered);
  EXPECT_FALSE(delegate->shell.launchAtLoginMenuItem->isChecked());
  EXPECT_EQ(rig.fakes.settings->value("ParlowenLaunchAtLoginUserDisabled"), std::optional<pa::SettingValue>(true));

  auto next = rig.make();
  next->ensureLaunchAtLoginDefaultOn();
  EXPECT_EQ(rig.fakes.loginItem->registrations, 1);
  EXPECT_TRUE(next->eventsNamed("launch_at_login_status").empty());

  // Turning it on again clears the memory.
  next->toggleLaunchAtLogin();
  EXPECT_EQ(rig.fakes.loginItem->currentStatus, pa::LoginItemStatus::enabled);
  EXPECT_EQ(rig.fakes.settings->value("ParlowenLaunchAtLoginUserDisabled"), std::optional<pa::SettingValue>(false));
}

TEST(LoginItem, ApprovalDialogAtMostOnce) {
  ShellRig rig;
  rig.fakes.loginItem->statusAfterRegister = pa::LoginItemStatus::requiresApproval;
  rig.fakes.windows->alertAnswers.push_back(pa::AlertResponse::firstButton);
  for (int launch = 0; launch < 3; ++launch) {
    auto delegate = rig.make();
    delegate->ensureLaunchAtLoginDefaultOn();
    rig.advance(1);
  }
  ASSERT_EQ(rig.fakes.windows->alerts.size(), 1u);
  const auto& alert = rig.fakes.windows->alerts[0];
  EXPECT_EQ(alert.message, "Turn on \u201COpen at Login\u201D for Parlowen");
  EXPECT_EQ(alert.firstButton, "Open Login Items");
  EXPECT_EQ(alert.secondButton, "Later");
  EXPECT_EQ(rig.fakes.desktop->workspace().openedURLs,
            (std::vector<std::string>{"x-apple.systempreferences:com.apple.LoginItems-Settings.extension"}));
}
