#pragma once

// The CTC fixture sets, written once per test program into the temporary
// folder, and spotters over them.

#include "Sonavek/ASR/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Sonavek/ASR/CustomVocabulary/Tokenization/CtcTokenizer.hpp"
#include "Sonavek/ASR/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Sonavek/ASR/CustomVocabulary/WordSpotting/CtcModels.hpp"
#include "tools/FixtureModels/CtcFixture.hpp"

#include "Platform/Core/Environment.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ctcfixture {

namespace ctc = fixtures::ctc;

inline sonavek::CtcModelVariant variantOf(ctc::Variant v) {
  return v == ctc::Variant::ctc110m ? sonavek::CtcModelVariant::ctc110m : sonavek::CtcModelVariant::ctc06b;
}

/// The fixture folder of a variant (written on first use).
inline std::filesystem::path folder(ctc::Variant v) {
  static std::mutex m;
  static std::map<ctc::Variant, std::filesystem::path> written;
  std::lock_guard lock(m);
  auto it = written.find(v);
  if (it != written.end()) return it->second;
  const auto dir = platform::paths::temporaryDirectory() / ("ctc-fixture-" + ctc::variantName(v));
  ctc::writeModelSet(dir, v);
  return written.emplace(v, dir).first->second;
}

inline const sonavek::CtcModels& models(ctc::Variant v) {
  static std::mutex m;
  static std::map<ctc::Variant, sonavek::CtcModels> loaded;
  const auto dir = folder(v);
  std::lock_guard lock(m);
  auto it = loaded.find(v);
  if (it == loaded.end()) it = loaded.emplace(v, sonavek::CtcModels::loadDirect(dir, variantOf(v))).first;
  return it->second;
}

/// A spotter whose blank is the number of vocabulary entries, as boosting makes it.
inline sonavek::CtcKeywordSpotter spotter(ctc::Variant v = ctc::Variant::ctc110m) {
  const auto& m = models(v);
  return sonavek::CtcKeywordSpotter(m, static_cast<int>(m.vocabulary.size()));
}

/// A vocabulary of the named terms with their CTC ids from the fixture's tokenizer.
inline sonavek::CustomVocabularyContext vocabulary(const std::vector<std::string>& texts) {
  const auto tokenizer = sonavek::CtcTokenizer::load(folder(ctc::Variant::ctc110m));
  std::vector<sonavek::CustomVocabularyTerm> terms;
  for (const auto& t : texts) terms.emplace_back(t, 10.0f, std::nullopt, std::nullopt, tokenizer->encode(t));
  return sonavek::CustomVocabularyContext(std::move(terms), 0.5f, -12.0f, 0.52f, 0.54f, 3);
}

}  // namespace ctcfixture
