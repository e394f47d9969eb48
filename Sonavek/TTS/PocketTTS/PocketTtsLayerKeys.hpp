#pragma once

// Names of the conditioning and flow-LM models' per-layer outputs, found from
// a model's description by shape, or from the fixed names of the models
// built for the Neural Engine.

#include "Platform/Core/Error.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ml {
class Model;
struct ModelDescription;
}  // namespace platform::ml

namespace sonavek {

struct PocketTtsLayerKeys {
  enum class ModelKind { cond, flowlm };

  class DiscoveryError : public platform::Error {
   public:
    enum class Kind { shapeMismatch, positionMismatch, missingFlowLMOutputs };
    static DiscoveryError shapeMismatch(const std::string& modelName, std::int64_t expectedLayers,
                                        std::int64_t actualCaches);
    static DiscoveryError positionMismatch(const std::string& modelName, std::int64_t cacheCount,
                                           std::int64_t positionCount);
    static DiscoveryError missingFlowLMOutputs(const std::string& modelName, bool hasTransformer, bool hasEos);
    Kind kind() const { return kind_; }

   private:
    DiscoveryError(Kind kind, std::string caseName, std::string message, std::vector<std::string> payload);
    Kind kind_;
  };

  std::vector<std::string> cacheKeys;  ///< per layer: [2, 1, 512, 16, 64] caches, or the ANE key caches
  std::optional<std::vector<std::string>> vCacheKeys;  ///< per layer: the ANE value caches
  std::vector<std::string> positionKeys;               ///< per layer: the [1] positions
  std::optional<std::string> transformerOut;           ///< flow-LM: the [1, 1, 1024] hidden state
  std::optional<std::string> eosLogit;                 ///< flow-LM: the [1, 1, 1] end-of-speech logit

  bool operator==(const PocketTtsLayerKeys&) const = default;

  /// The keys of `model`'s outputs by their shapes, caches and positions in
  /// layer order. Throws DiscoveryError (cache count, then position count,
  /// then the flow-LM outputs).
  static PocketTtsLayerKeys discover(const platform::ml::Model& model, ModelKind kind, int expectedLayers,
                                     std::string_view modelName);
  static PocketTtsLayerKeys discover(const platform::ml::ModelDescription& description, ModelKind kind,
                                     int expectedLayers, std::string_view modelName);
  /// "new_k_cache<i>", "new_v_cache<i>", "new_position<i>" and, for the
  /// flow-LM step, "transformer_out" and "is_eos".
  static PocketTtsLayerKeys aneKeys(int layers, ModelKind kind);
  /// The number written by the trailing Unicode number characters of `name`.
  static std::optional<std::int64_t> trailingNumber(std::string_view name);
  /// The layer of "new_cache_<N>_...": (N - 1) / 2 toward zero.
  static std::optional<std::int64_t> cacheLayerIndex(std::string_view name);
};

/// The Mimi decoder's audio output and its streaming-state inputs, each
/// paired with the output that carries its next value.
struct PocketTtsMimiKeys {
  class DiscoveryError : public platform::Error {
   public:
    enum class Kind { unmatchedStateInput, missingAudioOutput };
    static DiscoveryError unmatchedStateInput(const std::string& name, const std::vector<std::int64_t>& shape);
    static DiscoveryError missingAudioOutput();
    Kind kind() const { return kind_; }

   private:
    DiscoveryError(Kind kind, std::string caseName, std::string message, std::vector<std::string> payload);
    Kind kind_;
  };

  struct StatePair {
    std::string input;
    std::string output;
    bool operator==(const StatePair&) const = default;
  };

  std::string audioOutput;
  std::vector<StatePair> stateMapping;
  std::map<std::string, std::vector<std::int64_t>> stateShapes;  ///< every multi-array input but "latent"

  bool operator==(const PocketTtsMimiKeys&) const = default;

  /// The 24 streaming-state input names, in mapping order.
  static const std::vector<std::string>& stateNames();
  static PocketTtsMimiKeys discover(const platform::ml::Model& model);
  static PocketTtsMimiKeys discover(const platform::ml::ModelDescription& description);
};

}  // namespace sonavek
