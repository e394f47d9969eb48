/*
 * Builds one string from each file's name, modification time and size, so a cache can spot any
 * change to the files by comparing it.
 */
#include "ParlowenHotkey/FileSignature.hpp"

#include "Platform/Core/NumberText.hpp"

#include <sys/stat.h>

namespace parlowen {

std::string protectedTermsSignature(const std::vector<std::filesystem::path>& paths) {
  std::string signature;
  for (size_t i = 0; i < paths.size(); ++i) {
    double modified = 0;
    unsigned long long size = 0;
    struct stat st {};
    // A failed stat keeps time 0 and size 0, so a missing file still gets its own entry.
    if (::stat(paths[i].c_str(), &st) == 0) {
      // The nanoseconds become the fraction: 5 s and 250000000 ns give 5.25.
      modified = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
      size = static_cast<unsigned long long>(st.st_size);
    }
    if (i) signature += "|";
    signature += paths[i].filename().string() + ":" + platform::numtext::shortest(modified) + ":" + std::to_string(size);
  }
  return signature;
}

}  // namespace parlowen
