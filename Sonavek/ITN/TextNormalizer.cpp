/*
 * Binds to an inverse text normalisation library's C functions, found by name in the running
 * program, and wraps each one in a call that falls back to returning its input. The constructor
 * resolves three required symbols. Only when all three are found does it also look up the optional
 * sentence, span and rule functions, and every later call tests the pointer it needs. Normalising
 * calls pass a C string in, then hand the returned heap text to take, which copies it and releases
 * it through the library's free function. Sentence calls first run filterAmbiguousWords on the
 * text.
 */
#include "Sonavek/ITN/TextNormalizer.hpp"

#include "Platform/System/DynamicSymbols.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace sonavek {

namespace {

/// Words that name punctuation and symbols; the normaliser may turn them
/// into the marks themselves.
constexpr std::array<std::string_view, 9> kAmbiguousWords = {"period", "dash", "colon", "pipe", "slash",
                                                             "dot",    "plus", "hash",  "percent"};

// Lowercases only A to Z and leaves every other byte as it is, including each byte of a multi-byte
// UTF-8 character, so "PERIOD" and "Period" both become "period".
std::string asciiLowercased(std::string_view piece) {
  std::string out(piece);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// A function-local static is built once, on the first call, with initialisation the language makes
// thread-safe; every later call returns the same object.
const TextNormalizer& TextNormalizer::shared() {
  static const TextNormalizer instance;
  return instance;
}

TextNormalizer::TextNormalizer() : logger_("Sonavek", "ITN") {
  const auto program = platform::system::DynamicSymbols::runningProgram();
  // With no program handle or any required symbol missing, the constructor returns early with
  // every pointer null, so isNativeAvailable_ stays false and each method returns its input or its
  // empty value.
  if (!program) return;
  auto* normalize = program->function<NormalizeFn>("nemo_normalize");
  auto* freeString = program->function<FreeFn>("nemo_free_string");
  auto* version = program->function<VersionFn>("nemo_version");
  if (!normalize || !freeString || !version) return;
  nemoNormalize_ = normalize;
  nemoFreeString_ = freeString;
  nemoVersion_ = version;
  // These six are optional: any of them may be null while the library still counts as available,
  // and each method that uses one tests it first.
  nemoNormalizeSentence_ = program->function<NormalizeFn>("nemo_normalize_sentence");
  nemoNormalizeSentenceMaxSpan_ = program->function<NormalizeSpanFn>("nemo_normalize_sentence_with_max_span");
  nemoAddRule_ = program->function<AddRuleFn>("nemo_add_rule");
  nemoRemoveRule_ = program->function<RemoveRuleFn>("nemo_remove_rule");
  nemoClearRules_ = program->function<ClearRulesFn>("nemo_clear_rules");
  nemoRuleCount_ = program->function<RuleCountFn>("nemo_rule_count");
  isNativeAvailable_ = true;
}

std::optional<std::string> TextNormalizer::take(char* result) const {
  if (!result) return std::nullopt;
  // The copy has to come before the release, because the library's buffer must not be read after
  // nemo_free_string; a null result never reaches the free function.
  std::string copy(result);
  nemoFreeString_(result);
  return copy;
}

std::string TextNormalizer::normalize(const std::string& text) const {
  if (!isNativeAvailable_ || !nemoNormalize_ || !nemoFreeString_) return text;
  // A null result from the library gives back the input text unchanged.
  return take(nemoNormalize_(text.c_str())).value_or(text);
}

std::string TextNormalizer::callNormalizeSentence(const std::string& text) const {
  // Prefers the sentence function, falls back to nemo_normalize, and returns the text as given
  // when neither is bound; a null library result also yields the input.
  if (nemoNormalizeSentence_ && nemoFreeString_) return take(nemoNormalizeSentence_(text.c_str())).value_or(text);
  if (isNativeAvailable_ && nemoNormalize_ && nemoFreeString_) return take(nemoNormalize_(text.c_str())).value_or(text);
  return text;
}

std::string TextNormalizer::callNormalizeSentenceWithMaxSpan(const std::string& text, uint32_t maxSpanTokens) const {
  if (nemoNormalizeSentenceMaxSpan_ && nemoFreeString_) {
    return take(nemoNormalizeSentenceMaxSpan_(text.c_str(), maxSpanTokens)).value_or(text);
  }
  // Without the span function the limit is dropped and the plain sentence path runs.
  return callNormalizeSentence(text);
}

std::string TextNormalizer::normalizeSentence(const std::string& text) const {
  // Without the library the text returns before the ambiguous-word pass, so even its spacing is
  // kept.
  if (!isNativeAvailable_) return text;
  return callNormalizeSentence(filterAmbiguousWords(text));
}

std::string TextNormalizer::normalizeSentence(const std::string& text, uint32_t maxSpanTokens) const {
  if (!isNativeAvailable_) return text;
  return callNormalizeSentenceWithMaxSpan(filterAmbiguousWords(text), maxSpanTokens);
}

ASRResult TextNormalizer::normalize(const ASRResult& result) const {
  // An unchanged text, including every case without the library, returns the result as it came.
  // Otherwise a fresh ASRResult takes the new text and the fields copied below, and any field not
  // copied keeps the value of a default-made ASRResult.
  const std::string text = isNativeAvailable_ ? callNormalizeSentence(filterAmbiguousWords(result.text)) : result.text;
  if (text == result.text) return result;
  ASRResult out;
  out.text = text;
  out.confidence = result.confidence;
  out.duration = result.duration;
  out.processingTime = result.processingTime;
  out.tokenTimings = result.tokenTimings;
  out.ctcDetectedTerms = result.ctcDetectedTerms;
  out.ctcAppliedTerms = result.ctcAppliedTerms;
  return out;
}

std::string TextNormalizer::filterAmbiguousWords(const std::string& text) {
  std::vector<std::string_view> pieces;
  const std::string_view all(text);
  // Splits at each space, and the loop runs until at passes size so that the last piece is taken.
  // Empty pieces from leading, trailing or repeated spaces are dropped: for "a  Period " the
  // pieces are "a" and "Period".
  for (size_t at = 0; at <= all.size();) {
    const size_t space = std::min(all.find(' ', at), all.size());
    if (space > at) pieces.push_back(all.substr(at, space - at));
    at = space + 1;
  }
  const bool ambiguous = std::any_of(pieces.begin(), pieces.end(), [](std::string_view piece) {
    const std::string lower = asciiLowercased(piece);
    return std::find(kAmbiguousWords.begin(), kAmbiguousWords.end(), lower) != kAmbiguousWords.end();
  });
  // Nothing is removed: with a match the pieces come back joined by single spaces, so "a  Period "
  // becomes "a Period", and without one the text keeps even its extra spaces.
  if (!ambiguous) return text;
  std::string joined;
  for (const auto& piece : pieces) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(piece);
  }
  return joined;
}

void TextNormalizer::addRule(const std::string& spoken, const std::string& written) const {
  if (nemoAddRule_) nemoAddRule_(spoken.c_str(), written.c_str());
}

bool TextNormalizer::removeRule(const std::string& spoken) const {
  // A nonzero return from the library counts as removed; without the function false is returned.
  return nemoRemoveRule_ && nemoRemoveRule_(spoken.c_str()) != 0;
}

void TextNormalizer::clearRules() const {
  if (nemoClearRules_) nemoClearRules_();
}

// The library's unsigned 32-bit count widens without loss into int64_t; the count is 0 without the
// function.
int64_t TextNormalizer::ruleCount() const { return nemoRuleCount_ ? int64_t{nemoRuleCount_()} : 0; }

std::optional<std::string> TextNormalizer::version() const {
  if (!isNativeAvailable_ || !nemoVersion_) return std::nullopt;
  // The version text belongs to the library, so it is copied and never released.
  const char* text = nemoVersion_();
  if (!text) return std::nullopt;
  return std::string(text);
}

}  // namespace sonavek
