#pragma once

#include "Platform/Core/Error.hpp"

#include <string>

namespace sonavek {

/// The error shared by the synthesis voices; every case carries one text.
class TTSError : public platform::Error {
 public:
  enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

  static TTSError downloadFailed(const std::string& text);    ///< "Download failed: <text>"
  static TTSError corruptedModel(const std::string& text);    ///< "Model <text> is corrupted"
  static TTSError modelNotFound(const std::string& text);     ///< "Model <text> not found"
  static TTSError processingFailed(const std::string& text);  ///< "Processing failed: <text>"

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  TTSError(Kind kind, std::string caseName, std::string message, std::string text);
  Kind kind_;
  std::string text_;
};

}  // namespace sonavek
