#pragma once

#include "Platform/Core/Error.hpp"

#include <string>

namespace sonavek {

/// The error of making a disk-backed sample source.
class AudioSourceError : public platform::Error {
 public:
  /// "Processing failed: " and `detail`.
  static AudioSourceError processingFailed(std::string detail) { return AudioSourceError(std::move(detail)); }
  const std::string& detail() const { return detail_; }

 private:
  explicit AudioSourceError(std::string detail)
      : platform::Error("processingFailed", "Processing failed: " + detail, {platform::diag::quoted(detail)}),
        detail_(std::move(detail)) {}
  std::string detail_;
};

}  // namespace sonavek
