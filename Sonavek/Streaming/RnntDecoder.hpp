#pragma once

#include "Platform/Core/Error.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/MultiArray.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sonavek {

/// A model output the RNN-T decoder needed was absent.
class RnntDecoderError : public platform::Error {
 public:
  /// "RNNT decoder missing expected output: " + the output's name.
  static RnntDecoderError missingOutput(const std::string& name);
  const std::string& outputName() const { return name_; }

 private:
  RnntDecoderError(std::string name);
  std::string name_;
};

/// What one `decodeWithEOU` call emitted.
struct DecodeResult {
  /// Non-blank, non-end-of-utterance tokens, in emission order.
  std::vector<int64_t> tokenIds;
  /// For each token, the encoder frame it was emitted at, counted from the
  /// first frame of the encoder output given.
  std::vector<int64_t> tokenFrames;
  /// Decoding stopped on the end-of-utterance token.
  bool eouDetected = false;

  bool operator==(const DecodeResult&) const = default;
};

/// Greedy RNN-T decoding with end-of-utterance detection for the streaming
/// end-of-utterance recogniser. The prediction-network state (LSTM hidden
/// and cell state, last emitted token) carries over from call to call until
/// `resetState()`. A step runs either the prediction network and then the
/// joint decision (two dispatches), or, when a fused model is given, the
/// fused model alone (one dispatch).
///
/// A call is all or nothing: the state it reached is adopted only when the
/// whole call succeeds, so a chunk that failed can be decoded again from the
/// same state. Not synchronised: its owner uses it from one context at a time.
class RnntDecoder {
 public:
  RnntDecoder(std::shared_ptr<platform::ml::Model> decoderModel, std::shared_ptr<platform::ml::Model> jointModel,
              std::shared_ptr<platform::ml::Model> fusedModel = nullptr);

  /// Zero states, last token back to the blank.
  void resetState();

  /// Walks frames `skipFrames` … min(T, validOutLen) − 1 of `encoderOutput`
  /// ([1, D, T] float, read through its strides), at most
  /// `maxSymbolsPerStep` symbols a frame, and stops at once on the
  /// end-of-utterance token (leaving the state as it was before that step).
  /// `timeOffset` does not enter the result. Throws the models' errors and
  /// `RnntDecoderError`; the state is then unchanged.
  DecodeResult decodeWithEOU(const platform::ml::MultiArray& encoderOutput, int64_t timeOffset = 0,
                             int64_t skipFrames = 0, std::optional<int64_t> validOutLen = std::nullopt);

  const platform::ml::MultiArray& hState() const { return hState_; }
  const platform::ml::MultiArray& cState() const { return cState_; }
  int32_t lastToken() const { return lastToken_; }
  bool usesFusedModel() const { return fusedModel_ != nullptr; }

  static constexpr int32_t blankId = 1026;
  static constexpr int32_t eouId = 1024;
  static constexpr int maxSymbolsPerStep = 2;
  static constexpr int hiddenSize = 640;
  static constexpr int layers = 1;

  /// A float array [layers, 1, hiddenSize] of zeros.
  static platform::ml::MultiArray makeZeroState(int layers, int hiddenSize);

 private:
  struct StepResult {
    int32_t token;
    platform::ml::MultiArray h;
    platform::ml::MultiArray c;
  };
  StepResult fusedStep(const platform::ml::MultiArray& frame, int32_t lastToken, const platform::ml::MultiArray& h,
                       const platform::ml::MultiArray& c) const;
  StepResult referenceStep(const platform::ml::MultiArray& frame, int32_t lastToken,
                           const platform::ml::MultiArray& h, const platform::ml::MultiArray& c) const;

  std::shared_ptr<platform::ml::Model> decoderModel_;
  std::shared_ptr<platform::ml::Model> jointModel_;
  std::shared_ptr<platform::ml::Model> fusedModel_;
  platform::ml::MultiArray hState_;
  platform::ml::MultiArray cState_;
  int32_t lastToken_ = blankId;
};

}  // namespace sonavek
