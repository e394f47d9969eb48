/*
 * Shared helpers of the test program: an append-only journal of JSON lines, per-key queues of
 * scripted answers, and recognition of audio files by running the sidecar program once per batch.
 * journal and nextScriptedAnswer are driven by environment variables and do nothing when theirs is
 * unset or empty. recognise writes a request file and spawns the sidecar with its standard streams
 * redirected to files in a private temporary folder. It waits for the sidecar to exit, then parses
 * the answer lines back into per-file results. resultObject and joinTexts shape those results into
 * the payloads the server returns.
 */
#include "tests/support/fake-kestrow/FakeKestrow.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Both the environment snapshot and recognise walk this array up to its terminating null pointer.
extern char** environ;

namespace fakekestrow {

namespace fs = std::filesystem;

namespace {

// Absent only when the variable is unset; a variable set to an empty value gives an empty string,
// so callers test for empty themselves.
std::optional<std::string> envValue(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

/// A file locked exclusively for as long as the object lives.
struct LockedFile {
  // Stays -1 when open fails; callers test it before use, and closing the descriptor also releases
  // the flock.
  int fd = -1;
  explicit LockedFile(const std::string& path, int flags) {
    // O_CLOEXEC keeps the descriptor, and with it the lock, out of the spawned sidecar; the mode
    // matters only when O_CREAT creates the file.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    // Blocks until no other open description holds the lock, which serialises journal appends and
    // scenario count updates across processes.
    if (fd >= 0) ::flock(fd, LOCK_EX);
  }
  ~LockedFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Loops because write may accept fewer bytes than asked; EINTR is retried, and any other error
// returns false with the rest unwritten.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A missing or unreadable file gives an empty string rather than an error; a counts file that does
// not exist yet reads this way.
std::string readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

void journal(Json entry) {
  const auto path = envValue("FAKE_KESTROW_JOURNAL");
  if (!path || path->empty()) return;
  // The process id lets lines from concurrent processes be told apart.
  entry["pid"] = ::getpid();
  // An indent of -1 keeps the entry on one line; the replace handler substitutes invalid UTF-8
  // instead of throwing.
  const std::string line = entry.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  // O_APPEND plus the exclusive lock keeps each line whole when several processes write at once.
  LockedFile file(*path, O_WRONLY | O_CREAT | O_APPEND);
  if (file.fd >= 0) writeAll(file.fd, line);
}

Json runtimeEnvironmentSnapshot() {
  Json out = Json::object();
  std::map<std::string, std::string> sorted;
  // Keeps names starting with PARLOWEN_, PYTHON or HF_, plus TRANSFORMERS_OFFLINE exactly; entries
  // without '=' are skipped. For example, HF_HOME=/x and PATH=/bin give {"HF_HOME":"/x"}.
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq);
    const bool wanted = name.rfind("PARLOWEN_", 0) == 0 || name.rfind("PYTHON", 0) == 0 || name.rfind("HF_", 0) == 0 ||
                        name == "TRANSFORMERS_OFFLINE";
    if (wanted) sorted[name] = entry.substr(eq + 1);
  }
  // The std::map sorts by name, so the ordered_json gets a key order that does not depend on the
  // environment's order.
  for (const auto& [k, v] : sorted) out[k] = v;
  return out;
}

std::string workingFolder() {
  std::error_code ec;
  // The error_code overload gives an empty string instead of throwing when the current folder
  // cannot be determined.
  return fs::current_path(ec).string();
}

std::optional<Json> nextScriptedAnswer(const std::string& key) {
  // The scenario is parsed anew on each call, so a test may rewrite it between calls.
  const auto path = envValue("FAKE_KESTROW_SCENARIO");
  if (!path || path->empty()) return std::nullopt;
  // The counts are shared by every process of the fake, under one lock.
  LockedFile counts(*path + ".consumed", O_RDWR | O_CREAT);
  if (counts.fd < 0) return std::nullopt;
  Json scenario;
  try {
    scenario = Json::parse(readWhole(*path));
  } catch (const std::exception&) {
    // A malformed scenario gives no answer rather than an exception.
    return std::nullopt;
  }
  if (!scenario.is_object() || !scenario.contains(key) || !scenario[key].is_array()) return std::nullopt;
  Json consumed = Json::object();
  try {
    const std::string text = readWhole(*path + ".consumed");
    if (!text.empty()) consumed = Json::parse(text);
  } catch (const std::exception&) {
  }
  // An empty, unreadable or garbled counts file counts as no answers used.
  if (!consumed.is_object()) consumed = Json::object();
  // Counts written here are unsigned; a negative or non-numeric count is treated as 0. With
  // {"/health":[A,B]} and count 1, B is returned and 2 is stored; a third call gives nothing.
  const size_t used = consumed.contains(key) && consumed[key].is_number_unsigned() ? consumed[key].get<size_t>() : 0;
  const Json& queue = scenario[key];
  if (used >= queue.size()) return std::nullopt;
  consumed[key] = used + 1;
  const std::string updated = consumed.dump();
  // Truncating and seeking to 0 keeps a shorter new text from leaving old bytes behind; writing
  // goes through the locked descriptor.
  if (::ftruncate(counts.fd, 0) == 0) {
    ::lseek(counts.fd, 0, SEEK_SET);
    writeAll(counts.fd, updated);
  }
  return queue[used];
}

std::string joinTexts(const std::vector<std::optional<std::string>>& texts) {
  std::string out;
  for (const auto& t : texts) {
    // Absent and empty texts are skipped, and blanks go only between kept ones: {"a", absent, "",
    // "b"} gives "a b", and all absent gives "".
    if (!t || t->empty()) continue;
    if (!out.empty()) out += ' ';
    out += *t;
  }
  return out;
}

Json resultObject(const std::string& text, const std::string& processor, const std::string& route, bool safeUpdate,
                  double seconds, Json quality) {
  Json out = Json::object();
  // raw_text and text carry the same string, and fallback_reason is always empty.
  out["raw_text"] = text;
  out["text"] = text;
  out["quality"] = std::move(quality);
  out["engine"] = "fake-kestrow.parakeet";
  out["processor"] = processor;
  out["fallback_reason"] = "";
  out["seconds"] = seconds;
  out["route"] = route;
  out["safe_update"] = safeUpdate;
  return out;
}

std::vector<std::optional<std::string>> recognise(const std::vector<fs::path>& files) {
  // Every entry starts absent and is filled only by a matching answer line.
  std::vector<std::optional<std::string>> results(files.size());
  // An empty list returns before the sidecar settings are checked.
  if (files.empty()) return results;
  const auto sidecar = envValue("PARLOWEN_ANE_SIDECAR_BIN");
  const auto bundle = envValue("PARLOWEN_ANE_MODEL_BUNDLE");
  if (!sidecar || sidecar->empty() || !bundle || bundle->empty()) {
    throw std::runtime_error("the sidecar is not configured (PARLOWEN_ANE_SIDECAR_BIN, PARLOWEN_ANE_MODEL_BUNDLE)");
  }
  const fs::path tmpRoot = envValue("TMPDIR").value_or("/tmp");
  std::string work = (tmpRoot / "fake-kestrow-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so work ends up holding the created folder's name.
  if (::mkdtemp(work.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
  // Declared right after the folder exists, so the folder is removed on every exit, throws
  // included; remove_all deletes the symlink, not the bundle it points to.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{work};

  // The sidecar finds its model set in its data folder's model cache: a
  // temporary one that links the bundled set under its own folder name.
  const fs::path models = fs::path(work) / "data" / "Sonavek" / "Models";
  fs::create_directories(models);
  // The link is named after the bundle's last path component and uses an absolute target, so it
  // resolves from any working folder.
  fs::create_directory_symlink(fs::absolute(*bundle), models / fs::path(*bundle).filename());
  // The temporary stream closes at the end of the statement, before the spawn. Two files give
  // "f0\t/a.wav\nf1\t/b.wav\nQUIT\n"; QUIT makes the sidecar exit after the last request.
  std::ofstream(fs::path(work) / "requests") << [&] {
    std::string lines;
    for (size_t i = 0; i < files.size(); ++i) lines += "f" + std::to_string(i) + "\t" + fs::absolute(files[i]).string() + "\n";
    return lines + "QUIT\n";
  }();

  // A hub address where nothing listens: a missing set can never reach the network.
  const int guard = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A zero port makes bind pick a free one, and getsockname reads it back. The socket never
  // listens, so connections to it are refused, and it holds the port until the sidecar has exited.
  socklen_t len = sizeof a;
  ::bind(guard, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(guard, reinterpret_cast<sockaddr*>(&a), &len);

  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    // Existing values are dropped so the two appended below are the only ones the child sees.
    if (entry.rfind("XDG_DATA_HOME=", 0) == 0 || entry.rfind("REGISTRY_URL=", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back("XDG_DATA_HOME=" + (fs::path(work) / "data").string());
  env.push_back("REGISTRY_URL=http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  // envp and argv point into env and program, which must outlive posix_spawn.
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = *sidecar;
  std::vector<char*> argv{program.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string in = (fs::path(work) / "requests").string();
  const std::string out = (fs::path(work) / "answers").string();
  const std::string err = (fs::path(work) / "errors").string();
  // Output goes to files rather than pipes, so a large output cannot stall the child; the files
  // are read after it exits.
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ::close(guard);
    throw std::runtime_error("cannot start the sidecar " + program + ": " + std::strerror(rc));
  }
  int status = 0;
  // The exit status is not inspected; the answers file alone decides the outcome.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(guard);

  std::istringstream answers(readWhole(out));
  std::string line;
  // The first line must be READY; otherwise the sidecar's error output goes into the exception
  // message.
  if (!std::getline(answers, line) || line != "READY") {
    throw std::runtime_error("the sidecar did not start: " + readWhole(err));
  }
  // {"runid":"f1","text":"hi"} fills entry 1. Lines that do not parse, ids without the f prefix or
  // digits, out-of-range indexes and answers with an error key leave the entry absent; a repeated
  // id overwrites it.
  while (std::getline(answers, line)) {
    try {
      const Json answer = Json::parse(line);
      const std::string id = answer.value("runid", "");
      if (id.size() < 2 || id[0] != 'f') continue;
      const size_t index = std::stoul(id.substr(1));
      if (index >= results.size() || answer.contains("error")) continue;
      results[index] = answer.value("text", "");
    } catch (const std::exception&) {
    }
  }
  return results;
}

}  // namespace fakekestrow
