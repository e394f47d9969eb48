#pragma once

#include "Sonavek/Unified/UnifiedConfig.hpp"

#include "Platform/ML/Model.hpp"
#include "Platform/ML/MultiArray.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace sonavek {

/// Greedy RNN-T decoding for the Parakeet Unified models: for every encoder
/// frame, the single-step joint picks the next token, and the decoder (an
/// LSTM over the emitted tokens) is advanced, until the joint answers blank
/// or `maxSymbolsPerFrame` tokens were emitted there. The LSTM state and the
/// last token carry over between calls (streaming), or are reset before
/// each independent window (batch).
///
/// Committed state: the state before `lastToken` was fed, so running the
/// decoder on (lastToken, state) conditions the next joint call. `decode`
/// adopts its new state only when it succeeds. Not synchronised.
class UnifiedRnntDecoder {
 public:
  struct Emission {
    int64_t token;  ///< never the blank
    int64_t frame;  ///< global encoder frame: offset + index in the encoder output
    float prob;     ///< the joint's "token_prob", 0 when it gives none
    bool operator==(const Emission&) const = default;
  };

  /// Zero states, last token the blank.
  UnifiedRnntDecoder(std::shared_ptr<platform::ml::Model> decoderModel,
                     std::shared_ptr<platform::ml::Model> jointDecisionModel, UnifiedConfig config);

  void reset();

  /// Decodes the frames [frameBegin, frameEnd) of `encoded` ([1, D, T],
  /// read through its strides) and returns the emissions in order. Throws
  /// the models' errors and `ASRError::processingFailed` ("Unified joint
  /// decision missing token_id", "Unified decoder failed"), leaving the
  /// stored state as it was.
  std::vector<Emission> decode(const platform::ml::MultiArray& encoded, int64_t frameBegin, int64_t frameEnd,
                               int64_t globalFrameOffset);

  const platform::ml::MultiArray& hState() const { return hState_; }
  const platform::ml::MultiArray& cState() const { return cState_; }
  int32_t lastToken() const { return lastToken_; }
  const UnifiedConfig& config() const { return config_; }

 private:
  struct DecoderStep {
    platform::ml::MultiArray decoder, h, c;
  };
  DecoderStep runDecoder(int32_t token, const platform::ml::MultiArray& h, const platform::ml::MultiArray& c) const;
  static platform::ml::MultiArray zeroState(const UnifiedConfig& config);

  std::shared_ptr<platform::ml::Model> decoderModel_;
  std::shared_ptr<platform::ml::Model> jointDecisionModel_;
  UnifiedConfig config_;
  platform::ml::MultiArray hState_;
  platform::ml::MultiArray cState_;
  int32_t lastToken_;
};

}  // namespace sonavek
