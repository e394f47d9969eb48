#pragma once

#include "Sonavek/Unified/UnifiedEncoderPrecision.hpp"

#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Platform/ML/MultiArray.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace sonavek {

class UnifiedMelExtractor;

/// What both Unified recognisers share in loading and encoding.
namespace UnifiedModelFiles {

/// The encoder's configuration: an int8 encoder asked for all compute units
/// goes to CPU and Neural Engine (a fresh configuration), every other case
/// keeps the given one.
platform::ml::ModelConfiguration encoderConfiguration(UnifiedEncoderPrecision precision,
                                                      const platform::ml::ModelConfiguration& base);
/// The decoder's and joint's: a fresh configuration on the CPU only.
platform::ml::ModelConfiguration cpuOnlyConfiguration();

/// True when every file a load reads is in `folder`: the encoder, decoder,
/// joint and "vocab.json". A folder left by an interrupted download is not
/// complete, so it is downloaded again (which fetches only what is missing).
bool folderComplete(const std::filesystem::path& folder, const std::string& encoderFile);

/// The encoder's output for one window: the "encoder" array ([1, D, T]) and
/// the frames that may be decoded, min(T, "encoder_length").
struct EncodedWindow {
  platform::ml::MultiArray encoded;
  int64_t usableFrames = 0;
};
/// Features of `window` (validCount real samples) through `encoder`. Throws
/// "Unified encoder failed to produce output" when an output is missing.
EncodedWindow encode(const platform::ml::Model& encoder, const UnifiedMelExtractor& melFrontEnd,
                     std::span<const float> window, int64_t validCount);

}  // namespace UnifiedModelFiles

}  // namespace sonavek
