/*
 * Classifies download failures as retryable or as cancellations, and makes the per-failure
 * decision for the withRetry loop in detail::afterFailure. afterFailure first unwraps a
 * RetryAfterHint into its underlying error and the server's wait. It then either rethrows that
 * error or logs one warning and sleeps on the waiter's clock and stop token. The classifiers look
 * at platform::SystemError domains and codes, at DownloadError cases and, for cancellations, at
 * each error of a std::nested_exception chain; a null pointer or a non-std exception gives false
 * rather than a throw.
 */
#include "Sonavek/Shared/Download/RetryPolicy.hpp"

#include "Platform/Core/NumberText.hpp"
#include "Sonavek/Shared/Download/DownloadError.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_set>

namespace sonavek::RetryPolicy {

namespace {

/// The longest wait the server may ask for between two attempts.
constexpr double maxServerWait = 30.0;

/// URL-domain code of a resource that is temporarily unavailable.
constexpr int urlResourceUnavailable = -1008;

bool isTransientURLCode(int code) {
  switch (code) {
    case platform::urlcode::timedOut:
    case platform::urlcode::cannotFindHost:
    case platform::urlcode::cannotConnectToHost:
    case platform::urlcode::networkConnectionLost:
    case platform::urlcode::dnsLookupFailed:
    case urlResourceUnavailable:
    case platform::urlcode::notConnectedToInternet:
    case platform::urlcode::secureConnectionFailed:
      return true;
    default:
      return false;
  }
}

/// A 5xx status as the underlying error of a failed download.
bool isServerErrorStatus(const std::exception_ptr& underlying) {
  // The pointer is rethrown only to recover its dynamic type; only an HTTP-domain SystemError with
  // a code from 500 to 599 counts, so a 404 or a URL error gives false.
  if (!underlying) return false;
  try {
    std::rethrow_exception(underlying);
  } catch (const platform::SystemError& e) {
    return e.domain() == platform::domain::http && e.code() >= 500 && e.code() <= 599;
  } catch (...) {
    return false;
  }
}

// Each cancellation code counts only in its own domain: the URL cancel code arriving in the file
// domain is not a cancellation.
bool isCancelledSystemError(const std::exception& e) {
  const auto* s = dynamic_cast<const platform::SystemError*>(&e);
  if (s == nullptr) return false;
  return (s->domain() == platform::domain::url && s->code() == platform::urlcode::cancelled) ||
         (s->domain() == platform::domain::file && s->code() == platform::filecode::userCancelled);
}

/// The next error of the chain, or null.
std::exception_ptr nestedOf(const std::exception& e) {
  const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
  return nested != nullptr ? nested->nested_ptr() : nullptr;
}

}  // namespace

// A negative retryAfter is clamped to zero in both the stored value and the diagnostics, so
// afterFailure never computes with a negative server wait.
RetryAfterHint::RetryAfterHint(std::exception_ptr underlying, double retryAfter)
    : platform::Error("RetryAfterHint", sonavek::detail::messageOfUnderlying(underlying),
                      {sonavek::detail::descriptionOfUnderlying(underlying),
                       platform::diag::value(std::max(0.0, retryAfter))}),
      underlying_(std::move(underlying)),
      retryAfter_(std::max(0.0, retryAfter)) {}

// A URL-domain SystemError is decided by its code alone; a DownloadFailed is retried only when its
// own underlying error is a 5xx status.
bool isRetryable(const std::exception& error) {
  if (const auto* s = dynamic_cast<const platform::SystemError*>(&error);
      s != nullptr && s->domain() == platform::domain::url) {
    return isTransientURLCode(s->code());
  }
  if (const auto* d = dynamic_cast<const DownloadError*>(&error)) {
    if (d->is<DownloadError::RateLimited>() || d->is<DownloadError::InvalidArtifact>()) return true;
    if (const auto* failed = d->as<DownloadError::DownloadFailed>()) return isServerErrorStatus(failed->underlying);
    return false;
  }
  return false;
}

bool isRetryable(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return isRetryable(e);
  } catch (...) {
    return false;
  }
}

bool isCancellation(const std::exception& error) {
  if (dynamic_cast<const platform::CancellationError*>(&error) != nullptr) return true;
  // Addresses of the errors already seen; a chain that leads back to one of them ends the walk
  // with false instead of looping.
  std::unordered_set<const void*> visited;
  const std::exception* current = &error;
  std::exception_ptr holder;  // keeps the current nested error alive
  while (true) {
    visited.insert(current);
    if (isCancelledSystemError(*current)) return true;
    std::exception_ptr next = nestedOf(*current);
    if (!next) return false;
    try {
      std::rethrow_exception(next);
    } catch (const std::exception& e) {
      if (visited.contains(&e)) return false;
      // The caught reference points into the object that next owns; keeping next alive past the
      // catch block keeps current valid on the following pass.
      holder = next;
      current = &e;
    } catch (...) {
      return false;
    }
  }
}

bool isCancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return isCancellation(e);
  } catch (...) {
    return false;
  }
}

namespace detail {

void afterFailure(const std::exception_ptr& thrown, int attempt, int maxAttempts, double minBackoff,
                  std::string_view label, const AppLogger& logger, const Waiter& waiter) {
  std::exception_ptr error = thrown;
  double serverWait = 0;
  try {
    std::rethrow_exception(thrown);
  } catch (const RetryAfterHint& hint) {
    if (hint.underlying()) error = hint.underlying();
    serverWait = hint.retryAfter();
  } catch (...) {
  }

  // The attempt count is checked first, so even a retryable error is rethrown once attempt reaches
  // maxAttempts.
  if (attempt >= maxAttempts || !isRetryable(error)) std::rethrow_exception(error);

  // With minBackoff 1 s, attempt 1 waits 1 s and attempt 3 waits 4 s; a server wait of 10 s on
  // attempt 3 wins, and one of 45 s is capped to 30 s and wins.
  const double backoff = minBackoff * std::pow(2.0, attempt - 1);
  serverWait = std::min(serverWait, maxServerWait);
  const double wait = backoff <= serverWait ? serverWait : backoff;

  std::string line = "Download attempt " + std::to_string(attempt) + " for " + std::string(label) +
                     " failed: " + sonavek::detail::messageOfUnderlying(error) + ". Retrying in " +
                     platform::numtext::format("%.1f", wait) + "s";
  // The note is added only when the server wait is strictly longer; on a tie the wait is the same
  // but the line has no note.
  if (backoff < serverWait) line += " (server Retry-After)";
  line += ".";
  logger.warning(line);

  const auto nanoseconds = static_cast<uint64_t>(wait * 1e9);
  waiter.clock.sleep(std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(nanoseconds)),
                     waiter.stop);
}

}  // namespace detail

}  // namespace sonavek::RetryPolicy
