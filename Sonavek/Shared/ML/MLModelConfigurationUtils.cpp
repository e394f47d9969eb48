/*
 * Builds model configurations and the models folder path, passes a prediction straight to the
 * model, and fills float32 or int32 arrays with one number; none of these helpers keeps state
 * between calls.
 */
#include "Sonavek/Shared/ML/MLModelConfigurationUtils.hpp"

#include "Platform/Core/Environment.hpp"

#include <cmath>

namespace sonavek {

namespace ml = platform::ml;

ml::ModelConfiguration MLModelConfigurationUtils::defaultConfiguration(ml::ComputeUnits computeUnits) {
  ml::ModelConfiguration c;
  c.computeUnits = computeUnits;
  c.allowLowPrecisionAccumulationOnGPU = true;
  return c;
}

std::filesystem::path MLModelConfigurationUtils::defaultModelsDirectory(std::optional<Repo> repo) {
  auto dir = platform::paths::applicationSupport() / "Sonavek" / "Models";
  // Without a repository the path stops at "Models", the common parent of every repository's
  // folder.
  if (repo) dir /= folderName(*repo);
  return dir;
}

ml::DictionaryFeatureProvider compatPrediction(const ml::Model& model, const ml::FeatureProvider& input,
                                               const ml::PredictionOptions& options) {
  return model.prediction(input, options);
}

void reset(ml::MultiArray& array, double number) {
  switch (array.dataType()) {
    case ml::ArrayDataType::float32:
      array.fill(static_cast<float>(number));
      break;
    case ml::ArrayDataType::int32:
      // std::trunc rounds toward zero, so 2.7 fills with 2 and -2.7 with -2.
      array.fill(std::trunc(number));
      break;
    default:
      break;
  }
}

}  // namespace sonavek
