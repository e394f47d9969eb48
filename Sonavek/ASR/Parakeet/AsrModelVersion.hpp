#pragma once

#include <string>

namespace sonavek {

/// The Parakeet TDT model versions.
enum class AsrModelVersion { v2, v3, tdtCtc110m, tdtJa };

/// The case name ("v2", "tdtCtc110m", ...).
std::string name(AsrModelVersion version);
/// LSTM layers of the prediction network.
int decoderLayers(AsrModelVersion version);
/// Token id of the blank, one past the version's last vocabulary id.
int blankId(AsrModelVersion version);
/// Width of one encoder output frame.
int encoderHiddenSize(AsrModelVersion version);
/// The preprocessor also computes the encoder output (no separate encoder).
bool hasFusedEncoder(AsrModelVersion version);

}  // namespace sonavek
