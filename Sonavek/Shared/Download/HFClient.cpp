/*
 * Builds hub requests and reads hub response headers and bodies. A process-wide session is
 * configured once from the registry's proxy settings, and a process-wide flag switches network
 * access off. makeRequest attaches the token from the environment only when the address is of the
 * same origin as the configured hub. The other functions parse response metadata: the "Link"
 * header for the next page, "Retry-After" as seconds or an HTTP date, and the opening bytes of a
 * body to spot an HTML or XML page served in place of data.
 */
#include "Sonavek/Shared/Download/HFClient.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Net/UrlReference.hpp"
#include "Platform/Text/Text.hpp"
#include "Sonavek/Shared/Download/DownloadError.hpp"
#include "Sonavek/Shared/Download/ModelRegistry.hpp"

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace sonavek {

namespace net = platform::net;
namespace text = platform::text;

namespace {

// Set by setOfflineMode and read by offlineMode from any thread, hence atomic.
std::atomic<bool> offlineFlag{false};

// ---- text helpers ---------------------------------------------------------

std::string lowerString(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trimAscii(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// ---- markup sniffing ------------------------------------------------------

std::span<const uint8_t> head512(std::span<const uint8_t> data) { return data.first(std::min<size_t>(data.size(), 512)); }

std::string_view asText(std::span<const uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

/// Whether trimmed text opens like a markup page (letter case ignored).
bool opensLikeMarkup(const std::string& trimmedText) {
  // Sixteen characters cover the longest prefix, "<!doctype html", which is 14.
  const std::string head = lowerString(trimmedText.substr(0, 16));
  return head.starts_with("<!doctype html") || head.starts_with("<html") || head.starts_with("<?xml");
}

/// The address of a "Link" entry; a relative one is read against the page
/// that carried it, as the header means it.
std::optional<net::Url> linkTarget(const std::string& address, const net::HttpResponseHead& response) {
  // An absolute address is used as it is. Only a parse failure falls back to resolving against the
  // response's effective URL, and without a parsable page URL the entry yields nothing.
  if (auto url = net::Url::parse(address)) return url;
  const auto page = net::Url::parse(response.effectiveUrl);
  if (!page) return std::nullopt;
  return net::resolveReference(*page, address);
}

/// "EEE, dd MMM yyyy HH:mm:ss zzz" in English, GMT.
std::optional<platform::WallClock::time_point> parseHttpDate(const std::string& text) {
  static const char* const days[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  static const char* const months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string s = lowerString(text);
  // 29 characters is the fixed layout with a three-letter zone. The day name sits at 0–2, ", " at
  // 3, the day at 5, the month at 8, the year at 12, the time at 17–24 and the zone from 26.
  if (s.size() < 29) return std::nullopt;
  bool dayOk = false;
  // The day name is only checked to be one of the seven; it is not matched against the date.
  for (auto* d : days) dayOk = dayOk || s.compare(0, 3, d) == 0;
  if (!dayOk || s.compare(3, 2, ", ") != 0) return std::nullopt;
  const auto digits = [&](size_t pos, size_t n) -> std::optional<int> {
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (pos + i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[pos + i]))) return std::nullopt;
      v = v * 10 + (s[pos + i] - '0');
    }
    return v;
  };
  const auto day = digits(5, 2);
  if (!day || s[7] != ' ') return std::nullopt;
  int month = -1;
  for (int m = 0; m < 12; ++m) {
    if (s.compare(8, 3, months[m]) == 0) month = m;
  }
  if (month < 0 || s[11] != ' ') return std::nullopt;
  const auto year = digits(12, 4);
  const auto hour = digits(17, 2);
  const auto minute = digits(20, 2);
  const auto second = digits(23, 2);
  if (!year || s[16] != ' ' || !hour || s[19] != ':' || !minute || s[22] != ':' || !second || s[25] != ' ') {
    return std::nullopt;
  }
  const std::string zone = s.substr(26);
  if (zone != "gmt" && zone != "utc" && zone != "ut" && zone != "z") return std::nullopt;
  // Seconds up to 60 allow for a leap second.
  if (*day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // timegm reads the fields as UTC, which matches the GMT-style zone required above.
  const std::time_t t = timegm(&tm);
  return platform::WallClock::from_time_t(t);
}

std::optional<std::string> proxyAddress(const ModelRegistry::ProxySettings& settings, std::string_view hostKey,
                                        std::string_view portKey) {
  const auto host = settings.find(hostKey);
  const auto port = settings.find(portKey);
  if (host == settings.end() || port == settings.end()) return std::nullopt;
  const auto* h = std::get_if<std::string>(&host->second);
  const auto* n = std::get_if<int>(&port->second);
  if (!h || !n) return std::nullopt;
  // An IPv6 host contains colons, so it is bracketed to keep the port separable: host "::1" with
  // port 8080 gives "[::1]:8080".
  const std::string bracketed = h->find(':') != std::string::npos ? "[" + *h + "]" : *h;
  return bracketed + ":" + std::to_string(*n);
}

HubSessionConfiguration registryConfiguration() {
  HubSessionConfiguration configuration;
  // Without registry proxy settings, both proxies stay unset.
  if (const auto proxies = ModelRegistry::configureProxySettings()) {
    configuration.httpsProxy = proxyAddress(*proxies, proxykey::httpsProxy, proxykey::httpsPort);
    configuration.httpProxy = proxyAddress(*proxies, proxykey::httpProxy, proxykey::httpPort);
  }
  return configuration;
}

}  // namespace

HubSession& HFClient::session() {
  // The session is built on first use, so proxy settings changed later are not picked up by it.
  static HubSession shared(registryConfiguration());
  return shared;
}

bool HFClient::offlineMode() { return offlineFlag.load(); }
void HFClient::setOfflineMode(bool on) { offlineFlag.store(on); }

std::optional<std::string> HFClient::huggingFaceToken() {
  // The names are tried in this order, and the first one found wins.
  for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
    if (auto value = platform::env::get(name)) return value;
  }
  return std::nullopt;
}

net::HttpRequest HFClient::makeRequest(const net::Url& url) {
  net::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.connectTimeout = requestTimeout;
  request.idleTimeout = requestTimeout;
  if (const auto token = huggingFaceToken()) {
    // The token belongs to the configured hub; other addresses never see it.
    const auto hub = net::Url::parse(ModelRegistry::baseURL());
    // If the hub address fails to parse, no request gets the token.
    if (hub && net::sameOrigin(*hub, url)) request.headers.set("Authorization", "Bearer " + *token);
  }
  return request;
}

std::optional<net::Url> HFClient::nextPageURL(const net::HttpResponseHead& response) {
  const auto link = response.headers.get("Link");
  if (!link) return std::nullopt;
  const std::string& text = *link;
  size_t pos = 0;
  while (true) {
    // Each pass reads one "<address>; params" entry. The comma search starts after ">", so commas
    // inside an address do not split entries. Example: <a>; rel="prev", <b>; rel="next" returns b,
    // resolved against the page when relative.
    const size_t open = text.find('<', pos);
    if (open == std::string::npos) return std::nullopt;
    const size_t close = text.find('>', open + 1);
    if (close == std::string::npos) return std::nullopt;
    const std::string address = text.substr(open + 1, close - open - 1);
    const size_t comma = text.find(',', close + 1);
    const size_t paramsEnd = comma == std::string::npos ? text.size() : comma;
    // Parameters are lowercased, so "REL=Next" matches as well.
    const std::string params = lowerString(text.substr(close + 1, paramsEnd - close - 1));
    if (const size_t rel = params.find("rel="); rel != std::string::npos) {
      const size_t valueStart = rel + 4;
      const size_t semi = params.find(';', valueStart);
      // The value ends at the next ";" and loses its surrounding blanks and quotes.
      std::string value = trimAscii(params.substr(valueStart, (semi == std::string::npos ? params.size() : semi) - valueStart));
      while (!value.empty() && value.front() == '"') value.erase(value.begin());
      while (!value.empty() && value.back() == '"') value.pop_back();
      size_t start = 0;
      // rel may list several types separated by single spaces, as in "next last". Any piece equal
      // to "next" selects the entry.
      while (start <= value.size()) {
        const size_t blank = value.find(' ', start);
        const std::string piece = value.substr(start, (blank == std::string::npos ? value.size() : blank) - start);
        if (piece == "next") return linkTarget(address, response);
        if (blank == std::string::npos) break;
        start = blank + 1;
      }
    }
    if (comma == std::string::npos) return std::nullopt;
    pos = comma + 1;
  }
}

bool HFClient::looksLikeHTML(std::span<const uint8_t> data) {
  // Only the first 512 bytes are examined. They are made valid UTF-8 and trimmed before the prefix
  // test.
  return opensLikeMarkup(text::trimmed(text::sanitizedUtf8(asText(head512(data)))));
}

void HFClient::validateJSONResponse(std::span<const uint8_t> data, const std::string& path) {
  const std::string_view head = asText(head512(data));
  if (text::isValidUtf8(head)) {
    const std::string t = text::trimmed(head);
    // Valid UTF-8 text is rejected on any leading "<", not only a page prefix, and the message
    // carries up to 100 graphemes of it. Non-UTF-8 data falls back to the markup test alone, with
    // an empty excerpt.
    if (t.starts_with("<") || looksLikeHTML(data)) {
      throw DownloadError::htmlErrorResponse(path, text::graphemePrefix(t, 100));
    }
    return;
  }
  if (looksLikeHTML(data)) throw DownloadError::htmlErrorResponse(path, "");
}

std::optional<double> HFClient::retryAfter(const net::HttpResponseHead& response, platform::WallClock::time_point now) {
  const auto header = response.headers.get("Retry-After");
  if (!header) return std::nullopt;
  const std::string& value = *header;
  // strtod would skip leading blanks, so they are refused here. The whole value must be consumed,
  // so "120" gives 120 while "120s" goes on to the date parser.
  if (!value.empty() && !std::isspace(static_cast<unsigned char>(value.front()))) {
    char* end = nullptr;
    const double seconds = std::strtod(value.c_str(), &end);
    if (end == value.c_str() + value.size()) {
      // A negative or NaN count means retry at once.
      if (std::isnan(seconds) || seconds < 0) return 0.0;
      return seconds;
    }
  }
  if (const auto date = parseHttpDate(value)) {
    const double seconds = std::chrono::duration<double>(*date - now).count();
    // A date in the past gives 0. A value in neither form gives nothing.
    return seconds > 0 ? seconds : 0.0;
  }
  return std::nullopt;
}

}  // namespace sonavek
