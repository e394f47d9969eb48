/*
 * Exercises how Url splits text into scheme, host, port, path, query and fragment, and how it
 * rebuilds a Url from edited components. It also checks that HttpHeaders looks names up without
 * regard to letter case.
 */
#include "Platform/Net/HttpHeaders.hpp"
#include "Platform/Net/Url.hpp"

#include <gtest/gtest.h>

using platform::net::HttpHeaders;
using platform::net::Url;

TEST(UrlTest, SplitsAnAddressIntoItsParts) {
  const auto url = Url::parse("http://LOCALHOST:8188/inference?x=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "http");
  // Parsing keeps the host's letter case as written.
  EXPECT_EQ(url->host(), "LOCALHOST");
  EXPECT_EQ(url->port(), 8188);
  EXPECT_EQ(url->path(), "/inference");
  EXPECT_EQ(url->query(), "x=1");
  EXPECT_EQ(url->components().fragment, "frag");
}

TEST(UrlTest, IPv6HostsComeWithoutBrackets) {
  const auto url = Url::parse("http://[::1]:9000/a");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host(), "::1");
  auto parts = url->components();
  parts.path = "/health";
  // assemble puts brackets back around an IPv6 host, so the host reads "::1" from host() and
  // "[::1]" in the text.
  const auto rebuilt = Url::assemble(parts);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->string(), "http://[::1]:9000/health");
}

TEST(UrlTest, PortIsAbsentWhenNotWritten) {
  const auto url = Url::parse("https://example.org/models/a.bin");
  ASSERT_TRUE(url);
  EXPECT_FALSE(url->port());
  EXPECT_EQ(url->lastPathComponent(), "a.bin");
}

TEST(UrlTest, RejectsTextThatIsNoAddress) {
  // An empty string, text without a scheme, a bare path and a scheme with no host all give an
  // empty optional.
  for (const char* text : {"", "not a url", "/relative/path", "http://"}) {
    EXPECT_FALSE(Url::parse(text)) << text;
  }
}

TEST(UrlTest, AssembleRefusesIncompleteParts) {
  const auto parts = [](std::string host, std::optional<int> port, std::string path) {
    Url::Components c;
    c.scheme = "http";
    c.host = std::move(host);
    c.port = port;
    c.path = std::move(path);
    return c;
  };
  // These are refused in order: a missing host, a path not starting with "/", and a port of 70000.
  EXPECT_FALSE(Url::assemble(parts("", std::nullopt, "")));
  EXPECT_FALSE(Url::assemble(parts("h", std::nullopt, "no-slash")));
  EXPECT_FALSE(Url::assemble(parts("h", 70000, "")));
  const auto ok = Url::assemble(parts("127.0.0.1", 8188, "/health"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->string(), "http://127.0.0.1:8188/health");
}

TEST(HttpHeadersTest, NamesCompareWithoutLetterCase) {
  HttpHeaders h;
  h.add("Content-Length", "10");
  h.add("set-cookie", "a");
  h.add("Set-Cookie", "b");
  EXPECT_EQ(h.get("content-length"), "10");
  EXPECT_EQ(h.get("CONTENT-LENGTH"), "10");
  // getAll returns every value added under any spelling of the name, in the order added.
  EXPECT_EQ(h.getAll("SET-COOKIE"), (std::vector<std::string>{"a", "b"}));
  h.set("SET-cookie", "c");
  // set drops every earlier value under that name and leaves just the one given.
  EXPECT_EQ(h.getAll("set-cookie"), (std::vector<std::string>{"c"}));
  h.remove("content-LENGTH");
  EXPECT_FALSE(h.contains("Content-Length"));
  // A name short by one letter does not match, so get returns nothing.
  EXPECT_FALSE(h.get("Content-Lengt"));
}
