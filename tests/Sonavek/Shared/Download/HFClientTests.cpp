/*
 * Tests the static helpers of HFClient that need no network. They read the next-page URL from a
 * Link header, spot markup in a body that should be JSON, turn Retry-After into a wait in seconds,
 * pick the token from environment variables, and build a request that carries the token only for
 * the hub named in REGISTRY_URL. Each helper is called directly with hand-built response heads or
 * byte vectors, so no test depends on another's state. The token tests unset every variable they
 * touch in TearDown.
 */
#include "Sonavek/Shared/Download/HFClient.hpp"

#include "Platform/Core/Environment.hpp"
#include "Sonavek/Shared/Download/DownloadError.hpp"
#include "Sonavek/Shared/Download/ModelRegistry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

namespace sonavek {
namespace {

namespace net = platform::net;

// Builds a 200 head holding one header, which is all that the header-reading helpers look at.
net::HttpResponseHead withHeader(const std::string& name, const std::string& value) {
  net::HttpResponseHead head;
  head.status = 200;
  head.headers.add(name, value);
  return head;
}

// Copies the string byte for byte, so bodies can be written as literals and odd bytes appended
// afterwards.
std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// One Link header value and the next-page URL expected from it, or nullopt when none should be
// found.
struct LinkCase {
  std::string header;
  std::optional<std::string> next;
};

class NextPageTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(NextPageTest, ReadsTheNextEntryOfTheLinkHeader) {
  const auto url = HFClient::nextPageURL(withHeader("Link", GetParam().header));
  // Presence is compared first, so the dereference below runs only when both sides hold a URL.
  ASSERT_EQ(url.has_value(), GetParam().next.has_value());
  if (url) {
    EXPECT_EQ(url->string(), *GetParam().next);
  }
}

// The next entry is picked out among several, and rel matches regardless of case and as one of
// several space-separated words. An unquoted rel also works, and a comma inside the angle brackets
// does not split the entry. An unclosed bracket, a header with only prev, and a URL without
// brackets all give no next page.
INSTANTIATE_TEST_SUITE_P(
    Headers, NextPageTest,
    ::testing::Values(
        LinkCase{"<https://hub.test/a?cursor=1>; rel=\"prev\", <https://hub.test/a?cursor=3>; rel=\"next\"",
                 "https://hub.test/a?cursor=3"},
        LinkCase{"<https://hub.test/A?c=2>; REL=\"last next\"", "https://hub.test/A?c=2"},
        LinkCase{"<https://hub.test/a?x=1,2>; rel=next", "https://hub.test/a?x=1,2"},
        LinkCase{"<https://hub.test/a?cursor=3; rel=\"next\"", std::nullopt},
        LinkCase{"<https://hub.test/a>; rel=\"prev\"", std::nullopt},
        LinkCase{"https://hub.test/a; rel=\"next\"", std::nullopt}));

// A head with no Link header at all also yields no URL.
TEST(HFClientTest, NoLinkHeaderMeansNoNextPage) {
  net::HttpResponseHead head;
  EXPECT_FALSE(HFClient::nextPageURL(head));
}

// A body and whether looksLikeHTML should call it markup.
struct HtmlCase {
  std::string body;
  bool html;
};

class LooksLikeHtmlTest : public ::testing::TestWithParam<HtmlCase> {};

TEST_P(LooksLikeHtmlTest, RecognisesMarkupOpenings) {
  EXPECT_EQ(HFClient::looksLikeHTML(bytes(GetParam().body)), GetParam().html) << GetParam().body;
}

// Leading whitespace is skipped and the doctype matches regardless of case, and an XML declaration
// counts as markup. A tag after 520 plain characters is not found, so only the opening of the body
// is examined. A body that opens with an Error element is not counted by this helper.
INSTANTIATE_TEST_SUITE_P(Bodies, LooksLikeHtmlTest,
                         ::testing::Values(HtmlCase{"\n\n  <!DOCTYPE HTML><html></html>", true},
                                           HtmlCase{"<html><body>x</body></html>", true},
                                           HtmlCase{"<?xml version=\"1.0\"?><Error/>", true},
                                           HtmlCase{"[{\"path\":\"a\"}]", false},
                                           HtmlCase{std::string(520, 'x') + "<html>", false},
                                           HtmlCase{"<Error><Code>Busy</Code></Error>", false}));

// Only markup is rejected; text that is not JSON at all passes, and parsing is left to the caller.
TEST(HFClientTest, ValidateJsonResponseRejectsAnyMarkup) {
  EXPECT_NO_THROW(HFClient::validateJSONResponse(bytes("[{\"path\":\"a\"}]"), "sub"));
  EXPECT_NO_THROW(HFClient::validateJSONResponse(bytes("not json at all"), "sub"));
  try {
    // Unlike looksLikeHTML, this check rejects a body opening with an Error element, and it does
    // so even after leading spaces.
    HFClient::validateJSONResponse(bytes("  <Error><Code>SlowDown</Code></Error>"), "");
    FAIL();
  } catch (const DownloadError& e) {
    ASSERT_TRUE(e.is<DownloadError::HtmlErrorResponse>());
    // The snippet drops the leading spaces. The message embeds the second argument, which is empty
    // here, hence the two spaces after "for".
    EXPECT_EQ(e.as<DownloadError::HtmlErrorResponse>()->snippet, "<Error><Code>SlowDown</Code></Error>");
    EXPECT_EQ(e.message(),
              "HuggingFace returned HTML instead of JSON for  (rate limit or server issue): "
              "<Error><Code>SlowDown</Code></Error>");
  }
  // The page is 315 characters long, and only its first 100 are kept as the snippet.
  const std::string longPage = "<!doctype html>" + std::string(300, 'x');
  try {
    HFClient::validateJSONResponse(bytes(longPage), "p");
    FAIL();
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.as<DownloadError::HtmlErrorResponse>()->snippet, longPage.substr(0, 100));
  }
  // The snippet counts characters as a reader sees them: a line end of
  // carriage return and line feed, or a letter with its accent, is one.
  std::string crlfPage;
  // Each repeat is five characters (three for the tag, one for the accented letter, one for the
  // line end) but eight bytes. A 100-character snippet therefore ends after 20 repeats, 160 bytes
  // in.
  for (int i = 0; i < 30; ++i) crlfPage += "<p>e\xCC\x81\r\n";
  try {
    HFClient::validateJSONResponse(bytes(crlfPage), "p");
    FAIL();
  } catch (const DownloadError& e) {
    std::string expected;
    for (int i = 0; i < 20; ++i) expected += "<p>e\xCC\x81\r\n";
    EXPECT_EQ(e.as<DownloadError::HtmlErrorResponse>()->snippet, expected);
  }
  // Not valid UTF-8: passes unless it is an HTML page.
  std::vector<uint8_t> invalid = bytes("<html>");
  // The appended byte makes the body invalid UTF-8, yet it is still rejected as markup. The same
  // byte inside a body that is not markup passes.
  invalid.push_back(0xFF);
  EXPECT_THROW(HFClient::validateJSONResponse(invalid, "p"), DownloadError);
  EXPECT_NO_THROW(HFClient::validateJSONResponse(std::vector<uint8_t>{'[', 0xFF, ']'}, "p"));
}

// A plain number is a count of seconds, fractions allowed, and a negative count clamps to zero. A
// leading space or a word gives nullopt, and an HTTP date gives its distance from now.
TEST(HFClientTest, RetryAfterReadsSecondsAndDates) {
  const auto now = platform::WallClock::from_time_t(1700000000);
  const auto at = [&](const std::string& v) { return HFClient::retryAfter(withHeader("Retry-After", v), now); };
  EXPECT_EQ(at("120"), 120.0);
  EXPECT_EQ(at("-5"), 0.0);
  EXPECT_EQ(at("1.5"), 1.5);
  EXPECT_EQ(at(" 5"), std::nullopt);
  EXPECT_EQ(at("soon"), std::nullopt);
  // 1700000010 = Tue, 14 Nov 2023 22:13:30 GMT
  EXPECT_EQ(at("Tue, 14 Nov 2023 22:13:30 GMT"), 10.0);
  // This date is 20 seconds before now, so the wait clamps to zero instead of going negative.
  EXPECT_EQ(at("Tue, 14 Nov 2023 22:13:00 GMT"), 0.0);
  net::HttpResponseHead none;
  EXPECT_EQ(HFClient::retryAfter(none, now), std::nullopt);
}

// The fixture only cleans up, so the next test's opening check that no token is set relies on this
// TearDown.
class TokenTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* v : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN", "REGISTRY_URL"}) {
      platform::env::unset(v);
    }
  }
};

// Lookup order is HF_TOKEN, then HUGGING_FACE_HUB_TOKEN, then HUGGINGFACEHUB_API_TOKEN. A variable
// that is set wins even when it holds nothing.
TEST_F(TokenTest, FirstPresentVariableWinsEvenWhenEmpty) {
  EXPECT_EQ(HFClient::huggingFaceToken(), std::nullopt);
  platform::env::set("HUGGINGFACEHUB_API_TOKEN", "third");
  EXPECT_EQ(HFClient::huggingFaceToken(), "third");
  platform::env::set("HUGGING_FACE_HUB_TOKEN", "second");
  EXPECT_EQ(HFClient::huggingFaceToken(), "second");
  platform::env::set("HF_TOKEN", "");
  EXPECT_EQ(HFClient::huggingFaceToken(), "");
}

TEST_F(TokenTest, RequestCarriesTheTokenOnlyForTheConfiguredHub) {
  platform::env::set("REGISTRY_URL", "https://hub.example");
  platform::env::set("HF_TOKEN", " tok ");
  const auto toHub = HFClient::makeRequest(*net::Url::parse("https://hub.example/api/models/x"));
  // The token is sent untrimmed after "Bearer ", hence the doubled space.
  EXPECT_EQ(toHub.headers.get("Authorization"), "Bearer  tok ");
  EXPECT_EQ(toHub.method, "GET");
  EXPECT_EQ(toHub.idleTimeout, std::chrono::seconds(1800));
  // The token goes out only when scheme, host and port all match REGISTRY_URL. Another host, plain
  // http, or an explicit other port each get none.
  for (const char* other : {"https://elsewhere.example/x", "http://hub.example/x", "https://hub.example:8443/x"}) {
    EXPECT_FALSE(HFClient::makeRequest(*net::Url::parse(other)).headers.contains("Authorization")) << other;
  }
  platform::env::unset("HF_TOKEN");
  EXPECT_FALSE(HFClient::makeRequest(*net::Url::parse("https://hub.example/x")).headers.contains("Authorization"));
}

}  // namespace
}  // namespace sonavek
