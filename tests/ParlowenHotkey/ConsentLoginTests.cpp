#include "ShellFixtures.hpp"
#include "Platform/System/SystemLog.hpp"
#include "tests/support/HostileFiles.hpp"
#include "tests/support/LogCapture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <vector>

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

/// The consent's error lines in the system log.
std::vector<std::string> consentErrors(const logcapture::Capture& log) {
  return log.sink->messages(platform::system::LogType::error);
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

// A consent file that cannot be written (its folder cannot be made: the
// data root is a file, or a link to nowhere; tests may run as root, whom
// permissions do not stop) stays as it was. Each failure is logged and
// written as "diagnostics_consent_write_failed", nothing is thrown, the
// change is never recorded as made, and the check mark shows the file. The
// consent step, which runs every 3 s, reports it once.
TEST(DiagnosticsConsent, AChoiceThatCannotBeWrittenIsReportedNotRecorded) {
  const struct {
    const char* root;
    std::function<void(const std::filesystem::path& root)> place;
  } cases[] = {
      {"a file", [](const std::filesystem::path& root) { writeText(root, "not a folder"); }},
      {"a link to nowhere",
       [](const std::filesystem::path& root) {
         std::filesystem::create_directories(root.parent_path());
         std::filesystem::create_symlink("nowhere/at/all", root);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    logcapture::Capture log("Diagnostics");
    ShellRig rig;
    auto delegate = rig.make();
    const auto path = delegate->diagnosticsConsentPath();
    std::filesystem::remove_all(delegate->appDataRoot());
    c.place(delegate->appDataRoot());
    rig.fakes.desktop->accessibility().trusted = false;
    rig.fakes.windows->alertAnswers.push_back(pa::AlertResponse::firstButton);

    EXPECT_NO_THROW(delegate->maybePromptDiagnosticsConsentOnce());
    rig.advance(3);
    EXPECT_NO_THROW(delegate->maybePromptDiagnosticsConsentOnce());
    rig.fakes.desktop->accessibility().trusted = true;
    EXPECT_NO_THROW(delegate->maybePromptDiagnosticsConsentOnce());
    rig.advance(2);  // the dialog, answered "Keep sharing on"
    EXPECT_EQ(rig.fakes.windows->alerts.size(), 1u);
    EXPECT_NO_THROW(delegate->toggleDiagnostics());

    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(delegate->diagnosticsOptedIn());
    EXPECT_TRUE(delegate->eventsNamed("diagnostics_toggled").empty());
    const auto failures = delegate->eventsNamed("diagnostics_consent_write_failed");
    std::vector<std::string> actions;
    for (const auto& failure : failures) {
      actions.push_back(std::get<std::string>(failure.at("action")));
      EXPECT_NE(std::get<std::string>(failure.at("error")).find(path.string()), std::string::npos);
    }
    EXPECT_EQ(actions, (std::vector<std::string>{"consent_step", "dialog", "toggle"}));
    std::vector<std::string> logged;
    for (const auto& line : consentErrors(log)) {
      logged.push_back(line.substr(0, line.find(')') + 1));
      EXPECT_NE(line.find(path.string()), std::string::npos) << line;
    }
    EXPECT_EQ(logged, (std::vector<std::string>{"Diagnostics consent not changed (consent_step)",
                                                "Diagnostics consent not changed (dialog)",
                                                "Diagnostics consent not changed (toggle)"}));
    ASSERT_TRUE(delegate->shell.statusItem);
    EXPECT_FALSE(rig.item().menu->itemWithTitle("Share Anonymous Diagnostics")->isChecked());
  }
}

// A consent file that exists but cannot be read or parsed holds a choice
// that cannot be seen: the consent step leaves it as it is, counts the user
// as not sharing, reports it once and asks nothing. A choice made in the
// menu or the dialog keeps a copy of the file before writing, or, when no
// copy can be made, writes nothing and reports why.
TEST(DiagnosticsConsent, DamagedFilesAreNeverTurnedIntoConsent) {
  const std::string optedOut = R"({"opted_in":false,"consent_prompted":true,"install_id":"0123456789abcdef0123456789abcdef")";
  const auto text = [](std::string bytes) {
    return [bytes](const std::filesystem::path& path) {
      std::filesystem::remove_all(path);
      writeText(path, bytes);
    };
  };
  const auto hostile = [](testsupport::HostileKind kind) {
    return [kind](const std::filesystem::path& path) { testsupport::placeHostile(kind, path); };
  };
  const struct {
    const char* damage;
    std::function<void(const std::filesystem::path&)> place;
    std::optional<std::string> bytes;  // a regular file's content, which a copy keeps
  } cases[] = {
      {"cut short", text(optedOut), optedOut},
      {"not UTF-8", text(optedOut + ",\"note\":\"\xff\"}"), optedOut + ",\"note\":\"\xff\"}"},
      {"not an object", text("[false]"), "[false]"},
      {"empty", text(""), ""},
      {"over its cap", text(optedOut + ",\"pad\":\"" + std::string(1 << 20, 'x') + "\"}"),
       optedOut + ",\"pad\":\"" + std::string(1 << 20, 'x') + "\"}"},
      {"a FIFO", hostile(testsupport::HostileKind::fifo), std::nullopt},
      {"a link to /dev/zero", hostile(testsupport::HostileKind::deviceZero), std::nullopt},
      {"a folder", hostile(testsupport::HostileKind::folder), std::nullopt},
      // Stands for a file that cannot be opened (tests may run as root,
      // whom permissions do not stop).
      {"a link loop",
       [](const std::filesystem::path& path) {
         std::filesystem::create_directories(path.parent_path());
         std::filesystem::create_symlink("loop", path);
         std::filesystem::create_symlink(path.filename(), path.parent_path() / "loop");
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    ShellRig rig;
    auto delegate = rig.make();
    const auto path = delegate->diagnosticsConsentPath();
    const auto copy = std::filesystem::path(path.string() + ".corrupt");
    c.place(path);
    const auto kind = std::filesystem::symlink_status(path).type();
    const auto unchanged = [&] {
      if (std::filesystem::symlink_status(path).type() != kind) return false;
      return !c.bytes || rawText(path) == *c.bytes;
    };

    // The consent step: left as it is, not sharing, nothing asked, one report.
    delegate->maybePromptDiagnosticsConsentOnce();
    rig.advance(3);
    delegate->maybePromptDiagnosticsConsentOnce();
    rig.advance(3);
    EXPECT_TRUE(unchanged());
    EXPECT_FALSE(delegate->diagnosticsOptedIn());
    EXPECT_TRUE(rig.fakes.windows->alerts.empty());
    EXPECT_EQ(delegate->eventsNamed("diagnostics_consent_unreadable").size(), 1u);

    // The menu toggle: a copy first, or nothing written at all.
    delegate->toggleDiagnostics();
    if (c.bytes) {
      EXPECT_EQ(rawText(copy), *c.bytes);
      const auto consent = readJSON(path);
      EXPECT_EQ(consent.at("opted_in"), true);
      EXPECT_TRUE(isInstallID(consent.at("install_id")));
      EXPECT_EQ(delegate->eventsNamed("diagnostics_toggled").size(), 1u);
      EXPECT_TRUE(delegate->eventsNamed("diagnostics_consent_write_failed").empty());
    } else {
      EXPECT_TRUE(unchanged());
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(copy)));
      EXPECT_TRUE(delegate->eventsNamed("diagnostics_toggled").empty());
      const auto failures = delegate->eventsNamed("diagnostics_consent_write_failed");
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_EQ(std::get<std::string>(failures[0].at("action")), "toggle");
      EXPECT_NE(std::get<std::string>(failures[0].at("error")).find(path.string()), std::string::npos);
      // The dialog's answer is no different.
      rig.fakes.windows->alertAnswers.push_back(pa::AlertResponse::firstButton);
      delegate->showDiagnosticsConsentDialog();
      rig.advance(0.1);
      EXPECT_TRUE(unchanged());
      EXPECT_EQ(delegate->eventsNamed("diagnostics_consent_write_failed").size(), 2u);
    }
    EXPECT_EQ(rig.item().menu->itemWithTitle("Share Anonymous Diagnostics")->isChecked(), c.bytes.has_value());
  }
}

// A damaged consent file reached through a link is kept once, beside the
// file the link leads to, however often a choice is tried on it; what
// became of it is said once a write is over: written afresh, or kept and
// not written (its path leaves room for the copy's name but not for the
// temporary file's; tests may run as root, whom permissions do not stop).
TEST(DiagnosticsConsent, ADamagedFileIsKeptOnceAndSaidOnceAfterTheWrite) {
  const struct {
    const char* rewrite;
    bool works;
  } cases[] = {{"works", true}, {"fails", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rewrite);
    ShellRig rig;
    auto delegate = rig.make();
    const auto path = delegate->diagnosticsConsentPath();
    const auto folder = c.works ? rig.root / "dotfiles"
                                : testsupport::folderWithPathRoom(rig.root / "deep", "diagnostics.json", 10);
    const auto target = folder / "diagnostics.json";
    writeText(target, R"({"opted_in":false)");
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::create_symlink(target, path);
    const auto copy = std::filesystem::path(target.string() + ".corrupt");
    logcapture::Capture log("Diagnostics");
    for (int attempt = 0; attempt < 3; ++attempt) delegate->toggleDiagnostics();

    EXPECT_EQ(rawText(copy), R"({"opted_in":false)");
    std::vector<std::string> kept;
    for (const auto& where : {folder, path.parent_path()}) {
      for (const auto& entry : std::filesystem::directory_iterator(where)) {
        if (entry.path().filename().string().find(".corrupt") != std::string::npos) {
          kept.push_back(entry.path().string());
        }
      }
    }
    EXPECT_EQ(kept, std::vector<std::string>{copy.string()});
    const std::string named = "Diagnostics consent could not be read; the file was kept as " + copy.string() + " and ";
    if (c.works) {
      EXPECT_EQ(consentErrors(log), std::vector<std::string>{named + "written afresh (toggle)"});
      EXPECT_EQ(readJSON(target).at("opted_in"), true);  // on, off, on again
      EXPECT_EQ(delegate->eventsNamed("diagnostics_toggled").size(), 3u);
    } else {
      EXPECT_EQ(rawText(target), R"({"opted_in":false)");
      ASSERT_EQ(consentErrors(log).size(), 3u);
      for (const auto& line : consentErrors(log)) {
        EXPECT_EQ(line.rfind("Diagnostics consent not changed (toggle), the file was left as it is: " + named +
                                 "not written: ",
                             0),
                  0u)
            << line;
        EXPECT_NE(line.find("File name too long"), std::string::npos) << line;
      }
      EXPECT_EQ(delegate->eventsNamed("diagnostics_consent_write_failed").size(), 3u);
      EXPECT_TRUE(delegate->eventsNamed("diagnostics_toggled").empty());
    }
  }
}

// A consent file that is a symbolic link is written through the link.
TEST(DiagnosticsConsent, ALinkedFileIsWrittenThroughTheLink) {
  ShellRig rig;
  auto delegate = rig.make();
  const auto path = delegate->diagnosticsConsentPath();
  const auto target = rig.root / "dotfiles" / "diagnostics.json";
  writeText(target, R"({"opted_in":false,"install_id":"0123456789abcdef0123456789abcdef","extra":1})");
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::create_symlink(target, path);
  delegate->toggleDiagnostics();
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  const auto consent = readJSON(target);
  EXPECT_EQ(consent.at("opted_in"), true);
  EXPECT_EQ(consent.at("install_id"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(consent.at("extra"), 1);
}

// A settings write that fails (a settings file that can be neither read nor
// kept aside) is reported and never reaches the menu action that made it.
TEST(LoginItem, ASettingThatCannotBeSavedIsReported) {
  ShellRig rig;
  auto services = rig.fakes.services();
  const auto file = rig.root / "config" / "settings.json";
  testsupport::placeHostile(testsupport::HostileKind::fifo, file);
  services.settings = std::make_shared<pa::JsonFileSettingsStore>(file);
  auto delegate = std::make_shared<parlowen::testing::ShellDelegate>(services, makeAppGlobals(services), rig.root);
  delegate->setupMenu();
  const auto before = delegate->eventsNamed("settings_write_failed").size();
  EXPECT_NO_THROW(delegate->toggleLaunchAtLogin());
  const auto failures = delegate->eventsNamed("settings_write_failed");
  ASSERT_EQ(failures.size(), before + 1);
  EXPECT_EQ(std::get<std::string>(failures.back().at("key")), "ParlowenLaunchAtLoginUserDisabled");
  EXPECT_NE(std::get<std::string>(failures.back().at("error")).find(file.string()), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(file)));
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

/// The login item's lines in the system log, each marked "error: " when
/// logged as an error.
std::vector<std::string> loginItemLines(const logcapture::Capture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.sink->lines()) {
    out.push_back((line.type == platform::system::LogType::error ? "error: " : "") + line.message);
  }
  return out;
}

// A registration or removal that fails is in the event log and, like the
// other writes the user cannot see, in the system log.
TEST(LoginItem, FailedRegistrationAndRemovalAreReportedAndLogged) {
  logcapture::Capture log("LoginItem");
  ShellRig rig;
  rig.fakes.loginItem->registerError = "no autostart folder";
  auto delegate = rig.make();
  delegate->ensureLaunchAtLoginDefaultOn();
  const auto events = delegate->eventsNamed("launch_at_login_status");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(std::get<std::string>(events[0].at("error")).find("no autostart folder"), std::string::npos);
  EXPECT_EQ(std::get<std::string>(events[0].at("status_after")), "notRegistered");
  ASSERT_EQ(loginItemLines(log).size(), 1u);
  EXPECT_EQ(loginItemLines(log)[0], "error: Login item not registered: " + std::get<std::string>(events[0].at("error")));
  rig.fakes.loginItem->unregisterError = "busy";
  rig.fakes.loginItem->currentStatus = pa::LoginItemStatus::enabled;
  delegate->setLaunchAtLogin(false);
  rig.fakes.loginItem->registerError = "read-only folder";
  delegate->setLaunchAtLogin(true);
  const auto errors = delegate->eventsNamed("launch_at_login_error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(std::get<bool>(errors[0].at("on")), false);
  EXPECT_EQ(std::get<bool>(errors[1].at("on")), true);
  ASSERT_EQ(loginItemLines(log).size(), 3u);
  EXPECT_EQ(loginItemLines(log)[1], "error: Login item not removed: " + std::get<std::string>(errors[0].at("error")));
  EXPECT_EQ(loginItemLines(log)[2], "error: Login item not registered: " + std::get<std::string>(errors[1].at("error")));
  EXPECT_NE(loginItemLines(log)[1].find("busy"), std::string::npos);
}

// Turning it off is kept even when the entry cannot be removed then; each
// later start removes an entry the choice says should be gone, until it
// can, and never registers one.
TEST(LoginItem, ARemovalThatFailedIsFinishedByALaterStart) {
  logcapture::Capture log("LoginItem");
  ShellRig rig;
  auto& item = *rig.fakes.loginItem;
  auto delegate = rig.make();
  delegate->setupMenu();
  delegate->ensureLaunchAtLoginDefaultOn();
  ASSERT_EQ(item.currentStatus, pa::LoginItemStatus::enabled);
  item.unregisterError = "Permission denied";
  delegate->toggleLaunchAtLogin();
  EXPECT_EQ(rig.fakes.settings->value("ParlowenLaunchAtLoginUserDisabled"), std::optional<pa::SettingValue>(true));
  EXPECT_EQ(item.currentStatus, pa::LoginItemStatus::enabled);
  EXPECT_TRUE(delegate->shell.launchAtLoginMenuItem->isChecked());  // the real state

  const struct {
    const char* label;
    pa::LoginItemStatus status;
    bool removable;
    int unregistrations;  // in all, after this start
    pa::LoginItemStatus after;
    size_t errorEvents;
  } starts[] = {
      {"still not writable", pa::LoginItemStatus::enabled, false, 2, pa::LoginItemStatus::enabled, 1},
      {"writable again", pa::LoginItemStatus::enabled, true, 3, pa::LoginItemStatus::notRegistered, 0},
      {"nothing left to remove", pa::LoginItemStatus::notRegistered, true, 3, pa::LoginItemStatus::notRegistered, 0},
      {"switched off by the session", pa::LoginItemStatus::requiresApproval, true, 4,
       pa::LoginItemStatus::notRegistered, 0},
  };
  for (const auto& s : starts) {
    item.currentStatus = s.status;
    if (s.removable) item.unregisterError.reset();
    log.sink->clear();
    auto next = rig.make();
    next->setupMenu();
    next->ensureLaunchAtLoginDefaultOn();
    EXPECT_EQ(item.unregistrations, s.unregistrations) << s.label;
    EXPECT_EQ(item.registrations, 1) << s.label;
    EXPECT_EQ(item.currentStatus, s.after) << s.label;
    EXPECT_TRUE(next->eventsNamed("launch_at_login_status").empty()) << s.label;
    const auto errors = next->eventsNamed("launch_at_login_error");
    ASSERT_EQ(errors.size(), s.errorEvents) << s.label;
    EXPECT_EQ(loginItemLines(log).size(), s.errorEvents) << s.label;
    if (s.errorEvents) {
      EXPECT_EQ(std::get<bool>(errors[0].at("on")), false) << s.label;
      EXPECT_NE(loginItemLines(log)[0].find("Login item not removed: "), std::string::npos) << s.label;
      EXPECT_NE(loginItemLines(log)[0].find("Permission denied"), std::string::npos) << s.label;
    }
    EXPECT_EQ(next->shell.launchAtLoginMenuItem->isChecked(), s.after == pa::LoginItemStatus::enabled) << s.label;
  }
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
