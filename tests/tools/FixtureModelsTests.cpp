#include "Platform/Core/Environment.hpp"
#include "Platform/ML/Model.hpp"
#include "tools/FixtureModels/RuntimeFixtures.hpp"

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
