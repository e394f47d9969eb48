#pragma once

#include "Platform/Core/AsyncChannel.hpp"

#include <exception>
#include <mutex>
#include <optional>

namespace sonavek {

/// Publishes the progress of long transcriptions as fractions from 0 to 1.
///
/// At most one session is open at a time. Each session's stream starts with
/// 0.0, carries every reported fraction (clamped to [0, 1]) and ends either
/// with 1.0 and a normal end or with the error of the failed transcription.
class ProgressEmitter {
 public:
  using Stream = platform::AsyncChannel<double>;

  ProgressEmitter() = default;

  /// The open session's stream; opens a session first when none is open.
  Stream ensureSession();
  void report(double progress);
  void finishSession();
  void failSession(std::exception_ptr error);

  bool isActive() const;

 private:
  Stream startSessionLocked();

  mutable std::mutex m_;
  // The stream's producer and consumer share one channel, so a single
  // optional stands for both the stored stream and its continuation.
  std::optional<Stream> streamStorage_;
  bool isActive_ = false;
};

}  // namespace sonavek
