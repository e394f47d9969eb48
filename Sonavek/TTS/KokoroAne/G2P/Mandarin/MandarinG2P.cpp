/*
 * Turns Mandarin text into the voice's phoneme string in two passes. `segment` walks the
 * normalised graphemes and tries, at each position, ASCII or punctuation first, then the custom
 * lexicon's longest word, then the longest dictionary phrase. Anything left joins a Hanzi run,
 * which the HMM (when present) cuts into words that are read from the phrase or single-character
 * tables; characters with several readings are recorded as polyphone targets. `phonemize` lets the
 * g2pW model replace those targets, then gathers syllables up to each non-syllable segment and
 * runs erhua, tone sandhi and bopomofo encoding over that stretch.
 */
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Text/Text.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.hpp"
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.hpp"
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhi.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneError.hpp"

#include <algorithm>
#include <map>

namespace sonavek {

namespace {

namespace text = platform::text;
using MandarinSyllable = MandarinPinyinNormalizer::Syllable;

// A function-local static, built on first use and shared by every call.
const AppLogger& mandarinLogger() {
  static const AppLogger logger("MandarinG2P");
  return logger;
}

/// The characters each syllable reads: one per syllable when they align,
/// otherwise none known.
std::vector<std::string> alignedCharacters(const std::string& characters, size_t syllableCount) {
  // For example "你好" read as two syllables pairs each character with its syllable, while the same
  // text stored with three syllables yields three empty strings.
  auto chars = text::graphemes(characters);
  if (chars.size() != syllableCount) return std::vector<std::string>(syllableCount);
  return chars;
}

}  // namespace

// Resizing first makes `characters[k]` valid for every syllable; padded entries are empty and so
// never match 儿. Example: [na, er] with characters [哪, 儿] becomes [na(erhua)] with [哪].
void MandarinErhua::merge(std::vector<MandarinSyllable>& syllables, std::vector<std::string>& characters) {
  characters.resize(syllables.size());
  if (syllables.size() < 2) return;
  // Walks backwards with a signed index so erasing at `k` never shifts positions still to be
  // checked and `k >= 1` ends without wrap-around. After a merge, `k -= 2` skips the syllable that
  // just absorbed the 儿.
  for (long k = static_cast<long>(syllables.size()) - 1; k >= 1;) {
    const auto ku = static_cast<size_t>(k);
    auto& before = syllables[ku - 1];
    if (syllables[ku].base == "er" && characters[ku] == "儿" && !before.base.empty() && before.base != "er") {
      before.erhua = true;
      syllables.erase(syllables.begin() + k);
      characters.erase(characters.begin() + k);
      k -= 2;
    } else {
      k -= 1;
    }
  }
}

MandarinG2P::MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                         std::shared_ptr<MandarinG2pwModel> g2pw)
    : dict_(std::move(dict)), jiebaHmm_(std::move(jiebaHmm)), g2pw_(std::move(g2pw)) {}

MandarinG2P::MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon)
    : dict_(std::move(dict)), customLexicon_(std::move(customLexicon)) {}

// White space is judged by each grapheme's first code point; a run of it becomes one blank, and
// leading white space is dropped because `out` is still empty. Replacements match whole graphemes
// only.
std::string MandarinG2P::normalizeText(std::string_view input) {
  static const std::map<std::string, std::string> replacements = {
      {"\uFF0C", ","}, {"\u3001", ","}, {"\u3002", "."}, {"\uFF01", "!"},      {"\uFF1F", "?"},
      {"\uFF1B", ";"}, {"\uFF1A", ":"}, {"\uFF08", "("}, {"\uFF09", ")"},      {"\uFF0F", "/"},
      {"\u300C", "\u201C"}, {"\u300E", "\u201C"}, {"\u300D", "\u201D"}, {"\u300F", "\u201D"}};
  std::string out;
  bool previousWhite = false;
  for (const auto& c : text::graphemes(input)) {
    const auto cps = text::decode(c);
    const bool white = !cps.empty() && text::isWhitespace(cps.front());
    if (white) {
      if (!out.empty() && !previousWhite) out += ' ';
    } else if (const auto it = replacements.find(c); it != replacements.end()) {
      out += it->second;
    } else {
      out += c;
    }
    previousWhite = white;
  }
  // Trim white space at both ends (only a trailing blank can remain).
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Returns at the first code point in any listed range, scanning the decoded text once.
bool MandarinG2P::looksLikeHanzi(std::string_view input) {
  for (char32_t c : text::decode(input)) {
    if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF) ||
        (c >= 0x20000 && c <= 0x2FA1F) || (c >= 0x30000 && c <= 0x3134F) || c == 0x3007)
      return true;
  }
  return false;
}

// Results keep text order. Polyphone targets carry both the index of their segment and their
// absolute position in `chars`, which `phonemize` passes on to the polyphone model unchanged.
MandarinG2P::SegmentResult MandarinG2P::segment(const std::vector<std::string>& chars) const {
  SegmentResult result;
  auto& segments = result.segments;
  std::string literal;
  std::vector<std::string> run;
  size_t runStart = 0;
  // Kept at least 2 so phrase matching still runs when the dictionary reports a smaller maximum.
  const size_t maxLen = static_cast<size_t>(std::max(dict_.maxPhraseCharCount, 2));

  const auto flushLiteral = [&] {
    if (literal.empty()) return;
    segments.push_back({Segment::Literal{literal}});
    literal.clear();
  };
  const auto pinyinSegment = [](const std::vector<std::string>& readings, const std::string& characters) {
    return Segment{Segment::Pinyin{readings, static_cast<int>(text::graphemeCount(characters)), characters}};
  };
  const auto flushHanziRun = [&] {
    if (run.empty()) return;
    flushLiteral();
    std::string runText;
    for (const auto& c : run) runText += c;
    std::vector<std::string> words;
    // `offset` advances by each word's grapheme count, so target positions stay correct only while
    // the words put back together give the run's graphemes in order.
    if (jiebaHmm_) words = jiebaHmm_->segment(runText);
    else words = run;
    size_t offset = 0;
    for (const auto& word : words) {
      const auto wordChars = text::graphemes(word);
      // Single-character words skip the phrase table and go straight to the single readings.
      const auto phrase = wordChars.size() > 1 ? dict_.phrases.find(word) : dict_.phrases.end();
      if (phrase != dict_.phrases.end()) {
        segments.push_back(pinyinSegment(phrase->second, word));
      } else {
        for (size_t j = 0; j < wordChars.size(); ++j) {
          const auto& c = wordChars[j];
          const auto cps = text::decode(c);
          const auto single = cps.empty() ? dict_.singles.end() : dict_.singles.find(static_cast<uint32_t>(cps.front()));
          if (single != dict_.singles.end() && !single->second.empty()) {
            // Pushed before the segment itself, so `segmentIdx` is the index that segment is about
            // to take; the segment holds the first reading until g2pW decides otherwise.
            if (single->second.size() > 1)
              result.targets.push_back(
                  {static_cast<int>(segments.size()), static_cast<int>(runStart + offset + j)});
            segments.push_back(pinyinSegment({single->second.front()}, c));
          } else {
            // A character with no single reading passes through as its own literal.
            segments.push_back({Segment::Literal{c}});
          }
        }
      }
      offset += wordChars.size();
    }
    run.clear();
  };
  // Consecutive "@" tokens join into one Literal and consecutive syllables into one Syllables
  // group. For example "ni3 @X hao3" gives Syllables[ni3], Literal X, Syllables[hao3]; characters
  // stay empty unless the word is aligned.
  const auto emitLexiconHit = [&](const std::vector<MandarinCustomLexicon::Token>& tokens, const std::string& word) {
    // A word spoken as one syllable per character lines its syllables up with
    // its characters (so a 儿 among them can be recognised).
    const bool aligned =
        std::all_of(tokens.begin(), tokens.end(), [](const auto& t) { return t.isSyllable(); }) &&
        text::graphemeCount(word) == tokens.size();
    const auto wordChars = text::graphemes(word);
    Segment::Syllables group;
    std::string symbols;
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (tokens[i].isSyllable()) {
        if (!symbols.empty()) {
          segments.push_back({Segment::Literal{symbols}});
          symbols.clear();
        }
        group.syllables.push_back(std::get<MandarinSyllable>(tokens[i].value));
        group.characters.push_back(aligned ? wordChars[i] : std::string());
      } else {
        if (!group.syllables.empty()) {
          segments.push_back({group});
          group = {};
        }
        symbols += std::get<std::string>(tokens[i].value);
      }
    }
    if (!group.syllables.empty()) segments.push_back({group});
    if (!symbols.empty()) segments.push_back({Segment::Literal{symbols}});
  };

  size_t i = 0;
  while (i < chars.size()) {
    const auto& c = chars[i];
    const auto cps = text::decode(c);
    const bool punctuation = MandarinBopomofoMap::allowedPunctuation().count(c) > 0;
    // Listed punctuation becomes its own segment even when ASCII; other ASCII (and empty
    // graphemes) joins the literal buffer. Either way a pending Hanzi run is emitted first,
    // keeping text order.
    if (punctuation || cps.empty() || cps.front() < 0x80) {
      flushHanziRun();
      if (punctuation) {
        flushLiteral();
        segments.push_back({Segment::Punctuation{c}});
      } else {
        literal += c;
      }
      ++i;
      continue;
    }
    // The user lexicon takes precedence over dictionary phrases and HMM words starting at the same
    // character.
    if (const auto hit = customLexicon_.longestMatch(chars, i)) {
      flushHanziRun();
      flushLiteral();
      std::string word;
      for (size_t k = i; k < i + static_cast<size_t>(hit->first); ++k) word += chars[k];
      emitLexiconHit(hit->second, word);
      i += static_cast<size_t>(hit->first);
      continue;
    }
    bool matched = false;
    if (chars.size() - i >= 2) {
      // Longest length first, down to 2; single characters are left to the run.
      for (size_t length = std::min(chars.size() - i, maxLen); length >= 2; --length) {
        std::string phrase;
        for (size_t k = i; k < i + length; ++k) phrase += chars[k];
        if (const auto it = dict_.phrases.find(phrase); it != dict_.phrases.end()) {
          flushHanziRun();
          flushLiteral();
          segments.push_back(pinyinSegment(it->second, phrase));
          i += length;
          matched = true;
          break;
        }
      }
    }
    if (matched) continue;
    // Records where the run begins so target positions can be made absolute.
    if (run.empty()) runStart = i;
    run.push_back(c);
    ++i;
  }
  // `flushHanziRun` emits a pending literal first itself, so the last pieces still come out in
  // text order.
  flushHanziRun();
  flushLiteral();
  return result;
}

std::string MandarinG2P::phonemize(std::string_view input) const {
  // Numbers are spelled in Chinese before punctuation and white space are normalised; `segment`
  // and the model both index the graphemes of this result.
  const std::string t = normalizeText(MandarinNumberNormalizer::normalize(input));
  if (t.empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");
  const auto chars = text::graphemes(t);
  auto result = segment(chars);

  // Targets come only from single-character readings with several candidates. `chosen` is fully
  // computed before any segment is replaced, so a failure leaves every dictionary pick in place.
  if (g2pw_ && !result.targets.empty()) {
    std::vector<int> positions;
    for (const auto& target : result.targets) positions.push_back(target.charPos);
    try {
      const auto chosen = g2pw_->disambiguate(chars, positions);
      for (const auto& target : result.targets) {
        const auto it = chosen.find(target.charPos);
        if (it == chosen.end()) continue;
        result.segments[static_cast<size_t>(target.segmentIdx)] =
            Segment{Segment::BopomofoOverride{MandarinPolyphoneCatalog::toneDigitForm(it->second)}};
      }
    } catch (const platform::CancellationError&) {
      throw;
    } catch (const std::exception& e) {
      mandarinLogger().warning("g2pW disambiguation failed (" + platform::messageOf(e) +
                               ") \u2014 falling back to dict pick");
    }
  }

  // Syllables collect across Pinyin and Syllables segments and are processed only at a
  // Punctuation, Literal or BopomofoOverride segment or at the end. Sandhi and erhua therefore
  // span word boundaries but never cross a copied piece or an overridden syllable.
  std::string out;
  std::vector<MandarinSyllable> pending;
  std::vector<std::string> pendingChars;
  const auto flushPending = [&] {
    if (pending.empty()) return;
    // Erhua runs before sandhi, so a folded 儿 is no longer a syllable when tones are adjusted.
    MandarinErhua::merge(pending, pendingChars);
    MandarinToneSandhi::apply(pending);
    for (const auto& s : pending) {
      if (const auto encoded = MandarinBopomofoMap::encode(s.base, s.tone, s.erhua)) out += *encoded;
      else mandarinLogger().warning("Mandarin G2P dropped untranslatable syllable '" + s.base + std::to_string(s.tone) + "'");
    }
    pending.clear();
    pendingChars.clear();
  };
  for (const auto& segment : result.segments) {
    if (const auto* p = std::get_if<Segment::Pinyin>(&segment.value)) {
      const auto characters = alignedCharacters(p->characters, p->syllables.size());
      for (size_t k = 0; k < p->syllables.size(); ++k) {
        pending.push_back(MandarinPinyinNormalizer::normalize(p->syllables[k]));
        pendingChars.push_back(characters[k]);
      }
    } else if (const auto* s = std::get_if<Segment::Syllables>(&segment.value)) {
      for (size_t k = 0; k < s->syllables.size(); ++k) {
        pending.push_back(s->syllables[k]);
        pendingChars.push_back(k < s->characters.size() ? s->characters[k] : std::string());
      }
    } else {
      flushPending();
      std::visit(
          [&](const auto& piece) {
            // Every non-syllable alternative has `text`; Pinyin and Syllables never reach this
            // branch.
            if constexpr (requires { piece.text; }) out += piece.text;
          },
          segment.value);
    }
  }
  flushPending();
  // Reached when every syllable was dropped and no text was copied through.
  if (out.empty())
    throw KokoroAneError::inputProcessingFailed("Mandarin G2P produced no phonemes for input '" + std::string(input) + "'");
  return out;
}

}  // namespace sonavek
