#include "Sonavek/Shared/Download/HubSession.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Net/UrlReference.hpp"
#include "Sonavek/Shared/Download/ModelRegistry.hpp"

#include <algorithm>

namespace sonavek {

namespace net = platform::net;

namespace {

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string lowerAscii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

/// Credentials go to the configured hub only. Anything else (another host,
/// another port, plain HTTP where the hub speaks HTTPS) gets the request
/// without them.
void scopeCredentials(net::HttpRequest& request) {
  if (!request.headers.contains("Authorization")) return;
  const auto hub = net::Url::parse(ModelRegistry::baseURL());
  if (!hub || !net::sameOrigin(*hub, request.url)) request.headers.remove("Authorization");
}

}  // namespace

HubSession::HubSession(HubSessionConfiguration configuration) : configuration_(std::move(configuration)) {}

net::HttpRequest HubSession::prepared(net::HttpRequest request) const {
  request.followRedirects = false;
  const std::string scheme = lowerAscii(request.url.scheme());
  // Only web addresses: an address the server hands us (a redirect, a next
  // page) must never turn into a read of a local file or another protocol.
  if (scheme != "http" && scheme != "https") {
    throw platform::SystemError(std::string(platform::domain::url), platform::urlcode::unsupportedURL,
                                "unsupported URL", request.url.string());
  }
  const auto& proxy = scheme == "https" ? configuration_.httpsProxy : configuration_.httpProxy;
  // An empty proxy tells the client to connect directly and to ignore the
  // environment: the session's configuration alone decides.
  request.proxy = proxy.value_or(std::string());
  scopeCredentials(request);
  return request;
}

net::HttpResponseHead HubSession::stream(const net::HttpRequest& request, const net::ResponseHandler& handler,
                                         std::stop_token stop) const {
  net::HttpRequest hop = prepared(request);
  for (int redirects = 0;; ++redirects) {
    bool redirected = false;
    net::ResponseHandler inner;
    inner.onHead = [&](const net::HttpResponseHead& head) {
      redirected = isRedirect(head.status) && head.headers.contains("Location");
      if (!redirected && handler.onHead) handler.onHead(head);
    };
    inner.onData = [&](std::span<const uint8_t> bytes) {
      if (!redirected && handler.onData) handler.onData(bytes);
    };
    net::HttpResponseHead head = net::stream(hop, inner, stop);
    if (!isRedirect(head.status) || !head.headers.contains("Location")) return head;
    if (redirects >= maxRedirects) {
      throw platform::SystemError(std::string(platform::domain::url), net::tooManyRedirectsCode,
                                  "too many HTTP redirects", request.url.string());
    }
    const auto next = net::resolveReference(hop.url, *head.headers.get("Location"));
    if (!next) {
      throw platform::SystemError(std::string(platform::domain::url), platform::urlcode::badServerResponse,
                                  "The server redirected to an address that cannot be read.", hop.url.string());
    }
    hop.url = *next;
    if (head.status == 303) hop.method = "GET";
    hop = prepared(std::move(hop));
  }
}

net::HttpResponse HubSession::data(const net::HttpRequest& request, std::stop_token stop) const {
  net::HttpResponse response;
  net::ResponseHandler handler;
  handler.onData = [&](std::span<const uint8_t> bytes) {
    response.body.insert(response.body.end(), bytes.begin(), bytes.end());
  };
  static_cast<net::HttpResponseHead&>(response) = stream(request, handler, stop);
  return response;
}

}  // namespace sonavek
