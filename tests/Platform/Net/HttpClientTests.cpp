/*
 * Drives the HTTP client's send, stream and download functions against a local fake server. A bare
 * TCP listener's connection count shows whether anything was dialled. Transfer failures surface as
 * SystemError in the url domain and are read through urlErrorCode, while HTTP error statuses come
 * back as ordinary responses. The tests cover redirects and their limit, timeouts, stop tokens,
 * streaming handlers, resumed downloads checked on disk, proxies, allowed schemes, and limits on
 * body and header size.
 */
#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/Core/Environment.hpp"
#include "Platform/Net/HttpClient.hpp"
#include "tests/support/FakeHttpServer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace platform;
using namespace platform::net;
using namespace std::chrono_literals;
using testsupport::ClosingTcpServer;
using testsupport::FakeHttpServer;

namespace {

HttpRequest request(const std::string& url, std::string method = "GET") {
  HttpRequest r;
  r.method = std::move(method);
  r.url = *Url::parse(url);
  r.proxy = "";
  return r;
}

/// The URL-domain code of the transfer error thrown by `f`.
template <typename F>
int urlErrorCode(F&& f) {
  try {
    f();
  } catch (const SystemError& e) {
    EXPECT_EQ(e.domain(), domain::url);
    return e.code();
  }
  // Reached only when f returned normally; 0 marks the failure without stopping the test.
  ADD_FAILURE() << "no SystemError thrown";
  return 0;
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Each test registers its routes on fake.server() and then calls start().
  FakeHttpServer fake;
};

}  // namespace

TEST_F(HttpClientTest, GetReturnsStatusHeadersAndBody) {
  fake.server().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Custom-Thing", "yes");
    res.set_content("hi there", "text/plain");
  });
  fake.start();
  auto req = request(fake.url("/hello"));
  req.headers.add("X-Asked", "1");
  const auto res = send(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.isSuccess());
  EXPECT_EQ(res.bodyText(), "hi there");
  // Header lookup ignores case: both names are asked in a different case from the one sent.
  EXPECT_EQ(res.headers.get("x-custom-thing"), "yes");
  EXPECT_EQ(res.headers.get("CONTENT-TYPE"), "text/plain");
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].header("X-Asked"), "1");
}

TEST_F(HttpClientTest, PostSendsTheBodyBytesUnchanged) {
  fake.server().Post("/up", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  fake.start();
  auto req = request(fake.url("/up"), "POST");
  // Eight bytes including a NUL and CRLF; the explicit length keeps the NUL in the string.
  const std::string body("a\0b\r\n--c", 8);
  req.body.assign(body.begin(), body.end());
  req.headers.add("Content-Type", "application/octet-stream");
  EXPECT_EQ(send(req).status, 200);
  const auto got = fake.requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.body, body);
  EXPECT_EQ(got.header("Content-Type"), "application/octet-stream");
  // The upload carries no Expect header.
  EXPECT_EQ(got.header("Expect"), "");
}

TEST_F(HttpClientTest, StatusOutsideSuccessIsReturnedNotThrown) {
  fake.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("nope", "text/plain");
  });
  fake.start();
  const auto res = send(request(fake.url("/missing")));
  EXPECT_EQ(res.status, 404);
  EXPECT_FALSE(res.isSuccess());
  EXPECT_EQ(res.bodyText(), "nope");
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAsked) {
  fake.server().Get("/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new", 302); });
  fake.server().Get("/new", [](const httplib::Request&, httplib::Response& res) { res.set_content("moved", "text/plain"); });
  fake.start();
  auto req = request(fake.url("/old"));
  // Redirects are off by default, so the 302 itself comes back.
  EXPECT_EQ(send(req).status, 302);
  req.followRedirects = true;
  const auto res = send(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.bodyText(), "moved");
  // effectiveUrl is the final address, and only the final response's headers are kept, so Location
  // is absent.
  EXPECT_EQ(res.effectiveUrl, fake.url("/new"));
  EXPECT_FALSE(res.headers.contains("Location"));
}

TEST_F(HttpClientTest, TooManyRedirectsIsAnError) {
  fake.server().Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
  fake.start();
  auto req = request(fake.url("/loop"));
  req.followRedirects = true;
  // The self-redirect loop passes the limit of 3 and fails with tooManyRedirectsCode instead of
  // returning a 302.
  req.maxRedirects = 3;
  EXPECT_EQ(urlErrorCode([&] { send(req); }), tooManyRedirectsCode);
}

TEST_F(HttpClientTest, SlowAnswerExceedsTheTimeout) {
  fake.server().Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
    // The handler blocks for up to 10 s, far past the 150 ms timeout, so the client gives up
    // first.
    fake.waitForRelease(10s);
    res.set_content("late", "text/plain");
  });
  fake.start();
  auto req = request(fake.url("/slow"));
  req.timeout = 150ms;
  EXPECT_EQ(urlErrorCode([&] { send(req); }), urlcode::timedOut);
}

TEST_F(HttpClientTest, StopTokenCancelsAWaitingRequest) {
  fake.server().Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
    fake.waitForRelease(10s);
    res.set_content("late", "text/plain");
  });
  fake.start();
  std::stop_source source;
  // Stop is requested 100 ms in, while send waits on the blocked handler; the jthread joins at
  // scope end.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    source.request_stop();
  });
  EXPECT_THROW(send(request(fake.url("/slow")), source.get_token()), CancellationError);
}

TEST_F(HttpClientTest, AlreadyStoppedTokenSendsNothing) {
  fake.server().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  fake.start();
  std::stop_source source;
  source.request_stop();
  // The token is already stopped, so the server records no request at all.
  EXPECT_THROW(send(request(fake.url("/x")), source.get_token()), CancellationError);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(HttpClientTest, HandlerExceptionAbortsAndReachesTheCaller) {
  fake.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100000, 'x'), "application/octet-stream");
  });
  fake.start();
  ResponseHandler handler;
  int heads = 0;
  handler.onHead = [&](const HttpResponseHead& head) {
    ++heads;
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.get("content-length"), "100000");
  };
  // The handler's own exception, not a transfer error, reaches the caller, after exactly one
  // onHead call.
  handler.onData = [](std::span<const uint8_t>) { throw std::runtime_error("disk full"); };
  try {
    stream(request(fake.url("/big")), handler);
    FAIL() << "expected the handler's error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk full");
  }
  EXPECT_EQ(heads, 1);
}

TEST_F(HttpClientTest, HeadIsDeliveredForAnAnswerWithoutBody) {
  // A 204 has no body, yet onHead must still fire once.
  fake.server().Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  fake.start();
  int heads = 0;
  ResponseHandler handler;
  handler.onHead = [&](const HttpResponseHead& head) {
    ++heads;
    EXPECT_EQ(head.status, 204);
  };
  EXPECT_EQ(stream(request(fake.url("/empty")), handler).status, 204);
  EXPECT_EQ(heads, 1);
}

TEST(HttpClientErrorsTest, RefusedConnectionIsCannotConnect) {
  int port = 0;
  {
    // Starting and then destroying a server leaves a port with nothing listening, so connecting is
    // refused.
    FakeHttpServer gone;
    gone.start();
    port = gone.port();
  }
  auto req = request("http://127.0.0.1:" + std::to_string(port) + "/");
  const int code = urlErrorCode([&] { send(req); });
  EXPECT_EQ(code, urlcode::cannotConnectToHost);
}

TEST(HttpClientErrorsTest, ConnectionClosedWithoutAnswerIsConnectionLost) {
  ClosingTcpServer closer;
  EXPECT_EQ(urlErrorCode([&] { send(request(closer.url("/inference"), "POST")); }), urlcode::networkConnectionLost);
  EXPECT_GE(closer.connections(), 1);
}

TEST(HttpClientErrorsTest, UnknownHostIsCannotFindHost) {
  // ".invalid" never resolves; the resolver answers without the network.
  const int code = urlErrorCode([&] { send(request("http://no-such-host.invalid/")); });
  // Depending on the machine, a failed lookup may be reported as either code.
  EXPECT_TRUE(code == urlcode::cannotFindHost || code == urlcode::notConnectedToInternet) << code;
}

TEST(HttpClientErrorsTest, TransferErrorNamesTheAddress) {
  int port = 0;
  {
    FakeHttpServer gone;
    gone.start();
    port = gone.port();
  }
  const auto url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  try {
    send(request(url));
    FAIL();
  } catch (const SystemError& e) {
    // The error carries the full URL as its path and a fixed cannot-connect message.
    EXPECT_EQ(e.path(), url);
    EXPECT_EQ(e.message(), "Could not connect to the server.");
  }
}

TEST(HttpClientErrorsTest, EmptyUrlIsBadURL) {
  HttpRequest req;
  EXPECT_EQ(urlErrorCode([&] { send(req); }), urlcode::badURL);
}

class DownloadTest : public HttpClientTest {
 protected:
  std::filesystem::path file = paths::temporaryDirectory() / "download.bin";
  void SetUp() override {
    // The fake server answers a Range request itself with 206 and Content-Range.
    fake.server().Get("/file", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("0123456789", "application/octet-stream");
    });
    fake.server().Get("/gone", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("Entry not found", "text/plain");
    });
    fake.start();
  }
  // Seeds the target file so each test starts from known content.
  void writeFile(const std::string& s) { files::writeAtomically(file, s); }
};

TEST_F(DownloadTest, WholeAnswerReplacesTheFileWithProgress) {
  writeFile("old content that is longer");
  std::vector<std::pair<uint64_t, std::optional<uint64_t>>> seen;
  // The progress callback gets the bytes written so far and the total when known; the body goes to
  // the file, not the response.
  const auto res = download(request(fake.url("/file")), file, [&](uint64_t n, std::optional<uint64_t> total) { seen.emplace_back(n, total); });
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.body.empty());
  EXPECT_EQ(files::readText(file), "0123456789");
  ASSERT_FALSE(seen.empty());
  // Progress starts at 0 and ends at 10 of 10.
  EXPECT_EQ(seen.front().first, 0u);
  EXPECT_EQ(seen.back().first, 10u);
  EXPECT_EQ(seen.back().second, 10u);
}

TEST_F(DownloadTest, PartialAnswerContinuesTheFile) {
  writeFile("0123");
  auto req = request(fake.url("/file"));
  // The file already holds 4 bytes and the range asks from byte 4, so the 206 answer appends
  // "456789" and progress counts the whole file, 10 of 10.
  req.headers.add("Range", "bytes=4-");
  std::optional<uint64_t> lastTotal;
  uint64_t last = 0;
  const auto res = download(req, file, [&](uint64_t n, std::optional<uint64_t> total) {
    last = n;
    lastTotal = total;
  });
  EXPECT_EQ(res.status, 206);
  EXPECT_EQ(files::readText(file), "0123456789");
  EXPECT_EQ(last, 10u);
  EXPECT_EQ(lastTotal, 10u);
}

TEST_F(DownloadTest, PartialAnswerThatSkipsBytesIsRefused) {
  writeFile("012");
  auto req = request(fake.url("/file"));
  // The file holds 3 bytes but the answer starts at 5, so bytes 3–4 would be missing; the download
  // fails with badServerResponse and the file is untouched.
  req.headers.add("Range", "bytes=5-");
  EXPECT_EQ(urlErrorCode([&] { download(req, file); }), urlcode::badServerResponse);
  EXPECT_EQ(files::readText(file), "012");
}

TEST_F(DownloadTest, ErrorStatusLeavesTheFileAndKeepsTheBody) {
  writeFile("keep");
  // For a 404 the body stays in the response and the file keeps its content.
  const auto res = download(request(fake.url("/gone")), file);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.bodyText(), "Entry not found");
  EXPECT_EQ(files::readText(file), "keep");
}

TEST_F(DownloadTest, UnwritableFileIsAFileError) {
  // The parent directory doesn't exist, so the failure belongs to the file domain, not the url
  // domain.
  const auto bad = paths::temporaryDirectory() / "no-such-dir" / "x.bin";
  try {
    download(request(fake.url("/file")), bad);
    FAIL();
  } catch (const SystemError& e) {
    EXPECT_EQ(e.domain(), domain::file);
  }
}

TEST_F(HttpClientTest, RequestGoesThroughTheGivenProxy) {
  fake.server().Get(R"(.*)", [](const httplib::Request&, httplib::Response& res) { res.set_content("via proxy", "text/plain"); });
  fake.start();
  auto req = request("http://models.invalid/a/b.bin");
  // The host never resolves, so the request reaches the fake server only through the proxy, which
  // still sees the original Host.
  req.proxy = fake.url("");
  const auto res = send(req);
  EXPECT_EQ(res.bodyText(), "via proxy");
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].header("Host"), "models.invalid");
}

TEST(HttpClientSchemesTest, OnlyAllowedWebSchemesAreSpoken) {
  // A listener that would see any connection the transfer library made.
  ClosingTcpServer listener;
  const std::string hostPort = "127.0.0.1:" + std::to_string(listener.port());
  // Each URL's scheme is refused under its list: upper-case HTTPS against {http}, an empty list
  // refusing even http, and ftp refused even where it is listed.
  struct Case {
    std::string url;
    std::vector<std::string> allowed;
  } cases[] = {{"gopher://" + hostPort + "/x", {"http", "https"}},
               {"dict://" + hostPort + "/d:word", {"http", "https"}},
               {"telnet://" + hostPort + "/", {"http", "https"}},
               {"ftp://" + hostPort + "/f", {"http", "https"}},
               {"smtp://" + hostPort + "/", {"http", "https"}},
               {"ftp://" + hostPort + "/f", {"http", "ftp"}},
               {"https://" + hostPort + "/", {"http"}},
               {"HTTPS://" + hostPort + "/", {"http"}},
               {"http://" + hostPort + "/", {}}};
  for (const auto& c : cases) {
    auto req = request(c.url);
    req.allowedSchemes = c.allowed;
    EXPECT_EQ(urlErrorCode([&] { send(req); }), urlcode::unsupportedURL) << c.url;
  }
  // Zero connections shows every refusal happened before dialling.
  EXPECT_EQ(listener.connections(), 0);
}

TEST_F(HttpClientTest, RedirectsLeadOnlyToAllowedSchemes) {
  ClosingTcpServer listener;
  const std::string hostPort = "127.0.0.1:" + std::to_string(listener.port());
  fake.server().Get("/gopher", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("gopher://" + hostPort + "/x", 302);
  });
  fake.server().Get("/tls", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("https://" + hostPort + "/x", 302);
  });
  fake.start();
  // A redirect to gopher is refused under the default schemes, and a redirect to https is refused
  // when only http is allowed.
  auto req = request(fake.url("/gopher"));
  req.followRedirects = true;
  EXPECT_EQ(urlErrorCode([&] { send(req); }), urlcode::unsupportedURL);
  req = request(fake.url("/tls"));
  req.followRedirects = true;
  req.allowedSchemes = {"http"};
  EXPECT_EQ(urlErrorCode([&] { send(req); }), urlcode::unsupportedURL);
  EXPECT_EQ(listener.connections(), 0);
}

TEST_F(HttpClientTest, BodyLongerThanAllowedAbortsTheTransfer) {
  const std::string body(100'000, 'x');
  // /sized sends its length up front, unlike /chunked below.
  fake.server().Get("/sized", [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "text/plain"); });
  // Without a length up front: the count while it arrives must stop it.
  fake.server().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    // Up to 8192 bytes per call: 100000 bytes take 12 full chunks and one of 1696, then done().
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      if (offset < body.size()) {
        sink.write(body.data() + offset, std::min<size_t>(8192, body.size() - offset));
      } else {
        sink.done();
      }
      return true;
    });
  });
  fake.start();
  for (const std::string path : {"/sized", "/chunked"}) {
    auto req = request(fake.url(path));
    // A limit equal to the body size passes, and one byte less fails with
    // dataLengthExceedsMaximumCode on both paths.
    req.maxBodyBytes = body.size();
    EXPECT_EQ(send(req).body.size(), body.size()) << path;
    req.maxBodyBytes = body.size() - 1;
    EXPECT_EQ(urlErrorCode([&] { send(req); }), dataLengthExceedsMaximumCode) << path;
  }
}

TEST_F(HttpClientTest, AReplyWithAHugeHeadSaysItWasTooLarge) {
  // One header line longer than libcurl buffers, and many lines that add up
  // past the head this client keeps.
  fake.server().Get("/long-line", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Big", std::string(150'000, 'a'));
    res.set_content("ok", "text/plain");
  });
  fake.server().Get("/many-lines", [](const httplib::Request&, httplib::Response& res) {
    // 5000 lines of about 110 bytes each come to over 500 KB, past the 256 KB head limit, though
    // no single line is long.
    for (int i = 0; i < 5000; ++i) res.set_header("X-H" + std::to_string(i), std::string(100, 'b'));
    res.set_content("ok", "text/plain");
  });
  fake.server().Get("/fine", [](const httplib::Request&, httplib::Response& res) {
    // 100 such lines, about 11 KB, stay under both limits, and the reply is read normally.
    for (int i = 0; i < 100; ++i) res.set_header("X-H" + std::to_string(i), std::string(100, 'b'));
    res.set_content("ok", "text/plain");
  });
  fake.start();
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"/long-line", "The server's reply was too large: a header line is longer than 100 KB."},
      {"/many-lines", "The server's reply was too large: its header is longer than 256 KB."},
  };
  for (const auto& c : cases) {
    try {
      send(request(fake.url(c.path)));
      ADD_FAILURE() << c.path;
    } catch (const SystemError& e) {
      EXPECT_EQ(e.domain(), domain::url) << c.path;
      EXPECT_EQ(e.code(), dataLengthExceedsMaximumCode) << c.path;
      EXPECT_EQ(e.message(), c.message) << c.path;
      // The error also carries the requested URL as its path.
      EXPECT_EQ(e.path(), fake.url(c.path));
    }
  }
  EXPECT_EQ(send(request(fake.url("/fine"))).bodyText(), "ok");
}
