/*
 * Tests PulseSounds and the desktop service bundle against the private PulseAudio server.
 * loudestWhile taps a PulseCaptureEngine on the default source and waits for two buffers so
 * capture is already running. It then runs the action and keeps listening 900 ms more, returning
 * the peak sample. sinkInputs counts the streams pactl lists. With these the tests check lookup by
 * name, volume scaling, restarting instead of adding streams, the beep callback, and retrying
 * after a bad server address.
 */
#include "Platform/Desktop/DesktopServices.hpp"
#include "Platform/Desktop/LibnotifyNotifier.hpp"
#include "Platform/Desktop/PulseCapture.hpp"
#include "tests/Platform/Desktop/DesktopSession.hpp"
#include "Platform/Desktop/PulseSounds.hpp"
#include "tests/Platform/Desktop/PulseSession.hpp"
#include "tests/support/BuildFiles.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

using platform::desktop::PulseCaptureEngine;
using platform::desktop::PulseSounds;

namespace {

/// The loudest sample the default source hears while `act` runs and for a
/// moment after.
float loudestWhile(const std::function<void()>& act) {
  PulseCaptureEngine engine("ParlowenHotkey sound tests");
  std::mutex m;
  float loudest = 0;
  std::atomic<int> calls{0};
  // The tap may run off the test thread, so loudest and the final read share the mutex. Only
  // channel 0 is scanned for the absolute peak.
  engine.installTap(1024, [&](const platform::audio::PCMBuffer& b, platform::SteadyClock::time_point) {
    std::lock_guard lock(m);
    const float* c0 = b.floatChannelData(0);
    for (uint32_t i = 0; i < b.frameLength(); ++i) loudest = std::max(loudest, std::fabs(c0[i]));
    ++calls;
  });
  engine.start();
  while (calls < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  act();
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  engine.stop();
  std::lock_guard lock(m);
  return loudest;
}

/// Streams playing into the sink now.
int sinkInputs() {
  // Returns -1 when pactl cannot be started; otherwise one newline per listed stream.
  FILE* p = popen("pactl list short sink-inputs", "r");
  if (!p) return -1;
  int lines = 0;
  for (int c; (c = fgetc(p)) != EOF;)
    if (c == '\n') ++lines;
  pclose(p);
  return lines;
}

}  // namespace

TEST(PulseSounds, namedSoundsComeFromTheBundleFolderAndPlayAtTheirVolume) {
  REQUIRE_PULSE_SESSION();
  PulseSounds sounds(PARLOWEN_BUNDLE_SOUNDS_DIR, "ParlowenHotkey tests", nullptr);
  for (const char* name : {"Pop", "Tink", "Glass"}) EXPECT_NE(sounds.named(name), nullptr) << name;
  // A missing name, the empty string and names with path parts all give null.
  for (const char* name : {"Missing", "", "../sounds/Pop", "."}) EXPECT_EQ(sounds.named(name), nullptr) << name;

  auto glass = sounds.named("Glass");
  ASSERT_TRUE(glass);
  EXPECT_EQ(glass->volume(), 1.0f);
  const float full = loudestWhile([&] { EXPECT_TRUE(glass->play()); });
  glass->stop();
  glass->setVolume(0.25f);
  const float quarter = loudestWhile([&] { EXPECT_TRUE(glass->play()); });
  glass->stop();
  EXPECT_GT(full, 0.2f);
  // A quarter volume should give a quarter of the peak within 0.05. For example, a full peak of
  // 0.8 puts the quarter peak near 0.2.
  EXPECT_NEAR(quarter / full, 0.25f, 0.05f);
  // The silent baseline shows the earlier peaks came from playback, not from noise already in the
  // sink.
  const float silent = loudestWhile([] {});
  EXPECT_LT(silent, 0.001f);
}

TEST(PulseSounds, aSoundPlayedAgainWhileItPlaysRestartsInsteadOfAddingStreams) {
  REQUIRE_PULSE_SESSION();
  PulseSounds sounds(PARLOWEN_BUNDLE_SOUNDS_DIR, "ParlowenHotkey tests", nullptr);
  auto glass = sounds.named("Glass");
  ASSERT_TRUE(glass);
  const int before = sinkInputs();
  // Five plays in a row leave exactly one new stream. Rewinding keeps it, and stopping removes it.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(glass->play());
  EXPECT_EQ(sinkInputs(), before + 1);
  glass->rewind();
  EXPECT_EQ(sinkInputs(), before + 1);
  glass->stop();
  EXPECT_EQ(sinkInputs(), before);
}

TEST(PulseSounds, theBeepIsTheGivenBellAndPlayingWithoutServerFails) {
  REQUIRE_PULSE_SESSION();
  int rings = 0;
  // Saved so the real server address can be restored after the failing case.
  const std::string server = std::getenv("PULSE_SERVER");
  setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
  // The beep runs the bell callback handed in here; it needs no server.
  PulseSounds sounds(PARLOWEN_BUNDLE_SOUNDS_DIR, "ParlowenHotkey tests", [&] { ++rings; });
  sounds.beep();
  EXPECT_EQ(rings, 1);
  auto pop = sounds.named("Pop");
  ASSERT_TRUE(pop) << "the file is read without a server";
  EXPECT_FALSE(pop->play());
  setenv("PULSE_SERVER", server.c_str(), 1);
  // Restoring the address lets the same sound play, so a failed connection is not remembered.
  EXPECT_TRUE(pop->play()) << "the connection is tried again";
}

TEST(DesktopServices, servesNotificationsPulseAudioCaptureAndTheBundleSoundsOnTheDesktop) {
  REQUIRE_X_SESSION();
  auto s = platform::desktop::makeDesktopServices();
  EXPECT_TRUE(std::dynamic_pointer_cast<platform::desktop::LibnotifyNotifier>(s.notifier));
  EXPECT_TRUE(std::dynamic_pointer_cast<platform::desktop::PulseAudioCapture>(s.capture));
  EXPECT_TRUE(std::dynamic_pointer_cast<platform::desktop::PulseSounds>(s.sounds));
  // The desktop microphone reports authorized without any prompt.
  EXPECT_EQ(s.capture->microphone().status(), platform::audio::MicrophoneAuthorization::authorized);
}
