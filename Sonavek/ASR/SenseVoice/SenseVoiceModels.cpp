/*
 * Locates, downloads, checks and loads the SenseVoice preprocessor, encoder and vocabulary.
 * `download` hands the shared model-set helper a description holding the repository, a display
 * name, the precision's raw value as the variant, and `modelsExist` as its completeness check.
 * `load` then opens each part from a folder with its own compute units, and `downloadAndLoad`
 * chains the two for the same precision.
 */
#include "Sonavek/ASR/SenseVoice/SenseVoiceModels.hpp"

#include "Sonavek/ASR/Paraformer/ModelSetFiles.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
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

}  // namespace

std::string SenseVoiceModels::encoderName(SenseVoiceEncoderPrecision precision) {
  switch (precision) {
    case SenseVoiceEncoderPrecision::fp16: return "SenseVoiceSmall";
    case SenseVoiceEncoderPrecision::int8: return "SenseVoiceSmall_int8";
    case SenseVoiceEncoderPrecision::fp32: return "SenseVoiceSmall_fp32";
  }
  // Reached only for a value outside the enum's cases; it falls back to the fp16 encoder name.
  return "SenseVoiceSmall";
}

fs::path SenseVoiceModels::modelsDirectory() {
  return ModelSetFiles::modelsRootDirectory() / folderName(Repo::senseVoiceSmall);
}

fs::path SenseVoiceModels::download(SenseVoiceEncoderPrecision precision, bool force,
                                    const ProgressHandler& progressHandler) {
  const ModelSetFiles::ModelSet set{Repo::senseVoiceSmall, "SenseVoice", std::string(rawValue(precision)),
                                    [precision](const fs::path& folder) { return modelsExist(folder, precision); }};
  return ModelSetFiles::download(set, senseVoiceModelsLogger(), force, progressHandler);
}

bool SenseVoiceModels::modelsExist(const fs::path& directory, SenseVoiceEncoderPrecision precision) {
  // Only the compiled ".mlmodelc" names are checked, and the encoder name depends on the
  // precision.
  return ModelSetFiles::filesExist(directory,
                                   {"SenseVoicePreprocessor.mlmodelc", encoderName(precision) + ".mlmodelc", "vocab.json"});
}

SenseVoiceModels SenseVoiceModels::load(const fs::path& directory, SenseVoiceEncoderPrecision precision) {
  const ModelConfiguration cpu = ModelSetFiles::configuration(ComputeUnits::cpuOnly);
  const ModelConfiguration encoderUnits = ModelSetFiles::configuration(
      precision == SenseVoiceEncoderPrecision::fp32 ? ComputeUnits::all : ComputeUnits::cpuAndNeuralEngine);
  SenseVoiceModels models;
  models.preprocessor = ModelSetFiles::loadModel("SenseVoicePreprocessor", directory, cpu, senseVoiceNotFound);
  models.encoder = ModelSetFiles::loadModel(encoderName(precision), directory, encoderUnits, senseVoiceNotFound);
  // The vocabulary loads last, after both models have loaded; a failing step throws before the log
  // line.
  models.vocabulary = ModelSetFiles::loadVocabulary(directory);
  senseVoiceModelsLogger().info("Loaded SenseVoice (encoder: " + std::string(rawValue(precision)) +
                                ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
  return models;
}

SenseVoiceModels SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                                   const ProgressHandler& progressHandler) {
  // The folder `download` returns is the one loaded, with the same precision.
  return load(download(precision, false, progressHandler), precision);
}

}  // namespace sonavek
