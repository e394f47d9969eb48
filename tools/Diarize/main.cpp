// diarize [--engine NAME | --online] --models <folder> [--speakers N]
//         [--min-speakers N] [--max-speakers N] <file.wav>
//         [<speaker>:<start>-<end>...]
//
// Prints one line per speaker segment, "<start> <end> <speaker>" in
// seconds. The models folder holds the repositories' folders as
// `fixture-models` writes them ("speaker-diarization" for the offline and
// online engines, "sortformer" for both Sortformer engines, "ls-eend" for
// LS-EEND); nothing is downloaded. Engines:
//   offline             whole-recording diarization (the default)
//   online              the online diarizer, chunk by chunk (also --online)
//   sortformer          the streaming Sortformer diarizer over the whole file
//   sortformer-offline  the offline Sortformer diarizer (stitched windows)
//   lseend              the LS-EEND streaming diarizer over the whole file
// The speaker counts bound the offline run (--speakers also fixes the
// online diarizer's cluster count); the other engines have a fixed number
// of speaker slots, printed as S1, S2, ... Reference turns, when given, are
// scored: the diarization error rate with a 0.25 s collar, and its parts in
// seconds.
#include "Platform/Core/Error.hpp"
#include "Platform/Core/NumberText.hpp"
#include "Sonavek/Diarizer/Core/DiarizationDER.hpp"
#include "Sonavek/Diarizer/LSEEND/LSEENDDiarizer.hpp"
#include "Sonavek/Diarizer/LSEEND/LSEENDError.hpp"
#include "Sonavek/Diarizer/Offline/OfflineDiarizerManager.hpp"
#include "Sonavek/Diarizer/Online/DiarizerManager.hpp"
#include "Sonavek/Diarizer/Online/DiarizerModels.hpp"
#include "Sonavek/Diarizer/Sortformer/Offline/OfflineSortformerDiarizer.hpp"
#include "Sonavek/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "Sonavek/Shared/Audio/AudioConverter.hpp"
#include "Sonavek/Shared/Catalogue/ModelNames.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/Shared/Download/ModelHub.hpp"
#include "tools/ToolUsage.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace {

enum class Engine { offline, online, sortformer, sortformerOffline, lseend };

struct EngineEntry {
  std::string_view name;
  Engine engine;
  sonavek::Repo repo;  // the repository folder its models live in
};

constexpr std::array<EngineEntry, 5> kEngines = {{
    {"offline", Engine::offline, sonavek::Repo::diarizer},
    {"online", Engine::online, sonavek::Repo::diarizer},
    {"sortformer", Engine::sortformer, sonavek::Repo::sortformer},
    {"sortformer-offline", Engine::sortformerOffline, sonavek::Repo::sortformer},
    {"lseend", Engine::lseend, sonavek::Repo::lseendDihard3},  // the default variant's
}};

std::optional<EngineEntry> engineNamed(std::string_view name) {
  for (const auto& e : kEngines)
    if (e.name == name) return e;
  return std::nullopt;
}

constexpr std::string_view kUsage =
    "usage: diarize [--engine offline|online|sortformer|sortformer-offline|lseend] [--online] "
    "--models <folder> [--speakers N] [--min-speakers N] [--max-speakers N] "
    "<file.wav> [<speaker>:<start>-<end>...]\n";

int usage(const std::string& problem = {}) { return tools::usageError(kUsage, "diarize", problem); }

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

std::vector<sonavek::DERSpeakerSegment> segmentsOf(const sonavek::DiarizationResult& result) {
  std::vector<sonavek::DERSpeakerSegment> out;
  for (const auto& s : result.segments) out.push_back({s.speakerId(), s.startTimeSeconds(), s.endTimeSeconds()});
  return out;
}

// A timeline's segments (slot k as "S<k+1>", as the clustering engines
// number their speakers), in time order.
std::vector<sonavek::DERSpeakerSegment> segmentsOf(const sonavek::DiarizerTimeline& timeline) {
  std::vector<sonavek::DERSpeakerSegment> out;
  for (const auto& [slot, speaker] : timeline.speakers()) {
    const std::string id = "S" + std::to_string(slot + 1);
    for (const auto& list : {speaker->finalizedSegments(), speaker->tentativeSegments()})
      for (const auto& seg : list) out.push_back({id, seg.startTime(), seg.endTime()});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.start, a.end, a.speaker) < std::tie(b.start, b.end, b.speaker);
  });
  return out;
}

void print(const std::vector<sonavek::DERSpeakerSegment>& hypothesis,
           const std::vector<sonavek::DERSpeakerSegment>& reference) {
  for (const auto& s : hypothesis) {
    std::printf("%s %s %s\n", platform::numtext::fixed(s.start, 3).c_str(), platform::numtext::fixed(s.end, 3).c_str(),
                s.speaker.c_str());
  }
  if (reference.empty()) return;
  const auto der = sonavek::DiarizationDER::compute(reference, hypothesis, 0.01, 0.25);
  std::printf("DER %s (miss %s s, false alarm %s s, confusion %s s, reference %s s)\n",
              platform::numtext::fixed(der.der, 4).c_str(), platform::numtext::fixed(der.miss, 2).c_str(),
              platform::numtext::fixed(der.falseAlarm, 2).c_str(), platform::numtext::fixed(der.confusion, 2).c_str(),
              platform::numtext::fixed(der.totalRefSpeech, 2).c_str());
}

struct Counts {
  std::optional<int64_t> speakers, minSpeakers, maxSpeakers;
};

std::vector<sonavek::DERSpeakerSegment> diarize(Engine engine, const std::filesystem::path& root,
                                                const std::filesystem::path& wav, const Counts& counts) {
  switch (engine) {
    case Engine::online: {
      sonavek::DiarizerConfig config;
      if (counts.speakers) config.numClusters = *counts.speakers;
      sonavek::DiarizerManager manager(config);
      manager.initialize(sonavek::DiarizerModels::load(root / sonavek::folderName(sonavek::Repo::diarizer)));
      const auto samples = sonavek::AudioConverter().resampleAudioFile(wav);
      return segmentsOf(manager.performCompleteDiarization(samples));
    }
    case Engine::offline: {
      auto config = sonavek::OfflineDiarizerConfig();
      if (counts.speakers) {
        config = config.withSpeakers(*counts.speakers);
      } else if (counts.minSpeakers || counts.maxSpeakers) {
        config = config.withSpeakers(counts.minSpeakers, counts.maxSpeakers);
      }
      sonavek::OfflineDiarizerManager manager(config);
      manager.prepareModels(root);
      return segmentsOf(manager.process(wav));
    }
    case Engine::sortformer: {
      sonavek::SortformerDiarizer diarizer;
      diarizer.initialize(sonavek::SortformerModels::loadFromHuggingFace(diarizer.config(), root));
      return segmentsOf(*diarizer.processComplete(wav, std::nullopt, true, {}));
    }
    case Engine::sortformerOffline: {
      sonavek::OfflineSortformerDiarizer diarizer;
      diarizer.initialize(sonavek::OfflineSortformerModels::loadFromHuggingFace(diarizer.config(), root,
                                                                               platform::ml::ComputeUnits::cpuOnly));
      return segmentsOf(*diarizer.processComplete(wav));
    }
    case Engine::lseend: {
      sonavek::LSEENDDiarizer diarizer;
      diarizer.initialize(sonavek::ModelNames::LSEEND::defaultVariant, sonavek::ModelNames::LSEEND::defaultStep, root);
      return segmentsOf(*diarizer.processComplete(wav, std::nullopt, true, {}));
    }
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (tools::asksForHelp(args)) return tools::printHelp(kUsage);
  std::optional<EngineEntry> engine;
  std::optional<std::string> models;
  Counts counts;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "--online" || a == "--engine") {
      const auto name = a == "--online" ? std::optional<std::string>("online") : value();
      if (!name) return usage("--engine needs a name");
      const auto chosen = engineNamed(*name);
      if (!chosen) return usage("unknown engine " + *name);
      if (engine && engine->engine != chosen->engine) {
        return usage("engine " + std::string(engine->name) + " and " + *name + " both asked for");
      }
      engine = chosen;
    } else if (a == "--models") {
      models = value();
      if (!models) return usage("--models needs a folder");
    } else if (a == "--speakers" || a == "--min-speakers" || a == "--max-speakers") {
      const auto text = value();
      const auto n = text ? count(*text) : std::nullopt;
      if (!n) return usage(a + " needs a count of at least 1");
      (a == "--speakers" ? counts.speakers : a == "--min-speakers" ? counts.minSpeakers : counts.maxSpeakers) = n;
    } else if (a.rfind("--", 0) == 0) {
      return usage("unknown option " + a);
    } else {
      positional.push_back(a);
    }
  }
  // Bounds that leave no count the clustering could choose.
  if (counts.minSpeakers && counts.maxSpeakers && *counts.minSpeakers > *counts.maxSpeakers) {
    return usage("--min-speakers " + std::to_string(*counts.minSpeakers) + " is more than --max-speakers " +
                 std::to_string(*counts.maxSpeakers));
  }
  // A count outside the bounds given with it: neither could be honoured.
  if (counts.speakers && counts.minSpeakers && *counts.speakers < *counts.minSpeakers) {
    return usage("--speakers " + std::to_string(*counts.speakers) + " is less than --min-speakers " +
                 std::to_string(*counts.minSpeakers));
  }
  if (counts.speakers && counts.maxSpeakers && *counts.speakers > *counts.maxSpeakers) {
    return usage("--speakers " + std::to_string(*counts.speakers) + " is more than --max-speakers " +
                 std::to_string(*counts.maxSpeakers));
  }
  if (!models || positional.empty()) return usage();
  if (!engine) engine = engineNamed("offline");
  if ((counts.speakers || counts.minSpeakers || counts.maxSpeakers) && engine->engine != Engine::offline &&
      engine->engine != Engine::online) {
    return usage("the " + std::string(engine->name) +
                 " engine has a fixed number of speaker slots; speaker counts apply to the offline and online engines");
  }
  std::vector<sonavek::DERSpeakerSegment> reference;
  for (size_t i = 1; i < positional.size(); ++i) {
    const auto t = turn(positional[i]);
    if (!t) return usage("not a turn: " + positional[i] + " (<speaker>:<start>-<end>, in seconds)");
    reference.push_back(*t);
  }

  // A demonstration on local models: nothing is fetched, so a missing
  // repository folder is said as such rather than as a refused download.
  const std::filesystem::path root(*models);
  const auto repoFolder = root / sonavek::folderName(engine->repo);
  std::error_code ec;
  if (!std::filesystem::is_directory(repoFolder, ec)) {
    std::fprintf(stderr, "diarize: no models for the %s engine: %s is not a folder (nothing is downloaded)\n",
                 std::string(engine->name).c_str(), repoFolder.string().c_str());
    return 1;
  }
  try {
    sonavek::ModelHub::setOfflineMode(true);
    print(diarize(engine->engine, root, positional[0], counts), reference);
  } catch (const sonavek::LSEENDError& e) {
    // Its message is the case's generic text; the detail says what failed.
    const std::string detail = e.detail().empty() ? "" : ": " + e.detail();
    std::fprintf(stderr, "diarize: %s%s\n", platform::messageOf(e).c_str(), detail.c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "diarize: %s\n", platform::messageOf(e).c_str());
    return 1;
  }
  return 0;
}
