/*
 * ShellRig builds a throwaway project tree under the system temp directory and points the fake
 * environment's PARLOWEN_ROOT, HOME and XDG_DATA_HOME into it. It also marks the fake microphone
 * as authorized before any delegate exists. make() then builds a ShellDelegate over the same fake
 * services and root, and keeps it so tests can read its events and calls. Tests move the fake
 * loop's clock with advance() and read the newest status item with item().
 */
#pragma once
// A delegate on fakes for the status item, permissions, onboarding and
// consent: the shell's own operations run for real; the operations of other
// parts are recorded, and events are kept in memory.

#include "ParlowenHotkey/AppEntry.hpp"
#include "Platform/AppFakes/FakeServices.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace parlowen::testing {

class ShellDelegate : public AppDelegate {
 public:
  using AppDelegate::AppDelegate;
  // Native events in arrival order; eventsNamed returns copies of the fields whose name matches
  // exactly, keeping that order.
  std::vector<std::pair<std::string, EventFields>> events;
  std::vector<std::string> calls;
  bool captureEvalAudio = false;

  void appendNativeEvent(const std::string& event, const EventFields& fields) override {
    events.emplace_back(event, fields);
  }
  std::vector<EventFields> eventsNamed(const std::string& name) const {
    std::vector<EventFields> out;
    for (const auto& [n, f] : events)
      if (n == name) out.push_back(f);
    return out;
  }
  bool isCaptureEvalAudioEnabled() override { return captureEvalAudio; }
  void installSingleKeyEventTap() override {
    note("installSingleKeyEventTap");
    // Unlike the other recorded overrides, this one also installs a listen tap through the fake
    // input service and stores it in shell.eventTap.
    shell.eventTap = services_.input->installListenTap(platform::app::TapPlacement::session, 0, nullptr);
  }
  void toggleDictation() override { note("toggleDictation"); }
  void toggleMeetingRecording() override { note("toggleMeetingRecording"); }
  void warmAudioHardwareWithoutRecording() override { note("warmAudioHardwareWithoutRecording"); }
  void exportDiagnostics() override { note("exportDiagnostics"); }

 private:
  // Out of line: GCC 12 warns falsely about short literals copied in place.
  [[gnu::noinline]] void note(const char* name) { calls.emplace_back(name); }
};

struct ShellRig {
  explicit ShellRig(bool meetingMode = false) : meetingMode(meetingMode) {
    std::string pattern = (std::filesystem::temp_directory_path() / "shell-XXXXXX").string();
    // mkdtemp fills in the X characters inside pattern's own buffer, which is why it receives
    // pattern.data().
    root = mkdtemp(pattern.data());
    std::ofstream(root / "pyproject.toml") << "";
    std::filesystem::create_directories(root / "src/parlowen");
    std::ofstream(root / "src/parlowen/cli.py") << "";
    fakes.environment->set("PARLOWEN_ROOT", root.string());
    fakes.environment->set("HOME", (root / "home").string());
    fakes.environment->set("XDG_DATA_HOME", (root / "data").string());
    fakes.capture->fakeMicrophone().setStatus(platform::audio::MicrophoneAuthorization::authorized);
  }
  ~ShellRig() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(root, ec);
  }
  std::shared_ptr<ShellDelegate> make() {
    AppGlobals globals = makeAppGlobals(fakes.services());
    globals.meetingModeEnabled = meetingMode;
    // Each call replaces the stored delegate with a fresh one built from new globals.
    delegate = std::make_shared<ShellDelegate>(fakes.services(), globals, root);
    return delegate;
  }
  // Precondition: at least one status item must exist, because back() on an empty vector is
  // undefined.
  platform::app::fake::FakeStatusItem& item() const { return *fakes.statusBar->items.back(); }
  void advance(double seconds) { fakes.loop->advance(platform::app::Seconds(seconds)); }

  bool meetingMode;
  std::filesystem::path root;
  platform::app::fake::FakeServices fakes;
  std::shared_ptr<ShellDelegate> delegate;
};

}  // namespace parlowen::testing
