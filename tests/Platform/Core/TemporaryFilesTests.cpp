/*
 * Tests the platform::files::temporary registry. createNew and openNew create a file only where
 * nothing exists yet and record it, which raises count. remove deletes the file and forgets it,
 * and removeAll deletes every recorded file and refuses new ones afterwards.
 * removeAllOnEndingSignals makes SIGTERM, SIGINT and SIGHUP delete the files before the process
 * dies of that signal. Tests that change process-wide state for good run in an EXPECT_EXIT child.
 */
#include "Platform/Core/TemporaryFiles.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace temporary = platform::files::temporary;

// A fresh UUID in every name means no test finds its path already taken.
fs::path freshTemporaryPath(const std::string& stem) {
  const auto dir = platform::paths::temporaryDirectory() / "temporary-files-tests";
  fs::create_directories(dir);
  return dir / (stem + "-" + platform::uuidString());
}

TEST(TemporaryFiles, AreRememberedUntilRemoved) {
  const size_t before = temporary::count();
  const auto a = freshTemporaryPath("a"), b = freshTemporaryPath("b");
  {
    auto fa = temporary::createNew(a);
    fa.write("x", 1);
    auto fb = temporary::createNew(b);
  }
  // Files stay recorded after their handles leave scope; only remove or removeAll forgets them.
  EXPECT_EQ(temporary::count(), before + 2);
  EXPECT_THROW(temporary::createNew(a), platform::SystemError) << "never written through an existing file";
  temporary::remove(a);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(temporary::count(), before + 1);
  temporary::remove(b);
  temporary::remove(b);  // twice is harmless
  EXPECT_EQ(temporary::count(), before);
}

TEST(TemporaryFiles, RemoveAllDeletesEveryFileAndRefusesNewOnes) {
  // In a child process: the clean-up is for good.
  const auto a = freshTemporaryPath("last-a"), b = freshTemporaryPath("last-b");
  // _exit skips destructors and exit handlers, so the exit code carries only the result of the
  // checks.
  EXPECT_EXIT(
      {
        temporary::createNew(a).write("x", 1);
        temporary::createNew(b);
        temporary::removeAll();
        bool refused = false;
        try {
          temporary::createNew(freshTemporaryPath("late"));
        } catch (const platform::SystemError&) {
          refused = true;
        }
        _exit(!fs::exists(a) && !fs::exists(b) && refused && temporary::count() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
}

TEST(TemporaryFiles, OpenNewCreatesWithItsModeAndNeverThroughAName) {
  const size_t before = temporary::count();
  const auto a = freshTemporaryPath("open");
  // With umask 022, the requested 0666 should appear as 0644, showing that the mode goes through
  // file creation. The old mask is restored immediately afterwards.
  const mode_t mask = ::umask(022);
  const int fd = temporary::openNew(a, 0666);
  ::umask(mask);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "xy", 2), 2);
  char back[2] = {};
  EXPECT_EQ(::pread(fd, back, 2, 0), 2) << "open for reading too";
  ::close(fd);
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(temporary::count(), before + 1);
  const auto link = freshTemporaryPath("link");
  fs::create_symlink(freshTemporaryPath("elsewhere"), link);
  for (const auto& existing : {a, link}) {
    errno = 0;
    // The dangling link counts as existing, so openNew fails with EEXIST rather than creating the
    // link's target.
    EXPECT_EQ(temporary::openNew(existing, 0600), -1);
    EXPECT_EQ(errno, EEXIST);
  }
  EXPECT_FALSE(fs::exists(fs::read_symlink(link))) << "never written through a link";
  temporary::remove(a);
  fs::remove(link);
  EXPECT_EQ(temporary::count(), before);
}

TEST(TemporaryFiles, AnEndingSignalRemovesThemAndEndsTheProcessByIt) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    const auto a = freshTemporaryPath("signal-a"), b = freshTemporaryPath("signal-b");
    // If the handler returned without ending the child, the pause loop would keep it alive, so the
    // only passing outcome is death by the same signal.
    EXPECT_EXIT(
        {
          temporary::removeAllOnEndingSignals();
          temporary::createNew(a).write("x", 1);
          if (temporary::openNew(b, 0600) < 0) _exit(3);
          ::raise(signal);
          for (;;) ::pause();
        },
        ::testing::KilledBySignal(signal), "");
    EXPECT_FALSE(fs::exists(a)) << signal;
    EXPECT_FALSE(fs::exists(b)) << signal;
  }
}

// A signal the caller ignored stays ignored: the files stay and the
// process goes on; the others still end it.
TEST(TemporaryFiles, AnEndingSignalIgnoredBeforehandStaysIgnored) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    const auto a = freshTemporaryPath("ignored");
    // Ignoring the signal before installing the handlers must survive removeAllOnEndingSignals:
    // raise then does nothing, and the file remains.
    EXPECT_EXIT(
        {
          std::signal(signal, SIG_IGN);
          temporary::removeAllOnEndingSignals();
          temporary::createNew(a).write("x", 1);
          ::raise(signal);
          struct sigaction now {};
          ::sigaction(signal, nullptr, &now);
          _exit(now.sa_handler == SIG_IGN && fs::exists(a) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The error_code overload keeps cleanup from throwing if the child already removed the file.
    std::error_code ec;
    fs::remove(a, ec);
  }
}

}  // namespace
