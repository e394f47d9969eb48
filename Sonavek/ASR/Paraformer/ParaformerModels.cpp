/*
 * Names, locates, downloads and loads the Paraformer model set. `download` wraps the set into a
 * `ModelSetFiles::ModelSet` whose completeness test is `modelsExist` for one precision. `load`
 * reads the four models and the vocabulary from a folder through `ModelSetFiles`.
 * `downloadAndLoad` chains the two.
 */
#include "Sonavek/ASR/Paraformer/ParaformerModels.hpp"

#include "Sonavek/ASR/Paraformer/ModelSetFiles.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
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

// Every not-found error from `load` begins with this text, followed by the model's name.
constexpr const char* paraformerNotFound = "Paraformer model not found: ";

}  // namespace

// Any precision other than `int8` selects the unsuffixed names.
std::string ParaformerModels::encoderName(ParaformerPrecision precision) {
  return precision == ParaformerPrecision::int8 ? "ParaformerEncoder_int8" : "ParaformerEncoder";
}

std::string ParaformerModels::decoderName(ParaformerPrecision precision) {
  return precision == ParaformerPrecision::int8 ? "ParaformerDecoder_int8" : "ParaformerDecoder";
}

fs::path ParaformerModels::modelsDirectory() {
  return ModelSetFiles::modelsRootDirectory() / folderName(Repo::paraformerLargeZh);
}

// With no variant the whole repository is fetched. The lambda captures `precision`, so a folder
// that is complete for the other precision alone still triggers a download.
fs::path ParaformerModels::download(ParaformerPrecision precision, bool force, const ProgressHandler& progressHandler) {
  const ModelSetFiles::ModelSet set{Repo::paraformerLargeZh, "Paraformer", std::nullopt,
                                    [precision](const fs::path& folder) { return modelsExist(folder, precision); }};
  return ModelSetFiles::download(set, paraformerModelsLogger(), force, progressHandler);
}

// Only compiled `.mlmodelc` names are checked. A folder holding only `.mlpackage` forms counts as
// incomplete, even though `load` could use them.
bool ParaformerModels::modelsExist(const fs::path& directory, ParaformerPrecision precision) {
  return ModelSetFiles::filesExist(directory, {"ParaformerPreprocessor.mlmodelc", encoderName(precision) + ".mlmodelc",
                                               "ParaformerCifAlphas.mlmodelc", decoderName(precision) + ".mlmodelc",
                                               "vocab.json"});
}

ParaformerModels ParaformerModels::load(const fs::path& directory, ParaformerPrecision precision) {
  const ModelConfiguration cpu = ModelSetFiles::configuration(ComputeUnits::cpuOnly);
  const ModelConfiguration neural = ModelSetFiles::configuration(ComputeUnits::cpuAndNeuralEngine);
  ParaformerModels models;
  // Members are loaded in this order, and the first throw leaves the rest unloaded because
  // `models` is never returned.
  models.preprocessor = ModelSetFiles::loadModel("ParaformerPreprocessor", directory, cpu, paraformerNotFound);
  models.encoder = ModelSetFiles::loadModel(encoderName(precision), directory, neural, paraformerNotFound);
  models.cifAlphas = ModelSetFiles::loadModel("ParaformerCifAlphas", directory, neural, paraformerNotFound);
  models.decoder = ModelSetFiles::loadModel(decoderName(precision), directory, neural, paraformerNotFound);
  models.vocabulary = ModelSetFiles::loadVocabulary(directory);
  // The vocabulary count in this line comes from the parsed ids, so skipped keys are not counted.
  paraformerModelsLogger().info("Loaded Paraformer (encoder/decoder: " + std::string(rawValue(precision)) +
                                ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
  return models;
}

ParaformerModels ParaformerModels::downloadAndLoad(ParaformerPrecision precision,
                                                   const ProgressHandler& progressHandler) {
  return load(download(precision, false, progressHandler), precision);
}

}  // namespace sonavek
