// The pure rules of Cohere decoding: masks, score shaping, long-audio
// windows and the merge of their token streams.
#include "Sonavek/ASR/Cohere/CoherePipeline.hpp"

#include "Platform/DSP/Float16.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

namespace sonavek {

using platform::ml::ArrayDataType;
using platform::ml::MultiArray;

namespace {

// Written into the masked positions of the cross-attention and static self-attention masks;
// unmasked positions stay 0 from `zeroFill`.
constexpr float kCohereBlocked = -10000.0f;
// Written over the score of each id banned by `applyNoRepeatNgram`, far below the blocked value,
// so a banned id cannot win the argmax unless every id is banned.
constexpr float kCohereBanned = -1e9f;

/// Writes `value` into every element from `from` on (in row-major order).
void writeMaskValues(MultiArray& array, int64_t from, int64_t to, float value) {
  // Covers the half-open range [from, to). For float16 the value is converted to half bits once,
  // outside the loop. `offsetOf` maps each linear index to its storage offset, so strided arrays
  // are written correctly. Any other type goes through the slower per-element `setValue`.
  switch (array.dataType()) {
    case ArrayDataType::float16: {
      const uint16_t bits = platform::dsp::floatToHalf(value);
      auto* data = array.data<uint16_t>();
      for (int64_t i = from; i < to; ++i) data[array.offsetOf(i)] = bits;
      break;
    }
    case ArrayDataType::float32: {
      auto* data = array.data<float>();
      for (int64_t i = from; i < to; ++i) data[array.offsetOf(i)] = value;
      break;
    }
    default:
      for (int64_t i = from; i < to; ++i) array.setValue(i, value);
  }
}

}  // namespace

std::string CoherePipeline::compiledFileName(DecoderVariant variant) {
  return variant == DecoderVariant::v2 ? "cohere_decoder_cache_external_v2.mlmodelc"
                                       : "cohere_decoder_cache_external.mlmodelc";
}

bool CoherePipeline::usesStaticSelfMask(DecoderVariant variant) { return variant == DecoderVariant::v2; }

std::string CoherePipeline::name(DecoderVariant variant) { return variant == DecoderVariant::v2 ? "v2" : "v1"; }

// Scales the valid mel frames to encoder frames. The product is taken in double so it cannot
// overflow int. Example: featureLength 1000, encoderFrames 438, melFrames 3500 gives ceil(438000 /
// 3500) = ceil(125.14) = 126, then it is capped at encoderSeqLen. The floor of 1 keeps at least
// one encoder frame open in the cross mask.
int CoherePipeline::encoderValidFrames(int featureLength, int encoderSeqLen, int melFrames, int encoderFrames) {
  const double scaled = std::ceil(static_cast<double>(featureLength) * static_cast<double>(encoderFrames) /
                                  static_cast<double>(melFrames));
  const double capped = std::min(static_cast<double>(encoderSeqLen), scaled);
  return static_cast<int>(std::max(1.0, capped));
}

// For contiguous float16, float32 and int32 storage, all-zero bits mean 0, so one memset of count
// × element size (2 bytes for half, 4 otherwise) is enough. Non-contiguous arrays and other types
// fall through to `fill`.
void CoherePipeline::zeroFill(MultiArray& array) {
  switch (array.dataType()) {
    case ArrayDataType::float16:
    case ArrayDataType::float32:
    case ArrayDataType::int32:
      if (array.isContiguous()) {
        std::memset(array.dataPointer(), 0,
                    static_cast<size_t>(array.count()) * (array.dataType() == ArrayDataType::float16 ? 2 : 4));
        return;
      }
      [[fallthrough]];
    default:
      array.fill(0.0);
  }
}

MultiArray CoherePipeline::buildCrossAttentionMask(int encoderSeqLen, int encoderValid, ArrayDataType dtype) {
  MultiArray mask({1, 1, 1, encoderSeqLen}, dtype);
  zeroFill(mask);
  // Clamping the start makes a negative valid count block every position and a count above S block
  // none. Example: S = 438 and valid = 126 leaves indices 0..125 at 0 and blocks 126..437.
  const int from = std::max(0, std::min(encoderValid, encoderSeqLen));
  writeMaskValues(mask, from, encoderSeqLen, kCohereBlocked);
  return mask;
}

// For v1 the width grows by one each step and no position is masked. For v2 the width is fixed at
// maxSeqLen and positions 0..step are open. The `min` keeps the start within the width, so a step
// at or past the last cache slot blocks nothing.
MultiArray CoherePipeline::buildSelfAttentionMask(int step, bool useStatic, ArrayDataType dtype) {
  if (!useStatic) {
    MultiArray mask({1, 1, 1, step + 1}, dtype);
    zeroFill(mask);
    return mask;
  }
  MultiArray mask({1, 1, 1, CohereAsrConfig::maxSeqLen}, dtype);
  zeroFill(mask);
  writeMaskValues(mask, std::min(step + 1, CohereAsrConfig::maxSeqLen), CohereAsrConfig::maxSeqLen, kCohereBlocked);
  return mask;
}

// Flattens every dimension into `count` floats in linear order. Contiguous half and float arrays
// take bulk paths; any other layout or type is read one element at a time.
std::vector<float> CoherePipeline::copyLogitsFloat32(const MultiArray& logits) {
  const auto n = static_cast<size_t>(logits.count());
  std::vector<float> out(n);
  if (logits.isContiguous() && logits.dataType() == ArrayDataType::float16) {
    platform::dsp::convertHalfToFloat(logits.data<uint16_t>(), out.data(), n);
  } else if (logits.isContiguous() && logits.dataType() == ArrayDataType::float32) {
    std::memcpy(out.data(), logits.data<float>(), n * sizeof(float));
  } else {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(logits.value(static_cast<int64_t>(i)));
  }
  return out;
}

void CoherePipeline::applyRepetitionPenalty(std::vector<float>& scores, const std::vector<int>& history,
                                            float penalty) {
  // Each distinct id is penalised once, however often it occurs in the history; ids outside the
  // score range are ignored.
  if (penalty == 1.0f || history.empty()) return;
  const std::set<int> distinct(history.begin(), history.end());
  for (int id : distinct) {
    if (id < 0 || static_cast<size_t>(id) >= scores.size()) continue;
    float& s = scores[static_cast<size_t>(id)];
    // Dividing positive scores and multiplying negative ones lowers both when the penalty is above
    // 1. Example with 1.2: 3.0 becomes 2.5, and −2.0 becomes −2.4.
    s = s >= 0.0f ? s / penalty : s * penalty;
  }
}

void CoherePipeline::applyNoRepeatNgram(std::vector<float>& scores, const std::vector<int>& history, int n) {
  const auto h = static_cast<int64_t>(history.size());
  // With fewer than n − 1 tokens there is no complete key, so nothing is banned.
  if (n < 1 || h < n - 1) return;
  std::set<int> banned;
  if (n == 1) {
    banned.insert(history.begin(), history.end());
  } else {
    // The key is the last n − 1 tokens. Each earlier occurrence of the key bans the token that
    // followed it. Example: n = 3 and history [5, 7, 9, 5, 7] give the key [5, 7]. It matches at i
    // = 0, so 9 is banned. The loop stops before i reaches keyStart, so the key never matches
    // itself.
    const int64_t keyStart = h - (n - 1);
    for (int64_t i = 0; i + n - 1 < h; ++i) {
      if (std::equal(history.begin() + i, history.begin() + i + (n - 1), history.begin() + keyStart)) {
        banned.insert(history[static_cast<size_t>(i + n - 1)]);
      }
    }
  }
  for (int id : banned) {
    if (id >= 0 && static_cast<size_t>(id) < scores.size()) scores[static_cast<size_t>(id)] = kCohereBanned;
  }
}

// Finds the longest common run between the prefix's last `windowTokens` ids and the suffix's first
// `windowTokens` ids, using a one-row longest-common-substring table. Example: a tail ending [4,
// 5, 6, 7], suffix [5, 6, 7, 8, 9] and minMatch 3 give best = 3 and end = 3, so only [8, 9] is
// appended. Prefix tokens after the matched run are kept.
std::vector<int> CoherePipeline::mergeTokenStreams(const std::vector<int>& prefix, const std::vector<int>& suffix,
                                                   int windowTokens, int minMatch) {
  if (prefix.empty()) return suffix;
  if (suffix.empty()) return prefix;
  const size_t window = static_cast<size_t>(std::max(windowTokens, 0));
  const size_t tailLength = std::min(window, prefix.size());
  const size_t headLength = std::min(window, suffix.size());
  std::vector<int> merged = prefix;
  // A window of 0 or less gives nothing to compare, so the streams are simply concatenated.
  if (tailLength == 0 || headLength == 0) {
    merged.insert(merged.end(), suffix.begin(), suffix.end());
    return merged;
  }
  const int* tail = prefix.data() + (prefix.size() - tailLength);
  const int* head = suffix.data();
  // One row of run lengths, walked right to left so the previous row's
  // value at j − 1 is still there when j is computed.
  std::vector<size_t> run(headLength + 1, 0);
  size_t best = 0, end = 0;
  for (size_t i = 0; i < tailLength; ++i) {
    for (size_t j = headLength; j >= 1; --j) {
      run[j] = tail[i] == head[j - 1] ? run[j - 1] + 1 : 0;
    }
    // Equal runs: the first found (ending earliest in the tail, then in the head) stays.
    for (size_t j = 1; j <= headLength; ++j) {
      if (run[j] > best) {
        best = run[j];
        end = j;
      }
    }
  }
  // A run shorter than `minMatch` is not treated as overlap, so the whole suffix is appended. A
  // `minMatch` of 0 or less always passes with end = 0, which also appends everything.
  if (best < static_cast<size_t>(std::max(minMatch, 0))) {
    merged.insert(merged.end(), suffix.begin(), suffix.end());
  } else {
    merged.insert(merged.end(), suffix.begin() + static_cast<std::ptrdiff_t>(end), suffix.end());
  }
  return merged;
}

// Window and hop come from the config; the hop's seconds are truncated to whole seconds before
// scaling by the sample rate. The loop depends on a positive hop. Example: a 560000-sample window,
// a 480000-sample hop and 1,000,000 samples give (0, 560000) and (480000, 520000).
std::vector<std::pair<int64_t, int64_t>> CoherePipeline::longAudioWindows(int64_t samples) {
  const int64_t window = CohereAsrConfig::maxSamples;
  const int64_t hop = static_cast<int64_t>(CohereAsrConfig::chunkHopSeconds()) * CohereAsrConfig::sampleRate;
  std::vector<std::pair<int64_t, int64_t>> out;
  if (samples <= window) {
    // Negative counts become one empty window. An empty window later fails in `runWindow` as too
    // short.
    out.emplace_back(0, std::max<int64_t>(samples, 0));
    return out;
  }
  int64_t start = 0;
  while (true) {
    out.emplace_back(start, std::min(samples, start + window) - start);
    // Stops at the first window that reaches the end; that last window may be shorter than the
    // others.
    if (start + window >= samples) break;
    start += hop;
  }
  return out;
}

}  // namespace sonavek
