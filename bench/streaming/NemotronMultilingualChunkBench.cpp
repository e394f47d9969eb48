// The multilingual Nemotron chunk step on the fixture variant: 60 s of
// rendered words, about half of it silence, fed chunk by chunk with the
// next-chunk prefetch, the speculative blank windows and the voice gate
// each on and off. Prints audio seconds per wall second, the mel, encoder
// and decode time per chunk (what the call itself spends: a prefetched
// chunk's mel and encoder ran during the chunk before; audio arrives four
// chunks at a time so that a successor is at hand), and the joint
// evaluations the speculative windows save against the frame loop.
//
// Run: build/bench/streaming/bench_nemotron_multilingual_chunks

#include "bench/Progress.hpp"
#include "Sonavek/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "tools/FixtureModels/NemotronMultilingualFixture.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"

#include "Platform/Core/Environment.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using sonavek::StreamingNemotronMultilingualAsrManager;

void nmcbSet(const char* name, bool on, const char* value = "") {
  if (on) {
    platform::env::set(name, value);
  } else {
    platform::env::unset(name);
  }
}

}  // namespace

int main() {
  benchprogress::begin();
  namespace nmf = fixtures::nemotron_multilingual;
  const fs::path folder = platform::paths::temporaryDirectory() / ("nml-chunk-bench-" + platform::uuidString());
  nmf::SetOptions options;
  options.models = {"decoder", "joint", "joint_noencproj_batched"};
  benchprogress::note("writing the multilingual Nemotron fixture set");
  nmf::writeModelSet(folder, options);

  // 60 s: words and pauses (a pause is a silent word slot of 0.48 s).
  std::vector<std::string> words;
  const char* cycle[] = {"one", "two", "pause", "zero", "pause", "pause", "two", "one", "pause", "pause"};
  for (size_t i = 0; words.size() < 122; ++i) words.push_back(cycle[i % 10]);
  benchprogress::note("rendering 60 s of words and pauses");
  const std::vector<float> audio = fixtures::parakeet::renderWords(words);
  const double seconds = static_cast<double>(audio.size()) / 16000.0;

  std::printf("audio: %.1f s, %zu words and pauses\n\n", seconds, words.size());
  std::printf("| prefetch | speculative | gate | audio s / wall s | chunks decoded / skipped | mel ms/chunk | "
              "encoder ms/chunk | decode ms/chunk | windows (all blank) | joint evaluations saved | text |\n"
              "|---|---|---|---|---|---|---|---|---|---|---|\n");
  std::string reference;
  for (int prefetch = 1; prefetch >= 0; --prefetch) {
    for (int speculative = 1; speculative >= 0; --speculative) {
      for (int gate = 0; gate <= 1; ++gate) {
        nmcbSet("SONAVEK_DISABLE_TRIPLE_STAGE", !prefetch);
        nmcbSet("SONAVEK_ENABLE_SMART_SPECULATIVE", !speculative, "false");
        nmcbSet("SONAVEK_VAD_RMS_THRESHOLD", gate, "0.02");
        StreamingNemotronMultilingualAsrManager::reloadVoiceGateSettingsForTesting();
        double best = 1e300;
        StreamingNemotronMultilingualAsrManager* kept = nullptr;
        std::vector<std::unique_ptr<StreamingNemotronMultilingualAsrManager>> runs;
        std::string text;
        for (int r = 0; r < 3; ++r) {
          benchprogress::note("prefetch %s, speculative %s, gate %s: loading and feeding 60 s, run %d of 3",
                              prefetch ? "on" : "off", speculative ? "on" : "off", gate ? "on" : "off", r + 1);
          runs.push_back(std::make_unique<StreamingNemotronMultilingualAsrManager>());
          auto& asr = *runs.back();
          asr.loadModels(folder);
          // Four chunks a call, so that a chunk's successor is at hand for
          // the prefetch (a caller hands it over only when it holds it).
          const size_t chunk = 4 * static_cast<size_t>(asr.config().chunkSamples());
          const auto start = std::chrono::steady_clock::now();
          for (size_t at = 0; at < audio.size(); at += chunk) {
            asr.process(std::span<const float>(audio.data() + at, std::min(chunk, audio.size() - at)));
          }
          text = asr.finish();
          const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          if (wall < best) {
            best = wall;
            kept = &asr;
          }
        }
        if (reference.empty()) reference = text;
        const auto& a = *kept;
        const int64_t decoded = a.chunkCount() - a.vadSkipCount();
        const double per = decoded > 0 ? 1e6 * static_cast<double>(decoded) : 1.0;
        const int64_t frames = decoded * nmf::framesPerChunk;
        std::printf("| %s | %s | %s | %.0f | %lld / %lld | %.3f | %.3f | %.3f | %lld (%lld) | %s | %s |\n",
                    prefetch ? "on" : "off", speculative ? "on" : "off", gate ? "0.02" : "off", seconds / best,
                    static_cast<long long>(decoded), static_cast<long long>(a.vadSkipCount()),
                    static_cast<double>(a.prepNanos()) / per, static_cast<double>(a.encNanos()) / per,
                    static_cast<double>(a.decNanos()) / per, static_cast<long long>(a.specWindowsTotal()),
                    static_cast<long long>(a.specWindowsAllBlank()),
                    speculative ? std::to_string(frames - a.specWindowsTotal()).c_str() : "-",
                    text == reference ? "same" : "DIFFERS");
      }
    }
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  benchprogress::note("done");
  return 0;
}
