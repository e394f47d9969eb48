#include "Sonavek/Shared/Download/ModelRegistry.hpp"

#include "Platform/Core/Environment.hpp"
#include "tests/Sonavek/Shared/Download/LogCapture.hpp"

#include <gtest/gtest.h>

using namespace sonavek;
using sonavek::testkit::LogCapture;
namespace env = platform::env;

namespace {

class ModelRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    ModelRegistry::resetBaseURLForTesting();
    for (const char* v : {"REGISTRY_URL", "MODEL_REGISTRY_URL", "https_proxy", "http_proxy", "HTTPS_PROXY"}) {
      env::unset(v);
    }
  }
  LogCapture logs;
};

}  // namespace

TEST_F(ModelRegistryTest, BaseAddressPrecedence) {
  EXPECT_EQ(ModelRegistry::baseURL(), ModelRegistry::defaultBaseURL);
  env::set("MODEL_REGISTRY_URL", "http://127.0.0.1:1");
  EXPECT_EQ(ModelRegistry::baseURL(), "http://127.0.0.1:1");
  env::set("REGISTRY_URL", "http://127.0.0.1:2");
  EXPECT_EQ(ModelRegistry::baseURL(), "http://127.0.0.1:2");
  env::set("REGISTRY_URL", "");
  EXPECT_EQ(ModelRegistry::baseURL(), "") << "a present variable counts even when empty";

  ModelRegistry::setBaseURL("http://127.0.0.1:3");
  EXPECT_EQ(ModelRegistry::baseURL(), "http://127.0.0.1:3");
  env::set("REGISTRY_URL", "http://127.0.0.1:4");
  env::unset("MODEL_REGISTRY_URL");
  EXPECT_EQ(ModelRegistry::baseURL(), "http://127.0.0.1:3") << "the environment no longer counts";
}

TEST_F(ModelRegistryTest, Addresses) {
  ModelRegistry::setBaseURL("http://127.0.0.1:8123");
  EXPECT_EQ(ModelRegistry::resolveModel("Quellmark/parakeet-tdt-0.6b-v2-coreml", "Encoder.mlmodelc/weights.bin").string(),
            "http://127.0.0.1:8123/Quellmark/parakeet-tdt-0.6b-v2-coreml/resolve/main/Encoder.mlmodelc/weights.bin");
  EXPECT_EQ(ModelRegistry::apiModels("Quellmark/r", "tree/main").string(),
            "http://127.0.0.1:8123/api/models/Quellmark/r/tree/main");
  EXPECT_EQ(ModelRegistry::apiModels("Quellmark/r", "tree/main/160ms").string(),
            "http://127.0.0.1:8123/api/models/Quellmark/r/tree/main/160ms");
  EXPECT_EQ(ModelRegistry::resolveDataset("Quellmark/d", "a/b.json").string(),
            "http://127.0.0.1:8123/datasets/Quellmark/d/resolve/main/a/b.json");
  EXPECT_EQ(ModelRegistry::apiDatasets("Quellmark/d", "tree/main").string(),
            "http://127.0.0.1:8123/api/datasets/Quellmark/d/tree/main");
  EXPECT_EQ(ModelRegistry::resolveDatasetBase("Quellmark/d"), "http://127.0.0.1:8123/datasets/Quellmark/d/resolve/main");

  ModelRegistry::setBaseURL("http://127.0.0.1:8123/");
  EXPECT_EQ(ModelRegistry::resolveModel("Quellmark/r", "f.json").string(),
            "http://127.0.0.1:8123//Quellmark/r/resolve/main/f.json");
}

TEST_F(ModelRegistryTest, UnparsableAddressThrowsWithTheWholeText) {
  ModelRegistry::setBaseURL("http://127.0.0.1:8123");
  try {
    ModelRegistry::resolveModel("Quellmark/r", "a file.json");
    FAIL() << "expected invalidURL";
  } catch (const ModelRegistry::Error& e) {
    EXPECT_EQ(e.text(), "http://127.0.0.1:8123/Quellmark/r/resolve/main/a file.json");
    EXPECT_EQ(e.description(), "Invalid URL construction: http://127.0.0.1:8123/Quellmark/r/resolve/main/a file.json");
    EXPECT_EQ(e.caseName(), "invalidURL");
    EXPECT_EQ(platform::describeException(e), e.description());
  }
  ModelRegistry::setBaseURL("");
  EXPECT_THROW(ModelRegistry::apiModels("Quellmark/r", "tree/main"), ModelRegistry::Error)
      << "an address without scheme and host is not absolute";
  ModelRegistry::setBaseURL("http://127.0.0.1:8123");
  // The dataset base is never parsed.
  EXPECT_EQ(ModelRegistry::resolveDatasetBase("a b"), "http://127.0.0.1:8123/datasets/a b/resolve/main");
}

namespace {
struct ProxyCase {
  const char* label;
  const char* text;
  const char* type;
  std::optional<ModelRegistry::ProxySettings> expected;
  std::string logLine;
  bool warning;
};
}  // namespace

TEST_F(ModelRegistryTest, ParsingOneProxy) {
  using S = ModelRegistry::ProxySettings;
  const ProxyCase cases[] = {
      {"https with port", "http://proxy.corp:3128", "HTTPS",
       S{{"HTTPSEnable", true}, {"HTTPSProxy", std::string("proxy.corp")}, {"HTTPSPort", 3128}},
       "Configured HTTPS proxy: proxy.corp:3128", false},
      {"http with port, scheme not examined", "socks5://10.0.0.2:1080", "HTTP",
       S{{"HTTPEnable", true}, {"HTTPProxy", std::string("10.0.0.2")}, {"HTTPPort", 1080}},
       "Configured HTTP proxy: 10.0.0.2:1080", false},
      {"credentials are not kept", "http://alice:s3cret@proxy.corp:8080", "HTTPS",
       S{{"HTTPSEnable", true}, {"HTTPSProxy", std::string("proxy.corp")}, {"HTTPSPort", 8080}},
       "Configured HTTPS proxy: proxy.corp:8080", false},
      {"no port", "http://proxy.corp", "HTTPS", std::nullopt, "Invalid HTTPS proxy URL: http://proxy.corp", true},
      {"no host", "proxy.corp:3128", "HTTP", std::nullopt, "Invalid HTTP proxy URL: proxy.corp:3128", true},
      {"not an address", "not a url", "HTTP", std::nullopt, "Invalid HTTP proxy URL: not a url", true},
      {"credentials redacted", "http://alice:s3cret@proxy.corp", "HTTPS", std::nullopt,
       "Invalid HTTPS proxy URL: http://***@proxy.corp", true},
      {"password with slash and at", "http://alice:a/b@c@proxy.corp", "HTTP", std::nullopt,
       "Invalid HTTP proxy URL: http://***@proxy.corp", true},
      {"credentials without scheme", "alice:s3cret@proxy.corp:8080", "HTTP", std::nullopt,
       "Invalid HTTP proxy URL: ***@proxy.corp:8080", true},
  };
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture local;
    EXPECT_EQ(ModelRegistry::parseProxyURL(c.text, c.type), c.expected);
    const auto lines = c.warning ? local.warnings("ModelRegistry") : local.infos("ModelRegistry");
    EXPECT_EQ(lines, std::vector<std::string>{c.logLine});
    EXPECT_EQ(local.entries().size(), 1u);
    for (const auto& e : local.entries()) EXPECT_EQ(e.message.find("s3cret"), std::string::npos);
  }
}

TEST_F(ModelRegistryTest, ProxySettingsFromTheEnvironment) {
  EXPECT_EQ(ModelRegistry::configureProxySettings(), std::nullopt) << "neither set: no settings at all";

  env::set("HTTPS_PROXY", "http://upper.case:1");
  EXPECT_EQ(ModelRegistry::configureProxySettings(), std::nullopt) << "only the lower-case names count";

  env::set("https_proxy", "http://secure.proxy:3129");
  auto one = ModelRegistry::configureProxySettings();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 3u);
  EXPECT_EQ(std::get<std::string>(one->at("HTTPSProxy")), "secure.proxy");

  env::set("http_proxy", "http://plain.proxy:3128");
  auto both = ModelRegistry::configureProxySettings();
  ASSERT_TRUE(both);
  EXPECT_EQ(both->size(), 6u);
  EXPECT_EQ(std::get<int>(both->at("HTTPPort")), 3128);
  EXPECT_EQ(std::get<bool>(both->at("HTTPEnable")), true);

  env::set("https_proxy", "http://secure.proxy");  // unusable: only the HTTP proxy remains
  auto httpOnly = ModelRegistry::configureProxySettings();
  ASSERT_TRUE(httpOnly);
  EXPECT_EQ(httpOnly->size(), 3u);
  EXPECT_FALSE(httpOnly->contains("HTTPSProxy"));
}
