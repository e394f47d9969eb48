/*
 * Finds the tensor names the PocketTTS runtime reads from its conditioning, flow-LM and Mimi
 * decoder models. For the first two, multi-array outputs are classed by exact shape, ordered by a
 * number in each name and checked against the expected layer count. The Neural Engine builds get
 * generated names instead. For Mimi, the audio output is found by shape, and each known
 * streaming-state input is paired with the output of the same name or, failing that, with the next
 * unused output of its shape.
 */
#include "Sonavek/TTS/PocketTTS/PocketTtsLayerKeys.hpp"

#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelDescription.hpp"
#include "Platform/Text/Text.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <set>
#include <utility>

namespace sonavek {

namespace {
namespace tensorkeys {

using platform::ml::Shape;
// Key given to names without a number, so they sort after every numbered name; a real key equal to
// this value ties with them and the name decides.
constexpr std::int64_t noNumber = std::numeric_limits<std::int64_t>::max();

// Formats a shape for messages, e.g. {1, 1, 1920} becomes "[1, 1, 1920]" and an empty shape "[]".
std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

/// A decimal integer with an optional leading "+" or "-".
std::optional<std::int64_t> signedDecimal(std::string_view digits) {
  // At most one "+" is dropped, so "++5" fails; a "-" is left for from_chars, which accepts it for
  // a signed type.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be consumed ("12a" fails), and a value beyond 64 bits gives an error, so
  // both yield no number.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

/// Stable sort by a numeric key (none: after every number), then by name.
void sortByNumber(std::vector<std::string>& names, std::optional<std::int64_t> (*key)(std::string_view)) {
  // Ties on the key fall back to byte-wise name order, so only names that are exactly equal rely
  // on the sort's stability; e.g. "a10", "a2", "b" by trailing number become "a2", "a10", "b".
  std::stable_sort(names.begin(), names.end(), [key](const std::string& a, const std::string& b) {
    const std::int64_t ka = key(a).value_or(noNumber);
    const std::int64_t kb = key(b).value_or(noNumber);
    if (ka != kb) return ka < kb;
    return a < b;
  });
}

}  // namespace tensorkeys
}  // namespace

// MARK: Errors

PocketTtsLayerKeys::DiscoveryError::DiscoveryError(Kind kind, std::string caseName, std::string message,
                                                   std::vector<std::string> payload)
    : platform::Error(std::move(caseName), std::move(message), std::move(payload)), kind_(kind) {}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::shapeMismatch(const std::string& modelName,
                                                                                   std::int64_t expectedLayers,
                                                                                   std::int64_t actualCaches) {
  return DiscoveryError(Kind::shapeMismatch, "shapeMismatch",
                        "PocketTTS layer-key discovery on " + modelName + ": expected " +
                            std::to_string(expectedLayers) + " cache outputs, found " + std::to_string(actualCaches),
                        {platform::diag::quoted(modelName), platform::diag::value(static_cast<long long>(expectedLayers)),
                         platform::diag::value(static_cast<long long>(actualCaches))});
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::positionMismatch(const std::string& modelName,
                                                                                      std::int64_t cacheCount,
                                                                                      std::int64_t positionCount) {
  return DiscoveryError(Kind::positionMismatch, "positionMismatch",
                        "PocketTTS layer-key discovery on " + modelName + ": " + std::to_string(cacheCount) +
                            " cache outputs but " + std::to_string(positionCount) + " position outputs",
                        {platform::diag::quoted(modelName), platform::diag::value(static_cast<long long>(cacheCount)),
                         platform::diag::value(static_cast<long long>(positionCount))});
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::missingFlowLMOutputs(
    const std::string& modelName, bool hasTransformer, bool hasEos) {
  return DiscoveryError(Kind::missingFlowLMOutputs, "missingFlowLMOutputs",
                        "PocketTTS " + modelName + " missing flowlm outputs (transformer=" +
                            (hasTransformer ? "true" : "false") + ", eos=" + (hasEos ? "true" : "false") + ")",
                        {platform::diag::quoted(modelName), platform::diag::value(hasTransformer),
                         platform::diag::value(hasEos)});
}

PocketTtsMimiKeys::DiscoveryError::DiscoveryError(Kind kind, std::string caseName, std::string message,
                                                  std::vector<std::string> payload)
    : platform::Error(std::move(caseName), std::move(message), std::move(payload)), kind_(kind) {}

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::unmatchedStateInput(
    const std::string& name, const std::vector<std::int64_t>& shape) {
  return DiscoveryError(Kind::unmatchedStateInput, "unmatchedStateInput",
                        "PocketTTS Mimi decoder: no output of shape " + tensorkeys::shapeText(shape) +
                            " for state input '" + name + "'",
                        {platform::diag::quoted(name), tensorkeys::shapeText(shape)});
}

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::missingAudioOutput() {
  return DiscoveryError(Kind::missingAudioOutput, "missingAudioOutput",
                        "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output", {});
}

// MARK: Layer keys

std::optional<std::int64_t> PocketTtsLayerKeys::trailingNumber(std::string_view name) {
  // Scanning by grapheme cluster keeps a digit with combining marks as one unit; the scan walks
  // back from the end while clusters are number characters.
  const std::vector<std::string> clusters = platform::text::graphemes(name);
  std::size_t start = clusters.size();
  while (start > 0 && platform::text::isNumberCluster(clusters[start - 1])) --start;
  std::string run;
  for (std::size_t i = start; i < clusters.size(); ++i) run += clusters[i];
  // Only a run of ASCII digits is a decimal integer.
  if (run.empty() || run.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return tensorkeys::signedDecimal(run);
}

std::optional<std::int64_t> PocketTtsLayerKeys::cacheLayerIndex(std::string_view name) {
  constexpr std::string_view prefix = "new_cache_";
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = name.substr(prefix.size());
  const std::size_t underscore = rest.find('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  // The number must be followed by "_"; e.g. "new_cache_5_x" gives 5 and layer (5 - 1) / 2 = 2,
  // while N = 0, 1 and 2 all give layer 0 because the division truncates.
  const auto n = tensorkeys::signedDecimal(rest.substr(0, underscore));
  // The smallest 64-bit integer cannot have 1 subtracted: no index.
  if (!n || *n == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return (*n - 1) / 2;
}

PocketTtsLayerKeys PocketTtsLayerKeys::discover(const platform::ml::Model& model, ModelKind kind, int expectedLayers,
                                                std::string_view modelName) {
  return discover(model.modelDescription(), kind, expectedLayers, modelName);
}

PocketTtsLayerKeys PocketTtsLayerKeys::discover(const platform::ml::ModelDescription& description, ModelKind kind,
                                                int expectedLayers, std::string_view modelName) {
  using namespace tensorkeys;
  const std::string name(modelName);
  std::vector<std::string> caches;
  std::vector<std::string> positions;
  std::optional<std::string> transformer;
  std::optional<std::string> eos;
  // Outputs whose shape matches none of the four are ignored; if several match the hidden-state or
  // logit shape, the last one seen is kept.
  for (const auto& output : description.outputs) {
    if (output.type != platform::ml::FeatureType::multiArray) continue;
    if (output.shape == Shape{2, 1, 512, 16, 64}) {
      caches.push_back(output.name);
    } else if (output.shape == Shape{1}) {
      positions.push_back(output.name);
    } else if (output.shape == Shape{1, 1, 1024}) {
      transformer = output.name;
    } else if (output.shape == Shape{1, 1, 1}) {
      eos = output.name;
    }
  }
  sortByNumber(caches, &PocketTtsLayerKeys::cacheLayerIndex);
  sortByNumber(positions, &PocketTtsLayerKeys::trailingNumber);
  // std::cmp_not_equal compares the unsigned size with the int safely, so a negative
  // expectedLayers always fails here instead of wrapping.
  if (std::cmp_not_equal(caches.size(), expectedLayers)) {
    throw DiscoveryError::shapeMismatch(name, expectedLayers, static_cast<std::int64_t>(caches.size()));
  }
  if (std::cmp_not_equal(positions.size(), expectedLayers)) {
    // The cache check has passed, so expectedLayers equals the cache count that this error reports
    // as cacheCount.
    throw DiscoveryError::positionMismatch(name, expectedLayers, static_cast<std::int64_t>(positions.size()));
  }
  // A conditioning model needs no hidden-state or logit output, and any found are dropped;
  // vCacheKeys stays empty because shape discovery yields one combined cache per layer.
  if (kind == ModelKind::cond) return PocketTtsLayerKeys{caches, std::nullopt, positions, std::nullopt, std::nullopt};
  if (!transformer || !eos) throw DiscoveryError::missingFlowLMOutputs(name, transformer.has_value(), eos.has_value());
  return PocketTtsLayerKeys{caches, std::nullopt, positions, transformer, eos};
}

PocketTtsLayerKeys PocketTtsLayerKeys::aneKeys(int layers, ModelKind kind) {
  PocketTtsLayerKeys keys;
  // The value-cache list is present even when layers is 0 or negative, in which case all lists
  // stay empty; indices start at 0.
  keys.vCacheKeys.emplace();
  for (int i = 0; i < layers; ++i) {
    keys.cacheKeys.push_back("new_k_cache" + std::to_string(i));
    keys.vCacheKeys->push_back("new_v_cache" + std::to_string(i));
    keys.positionKeys.push_back("new_position" + std::to_string(i));
  }
  if (kind == ModelKind::flowlm) {
    keys.transformerOut = "transformer_out";
    keys.eosLogit = "is_eos";
  }
  return keys;
}

// MARK: Mimi keys

const std::vector<std::string>& PocketTtsMimiKeys::stateNames() {
  // Built once on first call; this order fixes the order of stateMapping and which input takes the
  // first pooled output of a shared shape.
  static const std::vector<std::string> names = {
      "upsample_partial", "attn0_cache",      "attn0_offset",     "attn1_cache",      "attn1_offset",
      "conv0_prev",       "conv0_first",      "convtr0_partial",  "res0_conv0_prev",  "res0_conv0_first",
      "res0_conv1_prev",  "res0_conv1_first", "convtr1_partial",  "res1_conv0_prev",  "res1_conv0_first",
      "res1_conv1_prev",  "res1_conv1_first", "convtr2_partial",  "res2_conv0_prev",  "res2_conv0_first",
      "res2_conv1_prev",  "res2_conv1_first", "conv_final_prev",  "conv_final_first"};
  return names;
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const platform::ml::Model& model) {
  return discover(model.modelDescription());
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const platform::ml::ModelDescription& description) {
  using namespace tensorkeys;
  PocketTtsMimiKeys keys;
  const platform::ml::FeatureDescription* audio = nullptr;
  for (const auto& output : description.outputs) {
    // The first matching output wins; later outputs of the same shape are not excluded and can be
    // pooled below.
    if (output.type == platform::ml::FeatureType::multiArray && output.shape == Shape{1, 1, 1920}) {
      audio = &output;
      break;
    }
  }
  if (!audio) throw DiscoveryError::missingAudioOutput();
  keys.audioOutput = audio->name;
  for (const auto& input : description.inputs) {
    if (input.name != "latent" && input.type == platform::ml::FeatureType::multiArray) {
      // Every multi-array input except "latent" is recorded, including ones not in stateNames,
      // which get a shape entry but never a mapping.
      keys.stateShapes[input.name] = input.shape;
    }
  }
  std::set<std::string> matchedByName;
  std::map<Shape, std::vector<std::string>> pools;
  for (const auto& output : description.outputs) {
    if (&output == audio) continue;
    // An output named like a state input counts as its match whatever the output's type or shape.
    if (keys.stateShapes.contains(output.name)) {
      matchedByName.insert(output.name);
    } else if (output.type == platform::ml::FeatureType::multiArray) {
      pools[output.shape].push_back(output.name);
    }
  }
  // Each pool is ordered by trailing number, e.g. a shape pool {"out_7", "out_3"} becomes
  // {"out_3", "out_7"}.
  for (auto& [shape, names] : pools) sortByNumber(names, &PocketTtsLayerKeys::trailingNumber);
  for (const std::string& state : stateNames()) {
    const auto input = keys.stateShapes.find(state);
    // Names in the fixed list that the model lacks as inputs are skipped without error.
    if (input == keys.stateShapes.end()) continue;
    if (matchedByName.contains(state)) {
      keys.stateMapping.push_back({state, state});
      continue;
    }
    const auto pool = pools.find(input->second);
    if (pool == pools.end() || pool->second.empty()) throw DiscoveryError::unmatchedStateInput(state, input->second);
    // Each pooled output is consumed once: with two inputs of one shape, attn0_cache takes "out_3"
    // and attn1_cache then takes "out_7"; a third would find the pool empty and throw.
    keys.stateMapping.push_back({state, pool->second.front()});
    pool->second.erase(pool->second.begin());
  }
  return keys;
}

}  // namespace sonavek
