/*
 * Finds which table frequency is strongest in each hop-spaced Hann window, by correlating the
 * window with a windowed complex exponential per frequency, then merges consecutive windows naming
 * the same frequency into one tone. The Hann window and the per-frequency kernels are built once
 * and reused at every window position.
 */
#include "tests/support/ToneDetector.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace testsupport {

std::vector<DetectedTone> detectTones(std::span<const float> samples, double sampleRate,
                                      const std::vector<double>& frequencies, const ToneDetectorOptions& options) {
  // At 48000 Hz the defaults give a window of 1920 samples and a hop of 480. The hop is at least
  // one sample, so the scan below always advances.
  const auto window = static_cast<size_t>(std::lround(options.windowSeconds * sampleRate));
  const auto hop = std::max<size_t>(1, static_cast<size_t>(std::lround(options.hopSeconds * sampleRate)));
  std::vector<DetectedTone> tones;
  if (window < 2 || samples.size() < window || frequencies.empty()) return tones;

  std::vector<double> hann(window);
  double hannSum = 0;
  for (size_t n = 0; n < window; ++n) {
    hann[n] = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(n) / static_cast<double>(window - 1));
    hannSum += hann[n];
  }
  // Per frequency, the complex exponential over one window.
  std::vector<std::vector<double>> re(frequencies.size()), im(frequencies.size());
  for (size_t k = 0; k < frequencies.size(); ++k) {
    re[k].resize(window);
    im[k].resize(window);
    for (size_t n = 0; n < window; ++n) {
      const double phase = 2.0 * M_PI * frequencies[k] * static_cast<double>(n) / sampleRate;
      re[k][n] = std::cos(phase) * hann[n];
      im[k][n] = -std::sin(phase) * hann[n];
    }
  }

  struct WindowResult {
    std::optional<size_t> index;
    double level = 0;
  };
  std::vector<WindowResult> windows;
  for (size_t start = 0; start + window <= samples.size(); start += hop) {
    WindowResult best;
    for (size_t k = 0; k < frequencies.size(); ++k) {
      double a = 0, b = 0;
      for (size_t n = 0; n < window; ++n) {
        a += re[k][n] * samples[start + n];
        b += im[k][n] * samples[start + n];
      }
      // Dividing by half the Hann sum makes a full-scale sine at the kernel's frequency come out
      // near 1, because the correlation's magnitude is about half the window's sum.
      const double level = 2.0 * std::sqrt(a * a + b * b) / hannSum;
      // On a tie the earlier table frequency keeps the window. If every level is 0, no index is
      // set.
      if (level > best.level) best = {k, level};
    }
    if (best.level < options.minLevel) best.index.reset();
    windows.push_back(best);
  }

  const double hopSeconds = static_cast<double>(hop) / sampleRate;
  const double half = static_cast<double>(window) / sampleRate / 2.0;
  size_t i = 0;
  while (i < windows.size()) {
    if (!windows[i].index) {
      ++i;
      continue;
    }
    size_t j = i;
    std::vector<double> levels;
    while (j < windows.size() && windows[j].index == windows[i].index) levels.push_back(windows[j++].level);
    if (levels.size() >= options.minWindows) {
      // Median of the run. For an even count this is the upper of the two middle values, e.g.
      // index 2 of 4.
      std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2), levels.end());
      // Window i is centred at i*hop + half, and a tone spans half a hop on either side of its
      // first and last centres. With a hop of 0.01 s and half of 0.02 s, a run starting at window
      // 3 starts at 0.045 s.
      const double start = static_cast<double>(i) * hopSeconds + half - hopSeconds / 2.0;
      const double end = static_cast<double>(j - 1) * hopSeconds + half + hopSeconds / 2.0;
      tones.push_back({*windows[i].index, start, end - start, levels[levels.size() / 2]});
    }
    i = j;
  }
  return tones;
}

}  // namespace testsupport
