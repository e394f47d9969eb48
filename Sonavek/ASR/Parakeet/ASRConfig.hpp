#pragma once

#include "Sonavek/ASR/Parakeet/TDT/Decoder/TdtConfig.hpp"

namespace sonavek {

/// Settings of the recogniser.
struct ASRConfig {
  int sampleRate = 16000;
  TdtConfig tdtConfig;
  /// Values per encoder frame.
  int encoderHiddenSize = 1024;
  /// Workers decoding the chunks of long audio; never below 1.
  int parallelChunkConcurrency = 4;
  /// Long files are converted into a memory-mapped sample source.
  bool streamingEnabled = true;
  /// Length in samples above which a file counts as long (30 s at 16 kHz).
  int streamingThreshold = 480000;
  /// Chooses the chunk layout of long audio.
  bool melChunkContext = true;
  /// Decodes the chunks of long audio by dual-decode arbitration.
  bool dualDecodeArbitration = false;

  ASRConfig() = default;
  ASRConfig(int sampleRate, TdtConfig tdtConfig, int encoderHiddenSize,
            int parallelChunkConcurrency, bool streamingEnabled, int streamingThreshold,
            bool melChunkContext, bool dualDecodeArbitration)
      : sampleRate(sampleRate),
        tdtConfig(std::move(tdtConfig)),
        encoderHiddenSize(encoderHiddenSize),
        parallelChunkConcurrency(parallelChunkConcurrency > 1 ? parallelChunkConcurrency : 1),
        streamingEnabled(streamingEnabled),
        streamingThreshold(streamingThreshold),
        melChunkContext(melChunkContext),
        dualDecodeArbitration(dualDecodeArbitration) {}

  /// The `default` preset, built once.
  static const ASRConfig& defaultConfig();

  bool operator==(const ASRConfig&) const = default;
};

}  // namespace sonavek
