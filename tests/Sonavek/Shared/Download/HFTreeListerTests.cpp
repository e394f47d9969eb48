/*
 * Tests HFTreeLister::listTree against a FakeHub serving the listing API. The tests cover
 * following pages through Link headers, descending into folders depth first, skipping rejected
 * folders, and guarding against folders and cursors that point back at themselves. They also check
 * that non-web next pages are refused and that failures surface as DownloadError cases. The list
 * helper wires listTree to a fetch built on HFClient::session(), so every request reaches the fake
 * hub that HubTest sets as REGISTRY_URL. Scripted replies override the hub's normal listing of one
 * folder.
 */
#include "Sonavek/Shared/Download/HFTreeLister.hpp"

#include "Sonavek/Shared/Download/DownloadError.hpp"
#include "Sonavek/Shared/Download/HTTPStatusError.hpp"
#include "Sonavek/Shared/Download/RetryPolicy.hpp"
#include "tests/Sonavek/Shared/Download/HubTestFixture.hpp"

#include <gmock/gmock.h>

namespace sonavek {
namespace {

using ::testing::ElementsAre;
using testsupport::FakeHub;

const std::string listRepo = "Quellmark/list-repo";

class HFTreeListerTest : public testkit::HubTest {
 protected:
  // The default filter accepts every entry.
  std::vector<RemoteFile> list(const std::string& start = "",
                               HFTreeLister::Include include = [](const std::string&, bool) { return true; }) {
    return HFTreeLister::listTree(listRepo, start, include, HFTreeLister::fetch(HFClient::session()));
  }
  // Counts only listing calls, those whose path starts with /api/models/, so tests can prove how
  // often folders were fetched.
  size_t listingRequests() const {
    size_t n = 0;
    for (const auto& r : hub.requests()) n += r.path.find("/api/models/") == 0;
    return n;
  }
};

// With a page size of 1 every entry arrives on its own page, so the result only comes out whole if
// each next link is followed.
TEST_F(HFTreeListerTest, FollowsPagesAndDescendsDepthFirst) {
  hub.addFile(listRepo, "a.json", "{}", "\"1\"");
  hub.addFile(listRepo, "b.mlmodelc/coremldata.bin", payload(7), "\"2\"");
  hub.addFile(listRepo, "b.mlmodelc/weights/w.bin", payload(9), "\"3\"");
  hub.addFile(listRepo, "c.txt", "c", "\"4\"");
  FakeHub::File unsized;
  unsized.data = "d";
  unsized.listSize = false;
  hub.addFile(listRepo, "d.bin", unsized);
  hub.setPageSize(1);

  // The files inside b.mlmodelc come between a.json and c.txt, so a folder is expanded before the
  // listing moves past it. d.bin has no listed size and comes back as -1.
  EXPECT_THAT(list(), ElementsAre(RemoteFile{"a.json", 2}, RemoteFile{"b.mlmodelc/coremldata.bin", 7},
                                  RemoteFile{"b.mlmodelc/weights/w.bin", 9}, RemoteFile{"c.txt", 1},
                                  RemoteFile{"d.bin", -1}));
}

TEST_F(HFTreeListerTest, RejectedFoldersAreNotListed) {
  hub.addFile(listRepo, "keep/x.bin", "x", "\"1\"");
  hub.addFile(listRepo, "skip/y.bin", "y", "\"2\"");
  // The filter rejects paths starting with skip.
  const auto files = list("", [](const std::string& path, bool) { return path.rfind("skip", 0) != 0; });
  EXPECT_THAT(files, ElementsAre(RemoteFile{"keep/x.bin", 1}));
  // No request names the rejected folder, so it is never fetched rather than being fetched and
  // then dropped.
  for (const auto& r : hub.requests()) EXPECT_EQ(r.path.find("skip"), std::string::npos);
}

TEST_F(HFTreeListerTest, FolderEntryThatIsNotBelowTheListedFolderIsNotEntered) {
  // A folder that lists itself (or the root, or a folder beside it) would
  // otherwise be listed again and again without end.
  hub.addFile(listRepo, "models/x.bin", "x", "\"1\"");
  hub.addFile(listRepo, "other/y.bin", "y", "\"2\"");
  // The models listing names itself and its sibling, and the root listing names the root. Three
  // requests mean root, models and other were each listed exactly once.
  hub.addListingEntry(listRepo, "models", "models", "directory", 0);
  hub.addListingEntry(listRepo, "models", "other", "directory", 0);
  hub.addListingEntry(listRepo, "", "", "directory", 0);
  EXPECT_THAT(list(), ElementsAre(RemoteFile{"models/x.bin", 1}, RemoteFile{"other/y.bin", 1}));
  EXPECT_EQ(listingRequests(), 3u);
}

TEST_F(HFTreeListerTest, RelativeNextPageIsReadAgainstThePage) {
  // A next page that names only its path is still a next page: the listing
  // must not end early as if it were complete.
  hub.addFile(listRepo, "a.json", "{}", "\"1\"");
  hub.addFile(listRepo, "b.json", "{}", "\"2\"");
  // The Link value is only a path, so it must be resolved against the page URL. Only this first
  // reply is scripted, and the follow-up request is served by the hub itself.
  FakeHub::Reply first = FakeHub::Reply::withStatus(200, "[{\"type\":\"file\",\"path\":\"a.json\",\"size\":2}]",
                                                    {{"Link", "</api/models/" + listRepo + "/tree/main?cursor=1>; rel=\"next\""}});
  first.contentType = "application/json";
  hub.scriptListing(listRepo, "", {first});
  EXPECT_THAT(list(), ElementsAre(RemoteFile{"a.json", 2}, RemoteFile{"b.json", 2}));
  EXPECT_EQ(listingRequests(), 2u);
}

TEST_F(HFTreeListerTest, RepeatingCursorStopsWithAWarning) {
  hub.addFile(listRepo, "a.json", "{}", "\"1\"");
  // This is the exact URL of the root listing, so the next link points back at the page just read.
  const std::string self = hub.baseUrl() + "/api/models/" + listRepo + "/tree/main";
  FakeHub::Reply loop = FakeHub::Reply::withStatus(200, "[{\"type\":\"file\",\"path\":\"a.json\",\"size\":2}]",
                                                   {{"Link", "<" + self + ">; rel=\"next\""}});
  loop.contentType = "application/json";
  hub.scriptListing(listRepo, "", {loop});

  EXPECT_THAT(list(), ElementsAre(RemoteFile{"a.json", 2}));
  // The repeat is caught before any second request is made. The warning is read at LogType::error,
  // because that is what warnings() filters on.
  EXPECT_EQ(listingRequests(), 1u);
  EXPECT_THAT(logs.warnings("HFTreeLister"),
              ElementsAre("Pagination cursor for repo root repeats " + self + "; stopping after 1 page(s)."));
}

TEST_F(HFTreeListerTest, NextPageOutsideTheWebIsNeverRead) {
  const auto local = root / "page.json";
  writeFile(local, "[{\"type\":\"file\",\"path\":\"stolen.bin\",\"size\":1}]");
  FakeHub::Reply page = FakeHub::Reply::withStatus(200, "[{\"type\":\"file\",\"path\":\"a.json\",\"size\":2}]",
                                                   {{"Link", "<file://" + local.string() + ">; rel=\"next\""}});
  page.contentType = "application/json";
  hub.scriptListing(listRepo, "", {page});
  try {
    const auto files = list();
    FAIL() << "read a local page, " << files.size() << " files";
  } catch (const platform::SystemError& e) {
    // The refusal comes from the session as a SystemError, not as a DownloadError.
    EXPECT_EQ(e.code(), platform::urlcode::unsupportedURL);
  }
}

TEST_F(HFTreeListerTest, RateLimitInASubfolderNamesIt) {
  hub.addFile(listRepo, "models/x.bin", "x", "\"1\"");
  // Only the subfolder is rate limited while the root lists normally, which lets the message name
  // models.
  hub.scriptListing(listRepo, "models", {FakeHub::Reply::withStatus(429)});
  try {
    list();
    FAIL();
  } catch (const DownloadError& e) {
    ASSERT_TRUE(e.is<DownloadError::RateLimited>());
    EXPECT_EQ(e.as<DownloadError::RateLimited>()->statusCode, 429);
    EXPECT_EQ(e.message(), "Hugging Face rate limit encountered: Rate limited while listing files in models (HTTP 429)");
  }
}

TEST_F(HFTreeListerTest, ErrorStatusesAreHttpErrorsThatCarryTheStatus) {
  // Whatever the body (none, the server's own page, even something that
  // parses as a listing), a refusal is an HTTP error, and the retry policy
  // alone decides whether it is worth another attempt.
  hub.addFile(listRepo, "models/x.bin", "x", "\"1\"");
  // Each case gives the status, the reply, and whether RetryPolicy should retry it. The 4xx codes
  // are final and the 5xx codes are retryable, whatever the body holds.
  const struct {
    int status;
    FakeHub::Reply reply;
    bool retryable;
  } cases[] = {
      {404, FakeHub::Reply::withStatus(404), false},
      {401, FakeHub::Reply::withStatus(401, "{\"error\":\"Invalid credentials\"}"), false},
      {410, FakeHub::Reply::withStatus(410, "[]"), false},
      {404, FakeHub::Reply::html(404), false},
      {500, FakeHub::Reply::withStatus(500), true},
      {502, FakeHub::Reply::withStatus(502, "[]"), true},
  };
  for (const auto& c : cases) {
    // Each round rescripts only the subfolder; the root keeps being served normally.
    hub.scriptListing(listRepo, "models", {c.reply});
    try {
      const auto files = list();
      ADD_FAILURE() << c.status << ": listed " << files.size() << " files";
    } catch (const DownloadError& e) {
      const auto* failed = e.as<DownloadError::DownloadFailed>();
      ASSERT_NE(failed, nullptr) << c.status << ": " << e.description();
      EXPECT_EQ(failed->path, "/api/models/" + listRepo + "/tree/main/models");
      try {
        // The stored exception is rethrown only to inspect its type and status code.
        std::rethrow_exception(failed->underlying);
      } catch (const HTTPStatusError& status) {
        EXPECT_EQ(status.statusCode(), c.status);
      } catch (...) {
        ADD_FAILURE() << c.status << ": the underlying error is not the status";
      }
      EXPECT_THAT(e.message(), ::testing::HasSubstr("HTTP error " + std::to_string(c.status)));
      EXPECT_EQ(RetryPolicy::isRetryable(e), c.retryable) << c.status;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.status << ": " << e.what();
    }
  }
}

TEST_F(HFTreeListerTest, HtmlAndWrongShapesAreErrors) {
  // One scripted reply is used per list() call, in order: an HTML page, a JSON object instead of
  // an array, then text that is not JSON. The last only has to throw some std::exception.
  hub.scriptListing(listRepo, "", {FakeHub::Reply::html(200), FakeHub::Reply::withStatus(200, "{\"error\":\"x\"}"),
                               FakeHub::Reply::withStatus(200, "not json")});
  try {
    list();
    FAIL();
  } catch (const DownloadError& e) {
    EXPECT_TRUE(e.is<DownloadError::HtmlErrorResponse>());
  }
  try {
    list();
    FAIL();
  } catch (const DownloadError& e) {
    EXPECT_TRUE(e.is<DownloadError::InvalidResponse>());
  }
  EXPECT_THROW(list(), std::exception);
}

TEST_F(HFTreeListerTest, OfflineSwitchBlocksEveryPageBeforeARequest) {
  // The offline switch is static state, and HubTest clears it in both SetUp and TearDown.
  HFClient::setOfflineMode(true);
  try {
    list("sub");
    FAIL();
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.message(), "Sonavek offline mode: listTree(/api/models/" + listRepo + "/tree/main/sub) blocked");
  }
  // No request at all reaches the hub, even for the root listing.
  EXPECT_EQ(hub.requestCount(), 0u);
}

}  // namespace
}  // namespace sonavek
