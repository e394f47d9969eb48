#pragma once

#include <string>
#include <variant>

namespace sonavek {

/// What a model-set download is doing.
class DownloadPhase {
 public:
  /// The list of the repository's files is being fetched.
  struct Listing {
    bool operator==(const Listing&) const = default;
  };
  /// Files are being fetched: the number finished and the number to fetch.
  struct Downloading {
    int completedFiles = 0;
    int totalFiles = 0;
    bool operator==(const Downloading&) const = default;
  };
  /// A downloaded model is being compiled or loaded.
  struct Compiling {
    std::string modelName;
    bool operator==(const Compiling&) const = default;
  };
  using Value = std::variant<Listing, Downloading, Compiling>;

  static DownloadPhase listing() { return DownloadPhase(Listing{}); }
  static DownloadPhase downloading(int completedFiles, int totalFiles) {
    return DownloadPhase(Downloading{completedFiles, totalFiles});
  }
  static DownloadPhase compiling(std::string modelName) { return DownloadPhase(Compiling{std::move(modelName)}); }

  const Value& value() const { return value_; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&value_);
  }

  bool operator==(const DownloadPhase&) const = default;

 private:
  explicit DownloadPhase(Value v) : value_(std::move(v)) {}
  Value value_;
};

/// Progress of a download: the share done (meant to run from 0 to 1, neither
/// clamped nor checked) and the phase.
struct DownloadProgress {
  double fractionCompleted = 0;
  DownloadPhase phase = DownloadPhase::listing();

  bool operator==(const DownloadProgress&) const = default;
};

}  // namespace sonavek
