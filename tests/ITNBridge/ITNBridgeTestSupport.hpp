/*
 * Turns the fixture library's recorded calls into values gmock can compare: calls() copies each
 * NemoFixtureCall's strings, so they stay valid after the log changes, and PrintTo shows a failing
 * call as function("text", span).
 */
#pragma once

#include "tests/ITNBridge/NemoFixture.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace sonavek::itntest {

/// A call the test library recorded, as values.
struct Call {
  std::string function;
  std::string text;
  uint32_t span;
  bool operator==(const Call&) const = default;
};

inline std::vector<Call> calls() {
  std::vector<Call> out;
  for (size_t i = 0; i < nemo_fixture_call_count(); ++i) {
    const NemoFixtureCall c = nemo_fixture_call(i);
    out.push_back({c.function, c.text, c.span});
  }
  return out;
}

inline void PrintTo(const Call& c, std::ostream* os) { *os << c.function << "(\"" << c.text << "\", " << c.span << ")"; }

}  // namespace sonavek::itntest
