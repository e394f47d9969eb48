#pragma once

// The X session the desktop tests run in: the one the CTest fixture started
// (PARLOWEN_X_SESSION_DIR), else one started for this run of the suite.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace desktoptest {

/// Points DISPLAY and DBUS_SESSION_BUS_ADDRESS at the session; false when
/// Xvfb is not installed. Fails the test when a session should be there but
/// is not.
bool enterSession();

/// Waits (on the calling thread, running `between` in each round) until
/// `done` holds; false when it does not within `limit`.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
               const std::function<void()>& between = {});

/// The whole content of a file, empty when missing.
std::string readFile(const std::string& path);

}  // namespace desktoptest

#define REQUIRE_X_SESSION()                                                   \
  do {                                                                        \
    if (!desktoptest::enterSession()) GTEST_SKIP() << "Xvfb is not installed"; \
  } while (0)
