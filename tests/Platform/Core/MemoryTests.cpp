#include "Platform/Core/Memory.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

// Runs of every size, across several growths of the mapping (the first is
// 1 MiB, a quarter million floats), come back whole and in order; the
// buffer is empty and usable again afterwards.
TEST(PageBackedFloatsTest, GivesBackEveryRunInOrderAcrossGrowths) {
  platform::memory::PageBackedFloats pages;
  EXPECT_TRUE(pages.take().empty());
  std::vector<float> expected;
  float next = 0;
  for (const size_t run : {size_t{0}, size_t{1}, size_t{3}, size_t{262143}, size_t{2}, size_t{700000}, size_t{5}}) {
    std::vector<float> values(run);
    std::iota(values.begin(), values.end(), next);
    next += static_cast<float>(run);
    pages.append(values);
    expected.insert(expected.end(), values.begin(), values.end());
  }
  EXPECT_EQ(pages.size(), expected.size());
  EXPECT_EQ(pages.take(), expected);
  EXPECT_EQ(pages.size(), 0u);
  pages.append(std::vector<float>{1.5f, -2.0f});
  EXPECT_EQ(pages.take(), (std::vector<float>{1.5f, -2.0f}));
}

}  // namespace
