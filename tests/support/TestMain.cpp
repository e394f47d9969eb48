// Test main shared by every suite: no test may touch the real home folder,
// so HOME, the XDG folders and TMPDIR point at a fresh temporary folder that
// is removed when the suite ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

// Fontconfig keeps its configuration for the life of the process (Pango
// loads it for text measurement); that is not a leak of ours. (Asked only by
// the sanitizers' leak checker.)
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

int main(int argc, char** argv) {
  std::string base = (fs::temp_directory_path() / "parlowen-test-XXXXXX").string();
  if (mkdtemp(base.data()) == nullptr) {
    return 2;
  }
  const fs::path root(base);
  const auto make = [&](const char* var, const char* sub) {
    fs::create_directories(root / sub);
    setenv(var, (root / sub).c_str(), 1);
  };
  make("HOME", "home");
  make("XDG_DATA_HOME", "home/.local/share");
  make("XDG_CONFIG_HOME", "home/.config");
  make("XDG_CACHE_HOME", "home/.cache");
  make("TMPDIR", "tmp");
  // No test reaches the network: proxies of the developer's shell must not leak in.
  for (const char* var : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "HF_TOKEN",
                          "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN", "REGISTRY_URL",
                          "MODEL_REGISTRY_URL"}) {
    unsetenv(var);
  }
  setenv("PARLOWEN_TEST_ROOT", root.c_str(), 1);

  ::testing::InitGoogleMock(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::error_code ec;
  fs::remove_all(root, ec);
  return rc;
}
