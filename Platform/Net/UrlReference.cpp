/*
 * Resolves references by loading the base into a libcurl URL handle and setting the reference on
 * top of it, then parses the result again as a Url. effectivePort and sameOrigin compare addresses
 * by lower-cased scheme and host and a port filled in from the scheme's default.
 */
#include "Platform/Net/UrlReference.hpp"

#include "Platform/Net/CurlGlobal.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <string>

namespace platform::net {

namespace {

struct UrlReferenceHandleDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::optional<Url> resolveReference(const Url& base, std::string_view reference) {
  // Only a reference that parses and has a host is returned as it is; one that parses without a
  // host is still resolved against the base.
  if (auto absolute = Url::parse(reference); absolute && absolute->host()) return absolute;
  detail::ensureCurlGlobal();
  std::unique_ptr<CURLU, UrlReferenceHandleDeleter> u(curl_url());
  if (!u) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, base.string().c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  // Setting a relative address on a handle that holds one resolves it.
  const std::string ref(reference);
  if (curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  const std::string text(out);
  curl_free(out);
  return Url::parse(text);
}

std::optional<int> effectivePort(const Url& url) {
  if (url.port()) return url.port();
  const std::string scheme = lower(url.scheme());
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

bool sameOrigin(const Url& a, const Url& b) {
  // An empty address never matches, not even another empty one.
  if (a.empty() || b.empty()) return false;
  return lower(a.scheme()) == lower(b.scheme()) && lower(a.host().value_or("")) == lower(b.host().value_or("")) &&
         effectivePort(a) == effectivePort(b);
}

}  // namespace platform::net
