/*
 * Runs the whole English front end (normalizer, say-as interpreter, SSML processor, phoneme
 * chunker, initialism table and audio post-processing) on eight threads at once, then once
 * serially, and requires every thread's results to equal the serial ones in order. runAll folds
 * each stage's output for one text into a single pipe-separated string, so one string comparison
 * per call catches a difference in any stage.
 */
#include "Sonavek/TTS/SSML/SSMLProcessor.hpp"
#include "Sonavek/TTS/SSML/SayAsInterpreter.hpp"
#include "Sonavek/TTS/Shared/AudioPostProcessor.hpp"
#include "Sonavek/TTS/Shared/EnglishInitialisms.hpp"
#include "Sonavek/TTS/Shared/EnglishTextNormalizer.hpp"
#include "Sonavek/TTS/Shared/PhonemeChunker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {
namespace frontendthreads {

/// Everything the English front end does to one text, as one string.
std::string runAll(const std::string& text) {
  std::string out = sonavek::EnglishTextNormalizer::normalize(text);
  out += "|" + sonavek::SayAsInterpreter::interpret("12/25/2024", "date");
  out += "|" + sonavek::SayAsInterpreter::interpret("1 1/2", "fraction");
  const auto processed = sonavek::SSMLProcessor::process(text);
  out += "|" + processed.text;
  // Each phonetic override adds its word index followed by its raw text, so a wrong index or wrong
  // text both change the string.
  for (const auto& o : processed.phoneticOverrides) out += "|" + std::to_string(o.wordIndex) + o.raw;
  // A limit of 9 splits even the short test texts into several pieces, which exercises the
  // chunker's boundary handling.
  for (const auto& piece :
       sonavek::PhonemeChunker::chunk(processed.text, 9, sonavek::PhonemeChunker::defaultBoundaryPunctuation())) {
    out += "|" + piece;
  }
  out += sonavek::EnglishInitialisms::letterNameOverrides().contains("AI") ? "|AI" : "|-";
  // 512 samples at 0.5 with every third one (indices 0, 3, …, 510) set to -0.25, so the
  // post-processor gets a signal that is not constant.
  std::vector<float> samples(512, 0.5f);
  for (std::size_t i = 0; i < samples.size(); i += 3) samples[i] = -0.25f;
  sonavek::AudioPostProcessor::applyTtsPostProcessing(samples, 24000.0f, -3.0f, true);
  // Indices 100 and 511 both started at 0.5. std::to_string keeps six decimals, so results are
  // compared at that precision.
  out += "|" + std::to_string(samples[100]) + "," + std::to_string(samples[511]);
  return out;
}

}  // namespace frontendthreads
}  // namespace

// First use of every shared pattern, table and formatter happens on many
// threads at once (run under the thread sanitizer as well).
TEST(TextFrontEndThreadTest, EveryOperationRunsOnManyThreadsAtOnce) {
  const std::vector<std::string> texts = {
      "At 9:30am on the 3rd, 007 paid 2.50 for 12 items.",
      "Say <phoneme ph='t \u0259'>tomato</phoneme> to <sub alias='Doctor'>Dr.</sub> <say-as "
      "interpret-as='ordinal'>21</say-as> times, 1st.",
      "no digits, no markup \u2014 just words\u2026",
  };
  // Each of the eight threads appends only to its own vector, so the threads never write to the
  // same vector; t is captured by value so each lambda keeps its own index.
  std::vector<std::vector<std::string>> results(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (const auto& text : texts) results[t].push_back(frontendthreads::runAll(text));
      }
    });
  }
  // All threads must finish before their vectors are read or the serial run starts.
  for (auto& thread : threads) thread.join();
  std::vector<std::string> serial;
  for (int round = 0; round < 20; ++round) {
    for (const auto& text : texts) serial.push_back(frontendthreads::runAll(text));
  }
  // Each thread produced 20 rounds × 3 texts = 60 strings, which must match the serial 60 in
  // order.
  for (const auto& r : results) EXPECT_EQ(r, serial);
}
