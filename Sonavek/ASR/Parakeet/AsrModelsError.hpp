#pragma once

#include "Platform/Core/Error.hpp"

#include <filesystem>
#include <string>

namespace sonavek {

/// The error of preparing a model set.
class AsrModelsError : public platform::Error {
 public:
  enum class Kind { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

  /// "ASR model '<name>' not found at: <path>".
  static AsrModelsError modelNotFound(const std::string& name,
                                      const std::filesystem::path& location);
  static AsrModelsError downloadFailed(const std::string& message);
  static AsrModelsError loadingFailed(const std::string& message);
  static AsrModelsError modelCompilationFailed(const std::string& message);

  Kind kind() const { return kind_; }
  /// The message payload, or the file name of `modelNotFound`.
  const std::string& text() const { return text_; }
  /// The location of `modelNotFound`.
  const std::filesystem::path& location() const { return location_; }

 private:
  AsrModelsError(Kind kind, std::string caseName, std::string message,
                 std::vector<std::string> payload, std::string text,
                 std::filesystem::path location = {});
  Kind kind_;
  std::string text_;
  std::filesystem::path location_;
};

}  // namespace sonavek
