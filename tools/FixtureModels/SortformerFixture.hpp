#pragma once

#include "tools/FixtureModels/ModelBuilder.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

/// The streaming Sortformer model of the "speakers" family: speaker slot s
/// listens to pitch band s (s < 4) of `fixtures::speakers`.
///
/// Contract: "chunk" float32 [1, (chunkLen + left + right) × 8, 128] (log-mel
/// frames), "chunk_lengths", "spkcache" float32 [1, spkcacheLen, 512],
/// "spkcache_lengths", "fifo" float32 [1, fifoLen, 512], "fifo_lengths" (int32
/// [1]) → "speaker_preds" float32 [1, spkcacheLen + fifoLen + T, 4],
/// "chunk_pre_encoder_lengths" int32 [1], "chunk_pre_encoder_embs" float32
/// [1, T, 512], with T = chunk mel frames / 8.
///
/// - Output frame t of the chunk covers mel frames 8t ... 8t + 7. Its band
///   level in band s is ln(mean over those frames of the band's power + 1e-10),
///   where the band's power is the sum of e^mel over the mel bins centred in
///   the band; mel frames at or past "chunk_lengths" count as silence.
/// - Embedding of frame t: the four band levels in dimensions 0-3, zeros in
///   the rest; frames at or past the valid output frames
///   ceil(chunk_lengths / 8) are all zeros.
/// - Probability of speaker s in a frame: sigmoid(slope × (level_s −
///   centre)), for the chunk's frames from its mel frames, for cache and FIFO
///   frames from dimensions 0-3 of their embeddings.
/// - "speaker_preds" packs the valid cache frames, the valid FIFO frames and
///   the valid chunk frames in that order from frame 0; the rest is zero.
/// - Metadata "chunk_len", "chunk_left_context", "chunk_right_context",
///   "fifo_len", "spkcache_len".
namespace fixtures::sortformer {

inline constexpr int melBins = 128;
inline constexpr int embeddingDims = 512;
inline constexpr int speakerSlots = 4;
inline constexpr int subsampling = 8;
inline constexpr double levelGuard = 1e-10;
inline constexpr double slope = 1.0;
inline constexpr double centre = -6.0;

struct Geometry {
  int chunkLen = 6;
  int leftContext = 1;
  int rightContext = 7;
  int fifoLen = 40;
  int spkcacheLen = 188;
  int chunkMelFrames() const { return (chunkLen + leftContext + rightContext) * subsampling; }
  int chunkFrames() const { return chunkLen + leftContext + rightContext; }
};

struct Options {
  Geometry geometry;
  /// The three outputs under their "_out" names.
  bool outNames = false;
  /// "chunk_pre_encoder_embs_out" as float16 (implies `outNames`).
  bool float16Embeddings = false;
  /// Replaces the metadata (absent: the geometry's five keys).
  std::optional<std::map<std::string, std::string>> metadata;
  /// The compiled folder's name.
  std::string name = "Sortformer_v2.1";
};

/// "standard", "out-names", "float16-embeddings", "no-metadata",
/// "malformed-metadata".
std::optional<Options> variantNamed(const std::string& name);

/// The mel bins that make up band s (bins whose filter peaks inside it).
std::vector<int> bandBins(int speaker);

ModelBuilder mainModel(const Options& options = {});

/// The band levels (frame-major, 4 a frame) the model computes for mel
/// frames (time-major, 128 a frame) of which `validMelFrames` are valid,
/// in double precision; one entry per output frame.
std::vector<double> expectedLevels(const std::vector<float>& mel, int validMelFrames);
double expectedProbability(double level);

/// Writes the model as the Sortformer repository lays it out:
/// `<folder>/v3/fp16/<name>.mlmodelc` (or the package `<name>.mlpackage`),
/// and returns the model folder.
std::filesystem::path writeModel(const std::filesystem::path& folder, const Options& options = {},
                                 bool package = false);

/// The command line: `sortformer <folder> [--variant NAME] [--package]`
/// writes the `default` model as "Sortformer_v2.1" and "Sortformer_v2".
std::optional<int> runCommand(const std::vector<std::string>& args);

}  // namespace fixtures::sortformer
