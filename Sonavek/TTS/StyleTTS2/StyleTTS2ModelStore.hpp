#pragma once

#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

namespace sonavek {

/// The compiled models of the StyleTTS2 voice: the eight default stages,
/// loaded together once, and the token-axis buckets of BERT and the
/// diffusion sampler, loaded one at a time on first need. Four stages always
/// run on the CPU; the caller's compute units only decide whether BERT, the
/// sampler, the reference encoder and the decoder pre stage may leave it.
/// Operations are serialised; predictions run outside the store on the
/// shared models it hands out.
class StyleTTS2ModelStore {
 public:
  using Path = std::filesystem::path;
  using ModelPtr = std::shared_ptr<platform::ml::Model>;
  using ComputeUnits = platform::ml::ComputeUnits;

  enum class Stage {
    textEncoder,
    bert,
    refEncoder,
    fusedDiffusionSampler,
    durationPredictor,
    fusedF0nHarSource,
    decoderPre,
    decoderUpsample,
  };
  /// The eight stages in load order.
  static const std::array<Stage, 8>& stages();
  /// The stage's file in the repository folder ("text_encoder_fp16.mlmodelc"...).
  static std::string_view fileName(Stage stage);
  /// The units a stage loads with for the caller's `computeUnits`.
  static ComputeUnits unitsFor(Stage stage, ComputeUnits computeUnits);
  /// The units of a bucket model.
  static ComputeUnits bucketUnits(ComputeUnits computeUnits);

  StyleTTS2ModelStore(std::optional<Path> directory, ComputeUnits computeUnits);

  /// Makes the eight default stages present and loaded; returns at once when
  /// the text encoder is loaded. Throws `modelFileNotFound` or
  /// `corruptedModel` naming the file; the stages loaded before stay.
  void loadIfNeeded(std::stop_token stop = {});

  /// The loaded stage, or `StyleTTS2Error::notInitialized`.
  ModelPtr model(Stage stage) const;
  ModelPtr textEncoder() const { return model(Stage::textEncoder); }
  ModelPtr bert() const { return model(Stage::bert); }
  ModelPtr refEncoder() const { return model(Stage::refEncoder); }
  ModelPtr fusedDiffusionSampler() const { return model(Stage::fusedDiffusionSampler); }
  ModelPtr durationPredictor() const { return model(Stage::durationPredictor); }
  ModelPtr fusedF0nHarSource() const { return model(Stage::fusedF0nHarSource); }
  ModelPtr decoderPre() const { return model(Stage::decoderPre); }
  ModelPtr decoderUpsample() const { return model(Stage::decoderUpsample); }

  /// BERT (the sampler) for a token count: the default model up to 57
  /// tokens, else the smallest bucket holding the count, fetched and loaded
  /// on first need and kept.
  ModelPtr bertModel(int tokenCount, std::stop_token stop = {});
  ModelPtr samplerModel(int tokenCount, std::stop_token stop = {});

  /// The first of 64, 128, 256 that is at least `tokenCount`; throws
  /// `noBucketAvailable` above 256.
  static int resolveBucket(int tokenCount);

  /// The repository folder, or `notInitialized` before the first load.
  Path repoDir() const;
  /// Drops every model; the repository folder stays known.
  void unload();

  /// Tests: where the default stages come from instead of the downloader.
  using ModelFolderProvider = std::function<Path()>;
  void setModelFolderProviderForTesting(ModelFolderProvider provider);

 private:
  ModelPtr bucketModel(int tokenCount, bool sampler, std::stop_token stop);
  ModelPtr loadFile(const Path& folder, const std::string& file, ComputeUnits units) const;

  mutable std::mutex mutex_;
  std::map<Stage, ModelPtr> models_;
  std::map<int, ModelPtr> bucketBertModels_;
  std::map<int, ModelPtr> bucketSamplerModels_;
  std::optional<Path> repoDirectory_;
  ModelFolderProvider folderProvider_;
  const std::optional<Path> directory_;
  const ComputeUnits computeUnits_;
};

}  // namespace sonavek
