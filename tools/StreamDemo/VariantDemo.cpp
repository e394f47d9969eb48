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
#include "tools/StreamDemo/StreamDemoShared.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace {

/// The form's usage with every variant it knows.
int variantUsage(const std::string& problem) {
  std::string text = "usage: stream-demo --variant <variant> <file.wav>\nvariants:";
  for (const auto v : sonavek::StreamingModelVariants::allCases()) {
    text += " " + std::string(sonavek::StreamingModelVariants::rawValue(v));
  }
  return streamdemo::usageError(text + "\n", problem);
}

}  // namespace

int runVariantDemo(int argc, char** argv) {
  std::optional<sonavek::StreamingModelVariant> variant;
  std::optional<std::filesystem::path> wav;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--variant" && i + 1 < argc) {
      variant = sonavek::StreamingModelVariants::fromRawValue(argv[++i]);
      // The usage below lists the variants there are.
      if (!variant) return variantUsage(streamdemo::unknownValue("--variant", argv[i], {}));
    } else if (!wav && (arg.empty() || arg[0] != '-')) {
      wav = arg;
    } else {
      return variantUsage(streamdemo::argumentProblem(arg, {"--variant"}, wav));
    }
  }
  if (!variant) return variantUsage("no --variant given");
  if (!wav) return variantUsage("no audio file given");
  try {
    const auto manager = sonavek::StreamingModelVariants::createManager(*variant);
    streamdemo::loadThroughCache(*variant, [&] { manager->loadModels(); });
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
    return streamdemo::failure(e);
  }
}
