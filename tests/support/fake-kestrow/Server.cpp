/*
 * Runs a small HTTP/1.1 server on loopback that answers one request per connection and then closes
 * it. runServer accepts connections forever and hands each to a detached thread. serveConnection
 * reads the request, passes it to the single static Server and writes the Reply. Server::handle
 * journals every request and rejects unknown paths and wrong methods. It then returns the path's
 * next scripted answer if one is left, or else computes a default answer, recognising audio where
 * the route needs it. Stream folders registered by start requests are kept in a mutex-guarded map
 * for later partial and finish requests.
 */
#include "tests/support/fake-kestrow/FakeKestrow.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

namespace fakekestrow {

namespace fs = std::filesystem;

namespace {

// The path has its query removed, a repeated header keeps its last value, and the body holds
// exactly Content-Length bytes.
struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// drop closes the connection without writing anything; hang keeps the connection's thread blocked
// with the socket open.
struct Reply {
  int status = 200;
  std::string body;
  bool drop = false;
  bool hang = false;
};

Reply jsonReply(int status, const Json& body) { return {status, body.dump(), false, false}; }

// Codes not listed here, such as a scripted 418, get the word Status; the numeric code is still
// sent.
std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; a zero or failed
    // send returns false without retrying.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

constexpr size_t maxHeaderBytes = 64 * 1024;
// 512u << 20 is 536870912 bytes.
constexpr size_t maxBodyBytes = 512u << 20;

/// Reads one request; absent when the client went away or sent nonsense
/// (then `problem` holds the status to answer, 0 for none).
std::optional<Request> readRequest(int fd, int& problem) {
  problem = 0;
  std::string data;
  char buffer[65536];
  size_t headerEnd = std::string::npos;
  // The size is checked before each recv, so a header can pass the cap by up to one buffer before
  // 400 is answered.
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > maxHeaderBytes) {
      problem = 400;
      return std::nullopt;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // The peer closed or failed before a full header arrived; problem stays 0, so the connection
    // is closed without an answer.
    if (n <= 0) return std::nullopt;
    data.append(buffer, static_cast<size_t>(n));
  }
  Request r;
  const std::string head = data.substr(0, headerEnd);
  const auto firstLine = head.find("\r\n");
  const std::string requestLine = head.substr(0, firstLine);
  const auto sp1 = requestLine.find(' ');
  const auto sp2 = requestLine.find(' ', sp1 + 1);
  // The request line needs two spaces: "GET /health HTTP/1.1" gives method GET and path /health.
  if (sp1 == std::string::npos || sp2 == std::string::npos) {
    problem = 400;
    return std::nullopt;
  }
  r.method = requestLine.substr(0, sp1);
  r.path = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  // "/health?x=1" becomes "/health", so it matches a route.
  if (const auto q = r.path.find('?'); q != std::string::npos) r.path.resize(q);
  size_t pos = firstLine == std::string::npos ? head.size() : firstLine + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(pos, end - pos);
    pos = end + 2;
    const auto colon = line.find(':');
    // Lines without a colon are ignored; names are lower-cased, and only leading blanks and tabs
    // are stripped from values.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    r.headers[name] = value;
  }
  // Chunked bodies are not read, so any Transfer-Encoding is answered with 411.
  if (r.headers.contains("transfer-encoding")) {
    problem = 411;
    return std::nullopt;
  }
  size_t length = 0;
  if (const auto it = r.headers.find("content-length"); it != r.headers.end()) {
    // strtoull gives 0 for text that is not a number, which is read as an empty body.
    length = std::strtoull(it->second.c_str(), nullptr, 10);
  }
  if (length > maxBodyBytes) {
    problem = 413;
    return std::nullopt;
  }
  // 100 Continue is sent only after the size check, so an oversized upload is refused before the
  // client sends its body.
  if (const auto it = r.headers.find("expect"); it != r.headers.end() && it->second == "100-continue") {
    sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  r.body = data.substr(headerEnd + 4);
  while (r.body.size() < length) {
    // Reads are capped at the bytes still missing; the resize below drops extra bytes that arrived
    // with the header.
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, length - r.body.size()), 0);
    if (n <= 0) return std::nullopt;
    r.body.append(buffer, static_cast<size_t>(n));
  }
  r.body.resize(length);
  return r;
}

/// The parts of a multipart/form-data body: field name → (file name, bytes).
struct Part {
  std::string fileName;
  std::string bytes;
};
// The boundary is taken after "boundary=", cut at ';' and unquoted. Each part runs from its header
// block to the next CRLF plus delimiter, and "--" after a delimiter ends the body. For example,
// boundary=XYZ with "--XYZ\r\nContent-Disposition: form-data; name=\"file\";
// filename=\"a.wav\"\r\n\r\nDATA\r\n--XYZ--" gives {"file": ("a.wav", "DATA")}. A repeated name
// keeps the later part.
std::map<std::string, Part> multipartParts(const Request& r) {
  std::map<std::string, Part> parts;
  const auto ct = r.headers.find("content-type");
  if (ct == r.headers.end()) return parts;
  const auto b = ct->second.find("boundary=");
  if (b == std::string::npos) return parts;
  std::string boundary = ct->second.substr(b + 9);
  if (const auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delimiter = "--" + boundary;
  size_t pos = r.body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    if (r.body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    const auto headersEnd = r.body.find("\r\n\r\n", pos);
    if (headersEnd == std::string::npos) break;
    const std::string headers = r.body.substr(pos, headersEnd - pos);
    const auto next = r.body.find("\r\n" + delimiter, headersEnd + 4);
    if (next == std::string::npos) break;
    Part part;
    part.bytes = r.body.substr(headersEnd + 4, next - headersEnd - 4);
    std::string name;
    if (const auto n = headers.find("name=\""); n != std::string::npos) {
      name = headers.substr(n + 6, headers.find('"', n + 6) - n - 6);
    }
    if (const auto f = headers.find("filename=\""); f != std::string::npos) {
      part.fileName = headers.substr(f + 10, headers.find('"', f + 10) - f - 10);
    }
    parts[name] = std::move(part);
    pos = next + 2;
  }
  return parts;
}

// Dumping with the default strict handler throws on invalid UTF-8, which serves as the test.
bool isValidUtf8(std::string_view s) {
  try {
    (void)Json(std::string(s)).dump();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

class Server {
 public:
  explicit Server(bool whisper) : whisper_(whisper) {}

  // The journal entry is written before routing, so rejected requests are recorded too. Upload
  // parts are logged as text only when they have no file name and are valid UTF-8, and otherwise
  // as file name and size. Other bodies are logged as parsed JSON, else as text, else as a byte
  // count.
  Reply handle(const Request& r) {
    Json entry = {{"kind", "request"}, {"server", whisper_ ? "whisper" : "kestrow"}, {"method", r.method},
                  {"path", r.path},    {"cwd", workingFolder()},                   {"env", runtimeEnvironmentSnapshot()}};
    std::optional<Json> body;
    if (r.path == "/inference") {
      Json fields = Json::object();
      for (const auto& [name, part] : multipartParts(r)) {
        fields[name] = part.fileName.empty() && isValidUtf8(part.bytes)
                           ? Json(part.bytes)
                           : Json{{"filename", part.fileName}, {"bytes", part.bytes.size()}};
      }
      entry["multipart"] = fields;
    } else if (!r.body.empty()) {
      try {
        body = Json::parse(r.body);
        entry["body"] = *body;
      } catch (const std::exception&) {
        entry["body"] = isValidUtf8(r.body) ? Json(r.body) : Json{{"bytes", r.body.size()}};
      }
    }
    journal(entry);

    // Routing happens before the scenario lookup, so unknown paths and wrong methods never use up
    // a scripted answer; the scenario key is the path, e.g. "/hindi-risk".
    const bool knownRoute = routeMethod(r.path).has_value();
    if (!knownRoute) return jsonReply(404, {{"error", "no route " + r.path}});
    if (*routeMethod(r.path) != r.method) return jsonReply(405, {{"error", "method not allowed"}});
    if (const auto answer = nextScriptedAnswer(r.path)) return scripted(*answer);
    try {
      // A throw from default handling, such as recognise finding the sidecar unconfigured, becomes
      // a 500 carrying the message.
      return answerByDefault(r, body);
    } catch (const std::exception& e) {
      return jsonReply(500, {{"error", e.what()}});
    }
  }

 private:
  std::optional<std::string> routeMethod(const std::string& path) const {
    if (path == "/health") return "GET";
    if (path == "/inference") return "POST";
    // The whisper server knows only /health and /inference.
    if (whisper_) return std::nullopt;
    if (path == "/warmup") return "GET";
    static const char* posts[] = {"/english-stream/start", "/english-stream/partial", "/english-stream/finish",
                                  "/english-stream/warm",  "/hindi-stream/start",     "/hindi-stream/warm",
                                  "/hindi-stream/finish",  "/hindi-risk",             "/process-second-pass",
                                  "/hindi-polish",         "/learn-edit"};
    for (const char* p : posts) {
      if (path == p) return "POST";
    }
    return std::nullopt;
  }

  static Reply scripted(const Json& answer) {
    if (answer.contains("delay") && answer["delay"].is_number()) {
      // The delay blocks only this connection's thread, before any reply is built.
      std::this_thread::sleep_for(std::chrono::duration<double>(answer["delay"].get<double>()));
    }
    Reply reply;
    reply.status = answer.value("status", 200);
    reply.drop = answer.value("drop", false);
    reply.hang = answer.value("hang", false);
    // The body comes from raw_body if it is a string, else body dumped as JSON, else "{}".
    // megabytes then replaces it, with 0.5 giving a text of 524288 'x' characters, and
    // invalid_utf8 overrides everything last.
    if (answer.contains("raw_body") && answer["raw_body"].is_string()) {
      reply.body = answer["raw_body"].get<std::string>();
    } else if (answer.contains("body")) {
      reply.body = answer["body"].dump();
    } else {
      reply.body = "{}";
    }
    if (const double mb = answer.value("megabytes", 0.0); mb > 0) {
      reply.body = Json{{"text", std::string(static_cast<size_t>(mb * 1024 * 1024), 'x')}}.dump();
    }
    if (answer.value("invalid_utf8", false)) reply.body = "{\"text\":\"" + invalidUtf8 + "\"}";
    return reply;
  }

  static std::string stringField(const std::optional<Json>& body, const char* key) {
    // Gives an empty string when the body is missing or not an object, or when the key is missing
    // or not a string.
    if (!body || !body->is_object() || !body->contains(key) || !(*body)[key].is_string()) return "";
    return (*body)[key].get<std::string>();
  }

  /// The chunk files of a folder in name order.
  static std::vector<fs::path> chunkFiles(const std::string& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    // A missing folder sets ec and yields no files; the extension test ignores case, so .WAV
    // counts too.
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      std::string ext = e.path().extension().string();
      std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (e.is_regular_file() && ext == ".wav") files.push_back(e.path());
    }
    // The order is lexical by path, so chunk10.wav sorts before chunk2.wav.
    std::ranges::sort(files);
    return files;
  }

  static Reply recognised(const std::string& audio, const std::string& processor, const std::string& route,
                          Json quality = Json::object()) {
    // A path that is empty or not a regular file gets 400; a recognition failure gets 200 with an
    // error field, and seconds covers recognise only.
    if (audio.empty() || !fs::is_regular_file(audio)) return jsonReply(400, {{"error", "audio_path not found: " + audio}});
    const auto start = std::chrono::steady_clock::now();
    const auto texts = recognise({audio});
    if (!texts[0]) return jsonReply(200, {{"error", "recognition failed for " + audio}});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return jsonReply(200, resultObject(*texts[0], processor, route, true, seconds, std::move(quality)));
  }

  Reply answerByDefault(const Request& r, const std::optional<Json>& body) {
    const std::string& p = r.path;
    // Routes that do not need a body are answered first; every later route needs a JSON object
    // body or gets 400.
    if (p == "/health") return jsonReply(200, {{"status", "ok"}});
    if (p == "/inference") {
      const auto parts = multipartParts(r);
      const auto file = parts.find("file");
      if (file == parts.end()) return jsonReply(400, {{"error", "no file part"}});
      // The process id and an atomic counter keep concurrent uploads from sharing a file name.
      const fs::path tmp = fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") /
                           ("fake-kestrow-upload-" + std::to_string(::getpid()) + "-" + std::to_string(++uploads_) + ".wav");
      std::ofstream(tmp, std::ios::binary) << file->second.bytes;
      std::optional<std::string> text;
      try {
        text = recognise({tmp})[0];
      } catch (...) {
        // The upload file is removed on both the throwing and the normal path.
        fs::remove(tmp);
        throw;
      }
      fs::remove(tmp);
      if (!text) return jsonReply(500, {{"error", "recognition failed"}});
      // The whisper shape is only a text field, with a leading blank.
      if (whisper_) return jsonReply(200, {{"text", " " + *text}});
      return jsonReply(200, {{"text", *text}, {"engine", "fake-kestrow.parakeet"}, {"route", "kestrow_inference"}});
    }
    if (p == "/warmup") return jsonReply(200, {{"started", true}});
    if (p == "/learn-edit") return jsonReply(200, {{"learned", 1}});
    if (p == "/english-stream/warm" || p == "/hindi-stream/warm") return jsonReply(200, {{"ready", true}});
    if (p == "/hindi-risk") return jsonReply(200, {{"risk", false}, {"language", "en"}, {"risk_reasons", Json::array()}});
    if (!body || !body->is_object()) return jsonReply(400, {{"error", "the body must be a JSON object"}});
    if (p == "/english-stream/start" || p == "/hindi-stream/start") {
      const std::string runID = stringField(body, "run_id");
      std::lock_guard lock(mutex_);
      // A repeated start for the same run_id replaces its folder, and an empty run_id is stored as
      // a key like any other.
      sessions_[runID] = stringField(body, "chunk_dir");
      return jsonReply(200, {{"started", true}, {"run_id", runID}});
    }
    if (p == "/english-stream/partial" || p == "/english-stream/finish") {
      const std::string runID = stringField(body, "run_id");
      std::string folder = stringField(body, "chunk_dir");
      // A chunk_dir in the body takes precedence over the stored session; an unknown run without a
      // folder gives no files and an empty text.
      if (folder.empty()) {
        std::lock_guard lock(mutex_);
        if (const auto it = sessions_.find(runID); it != sessions_.end()) folder = it->second;
      }
      const auto files = chunkFiles(folder);
      const auto start = std::chrono::steady_clock::now();
      const std::string text = joinTexts(recognise(files));
      if (p == "/english-stream/partial") return jsonReply(200, {{"text", text}});
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      return jsonReply(200, resultObject(text, "english-stream", "english_stream", true, seconds,
                                         {{"english_stream_complete", true},
                                          {"pending_count", 0},
                                          {"busy", false},
                                          {"chunk_count", files.size()}}));
    }
    if (p == "/hindi-stream/finish") {
      return recognised(stringField(body, "audio_path"), "hindi-stream", "hindi_stream",
                        {{"risk_reasons", Json::array()}});
    }
    if (p == "/process-second-pass") {
      return recognised(stringField(body, "audio_path"), "process-second-pass", "process_second_pass",
                        {{"backend", stringField(body, "backend")}});
    }
    // Only /hindi-polish reaches this line, because routeMethod has filtered paths and every other
    // route returned above.
    return recognised(stringField(body, "audio_path"), "hindi-polish", "hindi_polish");  // "/hindi-polish"
  }

  bool whisper_;
  // handle runs concurrently on many threads; mutex_ guards sessions_, and uploads_ is atomic for
  // the same reason.
  std::mutex mutex_;
  std::map<std::string, std::string> sessions_;
  std::atomic<long> uploads_{0};
};

void serveConnection(Server& server, int fd) {
  int problem = 0;
  const auto request = readRequest(fd, problem);
  Reply reply;
  if (request) {
    reply = server.handle(*request);
  } else if (problem != 0) {
    reply = jsonReply(problem, {{"error", "bad request"}});
  } else {
    ::close(fd);
    return;
  }
  // pause returns after any handled signal, so the loop keeps the thread here and the socket open
  // until the process ends.
  if (reply.hang) {
    while (true) ::pause();
  }
  if (!reply.drop) {
    const std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) +
                             "\r\nConnection: close\r\n\r\n";
    // The body is skipped if the head fails to send; Content-Type is always JSON, even for a
    // raw_body.
    sendAll(fd, head) && sendAll(fd, reply.body);
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace

int runServer(bool whisper) {
  ::signal(SIGPIPE, SIG_IGN);
  const char* portVar = std::getenv(whisper ? "FAKE_WHISPER_PORT" : "FAKE_KESTROW_PORT");
  // atoi gives 0 for a non-numeric value, which the range check below rejects.
  const int port = portVar ? std::atoi(portVar) : (whisper ? 8178 : 8188);
  journal({{"kind", "server"},
           {"server", whisper ? "whisper" : "kestrow"},
           {"port", port},
           {"cwd", workingFolder()},
           {"env", runtimeEnvironmentSnapshot()}});
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (port <= 0 || port > 65535 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener, 64) != 0) {
    std::fprintf(stderr, "fake-kestrow: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("fake-kestrow %s server listening on 127.0.0.1:%d\n", whisper ? "whisper" : "kestrow", port);
  // The line is flushed at once because stdout may be a fully buffered pipe, and a reader can wait
  // for it before connecting.
  std::fflush(stdout);
  // Static, so the detached threads can use it for the whole life of the process without capturing
  // it.
  static Server server(whisper);
  while (true) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is retried, so the loop never returns.
    if (fd < 0) continue;
    std::thread([fd] { serveConnection(server, fd); }).detach();
  }
}

}  // namespace fakekestrow
