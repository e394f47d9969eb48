#pragma once

#include "Platform/Core/Error.hpp"

#include <exception>
#include <string>
#include <variant>
#include <vector>

namespace sonavek {

namespace detail {
/// The user-facing message of an underlying error; empty when there is none.
std::string messageOfUnderlying(const std::exception_ptr& error);
/// The diagnostic form of an underlying error; "nil" when there is none.
std::string descriptionOfUnderlying(const std::exception_ptr& error);
}  // namespace detail

/// The errors of the package's downloads. Each case has a fixed English
/// message (`message()`, also `what()`), and the diagnostic form of
/// `platform::Error` (`description()`), for example
/// `modelNotFound("Encoder.mlmodelc")`.
class DownloadError : public platform::Error {
 public:
  /// The hub answered status 429 or 503.
  struct RateLimited {
    int statusCode = 0;
    std::string message;
  };
  /// A transfer failed; for an HTTP status outside 200 to 299 the underlying
  /// error is an `HTTPStatusError`.
  struct DownloadFailed {
    std::string path;
    std::exception_ptr underlying;
  };
  /// A required model file is absent from a model folder.
  struct ModelNotFound {
    std::string path;
  };
  /// A page that should be JSON is an HTML or XML document.
  struct HtmlErrorResponse {
    std::string path;
    std::string snippet;
  };
  /// A downloaded file or fetched body failed validation, or the server
  /// refused a resume range.
  struct InvalidArtifact {
    std::string path;
    std::string reason;
  };
  /// Offline mode blocked a network operation, named with its subject
  /// ("download(" + path + ")").
  struct NetworkDisabled {
    std::string operation;
  };
  /// Offline mode is on and required model files are missing.
  struct ModelMissing {
    std::string repo;
    std::vector<std::string> missing;
  };
  /// The response was not an HTTP response, or its body had the wrong shape.
  struct InvalidResponse {};

  using Detail = std::variant<RateLimited, DownloadFailed, ModelNotFound, HtmlErrorResponse, InvalidArtifact,
                              NetworkDisabled, ModelMissing, InvalidResponse>;

  explicit DownloadError(Detail detail);

  static DownloadError rateLimited(int statusCode, std::string message);
  static DownloadError downloadFailed(std::string path, std::exception_ptr underlying);
  template <class E>
  static DownloadError downloadFailed(std::string path, const E& underlying) {
    return downloadFailed(std::move(path), std::make_exception_ptr(underlying));
  }
  static DownloadError modelNotFound(std::string path);
  static DownloadError htmlErrorResponse(std::string path, std::string snippet);
  static DownloadError invalidArtifact(std::string path, std::string reason);
  static DownloadError networkDisabled(std::string operation);
  static DownloadError modelMissing(std::string repo, std::vector<std::string> missing);
  static DownloadError invalidResponse();

  const Detail& detail() const { return detail_; }
  /// The payload of case `T`, or null when the error is another case.
  template <class T>
  const T* as() const {
    return std::get_if<T>(&detail_);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(detail_);
  }

 private:
  Detail detail_;
};

/// A model set that failed to load and could not be downloaded again: both
/// errors, the load's first. Its diagnostic form is
/// `recoveryFailed(<load error>, <download error>)`, each in its own
/// diagnostic form, so that neither cause is lost.
class ModelRecoveryError : public platform::Error {
 public:
  ModelRecoveryError(std::exception_ptr loadError, std::exception_ptr downloadError);
  const std::exception_ptr& loadError() const { return loadError_; }
  const std::exception_ptr& downloadError() const { return downloadError_; }

 private:
  std::exception_ptr loadError_;
  std::exception_ptr downloadError_;
};

}  // namespace sonavek
