// The buffers the runtime keeps for reuse between predictions: bounded by
// what recent predictions needed, in both model forms, and still kept for a
// prediction that repeats.

#include "Platform/Core/Environment.hpp"
#include "Platform/ML/MilTensor.hpp"
#include "Platform/ML/Model.hpp"
#include "tools/FixtureModels/MilProgramWriter.hpp"
#include "tools/FixtureModels/RuntimeFixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>

using namespace platform::ml;
namespace fs = std::filesystem;

// Named: the test sources of a folder are compiled together.
namespace buffer_pool_test {

constexpr int64_t kWidth = 256;  // one row: 1 KB of float32
constexpr int64_t kMinRows = 256, kMaxRows = 1024;

fs::path freshDir(const std::string& name) {
  const fs::path d = platform::paths::temporaryDirectory() / ("ml-pool-" + name + "-" + platform::uuidString());
  fs::create_directories(d);
  return d;
}

// y = exp(x * x), x [1, rows, 256], in each of the two model forms.
fs::path manifestModel(const fs::path& dir) { return fixtures::squareModel("Square", kMinRows, kWidth).writeCompiled(dir); }
fs::path programFolder(const fs::path& dir) {
  return fixtures::writeMlProgram(fixtures::squareModel("SquareProgram", kMinRows, kWidth), dir);
}

// One prediction of `rows` rows, its output checked and dropped.
void predict(const Model& model, int64_t rows) {
  MultiArray x({1, rows, kWidth}, ArrayDataType::float32);
  x.fill(0.5f);
  const auto out = model.prediction(DictionaryFeatureProvider::fromArrays({{"x", x}}));
  const auto y = out.multiArray("y");
  ASSERT_TRUE(y);
  ASSERT_EQ(y->shape(), (Shape{1, rows, kWidth}));
  EXPECT_FLOAT_EQ(y->value(rows * kWidth - 1), std::exp(0.25f));
}

size_t bytesOf(int64_t rows) { return static_cast<size_t>(rows * kWidth) * sizeof(float); }

}  // namespace buffer_pool_test

TEST(BufferPoolTest, KeptBuffersFollowWhatRecentPredictionsNeeded) {
  using namespace buffer_pool_test;
  // Each prediction of either form takes at most three buffers of its
  // size (the input's copy, mul's and exp's values); what stays kept
  // after it must be bounded by a few of the largest of the last few
  // predictions, not grow with every size ever asked for.
  struct Case {
    const char* form;
    fs::path (*write)(const fs::path&);
    bool random;
  };
  const Case cases[] = {
      {"manifest", manifestModel, false},
      {"manifest", manifestModel, true},
      {"ML program", programFolder, false},
      {"ML program", programFolder, true},
  };
  constexpr int kPredictions = 120;
  constexpr size_t kWindow = 16;  // "recent": at least the pool's own window
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.form) + (c.random ? ", random lengths" : ", growing lengths"));
    const auto model = Model::load(c.write(freshDir("follow")));
    mil::releaseCachedBuffers();
    std::mt19937 rng(5);
    std::uniform_int_distribution<int64_t> pick(kMinRows, kMaxRows);
    std::deque<int64_t> recent;
    size_t mostKept = 0;
    for (int i = 0; i < kPredictions; ++i) {
      const int64_t rows = c.random ? pick(rng) : kMinRows + 6 * i;
      predict(*model, rows);
      recent.push_back(rows);
      if (recent.size() > kWindow) recent.pop_front();
      if (recent.size() < kWindow) continue;  // earlier tests' predictions may still count
      const size_t bound = 4 * bytesOf(*std::max_element(recent.begin(), recent.end()));
      const size_t kept = mil::cachedBufferBytes();
      mostKept = std::max(mostKept, kept);
      if (kept > bound) {
        ADD_FAILURE() << "after prediction " << i + 1 << " the pool keeps " << kept << " bytes, over " << bound;
        break;
      }
    }
    // A prediction repeated still finds what it needs kept: at least its
    // value buffers stay between one and the next.
    for (int i = 0; i < 20; ++i) predict(*model, kMaxRows);
    EXPECT_GE(mil::cachedBufferBytes(), 2 * bytesOf(kMaxRows));
    EXPECT_LE(mil::cachedBufferBytes(), 4 * bytesOf(kMaxRows));
    EXPECT_GT(mostKept, 0u);
  }
}
