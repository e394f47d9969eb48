// transcribe <engine> <model folders...> <language> <file.wav>
//
//   transcribe cohere [--v1] <encoder folder> <decoder folder> <vocabulary folder> <language> <file.wav>
//
// Runs the engine over the whole file (any length; long audio goes in
// overlapping windows) and prints the text, then the encoder, decoder and
// total seconds. The Cohere engine takes a language code ("en", "fr", ...)
// and the v2 decoder unless --v1 is given.
#include "Sonavek/ASR/Cohere/CoherePipeline.hpp"
#include "Sonavek/Shared/Audio/AudioConverter.hpp"

#include "Platform/Core/NumberText.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: transcribe cohere [--v1] <encoder folder> <decoder folder> <vocabulary folder> <language> "
               "<file.wav>\n");
  return 2;
}

int runCohere(std::vector<std::string> args) {
  auto variant = sonavek::CoherePipeline::DecoderVariant::v2;
  if (!args.empty() && args[0] == "--v1") {
    variant = sonavek::CoherePipeline::DecoderVariant::v1;
    args.erase(args.begin());
  }
  if (args.size() != 5) return usage();
  const auto language = sonavek::CohereAsrConfig::languageFromRawValue(args[3]);
  if (!language) {
    std::fprintf(stderr, "transcribe: unknown language \"%s\"\n", args[3].c_str());
    return 2;
  }
  sonavek::CohereMelSpectrogram::Config front;  // 25 ms windows, 10 ms hop, 128 bins
  const sonavek::CoherePipeline pipeline(std::make_shared<const sonavek::CohereMelSpectrogram>(front));
  const auto models = sonavek::CoherePipeline::loadModels(args[0], args[1], args[2], variant,
                                                          platform::ml::ComputeUnits::cpuAndNeuralEngine);
  const auto samples = sonavek::AudioConverter().resampleAudioFile(args[4]);
  const auto result = pipeline.transcribeLong(samples, models, *language, 100, 1.0f, 0);
  std::printf("%s\n", result.text.c_str());
  std::printf("encoder: %s s\ndecoder: %s s\ntotal: %s s\n", platform::numtext::fixed(result.encoderSeconds, 3).c_str(),
              platform::numtext::fixed(result.decoderSeconds, 3).c_str(),
              platform::numtext::fixed(result.totalSeconds, 3).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string engine = argv[1];
  try {
    if (engine == "cohere") return runCohere(std::vector<std::string>(argv + 2, argv + argc));
    std::fprintf(stderr, "transcribe: unknown engine \"%s\" (known: cohere)\n", engine.c_str());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "transcribe: %s\n", e.what());
    return 1;
  }
}
