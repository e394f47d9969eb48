#pragma once

// The loaded Supertonic-3 models of one initialisation: text encoder,
// duration predictor and vocoder on the store's compute units, the vector
// estimator (one dynamic model, or bucket models loaded by latent length on
// first need) and the configuration read from "tts.json". Operations are
// serialised; a bucket is never loaded twice.

#include "Platform/ML/ModelConfiguration.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/TTS/Supertonic3/Supertonic3Types.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform::ml {
class Model;
}

namespace sonavek {

class Supertonic3ModelStore {
 public:
  using ModelPtr = std::shared_ptr<const platform::ml::Model>;
  struct Estimator {
    ModelPtr model;
    int64_t paddedLength = 0;  ///< the length the latent is padded to (a bucket, or the length itself)
  };

  Supertonic3ModelStore(std::optional<std::filesystem::path> directory, platform::ml::ComputeUnits computeUnits,
                        Supertonic3VectorEstimator vectorEstimator);

  /// Fetches what is missing, reads "tts.json" and loads the models, unless
  /// the text encoder is already loaded. Models loaded before a failure stay.
  void loadIfNeeded();

  /// Each throws Supertonic3Error notInitialized while its model is absent.
  ModelPtr textEncoder() const;
  ModelPtr durationPredictor() const;
  ModelPtr vocoder() const;
  /// The vector estimator for latent length `latentLength`: the dynamic
  /// model, or the smallest bucket that holds it (loaded on first need).
  Estimator vectorEstimator(int64_t latentLength);
  std::filesystem::path repoDir() const;
  std::filesystem::path unicodeIndexerURL() const;
  void unload();
  Supertonic3Config config() const;

  platform::ml::ComputeUnits computeUnits() const { return computeUnits_; }
  Supertonic3VectorEstimator vectorEstimatorOption() const { return veOption_; }
  /// The bucket lengths loaded so far, in order.
  std::vector<int64_t> loadedBuckets() const;

  /// Loads `fileName` (relative to `repoDir`) as a compiled model: throws
  /// modelFileNotFound when nothing is there, corruptedModel when it does
  /// not load.
  ModelPtr loadModel(const std::filesystem::path& repoDir, const std::string& fileName,
                     const platform::ml::ModelConfiguration& config) const;

 private:
  void readConfig(const std::filesystem::path& folder);

  const AppLogger logger_;
  const std::optional<std::filesystem::path> directory_;
  const platform::ml::ComputeUnits computeUnits_;
  const Supertonic3VectorEstimator veOption_;

  std::mutex loadMutex_;  // one loadIfNeeded at a time
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> repoDirectory_;
  ModelPtr textEncoderModel_;
  ModelPtr durationPredictorModel_;
  ModelPtr vocoderModel_;
  ModelPtr vectorEstimatorModel_;
  std::map<int64_t, ModelPtr> bucketModels_;
  Supertonic3Config config_;
};

}  // namespace sonavek
