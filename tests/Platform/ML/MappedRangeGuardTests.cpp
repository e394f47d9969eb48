// Reads of a guarded file mapping past the file's end (the file was cut
// short while mapped) give zeros and mark the range instead of ending the
// process with SIGBUS; outside a guarded range a SIGBUS still ends it.

#include "Platform/Core/Environment.hpp"
#include "Platform/ML/MappedRangeGuard.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace fs = std::filesystem;
using platform::ml::detail::MappedRangeGuard;

namespace {

/// A file of `pages` pages of 0x5A bytes, mapped read-only.
struct MappedTestFile {
  fs::path path;
  size_t size = 0;
  const volatile uint8_t* bytes = nullptr;

  explicit MappedTestFile(size_t pages) {
    path = platform::paths::temporaryDirectory() / ("guard-" + platform::uuidString() + ".bin");
    size = pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    std::ofstream(path, std::ios::binary) << std::string(size, '\x5A');
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p != MAP_FAILED) bytes = static_cast<const volatile uint8_t*>(p);
  }
  ~MappedTestFile() {
    if (bytes) ::munmap(const_cast<uint8_t*>(bytes), size);
    std::error_code ec;
    fs::remove(path, ec);
  }
};

}  // namespace

TEST(MappedRangeGuardTest, ReadsPastTheEndOfAFileCutShortGiveZerosInsideAGuardedRangeOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  {
    MappedTestFile file(4);
    ASSERT_NE(file.bytes, nullptr);
    const MappedRangeGuard guard(const_cast<const uint8_t*>(file.bytes), file.size);
    ASSERT_TRUE(guard.guarding());
    EXPECT_EQ(file.bytes[file.size - 1], 0x5A);
    EXPECT_FALSE(guard.faulted());
    fs::resize_file(file.path, page + 10);
    EXPECT_EQ(file.bytes[0], 0x5A);  // still inside the file
    EXPECT_FALSE(guard.faulted());
    EXPECT_EQ(file.bytes[2 * page + 7], 0);  // past its new end
    EXPECT_EQ(file.bytes[file.size - 1], 0);
    EXPECT_TRUE(guard.faulted());
  }
  // Once the range is no longer guarded, such a read ends the process as
  // before (the handler stays installed).
  MappedTestFile file(2);
  ASSERT_NE(file.bytes, nullptr);
  { const MappedRangeGuard gone(const_cast<const uint8_t*>(file.bytes), file.size); }
  fs::resize_file(file.path, 0);
  EXPECT_DEATH((void)file.bytes[0], "");
}
