/*
 * Builds the three voice-activity-detector error cases. Each factory passes a case name, message
 * and payload to the platform error, and keeps a Kind and optional carried text alongside them.
 */
#include "Sonavek/VAD/VadError.hpp"

#include <utility>

namespace sonavek {

VadError::VadError(Kind kind, std::string caseName, std::string message, std::vector<std::string> payload,
                   std::string carried)
    : platform::Error(std::move(caseName), std::move(message), std::move(payload)),
      kind_(kind),
      carried_(std::move(carried)) {}

VadError VadError::modelProcessingFailed(const std::string& text) {
  // The text is quoted into the payload and also kept raw in carried_.
  return VadError(Kind::modelProcessingFailed, "modelProcessingFailed", "Model processing failed: " + text,
                  {platform::diag::quoted(text)}, text);
}

VadError VadError::notInitialized() {
  return VadError(Kind::notInitialized, "notInitialized", "VAD system not initialized", {}, {});
}

VadError VadError::modelLoadingFailed() {
  return VadError(Kind::modelLoadingFailed, "modelLoadingFailed", "Failed to load VAD model", {}, {});
}

}  // namespace sonavek
