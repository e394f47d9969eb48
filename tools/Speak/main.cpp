// speak <voice engine> [options] <out.wav>
//
//   speak kokoro [--variant english|mandarin|japanese] [--voice NAME] [--models FOLDER]
//                [--speed S] [--lexicon FILE] (--text TEXT | --phonemes PHONEMES) <out.wav>
//   speak supertonic3 [--language CODE] [--voice F1..M5] [--models FOLDER]
//                     [--estimator fp16|dyn-int4|dyn-int6|dyn-int8|ane-int4|ane-int6|ane-int8] [--steps N]
//                     [--speed S] [--silence SECONDS] --text TEXT <out.wav>
//
//   speak pocket-tts [--language RAW] [--placement gpu|ane|ane-state] [--cache FOLDER]
//                    [--voice NAME | --clone RECORDING] [--seed N] [--frames] --text TEXT <out.wav>
//
// Writes the synthesised speech as a 16-bit mono WAV file, chunk by chunk as
// the voice makes it, and prints its length in seconds. A regular output
// file (or the one a symbolic link points to) is replaced only once the
// whole WAV is written; a FIFO, a device or /dev/stdout gets the WAV as it
// comes (when the output is standard output, what the tool prints goes to
// standard error). SIGTERM, SIGINT and SIGHUP end it at once, after its
// partial and scratch files are removed (one its caller ignored stays
// ignored). Every voice refuses
// an empty text and a text (or phoneme or IPA string) longer than 10,000
// characters: split longer texts. With --frames, PocketTTS prints a line per 80 ms frame as the
// frame is made ("frame <chunk>/<chunks> <index>": the text chunk the frame
// belongs to, counted from 0, the number of chunks, and the frame's number
// within its chunk) before the length;
// --clone speaks with a voice cloned from the recording; --cache is the
// synthesis cache root that holds "Models". --models is the models root of the voice's stage models
// (default: the synthesis cache's "Models" folder); missing files are fetched
// from the model hub. The English front end's models and lexicon come from
// that root's "kokoro" folder. --lexicon installs a Mandarin user lexicon file
// (mandarin variant only). Other voices add themselves here.
//
//   speak styletts2 ... (see SpeakStyleTTS2.cpp)
#include "Platform/Core/Error.hpp"
#include "Platform/Core/TemporaryFiles.hpp"
#include "Sonavek/TTS/G2P/G2PModel.hpp"
#include "Sonavek/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneError.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneManager.hpp"
#include "Sonavek/Shared/Catalogue/ModelNames.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/TTS/Shared/AudioPostProcessor.hpp"
#include "Sonavek/TTS/Shared/TtsCacheDirectory.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsManager.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsResourceDownloader.hpp"
#include "Sonavek/TTS/Supertonic3/Supertonic3Manager.hpp"
#include "Sonavek/TTS/Supertonic3/Supertonic3ResourceDownloader.hpp"
#include "tools/Speak/OutputFile.hpp"
#include "tools/Speak/SpeakOptions.hpp"
#include "tools/Speak/SpeakText.hpp"
#include "tools/Speak/WavFileStream.hpp"
#include "tools/ModelDownload.hpp"
#include "tools/ToolUsage.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

int runStyleTTS2(const std::vector<std::string>& args);

namespace {

constexpr std::string_view kUsage =
    "usage: speak kokoro [--variant english|mandarin|japanese] [--voice NAME] [--models FOLDER] "
    "[--speed S] [--lexicon FILE] (--text TEXT | --phonemes PHONEMES) <out.wav>\n"
    "       speak pocket-tts [--language RAW] [--placement gpu|ane|ane-state] [--cache FOLDER] "
    "[--voice NAME | --clone RECORDING] [--seed N] [--frames] --text TEXT <out.wav>\n"
    "       speak styletts2 [--models FOLDER] [--alpha A] [--beta B] [--seed N] --reference FILE "
    "(--text TEXT | --ipa IPA) <out.wav>\n"
    "       speak supertonic3 [--language CODE] [--voice F1..M5] [--models FOLDER] "
    "[--estimator fp16|dyn-int4|dyn-int6|dyn-int8|ane-int4|ane-int6|ane-int8] [--steps N] [--speed S] "
    "[--silence SECONDS] --text TEXT <out.wav>\n"
    "TEXT, PHONEMES and IPA must not be empty and may hold at most 10000 characters.\n"
    "S is from 0.25 to 4, N (steps) from 1 to 100, SECONDS from 0 to 10, A and B from 0 to 1.\n";
static_assert(speak::maxTextCharacters == 10000, "the usage text states the bound");
static_assert(speak::speedRange.lowest == 0.25 && speak::speedRange.highest == 4 && speak::stepsRange.lowest == 1 &&
                  speak::stepsRange.highest == 100 && speak::silenceRange.lowest == 0 &&
                  speak::silenceRange.highest == 10 && speak::styleShareRange.lowest == 0 &&
                  speak::styleShareRange.highest == 1,
              "the usage text states the ranges");

int usage(const std::string& problem = {}) { return tools::usageError(kUsage, "speak", problem); }

// The voices a folder holds: the stems of its files with `extension`, sorted.
std::vector<std::string> voicesIn(const std::filesystem::path& folder, const std::string& extension) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().extension() == extension) names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every name `estimatorNamed` accepts, for the error that refuses another.
std::string estimatorNames() {
  std::string names = "fp16";
  for (const char* kind : {"dyn-", "ane-"}) {
    for (auto q : {sonavek::Supertonic3Quantization::int4, sonavek::Supertonic3Quantization::int6,
                   sonavek::Supertonic3Quantization::int8}) {
      names += ", " + std::string(kind) + std::string(sonavek::rawValue(q));
    }
  }
  return names;
}

std::optional<sonavek::Supertonic3VectorEstimator> estimatorNamed(const std::string& name) {
  using sonavek::Supertonic3VectorEstimator;
  if (name == "fp16") return Supertonic3VectorEstimator::fp16Dynamic();
  if (name.size() > 4 && (name.starts_with("dyn-") || name.starts_with("ane-"))) {
    const auto q = sonavek::supertonic3QuantizationFromRawValue(name.substr(4));
    if (!q) return std::nullopt;
    return name.starts_with("dyn-") ? Supertonic3VectorEstimator::dynamic(*q)
                                    : Supertonic3VectorEstimator::aneBucketed(*q);
  }
  return std::nullopt;
}

int runSupertonic3(const std::vector<std::string>& args) {
  std::string language = "en";
  auto voice = sonavek::defaultSupertonic3Voice;
  auto estimator = sonavek::Supertonic3VectorEstimator::defaultOption();
  std::optional<std::filesystem::path> models;
  std::optional<std::string> text, out;
  long long steps = sonavek::Supertonic3Constants::defaultTotalSteps;
  float speed = sonavek::Supertonic3Constants::defaultSpeed;
  float silence = sonavek::Supertonic3Constants::defaultSilenceDuration;
  std::string problem;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--language" && hasValue) {
      language = args[++i];
    } else if (a == "--voice" && hasValue) {
      const auto v = sonavek::supertonic3VoiceNamed(args[++i]);
      if (!v) return usage("unknown voice \"" + args[i] + "\"");
      voice = *v;
    } else if (a == "--estimator" && hasValue) {
      const auto e = estimatorNamed(args[++i]);
      if (!e) return usage("unknown estimator \"" + args[i] + "\" (known: " + estimatorNames() + ")");
      estimator = *e;
    } else if (a == "--models" && hasValue) {
      models = args[++i];
    } else if (a == "--steps" && hasValue) {
      const auto n = speak::wholeNumberIn(a, args[++i], static_cast<std::uint64_t>(speak::stepsRange.lowest),
                                          static_cast<std::uint64_t>(speak::stepsRange.highest), problem);
      if (!n) return usage(problem);
      steps = static_cast<long long>(*n);
    } else if (a == "--speed" && hasValue) {
      const auto v = speak::numberIn(a, args[++i], speak::speedRange, problem);
      if (!v) return usage(problem);
      speed = *v;
    } else if (a == "--silence" && hasValue) {
      const auto v = speak::numberIn(a, args[++i], speak::silenceRange, problem);
      if (!v) return usage(problem);
      silence = *v;
    } else if (a == "--text" && hasValue) {
      text = args[++i];
    } else if (!out && !speak::looksLikeOption(a)) {
      out = a;
    } else {
      return usage(speak::argumentProblem(
          a, {"--language", "--voice", "--estimator", "--models", "--steps", "--speed", "--silence", "--text"}, out));
    }
  }
  if (!text) return usage("missing --text TEXT");
  if (!out || out->empty()) return usage("missing the output file <out.wav>");
  if (const auto problem = speak::textProblem(*text, "--text")) return usage(*problem);
  speak::OutputFile output(*out);
  sonavek::Supertonic3Manager manager(models, platform::ml::ComputeUnits::all, estimator);
  // The models and the voice are fetched first, on their own, so that a set
  // that cannot be fetched is said as such; loading then finds them in place.
  const auto folder = sonavek::Supertonic3ResourceDownloader::modelFolder(models);
  tools::fetchModelSet("supertonic3", folder, [&] {
    sonavek::Supertonic3ResourceDownloader::ensureModels(models, estimator.downloadVariant());
    sonavek::Supertonic3ResourceDownloader::downloadVoiceStyle(voice, models);
  });
  manager.initialize();
  const auto style = sonavek::Supertonic3ResourceDownloader::loadVoiceStyle(voice, models);
  // Written chunk by chunk: memory stays flat however long the text.
  speak::WavFileStream wav(output, static_cast<double>(sonavek::Supertonic3Constants::sampleRate), false);
  const float duration = manager.synthesize(*text, language, style, steps, speed, silence,
                                            [&](std::span<const float> piece) { wav.append(piece); });
  wav.finish();
  std::printf("%.2f s\n", duration);
  return 0;
}

int runKokoro(const std::vector<std::string>& args) {
  auto variant = sonavek::KokoroAneVariant::english;
  std::optional<std::string> voice, text, phonemes;
  std::optional<std::filesystem::path> models, lexicon;
  float speed = 1.0f;
  std::optional<std::string> out;
  std::string problem;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--variant" && hasValue) {
      const auto v = sonavek::kokoroAneVariantFromRawValue(args[++i]);
      if (!v) return usage("unknown variant \"" + args[i] + "\"");
      variant = *v;
    } else if (a == "--voice" && hasValue) {
      voice = args[++i];
    } else if (a == "--models" && hasValue) {
      models = args[++i];
    } else if (a == "--speed" && hasValue) {
      const auto v = speak::numberIn(a, args[++i], speak::speedRange, problem);
      if (!v) return usage(problem);
      speed = *v;
    } else if (a == "--lexicon" && hasValue) {
      lexicon = args[++i];
    } else if (a == "--text" && hasValue) {
      text = args[++i];
    } else if (a == "--phonemes" && hasValue) {
      phonemes = args[++i];
    } else if (!out && !speak::looksLikeOption(a)) {
      out = a;
    } else {
      return usage(speak::argumentProblem(
          a, {"--variant", "--voice", "--models", "--speed", "--lexicon", "--text", "--phonemes"}, out));
    }
  }
  if (text && phonemes) return usage("give --text or --phonemes, not both");
  if (!text && !phonemes) return usage("missing --text TEXT or --phonemes PHONEMES");
  if (!out || out->empty()) return usage("missing the output file <out.wav>");
  if (lexicon && variant != sonavek::KokoroAneVariant::mandarin) {
    return usage("--lexicon belongs to the mandarin variant only");
  }
  if (const auto problem = speak::textProblem(text ? *text : *phonemes, text ? "--text" : "--phonemes")) {
    return usage(*problem);
  }
  speak::OutputFile output(*out);
  // The variant's set, and for English text its front end, are fetched
  // first, on their own, so that a set that cannot be fetched is said as
  // such; the voice then finds them in place. Japanese text is refused by
  // the voice before it needs any model.
  const auto root = models ? *models
                           : sonavek::TtsCacheDirectory::ensure() /
                                 std::string(sonavek::KokoroAneResourceDownloader::modelsSubdirectory);
  const std::string variantName(sonavek::rawValue(variant));
  if (!(text && variant == sonavek::KokoroAneVariant::japanese)) {
    tools::fetchModelSet("kokoro " + variantName, root / sonavek::folderName(sonavek::repo(variant)),
                         [&] { return sonavek::KokoroAneResourceDownloader::ensureModels(variant, models); });
  }
  if (text && variant == sonavek::KokoroAneVariant::english) {
    tools::fetchModelSet("kokoro english front end", root / sonavek::folderName(sonavek::Repo::kokoro),
                         [&] { sonavek::KokoroAneResourceDownloader::ensureG2PAssets(models); });
    // The model for words outside the lexicon is one per process and loads
    // from the cache unless told otherwise: point it at this root's front end.
    sonavek::G2PModel::shared().loadIfNeeded(models);
  }
  sonavek::KokoroAneManager manager(variant, voice, models);
  if (lexicon) manager.setMandarinCustomLexicon(sonavek::MandarinCustomLexicon::load(*lexicon));
  try {
    if (text) {
      // Written chunk by chunk: memory stays flat however long the text.
      speak::WavFileStream wav(output, static_cast<double>(sonavek::KokoroAneConstants::sampleRate),
                               variant != sonavek::KokoroAneVariant::japanese);
      const int rate = manager.synthesizeStreaming(*text, [&](std::span<const float> piece) { wav.append(piece); },
                                                   std::nullopt, speed);
      wav.finish();
      std::printf("%.2f s\n", static_cast<double>(wav.sampleCount()) / static_cast<double>(rate));
      return 0;
    }
    // Phonemes are one chain run, which the voice bounds itself.
    const auto result = manager.synthesizeFromPhonemesDetailed(*phonemes, std::nullopt, speed);
    const auto wav = manager.wavData(result);
    speak::writeWhole(output, wav.data(), wav.size());
    std::printf("%.2f s\n", result.durationSeconds());
    return 0;
  } catch (const std::exception& e) {
    const auto* kokoroError = dynamic_cast<const sonavek::KokoroAneError*>(&e);
    if (text && variant == sonavek::KokoroAneVariant::japanese && kokoroError &&
        kokoroError->kind() == sonavek::KokoroAneError::Kind::inputProcessingFailed) {
      // The voice's own words, then what to do in this tool's terms.
      std::fprintf(stderr, "speak: %s\n", platform::messageOf(e).c_str());
      std::fprintf(stderr, "speak: the japanese variant speaks phonemes only: give its IPA with --phonemes\n");
      return 1;
    }
    // Voice packs are fetched one by one, so a name missing here may still be
    // on the hub; when fetching it failed, say which voices are here.
    const auto repo = manager.store()->repoDirectory();
    if (!voice || !repo) throw;
    const auto folder = sonavek::useVoicesSubdir(variant) ? *repo / "voices" : *repo;
    const auto known = voicesIn(folder, ".bin");
    if (std::find(known.begin(), known.end(), *voice) != known.end()) throw;
    std::fprintf(stderr, "speak: voice \"%s\" is not in %s (voices there: %s), and fetching it failed: %s\n",
                 voice->c_str(), folder.c_str(), known.empty() ? "none" : speak::joinedNames(known).c_str(),
                 platform::messageOf(e).c_str());
    return 1;
  }
}

int runPocketTts(const std::vector<std::string>& args) {
  auto language = sonavek::PocketTtsLanguage::english;
  auto placement = sonavek::PocketTtsModelPlacement::gpu;
  std::optional<std::filesystem::path> cache, clone;
  std::optional<std::string> voice, text, out;
  std::optional<std::uint64_t> seed;
  bool printFrames = false;
  std::string problem;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--language" && hasValue) {
      const auto l = sonavek::pocketTtsLanguage(args[++i]);
      if (!l) {
        std::vector<std::string> known;
        for (const auto k : sonavek::allPocketTtsLanguages) known.emplace_back(sonavek::rawValue(k));
        return usage("unknown language \"" + args[i] + "\" (known: " + speak::joinedNames(known) + ")");
      }
      language = *l;
    } else if (a == "--placement" && hasValue) {
      const auto p = sonavek::pocketTtsModelPlacement(args[++i]);
      if (!p) return usage("unknown placement \"" + args[i] + "\" (known: gpu, ane, ane-state)");
      placement = *p;
    } else if (a == "--cache" && hasValue) {
      cache = args[++i];
    } else if (a == "--voice" && hasValue) {
      voice = args[++i];
    } else if (a == "--clone" && hasValue) {
      clone = args[++i];
    } else if (a == "--seed" && hasValue) {
      seed = speak::wholeNumberIn(a, args[++i], 0, UINT64_MAX, problem);
      if (!seed) return usage(problem);
    } else if (a == "--frames") {
      printFrames = true;
    } else if (a == "--text" && hasValue) {
      text = args[++i];
    } else if (!out && !speak::looksLikeOption(a)) {
      out = a;
    } else {
      return usage(speak::argumentProblem(
          a, {"--language", "--placement", "--cache", "--voice", "--clone", "--seed", "--text"}, out));
    }
  }
  if (!text) return usage("missing --text TEXT");
  if (!out || out->empty()) return usage("missing the output file <out.wav>");
  if (voice && clone) return usage("give --voice or --clone, not both");
  if (const auto problem = speak::textProblem(*text, "--text")) return usage(*problem);
  speak::OutputFile output(*out);
  sonavek::PocketTtsManager manager(voice.value_or(std::string(sonavek::PocketTtsConstants::defaultVoice)), language,
                                    cache, sonavek::PocketTtsPrecision::fp16, placement);
  // The language pack comes first, on its own, so that a pack that cannot
  // be fetched is said as such; loading then finds it in place.
  const auto root = tools::fetchModelSet(
      "pocket-tts " + std::string(sonavek::rawValue(language)),
      sonavek::PocketTtsResourceDownloader::repositoryFolder(cache) / sonavek::repoSubdirectory(language), [&] {
        return sonavek::PocketTtsResourceDownloader::ensureModels(language, cache, sonavek::PocketTtsPrecision::fp16,
                                                                  placement);
      });
  manager.initialize();
  if (voice) {
    // A language pack comes whole from the hub, its voices with it: a name
    // it lacks is no voice of the language.
    const auto known = voicesIn(root / std::string(sonavek::ModelNames::PocketTTS::constantsBinDir), ".safetensors");
    if (!known.empty() && std::find(known.begin(), known.end(), *voice) == known.end()) {
      return usage("unknown voice \"" + *voice + "\" (the " + std::string(sonavek::rawValue(language)) +
                   " pack has: " + speak::joinedNames(known) + ")");
    }
  }
  std::optional<sonavek::PocketTtsVoiceData> cloned;
  if (clone) cloned = manager.cloneVoice(*clone);
  if (printFrames || seed || cloned) {
    // Frames are printed as the stream hands them over, while later ones are
    // still being made.
    auto session = cloned ? manager.makeSession(*cloned, sonavek::PocketTtsConstants::temperature, seed)
                          : manager.makeSession(std::nullopt, sonavek::PocketTtsConstants::temperature, seed);
    auto frames = session->frames();
    session->enqueue(*text);
    session->finish();
    // Each frame goes to the file as it comes: memory stays flat.
    speak::WavFileStream wav(output, sonavek::PocketTtsConstants::audioSampleRate, true);
    while (auto frame = frames.next()) {
      if (printFrames) {
        std::printf("frame %d/%d %d\n", frame->chunkIndex, frame->chunkCount, frame->frameIndex);
        std::fflush(stdout);
      }
      wav.append(frame->samples);
    }
    wav.finish();
    std::printf("%.2f s\n", static_cast<double>(wav.sampleCount()) / sonavek::PocketTtsConstants::audioSampleRate);
    return 0;
  }
  // The whole text, as the batch call makes it (de-essed, normalised to its
  // peak), but frame by frame: the filters carry their state across frames
  // and the file stream keeps the samples on disk until the peak is known,
  // so memory stays flat however long the text.
  auto frames = manager.synthesizeStreaming(*text);
  sonavek::AudioPostProcessor::PostProcessingStream deEsser(
      static_cast<float>(sonavek::PocketTtsConstants::audioSampleRate), sonavek::PocketTtsConstants::deEssAmountDb, false);
  speak::WavFileStream wav(output, sonavek::PocketTtsConstants::audioSampleRate, true);
  std::vector<float> filtered;
  while (auto frame = frames.next()) {
    filtered.clear();
    deEsser.push(frame->samples, filtered);
    wav.append(filtered);
  }
  filtered.clear();
  deEsser.finish(filtered);
  wav.append(filtered);
  wav.finish();
  std::printf("%.2f s\n", static_cast<double>(wav.sampleCount()) / sonavek::PocketTtsConstants::audioSampleRate);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader of the output that goes away makes writing fail (EPIPE), which
  // ends the program through its error path, removing what it wrote.
  std::signal(SIGPIPE, SIG_IGN);
  platform::files::temporary::removeAllOnEndingSignals();
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (tools::asksForHelp(args)) return tools::printHelp(kUsage);
  if (args.empty()) return usage();
  if (speak::looksLikeOption(args[0])) return usage("unknown option " + args[0]);
  try {
    if (args[0] == "kokoro") return runKokoro({args.begin() + 1, args.end()});
    if (args[0] == "pocket-tts") return runPocketTts({args.begin() + 1, args.end()});
    if (args[0] == "styletts2") return runStyleTTS2({args.begin() + 1, args.end()});
    if (args[0] == "supertonic3") return runSupertonic3({args.begin() + 1, args.end()});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "speak: %s\n", platform::messageOf(e).c_str());
    return 1;
  }
  return usage("unknown voice engine \"" + args[0] + "\" (known: kokoro, pocket-tts, styletts2, supertonic3)");
}
