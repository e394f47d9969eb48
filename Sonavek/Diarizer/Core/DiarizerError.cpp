/*
 * Turns each DiarizerError case into the three parts its platform::Error base takes: a case name,
 * a fixed message and a payload list. Only processingFailed carries text, which goes into its
 * message and, quoted, into its payload. The error also keeps the case and the text for
 * errorCase() and detail().
 */
#include "Sonavek/Diarizer/Core/DiarizerError.hpp"

#include <utility>

namespace sonavek {

namespace {
const char* diarizerCaseName(DiarizerError::Case c) {
  switch (c) {
    case DiarizerError::Case::processingFailed: return "processingFailed";
    case DiarizerError::Case::notInitialized: return "notInitialized";
    case DiarizerError::Case::modelDownloadFailed: return "modelDownloadFailed";
    case DiarizerError::Case::modelCompilationFailed: return "modelCompilationFailed";
    case DiarizerError::Case::embeddingExtractionFailed: return "embeddingExtractionFailed";
    case DiarizerError::Case::invalidAudioData: return "invalidAudioData";
    case DiarizerError::Case::memoryAllocationFailed: return "memoryAllocationFailed";
    case DiarizerError::Case::invalidArrayBounds: return "invalidArrayBounds";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer.
  return "unknown";
}

std::string diarizerMessage(DiarizerError::Case c, const std::string& detail) {
  switch (c) {
    case DiarizerError::Case::processingFailed: return "Processing failed: " + detail;
    case DiarizerError::Case::notInitialized: return "Diarization system not initialized. Call initialize() first.";
    case DiarizerError::Case::modelDownloadFailed: return "Failed to download required models.";
    case DiarizerError::Case::modelCompilationFailed: return "Failed to compile CoreML models.";
    case DiarizerError::Case::embeddingExtractionFailed: return "Failed to extract speaker embedding from audio.";
    case DiarizerError::Case::invalidAudioData: return "Invalid audio data provided.";
    case DiarizerError::Case::memoryAllocationFailed: return "Failed to allocate ANE-aligned memory.";
    case DiarizerError::Case::invalidArrayBounds: return "Array bounds exceeded for zero-copy view.";
  }
  // Same fallback as the name: an out-of-range case gets an empty message.
  return "";
}

std::vector<std::string> diarizerPayload(DiarizerError::Case c, const std::string& detail) {
  // Every other case has an empty payload, even when a detail string was passed.
  if (c == DiarizerError::Case::processingFailed) return {platform::diag::quoted(detail)};
  return {};
}
}  // namespace

DiarizerError::DiarizerError(Case c) : DiarizerError(c, std::string()) {}

// The base is built before the members, so diarizerMessage and diarizerPayload read detail before
// detail_ moves from it; moving it first would hand them a moved-from string.
DiarizerError::DiarizerError(Case c, std::string detail)
    : platform::Error(diarizerCaseName(c), diarizerMessage(c, detail), diarizerPayload(c, detail)),
      case_(c),
      detail_(std::move(detail)) {}

DiarizerError DiarizerError::processingFailed(std::string text) {
  return DiarizerError(Case::processingFailed, std::move(text));
}

}  // namespace sonavek
