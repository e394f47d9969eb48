#include "Platform/Core/Environment.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/System/ChildProcesses.hpp"
#include "tools/FixtureModels/RuntimeFixtures.hpp"
#include "tests/support/BuildFiles.hpp"

#include <gtest/gtest.h>

#include <set>

namespace fs = std::filesystem;

// Every fixture the command offers writes a folder that loads, both
// compiled and as a package compiled here.
TEST(FixtureModelsTest, EveryCatalogueEntryWritesALoadableModel) {
  const fs::path dir = platform::paths::temporaryDirectory() / ("fixtures-" + platform::uuidString());
  std::set<std::string> names;
  for (const auto& f : fixtures::catalogue()) {
    SCOPED_TRACE(f.name);
    EXPECT_TRUE(names.insert(f.name).second) << "duplicate name";
    const auto builder = f.build();
    const auto model = platform::ml::Model::load(builder.writeCompiled(dir / "compiled"));
    EXPECT_EQ(model->name(), builder.name());
    const auto compiled = platform::ml::compileModel(builder.writePackage(dir / "packages"), dir / "recompiled");
    EXPECT_EQ(platform::ml::Model::load(compiled)->modelDescription(), model->modelDescription());
  }
}

TEST(FixtureModelsTest, WeightsAreAlignedAndFloat16IsStoredAsHalves) {
  fixtures::ModelBuilder b("Halves");
  b.weight("a", {3}, {1, 2, 3}).weight("h", {2}, {0.5f, -2}, platform::ml::ArrayDataType::float16);
  const auto& w = b.manifest().weights;
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].offset, 0u);
  EXPECT_EQ(w[1].offset, 64u);
  EXPECT_EQ(b.weightBytes().size(), 68u);
  EXPECT_EQ(b.weightBytes()[64 + 1], 0x38);  // 0.5 = 0x3800, little-endian
  EXPECT_THROW(b.weight("bad", {2, 2}, {1, 2, 3}), std::invalid_argument);
}

#ifdef FIXTURE_MODELS_PATH
// A command, option or argument the tool does not understand is named on the
// first line, above the usage, with status 2.
TEST(FixtureModelsTest, WhatIsNotUnderstoodIsNamedAboveTheUsage) {
  const std::string check = fixtures::catalogue().front().name;
  const struct {
    std::vector<std::string> arguments;
    std::string problem;
  } cases[] = {
      {{"paraket", "v2", "nowhere"}, "unknown command \"paraket\" (see fixture-models list)"},
      {{"paraket", "--out", "nowhere"}, "unknown command \"paraket\" (see fixture-models list)"},
      {{"--fast"}, "unknown option --fast"},
      {{"list", "all"}, "list takes no arguments"},
      {{check}, "the runtime checks need --out <folder>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    platform::system::RunRequest request;
    request.executable = FIXTURE_MODELS_PATH;
    request.arguments = c.arguments;
    request.environment = platform::system::currentEnvironment();
    request.timeLimit = std::chrono::minutes(1);
    const auto outcome = platform::system::makeSystemChildProcesses()->run(request);
    ASSERT_EQ(outcome.ending, platform::system::RunEnding::exited) << outcome.launchError;
    EXPECT_EQ(outcome.status, 2) << outcome.standardError;
    EXPECT_EQ(outcome.standardOutput, "");
    const std::string first = "fixture-models: " + c.problem + "\n";
    EXPECT_EQ(outcome.standardError.substr(0, first.size()), first) << outcome.standardError;
    EXPECT_NE(outcome.standardError.find("\nusage: fixture-models"), std::string::npos) << outcome.standardError;
  }
}
#endif
