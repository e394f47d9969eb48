#pragma once

#include "Platform/Core/Error.hpp"

namespace sonavek {

/// The error of diarization. Each case has a fixed message.
class DiarizerError : public platform::Error {
 public:
  enum class Case {
    memoryAllocationFailed,  ///< "Failed to allocate ANE-aligned memory."
    invalidArrayBounds,      ///< "Array bounds exceeded for zero-copy view."
  };

  explicit DiarizerError(Case c);
  static DiarizerError memoryAllocationFailed() { return DiarizerError(Case::memoryAllocationFailed); }
  static DiarizerError invalidArrayBounds() { return DiarizerError(Case::invalidArrayBounds); }

  Case errorCase() const { return case_; }

 private:
  Case case_;
};

}  // namespace sonavek
