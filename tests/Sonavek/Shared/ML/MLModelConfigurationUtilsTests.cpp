/*
 * Checks the ML configuration helpers and the zero-copy provider. The default configuration
 * enables low-precision GPU accumulation, keeps the given compute units and otherwise uses
 * cpuAndNeuralEngine. The models directory is computed under the application-support path and is
 * not created. reset writes float32 and int32 arrays through their strides and leaves float16 and
 * float64 arrays alone. ZeroCopyFeatureProvider holds values by reference and can republish one of
 * them under a new name.
 */
#include "Platform/Core/Environment.hpp"
#include "Sonavek/Shared/ML/MLModelConfigurationUtils.hpp"
#include "Sonavek/Shared/ML/ZeroCopyFeatureProvider.hpp"

#include <gtest/gtest.h>

using namespace sonavek;
using platform::ml::ArrayDataType;
using platform::ml::ComputeUnits;
using platform::ml::FeatureValue;
using platform::ml::MultiArray;

TEST(MLModelConfigurationUtilsTest, DefaultConfigurationAllowsLowPrecisionAndKeepsUnits) {
  const auto c = MLModelConfigurationUtils::defaultConfiguration(ComputeUnits::cpuOnly);
  EXPECT_EQ(c.computeUnits, ComputeUnits::cpuOnly);
  EXPECT_TRUE(c.allowLowPrecisionAccumulationOnGPU);
  // With no argument the compute units are cpuAndNeuralEngine.
  EXPECT_EQ(MLModelConfigurationUtils::defaultConfiguration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
}

TEST(MLModelConfigurationUtilsTest, ModelsDirectoryIsUnderTheDataHomeAndNotCreated) {
  const auto data = platform::paths::applicationSupport();
  EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(), data / "Sonavek" / "Models");
  const auto withRepo = MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetV3);
  EXPECT_EQ(withRepo, data / "Sonavek" / "Models" / folderName(Repo::parakeetV3));
  // Computing the path must not create the folder on disk.
  EXPECT_FALSE(std::filesystem::exists(withRepo));
}

TEST(MLModelConfigurationUtilsTest, ResetFillsFloatAndIntArraysOnly) {
  MultiArray f({2, 3}, ArrayDataType::float32);
  reset(f, 1.5);
  EXPECT_EQ(f.toFloats(), std::vector<float>(6, 1.5f));
  MultiArray i({4}, ArrayDataType::int32);
  reset(i, 7);
  EXPECT_EQ(i.toInt32s(), std::vector<int32_t>(4, 7));
  for (auto t : {ArrayDataType::float16, ArrayDataType::float64}) {
    MultiArray other({3}, t);
    reset(other, 2);
    // float16 and float64 arrays are left untouched by reset, so they keep their initial zeros.
    EXPECT_EQ(other.toFloats(), std::vector<float>(3, 0.0f));
  }
  MultiArray empty({0, 4}, ArrayDataType::float32);
  // An array with a zero extent has no elements; reset must not throw or write.
  reset(empty, 1);  // nothing to write
  // A padded array gets every element and keeps its padding.
  MultiArray padded({2, 3}, ArrayDataType::float32, {16, 1});
  padded.data<float>()[3] = -1;
  reset(padded, 4);
  EXPECT_EQ(padded.toFloats(), std::vector<float>(6, 4.0f));
  // reset writes the six elements through the strides and leaves padding index 3 at -1.
  EXPECT_EQ(padded.data<float>()[3], -1.0f);
}

TEST(ZeroCopyFeatureProviderTest, HoldsValuesWithoutCopyingAndChains) {
  MultiArray enc({1, 4}, ArrayDataType::float32);
  const ZeroCopyFeatureProvider p({{"encoder", FeatureValue(enc)}, {"length", FeatureValue::int64(4)}});
  EXPECT_EQ(p.featureNames(), (std::set<std::string>{"encoder", "length"}));
  EXPECT_FALSE(p.featureValue("missing").has_value());
  enc.setValue(2, 9);
  // The provider shares enc's storage, so the write after construction is visible through it.
  EXPECT_EQ(p.featureValue("encoder")->multiArrayValue()->value(2), 9.0);
  const auto chained = ZeroCopyFeatureProvider::chain(p, "encoder", "encoder_output");
  ASSERT_TRUE(chained.has_value());
  // Chaining without extras yields only the new name.
  EXPECT_EQ(chained->featureNames(), (std::set<std::string>{"encoder_output"}));
  EXPECT_EQ(chained->featureValue("encoder_output")->multiArrayValue()->dataPointer(), enc.dataPointer());
  EXPECT_FALSE(ZeroCopyFeatureProvider::chain(p, "nothing", "x").has_value());
}
