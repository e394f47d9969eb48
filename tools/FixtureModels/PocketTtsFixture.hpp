#pragma once

// Language-pack data of the PocketTTS fixture voice.

#include <cstdint>
#include <filesystem>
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
/// as its piece table, with empty trainer and normaliser settings.
std::vector<std::uint8_t> sentencePieceModel(const std::vector<SentencePieceEntry>& entries);

/// The pieces of the fixture voice's "tokenizer.model": "<unk>", each tone
/// word of the recogniser fixture with the word-boundary mark U+2581 (also
/// capitalised), ".", the mark alone and single letters.
std::vector<SentencePieceEntry> pocketTtsTokenizerEntries();

/// Writes a language pack's "constants_bin" folder under `languageRoot`:
/// "bos_emb.bin" (32 floats), "text_embed_table.bin" (a 1024-float row per
/// tokenizer piece), "tokenizer.model" (the pieces above),
/// "bos_before_voice.bin" (1024 floats) and the shipped voice `voice` as
/// "<voice>.safetensors" with a cache of `cacheSeqLen` positions for each of
/// `layers` layers, every layer's offset being `cacheSeqLen`. Values are
/// small deterministic ramps, so tests can check what was read.
void writePocketTtsConstants(const std::filesystem::path& languageRoot, int layers, int cacheSeqLen = 4,
                             const std::string& voice = "narrator");

}  // namespace fixtures
