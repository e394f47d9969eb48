#include "Platform/Desktop/LibnotifyNotifier.hpp"
#include "tests/Platform/Desktop/DesktopSession.hpp"
#include "tests/support/desktop/FakeNotificationServer.hpp"

#include <gtest/gtest.h>

using platform::desktop::LibnotifyNotifier;

TEST(LibnotifyNotifier, deliversTitleAndTextUnderTheBundleNameAndSurvivesAMissingServer) {
  REQUIRE_X_SESSION();
  LibnotifyNotifier notifier("ParlowenHotkey");
  // Nobody owns the name yet: the notification is dropped without an error.
  EXPECT_NO_THROW(notifier.deliver("Nobody listens", "dropped"));

  desktoptest::FakeNotificationServer server;
  ASSERT_TRUE(server.start());
  notifier.deliver("Dictation saved", "Audio kept at ~/Recordings · 12 s");
  notifier.deliver("Second", "");
  const auto received = server.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].appName, "ParlowenHotkey");
  EXPECT_EQ(received[0].summary, "Dictation saved");
  EXPECT_EQ(received[0].body, "Audio kept at ~/Recordings · 12 s");
  EXPECT_EQ(received[1].summary, "Second");
  server.stop();
  EXPECT_NO_THROW(notifier.deliver("Gone again", "the server stopped"));
}
