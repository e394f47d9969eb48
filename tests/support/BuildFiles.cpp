#include "tests/support/BuildFiles.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

// Defined by the address sanitizer's runtime when it is linked in; null
// otherwise.
extern "C" void __asan_init() __attribute__((weak));
// Likewise for the thread sanitizer's runtime.
extern "C" void __tsan_init() __attribute__((weak));

namespace testsupport {

const char* buildFile(const char* relativeToTestProgram) {
  static std::mutex mutex;
  // A map never moves what it holds, so every text handed out stays put.
  static std::map<std::string, std::string, std::less<>> given;
  static const std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  const std::scoped_lock lock(mutex);
  auto found = given.find(relativeToTestProgram);
  if (found == given.end()) {
    found = given.emplace(relativeToTestProgram, (folder / relativeToTestProgram).lexically_normal().string()).first;
  }
  return found->second.c_str();
}

bool sanitized() { return &__asan_init != nullptr; }

bool threadSanitized() { return &__tsan_init != nullptr; }

}  // namespace testsupport
