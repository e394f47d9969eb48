/*
 * Changes only the tone of each syllable in a Mandarin syllable sequence, in place. Both entry
 * points first change bu and yi by the tone of the next syllable, then turn all but the last of
 * each third-tone run into second tones. MandarinToneSandhi treats the whole sequence as one span.
 * MandarinToneSandhiPOS first checks its word ranges and tags, then runs the third-tone pass
 * inside each word and afterwards across each pair of adjacent words.
 */
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhi.hpp"

#include <optional>
#include <stdexcept>

namespace sonavek {

namespace {

using MandarinSyllables = std::vector<MandarinPinyinNormalizer::Syllable>;

/// The tone yi takes before a syllable of `nextTone`, if it changes.
std::optional<int> yiToneBefore(int nextTone) {
  // Tones 1 to 3 after yi make it a fourth tone, and a fourth tone makes it a second tone; any
  // other value, such as a neutral 5, leaves yi unchanged.
  if (nextTone >= 1 && nextTone <= 3) return 4;
  if (nextTone == 4) return 2;
  return std::nullopt;
}

/// Every syllable but the last of each run of two or more third tones in
/// [begin, end) becomes a second tone.
void lowerThirdToneRuns(MandarinSyllables& s, std::size_t begin, std::size_t end) {
  // Example: tones 3,3,3,1 over [0,4) stop the inner scan at j=3, so positions 0 and 1 become 2,
  // giving 2,2,3,1; a lone 3 has j=i+1 and keeps its tone.
  std::size_t i = begin;
  while (i < end) {
    if (s[i].tone != 3) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < end && s[j].tone == 3) ++j;
    for (std::size_t k = i; k + 1 < j; ++k) s[k].tone = 2;
    i = j;
  }
}

}  // namespace

void MandarinToneSandhi::apply(MandarinSyllables& syllables) {
  if (syllables.size() < 2) return;
  for (std::size_t j = 1; j < syllables.size(); ++j) {
    auto& prev = syllables[j - 1];
    const auto& next = syllables[j];
    if (prev.base == "bu" && prev.tone == 4 && next.tone == 4) {
      prev.tone = 2;
    } else if (prev.base == "yi" && prev.tone == 1) {
      if (const auto tone = yiToneBefore(next.tone)) prev.tone = *tone;
    }
  }
  lowerThirdToneRuns(syllables, 0, syllables.size());
}

void MandarinToneSandhiPOS::apply(MandarinSyllables& syllables, const std::vector<Range>& words,
                                  const std::vector<std::string>& tags) {
  // Both checks come before the size test, so bad tags or ranges throw even for zero or one
  // syllable.
  if (tags.size() != words.size())
    throw std::invalid_argument("tone sandhi: " + std::to_string(tags.size()) + " tags for " +
                                std::to_string(words.size()) + " words");
  for (const auto& w : words)
    if (w.lower > w.upper || w.upper > syllables.size())
      throw std::invalid_argument("tone sandhi: word range " + std::to_string(w.lower) + "..<" +
                                  std::to_string(w.upper) + " outside " + std::to_string(syllables.size()) +
                                  " syllables");
  if (syllables.size() < 2) return;
  applyBuYiSandhi(syllables, words, tags);
  applyThirdToneSandhi(syllables, words);
}

void MandarinToneSandhiPOS::applyBuYiSandhi(MandarinSyllables& syllables, const std::vector<Range>& words,
                                            const std::vector<std::string>& tags) {
  // Each syllable maps to the word that covers it, and a later overlapping word overwrites an
  // earlier one; a syllable outside every word stays empty, so a yi there always changes.
  std::vector<std::optional<std::size_t>> wordOf(syllables.size());
  for (std::size_t w = 0; w < words.size(); ++w)
    for (std::size_t p = words[w].lower; p < words[w].upper && p < syllables.size(); ++p) wordOf[p] = w;
  for (std::size_t j = 0; j + 1 < syllables.size(); ++j) {
    auto& cur = syllables[j];
    const auto& next = syllables[j + 1];
    // Only the bases are compared, so in "shi4 bu4 shi4" bu keeps its fourth tone.
    if (cur.base == "bu" && cur.tone == 4 && next.tone == 4) {
      // "shi4 bu4 shi4": bu between two copies of one syllable keeps its tone.
      if (!(j > 0 && syllables[j - 1].base == next.base)) cur.tone = 2;
    } else if (cur.base == "yi" && cur.tone == 1) {
      if (const auto w = wordOf[j]) {
        const auto& range = words[*w];
        // Only a one-syllable word tagged "m" keeps yi at first tone; a yi inside a longer word
        // still changes.
        if (range.upper - range.lower == 1 && tags[*w] == "m") continue;  // yi as a numeral word of its own
      }
      if (const auto tone = yiToneBefore(next.tone)) cur.tone = *tone;
    }
  }
}

void MandarinToneSandhiPOS::applyThirdToneSandhi(MandarinSyllables& syllables, const std::vector<Range>& words) {
  // Example: words [3,3] and [3] become [2,3] and [3] here, then the boundary loop lowers the
  // first word's last syllable, giving 2,2,3.
  for (const auto& w : words) lowerThirdToneRuns(syllables, w.lower, w.upper);
  for (std::size_t w = 1; w < words.size(); ++w) {
    const auto& before = words[w - 1];
    const auto& after = words[w];
    // Skipping empty words keeps before.upper - 1 from wrapping; pairs are taken in list order,
    // not by position.
    if (before.lower == before.upper || after.lower == after.upper) continue;
    auto& last = syllables[before.upper - 1];
    if (last.tone == 3 && syllables[after.lower].tone == 3) last.tone = 2;
  }
}

}  // namespace sonavek
