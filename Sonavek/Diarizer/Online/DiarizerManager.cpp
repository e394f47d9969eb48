/*
 * Runs the online diarizer. performCompleteDiarization walks the audio in overlapping chunks. For
 * each chunk, processChunkWithSpeakerTracking zero-pads it into a reused buffer, runs
 * segmentation, masks each local speaker with heavily overlapped frames left out, extracts
 * embeddings, matches each usable one against the speaker database kept across calls, and cuts
 * frames into timed segments. Segments from all chunks are gathered in chunk order without merging
 * across chunk borders. Only in debug mode does the result also carry timings and a snapshot of
 * the speaker database. Models must be set by initialize before any diarization or embedding call.
 */
#include "Sonavek/Diarizer/Online/DiarizerManager.hpp"

#include "Sonavek/Diarizer/Core/DiarizerError.hpp"
#include "Sonavek/Diarizer/Online/AudioValidation.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace sonavek {

namespace {

using ManagerClock = std::chrono::steady_clock;

double secondsBetween(ManagerClock::time_point from, ManagerClock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Frames whose local speakers sum to this or more stay out of every mask.
constexpr float kOverlapSum = 2.0f;
// A speaker's frame counts as speech above this value, and another speaker above it marks the
// frame as overlapped.
constexpr float kSegmentThreshold = 0.3f;
// The lower threshold used for a speaker in frames where another speaker is active, so overlapped
// speech is cut more generously.
constexpr float kOverlappedSegmentThreshold = 0.15f;
constexpr float kSingleEmbeddingThreshold = 10.0f;

// A frame row shorter than the speaker index reads as silence instead of indexing past its end.
float valueAt(const std::vector<float>& frame, size_t speaker) {
  return speaker < frame.size() ? frame[speaker] : 0.0f;
}

}  // namespace

// With a clustering threshold of 0.7, the speaker database gets 0.84 and 0.56.
DiarizerManager::DiarizerManager(DiarizerConfig config)
    : speakerManager(config.clusteringThreshold * 1.2f, config.clusteringThreshold * 0.8f, config.minSpeechDuration,
                     config.minEmbeddingUpdateDuration),
      logger_("Diarizer"),
      config_(config) {}

// Null before initialize and after cleanup.
std::shared_ptr<platform::ml::Model> DiarizerManager::segmentationModel() const {
  return models_ ? models_->segmentationModel : nullptr;
}

void DiarizerManager::initialize(const DiarizerModels& models) {
  logger_.info("Initializing diarization system");
  embeddingExtractor = std::make_shared<EmbeddingExtractor>(models.embeddingModel);
  logger_.info("EmbeddingExtractor initialized with embedding model");
  models_ = models;
}

void DiarizerManager::cleanup() {
  models_.reset();
  logger_.info("Diarization resources cleaned up");
}

AudioValidationResult DiarizerManager::validateAudio(std::span<const float> samples) const {
  return AudioValidation::validateAudio(samples);
}

bool DiarizerManager::validateEmbedding(const std::vector<float>& embedding) const {
  return AudioValidation::validateEmbedding(embedding);
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers) {
  speakerManager.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> audio) {
  if (!embeddingExtractor || !models_) throw DiarizerError::notInitialized();
  // The frame count comes from dimension 1 of the model's "segments" output shape.
  const auto* output = models_->segmentationModel->modelDescription().output("segments");
  if (!output || output->type != platform::ml::FeatureType::multiArray || output->shape.size() < 2) {
    throw DiarizerError::processingFailed("Cannot determine segmentation frame count from model output shape");
  }
  // A single all-ones mask weights every frame equally; a negative dimension gives an empty mask.
  const std::vector<std::vector<float>> masks{
      std::vector<float>(static_cast<size_t>(std::max<int64_t>(output->shape[1], 0)), 1.0f)};
  auto embeddings = embeddingExtractor->getEmbeddings(audio, masks, kSingleEmbeddingThreshold);
  if (embeddings.empty()) throw DiarizerError::embeddingExtractionFailed();
  // Only the first returned embedding is used.
  return std::move(embeddings.front());
}

DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> samples, int64_t sampleRate,
                                                              double atTime, const ProgressCallback& progress) {
  if (!models_) throw DiarizerError::notInitialized();
  // A copy of the held pair is used for the whole run.
  const DiarizerModels models = *models_;

  // In double precision first, so no duration or rate overflows the sizes.
  const double rate = static_cast<double>(sampleRate);
  // With chunkDuration 10 and overlap 0 at 16000 Hz, a chunk is 160000 samples and the step is
  // 160000; rounding happens before multiplying by the rate.
  const double chunkSamples = rate * std::round(static_cast<double>(config_.chunkDuration));
  const double overlapSamples = rate * std::round(static_cast<double>(config_.chunkOverlap));
  const double stepSamples = chunkSamples - overlapSamples;
  // Segmentation only ever sees a chunk's first 160000 samples: the rest of
  // a longer chunk would never be diarized.
  if (!(chunkSamples <= static_cast<double>(kSegmentationWindow))) {
    throw DiarizerError::processingFailed("Chunk longer than the segmentation window of 160000 samples");
  }
  // A zero step would walk the first chunk forever.
  if (std::isnan(stepSamples) || stepSamples == 0) {
    throw DiarizerError::processingFailed("Chunk step is zero: chunkOverlap rounds to chunkDuration");
  }
  // A chunk of no samples (or fewer) holds nothing either way.
  const int64_t chunkSize = chunkSamples > 0 ? static_cast<int64_t>(chunkSamples) : 0;
  const int64_t n = static_cast<int64_t>(samples.size());
  // A negative step runs no chunk; any step of the whole audio or more gives
  // one, and capping it keeps the walk from overflowing.
  int64_t step = -1;
  if (stepSamples > 0) {
    // A 48000-sample input with a 160000-sample step gets step 48000, so one chunk runs and `start
    // += step` cannot overflow.
    step = stepSamples >= static_cast<double>(n) ? std::max<int64_t>(n, 1) : static_cast<int64_t>(stepSamples);
  }

  // Kept at least one element long; processChunkWithSpeakerTracking resizes it to the chunk size.
  std::vector<float> chunkBuffer(static_cast<size_t>(std::max<int64_t>(chunkSize, 1)), 0.0f);
  ChunkTimings totals;
  std::vector<TimedSpeakerSegment> collected;
  if (step > 0) {
    for (int64_t start = 0; start < n; start += step) {
      // The last chunk may be shorter than chunkSize; it is zero-padded before segmentation.
      const int64_t end = std::min(n, start + chunkSize);
      const auto chunk = samples.subspan(static_cast<size_t>(start), static_cast<size_t>(end - start));
      const double chunkOffset = atTime + static_cast<double>(start) / rate;
      auto result = processChunkWithSpeakerTracking(chunk, chunkOffset, models, sampleRate, chunkSize, chunkBuffer);
      for (auto& segment : result.segments) collected.push_back(std::move(segment));
      totals.segmentationSeconds += result.timings.segmentationSeconds;
      totals.embeddingExtractionSeconds += result.timings.embeddingExtractionSeconds;
      totals.speakerAssignmentSeconds += result.timings.speakerAssignmentSeconds;
      // For 320000 samples and a 160000 step this reports 0.5 and 1.0, then 1.0 again below.
      if (progress) progress(static_cast<double>(std::min(n, start + step)) / static_cast<double>(n));
    }
  }
  if (progress) progress(1.0);

  // Post-processing time covers only moving the collected segments into the result.
  const auto postStart = ManagerClock::now();
  DiarizationResult result;
  result.segments = std::move(collected);
  const double postProcessingSeconds = secondsBetween(postStart, ManagerClock::now());
  if (!config_.debugMode) return result;

  std::map<std::string, std::vector<float>> database;
  // The snapshot maps each stored speaker's id to its current embedding.
  for (const auto& [id, speaker] : speakerManager.getAllSpeakers()) database[id] = speaker.currentEmbedding;
  result.speakerDatabase = std::move(database);
  result.timings = PipelineTimings(models.compilationDuration, 0, totals.segmentationSeconds,
                                   totals.embeddingExtractionSeconds, totals.speakerAssignmentSeconds,
                                   postProcessingSeconds);
  return result;
}

DiarizerManager::ChunkResult DiarizerManager::processChunkWithSpeakerTracking(std::span<const float> chunk,
                                                                              double chunkOffset,
                                                                              const DiarizerModels& models,
                                                                              int64_t /*sampleRate*/,
                                                                              int64_t chunkSize,
                                                                              std::vector<float>& chunkBuffer) {
  const auto t0 = ManagerClock::now();
  const size_t size = static_cast<size_t>(std::max<int64_t>(chunkSize, 0));
  // The buffer is reallocated only when its size differs, and it is zeroed on every call so a
  // short last chunk is padded with silence rather than samples from the previous chunk.
  if (chunkBuffer.size() != size) chunkBuffer.assign(size, 0.0f);
  std::fill(chunkBuffer.begin(), chunkBuffer.end(), 0.0f);
  const size_t copied = std::min(size, chunk.size());
  if (copied > 0) std::memcpy(chunkBuffer.data(), chunk.data(), copied * sizeof(float));
  const std::span<const float> audio(chunkBuffer.data(), size);

  // Only the first window of the segmentation output is read below.
  const auto segmentation = segmentationProcessor_.getSegments(audio, *models.segmentationModel, kSegmentationWindow);
  const auto& segments = segmentation.segments;
  const auto t1 = ManagerClock::now();

  if (!embeddingExtractor) throw DiarizerError::notInitialized();
  const std::vector<std::vector<float>> noFrames;
  const auto& frames = segments.empty() ? noFrames : segments[0];
  const size_t speakers = frames.empty() ? 0 : frames[0].size();
  std::vector<std::vector<float>> masks(speakers, std::vector<float>(frames.size(), 0.0f));
  for (size_t f = 0; f < frames.size(); ++f) {
    float sum = 0;
    for (float v : frames[f]) sum += v;
    // For example, local values 0.9, 0.8 and 0.4 sum to 2.1, so that frame stays zero in every
    // mask.
    if (sum >= kOverlapSum) continue;
    for (size_t s = 0; s < speakers; ++s) masks[s][f] = valueAt(frames[f], s);
  }
  const auto embeddings = embeddingExtractor->getEmbeddings(audio, masks, config_.minActiveFramesCount);
  const auto t2 = ManagerClock::now();

  // Activities sum soft values over all frames, overlapped ones included.
  const auto activities = calculateSpeakerActivities(segments);
  std::vector<std::string> speakerIds;
  speakerIds.reserve(activities.size());
  for (size_t s = 0; s < activities.size(); ++s) {
    // A speaker needs strictly more active frames than the minimum, an embedding and a valid one.
    // Otherwise it gets an empty id, and createTimedSegments emits nothing for it.
    const bool usable = activities[s] > config_.minActiveFramesCount && s < embeddings.size() &&
                        AudioValidation::validateEmbedding(embeddings[s]);
    if (!usable) {
      speakerIds.emplace_back();
      continue;
    }
    // Each unit of activity counts as one frame step: 100 active frames give 1.6875 s.
    const float duration = activities[s] * static_cast<float>(kFrameStep);
    const auto speaker = speakerManager.assignSpeaker(embeddings[s], duration);
    // When the database assigns nobody, the empty id likewise suppresses this speaker's segments.
    speakerIds.push_back(speaker ? speaker->id() : std::string());
  }
  const auto t3 = ManagerClock::now();

  ChunkResult result;
  result.segments = createTimedSegments(segments, SlidingWindow{chunkOffset, kFrameDuration, kFrameStep}, embeddings,
                                        speakerIds, activities);
  result.timings = ChunkTimings{secondsBetween(t0, t1), secondsBetween(t1, t2), secondsBetween(t2, t3)};
  return result;
}

// Sized by the first frame's speaker count; a missing value in a shorter row counts as zero.
std::vector<float> DiarizerManager::calculateSpeakerActivities(const SegmentationProcessor::Segments& segments) {
  if (segments.empty() || segments[0].empty()) return {};
  const auto& frames = segments[0];
  std::vector<float> activities(frames[0].size(), 0.0f);
  for (const auto& frame : frames) {
    for (size_t s = 0; s < activities.size(); ++s) activities[s] += valueAt(frame, s);
  }
  return activities;
}

std::vector<TimedSpeakerSegment> DiarizerManager::createTimedSegments(
    const SegmentationProcessor::Segments& binarizedSegments, const SlidingWindow& slidingWindow,
    const std::vector<std::vector<float>>& embeddings, const std::vector<std::string>& speakerIds,
    const std::vector<float>& speakerActivities) const {
  std::vector<TimedSpeakerSegment> out;
  if (binarizedSegments.empty() || binarizedSegments[0].empty()) return out;
  const auto& frames = binarizedSegments[0];
  const size_t frameCount = frames.size();
  const size_t speakers = frames[0].size();

  // Speakers without an id or embedding are skipped. Times are frame indexes times the step:
  // frames 10 to 70 at chunk offset 5.0 give 5.16875 s to 6.18125 s.
  const auto emit = [&](size_t s, size_t a, size_t b) {
    if (s >= speakerIds.size() || speakerIds[s].empty() || s >= embeddings.size()) return;
    const double startTime = slidingWindow.start + static_cast<double>(a) * slidingWindow.step;
    const double endTime = slidingWindow.start + static_cast<double>(b) * slidingWindow.step;
    // Segments shorter than the minimum speech duration are dropped.
    if (config_.minSpeechDuration > static_cast<float>(endTime - startTime)) return;
    const auto& embedding = embeddings[s];
    float squares = 0;
    for (float v : embedding) squares += v * v;
    const float activity = s < speakerActivities.size() ? speakerActivities[s] : 0.0f;
    // Quality is the speaker's chunk-wide activity divided by the segment's frame count, times the
    // embedding norm over 10 capped at 1. Activity 60 over 60 frames with norm 5 gives 1 × 0.5 =
    // 0.5.
    const float quality =
        (activity / static_cast<float>(b - a)) * std::min(std::sqrt(squares) / 10.0f, 1.0f);
    out.emplace_back(speakerIds[s], embedding, static_cast<float>(startTime), static_cast<float>(endTime), quality);
  };

  for (size_t s = 0; s < speakers; ++s) {
    const float activity = s < speakerActivities.size() ? speakerActivities[s] : 0.0f;
    // A speaker whose activity equals the minimum passes here, but its id is empty, so emit drops
    // its runs.
    if (activity < config_.minActiveFramesCount) continue;
    bool open = false;
    size_t startFrame = 0;
    for (size_t f = 0; f < frameCount; ++f) {
      bool overlapped = false;
      for (size_t other = 0; other < frames[f].size(); ++other) {
        if (other != s && frames[f][other] > kSegmentThreshold) overlapped = true;
      }
      const float threshold = overlapped ? kOverlappedSegmentThreshold : kSegmentThreshold;
      const float v = valueAt(frames[f], s);
      // A run opens when the value exceeds this frame's threshold and closes at the first frame at
      // or below it, so the threshold can change mid-run as overlap comes and goes.
      if (v > threshold && !open) {
        open = true;
        startFrame = f;
      } else if (v <= threshold && open) {
        open = false;
        emit(s, startFrame, f);
      }
    }
    // A run still open at the last frame ends at frameCount.
    if (open) emit(s, startFrame, frameCount);
  }
  // The stable sort keeps speaker order for segments with equal starts.
  std::stable_sort(out.begin(), out.end(), [](const TimedSpeakerSegment& x, const TimedSpeakerSegment& y) {
    return x.startTimeSeconds() < y.startTimeSeconds();
  });
  return out;
}

}  // namespace sonavek
