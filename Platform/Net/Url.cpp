/*
 * Parses addresses with libcurl's URL API. parse lets curl check and normalize the text, then
 * copies each part out of the handle into Components and keeps curl's normalized whole text, which
 * operator== compares. assemble writes text from the parts and runs it back through parse, so both
 * ways give the same normal form.
 */
#include "Platform/Net/Url.hpp"

#include "Platform/Net/CurlGlobal.hpp"

#include <curl/curl.h>

#include <memory>

namespace platform::net {

namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

// Copies one part out of the handle and frees curl's buffer; any error, including a part the
// address lacks, gives absent.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

std::string stripBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::optional<Url::Components> componentsOf(CURLU* u) {
  Url::Components c;
  auto scheme = part(u, CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  c.scheme = *scheme;
  c.host = stripBrackets(part(u, CURLUPART_HOST).value_or(""));
  if (auto port = part(u, CURLUPART_PORT)) {
    try {
      // A port that stoi cannot read makes the whole parse fail instead of dropping the port.
      c.port = std::stoi(*port);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  c.path = part(u, CURLUPART_PATH).value_or("");
  c.query = part(u, CURLUPART_QUERY);
  c.fragment = part(u, CURLUPART_FRAGMENT);
  return c;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  detail::ensureCurlGlobal();
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  const std::string s(text);
  // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, not only those curl can transfer.
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  auto parts = componentsOf(u.get());
  auto whole = part(u.get(), CURLUPART_URL);
  if (!parts || !whole) return std::nullopt;
  Url url;
  url.text_ = std::move(*whole);
  url.parts_ = std::move(*parts);
  return url;
}

std::optional<Url> Url::assemble(const Components& c) {
  if (c.scheme.empty() || c.host.empty()) return std::nullopt;
  if (!c.path.empty() && c.path.front() != '/') return std::nullopt;
  if (c.port && (*c.port < 0 || *c.port > 65535)) return std::nullopt;
  std::string text = c.scheme + "://";
  text += c.host.find(':') != std::string::npos ? "[" + c.host + "]" : c.host;
  if (c.port) text += ":" + std::to_string(*c.port);
  text += c.path;
  if (c.query) text += "?" + *c.query;
  if (c.fragment) text += "#" + *c.fragment;
  return parse(text);
}

std::optional<std::string> Url::host() const {
  if (parts_.host.empty()) return std::nullopt;
  return parts_.host;
}

std::string Url::lastPathComponent() const {
  const auto& p = parts_.path;
  // Trailing slashes are skipped first, so "/a/b/" gives end 4, rfind finds index 2 and the
  // segment is "b", as for "/a/b"; a path of only slashes gives "".
  size_t end = p.size();
  while (end > 0 && p[end - 1] == '/') --end;
  const size_t start = p.rfind('/', end == 0 ? 0 : end - 1);
  const std::string raw = p.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
  int len = 0;
  // When decoding fails, the raw, still-encoded segment is returned.
  char* decoded = curl_easy_unescape(nullptr, raw.c_str(), static_cast<int>(raw.size()), &len);
  if (decoded == nullptr) return raw;
  std::string out(decoded, static_cast<size_t>(len));
  curl_free(decoded);
  return out;
}

}  // namespace platform::net
