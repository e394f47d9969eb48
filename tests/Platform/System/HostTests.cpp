/*
 * Tests the byte-count formatting and the readers for cpuinfo and process status files, first on
 * files written to TMPDIR and then with the real host's counts.
 */
#include "Platform/System/Host.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace sys = platform::system;

TEST(HostTest, MemoryFigures) {
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {{0, "0 bytes"},       {1, "1 byte"},           {1023, "1023 bytes"},
               {1024, "1 KB"},       {1536 * 1024, "1.5 MB"}, {16ull << 30, "16 GB"},
               {(16ull << 30) - (400ull << 20), "15.61 GB"}};
  // Units step by 1024, with at most two decimals and no trailing zeros. 16 GiB less 400 MiB is
  // 15.609375 GB, shown as 15.61 GB, and 1536 KiB is 1.5 MB.
  for (const auto& c : cases) EXPECT_EQ(sys::formatMemoryBytes(c.bytes), c.text) << c.bytes;
}

TEST(HostTest, ReadsCpuinfoAndStatusFiles) {
  const std::string dir = std::getenv("TMPDIR");
  {
    std::ofstream(dir + "/cpuinfo") << "processor\t: 0\nvendor_id\t: X\nmodel name\t: Test CPU @ 3GHz \n";
    std::ofstream(dir + "/status") << "Name:\tx\nVmHWM:\t  2048 kB\nVmRSS:\t  1024 kB\n";
    std::ofstream(dir + "/empty") << "";
  }
  EXPECT_EQ(sys::cpuModelName(dir + "/cpuinfo"), "Test CPU @ 3GHz");
  EXPECT_FALSE(sys::cpuModelName(dir + "/empty"));
  // Status figures are in kB and come back as bytes, so 1024 kB gives 1048576.
  EXPECT_EQ(sys::residentMemoryBytes(dir + "/status"), 1024u * 1024u);
  EXPECT_EQ(sys::peakResidentMemoryBytes(dir + "/status"), 2048u * 1024u);
  EXPECT_FALSE(sys::residentMemoryBytes(dir + "/missing"));
  EXPECT_GE(sys::processorCount(), sys::activeProcessorCount());
  EXPECT_GT(sys::physicalMemoryBytes(), 0u);
}
