#pragma once

#include "quorrin/Sidecar.hpp"

#include <memory>

namespace quorrin {

/// The speech package's Parakeet TDT road: model set version 2 with the
/// 8-bit encoder in the package's default model folder, one transcription
/// actor with the default settings, and a fresh two-layer decoder state per
/// transcription.
std::unique_ptr<Engine> makeParakeetEngine();

}  // namespace quorrin
