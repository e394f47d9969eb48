/*
 * Diarizes a whole recording offline. The audio is brought to 16 kHz and turned into one log-mel
 * spectrogram, which is cut into windows of up to 3072 mel frames; each step forward leaves
 * neighbouring windows sharing overlapOutputFrames output frames. Each window's predictions go
 * into one frame-by-speaker matrix. From the second window on, SortformerSpeakerStitcher first
 * renumbers the window's speaker columns against the frames already written, and frames written
 * twice are averaged. One of the initialize methods must install models before processComplete;
 * the lock guards models_ and each whole run.
 */
#include "Sonavek/Diarizer/Sortformer/Offline/OfflineSortformerDiarizer.hpp"

#include "Sonavek/Diarizer/Sortformer/Offline/SortformerSpeakerStitcher.hpp"
#include "Sonavek/Diarizer/Sortformer/SortformerError.hpp"
#include "Sonavek/Shared/Audio/AudioConverter.hpp"
#include "Sonavek/Shared/Audio/AudioMelSpectrogram.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

namespace sonavek {

// The mel front end is built from literals, not from config_: 16000, 128, 160 and 400 equal the
// config's sampleRate, melFeatures, melStride and melWindow, so changing those config values does
// not change the spectrogram.
OfflineSortformerDiarizer::OfflineSortformerDiarizer(OfflineSortformerConfig config,
                                                     std::optional<DiarizerTimelineConfig> timelineConfig)
    : config_(config),
      timelineConfig_(timelineConfig ? *timelineConfig
                                     : DiarizerTimelineConfig::defaultConfig(config.numSpeakers,
                                                                             config.frameDurationSeconds())),
      melSpectrogram_(std::make_unique<AudioMelSpectrogram>(16000, 128, 512, 160, 400, 0.97f, 1, std::ldexp(1.0f, -24),
                                                            AudioMelSpectrogram::LogFloorMode::additive, false)) {}

OfflineSortformerDiarizer::~OfflineSortformerDiarizer() = default;

bool OfflineSortformerDiarizer::isAvailable() const {
  std::lock_guard<std::mutex> guard(lock_);
  return models_.has_value();
}

// Loading happens before the lock is taken, so a slow load does not block other calls, and a load
// that throws leaves any earlier models in place.
void OfflineSortformerDiarizer::initialize(const std::filesystem::path& modelPath,
                                           platform::ml::ComputeUnits computeUnits) {
  auto models = OfflineSortformerModels::load(config_, modelPath, computeUnits);
  std::lock_guard<std::mutex> guard(lock_);
  // Emplacing replaces any models installed before.
  models_.emplace(std::move(models));
}

void OfflineSortformerDiarizer::initializeFromHuggingFace(platform::ml::ComputeUnits computeUnits,
                                                          const ModelHub::ProgressHandler& progressHandler) {
  auto models = OfflineSortformerModels::loadFromHuggingFace(config_, std::nullopt, computeUnits, progressHandler);
  std::lock_guard<std::mutex> guard(lock_);
  models_.emplace(std::move(models));
}

void OfflineSortformerDiarizer::initialize(OfflineSortformerModels models) {
  std::lock_guard<std::mutex> guard(lock_);
  models_.emplace(std::move(models));
}

std::vector<float> OfflineSortformerDiarizer::normalizeSamples(std::span<const float> samples,
                                                               std::optional<double> sourceSampleRate) const {
  const auto target = static_cast<double>(config_.sampleRate);
  // An absent rate or exactly 16000 gives a plain copy; with any other rate, empty input returns
  // empty before a converter is built.
  if (!sourceSampleRate || *sourceSampleRate == target) return std::vector<float>(samples.begin(), samples.end());
  if (samples.empty()) return {};
  const AudioConverter converter(target);
  return converter.resample(samples, *sourceSampleRate);
}

// The decoded audio is already at 16 kHz, so the span overload is called without a rate and skips
// resampling.
std::unique_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(const std::filesystem::path& audioFileURL) {
  const AudioConverter converter(static_cast<double>(config_.sampleRate));
  const auto audio = converter.resampleAudioFile(audioFileURL);
  return processComplete(audio, std::nullopt);
}

std::unique_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(std::span<const float> samples,
                                                                             std::optional<double> sourceSampleRate) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!models_) throw SortformerError::notInitialized();
  const auto audio = normalizeSamples(samples, sourceSampleRate);
  if (audio.empty()) return std::make_unique<DiarizerTimeline>(timelineConfig_);
  const auto mel = melSpectrogram_->computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center,
                                                          std::nullopt);
  const int64_t M = mel.numFrames;
  if (M < 1) return std::make_unique<DiarizerTimeline>(timelineConfig_);

  const int64_t T = config_.windowOutputFrames, S = config_.subsamplingFactor, B = config_.numSpeakers,
                F = config_.melFeatures;
  const int64_t W = T * S;
  // Overlap is capped at T − 1 = 383 so the step stays at least one output frame; a negative
  // overlap counts as none. With the default 100, step = 8 × 284 = 2272 mel frames.
  const int64_t overlap = std::min(T - 1, config_.overlapOutputFrames);
  const int64_t shared = std::max<int64_t>(overlap, 0);
  const int64_t step = S * (T - shared);
  // Output frames covering all mel frames, rounded up; e.g. M = 5001 gives N = 626.
  const int64_t N = (M + S - 1) / S;
  std::vector<float> matrix(size_t(N * B), 0.0f);
  // Marks frames already holding a value, so a later window averages into them instead of
  // overwriting.
  std::vector<bool> written(size_t(N), false);

  int64_t m0 = 0, windows = 0;
  std::vector<int64_t> mapping(static_cast<size_t>(B));
  do {
    // Only the last window can be shorter than W.
    const int64_t v = std::min(M - m0, W);
    const auto preds = models_->runOffline(
        std::span<const float>(mel.mel.data() + m0 * F, size_t(v * F)), v);
    // Output frames this window yields; e.g. v = 1000 mel frames gives 125.
    const int64_t n = std::min((v + S - 1) / S, T);
    // A model that answers with fewer frames than the window holds would
    // otherwise leave them silently unwritten.
    if (static_cast<int64_t>(preds.size()) < n * B)
      throw SortformerError::inferenceFailed("speaker_preds holds " + std::to_string(preds.size()) +
                                             " values, expected at least " + std::to_string(n * B));
    // m0 only ever grows by step, a multiple of S, so this division is exact.
    const int64_t g0 = m0 / S;
    // The first window, or any window without overlap, keeps its speaker columns in order.
    std::iota(mapping.begin(), mapping.end(), int64_t{0});
    if (windows > 0 && overlap > 0) {
      // Shared frames are limited by the matrix end, this window's own frames and the overlap;
      // e.g. with the default the second window has g0 = 284 and c = min(N − 284, n, 100).
      const int64_t c = std::min({N - g0, n, shared});
      if (c > 0)
        mapping = SortformerSpeakerStitcher::alignment(
            std::span<const float>(matrix.data() + g0 * B, size_t(c * B)), std::span<const float>(preds), c, B);
    }
    for (int64_t i = 0; i < n; ++i) {
      const int64_t g = g0 + i;
      if (g >= N) break;
      float* row = matrix.data() + g * B;
      if (!written[size_t(g)]) {
        // Window column w lands in matrix column mapping[w].
        for (int64_t w = 0; w < B; ++w) row[mapping[size_t(w)]] = preds[size_t(i * B + w)];
        written[size_t(g)] = true;
      } else {
        for (int64_t w = 0; w < B; ++w) {
          float& cell = row[mapping[size_t(w)]];
          // Each write halves with what is there, so a frame covered by three windows is not an
          // equal mean: the latest window weighs one half.
          cell = (cell + preds[size_t(i * B + w)]) * 0.5f;
        }
      }
    }
    ++windows;
    // A short window has reached the end of the mel frames; otherwise the loop also ends once the
    // next start passes M.
    if (v < W) break;
    m0 += step;
  } while (m0 < M);

  logger_.info("Offline diarization: " + std::to_string(windows) + " window(s), " + std::to_string(N) + " frames");
  return std::make_unique<DiarizerTimeline>(matrix, timelineConfig_, true);
}

}  // namespace sonavek
