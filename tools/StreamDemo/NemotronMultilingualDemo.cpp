// stream-demo nemotron-multilingual <variant folder> [--language <code>] <file.wav>
//
// Feeds the file to the multilingual Nemotron recogniser one chunk at a
// time and prints, per chunk, the decode path it took, the speculative
// window counters and any new partial transcript; then the final text with
// its language and token timings.

#include "Sonavek/Shared/Audio/AudioConverter.hpp"
#include "Sonavek/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include "Platform/Core/Error.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

int runNemotronMultilingualDemo(int argc, char** argv) {
  std::optional<std::filesystem::path> folder, wav;
  std::optional<std::string> language;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--language" && i + 1 < argc) language = argv[++i];
    else if (!arg.empty() && arg[0] == '-') folder.reset(), wav.reset(), i = argc;
    else if (!folder) folder = arg;
    else if (!wav) wav = arg;
    else wav.reset(), i = argc;
  }
  if (!folder || !wav) {
    std::fprintf(stderr, "usage: stream-demo nemotron-multilingual <variant folder> [--language <code>] <file.wav>\n");
    return 2;
  }
  try {
    sonavek::StreamingNemotronMultilingualAsrManager asr;
    asr.loadModels(*folder);
    if (language) asr.setLanguage(language);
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
    for (const auto& t : result.timings) std::printf("  %.2f-%.2f %s\n", t.startTime, t.endTime, t.token.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stream-demo: %s\n", platform::describeException(e).c_str());
    return 1;
  }
}
