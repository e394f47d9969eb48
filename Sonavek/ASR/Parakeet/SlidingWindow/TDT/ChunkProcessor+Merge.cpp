// Joining the token streams of overlapping chunks without losing or doubling
// words, and removing a word the join left twice in two letter cases.
#include "Sonavek/ASR/Parakeet/SequenceMatcher.hpp"
#include "Sonavek/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

#include "Platform/Text/Text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

namespace sonavek {

namespace text = platform::text;

namespace {

// Token timestamps are frame indices, and a frame is this many seconds. The merge converts
// timestamps to seconds with it, and converts overlapSeconds to frames with it.
constexpr double kFrameSeconds = 0.08;
// The lower one-eighth block character that marks a word-initial piece in the vocabulary.
const std::string kWordBoundary = "\u2581";

// A token from one side of the overlap, together with its index in the full stream. The index lets
// overlap matches be mapped back to positions in left and right. start and end are in seconds.
struct IndexedToken {
  size_t index;
  ChunkToken token;
  double start;
  double end;
};

using SafeIds = std::optional<std::unordered_set<int>>;
using CaseIds = std::optional<std::unordered_map<int, int>>;

// A piece starts a word when it begins with the boundary marker or with a space.
bool beginsWord(const std::string& piece) {
  return piece.rfind(kWordBoundary, 0) == 0 || (!piece.empty() && piece[0] == ' ');
}

bool contains(const std::unordered_set<int>& set, int id) { return set.find(id) != set.end(); }

// Both helpers clamp `to` to the vector's size and treat from ≥ to, or from past the end, as
// empty.
std::vector<ChunkToken> slice(const std::vector<ChunkToken>& v, size_t from, size_t to) {
  if (from >= to || from >= v.size()) return {};
  return {v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(std::min(to, v.size()))};
}

void append(std::vector<ChunkToken>& out, const std::vector<ChunkToken>& v, size_t from, size_t to) {
  if (from >= to || from >= v.size()) return;
  out.insert(out.end(), v.begin() + static_cast<std::ptrdiff_t>(from),
             v.begin() + static_cast<std::ptrdiff_t>(std::min(to, v.size())));
}

// Cuts at the midpoint between left's end and right's start, keeping left before the cut and right
// from it. Example: leftEnd 10.0 s and rightStart 8.0 s give a 9.0 s cut. Left tokens with
// timestamp ≤ 112 are kept (112 × 0.08 < 9.0), and right tokens from timestamp 113 on are kept.
std::vector<ChunkToken> mergeByMidpoint(const std::vector<ChunkToken>& left, const std::vector<ChunkToken>& right,
                                        double leftEndTime, double rightStartTime, double frameDuration,
                                        const SafeIds& safeIds) {
  const double mid = (leftEndTime + rightStartTime) / 2;
  const auto firstAtOrAfter = [&](const std::vector<ChunkToken>& v) {
    for (size_t k = 0; k < v.size(); ++k)
      if (double(v[k].timestamp) * frameDuration >= mid) return k;
    return v.size();
  };
  size_t i = firstAtOrAfter(left);
  size_t j = firstAtOrAfter(right);
  // With splice-safe ids, both cuts move forward to a word start, so neither stream is cut
  // mid-word. The left cut moves only when it falls strictly inside left, and may run to left's
  // end. The right cut moves only if a later word start exists.
  if (safeIds) {
    if (i > 0 && i < left.size()) {
      while (i < left.size() && !contains(*safeIds, left[i].token)) ++i;
    }
    if (j < right.size()) {
      size_t k = j;
      while (k < right.size() && !contains(*safeIds, right[k].token)) ++k;
      if (k < right.size()) j = k;
    }
  }
  auto out = slice(left, 0, i);
  append(out, right, j, right.size());
  return out;
}

// Scans backward from endingAt, clamped to the last index, and returns the nearest word-initial
// index. The `k-- > 0` form lets the loop reach index 0 without an unsigned wrap.
std::optional<size_t> wordInitialIndex(const std::vector<ChunkToken>& tokens, size_t endingAt,
                                       const std::unordered_set<int>& safeIds) {
  if (tokens.empty()) return std::nullopt;
  for (size_t k = std::min(endingAt, tokens.size() - 1) + 1; k-- > 0;) {
    if (contains(safeIds, tokens[k].token)) return k;
  }
  return std::nullopt;
}

// Removes the last word: everything from the final word-initial token to the end. Returns false,
// leaving tokens untouched, when there is no word start.
bool popSeamWord(std::vector<ChunkToken>& tokens, const std::unordered_set<int>& safeIds) {
  for (size_t k = tokens.size(); k-- > 0;) {
    if (contains(safeIds, tokens[k].token)) {
      tokens.resize(k);
      return true;
    }
  }
  return false;
}

// The matches must be non-empty and ascending on both sides, since front() and back() are read and
// gaps are taken as differences. The left prefix before the first match is kept, and each matched
// token is taken from left. Between two matches, the side with more unmatched tokens supplies the
// gap, with ties going to left. For example, a left gap of 1 against a right gap of 2 takes the
// right's 2 tokens.
std::vector<ChunkToken> mergeUsingMatches(const std::vector<std::pair<size_t, size_t>>& matches,
                                          const std::vector<IndexedToken>& overlapLeft,
                                          const std::vector<IndexedToken>& overlapRight,
                                          const std::vector<ChunkToken>& left, const std::vector<ChunkToken>& right,
                                          const SafeIds& safeIds) {
  std::vector<std::pair<size_t, size_t>> positions;
  for (const auto& [u, v] : matches) positions.emplace_back(overlapLeft[u].index, overlapRight[v].index);

  std::vector<ChunkToken> merged = slice(left, 0, positions.front().first);
  for (size_t m = 0; m < positions.size(); ++m) {
    const auto [l, r] = positions[m];
    merged.push_back(left[l]);
    if (m + 1 < positions.size()) {
      const auto [nl, nr] = positions[m + 1];
      const size_t leftGap = nl > l + 1 ? nl - l - 1 : 0;
      const size_t rightGap = nr > r + 1 ? nr - r - 1 : 0;
      if (rightGap > leftGap) {
        append(merged, right, r + 1, nr);
      } else {
        append(merged, left, l + 1, nl);
      }
    }
  }

  const auto [lastL, lastR] = positions.back();
  const size_t a = lastR + 1;
  if (a >= right.size()) return merged;
  // Without splice-safe ids, or when the right's continuation starts a new word, right's remainder
  // is appended directly.
  if (!safeIds || contains(*safeIds, right[a].token)) {
    append(merged, right, a, right.size());
    return merged;
  }
  // The last match lies inside a word of the right stream: take that word
  // whole from the right stream when its start can be found on both sides.
  if (auto d = wordInitialIndex(right, lastR, *safeIds)) {
    if (popSeamWord(merged, *safeIds)) {
      append(merged, right, *d, right.size());
      return merged;
    }
  }
  // If the whole-word swap is not possible, left's tokens finish the current word up to its next
  // word start. Right then resumes from its own next word start, or from right after the last
  // match if it has none.
  size_t k = lastL + 1;
  while (k < left.size() && !contains(*safeIds, left[k].token)) merged.push_back(left[k++]);
  size_t from = a;
  while (from < right.size() && !contains(*safeIds, right[from].token)) ++from;
  append(merged, right, from < right.size() ? from : a, right.size());
  return merged;
}

}  // namespace

// For example, "▁the" and "," are splice-safe, while "ing" and the empty piece are not. Every
// scalar of a piece without a word-start marker must be punctuation or a symbol.
bool ChunkProcessor::isSpliceSafePiece(const std::string& piece) {
  if (piece.empty()) return false;
  if (beginsWord(piece)) return true;
  for (char32_t c : text::decode(piece)) {
    if (!text::isPunctuation(c) && !text::isSymbol(c)) return false;
  }
  return true;
}

// Returns nullopt for an empty vocabulary, which mergeChunks and mergeByMidpoint treat as "no
// word-boundary adjustment".
std::optional<std::unordered_set<int>> ChunkProcessor::spliceSafeTokenIds(const Vocabulary& vocabulary) {
  if (vocabulary.empty()) return std::nullopt;
  std::unordered_set<int> ids;
  for (const auto& [id, piece] : vocabulary)
    if (isSpliceSafePiece(piece)) ids.insert(id);
  return ids;
}

// Ids whose pieces lower-case to the same string map to one canonical id: the id whose piece is
// already lower-case, otherwise the smallest id. Example: "▁The"=5 and "▁the"=9 both map to 9,
// while "▁THE"=3 and "▁The"=5 map to 3. Ids with no case variant are absent from the map.
std::optional<std::unordered_map<int, int>> ChunkProcessor::caseVariantCanonicalIds(const Vocabulary& vocabulary) {
  if (vocabulary.empty()) return std::nullopt;
  // Ordered by id so that "the first id met" does not depend on hashing.
  std::map<std::string, std::vector<int>> groups;
  std::map<int, const std::string*> byId;
  for (const auto& [id, piece] : vocabulary) byId[id] = &piece;
  for (const auto& [id, piece] : byId) groups[text::lowercased(*piece)].push_back(id);

  std::unordered_map<int, int> canonical;
  for (const auto& [lower, ids] : groups) {
    if (ids.size() < 2) continue;
    int chosen = *std::min_element(ids.begin(), ids.end());
    for (int id : ids) {
      if (*byId[id] == lower) {
        chosen = id;
        break;
      }
    }
    for (int id : ids) canonical[id] = chosen;
  }
  // Returns nullopt when the vocabulary has no case variants, so the match lambda skips the
  // lookup.
  if (canonical.empty()) return std::nullopt;
  return canonical;
}

std::vector<ChunkToken> ChunkProcessor::mergeChunks(const std::vector<ChunkToken>& left,
                                                    const std::vector<ChunkToken>& right, const SafeIds& safeIds,
                                                    const CaseIds& caseIds) const {
  if (left.empty()) return right;
  if (right.empty()) return left;
  // The left stream ends one frame after its last token's timestamp. If that does not reach
  // right's first token, the chunks do not overlap in time and are simply concatenated.
  const double leftEnd = double(left.back().timestamp) * kFrameSeconds + kFrameSeconds;
  const double rightStart = double(right.front().timestamp) * kFrameSeconds;
  if (leftEnd <= rightStart) {
    auto out = left;
    out.insert(out.end(), right.begin(), right.end());
    return out;
  }

  // The overlap zone takes left tokens that end within overlapSeconds before right's start, and
  // right tokens that start within overlapSeconds after left's end.
  std::vector<IndexedToken> overlapLeft, overlapRight;
  for (size_t k = 0; k < left.size(); ++k) {
    const double start = double(left[k].timestamp) * kFrameSeconds;
    if (start + kFrameSeconds > rightStart - overlapSeconds) overlapLeft.push_back({k, left[k], start, start + kFrameSeconds});
  }
  for (size_t k = 0; k < right.size(); ++k) {
    const double start = double(right[k].timestamp) * kFrameSeconds;
    if (start < leftEnd + overlapSeconds) overlapRight.push_back({k, right[k], start, start + kFrameSeconds});
  }
  // Fewer than two tokens on either side leaves too little to align, so a time cut is used.
  if (overlapLeft.size() < 2 || overlapRight.size() < 2) {
    return mergeByMidpoint(left, right, leftEnd, rightStart, kFrameSeconds, safeIds);
  }

  const double tolerance = overlapSeconds * 0.5;
  // Two tokens match when they have the same id, or ids sharing a canonical case id, and their
  // starts lie within half the overlap of each other.
  const auto matches = [&](const IndexedToken& a, const IndexedToken& b) {
    bool same = a.token.token == b.token.token;
    if (!same && caseIds && !caseIds->empty()) {
      const auto ia = caseIds->find(a.token.token);
      const auto ib = caseIds->find(b.token.token);
      same = ia != caseIds->end() && ib != caseIds->end() && ia->second == ib->second;
    }
    return same && std::abs(a.start - b.start) < tolerance;
  };

  // The match tolerance is wider than the spacing of a repeated word, so a run
  // shifted by one repetition ("one one one" against "one one one") can be as
  // long as the aligned one; taking it would drop a repetition. Among equally
  // long runs the one whose pairs lie closest in time wins (summed frame
  // distance), and the first found only among runs that tie on that too.
  const auto spread = [&](const std::vector<std::pair<size_t, size_t>>& run) {
    long long sum = 0;
    for (const auto& [u, v] : run)
      sum += std::llabs(static_cast<long long>(overlapLeft[u].token.timestamp) - overlapRight[v].token.timestamp);
    return sum;
  };
  // Tries every start pair and extends a contiguous diagonal run while tokens keep matching. The
  // longest run wins, with ties broken by spread as described above.
  std::vector<std::pair<size_t, size_t>> best;
  long long bestSpread = 0;
  for (size_t i = 0; i < overlapLeft.size(); ++i) {
    for (size_t j = 0; j < overlapRight.size(); ++j) {
      std::vector<std::pair<size_t, size_t>> run;
      while (i + run.size() < overlapLeft.size() && j + run.size() < overlapRight.size() &&
             matches(overlapLeft[i + run.size()], overlapRight[j + run.size()])) {
        run.emplace_back(i + run.size(), j + run.size());
      }
      if (run.empty() || run.size() < best.size()) continue;
      const long long runSpread = spread(run);
      if (run.size() > best.size() || runSpread < bestSpread) {
        best = std::move(run);
        bestSpread = runSpread;
      }
    }
  }
  // The run must cover about half of left's overlap tokens: 8 tokens need 4, while 2 or 3 need 1.
  const size_t required = std::max<size_t>(overlapLeft.size(), 3) / 2;
  if (!best.empty() && best.size() >= required) {
    return mergeUsingMatches(best, overlapLeft, overlapRight, left, right, safeIds);
  }
  // Too short a run falls back to a subsequence alignment. Its pairs may have gaps, which
  // mergeUsingMatches fills from the fuller side.
  const auto lcs = SequenceMatcher::findLongestCommonSubsequence(overlapLeft, overlapRight, matches);
  if (!lcs.empty()) {
    std::vector<std::pair<size_t, size_t>> pairs;
    for (const auto& m : lcs) pairs.emplace_back(size_t(m.leftStartIndex), size_t(m.rightStartIndex));
    return mergeUsingMatches(pairs, overlapLeft, overlapRight, left, right, safeIds);
  }
  // No matching tokens at all leaves only a time cut.
  return mergeByMidpoint(left, right, leftEnd, rightStart, kFrameSeconds, safeIds);
}

namespace {

// One word of the merged stream: its tokens, its text trimmed of punctuation and spaces, the first
// token's timestamp, and whether it ends in sentence punctuation.
struct Word {
  std::vector<ChunkToken> tokens;
  std::string core;
  int startTimestamp = 0;
  bool endsSentence = false;
};

// Tabs and Unicode space separators are trimmed along with punctuation, so a piece's leading space
// or a stray tab does not change the core.
bool isTrimmable(char32_t c) {
  return text::isPunctuation(c) || c == U'\t' || text::generalCategory(c) == text::GeneralCategory::spaceSeparator;
}

// Trims from both ends only. For example, "Hello," gives "Hello" and "..." gives an empty core.
std::string coreOf(const std::string& wordText) {
  auto scalars = text::decode(wordText);
  size_t b = 0, e = scalars.size();
  while (b < e && isTrimmable(scalars[b])) ++b;
  while (e > b && isTrimmable(scalars[e - 1])) --e;
  return text::encode(std::u32string_view(scalars).substr(b, e - b));
}

}  // namespace

// Finds adjacent words that differ only in letter case and drops one of them. It is applied after
// merging and sorting. The pair counts only when it starts with a letter, does not follow a
// sentence end, and falls within the overlap's frame span. Example: "the" followed by "The" drops
// "The", while "The" followed by "the" drops "The" and makes "the" the new reference word.
std::vector<ChunkToken> ChunkProcessor::collapseSeamWordDuplicates(const std::vector<ChunkToken>& tokens,
                                                                   const Vocabulary& vocabulary) const {
  if (vocabulary.empty() || tokens.size() <= 1) return tokens;
  const auto pieceOf = [&](int id) -> std::string {
    auto it = vocabulary.find(id);
    return it == vocabulary.end() ? std::string() : it->second;
  };

  std::vector<Word> words;
  for (const auto& t : tokens) {
    // The first token always opens a word, even when its piece carries no word-start marker.
    if (words.empty() || beginsWord(pieceOf(t.token))) {
      words.push_back({});
      words.back().startTimestamp = t.timestamp;
    }
    words.back().tokens.push_back(t);
  }
  for (auto& w : words) {
    std::string wordText;
    for (const auto& t : w.tokens) {
      const std::string piece = pieceOf(t.token);
      if (piece.rfind(kWordBoundary, 0) == 0) {
        wordText += piece.substr(kWordBoundary.size());
      } else if (!piece.empty() && piece[0] == ' ') {
        wordText += piece.substr(1);
      } else {
        wordText += piece;
      }
    }
    w.core = coreOf(wordText);
    // The sentence end is read from the untrimmed text, so trailing punctuation that coreOf
    // removes still counts here.
    const auto clusters = text::graphemes(wordText);
    w.endsSentence = !clusters.empty() &&
                     (clusters.back() == "." || clusters.back() == "?" || clusters.back() == "!" || clusters.back() == ":");
  }

  // The overlap expressed in frames, rounded to the nearest frame, bounds how far apart the two
  // case variants may start.
  const auto maxGap = static_cast<int>(std::lround(overlapSeconds / kFrameSeconds));
  std::vector<bool> dropped(words.size(), false);
  std::optional<size_t> p;
  for (size_t k = 0; k < words.size(); ++k) {
    if (!p) {
      p = k;
      continue;
    }
    const Word& prev = words[*p];
    const Word& cur = words[k];
    bool duplicate = false;
    // Words with identical cores are never collapsed here, nor are empty cores such as bare
    // punctuation.
    if (!prev.core.empty() && !cur.core.empty() && !text::canonicallyEqual(prev.core, cur.core)) {
      const std::string curLower = text::lowercased(cur.core);
      const auto firstCluster = text::graphemePrefix(cur.core, 1);
      duplicate = text::canonicallyEqual(text::lowercased(prev.core), curLower) &&
                  text::isLetterCluster(firstCluster) && !prev.endsSentence &&
                  cur.startTimestamp - prev.startTimestamp <= maxGap;
      if (duplicate) {
        if (!text::canonicallyEqual(cur.core, curLower)) {
          dropped[k] = true;  // the capitalised later word goes; P stays
        } else {
          dropped[*p] = true;  // the earlier variant goes; the lower-case word stays
          p = k;
        }
      }
    }
    // A non-duplicate word becomes the reference word for the next comparison.
    if (!duplicate) p = k;
  }

  std::vector<ChunkToken> out;
  for (size_t k = 0; k < words.size(); ++k)
    if (!dropped[k]) out.insert(out.end(), words[k].tokens.begin(), words[k].tokens.end());
  return out;
}

}  // namespace sonavek
