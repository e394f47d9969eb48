#include "Sonavek/Shared/Download/FileDownloader.hpp"

#include "Platform/Core/Error.hpp"

#include "tests/Sonavek/Shared/Download/HubTestFixture.hpp"

#include <gmock/gmock.h>

#include <sys/resource.h>

#include <csignal>

namespace sonavek {
namespace {

namespace fs = std::filesystem;
namespace net = platform::net;
using testsupport::FakeHub;

const std::string streamRepo = "Quellmark/stream-repo";

class StreamDownloadTest : public testkit::HubTest {
 protected:
  net::HttpRequest request(const std::string& path) {
    return HFClient::makeRequest(*net::Url::parse(hub.baseUrl() + "/" + streamRepo + "/resolve/main/" + path));
  }
  std::vector<std::pair<int64_t, int64_t>> progress;
  FileDownloader::BytesCallback recorder() {
    return [this](int64_t b, int64_t t) { progress.emplace_back(b, t); };
  }
  fs::path file() { return root / "f.partial"; }
};

TEST_F(StreamDownloadTest, PartialAnswerAppendsAndCountsFromTheResumedOffset) {
  const std::string data = payload(1000);
  hub.addFile(streamRepo, "f.bin", data, "\"e\"");
  writeFile(file(), data.substr(0, 600));
  auto req = request("f.bin");
  req.headers.set("Range", "bytes=600-");
  req.headers.set("If-Range", "\"e\"");
  int responses = 0;
  const auto head = FileDownloader::streamDownload(req, file(), 600, std::nullopt, recorder(),
                                                   [&](const net::HttpResponseHead&) { ++responses; });
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(responses, 1);
  EXPECT_EQ(readFile(file()), data);
  ASSERT_FALSE(progress.empty());
  EXPECT_GT(progress.front().first, 600);
  EXPECT_EQ(progress.front().second, 1000);
  EXPECT_EQ(progress.back(), std::make_pair(int64_t(1000), int64_t(1000)));
}

TEST_F(StreamDownloadTest, FullAnswerTruncatesTheFile) {
  const std::string data = payload(300);
  hub.addFile(streamRepo, "f.bin", data, "\"e\"");
  writeFile(file(), payload(900, 'z'));
  const auto head = FileDownloader::streamDownload(request("f.bin"), file(), 0, std::nullopt, recorder(), {});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(readFile(file()), data);
  EXPECT_EQ(progress.back(), std::make_pair(int64_t(300), int64_t(300)));
}

TEST_F(StreamDownloadTest, UnknownRangeTotalIsTheOffsetPlusTheLength) {
  hub.script(streamRepo, "f.bin", {FakeHub::Reply::withStatus(206, payload(400), {{"Content-Range", "bytes 600-999/*"}})});
  writeFile(file(), payload(600));
  FileDownloader::streamDownload(request("f.bin"), file(), 600, std::nullopt, recorder(), {});
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(int64_t(1000), int64_t(1000)));
  EXPECT_EQ(fs::file_size(file()), 1000u);
}

TEST_F(StreamDownloadTest, ErrorStatusLeavesTheFileAlone) {
  const auto head = FileDownloader::streamDownload(request("absent.bin"), file(), 0, std::nullopt, recorder(), {});
  EXPECT_EQ(head.status, 404);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(progress.empty());

  writeFile(file(), "kept");
  hub.script(streamRepo, "f.bin", {FakeHub::Reply::withStatus(503, "busy")});
  EXPECT_EQ(FileDownloader::streamDownload(request("f.bin"), file(), 4, std::nullopt, recorder(), {}).status, 503);
  EXPECT_EQ(readFile(file()), "kept");
}

TEST_F(StreamDownloadTest, BrokenTransferKeepsEveryReceivedByte) {
  const std::string data = payload(100000);
  hub.addFile(streamRepo, "f.bin", data, "\"e\"");
  hub.script(streamRepo, "f.bin", {FakeHub::Reply::drop(40000)});
  EXPECT_THROW(FileDownloader::streamDownload(request("f.bin"), file(), 0, std::nullopt, recorder(), {}),
               platform::SystemError);
  EXPECT_EQ(readFile(file()), data.substr(0, 40000));
}

TEST_F(StreamDownloadTest, FailedWriteEndsTheTransferWithTheFileError) {
  // The file may grow to 40000 bytes only: a later block cannot be written.
  const std::string data = payload(100000);
  hub.addFile(streamRepo, "f.bin", data, "\"e\"");
  struct FileSizeLimit {
    rlimit previous{};
    void (*previousHandler)(int) = nullptr;
    explicit FileSizeLimit(rlim_t bytes) {
      ::getrlimit(RLIMIT_FSIZE, &previous);
      previousHandler = std::signal(SIGXFSZ, SIG_IGN);
      rlimit limited = previous;
      limited.rlim_cur = bytes;
      ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
      ::setrlimit(RLIMIT_FSIZE, &previous);
      std::signal(SIGXFSZ, previousHandler);
    }
  };
  {
    FileSizeLimit limit(40000);
    try {
      FileDownloader::streamDownload(request("f.bin"), file(), 0, std::nullopt, recorder(), {});
      FAIL() << "the transfer ignored a failed write";
    } catch (const platform::SystemError& e) {
      EXPECT_EQ(e.domain(), platform::domain::file);
    }
  }
  // Progress stops before the block that could not be stored whole.
  ASSERT_FALSE(progress.empty());
  EXPECT_LT(progress.back().first, 40000);
  EXPECT_EQ(readFile(file()), data.substr(0, 40000));
}

TEST_F(StreamDownloadTest, CancelledTransferThrowsTheCancellation) {
  hub.addFile(streamRepo, "f.bin", payload(100), "\"e\"");
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(FileDownloader::streamDownload(request("f.bin"), file(), 0, std::nullopt, {}, {}, stop.get_token()),
               platform::CancellationError);
}

}  // namespace
}  // namespace sonavek
