#include "Sonavek/Diarizer/Core/DiarizerError.hpp"

namespace sonavek {

namespace {
const char* caseNameOf(DiarizerError::Case c) {
  switch (c) {
    case DiarizerError::Case::memoryAllocationFailed: return "memoryAllocationFailed";
    case DiarizerError::Case::invalidArrayBounds: return "invalidArrayBounds";
  }
  return "unknown";
}
const char* messageOf(DiarizerError::Case c) {
  switch (c) {
    case DiarizerError::Case::memoryAllocationFailed: return "Failed to allocate ANE-aligned memory.";
    case DiarizerError::Case::invalidArrayBounds: return "Array bounds exceeded for zero-copy view.";
  }
  return "";
}
}  // namespace

DiarizerError::DiarizerError(Case c) : platform::Error(caseNameOf(c), messageOf(c)), case_(c) {}

}  // namespace sonavek
