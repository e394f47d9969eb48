// Renders the application's short interface sounds ("Pop", "Tink", "Glass")
// as 48 kHz mono 16-bit WAV files into the folder given.
//   bundle-sounds FOLDER

#include "Platform/Audio/AudioFile.hpp"

#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr double kRate = 48000;

struct Partial {
  double frequency;  ///< at the start, Hz
  double endFrequency;
  double amplitude;
  double decay;  ///< time constant, seconds
};

std::vector<float> render(double seconds, const std::vector<Partial>& partials) {
  const size_t n = static_cast<size_t>(seconds * kRate);
  std::vector<float> out(n, 0.0f);
  const double attack = 0.002 * kRate;
  for (const auto& p : partials) {
    double phase = 0;
    for (size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / kRate;
      const double f = p.frequency + (p.endFrequency - p.frequency) * (t / seconds);
      phase += 2 * M_PI * f / kRate;
      double gain = p.amplitude * std::exp(-t / p.decay);
      if (static_cast<double>(i) < attack) gain *= static_cast<double>(i) / attack;
      // The last 5 ms fade out so the sound never ends on a click.
      const double tail = static_cast<double>(n - i) / (0.005 * kRate);
      if (tail < 1) gain *= tail;
      out[i] += static_cast<float>(gain * std::sin(phase));
    }
  }
  return out;
}

void write(const std::filesystem::path& file, const std::vector<float>& samples) {
  using namespace platform::audio;
  AudioFileWriter writer(file, AudioFileType::wav, AudioFileEncoding::pcm16, kRate, 1);
  writer.write(samples.data(), samples.size());
  writer.close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bundle-sounds FOLDER\n");
    return 2;
  }
  try {
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    // A soft low pop, a bright short tink and a ringing glass.
    write(folder / "Pop.wav", render(0.09, {{520, 300, 0.6, 0.025}}));
    write(folder / "Tink.wav", render(0.15, {{2200, 2200, 0.45, 0.03}, {4400, 4400, 0.12, 0.015}}));
    write(folder / "Glass.wav", render(0.6, {{1568, 1568, 0.4, 0.18}, {3136, 3136, 0.18, 0.09}, {4704, 4704, 0.08, 0.05}}));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bundle-sounds: %s\n", e.what());
    return 1;
  }
  return 0;
}
