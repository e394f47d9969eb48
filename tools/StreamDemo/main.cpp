// stream-demo [--models <folder>] [--vocabulary <terms file>] <file.wav>
// stream-demo spot <ctc model folder> <vocabulary file> <file.wav>
// stream-demo eou [--chunk 160ms|320ms|1280ms] [--debounce <ms>] [--models <folder>] <file.wav>
// stream-demo vad [--models <folder>] <file.wav>
// stream-demo unified <70_13_13|70_7_7|70_2_2|70_7_1> [--models <folder>] <file.wav>
// stream-demo unified-batch [--models <folder>] <file.wav>
// stream-demo nemotron-multilingual <variant folder> [--language <code>] <file.wav>
// stream-demo nemotron <2240|1120|560> [--models <folder>] <file.wav>   (NemotronDemo.cpp)
// stream-demo --variant <variant> <file.wav>   (VariantDemo.cpp)
//
// Streams a WAV file through the sliding-window recogniser in 0.1 s buffers,
// as live capture would deliver it, and prints each update as
// "[<audio seconds>] confirmed|volatile: <text>" and then
// "final: <transcript>". Without --models the v3 model set is taken from
// the model cache (and downloaded when missing). --vocabulary switches on
// vocabulary boosting with a vocabulary file (JSON or one term a line) and
// the 110M CTC set of the model cache (downloaded when missing): confirmed
// windows are rescored towards the terms.
//
// `spot` computes the CTC log-probabilities of the whole file with the CTC
// model set of the folder, prints every vocabulary term found (term, score,
// frames, times) and the greedy and beam decodings of the log-probabilities.
//
// With "eou" the file goes through the end-of-utterance recogniser in 20 ms
// buffers; each partial transcript, end of utterance and commit-layer update
// is printed with the audio time fed so far ("[1.28] partial: one two",
// "[3.04] end of utterance: one two", "[3.04] committed: one two | ghost: ").
// Without --models the chunk size's set comes from the model cache.
//
// The `vad` form runs the voice activity detector over the file: first the
// speech segments of the whole recording ("segment <n>: <start>-<end> s"),
// then the file streamed in 4096-sample chunks with each speech start and
// end printed as it is detected ("[<seconds>] speechStart|speechEnd").
// --models names a folder holding the detector's compiled model.
//
// `unified` streams the file through the Parakeet Unified streaming
// recogniser of the window geometry in 20 ms buffers, printing each partial
// transcript with the audio time fed so far, then the final transcript and
// the word timings. `unified-batch` transcribes the whole file with the
// offline recogniser (15 s windows) and prints the text. --models names the
// Unified model folder; without it the model cache is used.

#include "Sonavek/ASR/CTC/CtcDecoding.hpp"
#include "Sonavek/ASR/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Sonavek/ASR/CustomVocabulary/Tokenization/CtcTokenizer.hpp"
#include "Sonavek/ASR/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Sonavek/ASR/CustomVocabulary/WordSpotting/CtcModels.hpp"
#include "Sonavek/ASR/Parakeet/AsrModels.hpp"
#include "Sonavek/ASR/Parakeet/ParakeetVocabulary.hpp"
#include "Sonavek/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Sonavek/Shared/Audio/AudioConverter.hpp"
#include "Sonavek/Streaming/PunctuationCommitLayer.hpp"
#include "Sonavek/Streaming/StreamingEouAsrManager.hpp"
#include "Sonavek/Shared/Catalogue/ModelNames.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/Unified/StreamingUnifiedAsrManager.hpp"
#include "Sonavek/Unified/UnifiedAsrManager.hpp"
#include "Sonavek/VAD/VadManager.hpp"

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/Core/NumberText.hpp"
#include "Platform/ML/Model.hpp"
#include "tools/StreamDemo/StreamDemoShared.hpp"
#include "tools/ToolUsage.hpp"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <span>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view kUsage =
    "usage: stream-demo [--models <folder>] [--vocabulary <terms file>] <file.wav>\n"
    "       stream-demo spot <ctc model folder> <vocabulary file> <file.wav>\n"
    "       stream-demo eou [--chunk 160ms|320ms|1280ms] [--debounce <ms>] [--models <folder>] <file.wav>\n"
    "       stream-demo vad [--models <folder>] <file.wav>\n"
    "       stream-demo unified <70_13_13|70_7_7|70_2_2|70_7_1> [--models <folder>] <file.wav>\n"
    "       stream-demo unified-batch [--models <folder>] <file.wav>\n"
    "       stream-demo nemotron <2240|1120|560> [--models <folder>] <file.wav>\n"
    "       stream-demo nemotron-multilingual <variant folder> [--language <code>] <file.wav>\n"
    "       stream-demo --variant <variant> <file.wav>\n";

int usage(const std::string& problem = {}) { return streamdemo::usageError(kUsage, problem); }

/// Segments of the whole file, then its speech events chunk by chunk.
int runVad(const std::optional<std::filesystem::path>& models, const std::filesystem::path& wav) {
  std::unique_ptr<sonavek::VadManager> vad;
  if (models) {
    vad = std::make_unique<sonavek::VadManager>(
        sonavek::VadConfig(), platform::ml::Model::load(*models / std::string(sonavek::ModelNames::VAD::sileroVadFile)));
  } else {
    streamdemo::loadThroughCache(
        "vad", sonavek::VadManager::getDefaultBaseDirectory() / "Models" / sonavek::folderName(sonavek::Repo::vad),
        [&] { vad = std::make_unique<sonavek::VadManager>(); });
  }
  const auto samples = sonavek::AudioConverter().resampleAudioFile(wav);
  const auto segments = vad->segmentSpeech(std::span<const float>(samples));
  for (size_t i = 0; i < segments.size(); ++i) {
    std::printf("segment %zu: %s-%s s\n", i + 1, platform::numtext::fixed(segments[i].startTime, 3).c_str(),
                platform::numtext::fixed(segments[i].endTime, 3).c_str());
  }
  std::fflush(stdout);
  auto state = sonavek::VadManager::makeStreamState();
  const std::span<const float> all(samples);
  for (size_t at = 0; at < all.size(); at += sonavek::VadManager::chunkSize) {
    const size_t n = std::min<size_t>(sonavek::VadManager::chunkSize, all.size() - at);
    const auto result = vad->processStreamingChunk(all.subspan(at, n), state, sonavek::VadSegmentationConfig(), true, 3);
    state = result.state;
    if (result.event) {
      std::printf("[%s] %s\n", platform::numtext::fixed(result.event->time.value_or(0.0), 3).c_str(),
                  sonavek::name(result.event->kind).c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}

/// Spots the vocabulary's terms in the file and decodes its CTC frames.
int spot(const std::filesystem::path& folder, const std::filesystem::path& vocabularyFile,
         const std::filesystem::path& wav) {
  using namespace sonavek;
  const auto models = CtcModels::loadDirect(folder);
  const auto tokenizer = CtcTokenizer::load(folder);
  auto vocabulary = CustomVocabularyContext::loadVocabularyFile(vocabularyFile);
  // In place: a second list of terms would double the memory of a large file.
  for (auto& t : vocabulary.terms) {
    t = CustomVocabularyTerm(t.text(), t.weight(), t.aliases(), std::nullopt, tokenizer->encode(t.text()),
                             t.minSimilarity());
  }
  const int blankId = static_cast<int>(models.vocabulary.size());
  CtcVocabulary pieces;
  for (const auto& [id, piece] : models.vocabulary) {
    if (id >= 0 && id <= INT32_MAX) pieces[static_cast<int>(id)] = piece;
  }
  const CtcKeywordSpotter spotter(models, blankId);
  const auto samples = AudioConverter().resampleAudioFile(wav);
  const auto result = spotter.spotKeywordsWithLogProbs(samples, vocabulary);
  std::printf("frames: %d of %s s\n", result.totalFrames, platform::numtext::fixed(result.frameDuration, 4).c_str());
  for (const auto& d : result.detections) {
    std::printf("detection: %s score %s frames %d-%d time %s-%s s\n", d.term.text().c_str(),
                platform::numtext::fixed(d.score, 2).c_str(), d.startFrame, d.endFrame,
                platform::numtext::fixed(d.startTime, 2).c_str(), platform::numtext::fixed(d.endTime, 2).c_str());
  }
  std::printf("greedy: %s\n", ctcGreedyDecode(result.logProbs, pieces, blankId).c_str());
  std::printf("beam: %s\n", ctcBeamSearch(result.logProbs, pieces, nullptr, 8, 0.0f, 0.0f, blankId, 8).c_str());
  return 0;
}

int runEou(int argc, char** argv) {
  using sonavek::StreamingChunkSize;
  StreamingChunkSize size = StreamingChunkSize::ms160;
  int debounceMs = 1280;
  std::optional<std::filesystem::path> models;
  std::optional<std::filesystem::path> wav;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--chunk" && i + 1 < argc) {
      const std::string name = argv[++i];
      if (name == "160ms") size = StreamingChunkSize::ms160;
      else if (name == "320ms") size = StreamingChunkSize::ms320;
      else if (name == "1280ms") size = StreamingChunkSize::ms1280;
      else return usage(streamdemo::unknownValue("--chunk", name, "160ms, 320ms, 1280ms"));
    } else if (arg == "--debounce" && i + 1 < argc) {
      const std::string value = argv[++i];
      const auto ms = platform::numtext::parseInteger(value);
      if (!ms || *ms < 0 || *ms > 600000) {
        return usage("--debounce takes whole milliseconds from 0 to 600000, not \"" + value + "\"");
      }
      debounceMs = static_cast<int>(*ms);
    } else if (arg == "--models" && i + 1 < argc) {
      models = argv[++i];
    } else if (!wav && (arg.empty() || arg[0] != '-')) {
      wav = arg;
    } else {
      return usage(streamdemo::argumentProblem(arg, {"--chunk", "--debounce", "--models"}, wav));
    }
  }
  if (!wav) return usage("no audio file given");
  try {
    sonavek::StreamingEouAsrManager manager({}, size, debounceMs, false);
    if (models) {
      manager.loadModelsFrom(*models);
    } else {
      const auto variant = streamdemo::variantWhere(
          [&](sonavek::StreamingModelVariant v) { return sonavek::StreamingModelVariants::eouChunkSize(v) == size; });
      streamdemo::loadThroughCache(variant, [&] { manager.loadModels(); });
    }
    platform::audio::AudioFileReader reader(*wav);
    const double rate = reader.processingFormat().sampleRate;
    double fedSeconds = 0;
    const auto stamp = [&] { return "[" + platform::numtext::fixed(fedSeconds, 2) + "] "; };
    sonavek::PunctuationCommitLayer commits(1.0, {U'.', U'?', U'!'}, false);
    commits.setUpdateCallback([&](const sonavek::CommitLayerUpdate& u) {
      std::printf("%scommitted: %s | ghost: %s\n", stamp().c_str(), u.committedText.c_str(), u.ghostText.c_str());
    });
    // The commit layer gets the text after what it has committed.
    size_t consumed = 0;
    manager.setPartialCallback([&](const std::string& text) {
      std::printf("%spartial: %s\n", stamp().c_str(), text.c_str());
      // A blank between committed text and the rest only when the committed
      // text does not end with one (after a mark it does).
      const std::string committed = commits.committedText();
      if (!committed.empty() && committed.back() == ' ') {
        while (consumed < text.size() && text[consumed] == ' ') ++consumed;
      }
      if (text.size() < consumed) return;
      const std::string rest = text.substr(consumed);
      const auto u = commits.processPartialText(rest);
      if (u.lastCommitReason) consumed += rest.size() - u.ghostText.size();
    });
    manager.setEouCallback([&](const std::string& text) {
      std::printf("%send of utterance: %s\n", stamp().c_str(), text.c_str());
      commits.processEOU();
      consumed = text.size();
    });
    const auto twentieth = static_cast<uint32_t>(std::max(1.0, rate / 50.0));
    while (true) {
      platform::audio::PCMBuffer buffer(reader.processingFormat(), twentieth);
      reader.read(buffer);
      if (buffer.frameLength() == 0) break;
      fedSeconds += buffer.frameLength() / rate;
      manager.process(buffer);
    }
    const std::string text = manager.finish();
    std::printf("final: %s\n", text.c_str());
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& e) {
    return streamdemo::failure(e);
  }
}

/// `unified <geometry>` and `unified-batch`.
int runUnified(int argc, char** argv) {
  const bool batch = std::string(argv[1]) == "unified-batch";
  std::optional<sonavek::UnifiedConfig> config;
  int i = 2;
  if (batch) {
    config = sonavek::UnifiedConfig{70, 13, 13, 16000, 1280, 128, 2, 640, 1024, 10};
  } else if (argc > 2) {
    std::string known;
    for (const auto& [chunk, right] : std::vector<std::pair<int64_t, int64_t>>{{13, 13}, {7, 7}, {2, 2}, {7, 1}}) {
      const sonavek::UnifiedConfig c{70, chunk, right, 16000, 1280, 128, 2, 640, 1024, 10};
      if (c.contextSuffix() == argv[2]) config = c;
      known += (known.empty() ? "" : ", ") + c.contextSuffix();
    }
    if (!config) return usage(streamdemo::unknownValue("unified geometry", argv[2], known));
    i = 3;
  } else {
    return usage("unified needs a geometry");
  }
  std::optional<std::filesystem::path> models, wav;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--models" && i + 1 < argc) models = argv[++i];
    else if (!wav && (arg.empty() || arg[0] != '-')) wav = arg;
    else return usage(streamdemo::argumentProblem(arg, {"--models"}, wav));
  }
  if (!wav) return usage("no audio file given");
  try {
    if (batch) {
      sonavek::UnifiedAsrManager manager(std::nullopt, *config, sonavek::UnifiedEncoderPrecision::int8);
      if (models) {
        manager.loadModelsFrom(*models);
      } else {
        streamdemo::loadThroughCache(sonavek::StreamingModelVariant::parakeetUnifiedOffline15s,
                                     [&] { manager.loadModels(); });
      }
      std::printf("final: %s\n", manager.transcribe(sonavek::AudioConverter().resampleAudioFile(*wav)).c_str());
      return 0;
    }
    sonavek::StreamingUnifiedAsrManager manager(std::nullopt, *config, sonavek::UnifiedEncoderPrecision::int8);
    if (models) {
      manager.loadModelsFrom(*models);
    } else {
      const auto variant = streamdemo::variantWhere([&](sonavek::StreamingModelVariant v) {
        const auto geometry = sonavek::StreamingModelVariants::unifiedConfig(v);
        return geometry && geometry->contextSuffix() == config->contextSuffix();
      });
      streamdemo::loadThroughCache(variant, [&] { manager.loadModels(); });
    }
    std::printf("%s\n", manager.displayName().c_str());
    platform::audio::AudioFileReader reader(*wav);
    const double rate = reader.processingFormat().sampleRate;
    double fedSeconds = 0;
    manager.setPartialTranscriptCallback([&](const std::string& text) {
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
    std::printf("final: %s\n", manager.finish().c_str());
    for (const auto& w : manager.consumeWordTimings()) {
      std::printf("word: %s %s-%s s\n", w.word.c_str(), platform::numtext::fixed(w.startTime, 2).c_str(),
                  platform::numtext::fixed(w.endTime, 2).c_str());
    }
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& e) {
    return streamdemo::failure(e);
  }
}

/// The v3 set (int8 encoder) straight from a local folder, without the hub.
sonavek::AsrModels localModels(const std::filesystem::path& folder) {
  using sonavek::AsrModels;
  const auto version = sonavek::AsrModelVersion::v3;
  AsrModels set;
  set.preprocessor = platform::ml::Model::load(folder / AsrModels::preprocessorFile(version));
  if (const auto encoder = AsrModels::encoderFile(version, sonavek::ParakeetEncoderPrecision::int8)) {
    set.encoder = platform::ml::Model::load(folder / *encoder);
  }
  set.decoder = platform::ml::Model::load(folder / AsrModels::decoderFile(version));
  set.joint = platform::ml::Model::load(folder / AsrModels::jointFile(version));
  const auto vocabularyFile = folder / AsrModels::vocabularyFile(version);
  const auto vocabulary = sonavek::ParakeetVocabulary::parse(
      platform::files::readRegularText(vocabularyFile, sonavek::ParakeetVocabulary::maxFileBytes));
  if (!vocabulary) throw std::runtime_error("unreadable vocabulary " + vocabularyFile.string());
  set.vocabulary = *vocabulary;
  set.version = version;
  return set;
}

std::string updateLine(const sonavek::SlidingWindowTranscriptionUpdate& u) {
  const double end = u.tokenTimings.empty() ? 0.0 : u.tokenTimings.back().endTime;
  return "[" + platform::numtext::fixed(end, 2) + "] " + (u.isConfirmed ? "confirmed" : "volatile") + ": " + u.text;
}

}  // namespace

int main(int argc, char** argv) {
  if (tools::asksForHelp(argc, argv)) return tools::printHelp(kUsage);
  if (argc > 1 && std::string(argv[1]) == "nemotron-multilingual") return runNemotronMultilingualDemo(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "spot") {
    if (argc != 5) return usage("spot takes a CTC model folder, a vocabulary file and an audio file");
    try {
      return spot(argv[2], argv[3], argv[4]);
    } catch (const std::exception& e) {
      return streamdemo::failure(e);
    }
  }
  if (argc > 1 && std::string(argv[1]) == "eou") return runEou(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "nemotron") return runNemotronDemo(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "--variant") return runVariantDemo(argc, argv);
  if (argc > 1 && (std::string(argv[1]) == "unified" || std::string(argv[1]) == "unified-batch")) {
    return runUnified(argc, argv);
  }
  std::optional<std::filesystem::path> models;
  std::optional<std::filesystem::path> vocabulary;
  std::optional<std::filesystem::path> wav;
  const bool vadMode = argc > 1 && std::string(argv[1]) == "vad";
  for (int i = vadMode ? 2 : 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--models" && i + 1 < argc) {
      models = argv[++i];
    } else if (arg == "--vocabulary" && i + 1 < argc && !vadMode) {
      vocabulary = argv[++i];
    } else if (!wav && (arg.empty() || arg[0] != '-')) {
      wav = arg;
    } else if (vadMode) {
      return usage(streamdemo::argumentProblem(arg, {"--models"}, wav));
    } else {
      return usage(streamdemo::argumentProblem(arg, {"--models", "--vocabulary"}, wav));
    }
  }
  if (argc == 1) return usage();
  if (!wav) return usage("no audio file given");

  try {
    if (vadMode) return runVad(models, *wav);
    sonavek::SlidingWindowAsrManager manager;
    if (models) {
      manager.loadModels(localModels(*models));
    } else {
      streamdemo::loadThroughCache("parakeet v3", sonavek::AsrModels::defaultCacheDirectory(sonavek::AsrModelVersion::v3),
                                   [&] { manager.loadModels(std::optional<std::filesystem::path>{}); });
    }
    if (vocabulary) {
      std::optional<std::pair<sonavek::CustomVocabularyContext, sonavek::CtcModels>> boosting;
      streamdemo::loadThroughCache(
          "110M CTC", sonavek::CtcModels::defaultCacheDirectory(sonavek::CtcModelVariant::ctc110m), [&] {
            boosting = sonavek::CustomVocabularyContext::loadWithCtcTokens(vocabulary->string(),
                                                                           sonavek::CtcModelVariant::ctc110m);
          });
      const auto& [context, ctcModels] = *boosting;
      manager.configureVocabularyBoosting(context, ctcModels);
      std::printf("vocabulary boosting: %zu terms\n", context.terms.size());
    }
    // Opened before anything starts: a file that is not readable audio (empty,
    // cut short, a folder, a FIFO, missing) fails here with its reason.
    platform::audio::AudioFileReader reader(*wav);
    const auto updates = manager.transcriptionUpdates();
    // Updates are printed as they come, while the audio is still streaming.
    std::thread printer([updates] {
      while (auto u = updates.next()) std::printf("%s\n", updateLine(*u).c_str());
      std::fflush(stdout);
    });
    // However the streaming ends (a read error halfway included), the
    // recognition is cancelled, the update stream ended and the printer
    // joined before the error is reported.
    using Updates = sonavek::SlidingWindowAsrManager::Updates;
    struct PrinterJoin {
      sonavek::SlidingWindowAsrManager& manager;
      const Updates& stream;
      std::thread& thread;
      bool finished = false;
      ~PrinterJoin() {
        if (!finished) manager.cancel();
        stream.finish();
        if (thread.joinable()) thread.join();
      }
    } printerJoin{manager, updates, printer};
    manager.startStreaming(sonavek::AudioSource::microphone);
    const auto tenth = static_cast<uint32_t>(reader.processingFormat().sampleRate / 10.0);
    while (true) {
      platform::audio::PCMBuffer buffer(reader.processingFormat(), std::max<uint32_t>(tenth, 1));
      reader.read(buffer);
      if (buffer.frameLength() == 0) break;
      manager.streamAudio(buffer);
    }
    const std::string text = manager.finish();
    printerJoin.finished = true;
    updates.finish();
    printer.join();
    std::printf("final: %s\n", text.c_str());
    return 0;
  } catch (const std::exception& e) {
    return streamdemo::failure(e);
  }
}
