// A model allowed several threads for its products predicts the same values
// as on one thread, alone and beside other predictions.
#include "Platform/Core/Environment.hpp"
#include "Platform/ML/Model.hpp"
#include "tools/FixtureModels/RuntimeFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using namespace platform::ml;

namespace {

std::shared_ptr<Model> matmulModel(int64_t n, int threads) {
  fixtures::ModelBuilder b("Matmul");
  b.input("x", ArrayDataType::float32, {n, n})
      .weight("W", {n, n}, fixtures::seededValues(static_cast<size_t>(n * n), 3))
      .op("matmul", {"x", "W"}, {"y"})
      .output("y", ArrayDataType::float32, {n, n});
  ModelConfiguration configuration;
  configuration.predictionThreads = threads;
  return Model::load(b.writeCompiled(platform::paths::temporaryDirectory() / ("threads-" + platform::uuidString())),
                     configuration);
}

}  // namespace

TEST(PredictionThreadsTest, ThreadsAllowedByTheConfigurationChangeNoValue) {
  const int64_t n = 192;
  MultiArray x({n, n}, ArrayDataType::float32);
  x.assign(fixtures::seededValues(static_cast<size_t>(n * n), 1));
  const auto input = DictionaryFeatureProvider::fromArrays({{"x", x}});
  const auto want = matmulModel(n, 1)->prediction(input).multiArray("y")->toFloats();

  // Split over threads, rows of the product may take other kernels: the
  // values agree to float rounding.
  const auto expectClose = [&](const std::vector<float>& got) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4f * (1 + std::abs(want[i]))) << i;
  };
  auto wide = matmulModel(n, 8);
  EXPECT_EQ(wide->configuration().predictionThreads, 8);
  const auto alone = wide->prediction(input).multiArray("y")->toFloats();
  expectClose(alone);
  // Side by side, as parallel chunk workers run them: one thread each.
  std::vector<std::vector<float>> got(4);
  std::vector<std::thread> workers;
  for (auto& g : got) workers.emplace_back([&, out = &g] { *out = wide->prediction(input).multiArray("y")->toFloats(); });
  for (auto& w : workers) w.join();
  for (const auto& g : got) expectClose(g);
}
