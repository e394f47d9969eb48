/*
 * Splits text into pieces of at most maxLength grapheme clusters. Each window is cut after its
 * last whitespace or boundary punctuation cluster, or at the window's end when there is none.
 * Every piece is trimmed, and empty pieces are dropped.
 */
#include "Sonavek/TTS/Shared/PhonemeChunker.hpp"

#include "Platform/Text/Text.hpp"

#include <stdexcept>

namespace sonavek::PhonemeChunker {

namespace {

namespace text = platform::text;

bool isWhiteSpaceCluster(const std::string& cluster) {
  return !cluster.empty() && text::isWhitespace(text::decode(cluster).front());
}

void appendChunk(const std::vector<std::string>& clusters, std::size_t begin, std::size_t end,
                 std::vector<std::string>& pieces) {
  std::string piece;
  for (std::size_t i = begin; i < end; ++i) piece += clusters[i];
  piece = text::trimmed(piece);
  if (!piece.empty()) pieces.push_back(std::move(piece));
}

}  // namespace

const std::set<std::string, std::less<>>& defaultBoundaryPunctuation() {
  static const std::set<std::string, std::less<>> characters{",", ".", ";", ":", "!", "?", "\u2026", "\u2014"};
  return characters;
}

std::vector<std::string> chunk(std::string_view input, int maxLength,
                               const std::set<std::string, std::less<>>& boundaryPunctuation) {
  if (maxLength < 1) {
    throw std::invalid_argument("PhonemeChunker.chunk: maxLength must be at least 1, got " +
                                std::to_string(maxLength));
  }
  const std::vector<std::string> clusters = text::graphemes(input);
  const std::size_t n = clusters.size();
  const auto limitLength = static_cast<std::size_t>(maxLength);
  std::vector<std::string> pieces;
  if (n == 0) return pieces;
  if (n <= limitLength) {
    appendChunk(clusters, 0, n, pieces);
    return pieces;
  }
  std::size_t p = 0;
  while (p < n && isWhiteSpaceCluster(clusters[p])) ++p;
  while (n - p > limitLength) {
    const std::size_t limit = p + limitLength;
    std::size_t cut = limit;
    // The scan stops before p, so the earliest cut falls after the window's second cluster. With
    // maxLength 5, "abc, defgh" is cut after the blank at index 4, giving "abc," and then "defgh".
    for (std::size_t i = limit - 1; i > p; --i) {
      if (isWhiteSpaceCluster(clusters[i]) || boundaryPunctuation.contains(clusters[i])) {
        cut = i + 1;
        break;
      }
    }
    appendChunk(clusters, p, cut, pieces);
    p = cut;
    while (p < n && isWhiteSpaceCluster(clusters[p])) ++p;
  }
  appendChunk(clusters, p, n, pieces);
  return pieces;
}

}  // namespace sonavek::PhonemeChunker
