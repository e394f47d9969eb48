#pragma once

#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace sonavek {

/// Tone changes of spoken Mandarin on a plain syllable sequence: bu and yi
/// before their neighbours, then third-tone runs. Only `tone` changes.
struct MandarinToneSandhi {
  static void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);
};

/// The same with word boundaries and part-of-speech tags: yi as a numeral
/// word keeps its tone, bu between two copies of one syllable keeps its tone,
/// and third tones change within words, then across word boundaries.
struct MandarinToneSandhiPOS {
  /// A word: the syllable positions [lower, upper).
  struct Range {
    std::size_t lower = 0, upper = 0;
  };
  /// Throws `std::invalid_argument` (before changing anything) when the tags
  /// are not one per word, or a word's range is reversed or reaches past the
  /// syllables.
  static void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, const std::vector<Range>& words,
                    const std::vector<std::string>& tags);

 private:
  static void applyBuYiSandhi(std::vector<MandarinPinyinNormalizer::Syllable>& syllables,
                              const std::vector<Range>& words, const std::vector<std::string>& tags);
  static void applyThirdToneSandhi(std::vector<MandarinPinyinNormalizer::Syllable>& syllables,
                                   const std::vector<Range>& words);
};

}  // namespace sonavek
