/*
 * Performs HTTP requests through libcurl's multi interface, so that a stop token can interrupt a
 * transfer. `stream` builds one easy handle from the request and drives it in a poll loop.
 * libcurl's header and body callbacks share a `Transfer` record: they parse the latest response
 * block, enforce the head and body limits, and pass the head once and the body chunks to the
 * caller's handler. Exceptions raised inside callbacks are stored and rethrown once libcurl
 * returns, and libcurl codes are mapped to URL-domain errors. `send` gathers the body in memory,
 * and `download` writes a successful body to a file, appending on 206.
 */
#include "Platform/Net/HttpClient.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Net/CurlGlobal.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>

namespace platform::net {

namespace {

// These deleters let unique_ptr release libcurl objects on every exit path, including exceptions.
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Header lines from libcurl end in CRLF, so " text/html\r\n" becomes "text/html".
std::string trimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

bool isLoopbackName(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

/// True when some interface other than loopback is up with an address: with
/// none, a failed look-up or connection means the machine is offline.
bool hasUsableNetworkInterface() {
  ifaddrs* list = nullptr;
  // If the interfaces cannot be listed, this reports true, so a failure is not blamed on being
  // offline.
  if (getifaddrs(&list) != 0) return true;
  bool usable = false;
  for (ifaddrs* i = list; i != nullptr && !usable; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    const int family = i->ifa_addr->sa_family;
    usable = (family == AF_INET || family == AF_INET6) && (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING) &&
             !(i->ifa_flags & IFF_LOOPBACK);
  }
  freeifaddrs(list);
  return usable;
}

SystemError transferError(CURLcode code, const HttpRequest& request) {
  int urlCode = urlcode::unknown;
  std::string text = "An unknown error occurred.";
  const bool remote = !isLoopbackName(request.url.host().value_or(""));
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      urlCode = urlcode::timedOut;
      text = "The request timed out.";
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      // A remote host with no usable interface is reported as offline. Loopback destinations never
      // are, since they need no network.
      if (remote && !hasUsableNetworkInterface()) {
        urlCode = urlcode::notConnectedToInternet;
        text = "The Internet connection appears to be offline.";
      } else if (code == CURLE_COULDNT_CONNECT) {
        urlCode = urlcode::cannotConnectToHost;
        text = "Could not connect to the server.";
      } else if (code == CURLE_COULDNT_RESOLVE_HOST) {
        urlCode = urlcode::cannotFindHost;
        text = "A server with the specified hostname could not be found.";
      } else {
        urlCode = urlcode::dnsLookupFailed;
        text = "The proxy's host name could not be looked up.";
      }
      break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      urlCode = urlcode::networkConnectionLost;
      text = "The network connection was lost.";
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      urlCode = urlcode::secureConnectionFailed;
      text = "An SSL error has occurred and a secure connection to the server cannot be made.";
      break;
    case CURLE_URL_MALFORMAT:
      urlCode = urlcode::badURL;
      text = "bad URL";
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
      urlCode = urlcode::unsupportedURL;
      text = "unsupported URL";
      break;
    case CURLE_FILESIZE_EXCEEDED:
      urlCode = dataLengthExceedsMaximumCode;
      text = "resource exceeds maximum size";
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      urlCode = tooManyRedirectsCode;
      text = "too many HTTP redirects";
      break;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      urlCode = urlcode::badServerResponse;
      text = "The server's answer could not be read.";
      break;
    default:
      break;
  }
  return SystemError(std::string(domain::url), urlCode, text, request.url.string());
}

/// An answer whose head is longer than this client reads.
SystemError headTooLong(const HttpRequest& request, std::string_view detail) {
  return SystemError(std::string(domain::url), dataLengthExceedsMaximumCode,
                     "The server's reply was too large: " + std::string(detail) + ".", request.url.string());
}

std::string headLimitText() { return "its header is longer than " + std::to_string(maxResponseHeadBytes / 1024) + " KB"; }

/// libcurl refuses a header line longer than it buffers (100 KB) with an
/// out-of-memory error and no text (7.x), or with "too large" (8.x, code
/// 100); newer versions also refuse a head longer than they keep with a
/// receive error whose text names the header. Each means the reply was too
/// large, when it happens before the body began.
bool isHeaderRefusal(CURLcode code, const char* errorText, bool beforeBody) {
  if (!beforeBody) return false;
  if (code == CURLE_OUT_OF_MEMORY || static_cast<int>(code) == 100) return true;
  if (code != CURLE_RECV_ERROR && code != CURLE_WEIRD_SERVER_REPLY) return false;
  // `errorText` is the CURLOPT_ERRORBUFFER contents, lowercased so that "header" matches in any
  // case.
  std::string text(errorText);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find("header") != std::string::npos;
}

SystemError bodyTooLong(const HttpRequest& request) {
  return SystemError(std::string(domain::url), dataLengthExceedsMaximumCode, "resource exceeds maximum size",
                     request.url.string());
}

// The URL's scheme is lowercased, but `allowedSchemes` entries are compared as given, so they
// match only when written in lowercase.
bool schemeAllowed(const HttpRequest& request) {
  std::string scheme = request.url.scheme();
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& allowed : request.allowedSchemes) {
    if (allowed == scheme) return true;
  }
  return false;
}

/// State of one transfer shared with libcurl's callbacks.
struct Transfer {
  // `request` and `handler` point at `stream`'s arguments and are valid only during that call.
  const HttpRequest* request = nullptr;
  const ResponseHandler* handler = nullptr;
  uint64_t bodyBytes = 0;
  HttpResponseHead head;
  // True from a status line until the blank line that ends its headers. Lines outside a block are
  // not recorded.
  bool inHeaderBlock = false;
  // Ensures `onHead` runs at most once, either before the first body chunk or after the transfer
  // for replies without a body.
  bool headDelivered = false;
  /// Bytes of the current answer's head so far (each status line starts anew).
  std::size_t headBytes = 0;
  std::exception_ptr failure;
  CURL* easy = nullptr;

  void deliverHead() {
    if (headDelivered) return;
    headDelivered = true;
    char* effective = nullptr;
    // The effective URL is where the last redirect led.
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) head.effectiveUrl = effective;
    if (handler->onHead) handler->onHead(head);
  }
};

// Returning anything other than `n` makes libcurl abort the transfer. The exception is kept for
// `stream` to rethrow instead of crossing libcurl's C frames.
size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  try {
    const std::string_view line(data, n);
    // The count restarts at each status line, so the limit applies to each response block on its
    // own; a long redirect head does not count against the final one.
    if (line.rfind("HTTP/", 0) == 0) t->headBytes = 0;
    t->headBytes += n;
    if (t->headBytes > maxResponseHeadBytes) throw headTooLong(*t->request, headLimitText());
    if (line.rfind("HTTP/", 0) == 0) {
      // A new status line: an earlier block (1xx, redirect, proxy CONNECT) is over.
      t->head.headers = HttpHeaders();
      t->head.status = 0;
      const auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        int status = 0;
        // Reads the digits after the first space: "HTTP/1.1 404 Not Found" gives 404, and "HTTP/2
        // 200" gives 200.
        for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) status = status * 10 + (line[i] - '0');
        t->head.status = status;
      }
      t->inHeaderBlock = true;
    } else if (t->inHeaderBlock) {
      const auto colon = line.find(':');
      if (colon != std::string_view::npos) t->head.headers.add(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
      // The blank "\r\n" line ends the block.
      if (trimmed(line).empty()) t->inHeaderBlock = false;
    }
    return n;
  } catch (...) {
    t->failure = std::current_exception();
    return 0;
  }
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  try {
    // The head goes out before the first chunk, so `download` can open its file before any data
    // arrives.
    t->deliverHead();
    t->bodyBytes += n;
    // The count runs across all chunks. Exceeding the limit ends the transfer with `bodyTooLong`,
    // even when no length was announced.
    if (t->request->maxBodyBytes && t->bodyBytes > *t->request->maxBodyBytes) throw bodyTooLong(*t->request);
    if (t->handler->onData) t->handler->onData(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), n));
    return n;
  } catch (...) {
    t->failure = std::current_exception();
    return 0;
  }
}

// Turns any failed setopt into an `Error` with libcurl's message.
void setOption(CURLcode rc) {
  if (rc != CURLE_OK) throw Error("curlOptionFailed", std::string("HTTP client set-up failed: ") + curl_easy_strerror(rc));
}

}  // namespace

HttpResponseHead stream(const HttpRequest& request, const ResponseHandler& handler, std::stop_token stop) {
  detail::ensureCurlGlobal();
  if (request.url.empty()) {
    throw SystemError(std::string(domain::url), urlcode::badURL, "bad URL", std::string());
  }
  // A stop that was requested before the call cancels it before any network work.
  if (stop.stop_requested()) throw CancellationError();
  if (!schemeAllowed(request)) {
    throw SystemError(std::string(domain::url), urlcode::unsupportedURL, "unsupported URL", request.url.string());
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) throw Error("curlInitFailed", "HTTP client could not be created");

  Transfer t;
  t.request = &request;
  t.handler = &handler;
  t.easy = easy.get();
  CURL* e = easy.get();

  setOption(curl_easy_setopt(e, CURLOPT_URL, request.url.string().c_str()));
  // Keeps libcurl from using process-wide signals for its timeouts, which matters in a
  // multithreaded process.
  setOption(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  setOption(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeaderLine));
  setOption(curl_easy_setopt(e, CURLOPT_HEADERDATA, &t));
  setOption(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody));
  setOption(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t));
  // libcurl writes its error text here, so the buffer must stay alive until the transfer ends; it
  // lives on this frame.
  char errorText[CURL_ERROR_SIZE] = "";
  setOption(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText));
  if (request.connectTimeout) {
    // Durations are floored at 1 ms, because libcurl takes 0 to mean no limit.
    setOption(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(1, static_cast<long>(request.connectTimeout->count()))));
  }
  if (request.timeout) {
    setOption(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(request.timeout->count()))));
  }
  if (request.idleTimeout) {
    // A transfer slower than 1 byte/s for `idleTimeout->count()` seconds is aborted as timed out.
    setOption(curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L));
    setOption(curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, static_cast<long>(request.idleTimeout->count()))));
  }
  // libcurl speaks many protocols; this client speaks the allowed web ones
  // only, also where a redirect leads.
  std::string protocols;
  // Only "http" and "https" entries pass, so {"https", "ftp"} gives "https". A list with neither
  // is refused as unsupported.
  for (const auto& scheme : request.allowedSchemes) {
    if (scheme != "http" && scheme != "https") continue;
    protocols += (protocols.empty() ? "" : ",") + scheme;
  }
  if (protocols.empty()) throw SystemError(std::string(domain::url), urlcode::unsupportedURL, "unsupported URL", request.url.string());
  setOption(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols.c_str()));
  setOption(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols.c_str()));
  if (request.maxBodyBytes) {
    // Refuses an announced length up front; the count in `onBody` catches the rest.
    setOption(curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min<uint64_t>(
                                                                 *request.maxBodyBytes, INT64_MAX))));
  }
  if (request.proxy) setOption(curl_easy_setopt(e, CURLOPT_PROXY, request.proxy->c_str()));
  if (request.followRedirects) {
    setOption(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L));
    setOption(curl_easy_setopt(e, CURLOPT_MAXREDIRS, request.maxRedirects));
  }

  // Methods other than GET and HEAD count as having a body even when it is empty, so an empty POST
  // or PUT goes out with a zero-length body.
  const bool hasBody = !request.body.empty() || (request.method != "GET" && request.method != "HEAD");
  if (request.method == "HEAD") {
    setOption(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
  } else if (request.method == "GET" && request.body.empty()) {
    setOption(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
  } else {
    if (hasBody) {
      setOption(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
      // An empty body is passed as a non-null empty string. libcurl reads the body from `request`,
      // which outlives the transfer.
      setOption(curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.empty() ? "" : reinterpret_cast<const char*>(request.body.data())));
    }
    // POST is what libcurl sends once POSTFIELDS is set, so PUT, DELETE, or a GET with a body, is
    // named explicitly.
    if (request.method != "POST") setOption(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
  }

  std::unique_ptr<curl_slist, SlistDeleter> headerList;
  const auto append = [&](const std::string& line) {
    // Appending returns the list's head (the new node's on the first call); null means no memory.
    curl_slist* head = curl_slist_append(headerList.get(), line.c_str());
    if (head == nullptr) throw Error("curlInitFailed", "HTTP client could not be created");
    if (head != headerList.get()) headerList.reset(head);
  };
  // An empty value is written as "Name;", which libcurl sends as a header with no value. By the
  // same convention, the bare "Expect:" below removes libcurl's own header.
  for (const auto& [name, value] : request.headers.fields()) append(value.empty() ? name + ";" : name + ": " + value);
  // No "Expect: 100-continue" round trip before a body: the servers we talk to answer at once.
  if (!request.headers.contains("Expect")) append("Expect:");
  setOption(curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList.get()));

  // The multi handle exists so that the poll below can be woken when a stop is requested.
  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) throw Error("curlInitFailed", "HTTP client could not be created");
  // Detaches the easy handle from the multi handle before either is cleaned up. It is declared
  // after both, so it is destroyed first.
  struct Remove {
    CURLM* m;
    CURL* e;
    ~Remove() { curl_multi_remove_handle(m, e); }
  } remover{multi.get(), e};
  // Wakes `curl_multi_poll` from the thread requesting the stop, so cancellation does not wait out
  // the 1 s poll.
  std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });

  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) throw Error("curlFailed", "HTTP client failed");
    int left = 0;
    // Drains every queued message. With a single easy handle, a DONE message belongs to this
    // transfer.
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    // A callback's exception takes precedence over libcurl's code, which would only report that
    // the callback aborted.
    if (t.failure) std::rethrow_exception(t.failure);
    if (done) break;
    if (stop.stop_requested()) throw CancellationError();
    // Waits up to 1 s for socket activity or a wake-up.
    curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    if (stop.stop_requested()) throw CancellationError();
  }
  if (t.failure) std::rethrow_exception(t.failure);
  // A header refusal is recognised only while no head has been delivered, that is, before any body
  // byte arrived.
  if (result != CURLE_OK && isHeaderRefusal(result, errorText, !t.headDelivered)) {
    throw headTooLong(request, "a header line is longer than 100 KB");
  }
  if (result != CURLE_OK) throw transferError(result, request);

  long status = 0;
  // libcurl's final response code replaces the parsed status. The head is then delivered for
  // replies without a body, such as HEAD or 204, where `onBody` never ran.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  t.head.status = static_cast<int>(status);
  t.deliverHead();
  if (t.failure) std::rethrow_exception(t.failure);
  return t.head;
}

// The whole body is kept in memory, bounded only by `maxBodyBytes`.
HttpResponse send(const HttpRequest& request, std::stop_token stop) {
  HttpResponse response;
  ResponseHandler handler;
  handler.onData = [&](std::span<const uint8_t> bytes) { response.body.insert(response.body.end(), bytes.begin(), bytes.end()); };
  // Assigns only the head part of `response`, leaving the body the handler filled.
  static_cast<HttpResponseHead&>(response) = stream(request, handler, stop);
  return response;
}

namespace {

// Digits only, with no sign or spaces; empty text or text like "12a" gives nullopt.
std::optional<uint64_t> parseNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

/// The complete size from "Content-Range: bytes a-b/total".
std::optional<uint64_t> contentRangeTotal(const HttpHeaders& headers) {
  const auto range = headers.get("Content-Range");
  if (!range) return std::nullopt;
  // For "bytes 100-199/1000" this gives 1000. A total of "*" does not parse and gives nullopt.
  const auto slash = range->rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return parseNumber(trimmed(std::string_view(*range).substr(slash + 1)));
}

/// The first byte of "Content-Range: bytes a-b/total".
std::optional<uint64_t> contentRangeStart(const HttpHeaders& headers) {
  const auto range = headers.get("Content-Range");
  if (!range) return std::nullopt;
  const auto space = range->find(' ');
  const auto dash = range->find('-');
  // For "bytes 100-199/1000", the text between the space and the dash is "100".
  if (space == std::string::npos || dash == std::string::npos || dash < space) return std::nullopt;
  return parseNumber(trimmed(std::string_view(*range).substr(space + 1, dash - space - 1)));
}

// Closes the file on exception paths. The success path closes it explicitly so that close errors
// surface.
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

HttpResponse download(const HttpRequest& request, const std::filesystem::path& file,
                      const DownloadProgressHandler& progress, std::stop_token stop) {
  HttpResponse response;
  FileDescriptor out;
  bool toFile = false;
  uint64_t inFile = 0;
  std::optional<uint64_t> expected;

  ResponseHandler handler;
  handler.onHead = [&](const HttpResponseHead& head) {
    // For an unsuccessful status, the file is neither opened nor touched, and the error body is
    // collected in `response.body`.
    if (!head.isSuccess()) return;
    toFile = true;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    const bool partial = head.status == 206;
    // A 206 appends to what is already on disk; any other success rewrites the file from the
    // start.
    flags |= partial ? O_APPEND : O_TRUNC;
    out.fd = ::open(file.c_str(), flags, 0644);
    if (out.fd < 0) throw SystemError::fromErrno(errno, file.string(), false);
    if (partial) {
      const off_t size = ::lseek(out.fd, 0, SEEK_END);
      // The bytes already on disk count as received, and a failed lseek counts as 0.
      inFile = size < 0 ? 0 : static_cast<uint64_t>(size);
      // A range that does not continue the file would corrupt it.
      if (const auto start = contentRangeStart(head.headers); start && *start != inFile) {
        throw SystemError(std::string(domain::url), urlcode::badServerResponse,
                          "The server's partial answer does not continue the file.", request.url.string());
      }
      // `expected` is the complete size, so progress compares it with `inFile`, which includes the
      // earlier bytes.
      expected = contentRangeTotal(head.headers);
    } else if (const auto length = head.headers.get("Content-Length")) {
      expected = parseNumber(*length);
    }
    if (progress) progress(inFile, expected);
  };
  handler.onData = [&](std::span<const uint8_t> bytes) {
    if (!toFile) {
      response.body.insert(response.body.end(), bytes.begin(), bytes.end());
      return;
    }
    const uint8_t* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
      // write may store fewer bytes than asked, so the loop continues from where it stopped,
      // retrying on EINTR.
      const ssize_t n = ::write(out.fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw SystemError::fromErrno(errno, file.string(), false);
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    inFile += bytes.size();
    if (progress) progress(inFile, expected);
  };
  static_cast<HttpResponseHead&>(response) = stream(request, handler, stop);
  // `fd` is cleared before closing so the destructor cannot close it a second time when close
  // fails and this throws.
  if (out.fd >= 0) {
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) throw SystemError::fromErrno(errno, file.string(), false);
  }
  return response;
}

}  // namespace platform::net
