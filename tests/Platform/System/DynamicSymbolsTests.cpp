// Looking up functions by name in the running program.

#include "Platform/System/DynamicSymbols.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace platform::system {
namespace {

TEST(DynamicSymbols, FindsWhatTheProgramHasLoadedAndNothingElse) {
  const auto program = DynamicSymbols::runningProgram();
  ASSERT_TRUE(program.has_value());
  // The C library is loaded by every program: its functions are found and work.
  const auto length = program->function<size_t(const char*)>("strlen");
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("four"), 4u);
  for (const char* absent : {"nemo_normalize", "no_such_function_anywhere", ""}) {
    EXPECT_EQ(program->address(absent), nullptr) << absent;
  }
  // Two handles of the running program see the same addresses.
  EXPECT_EQ(DynamicSymbols::runningProgram()->address("strlen"), program->address("strlen"));
}

}  // namespace
}  // namespace platform::system
