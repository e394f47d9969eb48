#pragma once

// Language-pack data of the PocketTTS fixture voice.

#include <cstdint>
#include <string>
#include <vector>

namespace fixtures {

/// One entry of a SentencePiece model file. Type 1 is an ordinary piece,
/// 2 the unknown piece, 3 a control piece.
struct SentencePieceEntry {
  std::string piece;
  float score = 0;
  int type = 1;
};

/// A SentencePiece model file (a Protocol Buffers message) holding `entries`
/// as its piece table, with an empty trainer and normaliser specification.
std::vector<std::uint8_t> sentencePieceModel(const std::vector<SentencePieceEntry>& entries);

/// The pieces of the fixture voice's "tokenizer.model": "<unk>", each tone
/// word of the recogniser fixture with the word-boundary mark U+2581 (also
/// capitalised), ".", the mark alone and single letters.
std::vector<SentencePieceEntry> pocketTtsTokenizerEntries();

}  // namespace fixtures
