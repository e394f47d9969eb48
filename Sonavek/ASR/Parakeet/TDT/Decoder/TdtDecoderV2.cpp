/*
 * Decodes models whose blank id is 1024 by handing each call to the v3 decoder, with a
 * configuration that carries that blank id.
 */
#include "Sonavek/ASR/Parakeet/TDT/Decoder/TdtDecoderV2.hpp"

namespace sonavek {

namespace {

ASRConfig withBlank1024(const ASRConfig& config) {
  // Returned unchanged when the blank id already matches.
  if (config.tdtConfig.blankId == TdtDecoderV2::blankId) return config;
  const TdtConfig& t = config.tdtConfig;
  // Every other setting, nested TDT ones included, is carried over as it was.
  TdtConfig tdt(t.includeTokenDuration, t.maxSymbolsPerStep, t.durationBins, TdtDecoderV2::blankId,
                t.boundarySearchFrames, t.maxTokensPerChunk, t.consecutiveBlankLimit);
  return ASRConfig(config.sampleRate, std::move(tdt), config.encoderHiddenSize,
                   config.parallelChunkConcurrency, config.streamingEnabled,
                   config.streamingThreshold, config.melChunkContext,
                   config.dualDecodeArbitration);
}

}  // namespace

TdtDecoderV2::TdtDecoderV2(const ASRConfig& config) : config(withBlank1024(config)) {}

TdtHypothesis TdtDecoderV2::decodeWithTimings(
    const platform::ml::MultiArray& encoderOutput, int encoderSequenceLength,
    int actualAudioFrames, const platform::ml::Model& decoderModel,
    const platform::ml::Model& jointModel, TdtDecoderState& decoderState,
    int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset,
    std::stop_token stop) const {
  // A fresh v3 decoder is built for each call from the stored configuration.
  const TdtDecoderV3 decoder(config);
  // No language, vocabulary, emit threshold or initial frame override is passed. This keeps the v3
  // language hooks, top-K requests and prefix handling off.
  return decoder.decodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames,
                                   decoderModel, jointModel, decoderState,
                                   contextFrameAdjustment, isLastChunk, globalFrameOffset,
                                   std::nullopt, nullptr, std::nullopt, std::nullopt,
                                   std::move(stop));
}

}  // namespace sonavek
