#pragma once

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"

#include <filesystem>
#include <optional>

namespace sonavek {

/// Small stateless helpers around models that the package's model code
/// shares.
namespace MLModelConfigurationUtils {

/// A configuration with the given compute units that allows low-precision
/// accumulation on the GPU; everything else is the default.
platform::ml::ModelConfiguration defaultConfiguration(
    platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::cpuAndNeuralEngine);

/// "Sonavek/Models" in the application data folder ($XDG_DATA_HOME, else
/// ~/.local/share), then the repository's folder name when given. Creates
/// nothing.
std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo = std::nullopt);

}  // namespace MLModelConfigurationUtils

/// A prediction with `options`; the model's error passes through unchanged.
platform::ml::DictionaryFeatureProvider compatPrediction(const platform::ml::Model& model,
                                                         const platform::ml::FeatureProvider& input,
                                                         const platform::ml::PredictionOptions& options);

/// Fills the array with `number`: float32 arrays with its float value, int32
/// arrays with its integer value (truncated); other element types are left
/// unchanged. Every element is written through the array's strides, so
/// padded arrays are filled correctly; the padding is not touched.
void reset(platform::ml::MultiArray& array, double number);

}  // namespace sonavek
