// stream-demo [--models <folder>] <file.wav>
// stream-demo spot <ctc model folder> <vocabulary file> <file.wav>
//
// Streams a WAV file through the sliding-window recogniser in 0.1 s buffers,
// as live capture would deliver it, and prints each update as
// "[<audio seconds>] confirmed|volatile: <text>" and then
// "final: <transcript>". Without --models the v3 model set is taken from
// the model cache (and downloaded when missing).
//
// `spot` computes the CTC log-probabilities of the whole file with the CTC
// model set of the folder, prints every vocabulary term found (term, score,
// frames, times) and the greedy and beam decodings of the log-probabilities.

#include "Sonavek/ASR/CTC/CtcDecoding.hpp"
#include "Sonavek/ASR/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Sonavek/ASR/CustomVocabulary/Tokenization/CtcTokenizer.hpp"
#include "Sonavek/ASR/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Sonavek/ASR/CustomVocabulary/WordSpotting/CtcModels.hpp"
#include "Sonavek/ASR/Parakeet/AsrModels.hpp"
#include "Sonavek/ASR/Parakeet/ParakeetVocabulary.hpp"
#include "Sonavek/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Sonavek/Shared/Audio/AudioConverter.hpp"

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/Core/NumberText.hpp"
#include "Platform/ML/Model.hpp"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: stream-demo [--models <folder>] <file.wav>\n"
               "       stream-demo spot <ctc model folder> <vocabulary file> <file.wav>\n");
  return 2;
}

/// Spots the vocabulary's terms in the file and decodes its CTC frames.
int spot(const std::filesystem::path& folder, const std::filesystem::path& vocabularyFile,
         const std::filesystem::path& wav) {
  using namespace sonavek;
  const auto models = CtcModels::loadDirect(folder);
  const auto tokenizer = CtcTokenizer::load(folder);
  auto vocabulary = CustomVocabularyContext::loadVocabularyFile(vocabularyFile);
  std::vector<CustomVocabularyTerm> terms;
  for (const auto& t : vocabulary.terms) {
    terms.emplace_back(t.text(), t.weight(), t.aliases(), std::nullopt, tokenizer->encode(t.text()), t.minSimilarity());
  }
  vocabulary.terms = std::move(terms);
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
  const auto vocabulary = sonavek::ParakeetVocabulary::parse(platform::files::readText(vocabularyFile));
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
  if (argc >= 2 && std::string(argv[1]) == "spot") {
    if (argc != 5) return usage();
    try {
      return spot(argv[2], argv[3], argv[4]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "stream-demo: %s\n", platform::describeException(e).c_str());
      return 1;
    }
  }
  std::optional<std::filesystem::path> models;
  std::optional<std::filesystem::path> wav;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--models" && i + 1 < argc) {
      models = argv[++i];
    } else if (!arg.empty() && arg[0] == '-') {
      return usage();
    } else if (!wav) {
      wav = arg;
    } else {
      return usage();
    }
  }
  if (!wav) return usage();

  try {
    sonavek::SlidingWindowAsrManager manager;
    if (models) {
      manager.loadModels(localModels(*models));
    } else {
      manager.loadModels(std::optional<std::filesystem::path>{});
    }
    const auto updates = manager.transcriptionUpdates();
    // Updates are printed as they come, while the audio is still streaming.
    std::thread printer([updates] {
      while (auto u = updates.next()) std::printf("%s\n", updateLine(*u).c_str());
      std::fflush(stdout);
    });
    manager.startStreaming(sonavek::AudioSource::microphone);
    platform::audio::AudioFileReader reader(*wav);
    const auto tenth = static_cast<uint32_t>(reader.processingFormat().sampleRate / 10.0);
    while (true) {
      platform::audio::PCMBuffer buffer(reader.processingFormat(), std::max<uint32_t>(tenth, 1));
      reader.read(buffer);
      if (buffer.frameLength() == 0) break;
      manager.streamAudio(buffer);
    }
    std::string text;
    try {
      text = manager.finish();
    } catch (...) {
      updates.finish();
      printer.join();
      throw;
    }
    updates.finish();
    printer.join();
    std::printf("final: %s\n", text.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stream-demo: %s\n", e.what());
    return 1;
  }
}
