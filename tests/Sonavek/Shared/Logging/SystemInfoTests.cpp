#include "Sonavek/Shared/Logging/SystemInfo.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

using sonavek::AppLogger;
using sonavek::SystemInfo;

TEST(SystemInfoTest, SummaryFormAndChipFallbacks) {
  SystemInfo::HostFacts f;
  f.osVersion = "Linux 6.1.0";
  f.architecture = "x86_64";
  f.brandString = "AMD EPYC 7B13";
  f.hardwareModel = "Standard PC";
  f.activeProcessors = 8;
  f.processors = 10;
  f.physicalMemory = 16ull << 30;
  EXPECT_EQ(SystemInfo::summary(f),
            "Linux 6.1.0, arch=x86_64, chip=AMD EPYC 7B13, cores=8/10, mem=16 GB, rosetta=false");
  f.brandString.reset();
  EXPECT_NE(SystemInfo::summary(f).find(", chip=Standard PC,"), std::string::npos);
  f.hardwareModel.reset();
  EXPECT_NE(SystemInfo::summary(f).find(", chip=UnknownChip,"), std::string::npos);
  f.translated = 1;
  EXPECT_NE(SystemInfo::summary(f).find(", rosetta=true"), std::string::npos);
  f.translated = 0;
  EXPECT_NE(SystemInfo::summary(f).find(", rosetta=false"), std::string::npos);
}

TEST(SystemInfoTest, RealHostSummaryAndMemory) {
  const auto s = SystemInfo::summary();
  EXPECT_EQ(s.rfind("Linux ", 0), 0u) << s;
  EXPECT_NE(s.find(", cores="), std::string::npos);
  const auto rss = SystemInfo::currentResidentMemoryBytes();
  const auto peak = SystemInfo::peakResidentMemoryBytes();
  ASSERT_TRUE(rss && peak);
  EXPECT_GT(*rss, 0u);
  EXPECT_GE(*peak, *rss);
}

TEST(SystemInfoTest, ReporterLogsOnceUnderConcurrentFirstUse) {
  struct Recording : platform::system::LogSink {
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> entries;  // category, message
    bool isEnabled(platform::system::LogType) const override { return true; }
    void emit(const std::string&, const std::string& category, platform::system::LogType,
              std::string_view message) override {
      std::lock_guard lock(m);
      entries.emplace_back(category, std::string(message));
    }
  };
  auto sink = std::make_shared<Recording>();
  const auto previous = platform::system::SystemLog::setSink(sink);
  sonavek::SystemInfoReporter reporter;
  AppLogger a("A"), b("B"), c("C");
  std::thread t1([&] { reporter.logIfNeeded(a); });
  std::thread t2([&] { reporter.logIfNeeded(b); });
  t1.join();
  t2.join();
  reporter.logIfNeeded(c);
  platform::system::SystemLog::setSink(previous);
  EXPECT_TRUE(reporter.didLog());
  ASSERT_EQ(sink->entries.size(), 1u);
  EXPECT_NE(sink->entries[0].first, "C");
  EXPECT_EQ(sink->entries[0].second.rfind("Host environment: Linux ", 0), 0u) << sink->entries[0].second;
}
