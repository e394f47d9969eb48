#pragma once

#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.hpp"
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.hpp"
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.hpp"
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sonavek {

/// Erhua: the r-colouring suffix 儿 spoken as part of the syllable before it.
struct MandarinErhua {
  /// Folds each syllable "er" that stands for the character 儿 (its entry in
  /// `characters`) into the syllable before it, setting that one's erhua
  /// flag; every other "er" (二, 而, 耳) stays a syllable of its own. An "er"
  /// after another "er", or at the start, stays too.
  static void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, std::vector<std::string>& characters);
};

/// Mandarin text → the Kokoro Mandarin voice's phoneme string: numbers in
/// Chinese, punctuation normalised, the text cut into user-lexicon words,
/// dictionary phrases, HMM words and single characters, polyphones decided
/// by the polyphone model when there is one, then per stretch between copied
/// pieces erhua, tone sandhi and the bopomofo spelling.
class MandarinG2P {
 public:
  /// One piece of the output, in text order.
  struct Segment {
    struct Pinyin {
      std::vector<std::string> syllables;  ///< as the dictionary stores them
      int hanziCount = 0;
      std::string characters;  ///< the characters they read, one per syllable when aligned
      bool operator==(const Pinyin&) const = default;
    };
    struct Syllables {
      std::vector<MandarinPinyinNormalizer::Syllable> syllables;
      std::vector<std::string> characters;  ///< per syllable; empty when unknown
      bool operator==(const Syllables&) const = default;
    };
    struct Punctuation {
      std::string text;
      bool operator==(const Punctuation&) const = default;
    };
    struct Literal {
      std::string text;
      bool operator==(const Literal&) const = default;
    };
    struct BopomofoOverride {
      std::string text;
      bool operator==(const BopomofoOverride&) const = default;
    };
    std::variant<Pinyin, Syllables, Punctuation, Literal, BopomofoOverride> value;
    bool operator==(const Segment&) const = default;
  };
  struct PolyphoneTarget {
    int segmentIdx = 0;
    int charPos = 0;
    bool operator==(const PolyphoneTarget&) const = default;
  };
  struct SegmentResult {
    std::vector<Segment> segments;
    std::vector<PolyphoneTarget> targets;
  };

  MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
              std::shared_ptr<MandarinG2pwModel> g2pw);
  MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon);

  const MandarinCustomLexicon& customLexicon() const { return customLexicon_; }
  void setCustomLexicon(MandarinCustomLexicon lexicon) { customLexicon_ = std::move(lexicon); }
  bool hasJiebaHmm() const { return jiebaHmm_.has_value(); }
  bool hasG2pw() const { return g2pw_ != nullptr; }
  const MandarinPinyinDict& dict() const { return dict_; }

  /// Throws `KokoroAneError::inputProcessingFailed` for empty text and for
  /// text that renders to nothing.
  std::string phonemize(std::string_view text) const;
  SegmentResult segment(const std::vector<std::string>& chars) const;

  /// Full-width punctuation to its plain form, corner quotes to curly ones,
  /// each run of white space to one blank, trimmed.
  static std::string normalizeText(std::string_view text);
  /// Any Han character (or 〇) in the text.
  static bool looksLikeHanzi(std::string_view text);

 private:
  MandarinPinyinDict dict_;
  std::optional<MandarinJiebaHmm> jiebaHmm_;
  std::shared_ptr<MandarinG2pwModel> g2pw_;
  MandarinCustomLexicon customLexicon_;
};

}  // namespace sonavek
