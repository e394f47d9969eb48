// Timing of StreamingEouAsrManager on the end-of-utterance fixture sets.
//
// For each chunk size (advancing 80, 320 and 1280 ms per chunk) and each
// decoder path (reference: prediction network then joint, two dispatches a
// step; fused: one), 60 s of rendered utterances separated by pauses are fed
// one shift at a time; every call that decodes a chunk is timed. Output: one
// row per size and path with the median, 99th-percentile and slowest chunk
// against the shift (the aim: every chunk under a tenth of it; on a loaded
// machine the slowest shows scheduling stalls), then the delay from the end of
// each utterance's last burst to its end-of-utterance callback with the
// default 1280 ms debounce, in audio time (what the user waits for) and the
// processing time spent meanwhile.
//
// Run: build/bench/streaming/bench_eou [work folder] (default: a temporary
// folder, removed afterwards).

#include "bench/Progress.hpp"
#include "Sonavek/Streaming/StreamingEouAsrManager.hpp"
#include "tools/FixtureModels/EouFixture.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Core/Environment.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace tone = fixtures::parakeet;
namespace eou = fixtures::eou;
using Clock = std::chrono::steady_clock;

namespace {

platform::audio::PCMBuffer bufferOf(const float* samples, size_t count) {
  platform::audio::PCMBuffer buffer(platform::audio::AudioFormat::standard(16000, 1), static_cast<uint32_t>(count));
  buffer.setFrameLength(static_cast<uint32_t>(count));
  std::copy(samples, samples + count, buffer.floatChannelData(0));
  return buffer;
}

const std::vector<std::string> kUtterance{"one", "two", "three", "period", "four", "yes"};
constexpr int kPauses = 10;

std::vector<std::string> script(double seconds) {
  std::vector<std::string> words;
  const double perSlot = double(tone::burstFrames + tone::gapFrames) * 0.08;
  while ((double(words.size()) + kUtterance.size() + kPauses) * perSlot < seconds) {
    words.insert(words.end(), kUtterance.begin(), kUtterance.end());
    words.insert(words.end(), kPauses, "pause");
  }
  return words;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Row {
  std::string size;
  bool fused;
  double shiftMs, medianMs, p99Ms, maxMs;
  size_t chunks;
  double eouAudioMs, eouWorkMs;
  bool exact;
};

Row run(const std::filesystem::path& folder, sonavek::StreamingChunkSize size, const std::string& name, bool fused) {
  if (fused) platform::env::set("SONAV_EOU_FUSED", "1");
  else platform::env::unset("SONAV_EOU_FUSED");
  sonavek::StreamingEouAsrManager manager({}, size, 1280, false);
  benchprogress::note("%s %s: loading, rendering 60 s, feeding it chunk by chunk", name.c_str(),
                      fused ? "fused" : "reference");
  manager.loadModelsFrom(folder);
  const auto words = script(60.0);
  const auto samples = tone::renderWords(words);
  const size_t shift = static_cast<size_t>(sonavek::StreamingChunkSizes::shiftSamples(size));

  // Chunk times.
  std::vector<double> times;
  for (size_t at = 0; at < samples.size(); at += shift) {
    const size_t n = std::min(shift, samples.size() - at);
    manager.appendAudio(bufferOf(samples.data() + at, n));
    const int before = manager.processedChunks();
    const auto t0 = Clock::now();
    manager.processBufferedAudio();
    const auto t1 = Clock::now();
    const int decoded = manager.processedChunks() - before;
    if (decoded > 0) times.push_back(ms(t1 - t0) / decoded);
  }
  std::string expected;
  for (const auto& w : words) {
    if (w == "pause") continue;
    expected += w == "period" ? std::string(".") : (expected.empty() ? "" : " ") + w;
  }
  const bool exact = manager.finish() == expected;

  // End-of-utterance delay: one utterance at a time (a callback comes once
  // until reset), fed in 20 ms buffers.
  std::vector<std::string> one(kUtterance);
  one.insert(one.end(), 2 * kPauses, "pause");
  const auto utterance = tone::renderWords(one);
  const int64_t lastBurstEndMs = (tone::burstStartFrame(kUtterance.size() - 1) + tone::burstFrames) * 80;
  manager.reset();
  bool called = false;
  double workAfterEnd = 0;
  manager.setEouCallback([&](const std::string&) { called = true; });
  for (size_t at = 0; at < utterance.size() && !called; at += 320) {
    const size_t n = std::min<size_t>(320, utterance.size() - at);
    const auto t0 = Clock::now();
    manager.process(bufferOf(utterance.data() + at, n));
    if (static_cast<int64_t>(at) * 1000 / 16000 >= lastBurstEndMs) workAfterEnd += ms(Clock::now() - t0);
  }
  const auto eouTimes = manager.getEouTimestampsMs();
  const double eouAudio = eouTimes.empty() ? -1 : double(eouTimes[0] - lastBurstEndMs);

  std::sort(times.begin(), times.end());
  const auto quantile = [&](double q) { return times.empty() ? 0.0 : times[static_cast<size_t>(q * double(times.size() - 1))]; };
  return {name, fused, shift / 16.0, quantile(0.5), quantile(0.99), times.empty() ? 0 : times.back(),
          times.size(), eouAudio, workAfterEnd, exact};
}

}  // namespace

int main(int argc, char** argv) {
  benchprogress::begin();
  const bool own = argc < 2;
  const std::filesystem::path work =
      own ? platform::paths::temporaryDirectory() / ("bench-eou-" + platform::uuidString()) : argv[1];
  std::printf("%-7s %-9s %8s %7s %10s %8s %8s %9s %13s %12s %s\n", "size", "decoder", "shift ms", "chunks",
              "median ms", "p99 ms", "max ms", "p99/shift", "EOU delay ms", "EOU work ms", "exact");
  const std::vector<std::pair<sonavek::StreamingChunkSize, std::string>> sizes{
      {sonavek::StreamingChunkSize::ms160, "160ms"},
      {sonavek::StreamingChunkSize::ms320, "320ms"},
      {sonavek::StreamingChunkSize::ms1280, "1280ms"}};
  for (const auto& [size, name] : sizes) {
    const auto folder = work / name;
    benchprogress::note("writing the %s fixture set", name.c_str());
    eou::writeModelSet(folder, *eou::geometryNamed(name), true);
    for (bool fused : {false, true}) {
      const Row r = run(folder, size, name, fused);
      std::printf("%-7s %-9s %8.0f %7zu %10.2f %8.2f %8.2f %9.3f %13.0f %12.2f %s\n", r.size.c_str(),
                  r.fused ? "fused" : "reference", r.shiftMs, r.chunks, r.medianMs, r.p99Ms, r.maxMs,
                  r.p99Ms / r.shiftMs, r.eouAudioMs, r.eouWorkMs, r.exact ? "yes" : "NO");
    }
  }
  platform::env::unset("SONAV_EOU_FUSED");
  if (own) std::filesystem::remove_all(work);
  benchprogress::note("done");
  return 0;
}
