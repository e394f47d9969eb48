#include "Platform/Core/TemporaryFiles.hpp"

#include "Platform/Core/Error.hpp"

#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <unistd.h>

namespace platform::files::temporary {

namespace {

struct Registry {
  std::mutex mutex;
  std::set<std::string> paths;
  bool closed = false;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: usable until _exit
  return *r;
}

}  // namespace

WritableFile createNew(const std::filesystem::path& path) {
  auto& r = registry();
  // Created under the lock: a concurrent `removeAll` either sees the path
  // or has already closed the registry.
  std::lock_guard lock(r.mutex);
  if (r.closed) throw SystemError::fromErrno(ECANCELED, path.string(), false);
  WritableFile file = WritableFile::createNew(path);
  r.paths.insert(path.string());
  return file;
}

void remove(const std::filesystem::path& path) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  ::unlink(path.c_str());
  r.paths.erase(path.string());
}

void removeAll() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.closed = true;
  for (const auto& p : r.paths) ::unlink(p.c_str());
  r.paths.clear();
}

size_t count() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.paths.size();
}

}  // namespace platform::files::temporary
