/*
 * Builds each kind of model-set error through one private constructor. The constructor passes the
 * case name, message and diagnostic payload to platform::Error, and keeps the kind, text and
 * location for callers to read.
 */
#include "Sonavek/ASR/Parakeet/AsrModelsError.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"

namespace sonavek {


// location stays empty for every kind except modelNotFound.
AsrModelsError::AsrModelsError(Kind kind, std::string caseName, std::string message,
                               std::vector<std::string> payload, std::string text,
                               std::filesystem::path location)
    : platform::Error(std::move(caseName), std::move(message), std::move(payload)),
      kind_(kind),
      text_(std::move(text)),
      location_(std::move(location)) {}

AsrModelsError AsrModelsError::modelNotFound(const std::string& name,
                                             const std::filesystem::path& location) {
  // The payload holds the quoted name and the location as a file URL string, while text keeps the
  // bare name.
  return AsrModelsError(Kind::modelNotFound, "modelNotFound",
                        "ASR model '" + name + "' not found at: " + location.string(),
                        {platform::diag::quoted(name), fileURLString(location)}, name, location);
}

AsrModelsError AsrModelsError::downloadFailed(const std::string& message) {
  return AsrModelsError(Kind::downloadFailed, "downloadFailed",
                        "Failed to download ASR models: " + message, {platform::diag::quoted(message)}, message);
}

AsrModelsError AsrModelsError::loadingFailed(const std::string& message) {
  return AsrModelsError(Kind::loadingFailed, "loadingFailed",
                        "Failed to load ASR models: " + message, {platform::diag::quoted(message)}, message);
}

// The message adds a re-download hint; text keeps only the caller's message.
AsrModelsError AsrModelsError::modelCompilationFailed(const std::string& message) {
  return AsrModelsError(Kind::modelCompilationFailed, "modelCompilationFailed",
                        "Failed to compile ASR models: " + message +
                            ". Try deleting the models and re-downloading.",
                        {platform::diag::quoted(message)}, message);
}

}  // namespace sonavek
