#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

/// A Parakeet TDT v2 model set at the recogniser's real size, with random
/// weights, written as compiled ML programs: for timing and memory, not for
/// transcripts (what it says is meaningless).
///
/// - Preprocessor: "audio_signal", "audio_length" → "mel" [1, 128, frames]
///   (25 ms Hann windows, 10 ms hop, 512-point DFT, each band normalised
///   over the window) and "mel_length".
/// - Encoder ("Encoder.mlmodelc"): "mel", "mel_length" → "encoder"
///   [1, 1024, T] and "encoder_length", T = the frames after 8x subsampling
///   (three stride-2 3x3 convolutions, 256 channels), then `blocks`
///   conformer blocks of width 1024: half-step feed-forward 4096 with SiLU,
///   8-head self-attention, convolution module (pointwise, GLU, depthwise
///   kernel 9, batch norm, SiLU, pointwise), half-step feed-forward, layer
///   norm. The products' weights are int8 with a float16 scale per output
///   channel (constexpr_affine_dequantize), the rest float16. (Attention
///   is plain scaled dot-product attention, without relative positions.)
/// - Decoder: "targets" int32 [1, 1], "target_length", "h_in", "c_in"
///   [2, 1, 640] → "decoder" [1, 640, 1], "h_out", "c_out": an embedding of
///   1024 tokens and the blank, two LSTM layers of 640 (float16 weights).
/// - JointDecision: "encoder_step" [1, 1024, 1], "decoder_step" [1, 640, 1]
///   → "token_id", "token_prob", "duration" [1, 1, 1]: both projected to
///   640, added, ReLU, one product to 1024 + 1 token logits and 5 duration
///   logits (float16 weights). The blank's logit carries a bias, so that
///   most frames are blank and tokens come at about the rate of speech.
/// - "parakeet_vocab.json": 1024 made-up pieces.
namespace fixtures::parakeet::realsize {

inline constexpr int kMelBins = 128;
inline constexpr int kSubsamplingChannels = 256;
inline constexpr int kModelWidth = 1024;
inline constexpr int kFeedForward = 4096;
inline constexpr int kHeads = 8;
inline constexpr int kConvKernel = 9;
inline constexpr int kFullBlocks = 24;
inline constexpr int kDecoderWidth = 640;
inline constexpr int kDecoderLayers = 2;
inline constexpr int kVocabularySize = 1024;  ///< the blank is token 1024
inline constexpr int kDurations = 5;

struct Options {
  int blocks = kFullBlocks;  ///< fewer for tests; the full size is for benchmarks
  uint64_t seed = 584;
};

/// Parameters written per model.
struct Summary {
  int64_t encoderParameters = 0;
  int64_t decoderParameters = 0;
  int64_t jointParameters = 0;
};

/// Writes the four models and the vocabulary into `folder` (the model
/// folder the package reads, created when missing). Throws
/// std::invalid_argument for a block count outside 0...64 and the file
/// system's errors.
Summary writeModelSet(const std::filesystem::path& folder, const Options& options = {});

/// The encoder's parameter count for `blocks` blocks, without writing.
int64_t encoderParameterCount(int blocks);

/// The command line: `parakeet-real-size <folder> [--blocks N]`. Returns
/// the exit code, or absent when `args` is no such command.
std::optional<int> runCommand(const std::vector<std::string>& args);

}  // namespace fixtures::parakeet::realsize
