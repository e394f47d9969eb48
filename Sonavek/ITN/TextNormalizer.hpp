#pragma once

#include "Sonavek/ASR/Parakeet/ASRResult.hpp"

#include "Platform/System/SystemLog.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace sonavek {

/// Inverse text normalisation (spoken form to written form, "twenty five"
/// to "25") through an optional native library that is not part of this
/// package. The library's C functions ("nemo_normalize", ...) are looked up
/// by name in the running program, so they are there only when the program
/// links such a library (a static one must be linked with its symbols
/// exported, e.g. `-rdynamic`) or has loaded it globally. Without them every
/// operation returns its input, so callers never need to test for the
/// library first.
///
/// Texts handed back by the library's normalising functions are copied and
/// released with "nemo_free_string" exactly once; the version text belongs to
/// the library. Nothing throws or logs. An instance does not change after it
/// is made and takes no lock; whether the library may run on several
/// threads at once is for the library to allow. Custom rules live inside the
/// library, so every instance sees the same ones.
class TextNormalizer {
 public:
  /// The process-wide instance, made on first use (thread-safe).
  static const TextNormalizer& shared();

  /// Looks the library up; each instance looks up on its own.
  TextNormalizer();
  virtual ~TextNormalizer() = default;

  /// Whether "nemo_normalize", "nemo_free_string" and "nemo_version" were all found.
  bool isNativeAvailable() const { return isNativeAvailable_; }

  /// The text through "nemo_normalize", without the ambiguous-word pass.
  std::string normalize(const std::string& text) const;
  /// The ambiguous-word pass, then sentence normalisation.
  std::string normalizeSentence(const std::string& text) const;
  /// As above, with a maximum span in tokens where the library takes one.
  std::string normalizeSentence(const std::string& text, uint32_t maxSpanTokens) const;
  /// The result with its text sentence-normalised; unchanged when the text
  /// is, otherwise a copy whose performance metrics are dropped.
  ASRResult normalize(const ASRResult& result) const;

  void addRule(const std::string& spoken, const std::string& written) const;
  bool removeRule(const std::string& spoken) const;
  void clearRules() const;
  int64_t ruleCount() const;
  std::optional<std::string> version() const;

  /// The pass run before sentence normalisation: when a piece of the text
  /// (split at the space character only) is one of the words that name
  /// punctuation and symbols ("period", "dash", ..., any case), the pieces
  /// are joined again with single spaces; otherwise the text is unchanged.
  static std::string filterAmbiguousWords(const std::string& text);

 private:
  using NormalizeFn = char*(const char*);
  using NormalizeSpanFn = char*(const char*, uint32_t);
  using FreeFn = void(char*);
  using AddRuleFn = void(const char*, const char*);
  using RemoveRuleFn = int32_t(const char*);
  using ClearRulesFn = void();
  using RuleCountFn = uint32_t();
  using VersionFn = const char*();

  /// The library's result copied and released; none for a null result.
  std::optional<std::string> take(char* result) const;
  std::string callNormalizeSentence(const std::string& text) const;
  std::string callNormalizeSentenceWithMaxSpan(const std::string& text, uint32_t maxSpanTokens) const;

  platform::system::SystemLog logger_;
  NormalizeFn* nemoNormalize_ = nullptr;
  NormalizeFn* nemoNormalizeSentence_ = nullptr;
  NormalizeSpanFn* nemoNormalizeSentenceMaxSpan_ = nullptr;
  FreeFn* nemoFreeString_ = nullptr;
  AddRuleFn* nemoAddRule_ = nullptr;
  RemoveRuleFn* nemoRemoveRule_ = nullptr;
  ClearRulesFn* nemoClearRules_ = nullptr;
  RuleCountFn* nemoRuleCount_ = nullptr;
  VersionFn* nemoVersion_ = nullptr;
  bool isNativeAvailable_ = false;
};

}  // namespace sonavek
