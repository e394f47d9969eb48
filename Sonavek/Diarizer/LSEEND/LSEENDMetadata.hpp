#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sonavek {

/// The LS-EEND model's own configuration, read from its "config" metadata:
/// every size the front end, the input tensors and the diarizer use.
struct LSEENDMetadata {
  int64_t chunkSize = 0;             ///< output frames per model call
  float frameDurationSeconds = 0;    ///< seconds per output frame
  int64_t maxSpeakers = 0;           ///< speaker columns per output frame
  int64_t sampleRate = 0;            ///< rate of the model's audio
  int64_t maxNspks = 0;              ///< speaker dimension of the decoder state
  int64_t hopLength = 0;             ///< samples
  int64_t winLength = 0;             ///< samples
  int64_t nMels = 0;                 ///< mel bands per feature frame
  int64_t contextSize = 0;           ///< mel frames of left context per window
  int64_t subsampling = 0;           ///< mel frames per output frame
  int64_t convDelay = 0;             ///< output frames the output lags its input
  int64_t nUnits = 0;                ///< model width
  int64_t nHeads = 0;
  int64_t encNLayers = 0;
  int64_t decNLayers = 0;
  int64_t convKernelSize = 0;        ///< frames of the encoder's convolution cache

  /// Mel frames of one model input window.
  int64_t melFrames() const { return (chunkSize - 1) * subsampling + 2 * contextSize + 1; }
  /// The smallest power of two not below `winLength` (1 for 1 or less).
  int64_t nFFT() const;
  int64_t headDim() const { return nHeads == 0 ? 0 : nUnits / nHeads; }

  /// Decodes a JSON object whose keys are the field names, either spelled
  /// as here or in snake case ("chunk_size", "enc_n_layers"). All sixteen are
  /// required; a missing key or a value of the wrong type throws
  /// `platform::json::DecodingError`, malformed text `platform::Error`.
  static LSEENDMetadata decode(std::string_view json);
  /// The sixteen fields under their own names, in declaration order.
  std::string encode() const;

  /// Throws `LSEENDError::initializationFailed` when these sizes cannot form
  /// the recurrent state (no heads, a size below zero or products past what
  /// an allocation can address).
  void validateForState() const;
  /// The same for the feature front end (a negative context, a rate or
  /// window that cannot describe audio frames), after `validateForState`.
  void validateForFrontEnd() const;

  bool operator==(const LSEENDMetadata&) const = default;
};

/// "chunk_size" → "chunkSize": words after the first start with a capital,
/// the rest of each word lower case; leading and trailing underscores stay;
/// a key without underscores is unchanged.
std::string lseendKeyFromSnakeCase(std::string_view key);

}  // namespace sonavek
