/*
 * Builds each ModelError case from its arguments: the case value, the case's name as text, an
 * English message embedding the arguments, and a payload of the same arguments passed through
 * diag::quoted, in the order the factory takes them. The constructor is private, so outside the
 * class a ModelError is made through these factories.
 */
#include "Platform/ML/ModelError.hpp"

namespace platform::ml {

using diag::quoted;

// The path appears unquoted in the message, while the payload carries its quoted form.
ModelError ModelError::modelNotFound(const std::string& path) {
  return ModelError(Case::modelNotFound, "modelNotFound", "No compiled model was found at " + path + ".",
                    {quoted(path)});
}

// detail follows a colon and must read on its own; the manifest reader passes locations such as
// "description.states must be an array".
ModelError ModelError::invalidModel(const std::string& model, const std::string& detail) {
  return ModelError(Case::invalidModel, "invalidModel", "The model \"" + model + "\" is invalid: " + detail,
                    {quoted(model), quoted(detail)});
}

ModelError ModelError::missingInput(const std::string& model, const std::string& feature) {
  return ModelError(Case::missingInput, "missingInput",
                    "The model \"" + model + "\" needs the input feature \"" + feature + "\", which was not given.",
                    {quoted(model), quoted(feature)});
}

ModelError ModelError::invalidInput(const std::string& model, const std::string& feature,
                                    const std::string& expectation) {
  return ModelError(Case::invalidInput, "invalidInput",
                    "The input feature \"" + feature + "\" of the model \"" + model + "\" is invalid: " + expectation,
                    {quoted(model), quoted(feature), quoted(expectation)});
}

ModelError ModelError::invalidOutputBacking(const std::string& model, const std::string& feature,
                                            const std::string& expectation) {
  return ModelError(Case::invalidOutputBacking, "invalidOutputBacking",
                    "The output backing \"" + feature + "\" of the model \"" + model + "\" is invalid: " + expectation,
                    {quoted(model), quoted(feature), quoted(expectation)});
}

// Only the model goes into the payload; the message points the caller to makeState().
ModelError ModelError::stateRequired(const std::string& model) {
  return ModelError(Case::stateRequired, "stateRequired",
                    "The model \"" + model + "\" keeps a state: predict with a state made by makeState().",
                    {quoted(model)});
}

ModelError ModelError::invalidState(const std::string& model, const std::string& detail) {
  return ModelError(Case::invalidState, "invalidState", "State of the model \"" + model + "\": " + detail,
                    {quoted(model), quoted(detail)});
}

ModelError ModelError::predictionFailed(const std::string& model, const std::string& detail) {
  return ModelError(Case::predictionFailed, "predictionFailed",
                    "Prediction with the model \"" + model + "\" failed: " + detail, {quoted(model), quoted(detail)});
}

// Unlike the other cases, this one names a package path rather than a model in both message and
// payload.
ModelError ModelError::compilationFailed(const std::string& path, const std::string& detail) {
  return ModelError(Case::compilationFailed, "compilationFailed",
                    "The model package " + path + " could not be compiled: " + detail, {quoted(path), quoted(detail)});
}

}  // namespace platform::ml
