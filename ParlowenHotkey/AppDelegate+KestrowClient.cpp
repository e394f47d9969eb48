// The one client of the runtime server's JSON routes: a blocking POST with a
// hard deadline, and one retry after a time-out.
#include "ParlowenHotkey/AppDelegate.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Net/HttpClient.hpp"
#include "Platform/System/SystemTools.hpp"
#include "Platform/Text/Text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace parlowen {

namespace {

/// Slack on top of the request's own time-out before the call gives up.
constexpr double kestrowDeadlineGrace = 0.5;
/// Longest reply read (replies are result objects of a few kilobytes).
constexpr uint64_t kestrowMaximumReplyBytes = 16u << 20;
// The first error is cut to this many graphemes in the retry event.
constexpr std::size_t firstErrorCharacters = 120;

// A non-finite or non-positive timeout becomes 0, and larger values are capped at 1e7 seconds. The
// grace is then added and the total rounded up to whole milliseconds: 6.5 gives 7000 ms, and 0
// gives 500 ms.
std::chrono::milliseconds deadlineFor(double timeout) {
  const double t = std::isfinite(timeout) && timeout > 0 ? std::min(timeout, 1e7) : 0;
  return std::chrono::milliseconds(static_cast<long long>(std::ceil((t + kestrowDeadlineGrace) * 1000)));
}

// A failure carries a null reply and the error text.
AppDelegate::KestrowJSONResult failure(std::string text) { return {nullptr, std::move(text)}; }

}  // namespace

// Refuses only a port owned by another user. Any other ownership answer lets the request go ahead.
std::optional<std::string> AppDelegate::loopbackListenerRefusal(int port) const {
  const auto owner = platform::system::portListenerOwnership(port, globals_.localServices.procRoot);
  if (owner != platform::system::ListenerOwnership::otherUser) return std::nullopt;
  return "Kestrow listener on port " + std::to_string(port) + " belongs to another user.";
}

AppDelegate::KestrowJSONResult AppDelegate::postKestrowJSONOnce(const std::string& path, const platform::Json& payload,
                                                                double timeout) {
  const auto& config = globals_.localServices;
  const auto url = platform::net::Url::parse(config.kestrowBaseURL() + path);
  // A URL that parses but has no host is rejected as well.
  if (!url || url->host().value_or("").empty()) return failure("Invalid Kestrow URL: " + path);

  std::string body;
  try {
    body = payload.dump();
  } catch (const std::exception&) {
    return failure("Could not encode Kestrow request JSON.");
  }

  // Audio paths, drafts and edits go only to a listener of our own user.
  if (auto refusal = loopbackListenerRefusal(config.kestrowPort)) return failure(*refusal);

  // The request bypasses any proxy, accepts only http, and reads at most 16 MiB of reply.
  platform::net::HttpRequest request;
  request.method = "POST";
  request.url = *url;
  request.headers.add("Content-Type", "application/json");
  request.body.assign(body.begin(), body.end());
  request.timeout = deadlineFor(timeout);
  request.proxy = "";
  request.allowedSchemes = {"http"};
  request.maxBodyBytes = kestrowMaximumReplyBytes;

  platform::net::HttpResponse response;
  try {
    response = platform::net::send(request);
  } catch (const platform::SystemError& e) {
    // The time-out message says "timed out", which isTransientTimeout picks up for the retry.
    if (e.domain() == platform::domain::url && e.code() == platform::urlcode::timedOut) {
      return failure("Kestrow request timed out: " + path);
    }
    return failure(e.description());
  } catch (const std::exception& e) {
    return failure(platform::describeException(e));
  }
  // Any status that is not a success ends the call, and the body is not read.
  if (!response.isSuccess()) return failure("Kestrow returned HTTP " + std::to_string(response.status) + ".");

  platform::Json reply;
  try {
    reply = platform::json::parse(response.bodyText());
  } catch (const std::exception&) {
    return failure("Kestrow returned invalid JSON.");
  }
  // Valid JSON that is not an object is rejected the same way.
  if (!reply.is_object()) return failure("Kestrow returned invalid JSON.");
  // A non-empty string error field turns a successful reply into a failure. An empty or non-string
  // error field is ignored.
  if (const auto it = reply.find("error"); it != reply.end() && it->is_string() && !it->get<std::string>().empty()) {
    return failure(it->get<std::string>());
  }
  return {std::make_shared<const platform::Json>(std::move(reply)), std::nullopt};
}

AppDelegate::KestrowJSONResult AppDelegate::postKestrowJSON(const std::string& path, const platform::Json& payload,
                                                            double timeout) {
  // There is one retry, only for a timeout-like error. Its timeout is max(2t, t+4): 6.5 becomes
  // 13, and 1 becomes 5.
  auto first = postKestrowJSONOnce(path, payload, timeout);
  if (first.reply || !first.error || !isTransientTimeout(*first.error)) return first;
  appendNativeEvent("kestrow_timeout_retry",
                    {{"path", path}, {"first_error", platform::text::graphemePrefix(*first.error, firstErrorCharacters)}});
  auto second = postKestrowJSONOnce(path, payload, std::max(2 * timeout, timeout + 4));
  if (second.reply) appendNativeEvent("kestrow_timeout_retry_recovered", {{"path", path}});
  return second;
}

// Matching is a case-insensitive substring check: "timed out", "timeout", or the code -1001.
bool AppDelegate::isTransientTimeout(const std::string& error) {
  const std::string lower = platform::text::lowercased(error);
  return lower.find("timed out") != std::string::npos || lower.find("-1001") != std::string::npos ||
         lower.find("timeout") != std::string::npos;
}

}  // namespace parlowen
