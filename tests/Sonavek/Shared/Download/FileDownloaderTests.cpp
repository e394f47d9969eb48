/*
 * Drives FileDownloader::ensure and fetchData against a fake hub whose scripted replies answer the
 * first requests for a file before it serves the stored one. A download goes to a .partial file
 * beside the destination, with the server's resume validator kept in a sidecar file. An
 * interrupted attempt or run resumes with Range and If-Range, and only a body of the expected size
 * that is not HTML reaches the final name. Retries wait on the fixture's virtual clock, so
 * clock.slept() gives the backoff, and each failed attempt leaves a DownloadUtils warning.
 */
#include "Sonavek/Shared/Download/FileDownloader.hpp"

#include "Sonavek/Shared/Download/DownloadError.hpp"
#include "Sonavek/Shared/Download/HTTPStatusError.hpp"
#include "tests/Sonavek/Shared/Download/HubTestFixture.hpp"

#include <gmock/gmock.h>

#include <mutex>

namespace sonavek {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::FakeHub;

const std::string testRepo = "Quellmark/test-repo";

class FileDownloaderTest : public testkit::HubTest {
 protected:
  // Final path of a repository file under the Model folder; partial() adds .partial to the same
  // name.
  fs::path dest(const std::string& name = "weights.bin") { return root / "Model" / name; }
  fs::path partial(const std::string& name = "weights.bin") { return root / "Model" / (name + ".partial"); }

  // Downloads path from the test repository into dest(path), with the expected size and an
  // optional progress callback; both optional arguments are left empty.
  FileDownloader::Outcome ensure(const std::string& path, int64_t size, const FileDownloader::BytesCallback& cb = {}) {
    return FileDownloader::ensure(RemoteFile{path, size}, testRepo, dest(path), std::nullopt, std::nullopt, cb);
  }

  /// The cache holds the finished file and no leftovers.
  void expectComplete(const std::string& name, const std::string& data) {
    EXPECT_EQ(readFile(dest(name)), data);
    EXPECT_FALSE(fs::exists(partial(name)));
    // validatorFile() names the sidecar holding the resume validator; it must disappear with the
    // partial file.
    EXPECT_FALSE(fs::exists(FileDownloader::validatorFile(partial(name))));
  }
  /// Nothing under the final name.
  void expectNothingFinal(const std::string& name) { EXPECT_FALSE(fs::exists(dest(name))); }

  std::vector<std::string> downloadWarnings() const { return logs.warnings("DownloadUtils"); }
};

// The first request is cut after 70000 of 200000 bytes. The retry waits 1 s, asks for bytes=70000-
// with If-Range set to the ETag, and the final file must be byte-identical.
TEST_F(FileDownloaderTest, InterruptedTransferIsResumedToAByteIdenticalFile) {
  const std::string data = payload(200000);
  hub.addFile(testRepo, "weights.bin", data, "\"v1\"");
  hub.script(testRepo, "weights.bin", {FakeHub::Reply::drop(70000)});

  // The lock keeps the vector consistent if the callback is called from another thread.
  std::mutex m;
  std::vector<std::pair<int64_t, int64_t>> progress;
  const auto outcome = ensure("weights.bin", static_cast<int64_t>(data.size()), [&](int64_t bytes, int64_t total) {
    std::lock_guard lock(m);
    progress.emplace_back(bytes, total);
  });

  EXPECT_EQ(outcome, FileDownloader::Outcome::downloaded);
  expectComplete("weights.bin", data);
  const auto requests = hub.fileRequests(testRepo, "weights.bin");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].header("range"));
  EXPECT_EQ(requests[1].header("range").value_or(""), "bytes=70000-");
  EXPECT_EQ(requests[1].header("if-range").value_or(""), "\"v1\"");
  EXPECT_THAT(logs.infos("DownloadUtils"),
              ::testing::Contains("Resuming weights.bin from byte 70000 (attempt 2)"));
  ASSERT_EQ(downloadWarnings().size(), 1u);
  EXPECT_THAT(downloadWarnings()[0], StartsWith("Download attempt 1 for weights.bin failed: "));
  EXPECT_THAT(downloadWarnings()[0], HasSubstr("Retrying in 1.0s."));
  EXPECT_EQ(clock.slept(), std::chrono::seconds(1));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(int64_t(200000), int64_t(200000)));
  // The resumed transfer counts from the bytes already on disk.
  const auto resumed = std::find_if(progress.begin(), progress.end(), [](auto& p) { return p.first > 70000; });
  ASSERT_NE(resumed, progress.end());
  // Totals stay the whole file, 200000, not the 130000 still to fetch.
  EXPECT_EQ(resumed->second, 200000);
}

// Four attempts fail: a cut at 30000 bytes, then three 500 answers. The throw leaves the 30000
// bytes and the v1 validator on disk, and the next call continues from there.
TEST_F(FileDownloaderTest, PartialFileLeftByAFailedRunIsResumedByTheNextRun) {
  const std::string data = payload(120000, 'c');
  hub.addFile(testRepo, "weights.bin", data, "\"v1\"");
  hub.script(testRepo, "weights.bin",
             {FakeHub::Reply::drop(30000), FakeHub::Reply::withStatus(500), FakeHub::Reply::withStatus(500),
              FakeHub::Reply::withStatus(500)});

  EXPECT_THROW(ensure("weights.bin", static_cast<int64_t>(data.size())), DownloadError);
  expectNothingFinal("weights.bin");
  EXPECT_EQ(fs::file_size(partial()), 30000u);
  EXPECT_EQ(readFile(FileDownloader::validatorFile(partial())), "\"v1\"");

  // The script is used up, so the hub serves the remaining bytes to the Range request.
  EXPECT_EQ(ensure("weights.bin", static_cast<int64_t>(data.size())), FileDownloader::Outcome::downloaded);
  expectComplete("weights.bin", data);
  EXPECT_EQ(hub.fileRequests(testRepo, "weights.bin").back().header("range").value_or(""), "bytes=30000-");
}

// A cut at 40000 bytes of v1 is followed by a reply that swaps the stored file for v2.
TEST_F(FileDownloaderTest, ChangedETagRestartsFromZero) {
  const std::string v1 = payload(100000, 'a');
  const std::string v2 = payload(100000, 'k');
  hub.addFile(testRepo, "weights.bin", v1, "\"v1\"");
  FakeHub::File next;
  next.data = v2;
  next.etag = "\"v2\"";
  FakeHub::Reply changed;
  changed.replaceFile = next;
  hub.script(testRepo, "weights.bin", {FakeHub::Reply::drop(40000), changed});

  EXPECT_EQ(ensure("weights.bin", 100000), FileDownloader::Outcome::downloaded);

  // The resume was asked for with the old validator; the server answered
  // with the whole new version, which replaced the old bytes entirely.
  const auto requests = hub.fileRequests(testRepo, "weights.bin");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("if-range").value_or(""), "\"v1\"");
  // No v1 bytes remain: the result is exactly v2.
  expectComplete("weights.bin", v2);
}

TEST_F(FileDownloaderTest, ShortBodyIsRefusedAndNothingIsCached) {
  FakeHub::File file;
  file.data = payload(999);
  file.etag = "\"s\"";
  // The hub serves 999 bytes for a file expected at 1000.
  hub.addFile(testRepo, "weights.bin", file);

  try {
    ensure("weights.bin", 1000);
    FAIL() << "a short body was accepted";
  } catch (const DownloadError& e) {
    ASSERT_TRUE(e.is<DownloadError::InvalidArtifact>());
    // The reason gives the expected and received byte counts.
    EXPECT_EQ(e.as<DownloadError::InvalidArtifact>()->reason, "size mismatch (expected 1000 bytes, got 999)");
  }
  expectNothingFinal("weights.bin");
  // A body that fails validation leaves neither partial file nor validator for a later run to
  // resume.
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(FileDownloader::validatorFile(partial())));
  // Retried as an invalid artifact: 4 attempts, waits of 1, 2 and 4 seconds.
  EXPECT_EQ(hub.fileRequests(testRepo, "weights.bin").size(), 4u);
  EXPECT_EQ(clock.slept(), std::chrono::seconds(7));
}

// Rate-limit reply: its status, an optional Retry-After value, the wait in seconds the retry must
// take, and whether the warning credits the server's header.
struct RateLimitCase {
  int status;
  std::optional<std::string> retryAfter;
  int expectedWait;
  bool serverSuffix;
};

class RateLimitTest : public FileDownloaderTest, public ::testing::WithParamInterface<RateLimitCase> {};

// One rate-limit reply, then the file: exactly one warning and one wait before success.
TEST_P(RateLimitTest, WaitsAndRetries) {
  const auto& c = GetParam();
  const std::string data = payload(5000);
  hub.addFile(testRepo, "weights.bin", data, "\"r\"");
  std::vector<std::pair<std::string, std::string>> headers;
  if (c.retryAfter) headers.emplace_back("Retry-After", *c.retryAfter);
  hub.script(testRepo, "weights.bin", {FakeHub::Reply::withStatus(c.status, "slow down", headers)});

  EXPECT_EQ(ensure("weights.bin", 5000), FileDownloader::Outcome::downloaded);
  expectComplete("weights.bin", data);
  EXPECT_EQ(clock.slept(), std::chrono::seconds(c.expectedWait));
  ASSERT_EQ(downloadWarnings().size(), 1u);
  const std::string wait = std::to_string(c.expectedWait) + ".0s";
  EXPECT_THAT(downloadWarnings()[0],
              HasSubstr("Hugging Face rate limit encountered: Rate limited while downloading weights.bin (HTTP " +
                        std::to_string(c.status) + ")"));
  EXPECT_THAT(downloadWarnings()[0],
              ::testing::EndsWith("Retrying in " + wait + (c.serverSuffix ? " (server Retry-After)." : ".")));
}

// A Retry-After of 7 is honoured. A 503 without one falls back to the 1 s backoff. A value of 45
// is held to 30. The fractional 0.5 is not taken as a server value, so the wait is the 1 s backoff
// with no suffix.
INSTANTIATE_TEST_SUITE_P(Statuses, RateLimitTest,
                         ::testing::Values(RateLimitCase{429, "7", 7, true}, RateLimitCase{503, std::nullopt, 1, false},
                                           RateLimitCase{429, "45", 30, true}, RateLimitCase{503, "0.5", 1, false}));

// A 600-byte partial with a matching validator makes the first request ask for bytes=600-. The 416
// answer discards it, logged as a refused artifact, and the second request fetches all 3000 bytes
// without a Range.
TEST_F(FileDownloaderTest, RejectedResumeRangeClearsThePartialFileAndStartsOver) {
  const std::string data = payload(3000);
  hub.addFile(testRepo, "weights.bin", data, "\"v1\"");
  writeFile(partial(), payload(600, 'q'));
  writeFile(FileDownloader::validatorFile(partial()), "\"v1\"");
  hub.script(testRepo, "weights.bin", {FakeHub::Reply::withStatus(416)});

  EXPECT_EQ(ensure("weights.bin", 3000), FileDownloader::Outcome::downloaded);
  expectComplete("weights.bin", data);
  const auto requests = hub.fileRequests(testRepo, "weights.bin");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("range").value_or(""), "bytes=600-");
  EXPECT_FALSE(requests[1].header("range"));
  ASSERT_EQ(downloadWarnings().size(), 1u);
  EXPECT_THAT(downloadWarnings()[0], HasSubstr("(server rejected resume range (416)); refusing to cache it."));
}

// The hub ignores the range and sends the full file. In one request, the downloader must write it
// from byte 0 rather than append it to the 600 bytes already there.
TEST_F(FileDownloaderTest, FullAnswerToARangedRequestRewritesThePartialFile) {
  const std::string data = payload(3000);
  hub.addFile(testRepo, "weights.bin", data, "\"v1\"");
  writeFile(partial(), payload(600, 'q'));
  writeFile(FileDownloader::validatorFile(partial()), "\"v1\"");
  FakeHub::Reply full;
  full.ignoreRange = true;
  hub.script(testRepo, "weights.bin", {full});

  EXPECT_EQ(ensure("weights.bin", 3000), FileDownloader::Outcome::downloaded);
  expectComplete("weights.bin", data);
  EXPECT_EQ(hub.fileRequests(testRepo, "weights.bin").size(), 1u);
}

// A partial already at the expected 1000 bytes is checked and moved into place without contacting
// the hub.
TEST_F(FileDownloaderTest, CompletePartialFileIsAcceptedWithoutARequest) {
  const std::string data = payload(1000);
  writeFile(partial(), data);
  writeFile(FileDownloader::validatorFile(partial()), "\"v1\"");

  EXPECT_EQ(ensure("weights.bin", 1000), FileDownloader::Outcome::downloaded);
  expectComplete("weights.bin", data);
  EXPECT_EQ(hub.requestCount(), 0u);
}

// A full-size partial that starts with an HTML doctype is dropped and refetched within the first
// attempt. So there is one request without a Range, and no warning, since no attempt failed.
TEST_F(FileDownloaderTest, CompletePartialFileThatIsAPageIsFetchedAgainInTheSameAttempt) {
  const std::string data = payload(1000);
  hub.addFile(testRepo, "weights.bin", data, "\"v1\"");
  std::string page = "<!DOCTYPE html><html>";
  page.resize(1000, ' ');
  writeFile(partial(), page);
  writeFile(FileDownloader::validatorFile(partial()), "\"v1\"");

  EXPECT_EQ(ensure("weights.bin", 1000), FileDownloader::Outcome::downloaded);
  expectComplete("weights.bin", data);
  const auto requests = hub.fileRequests(testRepo, "weights.bin");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].header("range"));
  EXPECT_TRUE(downloadWarnings().empty());
}

// Without a validator the partial bytes cannot be tied to a server version, so the first request
// is a plain full download.
TEST_F(FileDownloaderTest, PartialFileWithoutValidatorIsThrownAway) {
  const std::string data = payload(2000);
  hub.addFile(testRepo, "weights.bin", data, "\"v1\"");
  writeFile(partial(), payload(700, 'z'));

  EXPECT_EQ(ensure("weights.bin", 2000), FileDownloader::Outcome::downloaded);
  expectComplete("weights.bin", data);
  EXPECT_FALSE(hub.fileRequests(testRepo, "weights.bin")[0].header("range"));
}

// Validator bytes that are not valid text count as absent: neither Range nor If-Range is sent.
TEST_F(FileDownloaderTest, ValidatorThatIsNotTextCountsAsUnreadable) {
  const std::string data = payload(2000);
  hub.addFile(testRepo, "weights.bin", data, "\"v1\"");
  writeFile(partial(), payload(700, 'z'));
  writeFile(FileDownloader::validatorFile(partial()), "\"v\xFF\xFE\"");

  EXPECT_EQ(ensure("weights.bin", 2000), FileDownloader::Outcome::downloaded);
  expectComplete("weights.bin", data);
  const auto requests = hub.fileRequests(testRepo, "weights.bin");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].header("range"));
  EXPECT_FALSE(requests[0].header("if-range"));
}

// resumeValidator() takes a strong ETag first and passes over a weak one (W/ prefix) for
// Last-Modified; with neither usable there is no validator.
TEST(FileDownloaderValidatorTest, StrongETagElseLastModifiedElseNothing) {
  const auto validator = [](std::optional<std::string> etag, std::optional<std::string> lastModified) {
    platform::net::HttpResponseHead head;
    if (etag) head.headers.add("ETag", *etag);
    if (lastModified) head.headers.add("Last-Modified", *lastModified);
    return FileDownloader::resumeValidator(head);
  };
  const std::string date = "Tue, 14 Nov 2023 22:13:30 GMT";
  EXPECT_EQ(validator("\"abc\"", date), "\"abc\"");
  EXPECT_EQ(validator("W/\"abc\"", date), date);
  EXPECT_EQ(validator("W/\"abc\"", std::nullopt), std::nullopt);
  EXPECT_EQ(validator(std::nullopt, date), date);
  EXPECT_EQ(validator(std::nullopt, std::nullopt), std::nullopt);
}

// The only validator is weak, so after the cut at 30000 bytes the retry refetches from the start.
TEST_F(FileDownloaderTest, BrokenTransferWithOnlyAWeakTagStartsOverWithoutARange) {
  const std::string data = payload(90000);
  hub.addFile(testRepo, "weights.bin", data, "W/\"weak\"");
  hub.script(testRepo, "weights.bin", {FakeHub::Reply::drop(30000)});

  EXPECT_EQ(ensure("weights.bin", 90000), FileDownloader::Outcome::downloaded);
  expectComplete("weights.bin", data);
  const auto requests = hub.fileRequests(testRepo, "weights.bin");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[1].header("range"));
}

// The file has Last-Modified and the cut reply adds a weak ETag, so the retry resumes at 30000
// with Last-Modified as If-Range.
TEST_F(FileDownloaderTest, BrokenTransferResumesWithLastModifiedBesideAWeakTag) {
  const std::string data = payload(90000);
  FakeHub::File file;
  file.data = data;
  file.lastModified = "Tue, 14 Nov 2023 22:13:30 GMT";
  hub.addFile(testRepo, "weights.bin", file);
  FakeHub::Reply weak = FakeHub::Reply::drop(30000);
  weak.headers.emplace_back("ETag", "W/\"weak\"");
  hub.script(testRepo, "weights.bin", {weak});

  EXPECT_EQ(ensure("weights.bin", 90000), FileDownloader::Outcome::downloaded);
  expectComplete("weights.bin", data);
  const auto requests = hub.fileRequests(testRepo, "weights.bin");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("range").value_or(""), "bytes=30000-");
  EXPECT_EQ(requests[1].header("if-range").value_or(""), *file.lastModified);
}

// SwitchingClock turns offline mode on after the wait before attempt 2, which is then refused
// without a request: one request and one warning in all.
TEST_F(FileDownloaderTest, OfflineSwitchBetweenAttemptsEndsTheRetries) {
  hub.addFile(testRepo, "weights.bin", payload(5000), "\"v\"");
  hub.script(testRepo, "weights.bin", {FakeHub::Reply::withStatus(500)});
  // The switch goes on while the loop waits before the second attempt.
  struct SwitchingClock : platform::VirtualClock {
    void sleep(std::chrono::nanoseconds d, std::stop_token token) override {
      VirtualClock::sleep(d, token);
      HFClient::setOfflineMode(true);
    }
  } switching;
  FileDownloader::setRetryClock(&switching);
  try {
    ensure("weights.bin", 5000);
    FAIL();
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.message(), "Sonavek offline mode: download(weights.bin) blocked");
  }
  EXPECT_EQ(hub.fileRequests(testRepo, "weights.bin").size(), 1u);
  EXPECT_EQ(downloadWarnings().size(), 1u);
}

// Two 200 answers that are HTML are both rejected. The first is caught by its Content-Type header,
// the second by a body that starts, after blank lines, with an uppercase doctype. The third
// request gets the real file.
TEST_F(FileDownloaderTest, HtmlAnswerIsNeverCached) {
  const std::string data = payload(2000);
  hub.addFile(testRepo, "weights.bin", data, "\"v1\"");
  FakeHub::Reply htmlWithoutType = FakeHub::Reply::withStatus(200, "\n\n<!DOCTYPE HTML><html></html>");
  hub.script(testRepo, "weights.bin", {FakeHub::Reply::html(200), htmlWithoutType});

  EXPECT_EQ(ensure("weights.bin", -1), FileDownloader::Outcome::downloaded);
  expectComplete("weights.bin", data);
  const auto warnings = downloadWarnings();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_THAT(warnings[0], HasSubstr("(server returned Content-Type: text/html; charset=utf-8)"));
  EXPECT_THAT(warnings[1], HasSubstr("(response body begins with HTML markup)"));
}

// A 404 fails after one request, with no retry; the error wraps an HTTPStatusError carrying the
// status.
TEST_F(FileDownloaderTest, ClientErrorStatusIsNotRetried) {
  try {
    ensure("missing.bin", 10);
    FAIL();
  } catch (const DownloadError& e) {
    ASSERT_TRUE(e.is<DownloadError::DownloadFailed>());
    try {
      std::rethrow_exception(e.as<DownloadError::DownloadFailed>()->underlying);
    } catch (const HTTPStatusError& status) {
      EXPECT_EQ(status.statusCode(), 404);
    }
  }
  EXPECT_EQ(hub.requestCount(), 1u);
  expectNothingFinal("missing.bin");
}

// With offline mode on, ensure and fetchData both throw before any request; each message names the
// blocked operation and its path or label.
TEST_F(FileDownloaderTest, OfflineSwitchMakesNoRequest) {
  hub.addFile(testRepo, "weights.bin", payload(100), "\"v1\"");
  HFClient::setOfflineMode(true);
  try {
    ensure("weights.bin", 100);
    FAIL();
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.message(), "Sonavek offline mode: download(weights.bin) blocked");
  }
  try {
    FileDownloader::fetchData(*platform::net::Url::parse(hub.baseUrl() + "/" + testRepo + "/resolve/main/weights.bin"),
                              "weights", 4, 1.0, std::nullopt);
    FAIL();
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.message(), "Sonavek offline mode: fetchFile(weights) blocked");
  }
  EXPECT_EQ(hub.requestCount(), 0u);
  expectNothingFinal("weights.bin");
}

TEST_F(FileDownloaderTest, RepositoryPathIsPercentEncodedAsAPath) {
  // Slashes and the path's own punctuation stay; a semicolon (a path
  // parameter to some servers), blanks and non-ASCII letters are encoded.
  const std::string name = "dir/a;b c\xC3\xA9+@.bin";
  hub.addFile(testRepo, name, payload(50), "\"p\"");
  EXPECT_EQ(FileDownloader::ensure(RemoteFile{name, 50}, testRepo, root / "out.bin", std::nullopt, std::nullopt, {}),
            FileDownloader::Outcome::downloaded);
  const auto requests = hub.fileRequests(testRepo, name);
  ASSERT_EQ(requests.size(), 1u);
  // For example a;b c and é become a%3Bb%20c%C3%A9, while + and @ pass through unchanged.
  EXPECT_EQ(requests[0].target, "/" + testRepo + "/resolve/main/dir/a%3Bb%20c%C3%A9+@.bin");
}

TEST_F(FileDownloaderTest, ZeroSizeFileIsCreatedWithoutARequest) {
  // A size of 0 needs no transfer: the empty file is created directly and the outcome reports
  // that.
  EXPECT_EQ(ensure("empty.txt", 0), FileDownloader::Outcome::createdEmpty);
  EXPECT_TRUE(fs::is_regular_file(dest("empty.txt")));
  EXPECT_EQ(fs::file_size(dest("empty.txt")), 0u);
  EXPECT_EQ(hub.requestCount(), 0u);
}

TEST_F(FileDownloaderTest, EmptyFileThatCannotBeCreatedIsAnError) {
  // A folder that exists but where no file can be created, even by root.
  const fs::path unwritable = "/proc/self/sonavek-empty-file";
  // A file-system failure surfaces as platform::SystemError, not as a DownloadError.
  EXPECT_THROW(FileDownloader::ensure(RemoteFile{"empty.txt", 0}, testRepo, unwritable, std::nullopt, std::nullopt, {}),
               platform::SystemError);
  std::error_code ec;
  EXPECT_FALSE(fs::exists(unwritable, ec));
}

// The hub redirects to a second fake server: the bearer token goes to the hub, and the redirected
// request carries no authorization header.
TEST_F(FileDownloaderTest, TokenGoesToTheHubOnlyAndNotAcrossARedirect) {
  platform::env::set("HF_TOKEN", "secret-token");
  FakeHub mirror;
  const std::string data = payload(4000);
  mirror.addFile(testRepo, "weights.bin", data, "\"m\"");
  hub.script(testRepo, "weights.bin", {FakeHub::Reply::redirect(mirror.baseUrl() + "/" + testRepo + "/resolve/main/weights.bin")});

  EXPECT_EQ(ensure("weights.bin", 4000), FileDownloader::Outcome::downloaded);
  expectComplete("weights.bin", data);
  const auto atHub = hub.fileRequests(testRepo, "weights.bin");
  const auto atMirror = mirror.fileRequests(testRepo, "weights.bin");
  ASSERT_EQ(atHub.size(), 1u);
  ASSERT_EQ(atMirror.size(), 1u);
  EXPECT_EQ(atHub[0].header("authorization").value_or(""), "Bearer secret-token");
  EXPECT_FALSE(atMirror[0].header("authorization"));
}

// fetchData retries a 502 once after a 1 s wait and returns the body.
TEST_F(FileDownloaderTest, FetchDataReturnsTheBodyAfterARetry) {
  hub.addFile(testRepo, "vocab.json", "{\"a\":1}", "\"j\"");
  hub.script(testRepo, "vocab.json", {FakeHub::Reply::withStatus(502)});
  const auto body = FileDownloader::fetchData(
      *platform::net::Url::parse(hub.baseUrl() + "/" + testRepo + "/resolve/main/vocab.json"), "vocab.json", 4, 1.0,
      std::nullopt);
  EXPECT_EQ(std::string(body.begin(), body.end()), "{\"a\":1}");
  EXPECT_EQ(clock.slept(), std::chrono::seconds(1));
}

}  // namespace
}  // namespace sonavek
