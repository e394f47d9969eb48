#pragma once

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Platform/ML/ModelDescription.hpp"
#include "Platform/ML/State.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace platform::ml {

namespace detail {
struct LoadedProgram;
}
namespace mil {
class Program;
}

/// A compiled model loaded from its folder ("X.mlmodelc", see FORMAT.md),
/// run by the CPU interpreter.
///
/// A loaded model is immutable: any number of threads may predict with it at
/// once. Predictions validate their inputs against the description and throw
/// `ModelError` naming the model, the feature and what was expected.
class Model {
 public:
  /// Loads and validates a compiled model folder. Throws `ModelError`
  /// (`modelNotFound`, `invalidModel`) and never crashes on a malformed folder.
  static std::shared_ptr<Model> load(const std::filesystem::path& compiledFolder,
                                     const ModelConfiguration& configuration = {});

  const ModelDescription& modelDescription() const { return description_; }
  const ModelConfiguration& configuration() const { return configuration_; }
  /// The folder name without ".mlmodelc" (used in error messages).
  const std::string& name() const { return name_; }
  const std::filesystem::path& path() const { return path_; }

  DictionaryFeatureProvider prediction(const FeatureProvider& input, const PredictionOptions& options = {}) const;
  /// Prediction of a stateful model: reads and updates `state` in place.
  DictionaryFeatureProvider prediction(const FeatureProvider& input, State& state,
                                       const PredictionOptions& options = {}) const;
  /// One prediction per provider, in order; output backings are not allowed
  /// here (they would be shared by every prediction of the batch).
  ArrayBatchProvider predictions(const BatchProvider& inputs, const PredictionOptions& options = {}) const;
  /// Whether a weight file this model reads during predictions changed on
  /// disk since the load (its predictions then fail with
  /// `ModelError.predictionFailed` naming the file; load the model again).
  /// Only large weights of ML programs are read from their mapped file;
  /// other weights are in memory of their own and never change. A file
  /// replaced by rename has not changed for a loaded model.
  bool weightFilesChangedOnDisk() const;
  /// A new state for this model, every tensor zero. Throws
  /// `ModelError.invalidState` when the model declares no state.
  std::shared_ptr<State> makeState() const;

  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

 private:
  Model() = default;
  static std::shared_ptr<Model> loadChecked(const std::filesystem::path& folder, const ModelConfiguration& configuration,
                                            const std::string& model);
  DictionaryFeatureProvider run(const FeatureProvider& input, State* state, const PredictionOptions& options) const;
  // ML-program folders (model.mil), in Model+MilProgram.cpp.
  static std::shared_ptr<Model> loadMilProgram(const std::filesystem::path& folder,
                                               const ModelConfiguration& configuration, const std::string& model);
  DictionaryFeatureProvider runMilProgram(const FeatureProvider& input, State* state,
                                          const PredictionOptions& options) const;

  std::string name_;
  std::filesystem::path path_;
  ModelDescription description_;
  ModelConfiguration configuration_;
  std::unique_ptr<detail::LoadedProgram> program_;
  std::unique_ptr<mil::Program> milProgram_;
};

/// Compiles an uncompiled model package ("X.mlpackage", see FORMAT.md) into
/// a compiled folder "X.mlmodelc" inside `destinationDirectory` (a new
/// temporary folder when absent) and returns its path. The package is fully
/// validated first; throws `ModelError.compilationFailed`.
std::filesystem::path compileModel(const std::filesystem::path& packageFolder,
                                   const std::optional<std::filesystem::path>& destinationDirectory = std::nullopt);

}  // namespace platform::ml
