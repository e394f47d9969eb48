#pragma once

#include "Platform/Net/HttpHeaders.hpp"
#include "Platform/Net/Url.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

/// A blocking HTTP client (libcurl underneath).
///
/// Failures of the transfer are thrown as `platform::SystemError` in the URL
/// domain (`platform::domain::url`) with the codes of `platform::urlcode`
/// (timedOut, cannotConnectToHost, cannotFindHost, notConnectedToInternet,
/// networkConnectionLost, secureConnectionFailed, ...) and the address as the
/// error's path. An HTTP status is not a failure: every answer is returned
/// with its status. A triggered stop token aborts the transfer and throws
/// `platform::CancellationError`.
namespace platform::net {

/// URL-domain code for a redirect chain longer than the request allows.
inline constexpr int tooManyRedirectsCode = -1007;
/// URL-domain code for an answer whose body is longer than the request allows.
inline constexpr int dataLengthExceedsMaximumCode = -1103;
/// Longest head (status line and header fields) accepted of one answer; a
/// longer one, or a single header line longer than libcurl takes (100 KB),
/// fails with `dataLengthExceedsMaximumCode` and a message that says the
/// reply was too large.
inline constexpr std::size_t maxResponseHeadBytes = 256 * 1024;

struct HttpRequest {
  std::string method = "GET";
  Url url;
  HttpHeaders headers;
  /// Sent as the request body when not empty (or for any method other than
  /// GET and HEAD).
  std::vector<uint8_t> body;
  /// Longest wait for the connection to be made.
  std::optional<std::chrono::milliseconds> connectTimeout;
  /// Longest time for the whole exchange, from start to the last body byte.
  std::optional<std::chrono::milliseconds> timeout;
  /// Longest stretch without any byte arriving (whole seconds; the transfer
  /// fails as timed out). Unlike `timeout`, a long download that keeps
  /// moving is never cut off.
  std::optional<std::chrono::seconds> idleTimeout;
  /// Absent: the proxy of the environment ("http_proxy", "https_proxy",
  /// "no_proxy"); empty: connect directly; otherwise the proxy's address.
  std::optional<std::string> proxy;
  bool followRedirects = false;
  long maxRedirects = 10;
  /// The schemes the transfer may speak, for the address and for every
  /// redirect it follows (lower case: "http", "https"). Any other fails as
  /// `urlcode::unsupportedURL` before a connection is made.
  std::vector<std::string> allowedSchemes{"http", "https"};
  /// Longest body accepted from the answer; a longer one (announced or
  /// arriving) aborts the transfer with `dataLengthExceedsMaximumCode`.
  std::optional<uint64_t> maxBodyBytes;
};

/// Status line and header fields of the final answer (after redirects).
struct HttpResponseHead {
  int status = 0;
  HttpHeaders headers;
  /// The address that answered (differs from the request's after redirects).
  std::string effectiveUrl;

  bool isSuccess() const { return status >= 200 && status <= 299; }
};

struct HttpResponse : HttpResponseHead {
  std::vector<uint8_t> body;
  std::string bodyText() const { return std::string(body.begin(), body.end()); }
};

/// Receivers of a streamed answer. `onHead` is called once, with the final
/// answer's head, before its first body bytes (also for an answer without a
/// body); `onData` then receives the body in pieces. An exception thrown by
/// either aborts the transfer and reaches the caller of `stream` unchanged.
struct ResponseHandler {
  std::function<void(const HttpResponseHead&)> onHead;
  std::function<void(std::span<const uint8_t>)> onData;
};

/// Sends the request and returns the whole answer.
HttpResponse send(const HttpRequest& request, std::stop_token stop = {});

/// Sends the request and streams the answer's body to the handler.
HttpResponseHead stream(const HttpRequest& request, const ResponseHandler& handler, std::stop_token stop = {});

/// Progress of a download to a file: bytes in the file so far and the total
/// expected when the server said it (the file's earlier part included on a
/// resumed download).
using DownloadProgressHandler = std::function<void(uint64_t bytesInFile, std::optional<uint64_t> expectedTotal)>;

/// Sends the request and writes a successful (2xx) answer's body to `file`:
/// a 206 (partial content) answer is appended to what the file already holds,
/// any other 2xx answer replaces the file. The answer of another status
/// leaves the file alone and is returned with its body in memory. Errors of
/// the file are thrown as `SystemError` of the file domain.
HttpResponse download(const HttpRequest& request, const std::filesystem::path& file,
                      const DownloadProgressHandler& progress = {}, std::stop_token stop = {});

}  // namespace platform::net
