#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace platform::ml {

/// A test hook: while an instance lives, chosen predictions of one model
/// (by the model's name, the folder name without ".mlmodelc") fail with
/// `ModelError::predictionFailed` before any work is done. Predictions of
/// that model are numbered from 1 in the order they start after the hook
/// was installed; `fails(n)` decides for the n-th. One hook at a time; the
/// cost without a hook is one atomic load per prediction.
class ScopedPredictionFailure {
 public:
  ScopedPredictionFailure(std::string modelName, std::function<bool(int64_t ordinal)> fails);
  ~ScopedPredictionFailure();
  ScopedPredictionFailure(const ScopedPredictionFailure&) = delete;
  ScopedPredictionFailure& operator=(const ScopedPredictionFailure&) = delete;

  /// Predictions of the model counted so far.
  int64_t predictionsSeen() const;
  /// Predictions made to fail so far.
  int64_t failuresInjected() const;
};

namespace detail {
/// Called by every prediction; throws when the hook chooses it.
void checkInjectedPredictionFailure(const std::string& modelName);
}  // namespace detail

}  // namespace platform::ml
