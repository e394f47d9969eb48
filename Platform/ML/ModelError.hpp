#pragma once

#include "Platform/Core/Error.hpp"

#include <string>

namespace platform::ml {

/// Failures of loading, compiling and running models. Every case names the
/// model (its folder name), and where it applies the feature and what was
/// expected.
class ModelError : public platform::Error {
 public:
  enum class Case {
    modelNotFound,      ///< (model path)
    invalidModel,       ///< (model, detail): malformed folder, manifest or weights
    missingInput,       ///< (model, feature)
    invalidInput,       ///< (model, feature, expectation)
    invalidOutputBacking,  ///< (model, feature, expectation)
    stateRequired,      ///< (model): a stateful model predicted without a state
    invalidState,       ///< (model, detail)
    predictionFailed,   ///< (model, detail): an operation failed at run time
    compilationFailed,  ///< (package path, detail)
  };

  static ModelError modelNotFound(const std::string& path);
  static ModelError invalidModel(const std::string& model, const std::string& detail);
  static ModelError missingInput(const std::string& model, const std::string& feature);
  static ModelError invalidInput(const std::string& model, const std::string& feature, const std::string& expectation);
  static ModelError invalidOutputBacking(const std::string& model, const std::string& feature,
                                         const std::string& expectation);
  static ModelError stateRequired(const std::string& model);
  static ModelError invalidState(const std::string& model, const std::string& detail);
  static ModelError predictionFailed(const std::string& model, const std::string& detail);
  static ModelError compilationFailed(const std::string& path, const std::string& detail);

  Case errorCase() const { return case_; }

 private:
  ModelError(Case c, std::string caseName, std::string message, std::vector<std::string> payload)
      : platform::Error(std::move(caseName), std::move(message), std::move(payload)), case_(c) {}
  Case case_;
};

}  // namespace platform::ml
