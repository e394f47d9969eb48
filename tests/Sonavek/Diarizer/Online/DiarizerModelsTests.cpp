#include "Sonavek/Diarizer/Online/DiarizerModels.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/ML/ModelError.hpp"
#include "tools/FixtureModels/ModelBuilder.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace sonavek;
using platform::ml::ArrayDataType;
using platform::ml::ComputeUnits;

namespace {

// Restores the variable as it was, so the process is left as found.
class CiVariable {
 public:
  CiVariable() : saved_(platform::env::get("CI")) {}
  ~CiVariable() {
    if (saved_) {
      platform::env::set("CI", *saved_);
    } else {
      platform::env::unset("CI");
    }
  }

 private:
  std::optional<std::string> saved_;
};

std::filesystem::path passThroughModel(const std::string& name) {
  fixtures::ModelBuilder b(name);
  b.input("x", ArrayDataType::float32, {1, 2});
  b.op("identity", {"x"}, {"y"});
  b.output("y", ArrayDataType::float32, {1, 2});
  return b.writeCompiled(platform::paths::temporaryDirectory() / "diarizer-models");
}

}  // namespace

TEST(DiarizerModels, DefaultConfigurationFollowsCI) {
  CiVariable keep;
  platform::env::set("CI", "");
  EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(DiarizerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
  platform::env::unset("CI");
  EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, ComputeUnits::all);
  EXPECT_TRUE(DiarizerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
}

TEST(DiarizerModels, NamesAndFolder) {
  EXPECT_EQ(DiarizerModels::requiredModelNames(),
            (std::set<std::string>{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}));
  const auto folder = DiarizerModels::defaultModelsDirectory();
  EXPECT_EQ(folder.parent_path(), platform::paths::applicationSupport() / "Sonavek" / "Models");
}

TEST(DiarizerModels, LocalLoadTakesBothFilesInOrder) {
  const auto segmentation = passThroughModel("pyannote_segmentation");
  const auto embedding = passThroughModel("wespeaker_v2");
  platform::ml::ModelConfiguration cpu;
  cpu.computeUnits = ComputeUnits::cpuOnly;
  const auto models = DiarizerModels::load(segmentation, embedding, cpu);
  ASSERT_TRUE(models.segmentationModel && models.embeddingModel);
  EXPECT_EQ(models.segmentationModel->name(), "pyannote_segmentation");
  EXPECT_EQ(models.embeddingModel->name(), "wespeaker_v2");
  EXPECT_EQ(models.embeddingModel->configuration().computeUnits, ComputeUnits::cpuOnly);
  EXPECT_GE(models.compilationDuration, 0.0);

  const auto missing = segmentation.parent_path() / "absent.mlmodelc";
  EXPECT_THROW(DiarizerModels::load(missing, embedding), platform::ml::ModelError);
  EXPECT_THROW(DiarizerModels::load(segmentation, missing), platform::ml::ModelError);
}
