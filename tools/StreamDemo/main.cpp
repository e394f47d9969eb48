// stream-demo [--models <folder>] <file.wav>
//
// Streams a WAV file through the sliding-window recogniser in 0.1 s buffers,
// as live capture would deliver it, and prints each update as
// "[<audio seconds>] confirmed|volatile: <text>" and then
// "final: <transcript>". Without --models the v3 model set is taken from
// the model cache (and downloaded when missing).

#include "Sonavek/ASR/Parakeet/AsrModels.hpp"
#include "Sonavek/ASR/Parakeet/ParakeetVocabulary.hpp"
#include "Sonavek/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/Core/NumberText.hpp"
#include "Platform/ML/Model.hpp"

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
  std::fprintf(stderr, "usage: stream-demo [--models <folder>] <file.wav>\n");
  return 2;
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
