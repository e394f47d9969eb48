// stream-demo --variant <raw value> <file.wav>
//
// Creates the recogniser of a streaming variant ("parakeet-eou-160ms",
// "nemotron-1120ms", "parakeet-unified-320ms", ...) with the variant
// factory, loads its models from the model cache (downloading them when
// missing) through the streaming interface, feeds the file in 20 ms buffers
// and prints every partial transcript with the audio time fed so far
// ("[1.28] partial: one two"), then "final: <transcript>".

#include "Sonavek/Streaming/StreamingAsrManager.hpp"
#include "Sonavek/Streaming/StreamingModelVariant.hpp"

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Core/NumberText.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

int runVariantDemo(int argc, char** argv) {
  std::optional<sonavek::StreamingModelVariant> variant;
  std::optional<std::filesystem::path> wav;
  bool ok = true;
  for (int i = 1; ok && i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--variant" && i + 1 < argc) {
      variant = sonavek::StreamingModelVariants::fromRawValue(argv[++i]);
      ok = variant.has_value();
    } else if (!arg.empty() && arg[0] == '-') {
      ok = false;
    } else if (!wav) {
      wav = arg;
    } else {
      ok = false;
    }
  }
  if (!ok || !variant || !wav) {
    std::fprintf(stderr, "usage: stream-demo --variant <variant> <file.wav>\nvariants:");
    for (const auto v : sonavek::StreamingModelVariants::allCases()) {
      std::fprintf(stderr, " %s", std::string(sonavek::StreamingModelVariants::rawValue(v)).c_str());
    }
    std::fprintf(stderr, "\n");
    return 2;
  }
  try {
    const auto manager = sonavek::StreamingModelVariants::createManager(*variant);
    manager->loadModels();
    std::printf("%s\n", manager->displayName().c_str());
    platform::audio::AudioFileReader reader(*wav);
    const double rate = reader.processingFormat().sampleRate;
    double fedSeconds = 0;
    manager->setPartialTranscriptCallback([&](const std::string& text) {
      std::printf("[%s] partial: %s\n", platform::numtext::fixed(fedSeconds, 2).c_str(), text.c_str());
    });
    const auto twentieth = static_cast<uint32_t>(std::max(1.0, rate / 50.0));
    while (true) {
      platform::audio::PCMBuffer buffer(reader.processingFormat(), twentieth);
      reader.read(buffer);
      if (buffer.frameLength() == 0) break;
      fedSeconds += buffer.frameLength() / rate;
      manager->appendAudio(buffer);
      manager->processBufferedAudio();
    }
    std::printf("final: %s\n", manager->finish().c_str());
    manager->cleanup();
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stream-demo: %s\n", platform::describeException(e).c_str());
    return 1;
  }
}
