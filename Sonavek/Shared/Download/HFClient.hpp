#pragma once

#include "Platform/Core/Clock.hpp"
#include "Platform/Net/HttpClient.hpp"
#include "Sonavek/Shared/Download/HubSession.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sonavek {

/// One file of a repository listing: its path inside the repository and its
/// size in bytes (−1 when the listing gives none).
struct RemoteFile {
  std::string path;
  int64_t size = -1;

  bool operator==(const RemoteFile&) const = default;
};

/// What the package knows about talking to the model hub: the shared
/// session, the offline switch, the access token and the readers of hub
/// answers (pagination, HTML error pages, Retry-After).
struct HFClient {
  /// Every hub request may take this long.
  static constexpr std::chrono::seconds requestTimeout{1800};

  /// The shared session, made on first use with the registry's proxies.
  static HubSession& session();

  /// The process-wide offline switch (false at start); while on, every hub
  /// request throws `DownloadError::networkDisabled` before it is made.
  static bool offlineMode();
  static void setOfflineMode(bool on);

  /// The access token: the first of `HF_TOKEN`, `HUGGING_FACE_HUB_TOKEN`,
  /// `HUGGINGFACEHUB_API_TOKEN` that is present (even when empty), read
  /// afresh on every call. Never log it.
  static std::optional<std::string> huggingFaceToken();

  /// A GET for `url` with the hub's time-out and, when a token is set and the
  /// address is the configured hub's, the bearer header.
  static platform::net::HttpRequest makeRequest(const platform::net::Url& url);

  /// The address of the "Link" entry whose relation includes "next"; a
  /// relative address is read against the answer's own address.
  static std::optional<platform::net::Url> nextPageURL(const platform::net::HttpResponseHead& response);

  /// True when the first 512 bytes, trimmed and lower-cased, begin with
  /// "<!doctype html", "<html" or "<?xml".
  static bool looksLikeHTML(std::span<const uint8_t> data);

  /// Throws `DownloadError::htmlErrorResponse` for a body that is a markup
  /// page instead of JSON.
  static void validateJSONResponse(std::span<const uint8_t> data, const std::string& path);

  /// The server's requested wait in seconds (never negative) from
  /// "Retry-After": a decimal number or an HTTP date; absent when missing or
  /// unreadable.
  static std::optional<double> retryAfter(const platform::net::HttpResponseHead& response,
                                          platform::WallClock::time_point now = platform::WallClock::now());
};

}  // namespace sonavek
