#pragma once

#include "Platform/Core/Clock.hpp"
#include "Platform/Core/Error.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"

#include <exception>
#include <stop_token>
#include <string_view>
#include <type_traits>

/// The one retry loop of the package's downloads, and the two classifications
/// that go with it: which failures deserve another attempt, and which are a
/// cancellation rather than a fault.
namespace sonavek::RetryPolicy {

/// Thrown by an operation to hand the server's requested wait to the loop
/// together with the error that really happened. The loop always unwraps it:
/// a hint never leaves the loop.
class RetryAfterHint : public platform::Error {
 public:
  RetryAfterHint(std::exception_ptr underlying, double retryAfter);
  template <class E>
    requires std::is_base_of_v<std::exception, E>
  RetryAfterHint(const E& underlying, double retryAfter)
      : RetryAfterHint(std::make_exception_ptr(underlying), retryAfter) {}

  const std::exception_ptr& underlying() const { return underlying_; }
  /// Seconds, never negative.
  double retryAfter() const { return retryAfter_; }

 private:
  std::exception_ptr underlying_;
  double retryAfter_;
};

/// Whether a failure deserves another attempt: the transient URL errors
/// (time-outs, unreachable or unknown hosts, lost or absent connections, TLS
/// failures), rate limiting, an invalid artifact, and a download that failed
/// with a 5xx status. Cancellations, file errors and everything else do not.
bool isRetryable(const std::exception& error);
bool isRetryable(const std::exception_ptr& error);

/// Whether a failure is a cancellation: the cancellation error itself, or a
/// cancelled URL load (-999) or a user-cancelled file operation (3072)
/// anywhere in the error's chain of nested errors (`std::nested_exception`).
bool isCancellation(const std::exception& error);
bool isCancellation(const std::exception_ptr& error);

/// Where the loop waits: a clock (virtual in tests) and the caller's stop token.
struct Waiter {
  platform::Clock& clock = platform::Clock::system();
  std::stop_token stop = {};
};

namespace detail {
/// Decides after attempt `attempt` failed with `error`: rethrows the
/// (unwrapped) error when no attempt follows; otherwise logs the warning line
/// and sleeps for the wait, throwing `platform::CancellationError` when the
/// stop token ends the sleep.
void afterFailure(const std::exception_ptr& error, int attempt, int maxAttempts, double minBackoff,
                  std::string_view label, const AppLogger& logger, const Waiter& waiter);
}  // namespace detail

/// Runs `operation(attempt)` (attempts counted from 1) until it returns, at
/// most `maxAttempts` times (at least once). After a retryable failure that is
/// not the last attempt it waits minBackoff × 2^(attempt − 1) seconds, or the
/// server's Retry-After (capped at 30 seconds) when that is longer, announcing
/// each retry with one warning line. Throws the unwrapped error of the last
/// attempt, the first non-retryable error, or the cancellation error of an
/// interrupted wait. Nothing is logged when it gives up.
template <class Operation>
auto withRetry(std::string_view label, int maxAttempts, double minBackoff, const AppLogger& logger,
               const Waiter& waiter, Operation&& operation) -> std::invoke_result_t<Operation&, int> {
  for (int attempt = 1;; ++attempt) {
    try {
      return operation(attempt);
    } catch (...) {
      detail::afterFailure(std::current_exception(), attempt, maxAttempts, minBackoff, label, logger, waiter);
    }
  }
}

}  // namespace sonavek::RetryPolicy
