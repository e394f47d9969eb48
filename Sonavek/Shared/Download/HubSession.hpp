#pragma once

#include "Platform/Net/HttpClient.hpp"

#include <optional>
#include <stop_token>
#include <string>

namespace sonavek {

/// Settings of a hub session: the proxies it goes through. A proxy is
/// "host:port"; absent means a direct connection (the environment's proxy
/// variables are not consulted by the session itself).
struct HubSessionConfiguration {
  std::optional<std::string> httpsProxy;
  std::optional<std::string> httpProxy;

  bool operator==(const HubSessionConfiguration&) const = default;
};

/// The connection to the model hub: performs requests through the
/// configured proxies and follows redirects itself, so that the access token
/// ("Authorization") reaches only the configured hub's origin: a redirect to
/// any other scheme, host or port (a download mirror, a plain-HTTP address)
/// is followed without it. Only "http" and "https" addresses are requested
/// or followed; any other scheme fails as an unsupported URL.
class HubSession {
 public:
  explicit HubSession(HubSessionConfiguration configuration = {});

  const HubSessionConfiguration& configuration() const { return configuration_; }

  /// Performs the request and returns the final answer with its body.
  platform::net::HttpResponse data(const platform::net::HttpRequest& request, std::stop_token stop = {}) const;

  /// Performs the request and streams the final answer to `handler`;
  /// redirect answers in between are consumed here.
  platform::net::HttpResponseHead stream(const platform::net::HttpRequest& request,
                                         const platform::net::ResponseHandler& handler,
                                         std::stop_token stop = {}) const;

  /// Most redirects followed for one request.
  static constexpr int maxRedirects = 10;

 private:
  platform::net::HttpRequest prepared(platform::net::HttpRequest request) const;

  HubSessionConfiguration configuration_;
};

}  // namespace sonavek
