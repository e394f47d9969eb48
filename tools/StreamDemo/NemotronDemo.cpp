// stream-demo nemotron <2240|1120|560> [--models <folder>] <file.wav>
//
// Streams the file through the English Nemotron recogniser of the chunk size
// in 20 ms buffers, printing each partial transcript with the audio time fed
// so far ("[2.24] partial: one two"), then the final transcript and one line
// per token with its time ("token: ▁one 0.32-0.40 s"). --models names the
// model folder; without it the chunk size's folder of the model cache is
// used (and downloaded when missing). A set made for another chunk size is
// refused at load with both sizes named.

#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/Shared/ML/MLModelConfigurationUtils.hpp"
#include "Sonavek/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Core/NumberText.hpp"
#include "tools/StreamDemo/StreamDemoShared.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kNemotronUsage = "usage: stream-demo nemotron <2240|1120|560> [--models <folder>] <file.wav>\n";

int nemotronUsage(const std::string& problem) { return streamdemo::usageError(kNemotronUsage, problem); }

}  // namespace

int runNemotronDemo(int argc, char** argv) {
  if (argc < 3) return nemotronUsage("nemotron needs a chunk size");
  // The whole argument is the number: "1120ms" or "1120x" is no chunk size.
  const auto raw = platform::numtext::parseInteger(argv[2]);
  const std::optional<sonavek::NemotronChunkSize> size =
      raw ? sonavek::NemotronChunkSizes::fromRawValue(*raw) : std::nullopt;
  if (!size) {
    std::string known;
    for (const auto s : sonavek::NemotronChunkSizes::allCases()) {
      known += (known.empty() ? "" : ", ") + std::to_string(sonavek::NemotronChunkSizes::rawValue(s));
    }
    return nemotronUsage(streamdemo::unknownValue("Nemotron chunk size", argv[2], known));
  }
  std::optional<std::filesystem::path> models, wav;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--models" && i + 1 < argc) models = argv[++i];
    else if (!wav && (arg.empty() || arg[0] != '-')) wav = arg;
    else return nemotronUsage(streamdemo::argumentProblem(arg, {"--models"}, wav));
  }
  if (!wav) return nemotronUsage("no audio file given");
  try {
    sonavek::StreamingNemotronAsrManager manager(std::nullopt, size);
    if (models) {
      manager.loadModelsFrom(*models);
    } else {
      const auto variant = streamdemo::variantWhere([&](sonavek::StreamingModelVariant v) {
        return sonavek::StreamingModelVariants::nemotronChunkSize(v) == size;
      });
      streamdemo::loadThroughCache(variant, [&] { manager.loadModels(); });
    }
    // A set whose metadata.json declares another chunk size loads as that
    // size; run only the size asked for. (A set without metadata that is
    // made for another size is refused by the load itself.)
    const int64_t asked = sonavek::NemotronChunkSizes::rawValue(*size);
    if (manager.config().chunkMs != asked) {
      const std::filesystem::path folder =
          models ? *models
                 : sonavek::MLModelConfigurationUtils::defaultModelsDirectory() /
                       sonavek::folderName(sonavek::NemotronChunkSizes::repo(*size));
      std::fprintf(stderr, "stream-demo: the model set in %s has %lld ms chunks, not the %lld ms asked for\n",
                   folder.c_str(), static_cast<long long>(manager.config().chunkMs), static_cast<long long>(asked));
      return 1;
    }
    std::printf("%s\n", manager.displayName().c_str());
    platform::audio::AudioFileReader reader(*wav);
    const double rate = reader.processingFormat().sampleRate;
    double fedSeconds = 0;
    manager.setPartialCallback([&](const std::string& text) {
      std::printf("[%s] partial: %s\n", platform::numtext::fixed(fedSeconds, 2).c_str(), text.c_str());
    });
    const auto twentieth = static_cast<uint32_t>(std::max(1.0, rate / 50.0));
    while (true) {
      platform::audio::PCMBuffer buffer(reader.processingFormat(), twentieth);
      reader.read(buffer);
      if (buffer.frameLength() == 0) break;
      fedSeconds += buffer.frameLength() / rate;
      manager.appendAudio(buffer);
      manager.processBufferedAudio();
    }
    const auto done = manager.finishWithTokenTimings();
    std::printf("final: %s\n", done.text.c_str());
    for (const auto& t : done.timings) {
      // A piece the tokenizer has no text for is shown by its id.
      const std::string piece = t.token.empty() ? "<id " + std::to_string(t.tokenId) + ">" : t.token;
      std::printf("token: %s %s-%s s\n", piece.c_str(), platform::numtext::fixed(t.startTime, 2).c_str(),
                  platform::numtext::fixed(t.endTime, 2).c_str());
    }
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& e) {
    return streamdemo::failure(e);
  }
}
