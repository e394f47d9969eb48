#pragma once

// The recovery every loader of a cached model folder owes its users: a
// folder that is complete but broken is fetched again once, except offline,
// where the cache stays exactly as it was.

#include "Sonavek/Shared/Download/HFClient.hpp"
#include "tests/Sonavek/Shared/Download/LogCapture.hpp"
#include "tests/support/FakeHub.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace sonavek::testkit {

/// Every regular file under `folder` with its size.
inline std::map<std::string, uintmax_t> fileSizes(const std::filesystem::path& folder) {
  std::map<std::string, uintmax_t> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) out[it->path().string()] = it->file_size();
  }
  return out;
}

/// Fills the cache with `fillCache`, empties the model folder `broken` in it,
/// and runs `loadAndUse` offline (it must fail with no request and the cache
/// unchanged) and online (it must succeed after exactly one fresh download,
/// which brings `broken` back).
inline void expectBrokenCacheRecovery(testsupport::FakeHub& hub, const LogCapture& logs,
                                      const std::filesystem::path& modelFolder,
                                      const std::function<void()>& fillCache, const std::filesystem::path& broken,
                                      const std::function<void()>& loadAndUse) {
  const auto count = [&](const std::vector<std::string>& lines, const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  for (const bool offline : {true, false}) {
    SCOPED_TRACE(offline ? "offline" : "online");
    std::filesystem::remove_all(modelFolder);
    fillCache();
    std::filesystem::remove_all(broken);
    std::filesystem::create_directories(broken);
    const auto before = fileSizes(modelFolder);
    const auto firstLoads = count(logs.warnings("DownloadUtils"), "First load failed: ");
    const auto blocked = count(logs.warnings("DownloadUtils"), "Offline mode: load failed and re-download blocked. ");
    hub.clearRequests();
    HFClient::setOfflineMode(offline);
    if (offline) {
      EXPECT_ANY_THROW(loadAndUse());
      EXPECT_EQ(hub.requestCount(), 0u);
      EXPECT_EQ(fileSizes(modelFolder), before) << "the cache stays whole";
      EXPECT_TRUE(std::filesystem::is_directory(broken));
      EXPECT_EQ(count(logs.warnings("DownloadUtils"), "Offline mode: load failed and re-download blocked. "),
                blocked + 1);
    } else {
      EXPECT_NO_THROW(loadAndUse());
      EXPECT_GT(hub.requestCount(), 0u);
      EXPECT_TRUE(std::filesystem::exists(broken / "coremldata.bin"));
      EXPECT_EQ(count(logs.warnings("DownloadUtils"), "First load failed: "), firstLoads + 1);
      const auto infos = logs.infos("DownloadUtils");
      EXPECT_NE(std::find(infos.begin(), infos.end(), "Deleting cache and re-downloading\u2026"), infos.end());
    }
    HFClient::setOfflineMode(false);
  }
}

}  // namespace sonavek::testkit
