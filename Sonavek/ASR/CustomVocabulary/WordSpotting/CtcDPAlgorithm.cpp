#include "Sonavek/ASR/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"

#include "Sonavek/ASR/CustomVocabulary/ContextBiasingConstants.hpp"

#include <algorithm>

namespace sonavek {

namespace {

constexpr float F = CtcDPAlgorithm::floorValue;
/// A predecessor at or below this is treated as unreachable.
constexpr float unreachable = F / 2;

enum class SymbolKind { token, blank, wildcard };

struct Symbol {
  SymbolKind kind;
  int id = 0;
};

/// blank, k1, blank, k2, ..., blank, kn, blank.
std::vector<Symbol> buildExpandedSequence(const std::vector<int>& keywordTokens) {
  std::vector<Symbol> symbols;
  symbols.reserve(2 * keywordTokens.size() + 1);
  symbols.push_back({SymbolKind::blank});
  for (const int id : keywordTokens) {
    if (id == ContextBiasingConstants::wildcardTokenId) {
      symbols.push_back({SymbolKind::wildcard});
    } else {
      symbols.push_back({SymbolKind::token, id});
    }
    symbols.push_back({SymbolKind::blank});
  }
  return symbols;
}

float emission(const Symbol& symbol, const std::vector<float>& frame, int blankId) {
  const auto width = static_cast<long long>(frame.size());
  switch (symbol.kind) {
    case SymbolKind::token:
      return symbol.id >= 0 && symbol.id < width ? frame[static_cast<std::size_t>(symbol.id)] : F;
    case SymbolKind::blank:
      // A blank the model does not have costs nothing.
      return blankId >= 0 && blankId < width ? frame[static_cast<std::size_t>(blankId)] : 0.0f;
    case SymbolKind::wildcard:
      return 0.0f;
  }
  return F;
}

/// Whether a path may jump from s - 2 straight to s, skipping the blank
/// between: never into a blank, and never between two equal tokens or two
/// wildcards (CTC needs a blank to emit the same thing twice).
bool skipAllowed(const Symbol& to, const Symbol& from) {
  switch (to.kind) {
    case SymbolKind::token:
      return !(from.kind == SymbolKind::token && from.id == to.id);
    case SymbolKind::wildcard:
      return from.kind != SymbolKind::wildcard;
    case SymbolKind::blank:
      return false;
  }
  return false;
}

}  // namespace

CtcDPAlgorithm::DPTables CtcDPAlgorithm::fillDPTable(const Frames& logProbs, const std::vector<int>& keywordTokens,
                                                      int blankId) {
  const std::size_t T = logProbs.size();
  const std::size_t n = keywordTokens.size();
  DPTables out{Table<float>(T + 1, n + 1, F), Table<int>(T + 1, n + 1, 0), Table<int>(T + 1, n + 1, 0)};
  for (std::size_t t = 0; t <= T; ++t) out.dp(t, 0) = 0.0f;
  if (n == 0) return out;

  const std::vector<Symbol> symbols = buildExpandedSequence(keywordTokens);
  const std::size_t S = symbols.size();
  Table<float> A(T + 1, S, F);
  Table<int> B(T + 1, S, 0);
  Table<int> L(T + 1, S, 0);
  // The leading blank is free at every row, so the keyword may begin at any
  // frame without paying for the frames before it.
  for (std::size_t t = 0; t <= T; ++t) {
    A(t, 0) = 0.0f;
    B(t, 0) = static_cast<int>(t);
  }

  for (std::size_t t = 1; t <= T; ++t) {
    const std::vector<float>& frame = logProbs[t - 1];
    for (std::size_t s = 1; s < S; ++s) {
      // Ties prefer staying, then the diagonal, then the skip.
      float best = A(t - 1, s);
      std::size_t from = s;
      if (A(t - 1, s - 1) > best) {
        best = A(t - 1, s - 1);
        from = s - 1;
      }
      if (s >= 2 && skipAllowed(symbols[s], symbols[s - 2]) && A(t - 1, s - 2) > best) {
        best = A(t - 1, s - 2);
        from = s - 2;
      }
      if (best <= unreachable) {
        A(t, s) = F;
        continue;
      }
      A(t, s) = best + emission(symbols[s], frame, blankId);
      B(t, s) = B(t - 1, from);
      L(t, s) = symbols[s].kind == SymbolKind::blank ? L(t - 1, from) : static_cast<int>(t);
    }
  }

  // A prefix is finished on its last position or on the blank after it; ties
  // go to the position.
  for (std::size_t t = 0; t <= T; ++t) {
    for (std::size_t i = 1; i <= n; ++i) {
      const std::size_t s = A(t, 2 * i - 1) >= A(t, 2 * i) ? 2 * i - 1 : 2 * i;
      out.dp(t, i) = A(t, s);
      out.backtrack(t, i) = B(t, s);
      out.lastMatch(t, i) = L(t, s);
    }
  }
  return out;
}

int CtcDPAlgorithm::nonWildcardCount(const std::vector<int>& keywordTokens) {
  return static_cast<int>(std::count_if(keywordTokens.begin(), keywordTokens.end(),
                                        [](int id) { return id != ContextBiasingConstants::wildcardTokenId; }));
}

std::vector<CtcDPAlgorithm::Detection> CtcDPAlgorithm::ctcWordSpotMultiple(const Frames& logProbs,
                                                                          const std::vector<int>& keywordTokens,
                                                                          float minScore, bool mergeOverlap,
                                                                          int blankId) {
  if (keywordTokens.empty() || logProbs.empty()) return {};
  const DPTables tables = fillDPTable(logProbs, keywordTokens, blankId);
  const int count = nonWildcardCount(keywordTokens);
  const float c = count == 0 ? 1.0f : static_cast<float>(count);
  const std::size_t T = logProbs.size();
  const std::size_t n = keywordTokens.size();
  if (T < n) return {};

  auto normalised = [&](std::size_t r) { return tables.dp(r, n) / c; };
  auto detectionAt = [&](std::size_t r, float score) {
    return Detection{score, tables.backtrack(r, n), tables.lastMatch(r, n)};
  };

  // Local peaks; on a plateau only its last row counts.
  std::vector<Detection> detections;
  for (std::size_t r = n; r <= T; ++r) {
    const float e = normalised(r);
    const float p = r > n ? normalised(r - 1) : F;
    const float q = r < T ? normalised(r + 1) : F;
    if (p <= e && q < e && e >= minScore) detections.push_back(detectionAt(r, e));
  }
  if (detections.empty()) {
    float best = F;
    std::size_t bestRow = 0;
    for (std::size_t r = n; r <= T; ++r) {
      if (normalised(r) > best) {
        best = normalised(r);
        bestRow = r;
      }
    }
    if (best >= minScore) detections.push_back(detectionAt(bestRow, best));
  }
  if (!mergeOverlap) return detections;

  std::stable_sort(detections.begin(), detections.end(),
                   [](const Detection& a, const Detection& b) { return a.startFrame < b.startFrame; });
  std::vector<Detection> merged;
  for (const Detection& d : detections) {
    if (!merged.empty() && merged.back().endFrame >= d.startFrame) {
      Detection& last = merged.back();
      const bool laterWins = d.score > last.score;
      last = Detection{laterWins ? d.score : last.score, laterWins ? d.startFrame : last.startFrame,
                       std::max(last.endFrame, d.endFrame)};
    } else {
      merged.push_back(d);
    }
  }
  return merged;
}

}  // namespace sonavek
