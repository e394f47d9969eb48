#pragma once

#include "Platform/Core/Error.hpp"
#include "Platform/Net/Url.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace sonavek {

/// Keys of the proxy settings made by `ModelRegistry::configureProxySettings`.
namespace proxykey {
inline constexpr std::string_view httpsEnable = "HTTPSEnable";  ///< Boolean true
inline constexpr std::string_view httpsProxy = "HTTPSProxy";    ///< host
inline constexpr std::string_view httpsPort = "HTTPSPort";      ///< port
inline constexpr std::string_view httpEnable = "HTTPEnable";
inline constexpr std::string_view httpProxy = "HTTPProxy";
inline constexpr std::string_view httpPort = "HTTPPort";
}  // namespace proxykey

/// Owns the model hub's base address and builds every hub address the
/// package requests; turns the proxy variables into proxy settings. No
/// network traffic of its own.
struct ModelRegistry {
  /// A built address that does not parse as a URL.
  class Error : public platform::Error {
   public:
    static Error invalidURL(std::string text);
    /// The text that failed to parse.
    const std::string& text() const { return text_; }
    /// "Invalid URL construction: " + the text.
    std::string description() const override;

   private:
    explicit Error(std::string text);
    std::string text_;
  };

  using ProxyValue = std::variant<bool, int, std::string>;
  /// Proxy settings by the keys of `proxykey`.
  using ProxySettings = std::map<std::string, ProxyValue, std::less<>>;

  /// The public model hub: the base address when nothing else is set.
  static constexpr std::string_view defaultBaseURL = "https://huggingface.co";

  /// The hub's base address: the one set through `setBaseURL`; else the
  /// variable `REGISTRY_URL`; else `MODEL_REGISTRY_URL` (a present variable
  /// counts even when empty, and is used unchanged); else `defaultBaseURL`.
  /// The environment is read afresh each time, until `setBaseURL` is used.
  static std::string baseURL();
  /// Set before downloads start.
  static void setBaseURL(std::string base);
  /// Forgets the address set through `setBaseURL`.
  static void resetBaseURLForTesting();

  /// base + "/" + repository + "/resolve/main/" + path. The path is used as
  /// given (already percent-encoded where needed).
  static platform::net::Url resolveModel(std::string_view repository, std::string_view path);
  /// base + "/datasets/" + dataset + "/resolve/main/" + path.
  static platform::net::Url resolveDataset(std::string_view datasetId, std::string_view path);
  /// base + "/api/models/" + repository + "/" + path.
  static platform::net::Url apiModels(std::string_view repository, std::string_view path);
  /// base + "/api/datasets/" + dataset + "/" + path.
  static platform::net::Url apiDatasets(std::string_view datasetId, std::string_view path);
  /// base + "/datasets/" + dataset + "/resolve/main", not parsed.
  static std::string resolveDatasetBase(std::string_view datasetId);

  /// The proxies of the variables `https_proxy` and `http_proxy` (lower case
  /// only), or none when neither yields one.
  static std::optional<ProxySettings> configureProxySettings();
  /// One proxy address of type "HTTPS" or "HTTP": it needs a host and an
  /// explicit port. Logs the proxy it configures, or a warning (with any
  /// credentials of the address redacted) when the address is unusable.
  static std::optional<ProxySettings> parseProxyURL(std::string_view text, std::string_view type);
  /// `text` with everything between the scheme and the last "@" (the user
  /// information, "user:password") replaced by "***".
  static std::string redactedProxyText(std::string_view text);
};

}  // namespace sonavek
