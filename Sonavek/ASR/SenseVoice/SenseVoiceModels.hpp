#pragma once

#include "Sonavek/ASR/SenseVoice/SenseVoiceConfig.hpp"
#include "Sonavek/Shared/Download/DownloadProgress.hpp"

#include "Platform/ML/Model.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace sonavek {

/// The SenseVoice preprocessor, encoder and vocabulary (token id → piece). A
/// plain value; the models are shared and may predict on any thread.
///
/// The set lives in `Sonavek/Models/sensevoice-small`: "SenseVoicePreprocessor"
/// and the encoder of the precision ("SenseVoiceSmall", "SenseVoiceSmall_int8"
/// or "SenseVoiceSmall_fp32"), each as ".mlmodelc" or ".mlpackage", and
/// "vocab.json".
struct SenseVoiceModels {
  std::shared_ptr<platform::ml::Model> preprocessor;
  std::shared_ptr<platform::ml::Model> encoder;
  std::map<int64_t, std::string> vocabulary;

  using ProgressHandler = std::function<void(const DownloadProgress&)>;

  /// The set's folder: the models root joined with the repository's folder name.
  static std::filesystem::path modelsDirectory();
  /// Makes sure the set of the precision is on disk and returns its folder.
  /// Without `force` a complete folder is returned at once; with it the
  /// folder is deleted first (a failed deletion is ignored). The hub fetches
  /// with the precision's raw value as the variant; its errors pass through.
  static std::filesystem::path download(SenseVoiceEncoderPrecision precision = SenseVoiceEncoderPrecision::fp16,
                                        bool force = false, const ProgressHandler& progressHandler = {});
  /// Whether the folder holds, checked in this order, the compiled
  /// preprocessor, the compiled encoder of the precision and "vocab.json".
  static bool modelsExist(const std::filesystem::path& directory, SenseVoiceEncoderPrecision precision);
  /// Loads the preprocessor on the CPU only and the encoder with every
  /// compute unit for fp32 (the CPU and Neural Engine otherwise), then the
  /// vocabulary. The first failure passes through.
  static SenseVoiceModels load(const std::filesystem::path& directory, SenseVoiceEncoderPrecision precision);
  /// `download` without force, then `load`.
  static SenseVoiceModels downloadAndLoad(SenseVoiceEncoderPrecision precision = SenseVoiceEncoderPrecision::fp16,
                                          const ProgressHandler& progressHandler = {});

  /// The encoder's model name of a precision.
  static std::string encoderName(SenseVoiceEncoderPrecision precision);
};

}  // namespace sonavek
