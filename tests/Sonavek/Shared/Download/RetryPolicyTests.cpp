#include "Sonavek/Shared/Download/RetryPolicy.hpp"

#include "Sonavek/Shared/Download/DownloadError.hpp"
#include "Sonavek/Shared/Download/HTTPStatusError.hpp"
#include "tests/Sonavek/Shared/Download/LogCapture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

using namespace sonavek;
using namespace std::chrono_literals;
using platform::SystemError;
using sonavek::testkit::LogCapture;

namespace {

SystemError urlError(int code) { return SystemError(std::string(platform::domain::url), code, "URL error"); }
SystemError fileError(int code) { return SystemError(std::string(platform::domain::file), code, "file error"); }

/// An operation that throws the given errors on its first attempts, then returns the attempt number.
struct RetryScript {
  std::vector<std::function<void()>> failures;
  int calls = 0;
  int operator()(int attempt) {
    ++calls;
    EXPECT_EQ(attempt, calls);
    if (static_cast<size_t>(attempt) <= failures.size()) failures[attempt - 1]();
    return attempt;
  }
};

template <class E>
std::function<void()> throwing(E e) {
  return [e] { throw e; };
}

class RetryPolicyTest : public ::testing::Test {
 protected:
  LogCapture logs;
  AppLogger logger{"DownloadUtils"};
  platform::VirtualClock clock;
  RetryPolicy::Waiter waiter{clock};

  std::vector<std::string> warnings() const { return logs.warnings("DownloadUtils"); }
};

}  // namespace

TEST_F(RetryPolicyTest, ServerErrorIsRetriedAfterOneSecond) {
  RetryScript script{{throwing(DownloadError::downloadFailed("Encoder.mlmodelc/weights.bin", HTTPStatusError(502)))}};
  EXPECT_EQ(RetryPolicy::withRetry("Encoder.mlmodelc/weights.bin", 4, 1.0, logger, waiter, std::ref(script)), 2);
  EXPECT_EQ(script.calls, 2);
  EXPECT_EQ(clock.slept(), 1s);
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "Download attempt 1 for Encoder.mlmodelc/weights.bin failed: Failed to download "
                            "Encoder.mlmodelc/weights.bin: The operation couldn’t be completed. (HTTP error 502.). "
                            "Retrying in 1.0s."});
}

TEST_F(RetryPolicyTest, NotFoundIsNotRetried) {
  RetryScript script{{throwing(DownloadError::downloadFailed("x", HTTPStatusError(404)))}};
  try {
    RetryPolicy::withRetry("x", 4, 1.0, logger, waiter, std::ref(script));
    FAIL() << "expected the 404 to be thrown";
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.caseName(), "downloadFailed");
  }
  EXPECT_EQ(script.calls, 1);
  EXPECT_EQ(clock.slept(), 0ns);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(RetryPolicyTest, CancellationsAreNotRetried) {
  const std::function<void()> cancellations[] = {throwing(urlError(platform::urlcode::cancelled)),
                                                 throwing(platform::CancellationError())};
  for (const auto& cancel : cancellations) {
    RetryScript script{{cancel}};
    EXPECT_THROW(
        {
          try {
            RetryPolicy::withRetry("x", 4, 1.0, logger, waiter, std::ref(script));
          } catch (const std::exception& e) {
            EXPECT_TRUE(RetryPolicy::isCancellation(e));
            throw;
          }
        },
        std::exception);
    EXPECT_EQ(script.calls, 1);
  }
  EXPECT_EQ(clock.slept(), 0ns);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(RetryPolicyTest, WaitsOneTwoAndFourSecondsThenThrowsTheLastError) {
  RetryScript script{{throwing(urlError(platform::urlcode::timedOut)), throwing(urlError(platform::urlcode::timedOut)),
                 throwing(urlError(platform::urlcode::networkConnectionLost)),
                 throwing(DownloadError::invalidArtifact("a.bin", "empty file"))}};
  try {
    RetryPolicy::withRetry("a.bin", 4, 1.0, logger, waiter, std::ref(script));
    FAIL() << "expected the fourth error";
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.caseName(), "invalidArtifact");
  }
  EXPECT_EQ(script.calls, 4);
  EXPECT_EQ(clock.slept(), 7s);
  const auto lines = warnings();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Download attempt 1 for a.bin failed: URL error. Retrying in 1.0s.");
  EXPECT_EQ(lines[1], "Download attempt 2 for a.bin failed: URL error. Retrying in 2.0s.");
  EXPECT_EQ(lines[2], "Download attempt 3 for a.bin failed: URL error. Retrying in 4.0s.");
}

namespace {
struct HintCase {
  const char* label;
  int failingAttempts;  ///< the last of them carries the hint; earlier ones fail plainly
  double retryAfter;
  double minBackoff;
  std::string lastLineEnd;
  std::chrono::nanoseconds lastWait;
};
}  // namespace

TEST_F(RetryPolicyTest, RetryAfterHintRaisesTheWaitUpToThirtySeconds) {
  const HintCase cases[] = {
      {"hint of 120 is capped", 1, 120, 1.0, "Retrying in 30.0s (server Retry-After).", 30s},
      {"hint below the backoff", 3, 2, 1.0, "Retrying in 4.0s.", 4s},
      {"hint equal to the backoff", 2, 2, 1.0, "Retrying in 2.0s.", 2s},
      {"hint above the backoff", 1, 2.5, 1.0, "Retrying in 2.5s (server Retry-After).", 2500ms},
      {"negative hint is none", 1, -5, 0.5, "Retrying in 0.5s.", 500ms},
  };
  for (const HintCase& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture local;
    platform::VirtualClock caseClock;
    const auto rateLimited = DownloadError::rateLimited(429, "Rate limited while downloading a (HTTP 429)");
    RetryScript script;
    for (int i = 1; i < c.failingAttempts; ++i) script.failures.push_back(throwing(rateLimited));
    script.failures.push_back(throwing(RetryPolicy::RetryAfterHint(rateLimited, c.retryAfter)));
    EXPECT_EQ(RetryPolicy::withRetry("a", 4, c.minBackoff, logger, {caseClock}, std::ref(script)),
              c.failingAttempts + 1);
    const auto lines = local.warnings("DownloadUtils");
    ASSERT_EQ(lines.size(), static_cast<size_t>(c.failingAttempts));
    EXPECT_EQ(lines.back(), "Download attempt " + std::to_string(c.failingAttempts) +
                                " for a failed: Hugging Face rate limit encountered: Rate limited while downloading a "
                                "(HTTP 429). " + c.lastLineEnd);
    std::chrono::nanoseconds earlier{0};
    for (int i = 1; i < c.failingAttempts; ++i) {
      earlier += std::chrono::nanoseconds(static_cast<long long>(c.minBackoff * (1 << (i - 1)) * 1e9));
    }
    EXPECT_EQ(caseClock.slept() - earlier, c.lastWait);
  }
}

TEST_F(RetryPolicyTest, HintWithoutAnUnderlyingErrorIsItselfTheError) {
  const RetryPolicy::RetryAfterHint bare(std::exception_ptr{}, 3);
  EXPECT_EQ(bare.description(), "RetryAfterHint(nil, 3.0)");
  EXPECT_EQ(bare.retryAfter(), 3.0);
  RetryScript script{{throwing(bare)}};
  EXPECT_THROW(RetryPolicy::withRetry("x", 4, 1.0, logger, waiter, std::ref(script)), RetryPolicy::RetryAfterHint);
  EXPECT_EQ(script.calls, 1);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(RetryPolicyTest, SingleAttemptThrowsTheUnwrappedErrorAndLogsNothing) {
  RetryScript script{{throwing(RetryPolicy::RetryAfterHint(DownloadError::rateLimited(503, "busy"), 10))}};
  try {
    RetryPolicy::withRetry("x", 1, 1.0, logger, waiter, std::ref(script));
    FAIL();
  } catch (const RetryPolicy::RetryAfterHint&) {
    FAIL() << "a hint must not leave the loop";
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.description(), R"x(rateLimited(503, "busy"))x");
  }
  EXPECT_EQ(script.calls, 1);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(RetryPolicyTest, CancelledWaitEndsTheLoop) {
  std::stop_source stop;
  int calls = 0;
  const auto op = [&](int) -> int {
    ++calls;
    stop.request_stop();  // the caller is cancelled while the attempt fails
    throw urlError(platform::urlcode::timedOut);
  };
  EXPECT_THROW(RetryPolicy::withRetry("x", 4, 1.0, logger, {clock, stop.get_token()}, op),
               platform::CancellationError);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(warnings().size(), 1u);  // announced before the wait
}

TEST(RetryPolicyClassification, IsRetryable) {
  struct Case {
    const char* label;
    std::exception_ptr error;
    bool retryable;
  };
  const auto p = [](auto e) { return std::make_exception_ptr(e); };
  const auto failed = [](std::exception_ptr u) { return DownloadError::downloadFailed("f", std::move(u)); };
  const Case cases[] = {
      {"timed out", p(urlError(-1001)), true},
      {"cannot find host", p(urlError(-1003)), true},
      {"cannot connect", p(urlError(-1004)), true},
      {"connection lost", p(urlError(-1005)), true},
      {"dns", p(urlError(-1006)), true},
      {"resource unavailable", p(urlError(-1008)), true},
      {"offline", p(urlError(-1009)), true},
      {"tls", p(urlError(-1200)), true},
      {"cancelled", p(urlError(-999)), false},
      {"bad url", p(urlError(-1000)), false},
      {"bad server response", p(urlError(-1011)), false},
      {"same code, file domain", p(fileError(-1001)), false},
      {"rate limited", p(DownloadError::rateLimited(429, "m")), true},
      {"invalid artifact", p(DownloadError::invalidArtifact("f", "empty file")), true},
      {"500", p(failed(p(HTTPStatusError(500)))), true},
      {"502", p(failed(p(HTTPStatusError(502)))), true},
      {"599", p(failed(p(HTTPStatusError(599)))), true},
      {"404", p(failed(p(HTTPStatusError(404)))), false},
      {"600", p(failed(p(HTTPStatusError(600)))), false},
      {"502 in another domain", p(failed(p(fileError(502)))), false},
      {"transport error underneath", p(failed(p(urlError(-1001)))), false},
      {"model not found", p(DownloadError::modelNotFound("m")), false},
      {"html", p(DownloadError::htmlErrorResponse("", "<html>")), false},
      {"network disabled", p(DownloadError::networkDisabled("download(x)")), false},
      {"model missing", p(DownloadError::modelMissing("r", {"a"})), false},
      {"invalid response", p(DownloadError::invalidResponse()), false},
      {"cancellation", p(platform::CancellationError()), false},
      {"hint reaching the test", p(RetryPolicy::RetryAfterHint(DownloadError::rateLimited(429, "m"), 1)), false},
      {"file system", p(std::filesystem::filesystem_error("x", std::make_error_code(std::errc::io_error))), false},
      {"not a std exception", p(42), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(RetryPolicy::isRetryable(c.error), c.retryable);
  }
}

namespace {
/// `e` thrown with `inner` as its nested error.
template <class Outer>
std::exception_ptr nestedIn(Outer outer, std::exception_ptr inner) {
  try {
    std::rethrow_exception(inner);
  } catch (...) {
    try {
      std::throw_with_nested(outer);
    } catch (...) {
      return std::current_exception();
    }
  }
  return nullptr;
}
}  // namespace

TEST(RetryPolicyClassification, IsCancellation) {
  const auto p = [](auto e) { return std::make_exception_ptr(e); };
  const auto cancelledLoad = p(urlError(platform::urlcode::cancelled));
  struct Case {
    const char* label;
    std::exception_ptr error;
    bool cancellation;
  };
  const Case cases[] = {
      {"cancellation error", p(platform::CancellationError()), true},
      {"cancelled load", cancelledLoad, true},
      {"user cancelled file operation", p(fileError(platform::filecode::userCancelled)), true},
      {"3072 in the URL domain", p(urlError(3072)), false},
      {"-999 in the file domain", p(fileError(-999)), false},
      {"two levels down", nestedIn(fileError(512), nestedIn(urlError(-1005), cancelledLoad)), true},
      {"chain without one", nestedIn(fileError(512), p(urlError(-1005))), false},
      {"time-out", p(urlError(platform::urlcode::timedOut)), false},
      {"download error", p(DownloadError::invalidResponse()), false},
      {"null", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(RetryPolicy::isCancellation(c.error), c.cancellation);
  }
}

TEST_F(RetryPolicyTest, FirstSuccessNeedsNoWaiterAndLogsNothing) {
  int calls = 0;
  const auto op = [&](int attempt) {
    ++calls;
    return std::vector<uint8_t>(3, static_cast<uint8_t>(attempt));
  };
  // The default waiter is the system clock with a token that never stops.
  EXPECT_EQ(RetryPolicy::withRetry("vocab", 4, 1.0, logger, {}, op), std::vector<uint8_t>(3, 1));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(logs.entries().empty());
}
