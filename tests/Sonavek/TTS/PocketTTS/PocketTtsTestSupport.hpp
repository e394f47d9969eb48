#pragma once

// What the PocketTTS synthesis and manager tests share: the fixture
// repository written once per process (tests copy it into their own cache),
// and the message of an expected error.

#include "Platform/Core/Environment.hpp"
#include "tools/FixtureModels/PocketTtsFixture.hpp"

#include <exception>
#include <filesystem>
#include <functional>
#include <string>

namespace pockettest {

inline std::string errorText(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

/// The repository as the cache holds it: the english pack (6 layers) and
/// the Mimi encoder. Read only.
inline const std::filesystem::path& repositoryCopy() {
  static const std::filesystem::path folder = [] {
    const auto dir = platform::paths::temporaryDirectory() / ("pocket-repo-copy-" + platform::uuidString());
    fixtures::pockettts::writePack(dir / "v2.1" / "english", 6);
    fixtures::pockettts::mimiEncoderModel().writeCompiled(dir);
    return dir;
  }();
  return folder;
}

}  // namespace pockettest
