#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sonavek {

/// The chain's phoneme vocabulary: one user-perceived character (extended
/// grapheme cluster) a symbol, one 32-bit id each. Keys are compared up to
/// canonical equivalence (held in composed form).
struct KokoroAneVocab {
  std::map<std::string, int32_t> map;

  KokoroAneVocab() = default;
  /// Keys are stored in composed form.
  explicit KokoroAneVocab(const std::map<std::string, int32_t>& symbols);

  /// Reads "vocab.json": a JSON object whose members with a one-character key
  /// and an integer value within 32 bits are the symbols; other members are
  /// skipped. Throws `KokoroAneError::vocabMissing` when nothing is at the
  /// path, `vocabParseFailed` when the top level is not an object, and the
  /// file or JSON reader's error otherwise.
  static KokoroAneVocab load(const std::filesystem::path& url);

  /// Boundary id, the id of each character the map holds (others are
  /// dropped), boundary id. Throws `phonemeSequenceTooLong` for more than 510
  /// characters.
  std::vector<int32_t> encode(std::string_view phonemes) const;
};

}  // namespace sonavek
