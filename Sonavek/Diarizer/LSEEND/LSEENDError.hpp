#pragma once

#include "Platform/Core/Error.hpp"

#include <string>

namespace sonavek {

/// The error of the LS-EEND diarizer, its model and its front end. It has no
/// description of its own: its message is the generic text for the case, and
/// the text a case carries is reachable only through `detail()`.
class LSEENDError : public platform::Error {
 public:
  /// In declaration order.
  enum class Case { initializationFailed, inferenceFailed, invalidInputSize, notInitialized };

  static LSEENDError initializationFailed(std::string text) { return {Case::initializationFailed, std::move(text)}; }
  static LSEENDError inferenceFailed(std::string text) { return {Case::inferenceFailed, std::move(text)}; }
  static LSEENDError invalidInputSize(std::string text) { return {Case::invalidInputSize, std::move(text)}; }
  static LSEENDError notInitialized() { return {Case::notInitialized, {}}; }

  Case errorCase() const { return case_; }
  /// The case's text; empty for `notInitialized`.
  const std::string& detail() const { return detail_; }

 private:
  LSEENDError(Case c, std::string detail);
  Case case_;
  std::string detail_;
};

}  // namespace sonavek
