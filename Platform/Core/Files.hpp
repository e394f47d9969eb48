#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

/// Whole-file reads and writes that throw `SystemError` with the path.
namespace platform::files {

std::vector<uint8_t> readBytes(const std::filesystem::path& path);
std::string readText(const std::filesystem::path& path);

/// Reads a file that came from outside the program. Only a regular file is
/// read (a FIFO would block forever, a device like /dev/zero never ends),
/// and only up to `maxBytes`: a larger file fails with the "too large" code
/// instead of filling memory. Opening never blocks.
std::vector<uint8_t> readRegularBytes(const std::filesystem::path& path, size_t maxBytes);
std::string readRegularText(const std::filesystem::path& path, size_t maxBytes);

/// Throws `SystemError` unless the open descriptor `fd` (of `path`) is a
/// regular file of at most `maxBytes`.
void requireRegularFile(int fd, const std::filesystem::path& path, size_t maxBytes);
/// Writes to a temporary file beside `path` and renames it into place.
void writeAtomically(const std::filesystem::path& path, const void* data, size_t size);
inline void writeAtomically(const std::filesystem::path& path, const std::string& text) {
  writeAtomically(path, text.data(), text.size());
}

}  // namespace platform::files
