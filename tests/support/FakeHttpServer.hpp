#pragma once

// Fake servers for tests, on 127.0.0.1 at a port the system picks.
//
// FakeHttpServer wraps a cpp-httplib server running on its own thread; tests
// register handlers on `server()` and read back what arrived with
// `requests()`. Handlers that should answer late call `waitForRelease(d)`,
// which returns after `d` or as soon as the server is being torn down, so a
// test never waits for a slow handler to finish.
//
// ClosingTcpServer accepts connections, reads what the client sends and
// closes without answering (a server that drops the connection).
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;  ///< the raw target after "?", "" when none
  httplib::Headers headers;
  std::string body;

  std::string header(const std::string& name) const;
};

class FakeHttpServer {
 public:
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  /// Register handlers here before calling `start()`.
  httplib::Server& server() { return server_; }
  void start();
  void stop();

  int port() const { return port_; }
  /// "http://127.0.0.1:<port>" followed by `pathAndQuery`.
  std::string url(const std::string& pathAndQuery = "/") const;

  std::vector<RecordedRequest> requests() const;
  /// Waits in a handler for `d`, or less when the server stops.
  void waitForRelease(std::chrono::milliseconds d);

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
};

class ClosingTcpServer {
 public:
  ClosingTcpServer();
  ~ClosingTcpServer();
  int port() const { return port_; }
  std::string url(const std::string& pathAndQuery = "/") const;
  int connections() const { return connections_.load(); }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace testsupport
