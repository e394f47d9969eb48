#pragma once

// The private PulseAudio server the capture tests run against: the one the
// CTest fixture started (PARLOWEN_PULSE_SESSION_DIR), else one started for
// this run of the suite.

#include <gtest/gtest.h>

#include <string>

namespace desktoptest {

/// Points PULSE_SERVER at the private server; false when pulseaudio is not
/// installed. Fails the test when a server should be there but is not.
bool enterPulseSession();

/// Plays a 16 kHz mono WAV into the server's null sink with `paplay` and
/// waits until it has played; false when paplay fails.
bool playIntoSink(const std::string& wavFile);

}  // namespace desktoptest

#define REQUIRE_PULSE_SESSION()                                                      \
  do {                                                                               \
    if (!desktoptest::enterPulseSession()) GTEST_SKIP() << "pulseaudio is not installed"; \
  } while (0)
