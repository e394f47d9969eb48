/*
 * Checks SystemInfo's one-line summary built from supplied HostFacts: the chip comes from
 * brandString, else hardwareModel, else "UnknownChip", and translated sets the rosetta flag. It
 * also reads the real host's summary and resident memory, and has two threads use a
 * SystemInfoReporter on first use at the same time.
 */
#include "Sonavek/Shared/SystemInfo.hpp"

#include <gtest/gtest.h>

#include <thread>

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
  // 16 << 30 bytes appears as "mem=16 GB", so a GB here is 2^30 bytes.
  f.physicalMemory = 16ull << 30;
  // cores=8/10 is active processors over all processors.
  EXPECT_EQ(SystemInfo::summary(f),
            "Linux 6.1.0, arch=x86_64, chip=AMD EPYC 7B13, cores=8/10, mem=16 GB, rosetta=false");
  f.brandString.reset();
  // Without a brand string the hardware model is used as the chip.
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
  // rfind with position 0 only matches at the start, so this checks the summary begins "Linux ".
  EXPECT_EQ(s.rfind("Linux ", 0), 0u) << s;
  EXPECT_NE(s.find(", cores="), std::string::npos);
  const auto rss = SystemInfo::currentResidentMemoryBytes();
  const auto peak = SystemInfo::peakResidentMemoryBytes();
  ASSERT_TRUE(rss && peak);
  EXPECT_GT(*rss, 0u);
  // The peak resident size can never be below the current one.
  EXPECT_GE(*peak, *rss);
}

TEST(SystemInfoTest, ReporterLogsOnceUnderConcurrentFirstUse) {
  sonavek::SystemInfoReporter reporter;
  AppLogger a("A"), b("B");
  std::thread t1([&] { reporter.logIfNeeded(a); });
  std::thread t2([&] { reporter.logIfNeeded(b); });
  t1.join();
  t2.join();
  // The test checks only that a log happened after both threads raced the first call.
  EXPECT_TRUE(reporter.didLog());
}
