// transcribe [--normalize] <engine> <engine arguments...> <file.wav>
//
//   transcribe cohere [--v1] <encoder folder> <decoder folder> <vocabulary folder> <language> <file.wav>
//   transcribe paraformer [--precision fp16|int8] [--models <folder>] <file.wav>
//   transcribe sensevoice [--precision fp16|int8|fp32] [--language N] [--textnorm N] [--models <folder>] <file.wav>
//
// --normalize passes the text through the inverse text normaliser (the
// native library when this program has one; otherwise the text is kept).
// Paraformer and SenseVoice load their model set from the folder given, or
// else from the model cache, downloading it first when it is incomplete.
//
// Runs the engine over the whole file (any length; long audio goes in
// overlapping windows) and prints the text, then the encoder, decoder and
// total seconds. The Cohere engine takes a language code ("en", "fr", ...)
// and the v2 decoder unless --v1 is given.
#include "Sonavek/ASR/Cohere/CoherePipeline.hpp"
#include "Sonavek/ASR/Paraformer/ParaformerManager.hpp"
#include "Sonavek/ASR/SenseVoice/SenseVoiceManager.hpp"
#include "Sonavek/ITN/TextNormalizer.hpp"
#include "Sonavek/Shared/Audio/AudioConverter.hpp"

#include "Platform/Core/NumberText.hpp"
#include "tools/ToolUsage.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kUsage =
    "usage: transcribe [--normalize] cohere [--v1] <encoder folder> <decoder folder> <vocabulary folder> "
    "<language> <file.wav>\n"
    "       transcribe [--normalize] paraformer [--precision fp16|int8] [--models <folder>] <file.wav>\n"
    "       transcribe [--normalize] sensevoice [--precision fp16|int8|fp32] [--language N] [--textnorm N] "
    "[--models <folder>] <file.wav>\n";

int usage(const std::string& problem = {}) { return tools::usageError(kUsage, "transcribe", problem); }

bool normalizeText = false;

/// The transcript as printed: through the normaliser when asked.
std::string printedText(const std::string& text) {
  if (!normalizeText) return text;
  const auto& normalizer = sonavek::TextNormalizer::shared();
  if (!normalizer.isNativeAvailable()) {
    std::fprintf(stderr, "transcribe: no inverse text normalisation library in this program; text unchanged\n");
  }
  return normalizer.normalizeSentence(text);
}

/// The options of the single-pass engines: "--name value" pairs, then the file.
struct UtteranceArguments {
  std::optional<std::string> precision;
  std::optional<std::string> models;
  std::optional<int32_t> language;
  std::optional<int32_t> textNorm;
  std::string file;
};

std::optional<int32_t> promptNumber(const std::string& text) {
  if (text.empty() || text.size() > 4 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return static_cast<int32_t>(std::stoi(text));
}

std::optional<UtteranceArguments> utteranceArguments(const std::vector<std::string>& args, bool prompts) {
  UtteranceArguments out;
  size_t i = 0;
  for (; i + 1 < args.size(); i += 2) {
    const std::string& name = args[i];
    const std::string& value = args[i + 1];
    if (name == "--precision") out.precision = value;
    else if (name == "--models") out.models = value;
    else if (prompts && name == "--language" && promptNumber(value)) out.language = promptNumber(value);
    else if (prompts && name == "--textnorm" && promptNumber(value)) out.textNorm = promptNumber(value);
    else return std::nullopt;
  }
  if (i + 1 != args.size()) return std::nullopt;
  out.file = args[i];
  return out;
}

int runParaformer(const std::vector<std::string>& args) {
  const auto parsed = utteranceArguments(args, false);
  if (!parsed) return usage();
  const auto precision = sonavek::paraformerPrecision(parsed->precision.value_or("fp16"));
  if (!precision) {
    return usage("unknown Paraformer precision \"" + *parsed->precision + "\"");
  }
  const auto manager = parsed->models
                           ? sonavek::ParaformerManager(sonavek::ParaformerModels::load(*parsed->models, *precision))
                           : sonavek::ParaformerManager::load(*precision);
  std::printf("%s\n", printedText(manager.transcribe(std::filesystem::path(parsed->file))).c_str());
  return 0;
}

int runSenseVoice(const std::vector<std::string>& args) {
  const auto parsed = utteranceArguments(args, true);
  if (!parsed) return usage();
  const auto precision = sonavek::senseVoiceEncoderPrecision(parsed->precision.value_or("fp16"));
  if (!precision) {
    return usage("unknown SenseVoice precision \"" + *parsed->precision + "\"");
  }
  auto models = parsed->models ? sonavek::SenseVoiceModels::load(*parsed->models, *precision)
                               : sonavek::SenseVoiceModels::load(sonavek::SenseVoiceModels::download(*precision), *precision);
  const sonavek::SenseVoiceManager manager(std::move(models),
                                           parsed->language.value_or(sonavek::SenseVoiceConfig::defaultLanguage),
                                           parsed->textNorm.value_or(sonavek::SenseVoiceConfig::defaultTextNorm));
  std::printf("%s\n", printedText(manager.transcribe(std::filesystem::path(parsed->file))).c_str());
  return 0;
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
    return usage("unknown language \"" + args[3] + "\"");
  }
  sonavek::CohereMelSpectrogram::Config front;  // 25 ms windows, 10 ms hop, 128 bins
  const sonavek::CoherePipeline pipeline(std::make_shared<const sonavek::CohereMelSpectrogram>(front));
  const auto models = sonavek::CoherePipeline::loadModels(args[0], args[1], args[2], variant,
                                                          platform::ml::ComputeUnits::cpuAndNeuralEngine);
  const auto samples = sonavek::AudioConverter().resampleAudioFile(args[4]);
  const auto result = pipeline.transcribeLong(samples, models, *language, 100, 1.0f, 0);
  std::printf("%s\n", printedText(result.text).c_str());
  std::printf("encoder: %s s\ndecoder: %s s\ntotal: %s s\n", platform::numtext::fixed(result.encoderSeconds, 3).c_str(),
              platform::numtext::fixed(result.decoderSeconds, 3).c_str(),
              platform::numtext::fixed(result.totalSeconds, 3).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (tools::asksForHelp(args)) return tools::printHelp(kUsage);
  if (!args.empty() && args[0] == "--normalize") {
    normalizeText = true;
    args.erase(args.begin());
  }
  if (args.empty()) return usage();
  const std::string engine = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  try {
    if (engine == "cohere") return runCohere(rest);
    if (engine == "paraformer") return runParaformer(rest);
    if (engine == "sensevoice") return runSenseVoice(rest);
    return usage("unknown engine \"" + engine + "\" (known: cohere, paraformer, sensevoice)");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "transcribe: %s\n", e.what());
    return 1;
  }
}
