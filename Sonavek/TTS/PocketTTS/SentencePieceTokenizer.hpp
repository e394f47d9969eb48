#pragma once

// Text to token ids by a Viterbi search over the pieces' scores of a
// SentencePiece model file. No normaliser rules, special tokens, byte
// fallback or unknown piece: the piece texts and scores alone decide.

#include "Sonavek/TTS/PocketTTS/SentencePieceProto.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonavek {

class SentencePieceTokenizer {
 public:
  /// Reads the model file's piece table; rethrows SentencePieceProto::ParseError.
  explicit SentencePieceTokenizer(std::span<const std::uint8_t> modelData);

  /// The token ids of `text`: every space becomes U+2581 and one U+2581 is
  /// put in front, then the best-scoring segmentation into pieces (ties go
  /// to the longer last piece) is taken. Text no segmentation covers is
  /// encoded character by character, uncovered characters dropped. Pieces
  /// are found under canonical equivalence. Never fails.
  std::vector<int> encode(std::string_view text) const;

  /// The pieces in file order; a piece's index is its token id.
  const std::vector<SentencePieceProto::Piece>& pieces() const { return pieces_; }
  /// The id of a piece text (compared under canonical equivalence; a later
  /// duplicate wins), or -1.
  int pieceId(std::string_view piece) const;
  /// The largest number of Unicode scalars of any piece text (0 for none).
  std::size_t maxPieceLength() const { return maxPieceLength_; }

 private:
  std::vector<int> viterbiDecode(const std::u32string& marked) const;
  std::vector<int> fallbackEncode(const std::u32string& marked) const;

  std::vector<SentencePieceProto::Piece> pieces_;
  /// Keyed by the canonical decomposition of the piece text.
  std::unordered_map<std::string, int> pieceToId_;
  std::size_t maxPieceLength_ = 0;
};

}  // namespace sonavek
