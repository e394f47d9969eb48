// stream-demo nemotron-multilingual <variant folder> [--language <code>] <file.wav>
//
// Feeds the file to the multilingual Nemotron recogniser one chunk at a
// time and prints, per chunk, the decode path it took, the speculative
// window counters and any new partial transcript; then the final text with
// its language and one line per token with its time ("token: ▁ein 0.16-0.24
// s", "token: s 0.16-0.24 s"). A --language the set has no prompt for is
// warned about on standard error: the recogniser then runs on the set's
// default prompt.

#include "Sonavek/Shared/Audio/AudioConverter.hpp"
#include "Sonavek/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/NumberText.hpp"
#include "tools/StreamDemo/StreamDemoShared.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kMultilingualUsage =
    "usage: stream-demo nemotron-multilingual <variant folder> [--language <code>] <file.wav>\n";

int multilingualUsage(const std::string& problem) { return streamdemo::usageError(kMultilingualUsage, problem); }

}  // namespace

int runNemotronMultilingualDemo(int argc, char** argv) {
  std::optional<std::filesystem::path> folder, wav;
  std::optional<std::string> language;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool positional = arg.empty() || arg[0] != '-';
    if (arg == "--language" && i + 1 < argc) language = argv[++i];
    else if (positional && !folder) folder = arg;
    else if (positional && !wav) wav = arg;
    else return multilingualUsage(streamdemo::argumentProblem(arg, {"--language"}, wav));
  }
  if (!folder) return multilingualUsage("no variant folder given");
  if (!wav) return multilingualUsage("no audio file given");
  try {
    sonavek::StreamingNemotronMultilingualAsrManager asr;
    asr.loadModels(*folder);
    if (language) {
      // The recogniser takes a code its set has no prompt for and runs on the
      // default prompt: say so rather than answer in another language unasked.
      const auto config = asr.config();
      if (!language->empty() && !config.matchedPromptId(language)) {
        std::string languages, fallback;
        for (const auto& [code, id] : config.promptDictionary) {
          languages += (languages.empty() ? "" : ", ") + code;
          if (id == config.defaultPromptId) fallback += (fallback.empty() ? "" : ", ") + code;
        }
        if (fallback.empty()) fallback = "prompt " + std::to_string(config.defaultPromptId);
        std::fprintf(stderr,
                     "stream-demo: warning: the model set has no language \"%s\" (its languages: %s); "
                     "it falls back to its default prompt (%s)\n",
                     language->c_str(), languages.c_str(), fallback.c_str());
      }
      asr.setLanguage(language);
    }
    std::string last;
    asr.setPartialCallback([&last](const std::string& text) { last = text; });
    const std::vector<float> samples = sonavek::AudioConverter().resampleAudioFile(*wav);
    const size_t chunk = static_cast<size_t>(asr.config().chunkSamples());
    for (size_t at = 0; at < samples.size(); at += chunk) {
      const size_t n = std::min(chunk, samples.size() - at);
      const std::string before = last;
      asr.process(std::span<const float>(samples.data() + at, n));
      if (n < chunk) break;  // the remainder goes to finish()
      std::printf("chunk %lld: path %s, windows %lld (all blank %lld, hit %lld)%s%s\n",
                  static_cast<long long>(asr.chunkCount()), asr.lastDecodePath().c_str(),
                  static_cast<long long>(asr.specWindowsTotal()), static_cast<long long>(asr.specWindowsAllBlank()),
                  static_cast<long long>(asr.specWindowsHitNonBlank()), last != before ? ", partial: " : "",
                  last != before ? last.c_str() : "");
    }
    const auto result = asr.finishWithTokenTimings();
    const auto stats = asr.lastDecodeStats();
    std::printf("final: %s\nlanguage: %s\n", result.text.c_str(), stats.detectedLanguage.value_or("-").c_str());
    // The piece first, as the other modes print tokens: a word's later piece
    // ("s" of "eins") must not read as the unit of the times before it.
    for (const auto& t : result.timings) {
      const std::string piece = t.token.empty() ? "<id " + std::to_string(t.tokenId) + ">" : t.token;
      std::printf("token: %s %s-%s s\n", piece.c_str(), platform::numtext::fixed(t.startTime, 2).c_str(),
                  platform::numtext::fixed(t.endTime, 2).c_str());
    }
    return 0;
  } catch (const std::exception& e) {
    return streamdemo::failure(e);
  }
}
