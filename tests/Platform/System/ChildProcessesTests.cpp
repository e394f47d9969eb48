// The posix_spawn backend on real children (/bin/sh and the basic tools a
// Debian system always has), and the scripted stand-in.

#include "Platform/System/ChildProcesses.hpp"
#include "Platform/System/ScriptedChildProcesses.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Error.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::system::ChildExit;
using platform::system::RunEnding;
using platform::system::RunOutcome;
using platform::system::RunRequest;
using platform::system::SpawnRequest;

namespace {

// Gives each test its own folder under the temporary directory; create_directories leaves an
// existing folder in place, so repeated runs reuse it.
fs::path childScratch(const std::string& name) {
  const auto dir = platform::paths::temporaryDirectory() / "child-processes" / name;
  fs::create_directories(dir);
  return dir;
}

// Runs /bin/sh -c with the script and a minimal PATH so the script finds the basic tools. The
// environment given replaces the parent's entirely, as the next test checks through HOME.
RunRequest shell(const std::string& script, std::chrono::milliseconds limit = 60s) {
  RunRequest r;
  r.executable = "/bin/sh";
  r.arguments = {"-c", script};
  r.workingDirectory = platform::paths::temporaryDirectory();
  r.environment = {{"PATH", "/usr/bin:/bin"}};
  r.timeLimit = limit;
  return r;
}

/// Ends a spawned child that a failed assertion left running.
struct EndAtExit {
  std::shared_ptr<platform::system::SpawnedProcess> child;
  ~EndAtExit() {
    // Terminating and then waiting keeps a child left running by a failed assertion from outliving
    // the test.
    if (child->isRunning()) child->terminate(), child->waitForExit(20s);
  }
};

// Signal 0 sends nothing and only checks that the pid exists and may be signalled; a zombie still
// counts as existing.
bool processExists(pid_t pid) { return ::kill(pid, 0) == 0; }

/// Whether `pid` is a zombie (ended, not reaped).
bool isZombie(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The command name in /proc/<pid>/stat sits in parentheses and may itself hold spaces or ')', so
  // the state letter is read two characters past the last ')'. For example, "123 (sleep) Z 1"
  // gives 'Z'.
  const auto close = line.rfind(')');
  // A missing or unreadable stat file leaves the line empty, which gives false.
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

/// Waits (a bounded while) for a condition that another process brings about.
template <typename F>
bool eventually(F&& f, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return f();
}

class ChildProcessesTest : public ::testing::Test {
 protected:
  // Each test gets a fresh backend from makeSystemChildProcesses.
  std::shared_ptr<platform::system::ChildProcesses> children = platform::system::makeSystemChildProcesses();
};

TEST_F(ChildProcessesTest, ArgumentsWorkingFolderAndExactlyTheGivenEnvironment) {
  const auto dir = childScratch("args");
  // With sh -c the first argument after the script becomes $0, so "sh" is $0 and "one", "two
  // words" and "" are $1 to $3. printf '%s|' writes each one followed by a bar, giving "one|two
  // words||".
  auto r = shell("printf '%s|' \"$@\"; pwd; printf 'A=%s B=%s HOME=%s' \"$A\" \"$B\" \"${HOME-unset}\" >&2", 30s);
  r.arguments.insert(r.arguments.end(), {"sh", "one", "two words", ""});
  r.workingDirectory = dir;
  r.environment = {{"A", "alpha"}, {"B", "b=c"}};
  const auto out = children->run(r);
  EXPECT_EQ(out.ending, RunEnding::exited);
  EXPECT_EQ(out.status, 0);
  // pwd prints the resolved folder, so the expected text uses the canonical form of the scratch
  // path.
  EXPECT_EQ(out.standardOutput, "one|two words||" + fs::canonical(dir).string() + "\n");
  // HOME was not passed, so ${HOME-unset} shows the child saw only the two variables given. "b=c"
  // shows that a value keeps its own '='.
  EXPECT_EQ(out.standardError, "A=alpha B=b=c HOME=unset");
}

TEST_F(ChildProcessesTest, MegabytesOnBothStreamsAtOnceArriveWhole) {
  // Both streams grow far past a pipe's capacity, interleaved.
  const auto out = children->run(shell("head -c 3000000 /dev/zero | tr '\\0' a & head -c 2500000 /dev/zero | tr '\\0' b >&2; wait"));
  // launchError is printed on failure, so a spawn problem shows its cause.
  ASSERT_EQ(out.ending, RunEnding::exited) << out.launchError;
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.standardOutput, std::string(3000000, 'a'));
  EXPECT_EQ(out.standardError, std::string(2500000, 'b'));
}

TEST_F(ChildProcessesTest, ExitStatusAndSignalNumber) {
  const struct {
    std::string script;
    RunEnding ending;
    int status;
  } cases[] = {
      {"exit 0", RunEnding::exited, 0},
      {"exit 3", RunEnding::exited, 3},
      {"exit 255", RunEnding::exited, 255},
      {"kill -TERM $$", RunEnding::signaled, SIGTERM},
      {"kill -KILL $$", RunEnding::signaled, SIGKILL},
      {"kill -SEGV $$", RunEnding::signaled, SIGSEGV},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto out = children->run(shell(c.script));
    // For a signal ending, status holds the signal number instead of an exit code.
    EXPECT_EQ(out.ending, c.ending);
    EXPECT_EQ(out.status, c.status);
  }
}

TEST_F(ChildProcessesTest, LaunchFailuresAreOutcomesWithTheirDescription) {
  const auto dir = childScratch("launch");
  const auto notExecutable = dir / "not-executable";
  // The script is valid, but mode 0644 below leaves it without execute permission.
  std::ofstream(notExecutable) << "#!/bin/sh\necho hi\n";
  ::chmod(notExecutable.c_str(), 0644);
  const auto aFile = dir / "a-file";
  std::ofstream(aFile) << "x";

  struct Case {
    std::string name;
    fs::path executable;
    fs::path folder;
    std::string mentions;
  };
  const Case cases[] = {
      {"missing executable", dir / "no-such-tool", dir, "no-such-tool"},
      {"not executable", notExecutable, dir, "permission"},
      {"a folder", dir, dir, dir.string()},
      {"missing working folder", "/bin/sh", dir / "no-such-folder", "no-such-folder"},
      {"working folder is a file", "/bin/sh", aFile, "a-file"},
      // The path is taken as given: no PATH search for a bare name.
      {"bare name", "sh", dir, "sh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunRequest r;
    r.executable = c.executable;
    r.arguments = {"-c", "echo ran"};
    r.workingDirectory = c.folder;
    r.environment = {{"PATH", "/usr/bin:/bin"}};
    const auto out = children->run(r);
    EXPECT_EQ(out.ending, RunEnding::launchFailed);
    // Every launch failure reports status 1 and no output, and its description names the offending
    // path or the word "permission".
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.standardOutput, "");
    EXPECT_NE(out.launchError.find(c.mentions), std::string::npos) << out.launchError;
  }
}

TEST_F(ChildProcessesTest, ConcurrentRunsShareNothing) {
  // Eight runs on separate threads each print their own number 2000 times and exit with it. Any
  // output or status crossing between concurrent runs then shows up as a mismatch.
  std::vector<std::future<RunOutcome>> runs;
  for (int i = 0; i < 8; ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] {
      return children->run(shell("i=0; while [ $i -lt 2000 ]; do echo " + std::to_string(i) + "; i=$((i+1)); done; exit " +
                                 std::to_string(i)));
    }));
  }
  for (int i = 0; i < 8; ++i) {
    const auto out = runs[i].get();
    EXPECT_EQ(out.status, i);
    std::string expected;
    for (int k = 0; k < 2000; ++k) expected += std::to_string(i) + "\n";
    EXPECT_EQ(out.standardOutput, expected);
  }
}

TEST_F(ChildProcessesTest, PastItsTimeLimitTheChildAndItsOwnChildrenAreKilled) {
  const auto marker = childScratch("limit") / "grandchild.pid";
  // The shell writes its background sleep's pid to the marker before printing and then waits, so
  // the 700ms limit falls while both the shell and its grandchild are alive.
  const auto out = children->run(shell("sleep 300 & echo $! > '" + marker.string() + "'; echo started; wait", 700ms));
  EXPECT_EQ(out.ending, RunEnding::timedOut);
  // A timed-out run ends by SIGKILL, and status carries that signal number.
  EXPECT_EQ(out.status, SIGKILL);
  EXPECT_EQ(out.standardOutput, "started\n");
  std::ifstream in(marker);
  pid_t grandchild = 0;
  in >> grandchild;
  // A zero pid means the marker file was never written.
  ASSERT_GT(grandchild, 0);
  // The grandchild was in the run's process group: killed too.
  EXPECT_TRUE(eventually([&] { return !processExists(grandchild) || isZombie(grandchild); }));
}

TEST_F(ChildProcessesTest, ACancelledRunEndsItsChildAndReturns) {
  std::stop_source stop;
  // exec replaces the shell with sleep, so the process that receives the cancellation is sleep
  // itself.
  auto pending = std::async(std::launch::async, [&] { return children->run(shell("echo waiting; exec sleep 300"), stop.get_token()); });
  // The pause gives the child time to print "waiting" before the stop is requested.
  std::this_thread::sleep_for(200ms);
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(15s), std::future_status::ready);
  const auto out = pending.get();
  EXPECT_EQ(out.ending, RunEnding::cancelled);
  // Cancellation first ends the child with SIGTERM, and status reports that signal.
  EXPECT_EQ(out.status, SIGTERM);
  EXPECT_EQ(out.standardOutput, "waiting\n");
}

TEST_F(ChildProcessesTest, ACancelledRunThatIgnoresTermIsKilled) {
  std::stop_source stop;
  auto pending = std::async(std::launch::async,
                            [&] { return children->run(shell("trap '' TERM; echo stubborn; while :; do sleep 1; done"), stop.get_token()); });
  // trap '' TERM makes the shell ignore SIGTERM, so the run ends only if it moves on to SIGKILL,
  // which the test expects within 20 seconds.
  std::this_thread::sleep_for(300ms);
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  const auto out = pending.get();
  EXPECT_EQ(out.ending, RunEnding::cancelled);
  EXPECT_EQ(out.status, SIGKILL);
}

TEST_F(ChildProcessesTest, ARunEndsWhileASpawnedServerKeepsRunning) {
  // The server is spawned first and lives on; the run started after it must
  // not wait for the server (it holds none of the run's pipes).
  const auto log = childScratch("server") / "server.log";
  // The descriptor reaches the server as its output; O_CLOEXEC, together with the close after
  // spawning, stops the test process from holding the log open itself.
  const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(logFd, 0);
  SpawnRequest s;
  s.executable = "/bin/sh";
  s.arguments = {"-c", "echo server up; exec sleep 300"};
  s.workingDirectory = platform::paths::temporaryDirectory();
  s.outputDescriptor = logFd;
  auto server = children->spawn(s);
  // EndAtExit shares ownership of the handle, so the server is still terminated if an assertion
  // below returns early.
  const EndAtExit serverEnds{server};
  ::close(logFd);
  ASSERT_TRUE(server->isRunning());

  // A run that itself leaves a background descendant holding its pipes ends
  // when its own child ends.
  const auto straggler = childScratch("server") / "straggler.pid";
  auto pending = std::async(std::launch::async, [&] {
    return children->run(shell("sleep 300 & echo $! > '" + straggler.string() + "'; echo done"));
  });
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  // The run returns with the shell's own output even though the background sleep still exists.
  EXPECT_EQ(pending.get().standardOutput, "done\n");
  pid_t stragglerPid = 0;
  std::ifstream(straggler) >> stragglerPid;
  ASSERT_GT(stragglerPid, 0);
  ::kill(stragglerPid, SIGKILL);
  // Killing the straggler leaves the separately spawned server untouched.
  EXPECT_TRUE(server->isRunning());
  EXPECT_TRUE(eventually([&] {
    std::ifstream in(log);
    std::string line;
    return std::getline(in, line) && line == "server up";
  }));
  EXPECT_TRUE(server->terminate());
  ASSERT_TRUE(server->waitForExit(20s));
  // terminate ends the server with SIGTERM, reported as a signalled exit carrying that number.
  EXPECT_EQ(server->exit(), (ChildExit{true, SIGTERM}));
  // A second terminate on a child that has already ended returns false.
  EXPECT_FALSE(server->terminate());
}

TEST_F(ChildProcessesTest, SpawnedChildrenGetTheirOwnSessionExitCallbacksAndNeverStayZombies) {
  std::promise<ChildExit> exited;
  SpawnRequest s;
  s.executable = "/bin/sh";
  s.arguments = {"-c", "exit 7"};
  s.workingDirectory = platform::paths::temporaryDirectory();
  pid_t pid = 0;
  {
    // The callback still receives the exit although the handle is dropped at the end of this
    // block.
    auto handle = children->spawn(s, [&](const ChildExit& e) { exited.set_value(e); });
    pid = handle->pid();
    // The handle is dropped at once: the waiter still reaps the child.
  }
  auto f = exited.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  // The first field of ChildExit is true for a signal ending, as with SIGTERM above, and false for
  // an exit code, here 7.
  EXPECT_EQ(f.get(), (ChildExit{false, 7}));
  EXPECT_TRUE(eventually([&] { return !processExists(pid); }));

  s.arguments = {"-c", "exec sleep 300"};
  auto sleeper = children->spawn(s);
  const EndAtExit sleeperEnds{sleeper};
  // A session id equal to the pid means the child leads a new session, and its process group
  // differs from the test's.
  EXPECT_EQ(::getsid(sleeper->pid()), sleeper->pid());
  EXPECT_NE(::getpgid(sleeper->pid()), ::getpgid(0));
  // A short wait on a running child returns false instead of blocking.
  EXPECT_FALSE(sleeper->waitForExit(50ms));
  EXPECT_TRUE(sleeper->terminate());
  EXPECT_TRUE(sleeper->waitForExit(20s));
  EXPECT_FALSE(processExists(sleeper->pid()));
}

TEST_F(ChildProcessesTest, ASpawnThatCannotStartThrows) {
  SpawnRequest s;
  s.executable = childScratch("spawn") / "missing";
  s.workingDirectory = platform::paths::temporaryDirectory();
  // Unlike run, which reports launch failures as outcomes, spawn throws SystemError, for a missing
  // executable and for a missing working folder alike.
  EXPECT_THROW(children->spawn(s), platform::SystemError);
  s.executable = "/bin/sh";
  s.workingDirectory = childScratch("spawn") / "no-folder";
  EXPECT_THROW(children->spawn(s), platform::SystemError);
}

TEST_F(ChildProcessesTest, ChildrenInheritNoDescriptorOfOurs) {
  // A descriptor opened without close-on-exec (by anyone in the process)
  // still does not reach a child.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // ls lists /proc/self/fd, which shows the descriptors ls itself holds open.
  const auto out = children->run(shell("ls /proc/self/fd"));
  ::close(leaky);
  // ls itself opens one descriptor for the listing.
  EXPECT_EQ(out.standardOutput.find("\n" + std::to_string(leaky) + "\n"), std::string::npos);
  int count = 0;
  for (char c : out.standardOutput) count += c == '\n';
  // Descriptors 0 to 2 plus the one for the listing give the bound of four lines.
  EXPECT_LE(count, 4) << out.standardOutput;
}

TEST(ScriptedChildProcesses, AnswersByArgumentListAndRecords) {
  platform::system::ScriptedChildProcesses fake;
  RunOutcome ok;
  ok.ending = RunEnding::exited;
  ok.status = 0;
  ok.standardOutput = "{\"text\":\"hi\"}";
  // The script is keyed by the executable followed by the arguments; a run whose list differs in
  // any element finds no match.
  fake.script({"/py", "-m", "parlowen.cli", "dictate-audio", "/a.wav"}, ok);
  RunRequest r;
  r.executable = "/py";
  r.arguments = {"-m", "parlowen.cli", "dictate-audio", "/a.wav"};
  EXPECT_EQ(fake.run(r).standardOutput, ok.standardOutput);
  r.arguments.back() = "/b.wav";
  const auto missing = fake.run(r);
  // An unscripted argument list is answered as a launch failure whose text names the arguments,
  // and that run is still recorded in runs().
  EXPECT_EQ(missing.ending, RunEnding::launchFailed);
  EXPECT_NE(missing.launchError.find("/b.wav"), std::string::npos);
  ASSERT_EQ(fake.runs().size(), 2u);
  EXPECT_EQ(fake.runs()[1].arguments.back(), "/b.wav");

  std::atomic<int> calls{0};
  auto child = fake.spawn(SpawnRequest{}, [&](const ChildExit& e) { calls += e.status; });
  EXPECT_TRUE(child->isRunning());
  // Ending the spawned child with status 5 runs its exit callback, which adds 5 to calls, and the
  // child then reports not running.
  fake.endSpawned(0, {false, 5});
  EXPECT_EQ(calls.load(), 5);
  EXPECT_FALSE(child->isRunning());
}

}  // namespace
