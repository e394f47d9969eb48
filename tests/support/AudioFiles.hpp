#pragma once

// Test audio written on the fly into the test's temporary folder: no audio
// files are committed.

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Core/Environment.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace testaudio {

/// A fresh path in the temporary folder.
inline std::filesystem::path tempPath(const std::string& stem, const std::string& extension) {
  const auto dir = platform::paths::temporaryDirectory() / "audio-fixtures";
  std::filesystem::create_directories(dir);
  return dir / (stem + "-" + platform::uuidString() + extension);
}

/// Interleaved frames where channel c of frame i is `f(i, c)`.
inline std::vector<float> frames(size_t count, uint32_t channels, const std::function<float(size_t, uint32_t)>& f) {
  std::vector<float> out(count * channels);
  for (size_t i = 0; i < count; ++i)
    for (uint32_t c = 0; c < channels; ++c) out[i * channels + c] = f(i, c);
  return out;
}

inline std::filesystem::path writeFile(const std::vector<float>& interleaved, uint32_t channels, double sampleRate,
                                       platform::audio::AudioFileType type = platform::audio::AudioFileType::wav,
                                       platform::audio::AudioFileEncoding encoding =
                                           platform::audio::AudioFileEncoding::float32,
                                       const std::string& extension = ".wav") {
  const auto path = tempPath("fixture", extension);
  platform::audio::AudioFileWriter writer(path, type, encoding, sampleRate, channels);
  writer.write(interleaved.data(), interleaved.size() / channels);
  writer.close();
  return path;
}

inline std::filesystem::path writeBytes(const std::string& bytes, const std::string& extension = ".wav") {
  const auto path = tempPath("bytes", extension);
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

/// A sine of `hz` at `amplitude`, the same on every channel.
inline std::vector<float> sine(size_t count, uint32_t channels, double sampleRate, double hz, double amplitude) {
  return frames(count, channels, [&](size_t i, uint32_t) {
    return static_cast<float>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / sampleRate));
  });
}

/// Files in the temporary folder whose names start with `prefix`.
inline std::vector<std::filesystem::path> tempFilesStartingWith(const std::string& prefix) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(platform::paths::temporaryDirectory())) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
  }
  return out;
}

}  // namespace testaudio
