/*
 * Base fixture for the download tests. SetUp points REGISTRY_URL at the fake hub, gives
 * FileDownloader a virtual clock for retry waits, clears offline mode, and makes a temp folder
 * with a unique name. TearDown undoes each of these steps and also unsets the token variables, so
 * no state leaks into the next test. The members are built before SetUp runs, so the hub already
 * has its address there and log capture starts before the test body.
 */
#pragma once

#include "Platform/Core/Clock.hpp"
#include "Platform/Core/Environment.hpp"
#include "Sonavek/Shared/Download/FileDownloader.hpp"
#include "Sonavek/Shared/Download/HFClient.hpp"
#include "tests/Sonavek/Shared/Download/LogCapture.hpp"
#include "tests/support/FakeHub.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace sonavek::testkit {

/// A fake hub as the configured hub address, retry waits on a virtual clock,
/// the package's log recorded, and a fresh cache folder.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::env::set("REGISTRY_URL", hub.baseUrl());
    // This stores a pointer to a member, so TearDown must clear it before the fixture is
    // destroyed.
    FileDownloader::setRetryClock(&clock);
    HFClient::setOfflineMode(false);
    // The uuid keeps repeated or parallel runs from sharing a folder.
    root = platform::paths::temporaryDirectory() / ("hub-" + platform::uuidString());
    std::filesystem::create_directories(root);
  }
  void TearDown() override {
    FileDownloader::setRetryClock(nullptr);
    HFClient::setOfflineMode(false);
    for (const char* v : {"REGISTRY_URL", "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
      platform::env::unset(v);
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(root, ec);
  }

  static std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static void writeFile(const std::filesystem::path& p, const std::string& data) {
    // Parent folders are created first, so tests can write nested paths directly.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }
  /// Deterministic bytes that are not markup.
  static std::string payload(size_t n, char seed = 'a') {
    std::string s(n, '\0');
    // Each byte is seed plus a value from 0 to 22, so with the default seed every byte lies in 'a'
    // to 'w' and is never '<'. For example, i=1 gives 'h' and i=13 gives (91+1)%23=0, so 'a'.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 13) % 23);
    return s;
  }

  testsupport::FakeHub hub;
  platform::VirtualClock clock;
  LogCapture logs;
  std::filesystem::path root;
};

}  // namespace sonavek::testkit
