#pragma once

#include "tools/FixtureModels/ModelBuilder.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

/// A voice-activity model that really listens: its speech probability rises
/// with the energy of what it is given, so tone bursts read as speech and
/// silence as silence.
///
/// The model honours the detector's contract: "audio_input" float32
/// [1, 4160] (64 context samples, then the 4096 samples of the chunk),
/// "hidden_state" and "cell_state" float32 [1, 128] → "vad_output" float32
/// [1, 1], "new_hidden_state" and "new_cell_state" float32 [1, 128].
///
/// - Probability: sigmoid(slope × (ln(mean square of all 4160 inputs +
///   1e-12) − centre)). A tone burst of the renderer (amplitude 0.5) anywhere
///   in the window scores above 0.85, silence about 0.12, a whole chunk of a
///   burst at `quietAmplitude` about 0.79 (between the two thresholds).
/// - New hidden state: [probability, hidden[1] + 1, hidden[2...]]: the last
///   probability and the number of chunks seen since the state was zero.
/// - New cell state: [mean square of the 64 context samples, cell[1...]]:
///   what the caller passed as context.
/// - The plain model also gives "raw_vad_output_logit" (the logit), a name
///   that holds "vad_output" and sorts before it.
namespace fixtures::vad {

inline constexpr int contextSamples = 64;
inline constexpr int chunkSamples = 4096;
inline constexpr int stateSize = 128;
inline constexpr double slope = 0.2;
inline constexpr double centre = -17.5;
inline constexpr double energyGuard = 1e-12;
/// A burst at this amplitude filling a chunk scores between 0.70 and 0.85.
inline constexpr float quietAmplitude = 0.006f;

/// "silero-vad-unified-256ms-v6.2.1".
std::string modelName();

enum class Variant {
  standard,
  /// Outputs named "Silero_VAD_Output_Prob", "Model_NEW_HIDDEN_STATE_t",
  /// "Model_New_Cell_State_t": the sought names only inside longer names,
  /// in other letter case.
  renamedOutputs,
  /// No cell-state output.
  missingCellState,
  /// State outputs of 64 values instead of 128.
  shortStates,
};

/// "standard", "renamed", "missing-output", "short-states".
std::string variantName(Variant variant);
std::optional<Variant> variantNamed(const std::string& name);

ModelBuilder vadModel(Variant variant = Variant::standard);

/// The probability the model gives for one window of 4160 samples, computed
/// here in double precision (tests compare within float tolerance).
double expectedProbability(const std::vector<float>& window);

/// Writes `<folder>/silero-vad-unified-256ms-v6.2.1.mlmodelc` and returns it.
std::filesystem::path writeModel(const std::filesystem::path& folder, Variant variant = Variant::standard,
                                 bool mlProgram = false);

/// A rendered recording of utterances of tone words: each utterance is
/// rendered as the Parakeet renderer does, and `pauseSlots` silent word slots
/// (a burst and a gap of silence each) lie between utterances.
struct Utterances {
  std::vector<float> samples;
  /// Per utterance: the sample where its first burst starts and the sample
  /// just after its last burst.
  std::vector<std::pair<int64_t, int64_t>> speech;
};
Utterances renderUtterances(const std::vector<std::vector<std::string>>& utterances, int pauseSlots);

/// The command line: `vad <folder> [--variant NAME] [--ml-program]`.
/// Returns the exit code, or absent when `args` is no VAD command.
std::optional<int> runCommand(const std::vector<std::string>& args);

}  // namespace fixtures::vad
