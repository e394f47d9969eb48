/*
 * Implements the per-chunk memory update. streamingUpdate finds the FIFO, core and right-context
 * slices of the flat prediction array by frame offsets, then appends the core to the FIFO. When
 * the FIFO overflows, the oldest frames pass through updateSilenceProfile into the speaker cache.
 * When the cache then exceeds spkcacheLen, compressSpkcache ranks its frames through
 * getLogPredScores, disableLowScores, a boost for the newest frames, two boostTopKScores passes
 * and getTopKIndices, then rebuilds the cache from the picks. All mutable data lives in the
 * SortformerStreamingState passed in, and compression needs spkcachePreds, which streamingUpdate
 * creates at the first cache overflow.
 */
#include "Sonavek/Diarizer/Sortformer/SortformerStateUpdater.hpp"

#include "Platform/DSP/Vector.hpp"
#include "Sonavek/Diarizer/Sortformer/SortformerError.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

namespace sonavek {

namespace {
// ln 2, added to every score and, scaled, used as the top-k boost.
constexpr float updaterLn2 = 0.6931472f;
constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();

std::string countsText(int64_t needed, size_t count) { return std::to_string(needed) + " > " + std::to_string(count); }

// Clamps negative values to 0 before converting, so a negative product never turns into a huge
// size_t.
size_t asSize(int64_t v) { return static_cast<size_t>(std::max<int64_t>(0, v)); }
}  // namespace

SortformerStateUpdater::SortformerStateUpdater(SortformerConfig config) : config_(std::move(config)) {}

StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              std::span<const float> chunk,
                                                              std::span<const float> preds, int64_t leftContext,
                                                              int64_t rightContext) const {
  const int64_t S = config_.numSpeakers;
  const int64_t D = config_.preEncoderDims;
  const int64_t C = state.spkcacheLength;
  const int64_t F = state.fifoLength;
  const auto predCount = static_cast<int64_t>(preds.size());

  // 1. The FIFO frames' probabilities as this run sees them.
  if (F > 0) {
    // The cache frames' S × C values come before the FIFO's, so the FIFO's slice ends at S × (C +
    // F).
    if (predCount < S * (C + F))
      throw SortformerError::insufficientPredsLength("Not enough predictions for FIFO in streaming update: " +
                                                     countsText(S * (C + F), preds.size()));
    // Replaces the probabilities the FIFO frames had with this run's re-prediction; when F is 0,
    // any earlier fifoPreds stays and is appended to below.
    state.fifoPreds = std::vector<float>(preds.begin() + S * C, preds.begin() + S * (C + F));
  }

  // 2. The core embeddings.
  const int64_t T = D > 0 ? static_cast<int64_t>(chunk.size()) / D : 0;
  // Example: 14 chunk frames with left context 1 and right context 7 leave a core V of 6 frames,
  // the embeddings of frames 1 to 6.
  const int64_t V = T - leftContext - rightContext;
  // Fewer frames than both contexts leave no core at all: refused as too
  // short, needing both contexts (a negative core would otherwise address
  // the embeddings backwards).
  if (V < 0)
    throw SortformerError::insufficientChunkLength("Not enough chunk embeddings for streaming update: " +
                                                   countsText((leftContext + rightContext) * D, chunk.size()));
  if (static_cast<int64_t>(chunk.size()) < (leftContext + V) * D)
    throw SortformerError::insufficientChunkLength("Not enough chunk embeddings for streaming update: " +
                                                   countsText((leftContext + V) * D, chunk.size()));
  const auto core = chunk.subspan(asSize(leftContext * D), asSize(V * D));

  // 3. Confirmed core and tentative right context.
  const int64_t B = F + C + leftContext;
  // In the predictions the chunk's frames follow the C cache frames and F FIFO frames, so its core
  // starts at frame B. Example: S 4, C 2, F 3, left 1, V 6 and right 7 give B 6, E1 48 and E2 76,
  // so confirmed takes values 24 to 47 and tentative takes 48 to 75.
  const int64_t E1 = (B + V) * S;
  const int64_t E2 = (B + V + rightContext) * S;
  // The message tells whether the core itself is short or only the right context.
  if (predCount < E2) {
    if (predCount >= E1)
      throw SortformerError::insufficientPredsLength(
          "Not enough predictions for tentative predictions in streaming update: " + countsText(E2, preds.size()));
    throw SortformerError::insufficientPredsLength("Not enough predictions for chunk in streaming update: " +
                                                   countsText(E1, preds.size()));
  }
  StreamingUpdateResult result;
  result.numSpeakers = S;
  result.confirmed.assign(preds.begin() + B * S, preds.begin() + E1);
  result.tentative.assign(preds.begin() + E1, preds.begin() + E2);

  // 4. Into the FIFO.
  state.fifo.insert(state.fifo.end(), core.begin(), core.end());
  // Past this point the memories change, since every length check has passed; the confirmed values
  // extend fifoPreds so that it keeps S values for each FIFO frame.
  state.fifoLength = F + V;
  if (state.fifoPreds)
    state.fifoPreds->insert(state.fifoPreds->end(), result.confirmed.begin(), result.confirmed.end());
  else
    state.fifoPreds = result.confirmed;

  // 5. Overflow: the oldest frames move to the speaker cache.
  if (state.fifoLength > config_.fifoLen) {
    // Moves at least spkcacheUpdatePeriod frames at once, more if the overflow is larger, but
    // never more than the FIFO holds. Example: with fifoLen 40 and period 10, a FIFO of 46 moves
    // 10 frames and a FIFO of 60 moves 20.
    const int64_t P =
        std::min(state.fifoLength, std::max(config_.spkcacheUpdatePeriod, state.fifoLength - config_.fifoLen));
    // Clamped to the stored data in case the vectors hold fewer values than the lengths state.
    const size_t movedEmbeddings = std::min(state.fifo.size(), asSize(P * D));
    const size_t movedPreds = std::min(state.fifoPreds->size(), asSize(P * S));
    std::vector<float> embs(state.fifo.begin(), state.fifo.begin() + static_cast<ptrdiff_t>(movedEmbeddings));
    std::vector<float> moved(state.fifoPreds->begin(), state.fifoPreds->begin() + static_cast<ptrdiff_t>(movedPreds));
    // The moved frames feed the silence mean before they leave the FIFO; they still enter the
    // cache unchanged.
    updateSilenceProfile(state, embs, moved, P);
    state.fifo.erase(state.fifo.begin(), state.fifo.begin() + static_cast<ptrdiff_t>(movedEmbeddings));
    state.fifoPreds->erase(state.fifoPreds->begin(), state.fifoPreds->begin() + static_cast<ptrdiff_t>(movedPreds));
    state.fifoLength -= P;

    state.spkcache.insert(state.spkcache.end(), embs.begin(), embs.end());
    state.spkcacheLength += P;
    // Until spkcachePreds exists, moved probabilities are not stored; the cache's values are built
    // from the model's view at the first overflow.
    if (state.spkcachePreds) state.spkcachePreds->insert(state.spkcachePreds->end(), moved.begin(), moved.end());

    if (state.spkcacheLength > config_.spkcacheLen) {
      if (!state.spkcachePreds) {
        // The model's view of the cache frames at this run, then the moved frames.
        std::vector<float> cachePreds(preds.begin(), preds.begin() + std::min(predCount, C * S));
        cachePreds.insert(cachePreds.end(), moved.begin(), moved.end());
        state.spkcachePreds = std::move(cachePreds);
      }
      // Compression leaves exactly spkcacheLen frames, so it runs again only after later moves
      // push the cache over.
      compressSpkcache(state);
    }
  }
  return result;
}

// Negates, exponentiates in one vector call and inverts; a large negative input gives exp =
// infinity and so a result of 0.
std::vector<float> SortformerStateUpdater::applySigmoid(const std::vector<float>& values) {
  std::vector<float> out(values.size());
  for (size_t i = 0; i < values.size(); ++i) out[i] = -values[i];
  platform::dsp::exp(out.data(), out.data(), out.size());
  for (float& v : out) v = 1.0f / (1.0f + v);
  return out;
}

void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                                                  std::span<const float> preds, int64_t frameCount) const {
  const auto S = asSize(config_.numSpeakers);
  const auto D = asSize(config_.preEncoderDims);
  auto& mean = state.meanSilenceEmbedding;
  // Incremental mean: with n silent frames so far, the mean becomes (mean × n + x) / (n + 1).
  // Example: n 3, mean 0.2 and x 0.6 give 0.3.
  for (size_t i = 0; i < asSize(frameCount); ++i) {
    if ((i + 1) * S > preds.size()) break;  // no probabilities for this frame
    const float total = platform::dsp::sum(preds.data() + i * S, S);
    // A NaN sum fails the comparison, so such a frame never counts as silent.
    if (!(total < config_.silenceThreshold)) continue;
    const auto n = static_cast<float>(state.silenceFrameCount);
    // An empty mean updates no component, yet silenceFrameCount still grows.
    const size_t components = std::min(mean.size(), D);
    for (size_t j = 0; j < components; ++j) {
      const size_t at = i * D + j;
      if (at >= embs.size()) break;
      mean[j] = (mean[j] * n + embs[at]) / (n + 1.0f);
    }
    state.silenceFrameCount += 1;
  }
}

std::vector<float> SortformerStateUpdater::getLogPredScores(std::span<const float> preds, int64_t frameCount) const {
  const auto S = asSize(config_.numSpeakers);
  // Predictions missing past the end of preds are read as 0.
  const size_t n = asSize(frameCount) * S;
  const float t = config_.predScoreThreshold;
  std::vector<float> logP(n), logQ(n);
  // p is floored at t for its log and capped at 1 − t for log(1 − p), so neither log reaches
  // −infinity.
  for (size_t k = 0; k < n; ++k) {
    const float p = k < preds.size() ? preds[k] : 0.0f;
    logP[k] = std::max(p, t);
    logQ[k] = std::log1p(-std::min(std::max(p, 0.0f), 1.0f - t));
  }
  platform::dsp::log(logP.data(), logP.data(), n);
  std::vector<float> scores(n);
  for (size_t i = 0; i < asSize(frameCount); ++i) {
    const float frameSum = platform::dsp::sum(logQ.data() + i * S, S);
    for (size_t s = 0; s < S; ++s) {
      const size_t k = i * S + s;
      // logP − logQ + frameSum is log p of this speaker plus log(1 − p) of every other speaker, so
      // the score is ln(2 × p_s × Π(1 − p_other)) and is positive only when that product exceeds
      // 1/2. Example: two speakers at 0.9 and 0.1 score ln 1.62 ≈ 0.48 and ln 0.02 ≈ −3.9.
      scores[k] = logP[k] - logQ[k] + updaterLn2 + frameSum;
    }
  }
  return scores;
}

std::vector<float> SortformerStateUpdater::disableLowScores(std::span<const float> preds, std::vector<float> scores,
                                                            int64_t frameCount, int64_t minPosScores) const {
  const auto S = asSize(config_.numSpeakers);
  const size_t n = std::min(scores.size(), asSize(frameCount) * S);
  auto pred = [&](size_t k) { return k < preds.size() ? preds[k] : 0.0f; };
  std::vector<int64_t> positives(S, 0);
  // Counts, per speaker, the frames that are active and score positive; values past n are left
  // untouched.
  for (size_t k = 0; k < n; ++k)
    if (pred(k) > 0.5f && scores[k] > 0.0f) ++positives[k % S];
  for (size_t k = 0; k < n; ++k) {
    // A speaker with fewer than minPosScores clear frames keeps its active but non-positive frames
    // as candidates, so it can still hold cache slots.
    if (pred(k) <= 0.5f)
      scores[k] = negativeInfinity;
    else if (scores[k] <= 0.0f && positives[k % S] >= minPosScores)
      scores[k] = negativeInfinity;
  }
  return scores;
}

std::vector<float> SortformerStateUpdater::boostTopKScores(std::vector<float> scores, int64_t frameCount, int64_t k,
                                                           float scaleFactor) const {
  const auto S = asSize(config_.numSpeakers);
  const size_t frames = std::min(asSize(frameCount), S > 0 ? scores.size() / S : 0);
  const float boost = scaleFactor * updaterLn2;
  std::vector<size_t> order;
  for (size_t s = 0; s < S; ++s) {
    order.clear();
    // −infinity and NaN entries never receive the boost; +infinity entries can.
    for (size_t i = 0; i < frames; ++i)
      if (scores[i * S + s] != negativeInfinity && !std::isnan(scores[i * S + s])) order.push_back(i);
    const size_t take = std::min(order.size(), asSize(k));
    // Orders by descending score, earlier frame first on ties; only the first take positions are
    // sorted.
    std::partial_sort(order.begin(), order.begin() + static_cast<ptrdiff_t>(take), order.end(),
                      [&](size_t a, size_t b) {
                        const float va = scores[a * S + s], vb = scores[b * S + s];
                        return va > vb || (va == vb && a < b);
                      });
    // Example: scaleFactor 2 adds 2 ln 2 ≈ 1.39.
    for (size_t j = 0; j < take; ++j) scores[order[j] * S + s] += boost;
  }
  return scores;
}

SortformerStateUpdater::TopK SortformerStateUpdater::getTopKIndices(const std::vector<float>& scores,
                                                                    int64_t frameCount, int64_t k) const {
  TopK out;
  // A k below 1 returns empty indices and flags.
  if (k < 1) return out;
  const auto S = asSize(config_.numSpeakers);
  const size_t frames = asSize(frameCount);
  const size_t total = frames * S;
  // Flat index s × frameCount + i; NaN counts as −infinity.
  auto value = [&](size_t flat) {
    // In the speaker-major flat index, flat / frames is the speaker and flat % frames is the
    // frame. Example: with frames 5 and S 2, flat 7 is speaker 1, frame 2, element 2 × 2 + 1 = 5.
    const size_t at = (flat % frames) * S + flat / frames;
    const float v = at < scores.size() ? scores[at] : negativeInfinity;
    return std::isnan(v) ? negativeInfinity : v;
  };
  std::vector<size_t> flat(total);
  std::iota(flat.begin(), flat.end(), size_t{0});
  const size_t selected = std::min(asSize(k), total);
  std::partial_sort(flat.begin(), flat.begin() + static_cast<ptrdiff_t>(selected), flat.end(),
                    [&](size_t a, size_t b) {
                      const float va = value(a), vb = value(b);
                      // Ties go to the lower flat index: the lower speaker, then the earlier
                      // frame.
                      return va > vb || (va == vb && a < b);
                    });
  const int64_t maxIndex = config_.maxIndex;
  // Slots beyond the selected count, and picks at −infinity, keep maxIndex and end up disabled.
  std::vector<int64_t> result(asSize(k), maxIndex);
  for (size_t j = 0; j < selected; ++j)
    if (value(flat[j]) != negativeInfinity) result[j] = static_cast<int64_t>(flat[j]);
  // Sorting the flat indices groups the picks by speaker and, within a speaker, by frame.
  std::sort(result.begin(), result.end());
  const int64_t placeholdersFrom = frameCount - config_.spkcacheSilFramesPerSpk;
  out.isDisabled.assign(result.size(), false);
  for (size_t j = 0; j < result.size(); ++j) {
    if (result[j] == maxIndex) {
      out.isDisabled[j] = true;
    } else {
      // Reduces the flat index to its frame number; frames from frameCount −
      // spkcacheSilFramesPerSpk on are the silence placeholders that compressSpkcache appends.
      result[j] %= frameCount;
      if (result[j] >= placeholdersFrom) out.isDisabled[j] = true;
    }
    if (out.isDisabled[j]) result[j] = 0;
  }
  out.indices = std::move(result);
  return out;
}

void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& state) const {
  if (!state.spkcachePreds) return;
  const int64_t S = config_.numSpeakers;
  const int64_t D = config_.preEncoderDims;
  const int64_t N = state.spkcacheLength;
  const int64_t Z = config_.spkcacheSilFramesPerSpk;
  const int64_t capacity = config_.spkcacheLen;
  if (S <= 0) return;

  // Integer division gives each speaker's share of capacity, less its silence slots. Example:
  // capacity 188, S 4 and Z 3 give a quota of 44, and a strongBoostRate of 0.75 then yields strong
  // = 33.
  const auto quota = static_cast<float>(capacity / S - Z);
  const auto strong = static_cast<int64_t>(config_.strongBoostRate * quota);
  const auto weak = static_cast<int64_t>(config_.weakBoostRate * quota);
  const auto minPositives = static_cast<int64_t>(config_.minPosScoresRate * quota);

  const std::vector<float>& preds = *state.spkcachePreds;
  auto scores = getLogPredScores(preds, N);
  scores = disableLowScores(preds, std::move(scores), N, minPositives);
  // Frames at index capacity and beyond, the newest ones moved in, get scoresBoostLatest.
  for (int64_t i = std::max<int64_t>(0, capacity); i < N; ++i)
    for (int64_t s = 0; s < S; ++s) scores[asSize(i * S + s)] += config_.scoresBoostLatest;
  if (N > 0) {
    // Each speaker's top strong frames get 2 ln 2, then its top weak frames get ln 2 more; a frame
    // in both sets gets both boosts.
    if (strong > 0) scores = boostTopKScores(std::move(scores), N, std::min(N, strong), 2.0f);
    if (weak > 0) scores = boostTopKScores(std::move(scores), N, std::min(N, weak), 1.0f);
  }
  // Appends Z frames of +infinity for every speaker; they rank above every real frame and come
  // back disabled, so they become each speaker's silence slots.
  scores.insert(scores.end(), asSize(Z * S), std::numeric_limits<float>::infinity());

  const TopK top = getTopKIndices(scores, N + Z, capacity);
  // Disabled slots get the silence mean, with zeros past its length, and zero probabilities.
  std::vector<float> cache(asSize(capacity * D), 0.0f);
  std::vector<float> cachePreds(asSize(capacity * S), 0.0f);
  for (size_t j = 0; j < top.indices.size(); ++j) {
    float* embDst = cache.data() + j * asSize(D);
    if (top.isDisabled[j]) {
      const size_t n = std::min(state.meanSilenceEmbedding.size(), asSize(D));
      std::copy_n(state.meanSilenceEmbedding.begin(), n, embDst);
      continue;
    }
    // Copies are bounded by the stored vectors; a frame beyond them stays zero.
    const size_t frame = asSize(top.indices[j]);
    const size_t embAt = frame * asSize(D);
    if (embAt < state.spkcache.size())
      std::copy_n(state.spkcache.begin() + static_cast<ptrdiff_t>(embAt),
                  std::min(asSize(D), state.spkcache.size() - embAt), embDst);
    const size_t predAt = frame * asSize(S);
    if (predAt < preds.size())
      std::copy_n(preds.begin() + static_cast<ptrdiff_t>(predAt), std::min(asSize(S), preds.size() - predAt),
                  cachePreds.begin() + static_cast<ptrdiff_t>(j * asSize(S)));
  }
  // The cache now holds exactly capacity frames, and spkcachePreds matches them slot for slot.
  state.spkcache = std::move(cache);
  state.spkcacheLength = capacity;
  state.spkcachePreds = std::move(cachePreds);
}

}  // namespace sonavek
