// CohereMelSpectrogram.compute on 35 s of noisy tones, one thread: the best
// and median of 20 runs as times real time, then the peak resident memory.
#include "bench/Progress.hpp"
#include "Sonavek/ASR/Cohere/CohereMelSpectrogram.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

int main() {
  benchprogress::begin();
  benchprogress::note("front end on 35 s of audio, 20 runs");
  // 35 s at 16 kHz gives 560000 samples; the real-time ratios printed below divide 35 by the
  // measured seconds, so this length and that constant must change together.
  const size_t n = 35 * 16000;
  std::vector<float> audio(n);
  // A fixed seed makes the noise, and so the input, the same on every run.
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  for (size_t i = 0; i < n; ++i)
    audio[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000.0)) + noise(rng);

  const sonavek::CohereMelSpectrogram front(sonavek::CohereMelSpectrogram::Config{});
  std::vector<double> seconds;
  size_t frames = 0;
  for (int run = 0; run < 20; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const auto out = front.compute(audio);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // The frame count is the length of the first mel row; an empty result reports 0 frames.
    frames = out.mel.empty() ? 0 : out.mel[0].size();
  }
  // After sorting, the best time is at the front and the median is at index size/2, which is index
  // 10 of 20, the upper of the two middle values.
  std::sort(seconds.begin(), seconds.end());
  std::printf("compute on 35 s (%zu frames): best %.2f ms (%.0fx real time), median %.2f ms (%.0fx)\n", frames,
              seconds.front() * 1e3, 35.0 / seconds.front(), seconds[seconds.size() / 2] * 1e3,
              35.0 / seconds[seconds.size() / 2]);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is taken as kilobytes, as Linux reports it, and is the peak over the whole process,
  // including the audio buffer.
  std::printf("peak resident memory: %.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  benchprogress::note("done");
  return 0;
}
