#pragma once

#include "Sonavek/ASR/Parakeet/AsrModelVersion.hpp"
#include "Sonavek/ASR/Parakeet/AsrModelsError.hpp"
#include "Sonavek/ASR/Parakeet/ParakeetVocabulary.hpp"
#include "Sonavek/Shared/Download/ModelHub.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"

#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace sonavek {

class AppLogger;

/// A loaded Parakeet TDT model set: front end (preprocessor, and except for
/// `tdtCtc110m` a separate encoder), the decoder and joint networks, an
/// optional CTC head, the configuration it was loaded with, the vocabulary
/// and its version.
///
/// The files of a version live in one folder named by its repository's
/// folder name under a cache root. Operations given a model folder use only
/// its parent: the folder read is the parent joined with the version's
/// repository folder name.
struct AsrModels {
  using ProgressHandler = ModelHub::ProgressHandler;

  std::shared_ptr<platform::ml::Model> encoder;  ///< absent for tdtCtc110m
  std::shared_ptr<platform::ml::Model> preprocessor;
  std::shared_ptr<platform::ml::Model> decoder;
  std::shared_ptr<platform::ml::Model> joint;
  std::shared_ptr<platform::ml::Model> ctcHead;  ///< only ever for tdtCtc110m
  platform::ml::ModelConfiguration configuration;
  Vocabulary vocabulary;
  AsrModelVersion version = AsrModelVersion::v3;

  /// True unless the version is `tdtCtc110m`.
  bool usesSplitFrontend() const { return version != AsrModelVersion::tdtCtc110m; }

  // --- Files ----------------------------------------------------------------
  static Repo repo(AsrModelVersion version);
  static std::string preprocessorFile(AsrModelVersion version);
  /// Absent for the fused `tdtCtc110m`; "EncoderInt4.mlmodelc" only for v3 int4.
  static std::optional<std::string> encoderFile(AsrModelVersion version,
                                                ParakeetEncoderPrecision precision);
  static std::string decoderFile(AsrModelVersion version);
  static std::string jointFile(AsrModelVersion version);
  static std::string vocabularyFile(AsrModelVersion version);
  /// The v2 required set, built once.
  static const std::set<std::string>& requiredModelNames();

  // --- Configurations ---------------------------------------------------------
  /// Prediction options whose output backings are empty.
  static platform::ml::PredictionOptions optimizedPredictionOptions();
  /// CPU and Neural Engine, low-precision GPU accumulation allowed.
  static platform::ml::ModelConfiguration defaultConfiguration();
  /// CPU only when `CI` is set (any value), else CPU and Neural Engine.
  static platform::ml::ModelConfiguration optimizedConfiguration(bool enableFP16 = true);

  // --- Loading ---------------------------------------------------------------
  /// Loads the set (preprocessor, encoder, decoder, joint, CTC head for
  /// tdtCtc110m) through the hub, one hub call per file, then the
  /// vocabulary. The split front end's preprocessor always runs on the CPU.
  static AsrModels load(const std::filesystem::path& directory,
                        const std::optional<platform::ml::ModelConfiguration>& configuration =
                            std::nullopt,
                        AsrModelVersion version = AsrModelVersion::v3,
                        ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8,
                        std::optional<platform::ml::ComputeUnits> encoderComputeUnits = std::nullopt,
                        const ProgressHandler& progressHandler = {});

  // --- Download, validation and recovery --------------------------------------
  /// Puts the version's files into the model folder (default:
  /// `defaultCacheDirectory(version)`) and returns it; returns at once when
  /// every file and the vocabulary are present and `force` is off. With
  /// `force` the model folder is deleted first.
  static std::filesystem::path download(const std::optional<std::filesystem::path>& directory =
                                            std::nullopt,
                                        bool force = false,
                                        AsrModelVersion version = AsrModelVersion::v3,
                                        ParakeetEncoderPrecision precision =
                                            ParakeetEncoderPrecision::int8,
                                        const ProgressHandler& progressHandler = {});
  static AsrModels downloadAndLoad(
      const std::optional<std::filesystem::path>& directory = std::nullopt,
      const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
      AsrModelVersion version = AsrModelVersion::v3,
      ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8,
      std::optional<platform::ml::ComputeUnits> encoderComputeUnits = std::nullopt,
      const ProgressHandler& progressHandler = {});
  static AsrModels loadFromCache(
      const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
      AsrModelVersion version = AsrModelVersion::v3,
      std::optional<platform::ml::ComputeUnits> encoderComputeUnits = std::nullopt,
      const ProgressHandler& progressHandler = {});
  static AsrModels loadWithAutoRecovery(
      const std::optional<std::filesystem::path>& directory = std::nullopt,
      const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
      std::optional<platform::ml::ComputeUnits> encoderComputeUnits = std::nullopt,
      const ProgressHandler& progressHandler = {});
  /// Whether every required file and the vocabulary exist (contents unread).
  static bool modelsExist(const std::filesystem::path& directory, AsrModelVersion version,
                          ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8);
  /// The same with the version worked out from the path (default v3, int8).
  static bool modelsExist(const std::filesystem::path& directory);
  /// Loads each cached file directly on the CPU; every failure is false.
  static bool isModelValid(AsrModelVersion version = AsrModelVersion::v3,
                           ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8);
  static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);

  /// Fetches the vocabulary file directly when the model download did not bring it.
  static void ensureVocabularyDownloaded(AsrModelVersion version,
                                         ParakeetEncoderPrecision precision,
                                         const std::filesystem::path& targetDirectory);

  /// Reads the version's vocabulary from the model folder of `directory`.
  static Vocabulary loadVocabulary(const std::filesystem::path& directory,
                                   AsrModelVersion version);

 private:
  /// The "AsrModels" logger, made once.
  static const AppLogger& logger();
  /// What the hub is told of the encoder: the precision's raw value for v3,
  /// the one version with encoder variants; nothing for the others.
  static std::optional<std::string> hubVariant(AsrModelVersion version,
                                               ParakeetEncoderPrecision precision);
};

}  // namespace sonavek
