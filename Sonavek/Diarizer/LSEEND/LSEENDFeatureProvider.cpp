/*
 * Samples go into an audio queue, resampled when a rate is given, and its complete windows become
 * mel frames that are scaled to base 10, have a running per-band mean removed and go into a
 * feature queue. emitNextChunk pops one feature window per call and writes it, with a slice of the
 * decoder mask, into the one LSEENDInput the provider owns, so each call overwrites the last
 * chunk's input. Snapshot and rollback copy both queues, the mean and the mask position. Every
 * public method takes lock_, and processAudioLocked expects it held.
 */
#include "Sonavek/Diarizer/LSEEND/LSEENDFeatureProvider.hpp"

#include "Sonavek/Diarizer/LSEEND/LSEENDError.hpp"
#include "Sonavek/Shared/Audio/AudioConverter.hpp"
#include "Sonavek/Shared/Audio/AudioMelSpectrogram.hpp"

#include <algorithm>
#include <cstring>

namespace sonavek {

namespace {
// Used by the first member initializer, so bad metadata throws before the spectrogram, converter
// or tensors exist.
const LSEENDMetadata& lseendCheckedFrontEnd(const LSEENDMetadata& m) {
  m.validateForFrontEnd();
  return m;
}

// The three frame counts add up to melFrames(): chunkSize 10, subsampling 5 and contextSize 7 give
// 50 + 7 + 3 = 60 = 9·5 + 14 + 1. Validation keeps the third count at or above zero.
StreamingChunkQueue lseendMelQueue(const LSEENDMetadata& m) {
  return StreamingChunkQueue(m.chunkSize * m.subsampling, m.contextSize, m.contextSize - m.subsampling + 1, m.nMels);
}

// The counts sum to (chunkSize·subsampling − 1)·hopLength + nFFT, the span of one chunk of mel
// frames: hop 160, nFFT 512, chunkSize 10 and subsampling 5 give 8000 + 256 + 96 = 8352 = 49·160 +
// 512.
StreamingChunkQueue lseendAudioQueue(const LSEENDMetadata& m) {
  const int64_t half = m.nFFT() / 2;
  return StreamingChunkQueue(m.chunkSize * m.subsampling * m.hopLength, half, half - m.hopLength, 1);
}

std::string lseendSizeMismatch(size_t given, int64_t expected) {
  return "Input size mismatch: new=" + std::to_string(given) + " expected=" + std::to_string(expected);
}
}  // namespace

// flushSampleCount_ is hopLength·(contextSize + convDelay·subsampling) + nFFT/2 samples, e.g.
// 160·(7 + 10) + 256 = 2976.
LSEENDFeatureProvider::LSEENDFeatureProvider(const LSEENDMetadata& metadata, std::optional<Snapshot> restoringFrom)
    : metadata_(lseendCheckedFrontEnd(metadata)),
      melSpectrogram_(std::make_unique<AudioMelSpectrogram>(
          static_cast<int>(metadata.sampleRate), static_cast<int>(metadata.nMels), static_cast<int>(metadata.nFFT()),
          static_cast<int>(metadata.hopLength), static_cast<int>(metadata.winLength), 0.0f, 1, 1e-10f,
          AudioMelSpectrogram::LogFloorMode::clamped, true)),
      converter_(std::make_unique<AudioConverter>(static_cast<double>(metadata.sampleRate))),
      melQueue_(restoringFrom ? restoringFrom->melQueue : lseendMelQueue(metadata)),
      audioQueue_(restoringFrom ? restoringFrom->audioQueue : lseendAudioQueue(metadata)),
      cmnMean_(restoringFrom ? restoringFrom->cmnMean : std::vector<float>(static_cast<size_t>(metadata.nMels), 0.0f)),
      cmnCount_(restoringFrom ? restoringFrom->cmnCount : 0),
      decoderMaskEnd_(restoringFrom ? restoringFrom->decoderMaskEnd : 0),
      flushSampleCount_(metadata.hopLength * (metadata.contextSize + metadata.convDelay * metadata.subsampling) +
                        metadata.nFFT() / 2),
      chunkFrames_(metadata.chunkSize),
      nMels_(metadata.nMels) {
  input_ = std::make_unique<LSEENDInput>(metadata, restoringFrom ? std::optional<LSEENDState>(restoringFrom->state)
                                                                 : std::nullopt);
  // convDelay zeros then chunkSize ones; emitNextChunk slides a chunkSize window along it, so the
  // zeros reach only the first chunks after a start or reset.
  decoderMask_.assign(static_cast<size_t>(metadata.convDelay), 0.0f);
  decoderMask_.insert(decoderMask_.end(), static_cast<size_t>(metadata.chunkSize), 1.0f);
}

LSEENDFeatureProvider::~LSEENDFeatureProvider() = default;

void LSEENDFeatureProvider::processAudioLocked() {
  const auto window = audioQueue_.popAllChunks();
  if (!window) return;
  const auto mel = melSpectrogram_->computeFlatTransposed(*window, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded,
                                                          std::nullopt);
  const size_t bands = static_cast<size_t>(nMels_);
  // Only melLength frames are copied, not the whole buffer the spectrogram returns.
  std::vector<float> frames(mel.mel.begin(), mel.mel.begin() + static_cast<ptrdiff_t>(mel.melLength) * nMels_);
  for (size_t f = 0; f < static_cast<size_t>(mel.melLength); ++f) {
    float* frame = frames.data() + f * bands;
    // Incremental mean over every frame since reset, this one included: values 2 then 4 in a band
    // give mean 2 and output 0, then mean 3 and output 1, so the first frame after a reset becomes
    // zeros.
    ++cmnCount_;
    const float inv = 1.0f / static_cast<float>(cmnCount_);
    for (size_t b = 0; b < bands; ++b) {
      // log10Scale is log10(e), turning natural-log values into base 10.
      const float v = frame[b] * log10Scale;
      cmnMean_[b] += (v - cmnMean_[b]) * inv;
      frame[b] = v - cmnMean_[b];
    }
  }
  melQueue_.append(frames);
}

void LSEENDFeatureProvider::enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate,
                                         bool eagerPreprocessing) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!sampleRate) {
    audioQueue_.append(samples);
  } else {
    const auto converted = converter_->resample(samples, *sampleRate);
    audioQueue_.append(converted);
  }
  // Without eagerPreprocessing the samples wait until the next emitNextChunk or a flushing drain
  // computes their features.
  if (eagerPreprocessing) processAudioLocked();
}

int64_t LSEENDFeatureProvider::enqueueAudioFile(const std::filesystem::path& url) {
  // Decoding and resampling run before the lock is taken; the count returned is of resampled
  // samples.
  const auto samples = converter_->resampleAudioFile(url);
  std::lock_guard<std::mutex> guard(lock_);
  audioQueue_.append(samples);
  processAudioLocked();
  return static_cast<int64_t>(samples.size());
}

LSEENDInput* LSEENDFeatureProvider::emitNextChunk() {
  std::lock_guard<std::mutex> guard(lock_);
  // Pending audio is converted first, so samples enqueued without eager preprocessing count toward
  // this chunk.
  processAudioLocked();
  const auto window = melQueue_.popNextChunk();
  if (!window) return nullptr;
  const int64_t maskCount = static_cast<int64_t>(decoderMask_.size());
  // With convDelay 2 and chunkSize 10 the first call takes mask[0,10), two zeros and warmup 2, and
  // every later call mask[2,12), all ones and warmup 0.
  const int64_t end = std::min(maskCount, decoderMaskEnd_ + chunkFrames_);
  decoderMaskEnd_ = end;
  const int64_t start = end - chunkFrames_;
  const int64_t warmup = std::min(chunkFrames_, maskCount - end);
  auto& mask = input_->decoderMask();
  if (chunkFrames_ != mask.count()) throw LSEENDError::invalidInputSize(lseendSizeMismatch(size_t(chunkFrames_), mask.count()));
  mask.assign(decoderMask_.data() + start, static_cast<size_t>(chunkFrames_));
  auto& features = input_->melFeatures();
  if (static_cast<int64_t>(window->size()) != features.count())
    throw LSEENDError::invalidInputSize(lseendSizeMismatch(window->size(), features.count()));
  features.assign(window->data(), window->size());
  input_->warmupFrames = warmup;
  // The pointer stays owned by the provider and the next call overwrites its tensors.
  return input_.get();
}

void LSEENDFeatureProvider::drainRightContextWithSilence(bool flush) {
  std::lock_guard<std::mutex> guard(lock_);
  // The flush alone can leave the stream's last output frames in a feature
  // chunk that never fills (its right context missing): one chunk's worth
  // more of silence lets that chunk out.
  const int64_t lastChunk = (metadata_.chunkSize * metadata_.subsampling - 1) * metadata_.hopLength;
  audioQueue_.append(0.0f, flushSampleCount_ + lastChunk);
  const int64_t chunk = audioQueue_.chunkFloats;
  // r is the unread audio past the context modulo the step; step 8000 with 20100 unread gives r
  // 4100 and 3900 more zeros, while r 0 appends nothing.
  const int64_t r = std::max<int64_t>(0, audioQueue_.count() - audioQueue_.head - audioQueue_.contextFloats) % chunk;
  audioQueue_.append(0.0f, (chunk - r) % chunk);
  if (flush) processAudioLocked();
}

LSEENDFeatureProvider::Snapshot LSEENDFeatureProvider::takeSnapshot() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Only the state needs an explicit deep copy; the rest are value copies.
  return Snapshot{input_->state().copy(), melQueue_, audioQueue_, cmnMean_, cmnCount_, decoderMaskEnd_};
}

void LSEENDFeatureProvider::rollback(const Snapshot& snapshot, bool keepingState) {
  // The snapshot keeps its own tensors, so it stays valid for a later
  // rollback: the input gets a copy of them.
  std::optional<LSEENDState> state;
  // The copy is made before the lock is taken; with keepingState the input keeps the state the
  // model last wrote.
  if (!keepingState) state = snapshot.state.copy();
  std::lock_guard<std::mutex> guard(lock_);
  // setState also re-binds the model's output buffers to these tensors.
  if (state) input_->setState(std::move(*state));
  melQueue_ = snapshot.melQueue;
  audioQueue_ = snapshot.audioQueue;
  cmnMean_ = snapshot.cmnMean;
  cmnCount_ = snapshot.cmnCount;
  decoderMaskEnd_ = snapshot.decoderMaskEnd;
}

void LSEENDFeatureProvider::reset() {
  std::lock_guard<std::mutex> guard(lock_);
  // Zeroed in place, keeping its nMels length; decoderMask_ is untouched, and mask position 0
  // makes the next chunks warm up again.
  std::fill(cmnMean_.begin(), cmnMean_.end(), 0.0f);
  cmnCount_ = 0;
  decoderMaskEnd_ = 0;
  melQueue_.reset();
  audioQueue_.reset();
  input_->resetState();
}

int64_t LSEENDFeatureProvider::readyChunks() const {
  std::lock_guard<std::mutex> guard(lock_);
  return melQueue_.readyChunks();
}

int64_t LSEENDFeatureProvider::queuedFeatureFrames() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Guards the division below.
  if (melQueue_.stride <= 0) return 0;
  return std::max<int64_t>(0, (melQueue_.unreadFloats() - melQueue_.leftContextFloats) / melQueue_.stride);
}

std::vector<float> LSEENDFeatureProvider::cmnMean() const {
  std::lock_guard<std::mutex> guard(lock_);
  return cmnMean_;
}
int64_t LSEENDFeatureProvider::cmnCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return cmnCount_;
}
int64_t LSEENDFeatureProvider::decoderMaskEnd() const {
  std::lock_guard<std::mutex> guard(lock_);
  return decoderMaskEnd_;
}
// Returns a copy taken under the lock, so it does not follow later changes.
StreamingChunkQueue LSEENDFeatureProvider::audioQueue() const {
  std::lock_guard<std::mutex> guard(lock_);
  return audioQueue_;
}
StreamingChunkQueue LSEENDFeatureProvider::melQueue() const {
  std::lock_guard<std::mutex> guard(lock_);
  return melQueue_;
}

}  // namespace sonavek
