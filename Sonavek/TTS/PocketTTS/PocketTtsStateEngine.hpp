#pragma once

// The stateful placement: the flow-LM transformer and the flow decoding as
// one model of two functions, "prefill" and "generate", whose key-value
// cache lives in the model's state (16-bit tensors "k_cache<i>" and
// "v_cache<i>" of 512 x 1024 values per layer).

#include "Platform/Core/Error.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsVoiceData.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::ml {
class Model;
class MultiArray;
class State;
}  // namespace platform::ml

namespace sonavek {

/// The two functions of "pocket_state.mlmodelc"; they share one state
/// layout, and the engine's state is made from `generate`.
struct PocketTtsStateModels {
  std::shared_ptr<const platform::ml::Model> prefill;
  std::shared_ptr<const platform::ml::Model> generate;
};

/// Drives the stateful model for one session: restores the voice's cache,
/// prefills text and generates frames. Operations run one at a time.
class PocketTtsStateEngine {
 public:
  /// The whole cache as raw 16-bit float patterns, with its position.
  struct Fp16Snapshot {
    std::vector<std::vector<std::uint16_t>> kBuffers;  ///< per layer, 524,288 values
    std::vector<std::vector<std::uint16_t>> vBuffers;
    float position = 0;
    bool operator==(const Fp16Snapshot&) const = default;
  };

  class StateError : public platform::Error {
   public:
    enum class Kind { stateBufferMismatch, unsupportedStateLayout, missingOutput };
    static StateError stateBufferMismatch(const std::string& name, std::int64_t expected, std::int64_t actual);
    /// Not 16-bit floats, or neither contiguous nor of rank 4.
    static StateError unsupportedStateLayout(const std::string& name);
    static StateError missingOutput(const std::string& name);
    Kind kind() const { return kind_; }

   private:
    StateError(Kind kind, std::string caseName, std::vector<std::string> payload);
    Kind kind_;
  };

  struct Frame {
    std::vector<float> latent;  ///< 32 values
    float eosLogit = 0;
  };

  /// Elements of one state tensor: 512 positions x 1024 values.
  static constexpr std::int64_t stateElements = 512 * 1024;

  PocketTtsStateEngine(PocketTtsStateModels models, int layers);
  ~PocketTtsStateEngine();
  PocketTtsStateEngine(const PocketTtsStateEngine&) = delete;
  PocketTtsStateEngine& operator=(const PocketTtsStateEngine&) = delete;

  float position() const;
  /// Writes the snapshot's buffers into the state and takes its position.
  /// Throws StateError; tensors written before a failure stay written.
  void reset(const Fp16Snapshot& snapshot);
  void resetToZero();
  Fp16Snapshot captureSnapshot();
  /// Runs "prefill" over `tokenCount` vectors of 1024 values, 256 a call.
  void prefill(const std::vector<float>& flatConditioning, int tokenCount);
  /// Runs "generate" once: the next latent and the end-of-speech logit.
  Frame generateFrame(const std::vector<float>& sequence, const std::vector<float>& noise);

  /// A shipped voice's cache in the engine's buffer form. Throws
  /// PocketTTSError.processingFailed.
  static Fp16Snapshot fp16Snapshot(const PocketTtsVoiceCacheSnapshot& from, int layers);

 private:
  void writeStateBuffer(const std::vector<std::uint16_t>& values, const std::string& name);
  std::vector<std::uint16_t> readStateBuffer(const std::string& name);

  PocketTtsStateModels models_;
  std::shared_ptr<platform::ml::State> state_;
  int layers_;
  mutable std::mutex mutex_;
  float position_ = 0;
};

}  // namespace sonavek
