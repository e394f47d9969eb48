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
// Cohere runs over the whole file (long audio goes in overlapping windows)
// and prints the text, then the encoder, decoder and total seconds; it takes
// a language code ("en", "fr", ...) and the v2 decoder unless --v1 is given.
// Paraformer and SenseVoice recognise one utterance in a single pass over a
// bounded number of feature frames: the audio past it is not heard, which
// this tool says on standard error.
#include "Sonavek/ASR/Cohere/CoherePipeline.hpp"
#include "Sonavek/ASR/Paraformer/ParaformerConfig.hpp"
#include "Sonavek/ASR/Paraformer/ParaformerManager.hpp"
#include "Sonavek/ASR/SenseVoice/SenseVoiceConfig.hpp"
#include "Sonavek/ASR/SenseVoice/SenseVoiceManager.hpp"
#include "Sonavek/ITN/TextNormalizer.hpp"
#include "Sonavek/Shared/Audio/AudioConverter.hpp"

#include "Platform/Core/NumberText.hpp"
#include "tools/ModelDownload.hpp"
#include "tools/ToolUsage.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kUsage =
    "usage: transcribe [--normalize] cohere [--v1] <encoder folder> <decoder folder> <vocabulary folder> "
    "<language> <file.wav>\n"
    "       transcribe [--normalize] paraformer [--precision fp16|int8] [--models <folder>] <file.wav>\n"
    "       transcribe [--normalize] sensevoice [--precision fp16|int8|fp32] [--language N] [--textnorm N] "
    "[--models <folder>] <file.wav>\n"
    "  sensevoice --language N: 0 automatic (default), 3 Chinese, 4 English, 7 Cantonese, 11 Japanese,\n"
    "                          12 Korean, 13 no speech\n"
    "  sensevoice --textnorm N: 14 with inverse text normalisation, 15 without (default)\n";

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

/// A prompt number of the SenseVoice encoder and what it asks for. The
/// encoder looks each one up in a table of its own; a number it has no row
/// for fails deep inside the model, so only these are taken.
struct Prompt {
  int32_t id;
  const char* meaning;
};
constexpr Prompt kSenseVoiceLanguages[] = {{0, "automatic"}, {3, "Chinese"}, {4, "English"},   {7, "Cantonese"},
                                           {11, "Japanese"}, {12, "Korean"}, {13, "no speech"}};
constexpr Prompt kSenseVoiceTextNorms[] = {{14, "with inverse text normalisation"},
                                           {15, "without inverse text normalisation"}};

/// `value` of `option` as one of `prompts`; absent with `problem` set when
/// it is none of them.
template <size_t N>
std::optional<int32_t> promptNumber(const std::string& option, const std::string& value, const Prompt (&prompts)[N],
                                    std::string& problem) {
  for (const Prompt& p : prompts) {
    if (value == std::to_string(p.id)) return p.id;
  }
  std::string known;
  for (const Prompt& p : prompts) known += (known.empty() ? "" : ", ") + std::to_string(p.id) + " (" + p.meaning + ")";
  problem = option + " must be one of " + known + ", not \"" + value + "\"";
  return std::nullopt;
}

/// The options of the single-pass engines, then the file.
struct UtteranceArguments {
  std::optional<std::string> precision;
  std::optional<std::string> models;
  std::optional<int32_t> language;
  std::optional<int32_t> textNorm;
  std::string file;
};

bool looksLikeOption(const std::string& argument) { return argument.size() > 1 && argument[0] == '-'; }

/// "--name value" options in any order, then the audio file; absent with
/// `problem` set when the arguments are not that. `prompts`: the engine
/// takes SenseVoice's --language and --textnorm.
std::optional<UtteranceArguments> utteranceArguments(const std::vector<std::string>& args, bool prompts,
                                                     std::string& problem) {
  UtteranceArguments out;
  std::optional<std::string> file;
  // The option whose value was the last argument: a user who left out that
  // value had the file taken in its place.
  std::string tookLast;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (file) {
      problem = "unexpected \"" + a + "\" after the audio file \"" + *file + "\"";
      return std::nullopt;
    }
    const bool takesValue = a == "--precision" || a == "--models" || (prompts && (a == "--language" || a == "--textnorm"));
    if (!takesValue) {
      if (looksLikeOption(a)) {
        problem = "unknown option " + a;
        return std::nullopt;
      }
      file = a;
      continue;
    }
    if (i + 1 == args.size()) {
      problem = a + " needs a value";
      return std::nullopt;
    }
    const std::string& value = args[++i];
    if (i + 1 == args.size()) tookLast = a;
    if (a == "--precision") {
      out.precision = value;
    } else if (a == "--models") {
      out.models = value;
    } else {
      const auto number = a == "--language" ? promptNumber(a, value, kSenseVoiceLanguages, problem)
                                            : promptNumber(a, value, kSenseVoiceTextNorms, problem);
      if (!number) return std::nullopt;
      (a == "--language" ? out.language : out.textNorm) = number;
    }
  }
  if (!file) {
    problem = tookLast.empty() ? "missing the audio file <file.wav>"
                               : "missing the audio file <file.wav>: \"" + args.back() + "\" was read as the value of " +
                                     tookLast;
    return std::nullopt;
  }
  out.file = *file;
  return out;
}

/// The Paraformer and SenseVoice preprocessors stack seven 10 ms frames
/// into one feature frame every 60 ms; the engines take a fixed number of
/// those frames and ignore the rest, logging only a warning.
constexpr double kFeatureFrameSeconds = 0.06;

/// Says on standard error how much of `file` the engine did not hear, when
/// its `transcript` tells of feature frames past the engine's limit: 60 ms
/// for each, to the hundredth of a second (a whole number of frames is).
void reportUnheardAudio(std::string_view engine, const sonavek::UtteranceTranscript& transcript,
                        const std::string& file, size_t samples, int sampleRate) {
  if (transcript.framesDropped() <= 0) return;
  const double seconds = static_cast<double>(samples) / sampleRate;
  const double unheard = std::min(static_cast<double>(transcript.framesDropped()) * kFeatureFrameSeconds, seconds);
  std::fprintf(stderr, "transcribe: the %.*s model reads the first %s s of %s; the remaining %s s were not transcribed\n",
               static_cast<int>(engine.size()), engine.data(), platform::numtext::fixed(seconds - unheard, 2).c_str(),
               file.c_str(), platform::numtext::fixed(unheard, 2).c_str());
}

int runParaformer(const std::vector<std::string>& args) {
  std::string problem;
  const auto parsed = utteranceArguments(args, false, problem);
  if (!parsed) return usage(problem);
  const auto precision = sonavek::paraformerPrecision(parsed->precision.value_or("fp16"));
  if (!precision) {
    return usage("unknown Paraformer precision \"" + *parsed->precision + "\"");
  }
  const auto folder = parsed->models ? std::filesystem::path(*parsed->models)
                                     : tools::fetchModelSet("paraformer", sonavek::ParaformerModels::modelsDirectory(),
                                                            [&] { return sonavek::ParaformerModels::download(*precision); });
  const sonavek::ParaformerManager manager(sonavek::ParaformerModels::load(folder, *precision));
  const auto samples = sonavek::AudioConverter().resampleAudioFile(parsed->file);
  const auto transcript = manager.transcript(samples);
  std::printf("%s\n", printedText(transcript.text).c_str());
  reportUnheardAudio("paraformer", transcript, parsed->file, samples.size(), sonavek::ParaformerConfig::sampleRate);
  return 0;
}

int runSenseVoice(const std::vector<std::string>& args) {
  std::string problem;
  const auto parsed = utteranceArguments(args, true, problem);
  if (!parsed) return usage(problem);
  const auto precision = sonavek::senseVoiceEncoderPrecision(parsed->precision.value_or("fp16"));
  if (!precision) {
    return usage("unknown SenseVoice precision \"" + *parsed->precision + "\"");
  }
  const auto folder = parsed->models ? std::filesystem::path(*parsed->models)
                                     : tools::fetchModelSet("sensevoice", sonavek::SenseVoiceModels::modelsDirectory(),
                                                            [&] { return sonavek::SenseVoiceModels::download(*precision); });
  const sonavek::SenseVoiceManager manager(sonavek::SenseVoiceModels::load(folder, *precision),
                                           parsed->language.value_or(sonavek::SenseVoiceConfig::defaultLanguage),
                                           parsed->textNorm.value_or(sonavek::SenseVoiceConfig::defaultTextNorm));
  const auto samples = sonavek::AudioConverter().resampleAudioFile(parsed->file);
  const auto transcript = manager.transcript(samples);
  std::printf("%s\n", printedText(transcript.text).c_str());
  reportUnheardAudio("sensevoice", transcript, parsed->file, samples.size(), sonavek::SenseVoiceConfig::sampleRate);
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
    std::string known;
    for (const auto l : sonavek::CohereAsrConfig::allLanguages()) {
      known += (known.empty() ? "" : ", ") + std::string(sonavek::CohereAsrConfig::rawValue(l));
    }
    return usage("unknown language \"" + args[3] + "\" (known: " + known + ")");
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
