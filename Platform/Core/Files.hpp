#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

/// Whole-file reads and writes that throw `SystemError` with the path.
namespace platform::files {

std::vector<uint8_t> readBytes(const std::filesystem::path& path);
std::string readText(const std::filesystem::path& path);
/// Writes to a temporary file beside `path` and renames it into place.
void writeAtomically(const std::filesystem::path& path, const void* data, size_t size);
inline void writeAtomically(const std::filesystem::path& path, const std::string& text) {
  writeAtomically(path, text.data(), text.size());
}

}  // namespace platform::files
