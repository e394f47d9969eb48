/*
 * Runs greedy TDT decoding over one encoder window. decodeWithTimings picks a start frame from the
 * carried state, then alternates decoder-model predictions on the last emitted token with
 * per-frame joint decisions. Frames are skipped by each decision's duration, and labels may be
 * swapped through the language filter and English blocklist using the joint's top-K. A last window
 * gets a short draining pass over its final frames. The call writes its LSTM arrays, last token,
 * cached decoder output and frame overshoot back into the caller's state, where the next chunk's
 * call picks them up.
 */
#include "Sonavek/ASR/Parakeet/TDT/Decoder/TdtDecoderV3.hpp"

#include "Sonavek/ASR/Parakeet/ASRConstants.hpp"
#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/ASR/Parakeet/TDT/Decoder/TdtDurationMapping.hpp"
#include "Sonavek/Shared/ML/ANEMemoryUtils.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/ML/FeatureProvider.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace sonavek {

using platform::ml::ArrayDataType;
using platform::ml::MultiArray;

namespace {

// Non-finite probabilities become 0; others are clamped into [0, 1].
float sanitizedConfidence(float p) {
  if (!std::isfinite(p)) return 0;
  if (p > 1) return 1;
  if (p < 0) return 0;
  return p;
}

/// a + b held within the range of int, so that a huge duration bin, carried
/// jump or frame offset leaves a frame sum past the end instead of wrapping
/// it round to a negative frame.
int frameSum(long long a, long long b) {
  // For example, INT_MAX + 4 stays INT_MAX, so a comparison with the window length still sees it
  // as past the end.
  return static_cast<int>(std::clamp<long long>(a + b, std::numeric_limits<int>::min(),
                                                std::numeric_limits<int>::max()));
}

void checkCancellation(const std::stop_token& stop) {
  if (stop.stop_requested()) throw platform::CancellationError();
}

/// The working buffers and the models of one decoding call.
struct Call {
  const TdtDecoderV3& decoder;
  const platform::ml::Model& decoderModel;
  const platform::ml::Model& jointModel;
  const EncoderFrameView& view;
  // Decoder inputs: one target token, and a target length the constructor sets to 1 and nothing
  // changes afterwards.
  MultiArray targets{{1, 1}, ArrayDataType::int32};
  MultiArray targetLength{{1}, ArrayDataType::int32};
  MultiArray encoderStep;
  MultiArray decoderStep =
      ANEMemoryUtils::createAlignedArray({1, TdtDecoderState::hiddenSize, 1}, ArrayDataType::float32, true);
  MultiArray tokenIdBacking{{1, 1, 1}, ArrayDataType::int32};
  MultiArray tokenProbBacking{{1, 1, 1}, ArrayDataType::float32};
  MultiArray durationBacking{{1, 1, 1}, ArrayDataType::int32};
  // Declared after encoderStep and decoderStep, so both exist when the provider is built over
  // them; keep this order.
  ReusableJointInputProvider provider;

  Call(const TdtDecoderV3& d, const platform::ml::Model& dm, const platform::ml::Model& jm,
       const EncoderFrameView& v)
      : decoder(d),
        decoderModel(dm),
        jointModel(jm),
        view(v),
        encoderStep(ANEMemoryUtils::createAlignedArray({1, d.config.encoderHiddenSize, 1},
                                                       ArrayDataType::float32, true)),
        provider(encoderStep, decoderStep) {
    targetLength.setValue(0, 1);
  }

  /// Runs the decoder model on `token` with the LSTM state of `state`,
  /// writing the new state into the same arrays; returns "decoder".
  MultiArray predictDecoder(int token, TdtDecoderState& state) {
    targets.setValue(0, token);
    if (decoder.modelInference.observer) decoder.modelInference.observer->decoderPrediction(token);
    platform::ml::DictionaryFeatureProvider input(
        {{"targets", platform::ml::FeatureValue(targets)},
         {"target_length", platform::ml::FeatureValue(targetLength)},
         {"h_in", platform::ml::FeatureValue(state.hiddenState)},
         {"c_in", platform::ml::FeatureValue(state.cellState)}});
    auto& options = *decoder.modelInference.predictionOptions;
    // The new h and c are requested straight into the state's own arrays.
    options.outputBackings = {{"h_out", state.hiddenState}, {"c_out", state.cellState}};
    const auto output = decoderModel.prediction(input, options);
    // If the model returns h_out and c_out arrays, update takes those as the state.
    state.update(output);
    const auto value = output.featureValue("decoder");
    const auto projection = value ? value->multiArrayValue() : std::nullopt;
    // A missing or non-array decoder output fails the whole call.
    if (!projection) throw ASRError::processingFailed("Invalid decoder output");
    return *projection;
  }

  TdtJointDecision joint(int frame, bool needsTopK) {
    // The destination stride passed is encoderStep's stride on axis 1, its hidden axis in the [1,
    // H, 1] shape.
    return decoder.modelInference.runJointPrepared(
        view, frame, decoderStep, jointModel, encoderStep, encoderStep.data<float>(),
        encoderStep.strides()[1], provider, tokenIdBacking, tokenProbBacking, durationBacking,
        needsTopK);
  }
};

}  // namespace

const std::unordered_set<int>& TdtDecoderV3::englishBlocklistIds() {
  static const std::unordered_set<int> ids{
      506,  547,  575,  750,  924,  1050, 1103, 1180, 1491, 1502, 1535, 1647, 1714, 1842, 1868,
      1960, 1974, 1976, 2336, 2530, 2681, 2783, 3109, 3247, 3285, 3357, 3470, 3592, 3629, 4020,
      4223, 4250, 4333, 4384, 4396, 4421, 4611, 4908, 4980, 5726, 5831, 6167, 6843, 7603};
  return ids;
}

void TdtDecoderV3::tokenLanguageFilter(int& label, float& score,
                                       const std::optional<std::vector<int>>& topKIds,
                                       const std::optional<std::vector<float>>& topKLogits,
                                       std::optional<Language> language,
                                       const Vocabulary* vocabulary, int blankId) {
  // The label stays as it is for a blank, when language, vocabulary or either top-K list is absent
  // or empty, or when the label has no vocabulary piece.
  if (label == blankId || !language || !vocabulary || !topKIds || !topKLogits) return;
  if (topKIds->empty() || vocabulary->empty()) return;
  const auto it = vocabulary->find(label);
  if (it == vocabulary->end()) return;
  // A piece that is only word-start marks fits every script.
  const Script wanted = script(*language);
  if (TokenLanguageFilter::matches(it->second, wanted)) return;
  // Only a label whose piece does not fit the language's script is replaced, by the candidate
  // filterTopK finds among the top-K. With no candidate, the original stays.
  const auto candidate =
      TokenLanguageFilter::filterTopK(*topKIds, *topKLogits, *vocabulary, wanted);
  if (!candidate) return;
  label = candidate->tokenId;
  score = sanitizedConfidence(candidate->probability);
}

void TdtDecoderV3::applyEnglishBlocklist(int& label, float& score,
                                         const std::vector<int>& topKIds,
                                         const std::vector<float>& topKLogits,
                                         const Vocabulary& vocabulary, int blankId) {
  const auto& blocked = englishBlocklistIds();
  // Only blocklisted non-blank labels are replaced.
  if (label == blankId || !blocked.contains(label)) return;
  const size_t n = std::min(topKIds.size(), topKLogits.size());
  if (n == 0) return;
  std::optional<size_t> winner;
  // The winner is the highest-logit top-K entry that is not blank, not blocklisted, present in the
  // vocabulary and of Latin script.
  for (size_t i = 0; i < n; ++i) {
    const int id = topKIds[i];
    if (id == blankId || blocked.contains(id)) continue;
    const auto it = vocabulary.find(id);
    if (it == vocabulary.end()) continue;
    if (!TokenLanguageFilter::matches(it->second, Script::latin)) continue;
    if (!winner || topKLogits[i] > topKLogits[*winner]) winner = i;
  }
  if (!winner) return;
  // Confidence is the softmax over all n top-K logits, shifted by their maximum so exp cannot
  // overflow. For example, logits [2, 1, 0] with the winner at index 1 give e^-1 / (1 + e^-1 +
  // e^-2) ≈ 0.245.
  const float m = *std::max_element(topKLogits.begin(), topKLogits.begin() + static_cast<long>(n));
  float sum = 0;
  for (size_t i = 0; i < n; ++i) sum += std::exp(topKLogits[i] - m);
  label = topKIds[*winner];
  score = sum > 0 ? std::exp(topKLogits[*winner] - m) / sum : 0.0f;
}

TdtHypothesis TdtDecoderV3::decodeWithTimings(
    const MultiArray& encoderOutput, int encoderSequenceLength, int actualAudioFrames,
    const platform::ml::Model& decoderModel, const platform::ml::Model& jointModel,
    TdtDecoderState& decoderState, int contextFrameAdjustment, bool isLastChunk,
    int globalFrameOffset, std::optional<Language> language, const Vocabulary* vocabulary,
    std::optional<int> emitTokensAfterGlobalFrame, std::optional<int> initialTimeIndexOverride,
    std::stop_token stop) const {
  // With fewer than two frames, no model runs and this call changes no state field.
  if (encoderSequenceLength < 2) return TdtHypothesis::empty(decoderState);
  const EncoderFrameView view(encoderOutput, encoderSequenceLength, config.encoderHiddenSize);

  const TdtConfig& tdt = config.tdtConfig;
  const int blankId = tdt.blankId;
  // Frames past the real audio are never decoded, even when the encoder output is longer.
  const int effectiveLength = std::min(actualAudioFrames, encoderSequenceLength);
  const int lastFrame = effectiveLength - 1;

  // An override wins. Without a carried jump, decoding starts after the context frames. A carried
  // zero jump with no context uses carriedZeroJumpStartFrame. Otherwise the start is jump plus
  // context, never below 0; for example, a jump of 4 with one context frame starts at frame 5.
  int startFrame = 0;
  if (initialTimeIndexOverride) {
    startFrame = *initialTimeIndexOverride;
  } else if (!decoderState.timeJump) {
    startFrame = contextFrameAdjustment;
  } else if (*decoderState.timeJump == 0 && contextFrameAdjustment == 0) {
    startFrame = carriedZeroJumpStartFrame;
  } else {
    startFrame = std::max(0, frameSum(*decoderState.timeJump, contextFrameAdjustment));
  }
  // A start at or past the end returns before any model call and before anything here touches the
  // caller's state.
  if (startFrame >= effectiveLength) return TdtHypothesis::empty(decoderState);

  TdtHypothesis hyp;
  // The hypothesis state is a copy of the caller's, so recorded reaches the same LSTM arrays and
  // predictions through it advance the caller's state too.
  hyp.decState = decoderState;
  hyp.lastToken = decoderState.lastToken;
  TdtDecoderState& recorded = *hyp.decState;

  Call call(*this, decoderModel, jointModel, view);
  std::optional<MultiArray> cached = decoderState.predictorOutput;
  // Top-K lists are requested from the joint only when a language is given.
  const bool needsTopK = language.has_value();
  // The blocklist runs only for Latin-script languages other than English, and only with a
  // vocabulary.
  const bool blocklistApplies = language && script(*language) == Script::latin &&
                                *language != Language::english && vocabulary != nullptr;

  // A state without a token or a cached output starts from the blank.
  if (!hyp.lastToken && !cached) {
    // Zeroing the caller's arrays also zeroes recorded's, since they share them.
    decoderState.hiddenState.fill(0.0);
    decoderState.cellState.fill(0.0);
    cached = call.predictDecoder(blankId, recorded);
    // The fresh blank projection lives only in cached; recorded keeps none of its own.
    recorded.predictorOutput.reset();
  }

  const auto applyHooks = [&](int& label, float& confidence, const TdtJointDecision& d) {
    tokenLanguageFilter(label, confidence, d.topKIds, d.topKLogits, language, vocabulary, blankId);
    if (blocklistApplies && d.topKIds && d.topKLogits) {
      applyEnglishBlocklist(label, confidence, *d.topKIds, *d.topKLogits, *vocabulary, blankId);
    }
  };
  // The decoder model runs here only while nothing is cached; otherwise the cached projection is
  // normalized again into decoderStep.
  const auto bringDecoderOutput = [&] {
    const MultiArray projection =
        cached ? *cached : call.predictDecoder(hyp.lastToken.value_or(blankId), recorded);
    TdtModelInference::normalizeDecoderProjection(projection, call.decoderStep);
  };
  // score is the running sum of the emitted confidences.
  const auto append = [&](int label, float confidence, int globalFrame, int duration) {
    hyp.ySequence.push_back(label);
    hyp.score += confidence;
    hyp.timestamps.push_back(globalFrame);
    hyp.tokenConfidences.push_back(confidence);
    hyp.tokenDurations.push_back(duration);
  };

  int position = startFrame;
  int symbolsOnFrame = 0;
  // runFrame is the frame of the current run of tokens (-1 for none), and symbolsOnFrame counts
  // the tokens emitted on it.
  int runFrame = -1;
  int tokensFound = 0;

  while (position < effectiveLength) {
    checkCancellation(stop);
    bringDecoderOutput();

    int t = position;
    TdtJointDecision decision = call.joint(std::min(lastFrame, t), needsTopK);
    float confidence = sanitizedConfidence(decision.probability);
    int label = decision.token;
    applyHooks(label, confidence, decision);
    int duration = TdtDurationMapping::mapDurationBin(decision.durationBin, tdt.durationBins);
    int step = 0;
    // Blanks always move at least one frame. A zero-duration token stays on its frame the first
    // time, but moves one frame when the frame already has a token: the second of two
    // zero-duration tokens at frame 10 sends the next look to frame 11.
    if (label == blankId) {
      step = std::max(duration, 1);
    } else {
      // A zero duration repeated on one frame still moves on.
      step = (duration == 0 && t == runFrame && symbolsOnFrame > 0) ? 1 : duration;
    }
    int next = frameSum(t, step);

    // Blanks cost one joint prediction each; the decoder step stays as it is.
    while (next < effectiveLength && label == blankId) {
      checkCancellation(stop);
      t = next;
      decision = call.joint(std::min(lastFrame, t), needsTopK);
      confidence = sanitizedConfidence(decision.probability);
      label = decision.token;
      applyHooks(label, confidence, decision);
      duration = TdtDurationMapping::mapDurationBin(decision.durationBin, tdt.durationBins);
      // Inside the blank run the repeated-frame rule is not applied, so a token found here keeps
      // its raw duration.
      step = label == blankId ? std::max(duration, 1) : duration;
      next = frameSum(t, step);
    }

    // Running past the window ends the call, and position keeps the overshoot for the time jump.
    if (next >= effectiveLength) {
      position = next;
      break;
    }
    tokensFound += 1;
    // The count includes the current token before the check. With maxTokensPerChunk 150, the 151st
    // token is neither appended nor fed to the decoder.
    if (tokensFound > tdt.maxTokensPerChunk) {
      position = next;
      break;
    }

    const int globalFrame = frameSum(globalFrameOffset, t);
    // Tokens before emitTokensAfterGlobalFrame are left out of the output but still fed to the
    // decoder below, so its state follows the prefix audio.
    if (!emitTokensAfterGlobalFrame || globalFrame >= *emitTokensAfterGlobalFrame) {
      append(label, confidence, globalFrame, step);
    }
    hyp.lastToken = label;
    cached = call.predictDecoder(label, recorded);

    bool leaveFrame = false;
    // Tokens on one frame are capped at maxSymbolsPerStep. With the default 10, the 10th token on
    // a frame sends the next look to next + 1, kept within lastFrame. A cap of 1 or less leaves
    // the frame after every token.
    if (t == runFrame) {
      symbolsOnFrame += 1;
      if (symbolsOnFrame >= tdt.maxSymbolsPerStep) leaveFrame = true;
    } else if (tdt.maxSymbolsPerStep > 1) {
      symbolsOnFrame = 1;
      runFrame = t;
    } else {
      leaveFrame = true;
    }
    if (leaveFrame) {
      position = std::min(lastFrame, next + 1);
      symbolsOnFrame = 0;
      runFrame = -1;
    } else {
      position = next;
    }
  }

  // The last window drains the decoder: a few more looks at its final frames.
  if (isLastChunk && tdt.maxSymbolsPerStep >= 1) {
    int blanksInRow = 0;
    int p = position;
    // c is the last frame the view may read, which can lie past lastFrame when the encoder output
    // is longer than the audio.
    const int c = view.count - 1;
    for (int k = 0; k < tdt.maxSymbolsPerStep; ++k) {
      if (blanksInRow >= tdt.consecutiveBlankLimit) break;
      checkCancellation(stop);
      bringDecoderOutput();
      // Looks cycle through the current frame, the last audio frame and the one before it, each
      // clamped to c. With the default 10 looks, k = 0, 3, 6 and 9 use the current frame. The pass
      // stops early after consecutiveBlankLimit blanks in a row.
      const std::array<int, 3> frames{std::min(c, p), std::min(c, lastFrame),
                                      std::min(c, std::max(0, effectiveLength - 2))};
      // The drain takes the joint's token as it is, without the language filter or blocklist.
      const TdtJointDecision decision = call.joint(frames[static_cast<size_t>(k % 3)], needsTopK);
      const float confidence = sanitizedConfidence(decision.probability);
      const int duration =
          TdtDurationMapping::mapDurationBin(decision.durationBin, tdt.durationBins);
      if (decision.token == blankId) {
        blanksInRow += 1;
      } else {
        const int globalFrame = frameSum(globalFrameOffset, std::min(lastFrame, p));
        if (!emitTokensAfterGlobalFrame || globalFrame >= *emitTokensAfterGlobalFrame) {
          append(decision.token, confidence, globalFrame, duration);
        }
        hyp.lastToken = decision.token;
        cached = call.predictDecoder(decision.token, recorded);
        blanksInRow = 0;
      }
      // p moves by the duration, at least one frame, and never past effectiveLength.
      p = std::min(effectiveLength, frameSum(p, std::max(duration, 1)));
    }
    // No decoder output is carried out of a last window.
    cached.reset();
  }

  // recorded's arrays are handed back, which covers the case where update replaced them with the
  // model's output arrays.
  decoderState.hiddenState = recorded.hiddenState;
  decoderState.cellState = recorded.cellState;
  decoderState.predictorOutput = cached;
  decoderState.lastToken = hyp.lastToken;
  if (hyp.lastToken && ASRConstants::isPunctuationToken(*hyp.lastToken)) {
    // The next call feeds the punctuation to the decoder model again first.
    decoderState.predictorOutput.reset();
  }
  if (isLastChunk) {
    decoderState.timeJump.reset();
  } else {
    // The jump is how far position ran past the window: position 190 with 186 frames gives 4. It
    // is negative when the token cap stopped the loop early, and a last window clears it.
    decoderState.timeJump = frameSum(position, -static_cast<long long>(effectiveLength));
  }
  return hyp;
}

}  // namespace sonavek
