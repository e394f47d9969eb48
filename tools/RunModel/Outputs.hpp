#pragma once

#include "Platform/ML/FeatureValue.hpp"
#include "Platform/ML/ModelDescription.hpp"

#include <filesystem>
#include <string>

/// How run-model shows a model's outputs.
namespace tools::runmodel {

/// The output's kind for the listing: the element type of an array
/// ("float32"), else the feature type ("string", "int64", "double",
/// "dictionary<string, double>").
std::string describeOutput(const platform::ml::FeatureDescription& output);

/// Writes one output into `folder` and returns the file: arrays and numbers
/// as `<name>.npy`; strings and dictionaries (a classifier's label and its
/// probabilities by class), which have no .npy form, as `<name>.json`.
std::filesystem::path writeOutput(const std::filesystem::path& folder, const std::string& name,
                                  const platform::ml::FeatureValue& value);

}  // namespace tools::runmodel
