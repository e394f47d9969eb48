#pragma once

#include "tools/FixtureModels/ModelBuilder.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

/// The online diarizer's model pair on a synthetic world in which a speaker
/// is a pitch band: speaker k talks as a tone gliding inside band k, and the
/// segmentation model hears speaker k as local speaker k mod 3.
///
/// - "pyannote_segmentation.mlmodelc": "audio" float32 [1, 1, 160000] →
///   "segments" float32 [1, 593, 7]. Frames of 270 samples (centred, so
///   frame i sits at i × 270 samples, the diarizer's 0.016875 s step). Each
///   local slot's level is x = ln(energy of its bands + 1e-6) − ln(10); the
///   score of a powerset class is the sum of x over its slots (0 for the
///   empty class), so the best class holds exactly the slots that sound
///   (the two loudest when all three do).
/// - "wespeaker_v2.mlmodelc": "waveform" float32 [3, 160000], "mask"
///   float32 [3, 593] → "embedding" float32 [3, 256]. Per row: the energy
///   of each band summed over the frames, weighted by the mask; p =
///   softmax(2 ln(e + 1e-3)) over the bands (the profile, sharpened); the
///   embedding is Σ p_k × code_k with orthonormal codes (rows of a
///   256 × 256 Hadamard matrix over 16). A row of one speaker lands next to
///   its code (cosine ≥ 0.9 to the speaker's other rows), rows of different
///   speakers are nearly orthogonal.
namespace fixtures::speakers {

inline constexpr int sampleRate = 16000;
inline constexpr int64_t windowSamples = 160000;
inline constexpr int64_t frameHop = 270;
inline constexpr int64_t frames = windowSamples / frameHop + 1;  // 593
inline constexpr int64_t embeddingSize = 256;
inline constexpr int speakerCount = 8;
/// Band k spans [bandLow(k), bandLow(k) + bandWidth] Hz; the tone glides
/// 50 Hz inside both edges.
inline constexpr double bandWidth = 300.0;
/// Amplitude of one speaker's tone; overlapping turns add up.
inline constexpr float amplitude = 0.25f;

double bandLow(int speaker);
/// The speaker band of each of the 128 mel filters (nFFT 512) by its centre,
/// or -1 for a filter between bands.
std::vector<int> melFilterBands();

/// The diarizer repository's two models.
ModelBuilder segmentationModel();
ModelBuilder embeddingModel();

/// Writes both compiled models into `folder` (laid out as the diarizer
/// repository's folder) and returns it.
std::filesystem::path writeModels(const std::filesystem::path& folder);

/// The offline variant of the repository (whole-recording diarization) on
/// the same world:
///
/// - "Segmentation.mlmodelc": "audio" float32 [B, 1, 160000], B from 1 to
///   32 → "segments" float32 [B, 593, classes]: the online model's powerset
///   scores per window (frames of 270 samples, so not the embedding model's
///   589). With 8 classes, class 7 holds all three slots (all three sound);
///   with 7 it does not exist.
/// - "FBank.mlmodelc": "audio" float32 [1, 1, 160000] → "fbank_features"
///   float32 [1, 589, 128]: mel energies (frames of 272 samples).
/// - "Embedding.mlmodelc": "fbank_features" [1, 589, 128] and "weights"
///   [1, 589] → "embedding" [1, 256]: the weighted spectral profile, turned
///   into an embedding as the online model does.
/// - "PldaRho.mlmodelc": "embeddings" [n, 256], n from 1 to 32 → "rho"
///   [n, 128]: the first 128 values of each row, value j times
///   `rhoWeights()[j]` = `rhoScale` × sqrt(psi_j). A speaker's code has
///   values of ±1/16, so across speakers value j of rho varies by psi_j, as
///   a trained PLDA's between-speaker variances say; VBx weighs the
///   dimensions by psi and would otherwise find the speakers' differences
///   in the low-variance dimensions too unlikely to keep them apart on a
///   short recording.
/// - "plda-parameters.json": the 128 values of `pldaPsi()` as little-endian
///   float32 in Base64 under "tensors" → "psi" → "data_base64".
inline constexpr int64_t offlineFrames = frames;                            // 593
inline constexpr int64_t fbankHop = 272;
inline constexpr int64_t embeddingFrames = windowSamples / fbankHop + 1;  // 589
inline constexpr int64_t fbankMels = 128;
inline constexpr int64_t rhoSize = 128;
inline constexpr float rhoScale = 16.0f;
inline constexpr int64_t maxBatch = 32;

/// Input forms of the filter-bank and embedding models, for the embedding
/// runner's shape rules.
enum class OfflineInputForm {
  standard,
  /// FBank "audio" of [1, 1, 320000]: the model reads the first 160000
  /// samples. (The embedding model stays standard.)
  wide,
  /// Embedding "weights" of shape [1, 589] with the enumerated shapes
  /// [[1, 600]]: the model takes [1, 600] and reads the first 589 weights.
  /// (The filter bank stays standard.)
  enumerated,
  /// The input ("audio" or "weights") has an empty shape and no enumerated
  /// shapes or ranges. Such a model describes itself but runs on nothing.
  unconstrained,
};

ModelBuilder offlineSegmentationModel(int classes = 7);
ModelBuilder fbankModel(OfflineInputForm form = OfflineInputForm::standard);
ModelBuilder offlineEmbeddingModel(OfflineInputForm form = OfflineInputForm::standard);
ModelBuilder pldaRhoModel();
std::vector<float> pldaPsi();
/// The PLDA projection's per-dimension factors (see "PldaRho.mlmodelc").
std::vector<float> rhoWeights();
/// The JSON text of "plda-parameters.json" for `psi`.
std::string pldaParametersJson(const std::vector<float>& psi);

/// Writes the four compiled models and "plda-parameters.json" into
/// `folder` and returns it.
std::filesystem::path writeOfflineModels(const std::filesystem::path& folder, int segmentationClasses = 7);

/// One speaker turn, in seconds.
struct Turn {
  int speaker = 0;
  double start = 0;
  double end = 0;
};

/// 16 kHz mono audio as long as the latest end: each turn a continuous tone
/// gliding inside its speaker's band (10 ms fades), overlapping turns added.
std::vector<float> renderTurns(const std::vector<Turn>& turns);

/// "<speaker>:<start>-<end>", e.g. "2:4.5-7".
std::optional<Turn> parseTurn(const std::string& text);

/// The command lines `speakers <folder>` and
/// `render-speakers <out.wav> <speaker>:<start>-<end>...`. Returns the exit
/// code, or absent when `args` is neither.
std::optional<int> runCommand(const std::vector<std::string>& args);

}  // namespace fixtures::speakers
