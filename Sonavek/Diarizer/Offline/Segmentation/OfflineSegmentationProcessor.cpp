/*
 * Runs the powerset segmentation model over a recording in overlapping fixed-size windows, batched
 * up to 32 per prediction. Each window's frame scores become normalised log-probabilities and 0/1
 * weights for three local speakers. `process` reads samples into a reused scratch window, writes
 * them into a pooled input array and predicts, then decodes every frame by argmax through the
 * static `powerset` table. Each chunk goes to the optional handler until the handler returns stop,
 * and is kept in the output only under `SegmentationRetention::everything`. Statistics and timings
 * gathered along the way are logged at the end, the timing line also to standard error.
 */
#include "Sonavek/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/NumberText.hpp"
#include "Platform/DSP/VDSPOperations.hpp"
#include "Sonavek/Diarizer/Offline/OfflineDiarizationError.hpp"
#include "Sonavek/Diarizer/Offline/ProfilingLog.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

namespace sonavek {

namespace {

using platform::ml::ArrayDataType;
using platform::ml::MultiArray;

// Size of the powerset table: silence, three single speakers and four overlaps.
constexpr size_t kPowersetEntries = 8;
// Upper bound on windows per prediction; the last batch may hold fewer. The pooled buffer key
// includes the count, so each batch size gets its own buffer.
constexpr int64_t kMaxSegmentationBatch = 32;
// Cumulative bins for the winning-probability histogram: a frame counts in every bin whose
// threshold it reaches, e.g. 0.96 counts in the first five.
constexpr std::array<float, 9> kWinningThresholds = {0.5f, 0.7f, 0.8f, 0.9f, 0.95f, 0.98f, 0.99f, 0.995f, 0.999f};

const AppLogger& segmentationProfilingLogger() {
  static const AppLogger logger("OfflineSegmentation");
  return logger;
}

std::string quotedFeatureNames(const std::set<std::string>& names) {
  std::string out = "[";
  for (const auto& n : names) {
    if (out.size() > 1) out += ", ";
    out += "\"" + n + "\"";
  }
  return out + "]";
}

template <typename T>
std::string bracketedValues(const std::vector<T>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(values[i]);
  }
  return out + "]";
}

double segmentationMilliseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Writes one window of samples into row `row` of an array [n, 1, W] whose
// innermost axis may be padded.
void writeWindowRow(MultiArray& input, int64_t row, const std::vector<float>& window) {
  // An empty window leaves the row untouched.
  if (window.empty()) return;
  const auto& strides = input.strides();
  float* base = input.data<float>() + row * strides[0];
  // A unit innermost stride means the samples are contiguous and one copy suffices. Otherwise each
  // sample is placed at its stride, e.g. stride 2 puts sample 3 at offset 6.
  if (strides[2] == 1) {
    std::memcpy(base, window.data(), window.size() * sizeof(float));
    return;
  }
  for (size_t i = 0; i < window.size(); ++i) base[static_cast<int64_t>(i) * strides[2]] = window[i];
}

}  // namespace

// The index is the powerset class and the entry lists the local speakers active in it. Class 0 is
// silence, which is why an empty entry marks a non-speech frame below.
const std::vector<std::vector<int>>& OfflineSegmentationProcessor::powerset() {
  static const std::vector<std::vector<int>> table = {{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
  return table;
}

OfflineSegmentationProcessor::OfflineSegmentationProcessor()
    : logger_("OfflineSegmentation"),
      signposter_("com.sonavek.diarization", std::string(platform::system::Signposter::pointsOfInterest)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

void OfflineSegmentationProcessor::emitProfileLog(const std::string& message) {
  writeOfflineProfilingLine(message, segmentationProfilingLogger());
}

// Throws `noSpeechDetected` for a source without samples, and `processingFailed` when no window is
// produced or the model output cannot be read. Stop requests are checked before each batch and
// just before each prediction, and raise `CancellationError`.
SegmentationOutput OfflineSegmentationProcessor::process(const AudioSampleSource& audioSource,
                                                         const platform::ml::Model& segmentationModel,
                                                         const OfflineDiarizerConfig& config,
                                                         const ChunkHandler& chunkHandler,
                                                         std::stop_token stop,
                                                         SegmentationRetention retention) const {
  using Clock = std::chrono::steady_clock;
  namespace numtext = platform::numtext;
  const int64_t totalSamples = audioSource.sampleCount();
  if (totalSamples < 1) throw OfflineDiarizationError::noSpeechDetected();
  const int64_t windowSamples = config.samplesPerWindow();
  const int64_t stepSamples = config.samplesPerStep();
  const double windowSeconds = config.segmentation.windowDurationSeconds;
  const double sampleRate = static_cast<double>(config.segmentation.sampleRate);
  const float onset = config.segmentation.speechOnsetThreshold;
  logger_.debug("Offline segmentation: chunkSize=" + std::to_string(windowSamples) +
                ", stepSize=" + std::to_string(stepSamples) + ", totalSamples=" + std::to_string(totalSamples));

  // Per-class argmax counts and probability sums over all frames, used only by the closing logs.
  std::array<int64_t, kPowersetEntries> classCounts{};
  std::array<float, kPowersetEntries> classProbabilitySums{};
  std::array<int64_t, kWinningThresholds.size()> thresholdBins{};
  Clock::duration prepareDuration{};
  Clock::duration predictionDuration{};
  int64_t speechFrames = 0;
  int64_t maskSpeechFrames = 0;
  double winningSum = 0;
  double emptyOnSpeechSum = 0;
  float minWinning = 1.0f;
  float maxWinning = 0.0f;
  int64_t windowCounter = 0;
  int64_t chunkIndex = 0;
  // Becomes false once the handler asks to stop; later chunks are then only retained, if at all,
  // never handed over.
  bool streaming = static_cast<bool>(chunkHandler);
  bool firstWindow = true;
  // The previous window's start lets the next window reuse its overlap.
  int64_t previousStart = 0;
  // One window of samples reused across all windows; a negative window size yields an empty
  // buffer.
  std::vector<float> scratch(static_cast<size_t>(std::max<int64_t>(windowSamples, 0)), 0.0f);

  // Warm-up on a silent window, outside both clocks.
  try {
    // The warm-up result is discarded, and a failure is only logged at debug level; the real
    // predictions still run.
    MultiArray warmup = memoryOptimizer_->getPooledBuffer("offline_segmentation_warmup_" + std::to_string(windowSamples),
                                                          {1, 1, windowSamples}, ArrayDataType::float32);
    warmup.fill(0.0);
    const ZeroCopyDiarizerFeatureProvider provider(std::map<std::string, platform::ml::FeatureValue>{{"audio", warmup}});
    prefetchToNeuralEngine(warmup);
    (void)segmentationModel.prediction(provider);
  } catch (const std::exception& e) {
    logger_.debug("Segmentation warmup skipped due to error: " + platform::messageOf(e));
  }

  SegmentationOutput output;
  // Fixed at three, because the powerset decodes to at most three local speakers.
  output.numSpeakers = 3;
  int64_t frames = 0;
  double frameDuration = 0;
  int64_t nextStart = 0;
  bool firstBatch = true;
  const auto& table = powerset();

  while (true) {
    if (stop.stop_requested()) throw platform::CancellationError();
    std::vector<int64_t> starts;
    // Collects up to 32 starts one step apart. If another step would overflow int64, the next
    // start jumps to `totalSamples`, which ends the windows. E.g. window 160000, step 16000 and
    // 400000 samples give 25 starts (0 to 384000), the last ones zero-padded past the end.
    for (; nextStart < totalSamples && static_cast<int64_t>(starts.size()) < kMaxSegmentationBatch;
         nextStart = nextStart > std::numeric_limits<int64_t>::max() - stepSamples ? totalSamples
                                                                                    : nextStart + stepSamples) {
      starts.push_back(nextStart);
    }
    // An empty batch means every start has been taken.
    if (starts.empty()) {
      if (firstBatch) throw OfflineDiarizationError::processingFailed("Segmentation produced no analysis windows");
      break;
    }
    firstBatch = false;
    const auto count = static_cast<int64_t>(starts.size());
    MultiArray input = memoryOptimizer_->getPooledBuffer(
        "offline_segmentation_audio_" + std::to_string(count) + "_" + std::to_string(windowSamples),
        {count, 1, windowSamples}, ArrayDataType::float32);

    const auto prepareStart = Clock::now();
    for (int64_t b = 0; b < count; ++b) {
      const int64_t start = starts[static_cast<size_t>(b)];
      if (!firstWindow && stepSamples < windowSamples && start - previousStart == stepSamples) {
        // Consecutive windows share all but one step: keep the overlap and
        // read only the new samples.
        const int64_t keep = windowSamples - stepSamples;
        // E.g. window 10, step 4: samples 4..9 of the previous window move to 0..5, and only 6..9
        // are read from the source, starting at `start + 6`.
        std::memmove(scratch.data(), scratch.data() + stepSamples, static_cast<size_t>(keep) * sizeof(float));
        const int64_t readStart = start + keep;
        const int64_t n = std::min(totalSamples - readStart, stepSamples);
        const int64_t filled = keep + std::max<int64_t>(n, 0);
        if (n > 0) audioSource.copySamples(scratch.data() + keep, readStart, n);
        // Near the end fewer than a step's samples may remain. The tail past `filled` is zeroed so
        // that stale samples from earlier windows never leak into this one.
        std::fill(scratch.begin() + filled, scratch.end(), 0.0f);
      } else {
        // Clamped at zero for a start past the end, which then yields an all-silent window.
        const int64_t n = std::max<int64_t>(0, std::min(totalSamples - start, windowSamples));
        if (n > 0) audioSource.copySamples(scratch.data(), start, n);
        std::fill(scratch.begin() + n, scratch.end(), 0.0f);
      }
      writeWindowRow(input, b, scratch);
      firstWindow = false;
      previousStart = start;
    }
    prepareDuration += Clock::now() - prepareStart;
    windowCounter += count;

    // The input is wrapped without a copy and prefetched before prediction; the signpost interval
    // and the prediction clock span only the model call.
    const ZeroCopyDiarizerFeatureProvider provider(std::map<std::string, platform::ml::FeatureValue>{{"audio", input}});
    prefetchToNeuralEngine(input);
    platform::ml::DictionaryFeatureProvider prediction;
    {
      auto interval = signposter_.beginInterval("Segmentation Model Prediction", signposter_.makeExclusiveID());
      if (stop.stop_requested()) throw platform::CancellationError();
      const auto predictionStart = Clock::now();
      prediction = segmentationModel.prediction(provider);
      predictionDuration += Clock::now() - predictionStart;
    }

    // Prefers the output named "segments", then "log_probs", then the first multiarray among the
    // feature names in their set order.
    std::optional<MultiArray> scores = prediction.multiArray("segments");
    if (!scores) scores = prediction.multiArray("log_probs");
    if (!scores) {
      for (const auto& name : prediction.featureNames()) {
        if ((scores = prediction.multiArray(name))) break;
      }
    }
    if (!scores) {
      throw OfflineDiarizationError::processingFailed(
          "Segmentation model missing expected multiarray output. Available: " +
          quotedFeatureNames(prediction.featureNames()));
    }
    const auto& shape = scores->shape();
    // [frames, classes] is a batch of one. A row without a class has no
    // probability to pick, so it is refused like a wrong rank.
    const bool ranked = shape.size() == 2 || shape.size() == 3;
    if (!ranked || shape.back() < 1) {
      throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " + bracketedValues(shape));
    }
    // A rank-2 output is one window; rank 3 gives the batch size on axis 0. `frames` and
    // `frameDuration` are overwritten on every batch, so the last batch's values describe the
    // whole output.
    const int64_t batch = shape.size() == 3 ? shape[0] : 1;
    frames = shape[shape.size() - 2];
    const int64_t classes = shape.back();
    // Too many classes is only logged. Decoding continues, with the extra classes folded into the
    // last table entry.
    if (classes > static_cast<int64_t>(kPowersetEntries)) {
      logger_.error("Segmentation model returned " + std::to_string(classes) + " classes but only " +
                    std::to_string(kPowersetEntries) + " powerset entries available");
    }
    // E.g. a 10 s window with 589 frames gives about 0.017 s per frame.
    frameDuration = windowSeconds / static_cast<double>(frames);

    // Only rows that match a requested window are decoded; a model batch of a different size is
    // cut to the smaller of the two.
    for (int64_t b = 0; b < batch && b < count; ++b) {
      const double chunkOffsetSeconds = static_cast<double>(starts[static_cast<size_t>(b)]) / sampleRate;
      output.chunkOffsets.push_back(chunkOffsetSeconds);
      std::vector<std::vector<float>> logProbs;
      std::vector<std::vector<float>> weights;
      logProbs.reserve(static_cast<size_t>(frames));
      weights.reserve(static_cast<size_t>(frames));
      std::vector<float> row(static_cast<size_t>(classes));
      std::vector<float> probabilities(static_cast<size_t>(classes));
      for (int64_t f = 0; f < frames; ++f) {
        // The flat index walks batch, frame and class in row-major order, e.g. b=1, frames=589,
        // classes=7, f=2 gives (589+2)*7 = 4137.
        const int64_t base = (b * frames + f) * classes;
        size_t argmax = 0;
        // Ties go to the lower class, since only a strictly larger score replaces `best`.
        float best = std::numeric_limits<float>::lowest();
        for (int64_t k = 0; k < classes; ++k) {
          const float v = static_cast<float>(scores->value(base + k));
          row[static_cast<size_t>(k)] = v;
          if (v > best) {
            best = v;
            argmax = static_cast<size_t>(k);
          }
        }
        // Subtracting the log-sum-exp turns the raw scores into log-probabilities whose
        // exponentials sum to 1, whether the model emitted logits or log-probabilities.
        const float lse = platform::dsp::VDSPOperations::logSumExp(row);
        std::vector<float> normalised(row.size());
        for (size_t k = 0; k < row.size(); ++k) {
          normalised[k] = row[k] - lse;
          probabilities[k] = std::exp(normalised[k]);
        }
        for (size_t k = 0; k < std::min(kPowersetEntries, row.size()); ++k) classProbabilitySums[k] += probabilities[k];
        if (argmax < kPowersetEntries) classCounts[argmax] += 1;
        // Clamps the argmax to the table; only the count above skips classes past it.
        const size_t chosen = std::min(argmax, kPowersetEntries - 1);
        const auto& speakers = table[chosen];
        std::vector<float> frameWeights(3, 0.0f);
        if (!speakers.empty()) {
          // A nine-class model's extra classes map to the last entry.
          const float winning = chosen < probabilities.size() ? probabilities[chosen] : 0.0f;
          speechFrames += 1;
          minWinning = std::min(minWinning, winning);
          maxWinning = std::max(maxWinning, winning);
          for (size_t t = 0; t < kWinningThresholds.size(); ++t) {
            if (winning >= kWinningThresholds[t]) thresholdBins[t] += 1;
          }
          winningSum += winning;
          // probabilities[0] is the silence class, averaged over speech frames in the closing log.
          emptyOnSpeechSum += probabilities[0];
          for (int s : speakers) frameWeights[static_cast<size_t>(s)] = 1.0f;
        }
        // This count treats a frame as speech when the silence probability is at most 1 - onset
        // (e.g. onset 0.5 needs silence ≤ 0.5), independently of the argmax decision.
        if (std::clamp(1.0f - probabilities[0], 0.0f, 1.0f) >= onset) maskSpeechFrames += 1;
        logProbs.push_back(std::move(normalised));
        weights.push_back(std::move(frameWeights));
      }
      // On the first chunk only, counts the frames per local speaker whose weight reaches the
      // onset; weights are 0 or 1, so any onset in (0, 1] counts active frames.
      if (chunkIndex == 0) {
        std::vector<int64_t> active(3, 0);
        for (const auto& w : weights) {
          for (size_t s = 0; s < 3; ++s) active[s] += w[s] >= onset ? 1 : 0;
        }
        logger_.debug("Chunk 0 speaker frame counts: " + bracketedValues(active));
      }
      const bool keep = retention == SegmentationRetention::everything;
      if (chunkHandler && streaming) {
        // What is not kept goes to the handler without a copy.
        const SegmentationChunk chunk =
            keep ? SegmentationChunk{chunkIndex, chunkOffsetSeconds, frameDuration, logProbs, weights}
                 : SegmentationChunk{chunkIndex, chunkOffsetSeconds, frameDuration, std::move(logProbs),
                                     std::move(weights)};
        // After the handler returns stop, no later chunk is handed to it, but segmentation goes on
        // and chunks are still retained under `everything`.
        if (chunkHandler(chunk) == SegmentationChunkContinuation::stop) streaming = false;
      }
      // Under any other retention only the chunk offsets reach the output, and `logProbs` and
      // `speakerWeights` stay empty.
      if (keep) {
        output.logProbs.push_back(std::move(logProbs));
        output.speakerWeights.push_back(std::move(weights));
      }
      chunkIndex += 1;
    }
  }

  const int64_t numChunks = chunkIndex;
  int64_t totalFrames = 0;
  for (int64_t c : classCounts) totalFrames += c;
  const auto f3 = [](double v) { return numtext::format("%.3f", v); };
  // Each ratio log is guarded by its count, so nothing is divided by zero when no frame was
  // decoded.
  if (totalFrames >= 1) {
    const int64_t speech = totalFrames - classCounts[0];
    logger_.debug("Segmentation histogram: speechFrames=" + std::to_string(speech) +
                  " totalFrames=" + std::to_string(totalFrames) +
                  " speechRatio=" + f3(static_cast<double>(speech) / static_cast<double>(totalFrames)) +
                  " avgNonSpeechProb=" + f3(static_cast<double>(classProbabilitySums[0]) / static_cast<double>(totalFrames)));
  }
  // Counts every chunk with the last batch's frame count.
  const int64_t maskFrames = numChunks * frames;
  if (maskFrames >= 1) {
    logger_.debug("Segmentation mask speech frames = " + std::to_string(maskSpeechFrames) + " / " +
                  std::to_string(maskFrames) + " (ratio=" +
                  f3(static_cast<double>(maskSpeechFrames) / static_cast<double>(maskFrames)) +
                  ", speechSeconds\u2248" + numtext::format("%.1f", frameDuration * static_cast<double>(maskSpeechFrames)) +
                  "s)");
  }
  if (speechFrames >= 1) {
    logger_.debug("Winning speaker probability stats: count=" + std::to_string(speechFrames) +
                  ", avg=" + f3(winningSum / static_cast<double>(speechFrames)) + ", min=" + f3(minWinning) +
                  ", max=" + f3(maxWinning));
    std::string bins;
    for (size_t t = 0; t < kWinningThresholds.size(); ++t) {
      if (t > 0) bins += ", ";
      bins += "\u2265" + f3(kWinningThresholds[t]) + ":" + std::to_string(thresholdBins[t]);
    }
    logger_.debug("Winning probability distribution " + bins);
    logger_.debug("Empty-class probability on speech frames: avg=" +
                  f3(emptyOnSpeechSum / static_cast<double>(speechFrames)));
  }
  // The timing line goes both to the debug log and, through `emitProfileLog`, to standard error.
  if (windowCounter >= 1) {
    const double prepareMs = segmentationMilliseconds(prepareDuration);
    const double predictionMs = segmentationMilliseconds(predictionDuration);
    const double windows = static_cast<double>(windowCounter);
    const std::string line = "Segmentation timings: windows=" + std::to_string(windowCounter) +
                             " prepareTotal=" + numtext::format("%.2f", prepareMs) +
                             "ms (perWindow=" + numtext::format("%.4f", prepareMs / windows) +
                             "ms) predictionTotal=" + numtext::format("%.2f", predictionMs) +
                             "ms (perWindow=" + numtext::format("%.4f", predictionMs / windows) + "ms)";
    logger_.debug(line);
    emitProfileLog(line);
  }

  // `numFrames` and `frameDuration` come from the last batch decoded.
  output.numChunks = numChunks;
  output.numFrames = frames;
  output.frameDuration = frameDuration;
  return output;
}

}  // namespace sonavek
