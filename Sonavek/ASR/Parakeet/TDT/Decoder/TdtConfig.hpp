#pragma once

#include <vector>

namespace sonavek {

/// Settings of the greedy TDT decoder.
struct TdtConfig {
  /// Carried with the settings; the decoder does not read it.
  bool includeTokenDuration = true;
  /// Tokens that may come from one encoder frame before it is left by force;
  /// also the number of iterations of the last chunk's final pass.
  int maxSymbolsPerStep = 10;
  /// Encoder frames advanced by each duration class of the joint network.
  std::vector<int> durationBins{0, 1, 2, 3, 4};
  int blankId = 8192;
  /// Bound of the seam-duplicate search of the transcription actor.
  int boundarySearchFrames = 20;
  /// Most tokens one decoding call's main loop may find.
  int maxTokensPerChunk = 150;
  /// Blanks in a row after which the last chunk's final pass stops.
  int consecutiveBlankLimit = 5;

  TdtConfig() = default;
  TdtConfig(bool includeTokenDuration, int maxSymbolsPerStep, std::vector<int> durationBins,
            int blankId, int boundarySearchFrames, int maxTokensPerChunk,
            int consecutiveBlankLimit)
      : includeTokenDuration(includeTokenDuration),
        maxSymbolsPerStep(maxSymbolsPerStep),
        durationBins(std::move(durationBins)),
        blankId(blankId),
        boundarySearchFrames(boundarySearchFrames),
        maxTokensPerChunk(maxTokensPerChunk),
        consecutiveBlankLimit(consecutiveBlankLimit) {}

  /// The `default` preset, built once.
  static const TdtConfig& defaultConfig();

  bool operator==(const TdtConfig&) const = default;
};

}  // namespace sonavek
