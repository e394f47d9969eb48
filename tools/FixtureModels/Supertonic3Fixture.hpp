#pragma once

#include "tools/FixtureModels/ModelBuilder.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

/// A Supertonic-3 repository whose models speak the indexed text as tones:
///
/// - DurationPredictor: "text_ids" int32 [1, 128], "text_mask" [1, 1, 128],
///   "style_dp" [1, 8, 16] → "duration" [1] = 2.5 latent steps (of 3072
///   samples) per text position under the mask, tags included.
/// - TextEncoder: + "style_ttl" [1, 50, 256] → "text_emb" [1, 256, 128]
///   whose first row is each position's id (0 past the text).
/// - Vector estimators (fp16, dynamic and one per bucket): each step moves
///   the latent towards a target by 1 / (total_step − current_step), so the
///   last step lands on it exactly and a wrong counter leaves noise. The
///   target spreads the L latent steps over the n positions (step t speaks
///   position ⌊t·n/L⌋): channel 0 carries the position's id and channel 1 the
///   style's level (style_ttl[0, 0, 0]) on the first step of each position
///   and 0 elsewhere; channels 2-143 keep the noise they got.
/// - Vocoder: "latent" [1, 144, L] → "wav" [1, 3072·L]: each step a sine of
///   `frequency(id)` at the level of channel 1, plus a faint offset from
///   the kept noise (so unseeded runs differ in their samples, not tones).
namespace fixtures::supertonic3 {

inline constexpr int64_t sampleRate = 44100;
inline constexpr int64_t samplesPerStep = 3072;
inline constexpr double stepsPerPosition = 2.5;

/// "unicode_indexer.json" as a list: printable ASCII, combining marks,
/// conjoining jamo and the CJK punctuation and kana blocks get ids from 1;
/// everything else −1.
const std::vector<int64_t>& indexer();
/// The tone of an id, Hz.
double frequency(int64_t id);
/// Frequencies of ids 1 ... `maxId`, for a tone detector (index i ↔ id i + 1).
std::vector<double> toneFrequencies(int64_t maxId);
/// The highest id the indexer gives.
int64_t maxId();
/// The level a voice style renders at.
float voiceLevel(const std::string& voice);
/// A voice-style file's JSON.
std::string voiceStyleJson(const std::string& voice);

/// `output` renames each model's result (for models that lack the expected one).
ModelBuilder durationPredictorModel(const std::string& output = "duration");
ModelBuilder textEncoderModel(const std::string& output = "text_emb");
/// `bucket` absent: any latent length. `name` is the bundle name.
ModelBuilder vectorEstimatorModel(const std::string& name, std::optional<int64_t> bucket, bool halfPrecision,
                                  const std::string& output = "denoised_latent");
/// `stepSamples` below 3072 renders less audio than the latent stands for.
ModelBuilder vocoderModel(const std::string& output = "wav", int64_t stepSamples = samplesPerStep);

/// Writes the repository layout into `folder`: the four models, the
/// half-precision, dynamic and bucketed vector estimators, "tts.json",
/// "unicode_indexer.json" and the ten voice styles.
void writeRepository(const std::filesystem::path& folder);

/// `supertonic3 <folder>`; absent for other commands.
std::optional<int> runCommand(const std::vector<std::string>& args);

}  // namespace fixtures::supertonic3
