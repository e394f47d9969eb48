#include "Sonavek/ASR/SenseVoice/SenseVoiceModels.hpp"

#include "Sonavek/ASR/Paraformer/ModelSetFiles.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/Shared/Download/ModelHub.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"

namespace sonavek {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using platform::ml::ModelConfiguration;

namespace {

const AppLogger& senseVoiceModelsLogger() {
  static const AppLogger logger("SenseVoiceModels");
  return logger;
}

constexpr const char* senseVoiceNotFound = "SenseVoice model not found: ";

ModelConfiguration senseVoiceConfiguration(ComputeUnits units) {
  ModelConfiguration configuration;
  configuration.computeUnits = units;
  return configuration;
}

}  // namespace

std::string SenseVoiceModels::encoderName(SenseVoiceEncoderPrecision precision) {
  switch (precision) {
    case SenseVoiceEncoderPrecision::fp16: return "SenseVoiceSmall";
    case SenseVoiceEncoderPrecision::int8: return "SenseVoiceSmall_int8";
    case SenseVoiceEncoderPrecision::fp32: return "SenseVoiceSmall_fp32";
  }
  return "SenseVoiceSmall";
}

fs::path SenseVoiceModels::modelsDirectory() {
  return ModelSetFiles::modelsRootDirectory() / folderName(Repo::senseVoiceSmall);
}

fs::path SenseVoiceModels::download(SenseVoiceEncoderPrecision precision, bool force,
                                    const ProgressHandler& progressHandler) {
  const fs::path root = ModelSetFiles::modelsRootDirectory();
  const fs::path folder = modelsDirectory();
  if (force) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  } else if (modelsExist(folder, precision)) {
    senseVoiceModelsLogger().info("SenseVoice models already present at: " + folder.string());
    return folder;
  }
  senseVoiceModelsLogger().info("Downloading SenseVoice models from HuggingFace...");
  ModelHub::download(Repo::senseVoiceSmall, root, std::string(rawValue(precision)), {}, progressHandler);
  senseVoiceModelsLogger().info("Successfully downloaded SenseVoice models");
  return folder;
}

bool SenseVoiceModels::modelsExist(const fs::path& directory, SenseVoiceEncoderPrecision precision) {
  std::error_code ec;
  for (const std::string& file : {std::string("SenseVoicePreprocessor.mlmodelc"), encoderName(precision) + ".mlmodelc",
                                  std::string("vocab.json")}) {
    if (!fs::exists(directory / file, ec)) return false;
  }
  return true;
}

SenseVoiceModels SenseVoiceModels::load(const fs::path& directory, SenseVoiceEncoderPrecision precision) {
  const ModelConfiguration cpu = senseVoiceConfiguration(ComputeUnits::cpuOnly);
  const ModelConfiguration encoderUnits = senseVoiceConfiguration(
      precision == SenseVoiceEncoderPrecision::fp32 ? ComputeUnits::all : ComputeUnits::cpuAndNeuralEngine);
  SenseVoiceModels models;
  models.preprocessor = ModelSetFiles::loadModel("SenseVoicePreprocessor", directory, cpu, senseVoiceNotFound);
  models.encoder = ModelSetFiles::loadModel(encoderName(precision), directory, encoderUnits, senseVoiceNotFound);
  models.vocabulary = ModelSetFiles::loadVocabulary(directory);
  senseVoiceModelsLogger().info("Loaded SenseVoice (encoder: " + std::string(rawValue(precision)) +
                                ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
  return models;
}

SenseVoiceModels SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                                   const ProgressHandler& progressHandler) {
  return load(download(precision, false, progressHandler), precision);
}

}  // namespace sonavek
