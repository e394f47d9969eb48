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

/// The bytes of a 16-bit mono PCM WAV declaring `sampleRate` (any value,
/// however absurd), with `frames` frames of a quiet ramp.
inline std::string pcm16WavBytes(uint32_t sampleRate, uint32_t frames) {
  std::string b;
  const auto u16 = [&](uint16_t v) { b.append(reinterpret_cast<const char*>(&v), 2); };
  const auto u32 = [&](uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); };
  b += "RIFF";
  u32(36 + frames * 2);
  b += "WAVEfmt ";
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(sampleRate);
  u32(sampleRate * 2);
  u16(2);
  u16(16);
  b += "data";
  u32(frames * 2);
  for (uint32_t i = 0; i < frames; ++i) u16(static_cast<uint16_t>(i % 64));
  return b;
}

/// A 16-bit mono PCM Wave64 file at `sampleRate` whose data chunk holds
/// `dataBytes` bytes of silence, written sparse: terabytes of declared audio
/// take no room on disk.
inline std::filesystem::path sparseW64(uint32_t sampleRate, uint64_t dataBytes) {
  static const unsigned char riff[16] = {0x72, 0x69, 0x66, 0x66, 0x2E, 0x91, 0xCF, 0x11,
                                         0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
  static const unsigned char tail[12] = {0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
  std::string b;
  const auto u16 = [&](uint16_t v) { b.append(reinterpret_cast<const char*>(&v), 2); };
  const auto u32 = [&](uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); };
  const auto u64 = [&](uint64_t v) { b.append(reinterpret_cast<const char*>(&v), 8); };
  const auto guid = [&](const char* four) {
    b.append(four, 4);
    b.append(reinterpret_cast<const char*>(tail), 12);
  };
  const uint64_t headerBytes = 16 + 8 + 16 + 40 + 24;
  b.append(reinterpret_cast<const char*>(riff), 16);
  u64(headerBytes + dataBytes);
  guid("wave");
  guid("fmt ");
  u64(40);
  u16(1);
  u16(1);
  u32(sampleRate);
  u32(sampleRate * 2);
  u16(2);
  u16(16);
  guid("data");
  u64(24 + dataBytes);
  const auto path = tempPath("sparse", ".w64");
  std::ofstream(path, std::ios::binary) << b;
  std::filesystem::resize_file(path, headerBytes + dataBytes);
  return path;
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
