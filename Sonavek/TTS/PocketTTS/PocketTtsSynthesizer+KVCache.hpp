#pragma once

// The flow language model's key-value cache, kept outside the models: every
// layer's cache and write position go into each conditioning or frame-step
// call and come back replaced by the model's outputs.

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsConstantsBundle.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsLayerKeys.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsVoiceData.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ml {
class Model;
}

namespace sonavek::PocketTtsSynthesizer {

/// The cache of every layer. Copies share the tensors; model calls replace
/// them with their outputs and never write the inputs.
struct KVCacheState {
  /// Joint layout: [2, 1, 512, 16, 64] per layer (keys, then values); split
  /// layout: the key caches [1, 512, 16, 64].
  std::vector<platform::ml::MultiArray> caches;
  /// Split layout only: the value caches.
  std::optional<std::vector<platform::ml::MultiArray>> vCaches;
  /// One-element float32 tensors: rows already filled per layer.
  std::vector<platform::ml::MultiArray> positions;
};

/// The transformer output and end-of-speech logit of one frame step.
struct FlowLMStepResult {
  platform::ml::MultiArray transformerOut;
  float eosLogit = 0;
};

using InputDictionary = std::map<std::string, platform::ml::FeatureValue>;

KVCacheState emptyKVCacheState(int layers, bool splitKV);
/// A state holding a shipped voice's cache rows. Throws
/// PocketTTSError.processingFailed for a snapshot of another layer count,
/// more than 512 rows, or a layer of the wrong size.
KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers, bool splitKV);
/// An independent deep copy.
KVCacheState cloneKVCacheState(const KVCacheState& state);

/// One 1024-float row of the text embedding table per id; ids outside the
/// table are clamped with a warning each.
std::vector<std::vector<float>> embedTokens(const std::vector<int>& ids, const PocketTtsConstantsBundle& constants);

/// A state filled with the voice (its snapshot, or the voice-start vector
/// and prompt rows) and then the text vectors, through cond_step calls or,
/// with `useFastPrefill` and prefill keys, cond_prefill batches.
KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData, const std::vector<std::vector<float>>& textEmbeddings,
                            const std::optional<std::vector<float>>& bosBeforeVoice, const platform::ml::Model& model,
                            const PocketTtsLayerKeys& layerKeys, const platform::ml::Model& prefillModel,
                            const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill);
/// One cond_step call with the 1024 floats of `source` from `offset`.
void runCondStep(const std::vector<float>& source, std::size_t offset, KVCacheState& state,
                 const platform::ml::Model& model, const PocketTtsLayerKeys& layerKeys);
/// cond_prefill over `tokenCount` vectors, at most 256 a call.
void runCondPrefill(const std::vector<float>& flatConditioning, int tokenCount, KVCacheState& state,
                    const platform::ml::Model& model, const PocketTtsLayerKeys& layerKeys);
/// One flow-LM frame step: advances `state` by a row.
FlowLMStepResult runFlowLMStep(const platform::ml::MultiArray& sequence, const platform::ml::MultiArray& bosEmb,
                               KVCacheState& state, const platform::ml::Model& model,
                               const PocketTtsLayerKeys& layerKeys);

/// [1, 1, dim] from `dim` floats of `from` starting at `offset`.
platform::ml::MultiArray createConditioningToken(const std::vector<float>& from, std::size_t offset, int dim);
/// "cache<i>" (or "k_cache<i>" and "v_cache<i>") and "position<i>" per layer.
void addCacheInputs(InputDictionary& inputs, const KVCacheState& state, int layers);
/// Takes every layer's cache and position outputs into `state`.
void extractCacheOutputs(const platform::ml::FeatureProvider& output, KVCacheState& state,
                         const PocketTtsLayerKeys& layerKeys, std::string_view modelLabel);
platform::ml::MultiArray createSequenceFromLatent(const std::vector<float>& latent);
platform::ml::MultiArray createNaNSequence();
platform::ml::MultiArray createBosEmbedding(const std::vector<float>& bosEmbedding);

}  // namespace sonavek::PocketTtsSynthesizer
