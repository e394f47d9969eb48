#pragma once

#include "Sonavek/ASR/Paraformer/ParaformerConfig.hpp"
#include "Sonavek/Shared/Download/DownloadProgress.hpp"

#include "Platform/ML/Model.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace sonavek {

/// The four Paraformer models and the vocabulary (token id → piece). A plain
/// value; the models are shared and may predict on any thread.
///
/// The set lives in `Sonavek/Models/paraformer-large-zh`: each model as
/// "<name>.mlmodelc" or "<name>.mlpackage" ("ParaformerPreprocessor",
/// "ParaformerEncoder" or "ParaformerEncoder_int8", "ParaformerCifAlphas",
/// "ParaformerDecoder" or "ParaformerDecoder_int8") and "vocab.json".
struct ParaformerModels {
  std::shared_ptr<platform::ml::Model> preprocessor;
  std::shared_ptr<platform::ml::Model> encoder;
  std::shared_ptr<platform::ml::Model> cifAlphas;
  std::shared_ptr<platform::ml::Model> decoder;
  std::map<int64_t, std::string> vocabulary;

  using ProgressHandler = std::function<void(const DownloadProgress&)>;

  /// The set's folder: the models root joined with the repository's folder name.
  static std::filesystem::path modelsDirectory();
  /// Makes sure the set is on disk and returns its folder. Without `force` a
  /// complete folder is returned at once; with it the folder is deleted first
  /// (a failed deletion is ignored). Hub errors pass through.
  static std::filesystem::path download(ParaformerPrecision precision = ParaformerPrecision::fp16, bool force = false,
                                        const ProgressHandler& progressHandler = {});
  /// Whether the folder holds, checked in this order, the compiled
  /// preprocessor, encoder of the precision, CIF weights, decoder of the
  /// precision and "vocab.json".
  static bool modelsExist(const std::filesystem::path& directory, ParaformerPrecision precision);
  /// Loads the preprocessor on the CPU only, the other three on the CPU and
  /// Neural Engine, then the vocabulary. The first failure passes through.
  static ParaformerModels load(const std::filesystem::path& directory, ParaformerPrecision precision);
  /// `download` without force, then `load`.
  static ParaformerModels downloadAndLoad(ParaformerPrecision precision = ParaformerPrecision::fp16,
                                          const ProgressHandler& progressHandler = {});

  /// The encoder's and decoder's model names of a precision.
  static std::string encoderName(ParaformerPrecision precision);
  static std::string decoderName(ParaformerPrecision precision);
};

}  // namespace sonavek
