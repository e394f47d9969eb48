/*
 * Streaming Sortformer diarizer. Audio is pre-emphasised as it arrives, turned incrementally into
 * mel frames in featureBuffer_ and cut into chunks with left and right context. Each chunk runs
 * through the main model together with the speaker cache and FIFO held in state_. The state
 * updater then advances those memories and returns confirmed and tentative predictions, which
 * commitLocked adds to the shared timeline. Public methods take lock_, and the Locked helpers
 * assume it is held; finalizeSession pads the end, flushes the last chunks and tentative tail, and
 * closes the timeline once per session.
 */
#include "Sonavek/Diarizer/Sortformer/SortformerDiarizer.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/NumberText.hpp"
#include "Sonavek/Diarizer/Sortformer/SortformerError.hpp"
#include "Sonavek/Shared/Audio/AudioConverter.hpp"
#include "Sonavek/Shared/Audio/AudioMelSpectrogram.hpp"

#include <algorithm>
#include <cmath>

namespace sonavek {

namespace {
// Pre-emphasis computes y[n] = x[n] − 0.97 · x[n − 1], carried across calls through
// lastAudioSample_.
constexpr float sortformerPreemphasis = 0.97f;
// Each frame is handed to the front end as a 512-sample span around the frame's position.
constexpr int64_t sortformerFftSize = 512;

// Counts whole frames in a flat buffer; a zero or negative perFrame gives 0.
int64_t framesOf(size_t values, int64_t perFrame) {
  return perFrame > 0 ? static_cast<int64_t>(values) / perFrame : 0;
}
}  // namespace

SortformerDiarizer::SortformerDiarizer(SortformerConfig config, DiarizerTimelineConfig timelineConfig)
    : timeline_(std::make_shared<DiarizerTimeline>(timelineConfig)),
      state_(config),
      config_(std::move(config)),
      logger_("SortformerDiarizerPipeline"),
      stateUpdater_(config_),
      // Pre-emphasis is applied as samples arrive (so that the recording's
      // zero-padded end stays zero, as in a whole-recording front end); the
      // front end itself only windows frames laid out for it.
      melSpectrogram_(std::make_unique<AudioMelSpectrogram>(16000, 128, 512, 160, 400, 0.0f, 1, std::ldexp(1.0f, -24),
                                                            AudioMelSpectrogram::LogFloorMode::additive, false)) {
  // Starts with empty buffers and a timeline without speakers.
  resetBuffersLocked(false);
}

SortformerDiarizer::~SortformerDiarizer() = default;

// Models ---------------------------------------------------------------------

void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath,
                                    std::optional<platform::ml::ComputeUnits> computeUnits) {
  logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
  // Loads outside the lock, so reads are not blocked during a slow load or compilation.
  auto models = SortformerModels::load(config_, mainModelPath, computeUnits);
  // Only logs: a model with mismatching sizes is still installed.
  logMismatch(models);
  const double seconds = models.compilationDuration();
  {
    std::lock_guard<std::mutex> guard(lock_);
    installLocked(std::move(models));
  }
  logger_.info("Sortformer initialized in " + platform::numtext::fixed(seconds, 2) + "s");
}

void SortformerDiarizer::initialize(SortformerModels models) {
  logMismatch(models);
  std::lock_guard<std::mutex> guard(lock_);
  installLocked(std::move(models));
  logger_.info("Sortformer initialized with pre-loaded models");
}

void SortformerDiarizer::installLocked(SortformerModels models) {
  // Installing resets the streaming state and buffers and drops the timeline's speakers, so any
  // earlier session is lost.
  models_.emplace(std::move(models));
  state_ = SortformerStreamingState(config_);
  resetBuffersLocked(false);
}

void SortformerDiarizer::logMismatch(const SortformerModels& models) const {
  const auto embedded = models.embeddedConfig();
  // Models without an embedded configuration are not checked.
  if (!embedded) return;
  const auto& c = config_;
  // Only these five sizes are compared; precision and thresholds are not.
  if (embedded->chunkLen == c.chunkLen && embedded->chunkLeftContext == c.chunkLeftContext &&
      embedded->chunkRightContext == c.chunkRightContext && embedded->fifoLen == c.fifoLen &&
      embedded->spkcacheLen == c.spkcacheLen)
    return;
  auto sizes = [](int64_t chunk, int64_t left, int64_t right, int64_t fifo, int64_t cache) {
    return "(chunkLen=" + std::to_string(chunk) + ", leftCtx=" + std::to_string(left) +
           ", rightCtx=" + std::to_string(right) + ", fifoLen=" + std::to_string(fifo) +
           ", spkcacheLen=" + std::to_string(cache) + ")";
  };
  logger_.error(
      "Sortformer config mismatch \u2014 diarizer config does not match the loaded model. This produces incorrect and "
      "much slower diarization (issue #726). diarizer" +
      sizes(c.chunkLen, c.chunkLeftContext, c.chunkRightContext, c.fifoLen, c.spkcacheLen) + " vs model" +
      sizes(embedded->chunkLen, embedded->chunkLeftContext, embedded->chunkRightContext, embedded->fifoLen,
            embedded->spkcacheLen) +
      ". Construct SortformerDiarizer with the SortformerConfig matching the model variant.");
}

// Reads ----------------------------------------------------------------------

SortformerStreamingState SortformerDiarizer::state() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Returns a copy taken under the lock.
  return state_;
}

bool SortformerDiarizer::isAvailable() const {
  std::lock_guard<std::mutex> guard(lock_);
  return models_.has_value();
}

int64_t SortformerDiarizer::numFramesProcessed() const {
  std::lock_guard<std::mutex> guard(lock_);
  return numFramesProcessed_;
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::timeline() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Returns the shared timeline itself, so callers see its later changes.
  return timeline_;
}

std::vector<float> SortformerDiarizer::bufferedFeatures() const {
  std::lock_guard<std::mutex> guard(lock_);
  return featureBuffer_;
}

// Buffers and features -------------------------------------------------------

void SortformerDiarizer::clearBuffersLocked() {
  // Clears samples, features and counters only; the timeline, finalized_ and state_ are untouched.
  emphasised_.clear();
  emphasisedStart_ = 0;
  lastAudioSample_ = 0;
  nextMelFrame_ = 0;
  featureBuffer_.clear();
  startFeat_ = 0;
  diarizerChunkIndex_ = 0;
  numFramesProcessed_ = 0;
  realSamplesReceived_ = 0;
}

void SortformerDiarizer::resetBuffersLocked(bool keepingSpeakers) {
  clearBuffersLocked();
  // Lets finalizeSession run again for the new session.
  finalized_ = false;
  timeline_->reset(keepingSpeakers);
  // Reserves room for one full chunk plus one core, for example (112 + 48) × 128 = 20480 floats
  // with the fastV2_1 numbers.
  featureBuffer_.reserve(static_cast<size_t>(std::max<int64_t>(0, (config_.chunkMelFrames() + config_.coreFrames()) *
                                                                      config_.melFeatures)));
}

std::vector<float> SortformerDiarizer::normalizeSamples(std::span<const float> samples,
                                                        std::optional<double> sourceSampleRate) const {
  const auto target = static_cast<double>(config_.sampleRate);
  // A missing rate means the samples are taken as already at the target rate and copied unchanged.
  if (!sourceSampleRate || *sourceSampleRate == target || samples.empty())
    return std::vector<float>(samples.begin(), samples.end());
  AudioConverter converter(target);
  return converter.resample(samples, *sourceSampleRate);
}

void SortformerDiarizer::appendAudioLocked(std::span<const float> samples) {
  emphasised_.reserve(emphasised_.size() + samples.size());
  for (float x : samples) {
    // After a clear, lastAudioSample_ is 0, so the first sample passes through unchanged.
    emphasised_.push_back(x - sortformerPreemphasis * lastAudioSample_);
    lastAudioSample_ = x;
  }
  realSamplesReceived_ += static_cast<int64_t>(samples.size());
  // Only frames whose windows have fully arrived are produced here; the recording's end is
  // produced by finalizeSession or enrolment.
  prepareFeaturesLocked(false);
}

void SortformerDiarizer::prepareFeaturesLocked(bool atEnd) {
  const int64_t hop = config_.melStride;
  const int64_t window = config_.melWindow;
  const int64_t half = sortformerFftSize / 2;
  const int64_t received = realSamplesReceived_;
  // Frame i windows samples [i·hop − window/2, i·hop + window/2). While
  // streaming, only frames whose window has fully arrived; at the end, every
  // frame of the centre-padded recording.
  int64_t frames = 0;
  if (atEnd) {
    // Adds half the FFT size of padding on each side. With 1000 samples, (1000 + 512 − 400) / 160
    // + 1 = 7 frames.
    if (received > 0) frames = (received + 2 * half - window) / hop + 1;
  } else if (received >= window / 2) {
    // Frame i needs i·hop + window/2 ≤ received. With 1000 samples, (1000 − 200) / 160 + 1 = 6
    // frames, the last one ending at sample 1000.
    frames = (received - window / 2) / hop + 1;
  }
  // Returns early when nothing is new since the last call or there are too few samples for a first
  // frame.
  if (frames <= nextMelFrame_) return;

  // The frames' nFFT-sample spans, laid out for the front end (pre-padded):
  // zeros before the recording and past the samples received.
  const int64_t first = nextMelFrame_ * hop - half;
  // Covers the first new frame's span start through the last one's end; frames 0 to 5 give first =
  // −256 and length 5 · 160 + 512 = 1312.
  const int64_t length = (frames - nextMelFrame_ - 1) * hop + sortformerFftSize;
  std::vector<float> spans(static_cast<size_t>(length), 0.0f);
  const int64_t held = static_cast<int64_t>(emphasised_.size());
  // Positions before the recording (at < 0) or not yet received (at ≥ held) stay zero; the loop
  // starts at the first held sample.
  for (int64_t k = std::max<int64_t>(0, emphasisedStart_ - first); k < length; ++k) {
    const int64_t at = first + k - emphasisedStart_;
    if (at >= held) break;
    if (at >= 0) spans[static_cast<size_t>(k)] = emphasised_[static_cast<size_t>(at)];
  }
  const auto mel =
      melSpectrogram_->computeFlatTransposed(spans, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded, std::nullopt);
  // Appends melLength frames of melFeatures values each; nextMelFrame_ advances by the count the
  // front end returned.
  featureBuffer_.insert(featureBuffer_.end(), mel.mel.begin(),
                        mel.mel.begin() + static_cast<ptrdiff_t>(mel.melLength) * config_.melFeatures);
  nextMelFrame_ += mel.melLength;

  // Keep only what the next frame's window reaches.
  const int64_t keepFrom = nextMelFrame_ * hop - window / 2;
  // Samples before the next frame's window start are dropped. After 6 frames keepFrom = 6 · 160 −
  // 200 = 760, so of 1000 held samples starting at 0, 240 remain and emphasisedStart_ becomes 760.
  const int64_t drop = std::min(held, keepFrom - emphasisedStart_);
  if (drop > 0) {
    emphasised_.erase(emphasised_.begin(), emphasised_.begin() + static_cast<ptrdiff_t>(drop));
    emphasisedStart_ += drop;
  }
}

// Cuts the next chunk from featureBuffer_ as up to lc left-context frames, the core and rc
// right-context frames, all in mel frames.
std::optional<SortformerDiarizer::TakenChunk> SortformerDiarizer::takeChunkLocked() {
  const int64_t core = config_.coreFrames();
  const int64_t lc = config_.chunkLeftContext * config_.subsamplingFactor;
  const int64_t rc = config_.chunkRightContext * config_.subsamplingFactor;
  const int64_t perFrame = config_.melFeatures;
  const int64_t held = framesOf(featureBuffer_.size(), perFrame);
  const int64_t end = std::min(held, startFeat_ + core);
  // A chunk needs its full right context. With rc > 0 this also forces end = startFeat_ + core, so
  // only a zero right context admits a shorter core.
  if (startFeat_ >= end || held < end + rc) return std::nullopt;
  // The first chunk has no left context; later ones use up to lc frames.
  const int64_t used = std::min(startFeat_, lc);
  TakenChunk chunk;
  chunk.features.assign(featureBuffer_.begin() + (startFeat_ - used) * perFrame,
                        featureBuffer_.begin() + (end + rc) * perFrame);
  // Example with fastV2_1 (core 48, lc 8, rc 56): the first chunk needs 104 frames and has length
  // 104; the next one covers frames 0 to 111 of the trimmed buffer, length 112.
  chunk.length = end + rc - (startFeat_ - used);
  startFeat_ = end;
  // Keeps the last lc core frames as the next chunk's left context and rebases startFeat_; after
  // the first chunk, 40 frames are erased and startFeat_ becomes 8.
  if (end - lc >= 1) {
    featureBuffer_.erase(featureBuffer_.begin(), featureBuffer_.begin() + (end - lc) * perFrame);
    startFeat_ -= end - lc;
  }
  return chunk;
}

// Streaming ------------------------------------------------------------------

void SortformerDiarizer::runChunksLocked(Gathered& gathered, std::stop_token stop) {
  if (!models_) throw SortformerError::notInitialized();
  while (true) {
    if (stop.stop_requested()) throw platform::CancellationError();
    auto chunk = takeChunkLocked();
    if (!chunk) break;
    auto output = models_->runMainModel(chunk->features, chunk->length, state_.spkcache, state_.spkcacheLength,
                                        state_.fifo, state_.fifoLength, config_);
    // Trims embeddings to the chunk's valid output frames.
    output.chunkEmbeddings.resize(std::min(
        output.chunkEmbeddings.size(),
        static_cast<size_t>(std::max<int64_t>(0, config_.preEncoderDims * output.chunkLength))));
    // Context is given in output frames; the first chunk of a session has none on the left.
    const int64_t left = diarizerChunkIndex_ < 1 ? 0 : config_.chunkLeftContext;
    const auto result =
        stateUpdater_.streamingUpdate(state_, output.chunkEmbeddings, output.predictions, left, config_.chunkRightContext);
    gathered.finalized.insert(gathered.finalized.end(), result.confirmed.begin(), result.confirmed.end());
    // Each chunk's tentative predictions replace the previous ones.
    gathered.tentative = result.tentative;
    // Marks that at least one chunk ran, even if it confirmed nothing.
    gathered.any = true;
    ++diarizerChunkIndex_;
  }
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::commitLocked(const Gathered& gathered) {
  // Tentative predictions alone are not committed; they are passed again with the next commit.
  if (gathered.finalized.empty()) return std::nullopt;
  const int64_t finalizedFrames = framesOf(gathered.finalized.size(), config_.numSpeakers);
  // The chunk starts at the frames committed so far. Only finalized frames advance that count,
  // since tentative ones come again with later chunks.
  DiarizerChunkResult chunk(numFramesProcessed_, gathered.finalized, finalizedFrames, gathered.tentative,
                            framesOf(gathered.tentative.size(), config_.numSpeakers));
  numFramesProcessed_ += finalizedFrames;
  return timeline_->addChunk(chunk);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::processLocked(std::stop_token stop) {
  Gathered gathered;
  try {
    runChunksLocked(gathered, stop);
  } catch (...) {
    // The chunks run so far have moved the memories on: their predictions
    // belong to the timeline, or later frames would land at wrong indices.
    try {
      // Errors from this commit are swallowed so that the original error propagates.
      commitLocked(gathered);
    } catch (...) {
    }
    throw;
  }
  return commitLocked(gathered);
}

void SortformerDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
  // Empty input returns before taking the lock.
  if (samples.empty()) return;
  const auto normalized = normalizeSamples(samples, sourceSampleRate);
  std::lock_guard<std::mutex> guard(lock_);
  appendAudioLocked(normalized);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::stop_token stop) {
  std::lock_guard<std::mutex> guard(lock_);
  return processLocked(stop);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::span<const float> samples,
                                                                   std::optional<double> sourceSampleRate,
                                                                   std::stop_token stop) {
  const auto normalized = normalizeSamples(samples, sourceSampleRate);
  std::lock_guard<std::mutex> guard(lock_);
  appendAudioLocked(normalized);
  return processLocked(stop);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeSession(std::stop_token stop) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!models_) throw SortformerError::notInitialized();
  // A second call before a reset does nothing.
  if (finalized_) return std::nullopt;
  // Pads the recording's end so its last frames are produced.
  prepareFeaturesLocked(true);
  Gathered gathered;
  try {
    runChunksLocked(gathered, stop);
  } catch (...) {
    try {
      commitLocked(gathered);
    } catch (...) {
    }
    throw;
  }
  std::vector<float> all = gathered.finalized;
  // numFramesProcessed_ counts both the confirmed frames and the tentative tail below.
  numFramesProcessed_ += framesOf(gathered.finalized.size(), config_.numSpeakers);
  // If no chunk ran now, the tentative tail from the last streamed commit is taken from the
  // timeline.
  const std::vector<float> tentative = gathered.any ? gathered.tentative : timeline_->tentativePredictions();
  all.insert(all.end(), tentative.begin(), tentative.end());
  numFramesProcessed_ += framesOf(tentative.size(), config_.numSpeakers);
  std::optional<DiarizerTimelineUpdate> update;
  // Confirmed and tentative frames are all added as final predictions.
  if (!all.empty()) update = timeline_->addPredictions(all, {});
  timeline_->finalize();
  finalized_ = true;
  return update;
}

void SortformerDiarizer::reset() {
  std::lock_guard<std::mutex> guard(lock_);
  state_ = SortformerStreamingState(config_);
  // Also drops the timeline's speakers, enrolled ones included.
  resetBuffersLocked(false);
  logger_.debug("Sortformer state reset");
}

void SortformerDiarizer::cleanup() {
  std::lock_guard<std::mutex> guard(lock_);
  // Later processing throws notInitialized until initialize is called again.
  models_.reset();
  state_.cleanup();
  resetBuffersLocked(false);
  logger_.info("Sortformer resources cleaned up");
}

}  // namespace sonavek
