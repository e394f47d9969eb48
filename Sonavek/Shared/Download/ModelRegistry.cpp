/*
 * Builds every hub address from one base address and turns the lower-case proxy variables into
 * proxy settings keyed by `proxykey`. The base comes from a value set in code, then two
 * environment variables, then the public default, and it is looked up afresh for each address. A
 * built address that does not parse throws ModelRegistry::Error carrying the text. Proxy addresses
 * reach the log only with their credentials redacted.
 */
#include "Sonavek/Shared/Download/ModelRegistry.hpp"

#include "Platform/Core/Environment.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"

#include <mutex>

namespace sonavek {

namespace {

// Set before downloads start; the lock only keeps a late write well-defined.
std::mutex customBaseLock;
// When empty, the base falls back to the environment and then to the default.
std::optional<std::string> customBaseURL;

const AppLogger& registryLogger() {
  // Built on first use; initializing a function-local static is thread-safe.
  static const AppLogger log("ModelRegistry");
  return log;
}

// Takes the text by value so it can be moved into the error.
platform::net::Url parsed(std::string text) {
  if (auto url = platform::net::Url::parse(text)) return *url;
  throw ModelRegistry::Error::invalidURL(std::move(text));
}

// Joins the parts with no separators; callers supply every slash.
std::string joinedParts(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

}  // namespace

// Carries the code name "invalidURL", a fixed message and the quoted text as its diagnostic
// argument.
ModelRegistry::Error::Error(std::string text)
    : platform::Error("invalidURL", "The operation couldn’t be completed. (ModelRegistry.Error error 0.)",
                      {platform::diag::quoted(text)}),
      text_(std::move(text)) {}

ModelRegistry::Error ModelRegistry::Error::invalidURL(std::string text) { return Error(std::move(text)); }

std::string ModelRegistry::Error::description() const { return "Invalid URL construction: " + text_; }

std::string ModelRegistry::baseURL() {
  {
    // The lock is released before the environment is read.
    std::lock_guard lock(customBaseLock);
    if (customBaseURL) return *customBaseURL;
  }
  // A present variable wins even when it is empty.
  if (auto v = platform::env::get("REGISTRY_URL")) return *v;
  if (auto v = platform::env::get("MODEL_REGISTRY_URL")) return *v;
  return std::string(defaultBaseURL);
}

void ModelRegistry::setBaseURL(std::string base) {
  std::lock_guard lock(customBaseLock);
  customBaseURL = std::move(base);
}

void ModelRegistry::resetBaseURLForTesting() {
  std::lock_guard lock(customBaseLock);
  customBaseURL.reset();
}

platform::net::Url ModelRegistry::resolveModel(std::string_view repository, std::string_view path) {
  return parsed(joinedParts({baseURL(), "/", repository, "/resolve/main/", path}));
}

platform::net::Url ModelRegistry::resolveDataset(std::string_view datasetId, std::string_view path) {
  return parsed(joinedParts({baseURL(), "/datasets/", datasetId, "/resolve/main/", path}));
}

platform::net::Url ModelRegistry::apiModels(std::string_view repository, std::string_view path) {
  return parsed(joinedParts({baseURL(), "/api/models/", repository, "/", path}));
}

platform::net::Url ModelRegistry::apiDatasets(std::string_view datasetId, std::string_view path) {
  return parsed(joinedParts({baseURL(), "/api/datasets/", datasetId, "/", path}));
}

std::string ModelRegistry::resolveDatasetBase(std::string_view datasetId) {
  // Not parsed, so a bad base is not caught here.
  return joinedParts({baseURL(), "/datasets/", datasetId, "/resolve/main"});
}

std::optional<ModelRegistry::ProxySettings> ModelRegistry::configureProxySettings() {
  ProxySettings settings;
  if (auto https = platform::env::get("https_proxy")) {
    // The HTTPS and HTTP settings use different keys, so merging keeps both.
    if (auto entries = parseProxyURL(*https, "HTTPS")) settings.merge(*entries);
  }
  if (auto http = platform::env::get("http_proxy")) {
    if (auto entries = parseProxyURL(*http, "HTTP")) settings.merge(*entries);
  }
  // Empty means neither variable gave a usable proxy.
  if (settings.empty()) return std::nullopt;
  return settings;
}

std::optional<ModelRegistry::ProxySettings> ModelRegistry::parseProxyURL(std::string_view text,
                                                                         std::string_view type) {
  const auto url = platform::net::Url::parse(text);
  if (!url || !url->host() || !url->port()) {
    // The address may carry "user:password@": never write it to the log.
    registryLogger().warning("Invalid " + std::string(type) + " proxy URL: " + redactedProxyText(text));
    return std::nullopt;
  }
  std::string_view enable, host, port;
  if (type == "HTTPS") {
    enable = proxykey::httpsEnable, host = proxykey::httpsProxy, port = proxykey::httpsPort;
  } else if (type == "HTTP") {
    enable = proxykey::httpEnable, host = proxykey::httpProxy, port = proxykey::httpPort;
  } else {
    // Any other type yields nothing, without a log line, even for a valid address.
    return std::nullopt;
  }
  registryLogger().info("Configured " + std::string(type) + " proxy: " + *url->host() + ":" + std::to_string(*url->port()));
  ProxySettings settings;
  settings.emplace(enable, true);
  settings.emplace(host, *url->host());
  settings.emplace(port, *url->port());
  return settings;
}

std::string ModelRegistry::redactedProxyText(std::string_view text) {
  // Everything up to the last "@" after the scheme counts as user information:
  // a password may itself hold "/" or "@", and over-redacting a proxy address
  // costs nothing.
  const size_t schemeEnd = text.find("://");
  const size_t start = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
  const size_t at = text.rfind('@');
  // Text without an "@" after the scheme has no user information and is returned unchanged.
  if (at == std::string_view::npos || at < start) return std::string(text);
  std::string out(text.substr(0, start));
  out += "***";
  out += text.substr(at);
  return out;
}

}  // namespace sonavek
