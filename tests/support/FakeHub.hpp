#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

/// A model hub on 127.0.0.1 (random port) for tests: it lists repositories
/// ("/api/models/<org>/<repo>/tree/main[/<path>]", JSON pages with an optional
/// "Link" rel="next" cursor) and serves their files
/// ("/<org>/<repo>/resolve/main/<path>") with ETag, Last-Modified, Range and
/// If-Range. Each file and each listing can be scripted to answer its next
/// requests differently: an error status, an HTML page, a body that breaks
/// off, a full answer to a ranged request, a redirect, a new version of the
/// file.
class FakeHub {
 public:
  /// One file of a repository.
  struct File {
    std::string data;
    /// Sent as "ETag" when set.
    std::optional<std::string> etag;
    std::optional<std::string> lastModified;
    std::string contentType = "application/octet-stream";
    /// The size the listing announces; absent: the real size.
    std::optional<int64_t> listedSize;
    /// False: the listing gives no "size" for this file.
    bool listSize = true;
  };

  /// A scripted answer to one request.
  struct Reply {
    /// 0: serve the file (or listing) normally, honouring Range/If-Range.
    int status = 0;
    std::string body;
    std::string contentType = "text/plain";
    std::vector<std::pair<std::string, std::string>> headers;
    /// Serve normally but break the connection after this many body bytes
    /// (the full length is announced).
    std::optional<size_t> dropAfter;
    /// Serve the whole file with 200 even when a range was asked for.
    bool ignoreRange = false;
    /// Answer 302 to this address.
    std::optional<std::string> redirectTo;
    /// Before answering, replace the file by this one (a new version).
    std::optional<File> replaceFile;

    static Reply withStatus(int status, std::string body = {},
                            std::vector<std::pair<std::string, std::string>> headers = {});
    static Reply html(int status = 200);
    static Reply drop(size_t afterBytes);
    static Reply redirect(std::string to);
  };

  /// A request as the hub received it.
  struct Request {
    std::string method;
    std::string path;  ///< decoded path without the query
    std::string target;  ///< as sent, with the query
    std::map<std::string, std::string> headers;  ///< names in lower case
    std::optional<std::string> header(const std::string& lowerName) const;
  };

  FakeHub();
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  /// "http://127.0.0.1:<port>".
  std::string baseUrl() const;
  int port() const { return port_; }

  /// Adds or replaces a file; `repo` is the hub id ("Quellmark/<name>").
  void addFile(const std::string& repo, const std::string& path, File file);
  void addFile(const std::string& repo, const std::string& path, std::string data,
               std::optional<std::string> etag = std::nullopt);
  /// Adds every regular file under `folder` (as `prefix` + its relative path).
  void addFolder(const std::string& repo, const std::string& prefix, const std::string& folder);
  /// Adds a raw entry to the listing of folder `dir` ("" for the root), for
  /// entries that no real file stands behind (hostile or odd paths).
  void addListingEntry(const std::string& repo, const std::string& dir, std::string path,
                       std::string type, std::optional<int64_t> size);
  /// Entries per listing page; 0 (default) lists everything on one page.
  void setPageSize(size_t entries);

  /// Answers for the next requests of a file, in order; afterwards the file
  /// is served normally.
  void script(const std::string& repo, const std::string& path, std::vector<Reply> replies);
  /// Answers for the next listing requests of folder `dir` ("" for the root).
  void scriptListing(const std::string& repo, const std::string& dir, std::vector<Reply> replies);

  std::vector<Request> requests() const;
  /// Requests of one file's address.
  std::vector<Request> fileRequests(const std::string& repo, const std::string& path) const;
  size_t requestCount() const;
  void clearRequests();

 private:
  struct State;
  std::unique_ptr<State> state_;
  int port_ = 0;
};

}  // namespace testsupport
