#pragma once

// What the Supertonic-3 tests share: reading the fixture voice's audio back
// into the ids of the text it spoke (each text position sounds as one tone
// of its id's frequency), and the message of an expected error.

#include "Platform/Text/Text.hpp"
#include "tests/support/ToneDetector.hpp"
#include "tools/FixtureModels/Supertonic3Fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace st3readback {

inline std::string errorMessage(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  ADD_FAILURE() << "no error";
  return {};
}

/// The indexer's ids of a cleaned, tagged text, position by position.
inline std::vector<int64_t> idsOf(const std::string& tagged) {
  const auto& indexer = fixtures::supertonic3::indexer();
  std::vector<int64_t> ids;
  for (const char32_t c : platform::text::decode(tagged)) {
    ids.push_back(c < indexer.size() ? indexer[c] : -1);
  }
  return ids;
}

struct Heard {
  std::vector<int64_t> ids;
  std::vector<double> levels;
};

/// The tones of `samples` among the frequencies of `expected`'s ids.
inline Heard hear(std::span<const float> samples, const std::vector<int64_t>& expected) {
  const std::set<int64_t> distinct(expected.begin(), expected.end());
  std::vector<int64_t> table(distinct.begin(), distinct.end());
  std::vector<double> frequencies;
  for (const int64_t id : table) frequencies.push_back(fixtures::supertonic3::frequency(id));
  Heard heard;
  for (const auto& tone : testsupport::detectTones(samples, static_cast<double>(fixtures::supertonic3::sampleRate),
                                                   frequencies)) {
    heard.ids.push_back(table[tone.index]);
    heard.levels.push_back(tone.level);
  }
  return heard;
}

}  // namespace st3readback
