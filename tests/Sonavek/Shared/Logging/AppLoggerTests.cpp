#include "Sonavek/Shared/Logging/AppLogger.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>
#include <vector>

using sonavek::AppLogger;
using platform::system::LogSink;
using platform::system::LogType;
using platform::system::SystemLog;

namespace {

struct Entry {
  std::string subsystem, category;
  LogType type;
  std::string message;
};

class RecordingSink : public LogSink {
 public:
  bool discardErrors = false;
  std::vector<Entry> entries;
  std::mutex m_;
  bool isEnabled(LogType type) const override { return !(discardErrors && type == LogType::error); }
  void emit(const std::string& s, const std::string& c, LogType t, std::string_view m) override {
    std::lock_guard lock(m_);
    entries.push_back({s, c, t, std::string(m)});
  }
};

class AppLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<RecordingSink>();
    previous = SystemLog::setSink(sink);
    AppLogger::setConsoleSinkForTesting([this](std::string_view line) -> std::optional<std::string> {
      std::lock_guard lock(m);
      lines.emplace_back(line);
      if (failConsole) return std::string("Broken pipe");
      return std::nullopt;
    });
  }
  void TearDown() override {
    AppLogger::setConsoleSinkForTesting({});
    SystemLog::setSink(previous);
  }
  std::shared_ptr<RecordingSink> sink;
  std::shared_ptr<LogSink> previous;
  std::mutex m;
  std::vector<std::string> lines;
  bool failConsole = false;
};

}  // namespace

TEST_F(AppLoggerTest, ConsoleLineFormatAndLevelGating) {
  AppLogger log("AudioSourceFactory");
  log.debug("d");
  log.info("i");
  log.notice("n");
  EXPECT_TRUE(lines.empty());
  log.warning("w");
  log.error("e");
  log.fault("f");
  ASSERT_EQ(lines.size(), 3u);
  const std::regex form(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] \[(WARN|ERROR|FAULT)\] \[Sonavek\.AudioSourceFactory\] [wef]\n)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, form)) << l;
  EXPECT_NE(lines[0].find("[WARN]"), std::string::npos);
  EXPECT_NE(lines[1].find("[ERROR]"), std::string::npos);
  EXPECT_NE(lines[2].find("[FAULT]"), std::string::npos);

  // Every level reaches the system log, mapped to its type.
  ASSERT_EQ(sink->entries.size(), 6u);
  const LogType expected[] = {LogType::debug, LogType::info,  LogType::defaultType,
                              LogType::error, LogType::error, LogType::fault};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(sink->entries[i].type, expected[i]) << i;
  EXPECT_EQ(sink->entries[0].subsystem, "com.quellmark");
  EXPECT_EQ(sink->entries[0].category, "AudioSourceFactory");
}

TEST_F(AppLoggerTest, WarningStillMirroredWhenSystemLogDiscardsErrors) {
  sink->discardErrors = true;
  AppLogger("X").warning("still here");
  EXPECT_TRUE(sink->entries.empty());
  ASSERT_EQ(lines.size(), 1u);
}

TEST_F(AppLoggerTest, MultilineMessagesAndEmptyCategory) {
  AppLogger("").error("a\nb");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("] [Sonavek.] a\nb\n"), std::string::npos);
  EXPECT_EQ(lines[0].back(), '\n');
}

TEST_F(AppLoggerTest, DefaultSubsystemAppliesOnlyToLaterLoggers) {
  AppLogger before("A");
  AppLogger::setDefaultSubsystem("com.sonavek.tts");
  AppLogger after("B");
  AppLogger::setDefaultSubsystem("com.quellmark");
  EXPECT_EQ(before.subsystem(), "com.quellmark");
  EXPECT_EQ(after.subsystem(), "com.sonavek.tts");
  EXPECT_EQ(AppLogger("S", "C").subsystem(), "S");
}

TEST_F(AppLoggerTest, FailedConsoleWriteGoesToSystemLogNotStandardOutput) {
  failConsole = true;
  testing::internal::CaptureStdout();
  AppLogger("C").error("m");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(sink->entries.size(), 2u);
  EXPECT_EQ(sink->entries[1].message, "Failed to write to stderr: Broken pipe");
}

TEST_F(AppLoggerTest, ConcurrentLinesStayWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      AppLogger log("T");
      for (int i = 0; i < 50; ++i) log.warning("line");
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(lines.size(), 200u);
  for (const auto& l : lines) EXPECT_EQ(l.substr(l.size() - 19), "] [Sonavek.T] line\n");
}

TEST(AppLoggerLevelTest, RawValues) {
  EXPECT_EQ(AppLogger::levelFromRaw(0), AppLogger::Level::debug);
  EXPECT_EQ(AppLogger::levelFromRaw(5), AppLogger::Level::fault);
  EXPECT_FALSE(AppLogger::levelFromRaw(6));
  EXPECT_FALSE(AppLogger::levelFromRaw(-1));
}
