/*
 * Turns text into the token ids of a SentencePiece model. The constructor indexes the parsed piece
 * table by canonical key and records the longest piece. encode marks word boundaries, and
 * viterbiDecode finds the highest total score over all segmentations, falling back to
 * per-character look-up when none covers the text. Every look-up goes through pieceId, so stored
 * pieces and input slices are compared in the same canonical form.
 */
#include "Sonavek/TTS/PocketTTS/SentencePieceTokenizer.hpp"

#include "Platform/Text/Text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonavek {

namespace {

namespace text = platform::text;

constexpr char32_t wordBoundaryMark = U'\u2581';

/// The look-up key of a piece text: its canonical decomposition (ASCII text
/// is its own).
std::string canonicalKey(std::string_view piece) {
  const bool ascii = std::all_of(piece.begin(), piece.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? std::string(piece) : text::nfd(piece);
}

}  // namespace

SentencePieceTokenizer::SentencePieceTokenizer(std::span<const std::uint8_t> modelData)
    : pieces_(SentencePieceProto::parse(modelData)) {
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    // Later pieces overwrite earlier ones with the same key, so a duplicated text maps to its last
    // index.
    pieceToId_[canonicalKey(pieces_[i].piece)] = static_cast<int>(i);
    // Counted in code points because viterbiDecode slices the marked text by code points, not
    // bytes.
    maxPieceLength_ = std::max(maxPieceLength_, text::codePointCount(pieces_[i].piece));
  }
}

int SentencePieceTokenizer::pieceId(std::string_view piece) const {
  const auto found = pieceToId_.find(canonicalKey(piece));
  return found == pieceToId_.end() ? -1 : found->second;
}

std::vector<int> SentencePieceTokenizer::encode(std::string_view input) const {
  if (input.empty()) return {};
  std::u32string marked(1, wordBoundaryMark);
  for (const char32_t c : text::decode(input)) marked.push_back(c == U' ' ? wordBoundaryMark : c);
  return viterbiDecode(marked);
}

std::vector<int> SentencePieceTokenizer::viterbiDecode(const std::u32string& marked) const {
  const std::size_t n = marked.size();
  constexpr float unreached = -std::numeric_limits<float>::infinity();
  std::vector<float> best(n + 1, unreached);
  struct Back {
    int id = 0;
    std::size_t start = 0;
  };
  std::vector<Back> back(n + 1);
  best[0] = 0.0f;
  for (std::size_t k = 0; k < n; ++k) {
    // A position no piece reaches has no best path to extend, so it is skipped.
    if (best[k] == unreached || std::isnan(best[k])) continue;
    // No piece is longer than maxPieceLength_, which bounds the inner loop; for "▁ab" (n=3) at k=1
    // the slices "a" and "ab" are tried.
    const std::size_t longest = std::min(n - k, maxPieceLength_);
    for (std::size_t l = 1; l <= longest; ++l) {
      const int id = pieceId(text::encode(std::u32string_view(marked).substr(k, l)));
      if (id < 0) continue;
      const float score = pieces_[static_cast<std::size_t>(id)].score + best[k];
      // Only a strictly better score replaces: the earliest start, so the
      // longest last piece, keeps a tie.
      if (score > best[k + l]) {
        best[k + l] = score;
        back[k + l] = {id, k};
      }
    }
  }
  // No chain of pieces reaches the end, for instance when some character occurs in no piece.
  if (best[n] == unreached || std::isnan(best[n])) return fallbackEncode(marked);
  std::vector<int> ids;
  // Follows back pointers from the end; each start is below its position, so the walk reaches 0
  // and stops.
  for (std::size_t position = n; position > 0; position = back[position].start) ids.push_back(back[position].id);
  std::reverse(ids.begin(), ids.end());
  return ids;
}

std::vector<int> SentencePieceTokenizer::fallbackEncode(const std::u32string& marked) const {
  std::vector<int> ids;
  for (const char32_t c : marked) {
    if (const int id = pieceId(text::encode(c)); id >= 0) ids.push_back(id);
  }
  return ids;
}

}  // namespace sonavek
