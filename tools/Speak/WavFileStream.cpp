#include "tools/Speak/WavFileStream.hpp"

#include "Platform/Core/Environment.hpp"
#include "Sonavek/Shared/Audio/AudioConverterError.hpp"
#include "Sonavek/Shared/Audio/AudioWAV.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace speak {

namespace {

/// The most samples whose bytes the WAV length fields can count.
constexpr std::uint64_t maxSamples = (UINT32_MAX - 36) / 2;

void check(const std::ios& stream, const std::filesystem::path& path) {
  if (!stream) throw std::runtime_error("cannot write " + path.string());
}

void put32(std::ofstream& out, std::streamoff at, std::uint32_t value) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                  static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  out.seekp(at);
  out.write(reinterpret_cast<const char*>(bytes), 4);
}

}  // namespace

WavFileStream::WavFileStream(std::filesystem::path output, double sampleRate, bool normalize)
    : output_(std::move(output)), sampleRate_(sampleRate), normalize_(normalize) {
  const std::string suffix = "." + platform::uuidString();
  partial_ = output_.parent_path() / ("." + output_.filename().string() + suffix + ".partial");
  pcm_.open(partial_, std::ios::binary | std::ios::trunc);
  check(pcm_, partial_);
  // The header of an empty file; its two lengths are set by `finish`.
  const auto header = sonavek::AudioWAV::data({}, sampleRate_, false);
  pcm_.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  check(pcm_, partial_);
  if (normalize_) {
    raw_ = output_.parent_path() / ("." + output_.filename().string() + suffix + ".floats");
    floats_.open(raw_, std::ios::binary | std::ios::trunc);
    check(floats_, raw_);
  }
}

WavFileStream::~WavFileStream() {
  std::error_code ec;
  pcm_.close();
  floats_.close();
  if (!raw_.empty()) std::filesystem::remove(raw_, ec);
  if (!finished_) std::filesystem::remove(partial_, ec);
}

void WavFileStream::writePcm(std::span<const float> samples, float peak) {
  // Encoded by the same function as a whole file, less its header.
  std::vector<float> scaled(samples.begin(), samples.end());
  if (peak > 0) {
    for (float& x : scaled) x /= peak;
  }
  const auto bytes = sonavek::AudioWAV::data(scaled, sampleRate_, false);
  pcm_.write(reinterpret_cast<const char*>(bytes.data()) + 44, static_cast<std::streamsize>(bytes.size() - 44));
  check(pcm_, partial_);
}

void WavFileStream::append(std::span<const float> samples) {
  if (count_ + samples.size() > maxSamples) throw sonavek::AudioConverterError::failedToCreateBuffer();
  count_ += samples.size();
  if (!normalize_) {
    writePcm(samples, 0);
    return;
  }
  for (float x : samples) peak_ = std::max(peak_, std::fabs(x));  // NaN never wins a comparison
  floats_.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size_bytes()));
  check(floats_, raw_);
}

void WavFileStream::finish() {
  if (normalize_) {
    floats_.close();
    check(floats_, raw_);
    std::ifstream in(raw_, std::ios::binary);
    check(in, raw_);
    std::vector<float> block(1 << 16);
    for (std::uint64_t left = count_; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(n * sizeof(float)));
      check(in, raw_);
      writePcm(std::span<const float>(block.data(), n), peak_);
      left -= n;
    }
  }
  const auto dataBytes = static_cast<std::uint32_t>(count_ * 2);
  put32(pcm_, 4, dataBytes + 36);
  put32(pcm_, 40, dataBytes);
  pcm_.close();
  check(pcm_, partial_);
  std::filesystem::rename(partial_, output_);
  finished_ = true;
}

}  // namespace speak
