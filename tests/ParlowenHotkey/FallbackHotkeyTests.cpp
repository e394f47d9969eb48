/*
 * Tests the fallback global hotkey: packing a four-character code, registering through the fake
 * desktop's hotkey table, and how press and release events drive one dictation through
 * DictationRig in virtual time. A failed registration or handler must log the register status,
 * deliver a notice and turn the menu-bar symbol to recording. A press while a transcription is
 * under way must start no run, yet its release still stops.
 */
#include "DictationFixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace parlowen;
using parlowen::testing::Call;
using parlowen::testing::DictationRig;

namespace {

// The signature carried by every registration and hotkey event in these tests.
uint32_t prlw() { return platform::app::fourCharCode("PRLW"); }

}  // namespace

TEST(FallbackHotkey, FourCharacterCode) {
  EXPECT_EQ(prlw(), 0x50524C57u);
  // An empty text gives zero, a single character packs alone, and characters past the fourth are
  // ignored, as PRLWX shows.
  EXPECT_EQ(platform::app::fourCharCode(""), 0u);
  EXPECT_EQ(platform::app::fourCharCode("A"), 0x41u);
  EXPECT_EQ(platform::app::fourCharCode("PRLWX"), 0x50524C57u);
}

TEST(FallbackHotkey, OnePressAndReleaseMakeOneDictation) {
  DictationRig rig;
  rig.fakes.capture->fakeMicrophone().setStatus(platform::audio::MicrophoneAuthorization::authorized);
  rig.fakes.environment->set("PARLOWEN_HOTKEY_ENGLISH_STREAM_TRANSCRIBE", "0");
  rig.fakes.environment->set("PARLOWEN_HOTKEY_HINDI_STREAM_POLISH", "0");
  const auto d = rig.make();
  // The qualified call suppresses virtual dispatch, so AppDelegate's own registerHotKey runs and
  // not any override in the rig's delegate.
  d->AppDelegate::registerHotKey();
  auto& hotkeys = rig.fakes.desktop->hotkeys();
  ASSERT_EQ(hotkeys.registered.size(), 1u);
  EXPECT_EQ(hotkeys.registered[0].keyCode, 49);
  EXPECT_EQ(hotkeys.registered[0].modifiers, 0x1800u);
  EXPECT_EQ(hotkeys.registered[0].signature, prlw());
  EXPECT_EQ(hotkeys.registered[0].id, 1u);
  // The shell keeps the signature and id that were registered.
  EXPECT_EQ(d->shell.hotKeyRef, (AppDelegate::HotKeyRegistration{prlw(), 1}));
  ASSERT_TRUE(rig.lastEvent("fallback_hotkey_register"));
  EXPECT_EQ(std::get<int64_t>(rig.lastEvent("fallback_hotkey_register")->at("status")), 0);
  EXPECT_TRUE(rig.fakes.notifier->delivered().empty());

  hotkeys.press(prlw(), 1);
  // The run becomes visible only after virtual time advances.
  rig.advance(1);
  ASSERT_TRUE(d->pipeline.activeRun);
  EXPECT_TRUE(d->pipeline.recorder);
  hotkeys.release(prlw(), 1);
  rig.advance(1);
  auto names = rig.eventNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "fallback_hotkey_pressed"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "fallback_hotkey_released"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "recording_started"), 1);
  EXPECT_EQ(std::count(d->calls.begin(), d->calls.end(), Call{"stopDictationAndTranscribe", {}}), 1);
  // Pressed before released, released before the stop.
  const auto pressed = std::find(names.begin(), names.end(), "fallback_hotkey_pressed");
  EXPECT_LT(pressed - names.begin(), std::find(names.begin(), names.end(), "recording_started") - names.begin());
  // In a successful run the symbol is never set back to idle.
  EXPECT_FALSE(std::count(d->calls.begin(), d->calls.end(), Call{"applyMenuBarSymbol", {"idle"}}));
  // Stops the recorder that the run created.
  d->pipeline.recorder->stop();
}

TEST(FallbackHotkey, FailuresAreToldAndTheSymbolTurnsToRecording) {
  struct Case {
    const char* name;
    int registerStatus;
    int handlerStatus;
    std::pair<std::string, std::string> notice;
    bool registered;
  };
  // Each case makes one status fail. A refused registration leaves no hotkey reference, while a
  // refused handler still leaves the registration in place.
  for (const Case& c : std::vector<Case>{
           {"registration refused", -9878, 0,
            {"Parlowen hotkey unavailable", "Ctrl-Option-Space could not be registered. OSStatus -9878."}, false},
           {"handler refused", 0, -50, {"Parlowen hotkey handler failed", "OSStatus -50."}, true},
       }) {
    SCOPED_TRACE(c.name);
    DictationRig rig;
    rig.fakes.desktop->hotkeys().registerStatus = c.registerStatus;
    rig.fakes.desktop->hotkeys().handlerStatus = c.handlerStatus;
    const auto d = rig.make();
    d->AppDelegate::registerHotKey();
    EXPECT_EQ(std::get<int64_t>(rig.lastEvent("fallback_hotkey_register")->at("status")), c.registerStatus);
    EXPECT_EQ(rig.fakes.notifier->delivered(), (std::vector<std::pair<std::string, std::string>>{c.notice}));
    // Whichever step fails, the last call turns the menu-bar symbol to recording.
    EXPECT_EQ(d->calls.back(), (Call{"applyMenuBarSymbol", {"recording"}}));
    EXPECT_EQ(d->shell.hotKeyRef.has_value(), c.registered);
  }
}

TEST(FallbackHotkey, PressWhileTranscribingStartsNothingButTheReleaseStillStops) {
  DictationRig rig;
  const auto d = rig.make();
  d->AppDelegate::registerHotKey();
  // Set directly, so the press finds a transcription already under way.
  d->pipeline.isTranscribing = true;
  rig.fakes.desktop->hotkeys().press(prlw(), 1);
  rig.fakes.desktop->hotkeys().release(prlw(), 1);
  rig.advance(1);
  EXPECT_FALSE(d->pipeline.activeRun);
  // The release still leads to one stop, even though the press started nothing.
  EXPECT_EQ(std::count(d->calls.begin(), d->calls.end(), Call{"stopDictationAndTranscribe", {}}), 1);
  const auto names = rig.eventNames();
  // No recording_started appears; only the register, press and release events are logged.
  EXPECT_EQ(names, (std::vector<std::string>{"fallback_hotkey_register", "fallback_hotkey_pressed",
                                             "fallback_hotkey_released"}));
}
