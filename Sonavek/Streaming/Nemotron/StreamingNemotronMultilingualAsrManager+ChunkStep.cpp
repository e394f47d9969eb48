/*
 * Runs one audio chunk of the multilingual streaming recogniser: an RMS voice gate with a
 * hangover, log-mel with the previous chunk's last mel frames in front, the cache-carrying
 * encoder, and a greedy RNN-T decode through whichever decoder and joint models are loaded, either
 * frame by frame or through a speculative batched-blank search. Gate settings are read from the
 * environment once and kept process-wide under a static mutex. `processChunk` works on locals,
 * starts a thread that encodes the next chunk while this one decodes, and commits caches, decoder
 * state and tokens only once the whole chunk has succeeded, restoring a stateful encoder's state
 * on failure. The array routines read inputs of any float or int32 type through their strides and
 * write dense float32.
 */
#include "Sonavek/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/Streaming/Nemotron/NemotronMultilingualTokenizer.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/Text/Text.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

namespace sonavek {

using platform::ml::ArrayDataType;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::Model;
using platform::ml::MultiArray;
using platform::ml::PredictionOptions;

namespace {

using NmcClock = std::chrono::steady_clock;

// Elapsed nanoseconds since `start`; feeds the `prepNanos_`, `encNanos_` and `decNanos_` counters.
uint64_t nmcNanosSince(NmcClock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(NmcClock::now() - start).count());
}

/// One element of any float or integer array, through its strides.
float nmcAt(const MultiArray& a, int64_t offset) {
  // `offset` counts elements, not bytes, as `nmcOffset` or `offsetOf` give it; a data type outside
  // these four cases reads as 0.
  switch (a.dataType()) {
    case ArrayDataType::float32: return a.data<float>()[offset];
    case ArrayDataType::float16: return static_cast<float>(a.data<_Float16>()[offset]);
    case ArrayDataType::float64: return static_cast<float>(a.data<double>()[offset]);
    case ArrayDataType::int32: return static_cast<float>(a.data<int32_t>()[offset]);
  }
  return 0.0f;
}

// Element offset through the first three strides; callers always pass `i0` = 0. Example: a dense
// [1, 128, 10] array has strides [1280, 10, 1], so (0, 3, 4) gives 34.
int64_t nmcOffset(const MultiArray& a, int64_t i0, int64_t i1, int64_t i2) {
  const auto& s = a.strides();
  return i0 * s[0] + i1 * s[1] + i2 * s[2];
}

// Only whether the variable is set counts; its value is never looked at.
bool nmcPresent(const std::optional<std::string>& v) { return v.has_value(); }

/// A 32-bit integer array of the shape holding `value` in every element.
MultiArray nmcIntArray(platform::ml::Shape shape, int64_t value) {
  MultiArray a(std::move(shape), ArrayDataType::int32);
  // `fill` takes a double, so the integer is widened and the array type turns it back into int32.
  a.fill(static_cast<double>(value));
  return a;
}

// Callers treat an empty result as a failed prediction and throw or give up.
std::optional<MultiArray> nmcOutput(const DictionaryFeatureProvider& out, const std::string& name) {
  return out.multiArray(name);
}

// Strict float parse: null, empty, a leading space, trailing characters or an out-of-range value
// all give `ok` false and 0. Example: "0.02" parses; "0.02x" and " 0.02" do not, where plain
// `strtof` would take the space.
float nmcFloatOr(const char* text, bool& ok) {
  ok = false;
  if (!text || !*text || std::isspace(static_cast<unsigned char>(*text))) return 0;
  errno = 0;
  char* end = nullptr;
  const float v = std::strtof(text, &end);
  if (end == text || *end != '\0' || errno == ERANGE) return 0;
  ok = true;
  return v;
}

}  // namespace

// MARK: Settings

NemotronVoiceGateSettings NemotronVoiceGateSettings::fromEnvironment() {
  // Starts from the struct's own defaults; each variable below replaces one field only when it
  // passes its checks.
  NemotronVoiceGateSettings s;
  if (const auto t = platform::env::get("SONAVEK_VAD_RMS_THRESHOLD")) {
    bool ok = false;
    const float v = nmcFloatOr(t->c_str(), ok);
    // The threshold is kept only inside the open range (0, 1); any other value leaves the default.
    if (ok && v > 0.0f && v < 1.0f) s.rmsThreshold = v;
  }
  if (const auto h = platform::env::get("SONAVEK_VAD_HANGOVER_CHUNKS")) {
    const std::string& text = *h;
    // Accepts an optional sign then digits only: "+5" gives 5, "5s" is refused, and "-3" passes
    // the digit check but fails `v >= 1`. An overflow sets ERANGE and is refused.
    size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    bool digits = i < text.size();
    for (size_t j = i; j < text.size(); ++j) digits = digits && text[j] >= '0' && text[j] <= '9';
    if (digits) {
      errno = 0;
      const long long v = std::strtoll(text.c_str(), nullptr, 10);
      if (errno != ERANGE && v >= 1) s.hangoverChunks = static_cast<int64_t>(v);
    }
  }
  return s;
}

namespace {
// Function-local statics, built on first use, shared by every manager in the process.
std::mutex& nmcGateMutex() {
  static std::mutex m;
  return m;
}
std::optional<NemotronVoiceGateSettings>& nmcGate() {
  static std::optional<NemotronVoiceGateSettings> g;
  return g;
}
}  // namespace

NemotronVoiceGateSettings StreamingNemotronMultilingualAsrManager::voiceGateSettings() {
  std::lock_guard lock(nmcGateMutex());
  // The environment is read on the first call only; later changes are not seen until
  // `reloadVoiceGateSettingsForTesting` clears the cache.
  if (!nmcGate()) nmcGate() = NemotronVoiceGateSettings::fromEnvironment();
  return *nmcGate();
}

void StreamingNemotronMultilingualAsrManager::reloadVoiceGateSettingsForTesting() {
  std::lock_guard lock(nmcGateMutex());
  // Clears the cached settings so the next `voiceGateSettings` call reads the environment again.
  nmcGate().reset();
}

// On by default; only "0", "false" or "no", in any letter case, turn it off. Read again on every
// chunk, unlike the gate settings.
bool StreamingNemotronMultilingualAsrManager::smartSpeculativeEnabled() {
  const auto v = platform::env::get("SONAVEK_ENABLE_SMART_SPECULATIVE");
  if (!v) return true;
  const std::string lower = platform::text::lowercased(*v);
  return !(lower == "0" || lower == "false" || lower == "no");
}

// MARK: Array routines

MultiArray StreamingNemotronMultilingualAsrManager::prependMelCachePure(const std::optional<MultiArray>& melCache,
                                                                       const MultiArray& chunkMel,
                                                                       int64_t totalMelFrames, int64_t melFeatures,
                                                                       int64_t preEncodeCache) {
  // Zero-filled first, so any frame that neither the cache nor the chunk writes stays 0.
  MultiArray out({1, melFeatures, totalMelFrames}, ArrayDataType::float32);
  out.fill(0);
  float* dst = out.data<float>();
  const auto& ds = out.strides();
  if (melCache) {
    // The cache fills frames 0..c−1, clipped to the output's frames and features.
    const int64_t c = std::min(melCache->shape()[2], totalMelFrames);
    const int64_t f = std::min(melCache->shape()[1], melFeatures);
    for (int64_t i = 0; i < f; ++i)
      for (int64_t j = 0; j < c; ++j) dst[i * ds[1] + j * ds[2]] = nmcAt(*melCache, nmcOffset(*melCache, 0, i, j));
  }
  const int64_t n = chunkMel.shape()[2];
  // Chunk frames go from `preEncodeCache` on, at most `totalMelFrames − preEncodeCache` of them,
  // and are written after the cache so the chunk wins on overlap. Example: totalMelFrames 20,
  // preEncodeCache 4, an 18-frame chunk: cache in 0..3, chunk frames 0..15 in 4..19, frames 16 and
  // 17 dropped. With no cache, frames 0..3 stay 0.
  const int64_t m = std::min(totalMelFrames - preEncodeCache, n);
  const int64_t f = std::min(chunkMel.shape()[1], melFeatures);
  for (int64_t i = 0; i < f; ++i)
    for (int64_t j = 0; j < m; ++j)
      dst[i * ds[1] + (preEncodeCache + j) * ds[2]] = nmcAt(chunkMel, nmcOffset(chunkMel, 0, i, j));
  return out;
}

MultiArray StreamingNemotronMultilingualAsrManager::extractMelCachePure(const MultiArray& chunkMel, int64_t melFeatures,
                                                                       int64_t preEncodeCache) {
  const int64_t n = chunkMel.shape()[2];
  // Keeps the last k = min(n, preEncodeCache) frames: with n = 18 and preEncodeCache = 4, chunk
  // frames 14..17 become the next cache. A chunk shorter than `preEncodeCache` gives a narrower
  // cache.
  const int64_t k = std::min(n, preEncodeCache);
  MultiArray out({1, melFeatures, k}, ArrayDataType::float32);
  float* dst = out.data<float>();
  const auto& ds = out.strides();
  const int64_t f = std::min(chunkMel.shape()[1], melFeatures);
  for (int64_t i = 0; i < f; ++i)
    for (int64_t j = 0; j < k; ++j) dst[i * ds[1] + j * ds[2]] = nmcAt(chunkMel, nmcOffset(chunkMel, 0, i, n - k + j));
  return out;
}

// Writes D floats densely from index 0 of `into`, so `into` must be contiguous with at least D
// elements; `encoderStepFor` checks this before reusing its buffer.
void StreamingNemotronMultilingualAsrManager::fillEncoderStep(MultiArray& into, const MultiArray& encoded, int64_t t) {
  const int64_t d = encoded.shape()[1];
  float* dst = into.data<float>();
  for (int64_t i = 0; i < d; ++i) dst[i] = nmcAt(encoded, nmcOffset(encoded, 0, i, t));
}

// The projected frames lie as [1, T, P], frame on axis 1, unlike `encoded` [1, D, T], hence the
// swapped indices.
void StreamingNemotronMultilingualAsrManager::fillEncoderProjStep(MultiArray& into, const MultiArray& encoderProj,
                                                                  int64_t t) {
  const int64_t p = encoderProj.shape()[2];
  float* dst = into.data<float>();
  for (int64_t i = 0; i < p; ++i) dst[i] = nmcAt(encoderProj, nmcOffset(encoderProj, 0, t, i));
}

MultiArray StreamingNemotronMultilingualAsrManager::extractEncoderStep(const MultiArray& encoded, int64_t t) {
  MultiArray out({1, encoded.shape()[1], 1}, ArrayDataType::float32);
  fillEncoderStep(out, encoded, t);
  return out;
}

MultiArray StreamingNemotronMultilingualAsrManager::extractEncoderProjStep(const MultiArray& encoderProj, int64_t t) {
  MultiArray out({1, 1, encoderProj.shape()[2]}, ArrayDataType::float32);
  fillEncoderProjStep(out, encoderProj, t);
  return out;
}

// Copies step 0 of axis 2 as [1, H, 1]; any rank but 3 throws.
MultiArray StreamingNemotronMultilingualAsrManager::sliceDecoderOutput(const MultiArray& output) {
  if (output.shape().size() != 3) throw ASRError::processingFailed("Decoder output has the wrong rank");
  MultiArray out({1, output.shape()[1], 1}, ArrayDataType::float32);
  float* dst = out.data<float>();
  for (int64_t i = 0; i < output.shape()[1]; ++i) dst[i] = nmcAt(output, nmcOffset(output, 0, i, 0));
  return out;
}

int64_t StreamingNemotronMultilingualAsrManager::findMaxIndex(const MultiArray& scores) {
  // Read through the element type and the strides: a backing or an output
  // need not be dense float32.
  const int64_t count = scores.count();
  // Returns 0 when `count` is 0 or every element is NaN; a tie keeps the lowest index because the
  // comparison is strict.
  int64_t best = 0;
  float maximum = -std::numeric_limits<float>::infinity();
  bool any = false;
  // Fast path for dense float32, reading the pointer directly; it gives the same result as the
  // general loop below, NaNs skipped alike.
  if (scores.dataType() == ArrayDataType::float32 && scores.isContiguous()) {
    const float* p = scores.data<float>();
    for (int64_t i = 0; i < count; ++i) {
      if (!any || p[i] > maximum) {
        if (std::isnan(p[i])) continue;
        maximum = p[i];
        best = i;
        any = true;
      }
    }
    return best;
  }
  for (int64_t i = 0; i < count; ++i) {
    const float v = nmcAt(scores, scores.offsetOf(i));
    if (std::isnan(v)) continue;
    if (!any || v > maximum) {
      maximum = v;
      best = i;
      any = true;
    }
  }
  return best;
}

// MARK: Token timings and pieces

void StreamingNemotronMultilingualAsrManager::appendTokenTiming(ChunkWork& work, int64_t id, int64_t frameInChunk) const {
  // Language tags get no timing though they still enter `newTokens`, so the token ids and timings
  // of an utterance can differ in count.
  if (config_.langTagTokenIds.count(id) != 0) return;
  TokenTiming timing;
  timing.token = tokenizer_->rawToken(id).value_or("");
  timing.tokenId = static_cast<int>(id);
  // Stream frame index times 0.08 s. Example: frame base 100 and frame 3 of the chunk give 8.24 s
  // to 8.32 s.
  timing.startTime = static_cast<double>(absoluteFrameBase_ + frameInChunk) * 0.08;
  timing.endTime = timing.startTime + 0.08;
  // Greedy decode has no score here, so every timing gets confidence 1.
  timing.confidence = 1.0f;
  work.timings.push_back(std::move(timing));
}

std::optional<std::string> StreamingNemotronMultilingualAsrManager::tokenizerPiece(int64_t id,
                                                                                   const NemotronMultilingualTokenizer& t) {
  // Decodes the single id: a language tag comes back as "<lang>", otherwise its text, and nothing
  // when both are empty.
  const NemotronMultilingualDecoded decoded = t.decode({id});
  if (decoded.detectedLanguage) return "<" + *decoded.detectedLanguage + ">";
  if (!decoded.text.empty()) return decoded.text;
  return std::nullopt;
}

// Records a non-blank symbol and moves the decoder state to the prediction's h and c; blanks never
// reach here, so the decoder state advances only on emitted symbols.
void StreamingNemotronMultilingualAsrManager::emit(ChunkWork& work, int64_t symbol, int64_t frameInChunk,
                                                   const MultiArray& h, const MultiArray& c) {
  work.newTokens.push_back(symbol);
  appendTokenTiming(work, symbol, frameInChunk);
  work.token = static_cast<int32_t>(symbol);
  work.h = h;
  work.c = c;
  if (config_.langTagTokenIds.count(symbol) == 0) return;
  auto piece = tokenizerPiece(symbol, *tokenizer_);
  if (!piece) return;
  // Strips the angle brackets `tokenizerPiece` puts around a language.
  if (piece->size() >= 2 && piece->front() == '<' && piece->back() == '>') *piece = piece->substr(1, piece->size() - 2);
  // Only the stream's first language tag counts: ignored once `firstDetectedLanguage_` is set or
  // this chunk already found one.
  if (!firstDetectedLanguage_ && !work.detectedLanguage) work.detectedLanguage = *piece;
}

// MARK: Symbol step

StreamingNemotronMultilingualAsrManager::SymbolResult StreamingNemotronMultilingualAsrManager::symbolStep(
    ChunkWork& work, const MultiArray& encoderStep, const std::optional<MultiArray>& encoderProjStep, bool reuseTokens,
    bool drain) {
  // Tries the paths in order: B3+B1 (fused, fed the projected frame), then B2 (fused with argmax)
  // or B1 (fused), then bare decoder and joint. Returns the symbol with the state after this step
  // without storing it; `emit` stores it only for a non-blank.
  std::optional<MultiArray> tokenArray, lengthArray;
  // With reuse, the preallocated token buffer gets the current token instead of a new [1, 1] array
  // being built each step.
  if (reuseTokens && tokenInputBuf_) {
    tokenInputBuf_->setValue(0, work.token);
    tokenArray = tokenInputBuf_;
  } else {
    tokenArray = nmcIntArray({1, 1}, work.token);
  }
  if (reuseTokens && tokenLenBuf_) {
    lengthArray = tokenLenBuf_;
  } else {
    lengthArray = nmcIntArray({1}, 1);
  }
  // A path without stored prediction options runs with the defaults.
  const auto options = [](const std::optional<PredictionOptions>& o) { return o ? *o : PredictionOptions{}; };
  const std::map<std::string, MultiArray> state = {
      {"token", *tokenArray}, {"token_length", *lengthArray}, {"h_in", work.h}, {"c_in", work.c}};
  const auto readState = [&](const DictionaryFeatureProvider& out, const std::string& message) {
    auto h = nmcOutput(out, "h_out");
    auto c = nmcOutput(out, "c_out");
    if (!h || !c) throw ASRError::processingFailed(message);
    return std::pair<MultiArray, MultiArray>{*h, *c};
  };
  // Needs the projected frame, which the frame loop passes only when the encoder returned
  // `encoder_proj` and this model is loaded.
  if (decoderJointNoEncProj_ && encoderProjStep) {
    work.path = "B3+B1";
    auto inputs = state;
    inputs["encoder_proj"] = *encoderProjStep;
    const std::string message = drain ? "Drain B3+B1 failed" : "B3+B1 fused decoder_joint_noencproj failed";
    const auto out = decoderJointNoEncProj_->prediction(DictionaryFeatureProvider::fromArrays(inputs),
                                                        options(decoderJointNoEncProjPredictionOptions_));
    const auto logits = nmcOutput(out, "logits");
    auto [h, c] = readState(out, message);
    if (!logits) throw ASRError::processingFailed(message);
    return {findMaxIndex(*logits), h, c};
  }
  if (decoderJointArgmax_ || decoderJoint_) {
    // The argmax model wins over `decoder_joint` when both are loaded; it returns the symbol
    // itself in `token_id`, read from its first element.
    const bool argmax = decoderJointArgmax_ != nullptr;
    work.path = argmax ? "B2" : "B1";
    auto inputs = state;
    inputs["encoder"] = encoderStep;
    const std::string message = drain ? (argmax ? "Drain B2 failed" : "Drain B1 failed")
                                      : (argmax ? "Triple-fused decoder_joint_argmax failed" : "Fused decoder_joint failed");
    const auto& model = argmax ? decoderJointArgmax_ : decoderJoint_;
    const auto out = model->prediction(
        DictionaryFeatureProvider::fromArrays(inputs),
        options(argmax ? decoderJointArgmaxPredictionOptions_ : decoderJointPredictionOptions_));
    const auto result = nmcOutput(out, argmax ? "token_id" : "logits");
    auto [h, c] = readState(out, message);
    if (!result || result->count() < 1) throw ASRError::processingFailed(message);
    const int64_t k = argmax ? static_cast<int32_t>(result->value(0)) : findMaxIndex(*result);
    return {k, h, c};
  }
  if (decoder_ && joint_) {
    work.path = "bare";
    // A drain step on the bare path uses default options rather than the stored ones; the fused
    // paths keep theirs.
    const auto d = decoder_->prediction(DictionaryFeatureProvider::fromArrays(state),
                                        drain ? PredictionOptions{} : options(decoderPredictionOptions_));
    const std::string dMessage = drain ? "Drain decoder failed" : "Decoder failed";
    const auto decoderOut = nmcOutput(d, "decoder_out");
    auto [h, c] = readState(d, dMessage);
    if (!decoderOut) throw ASRError::processingFailed(dMessage);
    const MultiArray step = sliceDecoderOutput(*decoderOut);
    const auto j = joint_->prediction(DictionaryFeatureProvider::fromArrays({{"encoder", encoderStep}, {"decoder", step}}),
                                      drain ? PredictionOptions{} : options(jointPredictionOptions_));
    const auto logits = nmcOutput(j, "logits");
    if (!logits) throw ASRError::processingFailed(drain ? "Drain joint failed" : "Joint failed");
    return {findMaxIndex(*logits), h, c};
  }
  // Reached only when none of the three model sets is loaded.
  throw ASRError::processingFailed("No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint");
}

// Reuses the step buffer only when it is contiguous and exactly as wide as a frame; a narrower
// buffer throws, and a wider one falls back to a fresh array.
MultiArray StreamingNemotronMultilingualAsrManager::encoderStepFor(const MultiArray& encoded, int64_t t) {
  if (encoderStepBuf_ && encoderStepBuf_->count() >= encoded.shape()[1] && encoderStepBuf_->isContiguous() &&
      encoderStepBuf_->shape()[1] == encoded.shape()[1]) {
    fillEncoderStep(*encoderStepBuf_, encoded, t);
    return *encoderStepBuf_;
  }
  if (encoderStepBuf_ && encoderStepBuf_->shape()[1] < encoded.shape()[1]) {
    throw ASRError::processingFailed("Encoder frame wider than the step buffer");
  }
  return extractEncoderStep(encoded, t);
}

// Same reuse rule for the projected frame: equal width reuses, a narrower buffer throws, a wider
// one gets a fresh array.
MultiArray StreamingNemotronMultilingualAsrManager::encoderProjStepFor(const MultiArray& encoderProj, int64_t t) {
  if (encoderProjStepBuf_ && encoderProjStepBuf_->shape()[2] == encoderProj.shape()[2]) {
    fillEncoderProjStep(*encoderProjStepBuf_, encoderProj, t);
    return *encoderProjStepBuf_;
  }
  if (encoderProjStepBuf_ && encoderProjStepBuf_->shape()[2] < encoderProj.shape()[2]) {
    throw ASRError::processingFailed("Projected frame wider than the step buffer");
  }
  return extractEncoderProjStep(encoderProj, t);
}

// MARK: Frame loop

void StreamingNemotronMultilingualAsrManager::runFrameLoop(ChunkWork& work, const MultiArray& encoded,
                                                           const std::optional<MultiArray>& encoderProj,
                                                           int64_t frames) {
  // The decode loops compare each predicted symbol against this blank id.
  const int32_t blank = static_cast<int32_t>(config_.blankIdx);
  for (int64_t t = 0; t < frames; ++t) {
    const MultiArray step = encoderStepFor(encoded, t);
    std::optional<MultiArray> projStep;
    if (encoderProj && decoderJointNoEncProj_) projStep = encoderProjStepFor(*encoderProj, t);
    // Read on every frame: setting the variable at all turns buffer reuse off.
    const bool reuse = !nmcPresent(platform::env::get("SONAVEK_DISABLE_TOKEN_PREALLOC"));
    // At most 10 non-blank symbols a frame; a blank ends the frame early, and after the 10th the
    // loop moves on without asking for a blank.
    for (int n = 0; n < 10;) {
      const SymbolResult r = symbolStep(work, step, projStep, reuse, false);
      if (r.symbol == blank) break;
      emit(work, r.symbol, t, r.h, r.c);
      ++n;
    }
  }
}

// MARK: Speculative blank decode

void StreamingNemotronMultilingualAsrManager::runSpeculativeBlankDecode(ChunkWork& work, const MultiArray& encoded,
                                                                        const MultiArray& encoderProj, int64_t frames) {
  // For each window of up to k frames: one decoder run from the current state, then the batched
  // joint scores every frame of the window against that same decoder output. The first frame whose
  // argmax is not blank is the hit; frames before it are taken as blank. This rests on the decoder
  // state changing only when a symbol is emitted.
  const int64_t k = jointNoEncProjBatchedK_;
  const int32_t blank = static_cast<int32_t>(config_.blankIdx);
  // Width checked before the zero-frame return, so a chunk with no frames still throws on a wrong
  // width.
  if (encoderProj.shape()[2] != 640) throw ASRError::processingFailed("encoder_proj width is not 640");
  // The window buffer is reallocated only when k changes.
  if (!encProjBatchReusable_ || encProjBatchReusable_->shape()[1] != k) {
    encProjBatchReusable_ = MultiArray({1, k, 640}, ArrayDataType::float32);
  }
  if (frames < 1) return;
  MultiArray& window = *encProjBatchReusable_;
  const auto options = [](const std::optional<PredictionOptions>& o) { return o ? *o : PredictionOptions{}; };
  int64_t t = 0;
  while (t < frames) {
    const int64_t length = std::min(frames - t, k);
    // Uses the preallocated token buffer when there is one and writes the current token into it.
    std::optional<MultiArray> tokenArray = tokenInputBuf_ ? tokenInputBuf_ : nmcIntArray({1, 1}, work.token);
    tokenArray->setValue(0, work.token);
    const MultiArray lengthArray = tokenLenBuf_ ? *tokenLenBuf_ : nmcIntArray({1}, 1);
    const auto d = decoder_->prediction(
        DictionaryFeatureProvider::fromArrays(
            {{"token", *tokenArray}, {"token_length", lengthArray}, {"h_in", work.h}, {"c_in", work.c}}),
        options(decoderPredictionOptions_));
    const auto decoderOut = nmcOutput(d, "decoder_out");
    const auto h = nmcOutput(d, "h_out");
    const auto c = nmcOutput(d, "c_out");
    if (!decoderOut || !h || !c) throw ASRError::processingFailed("Speculative decoder failed");
    const MultiArray decoderStep = sliceDecoderOutput(*decoderOut);
    float* w = window.data<float>();
    const auto& ws = window.strides();
    for (int64_t i = 0; i < k; ++i) {
      for (int64_t j = 0; j < 640; ++j) {
        // Rows past `length` are zero-padded; only the first `length` rows of logits are read
        // below.
        w[i * ws[1] + j * ws[2]] = i < length ? nmcAt(encoderProj, nmcOffset(encoderProj, 0, t + i, j)) : 0.0f;
      }
    }
    const auto j = jointNoEncProjBatched_->prediction(
        DictionaryFeatureProvider::fromArrays({{"encoder_proj", window}, {"decoder", decoderStep}}),
        options(jointNoEncProjBatchedPredictionOptions_));
    const auto logits = nmcOutput(j, "logits");
    if (!logits) throw ASRError::processingFailed("Speculative joint_noencproj_batched failed");
    if (logits->shape().size() != 4 || logits->shape()[1] < length) {
      throw ASRError::processingFailed("Batched logits have the wrong shape");
    }
    const int64_t v = logits->shape()[3];
    const auto& ls = logits->strides();
    std::optional<std::pair<int64_t, int64_t>> hit;  // frame in window, symbol
    for (int64_t i = 0; i < length && !hit; ++i) {
      int64_t best = blank;
      float maximum = -std::numeric_limits<float>::max();
      // Argmax over the vocabulary for row i, read through the strides of axes 1 and 3 with axes 0
      // and 2 at index 0; a tie keeps the lowest symbol.
      for (int64_t s = 0; s < v; ++s) {
        const float x = nmcAt(*logits, i * ls[1] + s * ls[3]);
        if (x > maximum) {
          maximum = x;
          best = s;
        }
      }
      // The scan stops at the first frame whose best symbol is not blank.
      if (best != blank) hit = std::make_pair(i, best);
    }
    specWindowsTotal_ += 1;
    if (!hit) {
      specWindowsAllBlank_ += 1;
      // A window of only blanks emits nothing and moves on by its length. Example: k 4 and 10
      // frames give windows at 0, 4 and 8, the last of length 2.
      t += length;
      continue;
    }
    specWindowsHitNonBlank_ += 1;
    const int64_t f = t + hit->first;
    // Emits with the h and c from the window's decoder run, the state after feeding `work.token`.
    emit(work, hit->second, f, *h, *c);
    // Drain the hit frame's further symbols one step at a time.
    const MultiArray step = encoderStepFor(encoded, f);
    std::optional<MultiArray> projStep;
    if (decoderJointNoEncProj_) projStep = encoderProjStepFor(encoderProj, f);
    // Up to 9 more symbols after the hit, 10 for the frame in all, the same cap as the frame loop.
    for (int drained = 0; drained < 9;) {
      const SymbolResult r = symbolStep(work, step, projStep, true, true);
      if (r.symbol == blank) break;
      emit(work, r.symbol, f, r.h, r.c);
      ++drained;
    }
    work.path = "speculative";
    // Resumes right after the hit frame with the new decoder state; the window's later frames are
    // scored again in the next window.
    t = f + 1;
  }
  // The path reads "speculative" even when no window had a hit.
  work.path = "speculative";
}

// MARK: The chunk step

std::optional<StreamingNemotronMultilingualAsrManager::PrefetchResult>
StreamingNemotronMultilingualAsrManager::prefetchNextChunk(const PrefetchInput& in, std::stop_token stop) {
  // No prefetch without a next chunk, with a stateful encoder (its caches live in the encoder's
  // state object, which this path does not use), when the variable disables it, or with any cache
  // or model missing.
  if (!in.nextChunk || in.stateful || platform::env::get("SONAVEK_DISABLE_TRIPLE_STAGE") || !in.cacheChannel ||
      !in.cacheTime || !in.cacheLen || !in.melExtractor || !in.encoder) {
    return std::nullopt;
  }
  const std::vector<float>& next = *in.nextChunk;
  // A next chunk below the gate threshold is not encoded ahead; its own `processChunk` then gates
  // or encodes it.
  if (in.gate.rmsThreshold > 0 && (next.empty() || rms(next) < in.gate.rmsThreshold)) return std::nullopt;
  // Stop requests are checked only between steps; a running mel or encoder prediction is not
  // interrupted.
  if (stop.stop_requested()) return std::nullopt;
  const MultiArray mel = in.melExtractor->melSpectrogram(next);
  const MultiArray input =
      prependMelCachePure(in.melCache, mel, in.totalMelFrames, in.melFeatures, in.preEncodeCache);
  if (stop.stop_requested()) return std::nullopt;
  const auto out = in.encoder->prediction(DictionaryFeatureProvider::fromArrays(
      {{"mel", input},
       {"mel_length", nmcIntArray({1}, in.totalMelFrames)},
       {"cache_channel", *in.cacheChannel},
       {"cache_time", *in.cacheTime},
       {"cache_len", *in.cacheLen},
       {"prompt_id", nmcIntArray({1}, in.promptId)}}));
  auto encoded = out.multiArray("encoded");
  auto channel = out.multiArray("cache_channel_out");
  auto time = out.multiArray("cache_time_out");
  auto len = out.multiArray("cache_len_out");
  // Any missing output means no prefetch rather than an error.
  if (!encoded || !channel || !time || !len) return std::nullopt;
  // The caches returned are the state after the next chunk; `processChunk` installs them at
  // commit.
  return PrefetchResult{*encoded, out.multiArray("encoder_proj"), *channel, *time, *len,
                        extractMelCachePure(mel, in.melFeatures, in.preEncodeCache)};
}

// Root mean square of the samples, 0 when empty. Example: [0.1, −0.1, 0.1, −0.1] gives 0.1.
double StreamingNemotronMultilingualAsrManager::rms(std::span<const float> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

void StreamingNemotronMultilingualAsrManager::processChunk(std::span<const float> samples,
                                                           std::optional<std::span<const float>> nextChunkSamples) {
  // The actor lock is held for the whole chunk, decode and partial callback included.
  std::lock_guard lock(actor_);
  if (!melExtractor_ || !encoder_ || !cacheChannel_ || !cacheTime_ || !cacheLen_ || !hState_ || !cState_ ||
      !tokenizer_) {
    throw ASRError::notInitialized();
  }
  // Counts every call, skipped and failed chunks too, unlike `processedChunks_`.
  chunkCount_ += 1;
  const NemotronVoiceGateSettings gate = voiceGateSettings();
  // A threshold of 0 or less turns the gate off.
  if (gate.rmsThreshold > 0) {
    const bool quiet = samples.empty() || rms(samples) < gate.rmsThreshold;
    if (!quiet) {
      vadConsecutiveLowChunks_ = 0;
    } else {
      vadConsecutiveLowChunks_ += 1;
      // Quiet chunks are still decoded until the count reaches the hangover. Example: hangover 3:
      // quiet chunks one and two are decoded, the third and on are skipped until a loud chunk
      // resets the count.
      if (vadConsecutiveLowChunks_ >= gate.hangoverChunks) {
        vadSkipCount_ += 1;
        // A skipped chunk changes no cache, mel cache or decoder state; it only moves the frame
        // base, one frame per 1280 samples, floored, so later timings stay on the stream clock.
        absoluteFrameBase_ += static_cast<int64_t>(samples.size()) / 1280;
        lastDecodePath_ = "skipped";
        return;
      }
    }
  }

  // Everything the chunk changes is worked on in locals and stored only
  // when the whole chunk succeeded: a caller retries a failed chunk with
  // the same samples, which must then find the recogniser as before it.
  const bool stateful = encoderState_ != nullptr;
  std::optional<MultiArray> newChannel = cacheChannel_, newTime = cacheTime_, newLen = cacheLen_;
  std::optional<MultiArray> newMelCache = melCache_;
  std::map<std::string, MultiArray> stateSnapshot;
  MultiArray encoded;
  std::optional<MultiArray> encoderProj;
  const auto featureStart = NmcClock::now();
  // With a prefetched result, the previous commit already installed this chunk's caches and mel
  // cache, so the locals above already hold the state after this chunk. The prefetched encoding is
  // used whatever samples are passed, so the caller must pass the same samples it gave as
  // `nextChunkSamples`.
  const bool prefetched = prefetchedEncoded_.has_value();
  try {
    if (prefetched) {
      encoded = *prefetchedEncoded_;
      encoderProj = prefetchedEncoderProj_;
      prepNanos_ += nmcNanosSince(featureStart);
    } else {
      const MultiArray chunkMel = melExtractor_->melSpectrogram(samples);
      prepNanos_ += nmcNanosSince(featureStart);
      const auto encoderStart = NmcClock::now();
      const MultiArray mel = prependMelCachePure(melCache_, chunkMel, config_.totalMelFrames, config_.melFeatures,
                                                 config_.preEncodeCache);
      std::map<std::string, MultiArray> inputs = {{"mel", mel},
                                                  {"mel_length", nmcIntArray({1}, config_.totalMelFrames)},
                                                  {"cache_len", *cacheLen_},
                                                  {"prompt_id", nmcIntArray({1}, currentPromptId_)}};
      const PredictionOptions options = encoderPredictionOptions_ ? *encoderPredictionOptions_ : PredictionOptions{};
      DictionaryFeatureProvider out;
      if (stateful) {
        // A stateful encoder keeps its caches in `encoderState_`, which the prediction changes in
        // place; every state tensor is copied first so a failure can put it back.
        for (const auto& name : encoderState_->names()) stateSnapshot[name] = encoderState_->multiArray(name).copy();
        out = encoder_->prediction(DictionaryFeatureProvider::fromArrays(inputs), *encoderState_, options);
      } else {
        inputs["cache_channel"] = *cacheChannel_;
        inputs["cache_time"] = *cacheTime_;
        out = encoder_->prediction(DictionaryFeatureProvider::fromArrays(inputs), options);
        // A missing cache output keeps the old cache; `copy()` detaches the kept cache from the
        // prediction's output.
        if (auto v = out.multiArray("cache_channel_out")) newChannel = v->copy();
        if (auto v = out.multiArray("cache_time_out")) newTime = v->copy();
      }
      if (auto v = out.multiArray("cache_len_out")) newLen = v->copy();
      const auto e = out.multiArray("encoded");
      if (!e) throw ASRError::processingFailed("Encoder failed to produce output");
      encoded = *e;
      encoderProj = out.multiArray("encoder_proj");
      encNanos_ += nmcNanosSince(encoderStart);
      // The next mel cache comes from this chunk's own mel, not the prepended encoder input.
      newMelCache = extractMelCachePure(chunkMel, config_.melFeatures, config_.preEncodeCache);
    }
    if (encoded.shape().size() != 3) throw ASRError::processingFailed("Encoder output has the wrong rank");
    // Both arrays are indexed by the same frame t, so `encoder_proj` must cover at least as many
    // frames as `encoded`.
    if (encoderProj && (encoderProj->shape().size() != 3 || encoderProj->shape()[1] < encoded.shape()[2])) {
      throw ASRError::processingFailed("encoder_proj has fewer frames than the encoder output");
    }
  } catch (...) {
    // Only a stateful encoder has anything to restore; everything else was worked on in locals.
    restoreEncoderState(stateSnapshot);
    throw;
  }

  // The next chunk's mel and encoder run beside this chunk's decoding; the
  // thread is joined (and asked to stop on a failure) before returning.
  PrefetchInput prefetchInput;
  // The next chunk's samples are copied into `prefetchInput`, which outlives the thread because
  // every exit below joins it first.
  if (nextChunkSamples) prefetchInput.nextChunk = std::vector<float>(nextChunkSamples->begin(), nextChunkSamples->end());
  prefetchInput.stateful = stateful;
  prefetchInput.cacheChannel = newChannel;
  prefetchInput.cacheTime = newTime;
  prefetchInput.cacheLen = newLen;
  prefetchInput.melCache = newMelCache;
  // A separate mel extractor for the prefetch thread; when it is null the prefetch does nothing.
  prefetchInput.melExtractor = prefetchMelExtractor_;
  prefetchInput.promptId = currentPromptId_;
  prefetchInput.totalMelFrames = config_.totalMelFrames;
  prefetchInput.melFeatures = config_.melFeatures;
  prefetchInput.preEncodeCache = config_.preEncodeCache;
  prefetchInput.encoder = encoder_;
  prefetchInput.gate = gate;
  std::optional<PrefetchResult> prefetchResult;
  std::exception_ptr prefetchError;
  // Captures locals by reference; they stay valid because every path out of the decode joins the
  // thread first, and the `jthread` destructor also joins.
  std::jthread prefetch([&prefetchInput, &prefetchResult, &prefetchError](std::stop_token stop) {
    try {
      prefetchResult = prefetchNextChunk(prefetchInput, stop);
    } catch (...) {
      prefetchError = std::current_exception();
    }
  });

  const auto decodeStart = NmcClock::now();
  // Decoding starts from the committed decoder state and changes only `work` until the commit.
  ChunkWork work{*hState_, *cState_, lastToken_, {}, {}, std::nullopt, "none"};
  const int64_t frames = encoded.shape()[2];
  try {
    // The speculative path needs the variable on, the batched joint, the bare decoder and
    // `encoder_proj`; otherwise the frame loop runs.
    if (smartSpeculativeEnabled() && jointNoEncProjBatched_ && decoder_ && encoderProj) {
      runSpeculativeBlankDecode(work, encoded, *encoderProj, frames);
    } else {
      runFrameLoop(work, encoded, encoderProj, frames);
    }
  } catch (...) {
    // On a decode failure the prefetch is told to stop and joined, a stateful encoder is restored,
    // and the error rethrown; the prefetch result is dropped and nothing is committed.
    prefetch.request_stop();
    prefetch.join();
    restoreEncoderState(stateSnapshot);
    throw;
  }
  // Joined before the commit, so the prefetch result or error is final.
  prefetch.join();

  // Commit.
  decNanos_ += nmcNanosSince(decodeStart);
  lastToken_ = work.token;
  hState_ = work.h;
  cState_ = work.c;
  accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), work.newTokens.begin(), work.newTokens.end());
  accumulatedTokenTimings_.insert(accumulatedTokenTimings_.end(), work.timings.begin(), work.timings.end());
  if (!firstDetectedLanguage_ && work.detectedLanguage) firstDetectedLanguage_ = work.detectedLanguage;
  // This chunk's caches are stored first; a prefetch result below then replaces them with the
  // state after the next chunk.
  cacheChannel_ = newChannel;
  cacheTime_ = newTime;
  cacheLen_ = newLen;
  melCache_ = newMelCache;
  // The previous prefetch has now been used; only a new result below fills these again.
  prefetchedEncoded_.reset();
  prefetchedEncoderProj_.reset();
  // A failed prefetch is logged only: this chunk stays committed, and the next chunk encodes from
  // the caches just stored.
  if (prefetchError) {
    // A failed prefetch is no prefetch: the next chunk runs its own encoder.
    try {
      std::rethrow_exception(prefetchError);
    } catch (const std::exception& e) {
      logger_.warning(std::string("Next-chunk prefetch failed (") + e.what() + "); the next chunk encodes itself");
    } catch (...) {
      logger_.warning("Next-chunk prefetch failed; the next chunk encodes itself");
    }
  } else if (prefetchResult) {
    prefetchedEncoded_ = prefetchResult->encoded;
    prefetchedEncoderProj_ = prefetchResult->encoderProj;
    cacheChannel_ = prefetchResult->cacheChannel;
    cacheTime_ = prefetchResult->cacheTime;
    cacheLen_ = prefetchResult->cacheLen;
    melCache_ = prefetchResult->newMelCache;
  }
  // Moves the stream clock by this chunk's encoder frames.
  absoluteFrameBase_ += frames;
  processedChunks_ += 1;
  lastDecodePath_ = work.path;
  // Runs only when this chunk emitted something, language tags included, with the text of every
  // accumulated id, while the actor lock is still held.
  if (!work.newTokens.empty() && partialCallback_) {
    const std::string text = tokenizer_->decode(accumulatedTokenIds_).text;
    const auto callback = partialCallback_;
    callback(text);
  }
}

// Copies each saved tensor back into the encoder's state; does nothing without a stateful encoder
// or with an empty snapshot, as after a prefetched chunk or a failure before the snapshot.
void StreamingNemotronMultilingualAsrManager::restoreEncoderState(const std::map<std::string, MultiArray>& snapshot) {
  if (!encoderState_ || snapshot.empty()) return;
  for (const auto& [name, saved] : snapshot) {
    encoderState_->withMultiArray(name, [&](MultiArray& tensor) { platform::ml::copyElements(saved, tensor); });
  }
}

}  // namespace sonavek
