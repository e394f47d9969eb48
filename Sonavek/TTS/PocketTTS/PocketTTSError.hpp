#pragma once

#include "Platform/Core/Error.hpp"

#include <string>

namespace sonavek {

/// The public error of the PocketTTS voice; every case carries one text.
class PocketTTSError : public platform::Error {
 public:
  enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

  static PocketTTSError downloadFailed(const std::string& text);    ///< "Download failed: <text>"
  static PocketTTSError corruptedModel(const std::string& text);    ///< "Model <text> is corrupted"
  static PocketTTSError modelNotFound(const std::string& text);     ///< "Model <text> not found"
  static PocketTTSError processingFailed(const std::string& text);  ///< "Processing failed: <text>"

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  PocketTTSError(Kind kind, std::string caseName, std::string message, std::string text);
  Kind kind_;
  std::string text_;
};

}  // namespace sonavek
