#pragma once

#include "Sonavek/ASR/Parakeet/TDT/Decoder/TdtDecoderState.hpp"

#include <optional>
#include <vector>

namespace sonavek {

/// The result of one TDT decoding call. `ySequence`, `timestamps`,
/// `tokenDurations` and `tokenConfidences` are parallel: index i of each
/// describes token i.
struct TdtHypothesis {
  /// Sum of the confidences of the appended tokens.
  float score = 0;
  /// Token ids in emission order.
  std::vector<int> ySequence;
  /// The decoder state as recorded by the decoding call.
  std::optional<TdtDecoderState> decState;
  /// Global encoder frame of each token (window offset included).
  std::vector<int> timestamps;
  /// Frames the decoder advanced after each token.
  std::vector<int> tokenDurations;
  /// Confidence of each token, in [0, 1].
  std::vector<float> tokenConfidences;
  /// The last token the call emitted, also one that was not appended.
  std::optional<int> lastToken;

  /// Score 0, empty lists, a copy of `state`, no last token.
  static TdtHypothesis empty(const TdtDecoderState& state) {
    TdtHypothesis h;
    h.decState = state;
    return h;
  }
};

}  // namespace sonavek
