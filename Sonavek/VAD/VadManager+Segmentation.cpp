// Speech ranges of a recording and speech events of a stream, from the
// per-chunk speech probabilities.
#include "Sonavek/VAD/VadManager.hpp"

#include <algorithm>
#include <cmath>

namespace sonavek {

namespace {

/// A silence inside speech that may serve as a split point.
struct CandidateSilence {
  // First sample of the silence.
  int64_t start;
  // Length of the silence in samples, from its start to the chunk where speech resumed.
  int64_t duration;
  // Lowest probability seen in the silence; 1.0 when none was recorded.
  float minProbability;
};

/// The split silence when speech outgrows its limit: the longest deep one
/// (earliest among equals), else the longest or the latest of all.
std::optional<CandidateSilence> chooseSplit(const std::vector<CandidateSilence>& candidates,
                                            const VadSegmentationConfig& config) {
  // With no candidates, the caller cuts at the current chunk.
  if (candidates.empty()) return std::nullopt;
  std::optional<CandidateSilence> best;
  for (const auto& c : candidates) {
    // A deep silence is one whose lowest probability is at or below silenceThresholdForSplit. The
    // strict `>` keeps the earliest candidate among equal durations.
    if (c.minProbability <= config.silenceThresholdForSplit && (!best || c.duration > best->duration)) best = c;
  }
  if (best) return best;
  // Candidates are appended in time order, so back() is the latest one.
  if (!config.useMaxPossibleSilenceAtMaxSpeech) return candidates.back();
  for (const auto& c : candidates) {
    if (!best || c.duration > best->duration) best = c;
  }
  return best;
}

// Rounds to timeResolution decimal places: 1.23456 s with resolution 2 gives 1.23.
double roundedSeconds(int64_t sampleIndex, int timeResolution) {
  const double seconds = static_cast<double>(sampleIndex) / static_cast<double>(VadManager::sampleRate);
  const double scale = std::pow(10.0, timeResolution);
  return std::round(seconds * scale) / scale;
}

}  // namespace

std::vector<std::pair<int64_t, int64_t>> VadManager::detectSpeechSampleRanges(const std::vector<float>& probabilities,
                                                                              int64_t audioLength, float threshold,
                                                                              const VadSegmentationConfig& config) {
  std::vector<std::pair<int64_t, int64_t>> ranges;
  // No probabilities give no ranges.
  if (probabilities.empty()) return ranges;
  const VadSampleCounts counts = config.sampleCounts();
  const float negative = config.effectiveNegativeThreshold(threshold);

  bool triggered = false;
  int64_t speechStart = 0;
  std::optional<int64_t> silenceStart;
  std::optional<float> lowest;
  std::vector<CandidateSilence> candidates;

  // Drops ranges shorter than minSpeech. The end is clipped because chunk starts can pass the
  // audio's length.
  const auto appendRange = [&](int64_t end) {
    if (speechStart < end && end - speechStart >= counts.minSpeech) {
      ranges.emplace_back(speechStart, std::min(end, audioLength));
    }
  };
  const auto clearSilence = [&] {
    silenceStart.reset();
    lowest.reset();
  };
  // A silence has lasted `silence` samples: long enough, and the range ends
  // where it began.
  const auto silenceTest = [&](int64_t silence) {
    // Only the call with 0 at the split path can end speech at once, and only when minSilence is 0
    // or less.
    if (silence < counts.minSilence) return;
    appendRange(*silenceStart);
    triggered = false;
    clearSilence();
    candidates.clear();
  };

  for (size_t i = 0; i < probabilities.size(); ++i) {
    // c is the first sample of chunk i.
    const int64_t c = static_cast<int64_t>(i) * chunkSize;
    const float p = probabilities[i];
    if (p >= threshold) {
      // A silence that lasted longer than candidateSilence becomes a split candidate once speech
      // resumes.
      if (silenceStart && c - *silenceStart > counts.candidateSilence) {
        candidates.push_back({*silenceStart, c - *silenceStart, lowest.value_or(1.0f)});
      }
      // Speech starts at this chunk; the `continue` skips the maxSpeech check for it.
      if (!triggered) {
        triggered = true;
        speechStart = c;
        clearSilence();
        continue;
      }
      clearSilence();
    } else if (!triggered) {
      continue;
    }

    // Speech has run past maxSpeech samples, so it must be cut.
    if (counts.maxSpeech && c - speechStart > *counts.maxSpeech) {
      const auto split = chooseSplit(candidates, config);
      // The range is cut where the chosen silence began, or at this chunk when there is no
      // candidate.
      const int64_t cut = split ? split->start : c;
      appendRange(cut);
      candidates.clear();
      // If the chosen silence ended before this chunk, speech resumes right after it. The current
      // chunk then either continues that speech or opens a new silence.
      if (split && split->start + split->duration < c) {
        speechStart = split->start + split->duration;
        if (p >= negative) {
          clearSilence();
        } else {
          silenceStart = c;
          lowest = p;
          silenceTest(0);
        }
      } else {
        // Otherwise speech stops, and the next speech chunk opens a new range.
        triggered = false;
        clearSilence();
      }
      continue;
    }

    // Between the thresholds nothing changes: a silence in progress neither
    // ends nor restarts.
    if (p >= negative) continue;
    // The silence begins at the first chunk below the negative threshold.
    if (!silenceStart) silenceStart = c;
    lowest = lowest ? std::min(*lowest, p) : p;
    silenceTest(c - *silenceStart);
  }
  // Speech still open at the end closes at the audio's end if it is long enough.
  if (triggered && speechStart < audioLength && audioLength - speechStart >= counts.minSpeech) {
    ranges.emplace_back(speechStart, audioLength);
  }
  if (ranges.empty()) return ranges;

  // Each range is widened by speechPad. Neighbours closer than twice the pad share the gap: with
  // pad 100 and gap 151, each side moves by 75 and one sample stays between them.
  const int64_t pad = counts.speechPad;
  ranges.front().first = std::max<int64_t>(0, ranges.front().first - pad);
  for (size_t i = 0; i + 1 < ranges.size(); ++i) {
    const int64_t gap = ranges[i + 1].first - ranges[i].second;
    if (gap < 2 * pad) {
      const int64_t half = gap / 2;
      ranges[i].second = std::min(ranges[i].second + half, audioLength);
      ranges[i + 1].first = std::max<int64_t>(0, ranges[i + 1].first - half);
    } else {
      ranges[i].second = std::min(ranges[i].second + pad, audioLength);
      ranges[i + 1].first = std::max<int64_t>(0, ranges[i + 1].first - pad);
    }
  }
  ranges.back().second = std::min(ranges.back().second + pad, audioLength);

  // A second pass clamps every range into the audio and drops any that became empty.
  std::vector<std::pair<int64_t, int64_t>> clamped;
  for (auto [start, end] : ranges) {
    start = std::clamp<int64_t>(start, 0, std::max<int64_t>(audioLength, 0));
    end = std::clamp<int64_t>(end, start, std::max<int64_t>(audioLength, start));
    if (start < end) clamped.emplace_back(start, end);
  }
  return clamped;
}

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& results, int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
  std::vector<VadSegment> segments;
  // An empty result list or no samples gives no segments.
  if (results.empty() || totalSamples <= 0) return segments;
  std::vector<float> probabilities;
  probabilities.reserve(results.size());
  for (const auto& r : results) probabilities.push_back(r.probability);
  // The threshold comes from the config, falling back to the manager's default.
  const float threshold = config.speechThreshold(config_.defaultThreshold);
  for (const auto& [start, end] : detectSpeechSampleRanges(probabilities, totalSamples, threshold, config)) {
    const int64_t s = std::clamp<int64_t>(start, 0, totalSamples);
    const int64_t e = std::clamp<int64_t>(end, s, totalSamples);
    // Sample indices become seconds by dividing by the sample rate.
    segments.emplace_back(static_cast<double>(s) / sampleRate, static_cast<double>(e) / sampleRate);
  }
  return segments;
}

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples,
                                                  const VadSegmentationConfig& config) {
  const auto results = processAudioSamples(samples);
  return segmentSpeech(results, static_cast<int64_t>(samples.size()), config);
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(std::span<const float> samples,
                                                               const VadSegmentationConfig& config) {
  std::vector<std::vector<float>> pieces;
  const auto total = static_cast<int64_t>(samples.size());
  for (const auto& segment : segmentSpeech(samples, config)) {
    // Seconds converted back to samples may round past the buffer, so they are clamped to it.
    const int64_t start = std::clamp<int64_t>(segment.startSample(sampleRate), 0, total);
    const int64_t end = std::clamp<int64_t>(segment.endSample(sampleRate), start, total);
    pieces.emplace_back(samples.begin() + start, samples.begin() + end);
  }
  return pieces;
}

VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  int timeResolution) {
  // The incoming state is not changed; the model's new state travels in the returned result.
  VadResult result = processChunk(chunk, state.modelState);
  const float threshold = config.speechThreshold(config_.defaultThreshold);
  return streamStep(state, result.probability, static_cast<int64_t>(chunk.size()), std::move(result.outputState),
                    threshold, config, returnSeconds, timeResolution);
}

VadStreamResult VadManager::streamStep(const VadStreamState& state, float probability, int64_t chunkLength,
                                       VadState outputState, float speechThreshold,
                                       const VadSegmentationConfig& config, bool returnSeconds, int timeResolution) {
  const VadSampleCounts counts = config.sampleCounts();
  const float negative = config.effectiveNegativeThreshold(speechThreshold);
  // processed is the sample count after this chunk.
  const int64_t processed = state.processedSamples + chunkLength;

  VadStreamResult out;
  out.probability = probability;
  out.state = VadStreamState(std::move(outputState), state.triggered, state.tempEndSample, processed);
  const auto event = [&](VadStreamEvent::Kind kind, int64_t index) {
    std::optional<double> time;
    if (returnSeconds) time = roundedSeconds(index, timeResolution);
    out.event = VadStreamEvent(kind, index, time);
  };

  if (probability >= speechThreshold) {
    if (!state.triggered) {
      // Speech is dated from this chunk's start minus the pad, and never before 0.
      event(VadStreamEvent::Kind::speechStart, std::max<int64_t>(0, state.processedSamples - counts.speechPad));
      out.state.triggered = true;
    }
    // Any speech chunk cancels a pending end.
    out.state.tempEndSample.reset();
  } else if (probability < negative && state.triggered) {
    // The pending end is the end of the first silent chunk.
    if (!out.state.tempEndSample) out.state.tempEndSample = processed;
    if (processed - *out.state.tempEndSample >= counts.minSilence) {
      // The end is reported at tempEndSample + pad − chunkLength, the start of the first silent
      // chunk plus the pad. With 512-sample chunks and a first silent chunk ending at 5120, this
      // is 4608 + pad.
      event(VadStreamEvent::Kind::speechEnd,
            std::max<int64_t>(0, *out.state.tempEndSample + counts.speechPad - chunkLength));
      out.state.triggered = false;
      out.state.tempEndSample.reset();
    }
  }
  return out;
}

}  // namespace sonavek
