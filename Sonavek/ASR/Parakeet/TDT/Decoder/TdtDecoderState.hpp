#pragma once

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/MultiArray.hpp"

#include <optional>

namespace sonavek {

/// The recurrent state of the TDT prediction network, carried across the
/// decoding calls of one request or chunk sequence.
///
/// Copying a state copies array handles: `hiddenState` and `cellState` are
/// shared, and every decoder prediction writes its new LSTM state into them
/// in place, so a copy sees the new values.
struct TdtDecoderState {
  /// Hidden size of the decoder LSTM.
  static constexpr int hiddenSize = 640;

  /// float32 [decoderLayers, 1, 640].
  platform::ml::MultiArray hiddenState;
  /// float32 [decoderLayers, 1, 640].
  platform::ml::MultiArray cellState;
  /// The last token the decoder model consumed.
  std::optional<int> lastToken;
  /// The decoder model's "decoder" output for `lastToken`; when present the
  /// next call starts from it without running the decoder model.
  std::optional<platform::ml::MultiArray> predictorOutput;
  /// Frames the previous call ran past the end of its window.
  std::optional<int> timeJump;

  /// A fresh state: zeroed arrays, no token, no cached output, no time jump.
  /// Throws when the arrays cannot be allocated.
  explicit TdtDecoderState(int decoderLayers);

  /// The same as the initialiser. An allocation failure is thrown as
  /// `ASRError.processingFailed` ("Failed to allocate decoder state: ...")
  /// rather than ending the process, so one failed request cannot take the
  /// whole program down.
  static TdtDecoderState make(int decoderLayers);

  /// Zeroes both arrays in place and clears the token, cached output and time jump.
  void reset();

  /// Takes "h_out" as `hiddenState` and "c_out" as `cellState`; a feature
  /// that is missing or is no multi-array leaves its field as it was.
  void update(const platform::ml::FeatureProvider& output);
};

}  // namespace sonavek
