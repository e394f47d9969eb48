/*
 * Builds a fixture voice-activity model whose speech probability is a sigmoid of the log
 * mean-square energy of its input window, and writes it to disk. vadModel assembles the op graph
 * in a ModelBuilder, and writeModel hands it to either the ML-program writer or the compiled
 * writer. expectedProbability repeats the same formula in double precision so tests can check the
 * model. renderUtterances reuses the Parakeet renderer to build test recordings and note where the
 * speech lies. runCommand parses the "vad" arguments and calls writeModel.
 */
#include "tools/FixtureModels/VadFixture.hpp"

#include "Platform/Core/Error.hpp"
#include "tools/FixtureModels/MilProgramWriter.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"
#include "tools/ToolUsage.hpp"

#include <cmath>
#include <iostream>

namespace fixtures::vad {

namespace {

using platform::ml::format::AttributeValue;

Attributes vadAttrs(std::initializer_list<std::pair<const std::string, AttributeValue>> l) { return Attributes(l); }

/// 1 everywhere but at `index`.
std::vector<float> allBut(size_t size, size_t index) {
  std::vector<float> v(size, 1.0f);
  v[index] = 0.0f;
  return v;
}

// One-hot row; multiplying it by a [1, 1] value places that value at `index` alone.
std::vector<float> unit(size_t size, size_t index) {
  std::vector<float> v(size, 0.0f);
  v[index] = 1.0f;
  return v;
}

}  // namespace

std::string modelName() { return "silero-vad-unified-256ms-v6.2.1"; }

std::string variantName(Variant variant) {
  switch (variant) {
    case Variant::standard: return "standard";
    case Variant::renamedOutputs: return "renamed";
    case Variant::missingCellState: return "missing-output";
    case Variant::shortStates: return "short-states";
  }
  // Reached only for an enum value outside the four cases.
  return "standard";
}

namespace {
// The order here is the order of lookup and of the names listed in the unknown-variant error.
constexpr Variant kVariants[] = {Variant::standard, Variant::renamedOutputs, Variant::missingCellState,
                                 Variant::shortStates};
}  // namespace

// Compares against variantName, so every name it returns maps back to its variant.
std::optional<Variant> variantNamed(const std::string& name) {
  for (auto v : kVariants) {
    if (variantName(v) == name) return v;
  }
  return std::nullopt;
}

ModelBuilder vadModel(Variant variant) {
  // 64 context samples plus the 4096-sample chunk give 4160.
  const int64_t window = contextSamples + chunkSamples;
  const size_t state = static_cast<size_t>(stateSize);
  ModelBuilder b(modelName());
  b.input("audio_input", ArrayDataType::float32, {1, window});
  b.input("hidden_state", ArrayDataType::float32, {1, stateSize});
  b.input("cell_state", ArrayDataType::float32, {1, stateSize});
  b.metadata("com.github.apple.coremltools.source", "fixture");

  // Energy of the whole window, and of the context alone.
  b.op("mul", {"audio_input", "audio_input"}, {"squares"});
  // Mean over the last axis with keepDims gives a [1, 1] energy.
  b.op("reduce_mean", {"squares"}, {"energy"}, vadAttrs({{"axis", int64_t{-1}}, {"keepDims", true}}));
  b.op("slice", {"squares"}, {"context_squares"},
       vadAttrs({{"axis", int64_t{1}}, {"begin", int64_t{0}}, {"end", int64_t{contextSamples}}}));
  b.op("reduce_mean", {"context_squares"}, {"context_energy"}, vadAttrs({{"axis", int64_t{-1}}, {"keepDims", true}}));

  // The guard keeps the log finite on silence: ln(1e-12) ≈ −27.6, so the logit is 0.2 × (−27.6 +
  // 17.5) ≈ −2.02 and the probability about 0.12.
  b.op("scale", {"energy"}, {"guarded_energy"}, vadAttrs({{"scale", 1.0}, {"bias", energyGuard}}));
  b.op("log", {"guarded_energy"}, {"log_energy"});
  // The bias is −slope × centre = 3.5, so logit = 0.2 × (ln E + 17.5). For a 0.5-amplitude tone
  // filling the window, E ≈ 0.125, giving a logit of about 3.08 and a probability of about 0.96.
  b.op("scale", {"log_energy"}, {"logit"}, vadAttrs({{"scale", slope}, {"bias", -slope * centre}}));
  b.op("sigmoid", {"logit"}, {"probability"});

  // Hidden: [p, count + 1, rest kept]; cell: [context energy, rest kept].
  b.weight("keep_after_first", {1, stateSize}, allBut(state, 0));
  b.weight("first", {1, stateSize}, unit(state, 0));
  b.weight("second", {1, stateSize}, unit(state, 1));
  // Element 0 becomes the probability. Element 1 keeps its old value, and adding `second` raises
  // it by one; all later elements pass through unchanged.
  b.op("mul", {"hidden_state", "keep_after_first"}, {"hidden_kept"});
  b.op("mul", {"first", "probability"}, {"hidden_probability"});
  b.op("add", {"hidden_kept", "hidden_probability"}, {"hidden_with_probability"});
  b.op("add", {"hidden_with_probability", "second"}, {"hidden_next"});
  // Only element 0 of the cell is replaced, here by the energy of the context samples.
  b.op("mul", {"cell_state", "keep_after_first"}, {"cell_kept"});
  b.op("mul", {"first", "context_energy"}, {"cell_context"});
  b.op("add", {"cell_kept", "cell_context"}, {"cell_next"});

  std::string probabilityName = "vad_output", hiddenName = "new_hidden_state", cellName = "new_cell_state";
  if (variant == Variant::renamedOutputs) {
    probabilityName = "Silero_VAD_Output_Prob";
    hiddenName = "Model_NEW_HIDDEN_STATE_t";
    cellName = "Model_New_Cell_State_t";
  }
  std::string hiddenValue = "hidden_next", cellValue = "cell_next";
  int64_t stateOut = stateSize;
  // Keeps the first 64 state values, so the state outputs are shorter than the state inputs.
  if (variant == Variant::shortStates) {
    stateOut = stateSize / 2;
    b.op("slice", {"hidden_next"}, {"hidden_short"},
         vadAttrs({{"axis", int64_t{1}}, {"begin", int64_t{0}}, {"end", stateOut}}));
    b.op("slice", {"cell_next"}, {"cell_short"}, vadAttrs({{"axis", int64_t{1}}, {"begin", int64_t{0}}, {"end", stateOut}}));
    hiddenValue = "hidden_short";
    cellValue = "cell_short";
  }
  // Identity ops give the graph values the output names the variant asks for.
  b.op("identity", {"probability"}, {probabilityName});
  b.op("identity", {hiddenValue}, {hiddenName});
  b.output(probabilityName, ArrayDataType::float32, {1, 1});
  b.output(hiddenName, ArrayDataType::float32, {1, stateOut});
  // Without a cell state, both the op and the output are left out.
  if (variant != Variant::missingCellState) {
    b.op("identity", {cellValue}, {cellName});
    b.output(cellName, ArrayDataType::float32, {1, stateOut});
  }
  // Only the standard variant exposes the raw logit as an extra output.
  if (variant == Variant::standard) {
    b.op("identity", {"logit"}, {"raw_vad_output_logit"});
    b.output("raw_vad_output_logit", ArrayDataType::float32, {1, 1});
  }
  return b;
}

double expectedProbability(const std::vector<float>& window) {
  double sum = 0.0;
  for (float s : window) sum += static_cast<double>(s) * static_cast<double>(s);
  // An empty window counts as silence, about 0.12.
  const double energy = window.empty() ? 0.0 : sum / static_cast<double>(window.size());
  const double z = slope * (std::log(energy + energyGuard) - centre);
  return 1.0 / (1.0 + std::exp(-z));
}

std::filesystem::path writeModel(const std::filesystem::path& folder, Variant variant, bool mlProgram) {
  // Creates the folder first. The returned path is whatever the chosen writer gives.
  std::filesystem::create_directories(folder);
  const ModelBuilder b = vadModel(variant);
  return mlProgram ? writeMlProgram(b, folder) : b.writeCompiled(folder);
}

Utterances renderUtterances(const std::vector<std::vector<std::string>>& utterances, int pauseSlots) {
  using namespace fixtures::parakeet;
  Utterances out;
  const size_t slot = static_cast<size_t>((burstFrames + gapFrames) * samplesPerFrame);
  for (size_t u = 0; u < utterances.size(); ++u) {
    // Pauses go only between utterances, and a negative `pauseSlots` adds none.
    if (u > 0) out.samples.insert(out.samples.end(), slot * static_cast<size_t>(std::max(pauseSlots, 0)), 0.0f);
    const auto offset = static_cast<int64_t>(out.samples.size());
    const auto rendered = renderWords(utterances[u]);
    out.samples.insert(out.samples.end(), rendered.begin(), rendered.end());
    // An empty utterance adds its rendered samples but no speech span, so `speech` can hold fewer
    // entries than `utterances`.
    if (!utterances[u].empty()) {
      const int64_t first = offset + int64_t{burstStartFrame(0)} * samplesPerFrame;
      const int64_t last =
          offset + int64_t{burstStartFrame(utterances[u].size() - 1)} * samplesPerFrame + burstFrames * samplesPerFrame;
      out.speech.emplace_back(first, last);
    }
  }
  return out;
}

std::optional<int> runCommand(const std::vector<std::string>& args) {
  // Absent lets the caller try other command handlers.
  if (args.empty() || args[0] != "vad") return std::nullopt;
  std::optional<std::filesystem::path> folder;
  Variant variant = Variant::standard;
  bool mlProgram = false;
  bool ok = true;
  constexpr std::string_view usage =
      "usage: fixture-models vad <folder> [--variant standard|renamed|missing-output|short-states] [--ml-program]\n";
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--ml-program") {
      mlProgram = true;
    } else if (args[i] == "--variant" && i + 1 < args.size()) {
      const auto named = variantNamed(args[++i]);
      if (!named) {
        std::vector<std::string> known;
        for (auto v : kVariants) known.push_back(variantName(v));
        return tools::usageError(usage, "fixture-models", tools::unknownValue("VAD variant", args[i], known));
      }
      variant = *named;
    } else if (!folder && !args[i].empty() && args[i][0] != '-') {
      folder = args[i];
    } else {
      ok = false;
    }
  }
  if (!ok || !folder) return tools::usageError(usage);
  try {
    std::cout << writeModel(*folder, variant, mlProgram).string() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "fixture-models: " << platform::describeException(e) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace fixtures::vad
