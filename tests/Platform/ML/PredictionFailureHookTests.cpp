/*
 * Checks ScopedPredictionFailure, a scoped hook that makes chosen predictions of a named model
 * throw ModelError. Each test loads an affine fixture model compiled into a temporary directory
 * and feeds it a 1×4 input. The hook's predicate gets each prediction's number and decides whether
 * it fails. The hook counts the predictions it saw and the failures it injected, and it stops
 * acting once it leaves scope.
 */
#include "Platform/ML/PredictionFailureHook.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelError.hpp"
#include "tools/FixtureModels/RuntimeFixtures.hpp"

#include <gtest/gtest.h>

using namespace platform::ml;

namespace {

std::shared_ptr<Model> hookedAffineModel() {
  const auto dir = platform::paths::temporaryDirectory() / "prediction-failure-hook";
  // Clearing the directory first keeps files from an earlier run out of the compiled model.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return Model::load(fixtures::affineModel().writeCompiled(dir));
}

DictionaryFeatureProvider affineInput() {
  MultiArray x({1, 4}, ArrayDataType::float32);
  x.assign(std::vector<float>{1, 2, 3, 4});
  return DictionaryFeatureProvider({{"x", FeatureValue(x)}});
}

}  // namespace

TEST(PredictionFailureHookTest, FailsOnlyTheChosenPredictionsOfTheChosenModel) {
  const auto model = hookedAffineModel();
  const auto input = affineInput();
  {
    ScopedPredictionFailure other("SomeOtherModel", [](int64_t) { return true; });
    EXPECT_NO_THROW(model->prediction(input));
    // A hook for another model name sees none of this model's predictions.
    EXPECT_EQ(other.predictionsSeen(), 0);
  }
  // Predictions are numbered from 1, so of five calls the second and fourth fail.
  ScopedPredictionFailure hook("Affine", [](int64_t n) { return n == 2 || n == 4; });
  std::vector<bool> failed;
  for (int i = 0; i < 5; ++i) {
    try {
      model->prediction(input);
      failed.push_back(false);
    } catch (const ModelError& e) {
      failed.push_back(true);
      EXPECT_NE(e.message().find("Affine"), std::string::npos);
    }
  }
  EXPECT_EQ(failed, (std::vector<bool>{false, true, false, true, false}));
  EXPECT_EQ(hook.predictionsSeen(), 5);
  EXPECT_EQ(hook.failuresInjected(), 2);
}

TEST(PredictionFailureHookTest, NothingFailsOnceTheHookIsGone) {
  const auto model = hookedAffineModel();
  { ScopedPredictionFailure hook("Affine", [](int64_t) { return true; }); }
  EXPECT_NO_THROW(model->prediction(affineInput()));
}
