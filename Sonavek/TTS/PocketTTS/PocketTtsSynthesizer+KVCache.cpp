/*
 * Keeps the flow-LM key-value cache outside the model as tensors passed in and taken back on every
 * call. It uses one of two layouts: one fused tensor per layer holding keys then values, or split
 * key and value tensors. A KVCacheState starts empty or from a voice's cached snapshot, or
 * prefillKVCache fills it from a cloned voice's prompt and the text embeddings, either one token
 * per cond-step call or in chunks through a prefill model. addCacheInputs puts the current tensors
 * and per-layer positions into a call's inputs, and extractCacheOutputs takes the new ones back,
 * so each call depends on the state the previous one left. runFlowLMStep uses that cache to
 * produce each frame's transformer output and end-of-speech logit.
 */
#include "Sonavek/TTS/PocketTTS/PocketTtsSynthesizer+KVCache.hpp"

#include "Platform/ML/Model.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsSynthesizer+Context.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace sonavek::PocketTtsSynthesizer {

namespace {
namespace kvcache {

using platform::ml::ArrayDataType;
using platform::ml::MultiArray;
using platform::ml::Shape;

constexpr int64_t rowValues = PocketTtsConstants::transformerDim;  // 16 heads x 64
constexpr int64_t maxRows = PocketTtsConstants::kvCacheMaxLen;

const AppLogger& logger() { return PocketTtsSynthesizer::logger(); }

// The split layout has one [1, maxRows, 16, 64] tensor for keys and another for values; the fused
// layout stacks both along a leading dimension of 2, keys first.
Shape cacheShape(bool split) { return split ? Shape{1, maxRows, 16, 64} : Shape{2, 1, maxRows, 16, 64}; }

// A one-element float32 tensor, used both for positions and for valid_len.
MultiArray positionTensor(float value) {
  MultiArray p({1}, ArrayDataType::float32);
  p.data<float>()[0] = value;
  return p;
}

// Copies count floats without checking the tensor's size, so callers must pass counts already
// checked against the shape.
MultiArray floatTensor(Shape shape, const float* values, std::size_t count) {
  MultiArray a(std::move(shape), ArrayDataType::float32);
  if (count) std::memcpy(a.dataPointer(), values, count * sizeof(float));
  return a;
}

// Bytes of a tensor's storage that its elements span (dense tensors only
// come out of the models and the operations here).
MultiArray deepCopy(const MultiArray& source) {
  // The copy is a newly constructed array with the source's shape, type and strides, filled from
  // the source's bytes, so it has its own storage.
  MultiArray copy(source.shape(), source.dataType(), source.strides());
  // The smaller of the two byte counts is copied, which for identical layouts is the whole
  // storage.
  const std::size_t bytes = std::min(copy.storageBytes(), source.storageBytes());
  if (bytes) std::memcpy(copy.dataPointer(), source.dataPointer(), bytes);
  return copy;
}

platform::ml::DictionaryFeatureProvider predict(const platform::ml::Model& model, InputDictionary inputs) {
  return model.prediction(platform::ml::DictionaryFeatureProvider(std::move(inputs)));
}

std::optional<MultiArray> outputArray(const platform::ml::FeatureProvider& output, const std::string& name) {
  auto value = output.featureValue(name);
  if (!value) return std::nullopt;
  return value->multiArrayValue();
}

// An empty tensor reads as 0 rather than throwing.
float firstFloat(const MultiArray& a) { return a.count() > 0 ? static_cast<float>(a.value(int64_t{0})) : 0.0f; }

}  // namespace kvcache
}  // namespace

KVCacheState emptyKVCacheState(int layers, bool splitKV) {
  KVCacheState state;
  // vCaches exists only in the split layout, and addCacheInputs uses its presence to pick the
  // input names.
  if (splitKV) state.vCaches.emplace();
  for (int i = 0; i < layers; ++i) {
    state.caches.emplace_back(kvcache::cacheShape(splitKV), kvcache::ArrayDataType::float32);
    if (splitKV) state.vCaches->emplace_back(kvcache::cacheShape(true), kvcache::ArrayDataType::float32);
    state.positions.push_back(kvcache::positionTensor(0.0f));
  }
  return state;
}

KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers, bool splitKV) {
  // A negative layers value counts as zero, so only a snapshot with no layers matches it.
  if (snapshot.layers.size() != static_cast<std::size_t>(std::max(layers, 0))) {
    throw PocketTTSError::processingFailed("voice snapshot layer count " + std::to_string(snapshot.layers.size()) +
                                           " != model layer count " + std::to_string(layers));
  }
  const int64_t rows = snapshot.cacheSeqLen;
  if (rows > kvcache::maxRows) {
    throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(rows) + " exceeds model capacity " +
                                           std::to_string(kvcache::maxRows));
  }
  // A negative length never comes from the loader; it can hold no rows.
  const std::size_t half = static_cast<std::size_t>(std::max<int64_t>(rows, 0) * kvcache::rowValues);
  KVCacheState state = emptyKVCacheState(layers, splitKV);
  for (std::size_t i = 0; i < snapshot.layers.size(); ++i) {
    const auto& layer = snapshot.layers[i];
    if (layer.cache.size() != half * 2) {
      throw PocketTTSError::processingFailed("voice snapshot layer " + std::to_string(i) + " has " +
                                             std::to_string(layer.cache.size()) + " floats, expected " +
                                             std::to_string(half * 2));
    }
    float* keys = state.caches[i].data<float>();
    // In the fused layout, values start after all maxRows key rows of the same tensor, at element
    // maxRows x rowValues. Rows past the snapshot's stay as emptyKVCacheState left them.
    float* values = splitKV ? (*state.vCaches)[i].data<float>() : keys + kvcache::maxRows * kvcache::rowValues;
    if (half) {
      // The snapshot's cache is keys then values, with half floats each. For example, 10 rows of
      // 1024 give half = 10,240 and a cache of 20,480 floats.
      std::memcpy(keys, layer.cache.data(), half * sizeof(float));
      std::memcpy(values, layer.cache.data() + half, half * sizeof(float));
    }
    // Each layer takes its own offset as its position.
    state.positions[i].data<float>()[0] = static_cast<float>(layer.offset);
  }
  return state;
}

KVCacheState cloneKVCacheState(const KVCacheState& state) {
  KVCacheState copy;
  // Every tensor goes through deepCopy, so the clone's arrays are separate from the original's.
  for (const auto& c : state.caches) copy.caches.push_back(kvcache::deepCopy(c));
  if (state.vCaches) {
    copy.vCaches.emplace();
    for (const auto& c : *state.vCaches) copy.vCaches->push_back(kvcache::deepCopy(c));
  }
  for (const auto& p : state.positions) copy.positions.push_back(kvcache::deepCopy(p));
  return copy;
}

std::vector<std::vector<float>> embedTokens(const std::vector<int>& ids, const PocketTtsConstantsBundle& constants) {
  const std::size_t dim = static_cast<std::size_t>(PocketTtsConstants::embeddingDim);
  // The number of whole rows in the table; a trailing partial row is dropped by the integer
  // division.
  const std::size_t rows = constants.textEmbedTable.size() / dim;
  std::vector<std::vector<float>> out;
  out.reserve(ids.size());
  for (int id : ids) {
    std::size_t row = 0;
    // Valid ids pick their own row; others are clamped with a warning. For example, with 100 rows,
    // id 150 uses row 99 and id -3 uses row 0.
    if (id >= 0 && static_cast<std::size_t>(id) < rows) {
      row = static_cast<std::size_t>(id);
    } else {
      kvcache::logger().warning("Token ID " + std::to_string(id) + " out of range [0, " + std::to_string(rows) +
                                "), clamping");
      // An empty table has no row to give: the vector stays zero.
      row = id < 0 || rows == 0 ? 0 : rows - 1;
    }
    if (rows == 0) {
      out.emplace_back(dim, 0.0f);
      continue;
    }
    const auto begin = constants.textEmbedTable.begin() + static_cast<std::ptrdiff_t>(row * dim);
    out.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(dim));
  }
  return out;
}

platform::ml::MultiArray createConditioningToken(const std::vector<float>& from, std::size_t offset, int dim) {
  const std::size_t n = static_cast<std::size_t>(std::max(dim, 0));
  // Checked in this order so the subtraction cannot underflow: offset must lie within the source
  // before the remaining length is compared with n.
  if (offset > from.size() || from.size() - offset < n) {
    throw PocketTTSError::processingFailed("conditioning vector at " + std::to_string(offset) + " needs " +
                                           std::to_string(n) + " floats, the source holds " +
                                           std::to_string(from.size()));
  }
  return kvcache::floatTensor({1, 1, static_cast<int64_t>(n)}, from.data() + offset, n);
}

void addCacheInputs(InputDictionary& inputs, const KVCacheState& state, int layers) {
  for (int i = 0; i < layers; ++i) {
    const std::string n = std::to_string(i);
    const auto index = static_cast<std::size_t>(i);
    // The split layout feeds k_cache<i> and v_cache<i>, the fused layout feeds cache<i>, and
    // position<i> goes in either way. at() throws std::out_of_range if the state has fewer layers
    // than requested.
    if (state.vCaches) {
      inputs["k_cache" + n] = state.caches.at(index);
      inputs["v_cache" + n] = state.vCaches->at(index);
    } else {
      inputs["cache" + n] = state.caches.at(index);
    }
    inputs["position" + n] = state.positions.at(index);
  }
}

void extractCacheOutputs(const platform::ml::FeatureProvider& output, KVCacheState& state,
                         const PocketTtsLayerKeys& layerKeys, std::string_view modelLabel) {
  const std::string label(modelLabel);
  // Everything is read before the state changes, so a missing output leaves
  // the state as the last complete call left it.
  KVCacheState next = state;
  // The layer count comes from the keys, which may exceed the state's; the vectors grow to fit and
  // are never shrunk.
  const std::size_t layers = layerKeys.cacheKeys.size();
  next.caches.resize(std::max(next.caches.size(), layers));
  next.positions.resize(std::max(next.positions.size(), layers));
  for (std::size_t j = 0; j < layers; ++j) {
    auto cache = kvcache::outputArray(output, layerKeys.cacheKeys[j]);
    if (!cache) throw PocketTTSError::processingFailed("Missing " + label + " cache output: " + layerKeys.cacheKeys[j]);
    // Without a position key for this layer, the lookup uses an empty name and throws unless the
    // output has a feature by that name.
    const std::string& positionKey = j < layerKeys.positionKeys.size() ? layerKeys.positionKeys[j] : std::string();
    auto position = kvcache::outputArray(output, positionKey);
    if (!position) throw PocketTTSError::processingFailed("Missing " + label + " position output: " + positionKey);
    next.caches[j] = *cache;
    next.positions[j] = *position;
    if (layerKeys.vCacheKeys) {
      const std::string& vKey = j < layerKeys.vCacheKeys->size() ? (*layerKeys.vCacheKeys)[j] : std::string();
      auto vCache = kvcache::outputArray(output, vKey);
      if (!vCache) throw PocketTTSError::processingFailed("Missing " + label + " v-cache output: " + vKey);
      // v-cache outputs are required whenever the keys name them, but are stored only if the state
      // already has a vCaches list.
      if (next.vCaches) {
        next.vCaches->resize(std::max(next.vCaches->size(), layers));
        (*next.vCaches)[j] = *vCache;
      }
    }
  }
  // Only a fully read call replaces the state.
  state = std::move(next);
}

void runCondStep(const std::vector<float>& source, std::size_t offset, KVCacheState& state,
                 const platform::ml::Model& model, const PocketTtsLayerKeys& layerKeys) {
  InputDictionary inputs;
  inputs["conditioning"] = createConditioningToken(source, offset, PocketTtsConstants::embeddingDim);
  addCacheInputs(inputs, state, static_cast<int>(layerKeys.cacheKeys.size()));
  const auto output = kvcache::predict(model, std::move(inputs));
  // The cache outputs become the state for the next step.
  extractCacheOutputs(output, state, layerKeys, "cond_step");
}

void runCondPrefill(const std::vector<float>& flatConditioning, int tokenCount, KVCacheState& state,
                    const platform::ml::Model& model, const PocketTtsLayerKeys& layerKeys) {
  // Zero or negative counts leave the state unchanged.
  if (tokenCount < 1) return;
  const int capacity = PocketTtsConstants::condPrefillMaxTokens;
  const std::size_t dim = static_cast<std::size_t>(PocketTtsConstants::embeddingDim);
  for (int offset = 0; offset < tokenCount;) {
    // Chunks of at most capacity tokens; each chunk's cache outputs feed the next chunk's cache
    // inputs.
    const int n = std::min(tokenCount - offset, capacity);
    // The input always has capacity rows, and valid_len marks how many are real. No position input
    // is given here: the positions travel with the cache inputs.
    platform::ml::MultiArray conditioning({1, capacity, static_cast<int64_t>(dim)}, kvcache::ArrayDataType::float32);
    const std::size_t start = static_cast<std::size_t>(offset) * dim;
    if (start < flatConditioning.size()) {
      const std::size_t count = std::min(static_cast<std::size_t>(n) * dim, flatConditioning.size() - start);
      std::memcpy(conditioning.dataPointer(), flatConditioning.data() + start, count * sizeof(float));
    }
    InputDictionary inputs;
    inputs["conditioning"] = conditioning;
    inputs["valid_len"] = kvcache::positionTensor(static_cast<float>(n));
    addCacheInputs(inputs, state, static_cast<int>(layerKeys.cacheKeys.size()));
    const auto output = kvcache::predict(model, std::move(inputs));
    extractCacheOutputs(output, state, layerKeys, "cond_prefill");
    offset += n;
  }
}

KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData, const std::vector<std::vector<float>>& textEmbeddings,
                            const std::optional<std::vector<float>>& bosBeforeVoice, const platform::ml::Model& model,
                            const PocketTtsLayerKeys& layerKeys, const platform::ml::Model& prefillModel,
                            const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill) {
  const int layers = static_cast<int>(layerKeys.cacheKeys.size());
  const bool split = layerKeys.vCacheKeys.has_value();
  // The fast path needs both the request and the prefill keys; otherwise cond_step runs one token
  // at a time.
  const bool fast = useFastPrefill && prefillLayerKeys.has_value();
  const std::size_t dim = static_cast<std::size_t>(PocketTtsConstants::embeddingDim);
  KVCacheState state;
  // A cached snapshot replaces the whole voice prefill, and only the text is still run.
  if (voiceData.cacheSnapshot) {
    state = kvCacheStateFromSnapshot(*voiceData.cacheSnapshot, layers, split);
  } else {
    state = emptyKVCacheState(layers, split);
    const int promptLength = voiceData.promptLength;
    // A voice with no prompt frames starts from the empty cache.
    if (promptLength >= 1) {
      if (!bosBeforeVoice) {
        throw PocketTTSError::processingFailed(
            "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the language pack to "
            "get constants_bin/bos_before_voice.bin (added in the Sonavek #592 fix).");
      }
      // The BOS vector must be exactly one embedding long.
      if (bosBeforeVoice->size() != dim) {
        throw PocketTTSError::processingFailed("bos_before_voice has " + std::to_string(bosBeforeVoice->size()) +
                                               " floats, expected " + std::to_string(dim));
      }
      const std::size_t promptValues = static_cast<std::size_t>(promptLength) * dim;
      // Prompt floats past promptLength frames are ignored.
      if (voiceData.audioPrompt.size() < promptValues) {
        throw PocketTTSError::processingFailed("voice prompt holds " + std::to_string(voiceData.audioPrompt.size()) +
                                               " floats, fewer than its " + std::to_string(promptLength) +
                                               " frames of " + std::to_string(dim));
      }
      if (fast) {
        // BOS goes first, then the prompt frames. For example, 3 frames give a flat vector of 4 x
        // dim floats and a token count of 4.
        std::vector<float> flat(*bosBeforeVoice);
        flat.insert(flat.end(), voiceData.audioPrompt.begin(),
                    voiceData.audioPrompt.begin() + static_cast<std::ptrdiff_t>(promptValues));
        runCondPrefill(flat, promptLength + 1, state, prefillModel, *prefillLayerKeys);
      } else {
        // The slow path feeds the same order: BOS, then each frame starting at i x dim.
        runCondStep(*bosBeforeVoice, 0, state, model, layerKeys);
        for (int i = 0; i < promptLength; ++i) {
          runCondStep(voiceData.audioPrompt, static_cast<std::size_t>(i) * dim, state, model, layerKeys);
        }
      }
    }
  }
  // Text follows the voice in the same cache; an empty list adds nothing.
  if (!textEmbeddings.empty()) {
    if (fast) {
      std::vector<float> flat;
      flat.reserve(textEmbeddings.size() * dim);
      // Flattened row by row, so token k starts at k x dim.
      for (const auto& v : textEmbeddings) flat.insert(flat.end(), v.begin(), v.end());
      runCondPrefill(flat, static_cast<int>(textEmbeddings.size()), state, prefillModel, *prefillLayerKeys);
    } else {
      for (const auto& v : textEmbeddings) runCondStep(v, 0, state, model, layerKeys);
    }
  }
  // Nothing meaningful to report without layers or with a position that is
  // not a finite number.
  if (!state.positions.empty()) {
    // The first layer's position stands for all of them in the log.
    const float position = kvcache::firstFloat(state.positions.front());
    if (std::isfinite(position)) {
      kvcache::logger().info("KV cache prefilled to position " + std::to_string(static_cast<int64_t>(position)));
    }
  }
  return state;
}

FlowLMStepResult runFlowLMStep(const platform::ml::MultiArray& sequence, const platform::ml::MultiArray& bosEmb,
                               KVCacheState& state, const platform::ml::Model& model,
                               const PocketTtsLayerKeys& layerKeys) {
  // Both output names are checked before the model runs.
  if (!layerKeys.transformerOut || !layerKeys.eosLogit) {
    throw PocketTTSError::processingFailed("flowlm_step layer keys missing transformer/eos outputs");
  }
  InputDictionary inputs;
  inputs["sequence"] = sequence;
  // bos_emb is an input only in the fused layout.
  if (!layerKeys.vCacheKeys) inputs["bos_emb"] = bosEmb;
  addCacheInputs(inputs, state, static_cast<int>(layerKeys.cacheKeys.size()));
  const auto output = kvcache::predict(model, std::move(inputs));
  auto transformer = kvcache::outputArray(output, *layerKeys.transformerOut);
  if (!transformer) throw PocketTTSError::processingFailed("Missing flowlm_step transformer output");
  auto logit = kvcache::outputArray(output, *layerKeys.eosLogit);
  if (!logit) throw PocketTTSError::processingFailed("Missing flowlm_step EOS logit");
  // Cache outputs are taken only after both frame outputs were found, so a missing one leaves the
  // state as it was.
  extractCacheOutputs(output, state, layerKeys, "flowlm_step");
  // firstFloat gives 0 for an empty logit tensor.
  return {*transformer, kvcache::firstFloat(*logit)};
}

platform::ml::MultiArray createSequenceFromLatent(const std::vector<float>& latent) {
  const std::size_t n = static_cast<std::size_t>(PocketTtsConstants::latentDim);
  // Longer latents are cut to latentDim, and shorter ones throw.
  if (latent.size() < n) {
    throw PocketTTSError::processingFailed("latent has " + std::to_string(latent.size()) + " floats, expected " +
                                           std::to_string(n));
  }
  return kvcache::floatTensor({1, 1, static_cast<int64_t>(n)}, latent.data(), n);
}

platform::ml::MultiArray createNaNSequence() {
  // Every element of the [1, 1, latentDim] sequence is a quiet NaN.
  platform::ml::MultiArray a({1, 1, PocketTtsConstants::latentDim}, kvcache::ArrayDataType::float32);
  std::fill_n(a.data<float>(), PocketTtsConstants::latentDim, std::numeric_limits<float>::quiet_NaN());
  return a;
}

platform::ml::MultiArray createBosEmbedding(const std::vector<float>& bosEmbedding) {
  const std::size_t n = static_cast<std::size_t>(PocketTtsConstants::latentDim);
  if (bosEmbedding.size() < n) {
    throw PocketTTSError::processingFailed("bos_emb has " + std::to_string(bosEmbedding.size()) + " floats, expected " +
                                           std::to_string(n));
  }
  // A rank-1 [latentDim] tensor, unlike the [1, 1, latentDim] sequence inputs.
  return kvcache::floatTensor({static_cast<int64_t>(n)}, bosEmbedding.data(), n);
}

}  // namespace sonavek::PocketTtsSynthesizer
