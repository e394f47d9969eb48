#include "Sonavek/TTS/Shared/TtsCacheDirectory.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Error.hpp"

#include <cerrno>
#include <system_error>

namespace sonavek::TtsCacheDirectory {

std::filesystem::path rootPath() { return platform::paths::cacheHome() / "sonavek"; }

std::filesystem::path ensure() {
  const auto root = rootPath();
  std::error_code ec;
  if (std::filesystem::exists(root, ec)) return root;
  // Two callers at once may both get here; creating a folder that already
  // exists succeeds.
  std::filesystem::create_directories(root, ec);
  if (ec) throw platform::SystemError::fromErrno(ec.value(), root.string(), false);
  return root;
}

}  // namespace sonavek::TtsCacheDirectory
