/*
 * Runs a fake model hub over cpp-httplib. State holds, under one mutex, the repositories (files,
 * raw listing entries and per-path queues of scripted replies), the log of received requests, the
 * server and its thread. The constructor binds a loopback port the system picks and runs the
 * accept loop on its own thread. Every GET goes through State::handle, which records the request
 * and routes it by path shape to handleListing or handleFile. Each of those pops at most one
 * scripted reply per request and serves normally once the queue is empty, while tests keep adding
 * files and scripts from their own thread.
 */
#include "tests/support/FakeHub.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

// The cast to unsigned char keeps bytes above 127 valid for std::tolower; header names are stored
// this way so Request::header lookups ignore case.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// "bytes=N-" → N; anything else is not a range this hub understands.
std::optional<size_t> rangeStart(const std::string& value) {
  const std::string prefix = "bytes=";
  // Examples: "bytes=100-" gives 100, "bytes=0-99" gives 0 (the end is ignored), "bytes=-5" gives
  // nothing because the dash comes first, and "bytes=x-" gives nothing because stoull throws.
  if (value.rfind(prefix, 0) != 0) return std::nullopt;
  const std::string rest = value.substr(prefix.size());
  const auto dash = rest.find('-');
  if (dash == std::string::npos || dash == 0) return std::nullopt;
  try {
    return static_cast<size_t>(std::stoull(rest.substr(0, dash)));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// A nonzero status makes handleFile and handleListing answer with exactly this body and headers
// instead of the real content.
FakeHub::Reply FakeHub::Reply::withStatus(int status, std::string body,
                                          std::vector<std::pair<std::string, std::string>> headers) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// The status defaults to 200, so the client gets a successful answer that is an HTML page rather
// than the file.
FakeHub::Reply FakeHub::Reply::html(int status) {
  Reply r;
  r.status = status;
  r.body = "<!DOCTYPE html>\n<html><head><title>Busy</title></head><body>Try later</body></html>";
  r.contentType = "text/html; charset=utf-8";
  return r;
}

// The status stays 0, so the file is served normally with its full length announced, and only the
// content provider cuts it short.
FakeHub::Reply FakeHub::Reply::drop(size_t afterBytes) {
  Reply r;
  r.dropAfter = afterBytes;
  return r;
}

// handleFile checks redirectTo before status, so a redirect wins over any status; handleListing
// looks only at status, so it treats this reply as a normal listing.
FakeHub::Reply FakeHub::Reply::redirect(std::string to) {
  Reply r;
  r.redirectTo = std::move(to);
  return r;
}

// The key must already be lower case. When a header arrived more than once, emplace in handle kept
// only the first value.
std::optional<std::string> FakeHub::Request::header(const std::string& lowerName) const {
  const auto it = headers.find(lowerName);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

struct FakeHub::State {
  struct RawEntry {
    std::string path;
    std::string type;
    std::optional<int64_t> size;
  };
  struct Repo {
    std::map<std::string, File> files;
    std::map<std::string, std::vector<RawEntry>> rawEntries;  // by folder
    // Queues of scripted replies keyed by file path, consumed front first, one per request.
    std::map<std::string, std::deque<Reply>> fileScripts;
    std::map<std::string, std::deque<Reply>> listingScripts;
  };

  mutable std::mutex mutex;
  std::map<std::string, Repo> repos;
  // Zero means one page with every entry.
  size_t pageSize = 0;
  std::vector<Request> requests;
  httplib::Server server;
  std::thread thread;
  // Copied from the bound port so the absolute URL in the Link header can be built.
  int port = 0;

  // A missing or drained queue gives nullopt, and the caller then serves normally.
  std::optional<Reply> nextReply(std::map<std::string, std::deque<Reply>>& scripts, const std::string& key) {
    auto it = scripts.find(key);
    if (it == scripts.end() || it->second.empty()) return std::nullopt;
    Reply r = std::move(it->second.front());
    it->second.pop_front();
    return r;
  }

  static void applyPlain(const Reply& reply, httplib::Response& res) {
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    res.set_content(reply.body, reply.contentType);
  }

  // The entries of one folder of a repository, sorted by path.
  nlohmann::json entries(const Repo& repo, const std::string& dir) const {
    // Keying by path sorts the entries and merges duplicates. For example, with dir "a" and files
    // "a/x" and "a/b/y", the result is file "a/x" and directory "a/b". Raw entries are applied
    // after the generated ones, so a raw entry replaces a generated entry with the same path.
    std::map<std::string, nlohmann::json> out;
    const std::string prefix = dir.empty() ? "" : dir + "/";
    for (const auto& [path, file] : repo.files) {
      if (path.rfind(prefix, 0) != 0) continue;
      const std::string rest = path.substr(prefix.size());
      const auto slash = rest.find('/');
      if (slash == std::string::npos) {
        nlohmann::json e = {{"type", "file"}, {"path", path}};
        if (file.listSize) e["size"] = file.listedSize.value_or(static_cast<int64_t>(file.data.size()));
        out[path] = e;
      } else {
        const std::string sub = prefix + rest.substr(0, slash);
        out[sub] = nlohmann::json{{"type", "directory"}, {"path", sub}, {"size", 0}};
      }
    }
    if (auto it = repo.rawEntries.find(dir); it != repo.rawEntries.end()) {
      for (const auto& raw : it->second) {
        nlohmann::json e = {{"type", raw.type}, {"path", raw.path}};
        if (raw.size) e["size"] = *raw.size;
        out[raw.path] = e;
      }
    }
    nlohmann::json arr = nlohmann::json::array();
    for (auto& [_, e] : out) arr.push_back(e);
    return arr;
  }

  void handleListing(const httplib::Request& req, httplib::Response& res, const std::string& repoId,
                     const std::string& dir) {
    std::unique_lock lock(mutex);
    Repo& repo = repos[repoId];
    // A reply with status 0 is still consumed here, and then the normal listing is served.
    if (auto reply = nextReply(repo.listingScripts, dir)) {
      if (reply->status != 0) {
        applyPlain(*reply, res);
        return;
      }
    }
    const nlohmann::json all = entries(repo, dir);
    size_t cursor = 0;
    if (req.has_param("cursor")) cursor = static_cast<size_t>(std::stoul(req.get_param_value("cursor")));
    nlohmann::json page = nlohmann::json::array();
    // Example: 5 entries with pageSize 2 and cursor 0 give entries 0 and 1 plus a Link with
    // cursor=2; cursor 4 gives entry 4 and no Link. A cursor past the end gives an empty page.
    const size_t end = pageSize == 0 ? all.size() : std::min(all.size(), cursor + pageSize);
    for (size_t i = cursor; i < end; ++i) page.push_back(all[i]);
    if (end < all.size()) {
      std::ostringstream link;
      link << "<http://127.0.0.1:" << port << req.path << "?cursor=" << end << ">; rel=\"next\"";
      res.set_header("Link", link.str());
    }
    res.status = 200;
    res.set_content(page.dump(), "application/json");
  }

  void handleFile(const httplib::Request& req, httplib::Response& res, const std::string& repoId,
                  const std::string& path) {
    std::unique_lock lock(mutex);
    Repo& repo = repos[repoId];
    // The reply is popped before the file is looked up, so a script applies even to a path that
    // has no file.
    std::optional<Reply> reply = nextReply(repo.fileScripts, path);
    // The replacement happens before any redirect or error answer, so later requests see the new
    // version even if this one failed.
    if (reply && reply->replaceFile) repo.files[path] = *reply->replaceFile;
    if (reply && reply->redirectTo) {
      res.status = 302;
      res.set_header("Location", *reply->redirectTo);
      return;
    }
    if (reply && reply->status != 0) {
      applyPlain(*reply, res);
      return;
    }
    auto it = repo.files.find(path);
    if (it == repo.files.end()) {
      res.status = 404;
      res.set_content("{\"error\":\"Entry not found\"}", "application/json");
      return;
    }
    // The file is copied so the lock can be released while the body streams; a replacement made
    // meanwhile does not change this response.
    const File file = it->second;
    lock.unlock();

    size_t offset = 0;
    bool partial = false;
    const std::string range = req.get_header_value("Range");
    if (!range.empty() && !(reply && reply->ignoreRange)) {
      const auto start = rangeStart(range);
      bool validatorMatches = true;
      // If-Range is compared against the ETag when the file has one, otherwise against
      // Last-Modified, by exact string equality. A mismatch falls back to a full 200 answer, not
      // an error.
      if (req.has_header("If-Range")) {
        const std::string ifRange = req.get_header_value("If-Range");
        validatorMatches = (file.etag && *file.etag == ifRange) ||
                           (!file.etag && file.lastModified && *file.lastModified == ifRange);
      }
      if (start && validatorMatches) {
        if (*start >= file.data.size()) {
          res.status = 416;
          res.set_header("Content-Range", "bytes */" + std::to_string(file.data.size()));
          res.set_content("", "text/plain");
          return;
        }
        offset = *start;
        partial = true;
      }
    }
    if (file.etag) res.set_header("ETag", *file.etag);
    if (file.lastModified) res.set_header("Last-Modified", *file.lastModified);
    if (reply) {
      // Scripted headers are set after ETag and Last-Modified, so they can override them.
      for (const auto& [k, v] : reply->headers) res.set_header(k, v);
    }
    res.status = partial ? 206 : 200;
    if (partial) {
      // Example: for a 10-byte file and "bytes=4-", this sends "bytes 4-9/10" with a 6-byte body.
      res.set_header("Content-Range", "bytes " + std::to_string(offset) + "-" +
                                          std::to_string(file.data.size() - 1) + "/" +
                                          std::to_string(file.data.size()));
    }
    const std::string body = file.data.substr(offset);
    const std::optional<size_t> dropAfter = reply ? reply->dropAfter : std::nullopt;
    // The announced length is always the whole remaining body, even when dropAfter will cut it.
    res.set_content_provider(
        body.size(), file.contentType,
        [body, dropAfter](size_t off, size_t length, httplib::DataSink& sink) {
          // dropAfter counts bytes of the body actually sent, after the range offset. For example,
          // with a 10-byte body and dropAfter 3, the provider writes 3 bytes and then returns
          // false, which aborts the connection.
          const size_t limit = dropAfter ? std::min(*dropAfter, body.size()) : body.size();
          size_t pos = off;
          const size_t end = std::min(off + length, body.size());
          while (pos < end) {
            if (pos >= limit) return false;  // break the connection here
            const size_t n = std::min({static_cast<size_t>(4096), end - pos, limit - pos});
            if (!sink.write(body.data() + pos, n)) return false;
            pos += n;
          }
          return true;
        });
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    // Ranges are this hub's own business: httplib would otherwise cut every
    // answer to the asked range, whatever the script says.
    const_cast<httplib::Request&>(req).ranges.clear();
    {
      // Requests are recorded before routing, so paths that end in 404 appear in requests() too.
      std::lock_guard lock(mutex);
      Request r;
      r.method = req.method;
      r.path = req.path;
      r.target = req.target;
      for (const auto& [k, v] : req.headers) r.headers.emplace(lower(k), v);
      requests.push_back(std::move(r));
    }
    const std::string& p = req.path;
    const std::string api = "/api/models/";
    // Example: "/api/models/org/repo/tree/main/sub/dir" gives repoId "org/repo" and dir "sub/dir";
    // exactly "/tree/main" lists the root.
    if (p.rfind(api, 0) == 0) {
      // <org>/<repo>/tree/main[/<dir>]
      const std::string rest = p.substr(api.size());
      const auto s1 = rest.find('/');
      const auto s2 = s1 == std::string::npos ? std::string::npos : rest.find('/', s1 + 1);
      if (s2 != std::string::npos) {
        const std::string repoId = rest.substr(0, s2);
        const std::string tail = rest.substr(s2);
        const std::string tree = "/tree/main";
        if (tail == tree) return handleListing(req, res, repoId, "");
        if (tail.rfind(tree + "/", 0) == 0) return handleListing(req, res, repoId, tail.substr(tree.size() + 1));
      }
    } else {
      // Example: "/org/repo/resolve/main/a/b.bin" finds slashes at 4 and 9, giving repo "org/repo"
      // and path "a/b.bin".
      const auto s1 = p.find('/', 1);
      const auto s2 = s1 == std::string::npos ? std::string::npos : p.find('/', s1 + 1);
      const std::string marker = "/resolve/main/";
      if (s2 != std::string::npos && p.compare(s2, marker.size(), marker) == 0) {
        return handleFile(req, res, p.substr(1, s2 - 1), p.substr(s2 + marker.size()));
      }
    }
    res.status = 404;
    res.set_content("not found", "text/plain");
  }
};

// Only GET routes are registered, and all of them go to handle.
FakeHub::FakeHub() : state_(std::make_unique<State>()) {
  auto* st = state_.get();
  st->server.Get(".*", [st](const httplib::Request& req, httplib::Response& res) { st->handle(req, res); });
  port_ = st->server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("FakeHub: cannot bind to 127.0.0.1");
  // The port is stored before the thread starts, so handlers building Link headers see it.
  st->port = port_;
  st->thread = std::thread([st] { st->server.listen_after_bind(); });
  // Wait until the accept loop runs, so the first request is not refused.
  while (!st->server.is_running()) std::this_thread::yield();
}

FakeHub::~FakeHub() {
  // The server is stopped and its thread joined before state_ is destroyed, so no handler can
  // still be using State.
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::string FakeHub::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeHub::addFile(const std::string& repo, const std::string& path, File file) {
  std::lock_guard lock(state_->mutex);
  state_->repos[repo].files[path] = std::move(file);
}

void FakeHub::addFile(const std::string& repo, const std::string& path, std::string data,
                      std::optional<std::string> etag) {
  File f;
  f.data = std::move(data);
  f.etag = std::move(etag);
  addFile(repo, path, std::move(f));
}

void FakeHub::addFolder(const std::string& repo, const std::string& prefix, const std::string& folder) {
  namespace fs = std::filesystem;
  // Each regular file is read whole. Paths use generic_string so they get forward slashes, and the
  // ETag is a quoted std::hash of the content, which is equal for equal contents within one run.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string rel = fs::relative(entry.path(), folder).generic_string();
    File f;
    f.data = std::move(data);
    f.etag = "\"" + std::to_string(std::hash<std::string>{}(f.data)) + "\"";
    addFile(repo, prefix + rel, std::move(f));
  }
}

void FakeHub::addListingEntry(const std::string& repo, const std::string& dir, std::string path, std::string type,
                              std::optional<int64_t> size) {
  std::lock_guard lock(state_->mutex);
  // Appended in order; in entries(), a later raw entry with the same path replaces an earlier one.
  state_->repos[repo].rawEntries[dir].push_back({std::move(path), std::move(type), size});
}

void FakeHub::setPageSize(size_t entries) {
  std::lock_guard lock(state_->mutex);
  state_->pageSize = entries;
}

void FakeHub::script(const std::string& repo, const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(state_->mutex);
  // Appends to any replies still queued rather than replacing them.
  auto& q = state_->repos[repo].fileScripts[path];
  for (auto& r : replies) q.push_back(std::move(r));
}

void FakeHub::scriptListing(const std::string& repo, const std::string& dir, std::vector<Reply> replies) {
  std::lock_guard lock(state_->mutex);
  auto& q = state_->repos[repo].listingScripts[dir];
  for (auto& r : replies) q.push_back(std::move(r));
}

std::vector<FakeHub::Request> FakeHub::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<FakeHub::Request> FakeHub::fileRequests(const std::string& repo, const std::string& path) const {
  // This matches the decoded path, so requests that differ only in their query all count.
  const std::string want = "/" + repo + "/resolve/main/" + path;
  std::vector<Request> out;
  for (auto& r : requests()) {
    if (r.path == want) out.push_back(r);
  }
  return out;
}

size_t FakeHub::requestCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

void FakeHub::clearRequests() {
  std::lock_guard lock(state_->mutex);
  state_->requests.clear();
}

}  // namespace testsupport
