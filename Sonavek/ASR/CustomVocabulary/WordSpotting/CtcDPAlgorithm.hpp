#pragma once

#include <cstddef>
#include <vector>

namespace sonavek {

/// Finds a keyword, given as CTC token ids, in a matrix of per-frame CTC
/// log-probabilities. Frames before the keyword cost nothing, so it may
/// start anywhere. Pure functions: any thread may call them at once.
///
/// A keyword id of -1 (`ContextBiasingConstants::wildcardTokenId`) is a
/// wildcard that matches any frame at no cost. A frame narrower than an id
/// being read does not contain it: a keyword token beyond the frame cannot
/// be emitted there, a blank beyond it costs nothing.
struct CtcDPAlgorithm {
  using Frames = std::vector<std::vector<float>>;

  /// The value of an impossible cell: the most negative finite float.
  static constexpr float floorValue = -3.4028235e38f;

  /// A table of `rows` × `columns` cells.
  template <typename T>
  struct Table {
    std::size_t rows = 0;
    std::size_t columns = 0;
    std::vector<T> cells;

    Table() = default;
    Table(std::size_t r, std::size_t c, T fill) : rows(r), columns(c), cells(r * c, fill) {}
    T& operator()(std::size_t r, std::size_t c) { return cells[r * columns + c]; }
    const T& operator()(std::size_t r, std::size_t c) const { return cells[r * columns + c]; }
  };

  /// Row t (0...T) is the state after the first t frames; column i (0...n)
  /// is the keyword prefix of length i.
  struct DPTables {
    /// Best log-probability of a path that has just finished prefix i (it
    /// occupies keyword position i or the blank after it); column 0 is 0,
    /// impossible cells hold `floorValue`.
    Table<float> dp;
    /// Start frame of that path: the frame that first emitted position 1.
    Table<int> backtrack;
    /// One past the last frame of that path that emitted a keyword position.
    Table<int> lastMatch;
  };

  struct Detection {
    /// Path log-probability divided by the number of non-wildcard tokens (1 when none).
    float score = 0;
    int startFrame = 0;
    /// Exclusive.
    int endFrame = 0;
    bool operator==(const Detection&) const = default;
  };

  /// The tables for `keywordTokens` over `logProbs`, T + 1 rows by n + 1
  /// columns. An empty keyword gives one-column tables whose `dp` is 0 in
  /// every row. With no frames a non-empty keyword gives the tables of row 0
  /// alone: 0 in column 0, impossible elsewhere.
  static DPTables fillDPTable(const Frames& logProbs, const std::vector<int>& keywordTokens, int blankId);

  /// Number of keyword ids that are not wildcards.
  static int nonWildcardCount(const std::vector<int>& keywordTokens);

  /// Every occurrence of the keyword scoring at least `minScore`: the local
  /// peaks of the last column over rows n...T (the last row of a plateau),
  /// or failing any, the single best row when it reaches `minScore`. With
  /// `mergeOverlap`, detections sorted by start that touch or overlap are
  /// merged (the better score and its start, the later end).
  static std::vector<Detection> ctcWordSpotMultiple(const Frames& logProbs, const std::vector<int>& keywordTokens,
                                                    float minScore, bool mergeOverlap, int blankId);
};

}  // namespace sonavek
