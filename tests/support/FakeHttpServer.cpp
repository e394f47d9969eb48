#include "tests/support/FakeHttpServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

// Matches the name without regard to case and returns the first match; an absent header and an
// empty one both give "".
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return {};
}

namespace {
// Carries the client's multipart type from the pre-routing handler to the recording one; it never
// appears in a record.
constexpr const char* kOriginalType = "X-Fake-Original-Content-Type";
}

FakeHttpServer::FakeHttpServer() {
  // cpp-httplib parses multipart bodies into parts and drops the raw bytes;
  // tests check the exact bytes, so the body is read as plain octets and the
  // request's own Content-Type is put back in the record.
  server_.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    auto& request = const_cast<httplib::Request&>(req);
    const auto type = request.get_header_value("Content-Type");
    if (type.rfind("multipart/form-data", 0) == 0) {
      request.headers.erase("Content-Type");
      request.headers.emplace("Content-Type", "application/octet-stream");
      request.headers.emplace(kOriginalType, type);
    }
    // Unhandled lets the request go on to the registered routes.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Recorded before the response is written, so a client that has its
  // answer always finds its request in `requests()`.
  server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    const auto q = req.target.find('?');
    // The query is the raw text after the first '?', e.g. "x=1&y=2" for "/a?x=1&y=2".
    r.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    r.headers = req.headers;
    if (r.headers.count(kOriginalType)) {
      const auto type = req.get_header_value(kOriginalType);
      r.headers.erase(kOriginalType);
      r.headers.erase("Content-Type");
      r.headers.emplace("Content-Type", type);
    }
    r.body = req.body;
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(r));
  });
}

FakeHttpServer::~FakeHttpServer() { stop(); }

void FakeHttpServer::start() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server could not bind to 127.0.0.1");
  // start returns only once the server is running, so a request sent right after it is served.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stopping_ is set under the mutex before notifying so a waiter cannot miss it; handlers blocked
// in waitForRelease then return, letting server_.stop and the join finish. A second call finds the
// thread already joined.
void FakeHttpServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  released_.notify_all();
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

std::string FakeHttpServer::url(const std::string& pathAndQuery) const {
  return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeHttpServer::waitForRelease(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  // Returns after d, or at once if stop has already been called.
  released_.wait_for(lock, d, [this] { return stopping_; });
}

ClosingTcpServer::ClosingTcpServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 8) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    // The 50 ms poll bounds how long the destructor waits for the loop to see stopping_.
    while (!stopping_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      // Read what the client sends (briefly), then drop the connection unanswered.
      char buf[4096];
      pollfd c{fd, POLLIN, 0};
      // Drains until the client is quiet for 100 ms, closes, or errors.
      while (::poll(&c, 1, 100) > 0) {
        if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
      }
      ::close(fd);
    }
  });
}

ClosingTcpServer::~ClosingTcpServer() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  // Closed only after the join, because the thread polls and accepts on it.
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::string ClosingTcpServer::url(const std::string& pathAndQuery) const {
  return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
}

}  // namespace testsupport
