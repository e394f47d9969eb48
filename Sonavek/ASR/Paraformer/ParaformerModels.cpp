#include "Sonavek/ASR/Paraformer/ParaformerModels.hpp"

#include "Sonavek/ASR/Paraformer/ModelSetFiles.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/Shared/Download/ModelHub.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"

namespace sonavek {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using platform::ml::ModelConfiguration;

namespace {

const AppLogger& paraformerModelsLogger() {
  static const AppLogger logger("ParaformerModels");
  return logger;
}

constexpr const char* paraformerNotFound = "Paraformer model not found: ";

ModelConfiguration paraformerConfiguration(ComputeUnits units) {
  ModelConfiguration configuration;
  configuration.computeUnits = units;
  return configuration;
}

}  // namespace

std::string ParaformerModels::encoderName(ParaformerPrecision precision) {
  return precision == ParaformerPrecision::int8 ? "ParaformerEncoder_int8" : "ParaformerEncoder";
}

std::string ParaformerModels::decoderName(ParaformerPrecision precision) {
  return precision == ParaformerPrecision::int8 ? "ParaformerDecoder_int8" : "ParaformerDecoder";
}

fs::path ParaformerModels::modelsDirectory() {
  return ModelSetFiles::modelsRootDirectory() / folderName(Repo::paraformerLargeZh);
}

fs::path ParaformerModels::download(ParaformerPrecision precision, bool force, const ProgressHandler& progressHandler) {
  const fs::path root = ModelSetFiles::modelsRootDirectory();
  const fs::path folder = modelsDirectory();
  if (force) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  } else if (modelsExist(folder, precision)) {
    paraformerModelsLogger().info("Paraformer models already present at: " + folder.string());
    return folder;
  }
  paraformerModelsLogger().info("Downloading Paraformer models from HuggingFace...");
  ModelHub::download(Repo::paraformerLargeZh, root, std::nullopt, {}, progressHandler);
  paraformerModelsLogger().info("Successfully downloaded Paraformer models");
  return folder;
}

bool ParaformerModels::modelsExist(const fs::path& directory, ParaformerPrecision precision) {
  std::error_code ec;
  for (const std::string& file : {std::string("ParaformerPreprocessor.mlmodelc"), encoderName(precision) + ".mlmodelc",
                                  std::string("ParaformerCifAlphas.mlmodelc"), decoderName(precision) + ".mlmodelc",
                                  std::string("vocab.json")}) {
    if (!fs::exists(directory / file, ec)) return false;
  }
  return true;
}

ParaformerModels ParaformerModels::load(const fs::path& directory, ParaformerPrecision precision) {
  const ModelConfiguration cpu = paraformerConfiguration(ComputeUnits::cpuOnly);
  const ModelConfiguration neural = paraformerConfiguration(ComputeUnits::cpuAndNeuralEngine);
  ParaformerModels models;
  models.preprocessor = ModelSetFiles::loadModel("ParaformerPreprocessor", directory, cpu, paraformerNotFound);
  models.encoder = ModelSetFiles::loadModel(encoderName(precision), directory, neural, paraformerNotFound);
  models.cifAlphas = ModelSetFiles::loadModel("ParaformerCifAlphas", directory, neural, paraformerNotFound);
  models.decoder = ModelSetFiles::loadModel(decoderName(precision), directory, neural, paraformerNotFound);
  models.vocabulary = ModelSetFiles::loadVocabulary(directory);
  paraformerModelsLogger().info("Loaded Paraformer (encoder/decoder: " + std::string(rawValue(precision)) +
                                ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
  return models;
}

ParaformerModels ParaformerModels::downloadAndLoad(ParaformerPrecision precision,
                                                   const ProgressHandler& progressHandler) {
  return load(download(precision, false, progressHandler), precision);
}

}  // namespace sonavek
