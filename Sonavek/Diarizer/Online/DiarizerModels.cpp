#include "Sonavek/Diarizer/Online/DiarizerModels.hpp"

#include "Platform/Core/Environment.hpp"
#include "Sonavek/Shared/Catalogue/ModelNames.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/Shared/ML/MLModelConfigurationUtils.hpp"

#include <chrono>

namespace sonavek {

namespace {
const AppLogger& diarizerModelsLogger() {
  static const AppLogger logger("DiarizerModels");
  return logger;
}
}  // namespace

const std::set<std::string>& DiarizerModels::requiredModelNames() { return ModelNames::Diarizer::requiredModels(); }

std::filesystem::path DiarizerModels::defaultModelsDirectory() {
  return MLModelConfigurationUtils::defaultModelsDirectory(Repo::diarizer);
}

platform::ml::ModelConfiguration DiarizerModels::defaultConfiguration() {
  platform::ml::ModelConfiguration configuration;
  configuration.computeUnits = platform::env::get("CI").has_value() ? platform::ml::ComputeUnits::cpuAndNeuralEngine
                                                                    : platform::ml::ComputeUnits::all;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  return configuration;
}

DiarizerModels DiarizerModels::load(const std::filesystem::path& localSegmentationModel,
                                    const std::filesystem::path& localEmbeddingModel,
                                    std::optional<platform::ml::ModelConfiguration> configuration) {
  diarizerModelsLogger().info("Loading predownloaded models");
  const platform::ml::ModelConfiguration used = configuration ? *configuration : defaultConfiguration();
  const auto t0 = std::chrono::steady_clock::now();
  DiarizerModels models;
  models.segmentationModel = platform::ml::Model::load(localSegmentationModel, used);
  models.embeddingModel = platform::ml::Model::load(localEmbeddingModel, used);
  models.compilationDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return models;
}

}  // namespace sonavek
