// diarize [--online] --models <folder> [--speakers N] [--min-speakers N]
//         [--max-speakers N] <file.wav> [<speaker>:<start>-<end>...]
//
// Prints one line per speaker segment, "<start> <end> <speaker>" in
// seconds. The models folder holds the diarizer repository's folder
// ("speaker-diarization", as `fixture-models speakers` writes it); nothing
// is downloaded. Offline (whole-recording) diarization is the default;
// --online runs the online diarizer chunk by chunk instead. The speaker
// counts bound the offline run (--speakers also fixes the online diarizer's
// cluster count). Reference turns, when given, are scored: the diarization
// error rate with a 0.25 s collar, and its parts in seconds.
#include "Platform/Core/Error.hpp"
#include "Platform/Core/NumberText.hpp"
#include "Sonavek/Diarizer/Core/DiarizationDER.hpp"
#include "Sonavek/Diarizer/Offline/OfflineDiarizerManager.hpp"
#include "Sonavek/Diarizer/Online/DiarizerManager.hpp"
#include "Sonavek/Diarizer/Online/DiarizerModels.hpp"
#include "Sonavek/Shared/Audio/AudioConverter.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/Shared/Download/ModelHub.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: diarize [--online] --models <folder> [--speakers N] [--min-speakers N] [--max-speakers N] "
               "<file.wav> [<speaker>:<start>-<end>...]\n");
  return 2;
}

std::optional<int64_t> count(const std::string& text) {
  const auto v = platform::numtext::parseInteger(text);
  if (!v || *v < 1) return std::nullopt;
  return v;
}

// "<label>:<start>-<end>", times in seconds.
std::optional<sonavek::DERSpeakerSegment> turn(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  const auto dash = text.find('-', colon + 1);
  if (dash == std::string::npos) return std::nullopt;
  const auto start = platform::numtext::parseFloat(text.substr(colon + 1, dash - colon - 1));
  const auto end = platform::numtext::parseFloat(text.substr(dash + 1));
  if (!start || !end || !(*start >= 0) || !(*end > *start)) return std::nullopt;
  return sonavek::DERSpeakerSegment{text.substr(0, colon), *start, *end};
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  bool online = false;
  std::optional<std::string> models;
  std::optional<int64_t> speakers, minSpeakers, maxSpeakers;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "--online") {
      online = true;
    } else if (a == "--models") {
      models = value();
      if (!models) return usage();
    } else if (a == "--speakers" || a == "--min-speakers" || a == "--max-speakers") {
      const auto text = value();
      const auto n = text ? count(*text) : std::nullopt;
      if (!n) {
        std::fprintf(stderr, "diarize: %s needs a count of at least 1\n", a.c_str());
        return 2;
      }
      (a == "--speakers" ? speakers : a == "--min-speakers" ? minSpeakers : maxSpeakers) = n;
    } else if (a.rfind("--", 0) == 0) {
      std::fprintf(stderr, "diarize: unknown option %s\n", a.c_str());
      return usage();
    } else {
      positional.push_back(a);
    }
  }
  if (!models || positional.empty()) return usage();
  std::vector<sonavek::DERSpeakerSegment> reference;
  for (size_t i = 1; i < positional.size(); ++i) {
    const auto t = turn(positional[i]);
    if (!t) {
      std::fprintf(stderr, "diarize: not a turn: %s (<speaker>:<start>-<end>, in seconds)\n", positional[i].c_str());
      return 2;
    }
    reference.push_back(*t);
  }

  try {
    // A demonstration on local models: nothing is fetched.
    sonavek::ModelHub::setOfflineMode(true);
    const std::filesystem::path root(*models);
    sonavek::DiarizationResult result;
    if (online) {
      sonavek::DiarizerConfig config;
      if (speakers) config.numClusters = *speakers;
      sonavek::DiarizerManager manager(config);
      manager.initialize(sonavek::DiarizerModels::load(root / sonavek::folderName(sonavek::Repo::diarizer)));
      const auto samples = sonavek::AudioConverter().resampleAudioFile(positional[0]);
      result = manager.performCompleteDiarization(samples);
    } else {
      auto config = sonavek::OfflineDiarizerConfig();
      if (speakers) {
        config = config.withSpeakers(*speakers);
      } else if (minSpeakers || maxSpeakers) {
        config = config.withSpeakers(minSpeakers, maxSpeakers);
      }
      sonavek::OfflineDiarizerManager manager(config);
      manager.prepareModels(root);
      result = manager.process(std::filesystem::path(positional[0]));
    }
    std::vector<sonavek::DERSpeakerSegment> hypothesis;
    for (const auto& s : result.segments) {
      std::printf("%s %s %s\n", platform::numtext::fixed(s.startTimeSeconds(), 3).c_str(),
                  platform::numtext::fixed(s.endTimeSeconds(), 3).c_str(), s.speakerId().c_str());
      hypothesis.push_back({s.speakerId(), s.startTimeSeconds(), s.endTimeSeconds()});
    }
    if (!reference.empty()) {
      const auto der = sonavek::DiarizationDER::compute(reference, hypothesis, 0.01, 0.25);
      std::printf("DER %s (miss %s s, false alarm %s s, confusion %s s, reference %s s)\n",
                  platform::numtext::fixed(der.der, 4).c_str(), platform::numtext::fixed(der.miss, 2).c_str(),
                  platform::numtext::fixed(der.falseAlarm, 2).c_str(), platform::numtext::fixed(der.confusion, 2).c_str(),
                  platform::numtext::fixed(der.totalRefSpeech, 2).c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "diarize: %s\n", platform::describeException(e).c_str());
    return 1;
  }
  return 0;
}
