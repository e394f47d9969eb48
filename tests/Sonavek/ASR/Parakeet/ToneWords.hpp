/*
 * Turns fixture model versions into loaded AsrModels and produces seeded word sequences with their
 * expected transcript text. toneAsrModels writes and loads each version's set once under a lock
 * and keeps it for the rest of the program. wordSequence sizes a list of digit words, yes, no and
 * the, with repeats and "period" entries, to a length in seconds. expectedText renders such a list
 * as the text a transcriber should return.
 */
#pragma once

// Tone-language word sequences and the loaded fixture model sets that
// transcribe them, shared by the transcription and streaming tests.

#include "Sonavek/ASR/Parakeet/AsrModels.hpp"
#include "Sonavek/ASR/Parakeet/ParakeetVocabulary.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/ML/Model.hpp"

#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace tonewords {

namespace tone = fixtures::parakeet;
using sonavek::AsrModels;
using sonavek::AsrModelVersion;
namespace ParakeetVocabulary = sonavek::ParakeetVocabulary;

inline AsrModelVersion asrVersion(tone::Version v) {
  switch (v) {
    case tone::Version::v2: return AsrModelVersion::v2;
    case tone::Version::v3: return AsrModelVersion::v3;
    case tone::Version::tdtCtc110m: return AsrModelVersion::tdtCtc110m;
    case tone::Version::tdtJa: return AsrModelVersion::tdtJa;
  }
  // Reached only for a value outside the four listed versions.
  return AsrModelVersion::v2;
}

// One loaded set per version per test program.
inline const AsrModels& toneAsrModels(tone::Version version) {
  static std::mutex m;
  static std::map<tone::Version, AsrModels> cache;
  // Held across writing and loading, so each version is built once even under concurrent first
  // calls.
  std::lock_guard lock(m);
  if (auto it = cache.find(version); it != cache.end()) return it->second;
  const tone::Layout layout = tone::layout(version);
  const auto folder = platform::paths::temporaryDirectory() / ("asr-tone-" + tone::versionName(version));
  tone::writeModelSet(folder, version);
  AsrModels models;
  models.preprocessor = platform::ml::Model::load(folder / layout.preprocessorFile);
  // Only the first encoder file is loaded; layouts without one leave the encoder unset.
  if (!layout.encoderFiles.empty()) models.encoder = platform::ml::Model::load(folder / layout.encoderFiles[0]);
  models.decoder = platform::ml::Model::load(folder / layout.decoderFile);
  models.joint = platform::ml::Model::load(folder / layout.jointFile);
  models.vocabulary = *ParakeetVocabulary::parse(tone::vocabularyJson(version));
  models.version = asrVersion(version);
  return cache.emplace(version, std::move(models)).first->second;
}

// A reproducible sequence of about `seconds` of speech, with runs of
// repeated words and full stops.
inline std::vector<std::string> wordSequence(double seconds, uint32_t seed) {
  // Each word spans one burst and one gap of 0.08 s frames.
  const double perWord = double(tone::burstFrames + tone::gapFrames) * 0.08;
  // 0.32 s of the length is held back before dividing, and the quotient is truncated to whole
  // words.
  const auto count = static_cast<size_t>((seconds - 0.32) / perWord);
  std::vector<std::string> words;
  std::mt19937 rng(seed);
  const std::vector<std::string> vocabulary{"zero", "one", "two",   "three", "four", "five", "six",
                                            "seven", "eight", "nine", "yes", "no", "the"};
  while (words.size() < count) {
    const std::string& w = vocabulary[rng() % vocabulary.size()];
    // About one pick in five repeats the word two or three times, still capped at count.
    const size_t repeat = rng() % 5 == 0 ? 2 + rng() % 2 : 1;  // "two two", "no no no"
    for (size_t i = 0; i < repeat && words.size() < count; ++i) words.push_back(w);
    // About one round in seven ends with a full stop, if room remains.
    if (rng() % 7 == 0 && words.size() < count) words.push_back("period");
  }
  if (!words.empty() && words.front() == "period") words.front() = "yes";
  return words;
}

inline std::string expectedText(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) {
    if (w == "period") {
      text += ".";
    } else {
      // Full stops join the previous word directly and words are space-separated: {"one",
      // "period", "two"} gives "one. two".
      text += (text.empty() ? "" : " ") + w;
    }
  }
  return text;
}

}  // namespace tonewords
