// Whole-recording diarization of a rendered four-speaker recording through
// the file entry, on the speaker fixture set.
//
// For each length (default 1 and 10 minutes) a child renders the recording
// to a WAV file (turns of 2-8 s, now and then overlapping the previous turn
// by 0.5-1.5 s) and a fresh child runs the diarization, so that each length
// reports its own peak memory. With four voices the segmentation fixture's
// three local slots give voices 0 and 3 one slot (slot = voice mod 3). Output per
// length: audio seconds per wall second, the stage timings, the speakers
// found and the child's peak resident memory. Memory should stay flat with
// length: the file is converted into a memory-mapped sample file whose pages
// each read drops again, segmentation hands its windows to the embedding
// stage as it goes, and of each window only its speaker weights are kept,
// packed. (From about two minutes on both stages hold a batch of 32 windows
// at once, which a one-minute recording never does.)
//
// Usage: bench_offline_diarizer [--minutes M ...] [--work <folder>]

#include "bench/Progress.hpp"
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/NumberText.hpp"
#include "Platform/Core/UUID.hpp"
#include "Platform/System/Host.hpp"
#include "Sonavek/Diarizer/Offline/OfflineDiarizerManager.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/Shared/Download/ModelHub.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"
#include "tools/FixtureModels/SpeakersFixture.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace speakers = fixtures::speakers;

namespace {

std::vector<speakers::Turn> fourSpeakerTurns(double seconds, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> length(2.0, 8.0);
  std::uniform_real_distribution<double> overlap(0.5, 1.5);
  std::uniform_real_distribution<double> pause(0.2, 1.0);
  std::vector<speakers::Turn> turns;
  double t = 0.5;
  int previous = -1;
  while (t < seconds - 2.0) {
    int speaker = static_cast<int>(rng() % 4);
    if (speaker == previous) speaker = (speaker + 1) % 4;
    const double end = std::min(seconds, t + length(rng));
    turns.push_back({speaker, t, end});
    previous = speaker;
    t = rng() % 3 == 0 ? end - overlap(rng) : end + pause(rng);
  }
  return turns;
}

// One run in this (child) process: prepare the models from the local
// folder, then the file entry.
int runChild(const fs::path& root, const fs::path& wav, double seconds) {
  sonavek::ModelHub::setOfflineMode(true);
  sonavek::OfflineDiarizerManager manager;
  manager.prepareModels(root);
  const auto start = std::chrono::steady_clock::now();
  const auto result = manager.process(wav);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::set<std::string> ids;
  for (const auto& s : result.segments) ids.insert(s.speakerId());
  const auto& t = *result.timings;
  const auto peak = platform::system::peakResidentMemoryBytes();
  namespace numtext = platform::numtext;
  std::printf("%5.1f min: %s audio s per wall s (%s s wall), %zu speakers, %zu segments, peak %s MiB\n"
              "           load %s s, segmentation %s s, embedding %s s, clustering %s s, post-processing %s s\n",
              seconds / 60.0, numtext::fixed(seconds / wall, 1).c_str(), numtext::fixed(wall, 2).c_str(), ids.size(),
              result.segments.size(),
              peak ? numtext::fixed(static_cast<double>(*peak) / (1024.0 * 1024.0), 1).c_str() : "?",
              numtext::fixed(t.audioLoadingSeconds(), 2).c_str(), numtext::fixed(t.segmentationSeconds(), 2).c_str(),
              numtext::fixed(t.embeddingExtractionSeconds(), 2).c_str(),
              numtext::fixed(t.speakerClusteringSeconds(), 2).c_str(),
              numtext::fixed(t.postProcessingSeconds(), 2).c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> minutes;
  fs::path work = platform::paths::temporaryDirectory() / ("bench-offline-" + platform::uuidString());
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--minutes" && i + 1 < argc) {
      minutes.push_back(std::stod(argv[++i]));
    } else if (a == "--work" && i + 1 < argc) {
      work = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bench_offline_diarizer [--minutes M ...] [--work <folder>]\n");
      return 2;
    }
  }
  if (minutes.empty()) minutes = {1.0, 10.0};
  benchprogress::begin();
  benchprogress::note("writing the speaker fixture models");
  const fs::path root = work / "models";
  speakers::writeOfflineModels(root / sonavek::folderName(sonavek::Repo::diarizer));
  for (double m : minutes) {
    const double seconds = m * 60.0;
    const fs::path wav = work / ("four-" + platform::numtext::fixed(m, 1) + ".wav");
    std::fflush(stdout);
    benchprogress::note("%s min: rendering the recording", platform::numtext::fixed(m, 1).c_str());
    // Rendered in a child of its own, so that the diarizing child does not
    // start with the parent's high-water mark.
    const pid_t renderer = fork();
    if (renderer == 0) {
      fixtures::parakeet::writeWav(wav, speakers::renderTurns(fourSpeakerTurns(seconds, 7)), speakers::sampleRate);
      _exit(0);
    }
    int rendered = 0;
    waitpid(renderer, &rendered, 0);
    benchprogress::note("%s min: diarizing it (a process of its own)", platform::numtext::fixed(m, 1).c_str());
    const pid_t child = fork();
    if (child == 0) _exit(runChild(root, wav, seconds));
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "run of %.1f min failed\n", m);
    fs::remove(wav);
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  benchprogress::note("done");
  return 0;
}
