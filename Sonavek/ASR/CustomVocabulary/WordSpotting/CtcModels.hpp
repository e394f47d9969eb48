#pragma once

#include "Sonavek/Shared/Catalogue/Repo.hpp"

#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sonavek {

/// The CTC model sets of keyword spotting.
enum class CtcModelVariant { ctc110m, ctc06b };

/// The raw value: the case name ("ctc110m", "ctc06b").
std::string rawValue(CtcModelVariant variant);
/// The variant of a raw value; absent for any other text (case matters).
std::optional<CtcModelVariant> ctcModelVariant(const std::string& raw);
/// Every variant, in declaration order.
const std::vector<CtcModelVariant>& allCtcModelVariants();
/// "Parakeet CTC 110M (hybrid)", "Parakeet CTC 0.6B (pure)".
std::string displayName(CtcModelVariant variant);
/// The hub repository of the variant's set.
Repo repo(CtcModelVariant variant);

/// A loaded CTC model set: the mel-spectrogram model, the encoder with its
/// CTC head, the configuration they were loaded with, the vocabulary (token
/// id → piece, from "vocab.json") and the variant. A plain value; the models
/// are shared and may predict on any thread.
///
/// A model folder holds "MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc",
/// "vocab.json" and, for the tokenizer, "tokenizer.json".
struct CtcModels {
  std::shared_ptr<platform::ml::Model> melSpectrogram;
  std::shared_ptr<platform::ml::Model> encoder;
  platform::ml::ModelConfiguration configuration;
  std::map<int64_t, std::string> vocabulary;
  CtcModelVariant variant = CtcModelVariant::ctc110m;

  /// Application data, "Sonavek", "Models", then the repository's folder name.
  static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);
  /// CPU and Neural Engine, low-precision accumulation on the GPU allowed.
  static platform::ml::ModelConfiguration defaultConfiguration();
  /// Whether the folder holds both compiled models and "vocab.json" (a plain
  /// existence test; nothing is opened).
  static bool modelsExist(const std::filesystem::path& directory);

  /// Makes sure the set is in `directory` (default: the variant's cache
  /// folder) and returns that folder. Without `force` a complete folder is
  /// returned at once; with it the folder is removed first. Each model is
  /// fetched and loaded once through `ModelHub::loadModels`, with the
  /// folder's parent as the hub directory. Hub and removal errors pass through.
  static std::filesystem::path download(const std::optional<std::filesystem::path>& directory,
                                        CtcModelVariant variant = CtcModelVariant::ctc110m, bool force = false);
  /// Loads both models through the hub from the folder's parent joined with
  /// the repository's folder name, and the vocabulary from `directory`
  /// itself. Throws `AsrModelsError::loadingFailed` when the hub returns
  /// either model not, and the vocabulary's errors (a vocabulary that
  /// cannot serve the encoder is refused).
  static CtcModels load(const std::filesystem::path& directory, CtcModelVariant variant = CtcModelVariant::ctc110m);
  /// `download` without force, then `load` from the folder it returned.
  static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                   CtcModelVariant variant = CtcModelVariant::ctc110m);
  /// Loads both compiled models straight from the folder, without the hub;
  /// a model that fails to load is compiled (as an uncompiled package) and
  /// the compiled copy loaded. Throws `AsrModelsError::modelNotFound` for a
  /// missing model ("MelSpectrogram", "AudioEncoder") or vocabulary
  /// ("vocab.json"), `AsrModelsError::loadingFailed` for a vocabulary that
  /// cannot serve the encoder, and load, compile and read errors unchanged.
  static CtcModels loadDirect(const std::filesystem::path& directory,
                              CtcModelVariant variant = CtcModelVariant::ctc110m);

  /// Outputs per frame of the encoder's CTC head as its description declares
  /// them ([1, T, V] raw logits or [1, V, 1, T] probabilities); none when the
  /// description does not say. The blank is the last of them.
  static std::optional<int64_t> headWidth(const platform::ml::Model& encoder);

 private:
  /// "vocab.json" of the folder: decimal keys (optional sign, 64-bit range)
  /// to pieces. The blank's id is the number of entries, so a vocabulary
  /// that cannot serve a model is refused (`AsrModelsError::loadingFailed`
  /// naming the file): a top level that is not an object of strings, no
  /// entries, a piece under the blank's own id, or, when `encoder` declares
  /// its width, a number of entries other than that width less one.
  static std::map<int64_t, std::string> loadVocabulary(const std::filesystem::path& directory,
                                                       const platform::ml::Model* encoder);
};

}  // namespace sonavek
