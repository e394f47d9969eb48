// Every streaming variant on its fixture set, created by the variant
// factory and loaded from a model cache in a temporary folder through the
// streaming interface alone: 60 s of rendered words fed in 20 ms buffers.
// Per variant: the processing time over the audio duration (appendAudio +
// processBufferedAudio of every buffer), how many times faster than real
// time that is, and the delay from the last buffer to finish()'s text.
// The aim: every variant at least ten times faster than real time.
//
// Run: build/bench/streaming/bench_streaming_variants

#include "Sonavek/Shared/ML/MLModelConfigurationUtils.hpp"
#include "Sonavek/Streaming/StreamingAsrManager.hpp"
#include "Sonavek/Streaming/StreamingModelVariant.hpp"
#include "tools/FixtureModels/EouFixture.hpp"
#include "tools/FixtureModels/NemotronFixture.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"
#include "tools/FixtureModels/UnifiedFixture.hpp"

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Core/Environment.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace tone = fixtures::parakeet;
namespace SMVs = sonavek::StreamingModelVariants;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::string> variantBenchWords(double seconds) {
  std::mt19937 rng(29);
  std::uniform_int_distribution<size_t> pick(0, tone::toneWords().size() - 1);
  std::vector<std::string> out;
  const double perSlot = double(tone::burstFrames + tone::gapFrames) * 0.08;
  while (double(out.size() + 1) * perSlot < seconds) {
    const std::string w = tone::toneWords()[pick(rng)].text;
    if (out.size() >= 2 && out[out.size() - 1] == w && out[out.size() - 2] == w) continue;
    out.push_back(w);
  }
  return out;
}

std::string variantBenchText(const std::vector<std::string>& spoken) {
  std::string text;
  const std::string mark = "\xE2\x96\x81";
  for (const auto& w : spoken) {
    const std::string piece = tone::toneWords()[*tone::wordIndex(w)].piece;
    text += piece.rfind(mark, 0) == 0 ? " " + piece.substr(mark.size()) : piece;
  }
  return text.empty() ? text : text.substr(1);
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  const fs::path dir = platform::paths::temporaryDirectory() / ("bench-variants-" + platform::uuidString());
  const auto previous = platform::env::get("XDG_DATA_HOME");
  platform::env::set("XDG_DATA_HOME", (dir / "data").string());
  const fs::path models = sonavek::MLModelConfigurationUtils::defaultModelsDirectory();
  for (const auto& g : fixtures::eou::chunkGeometries()) {
    const auto size = g.name == "160ms" ? sonavek::StreamingChunkSize::ms160
                      : g.name == "320ms" ? sonavek::StreamingChunkSize::ms320
                                          : sonavek::StreamingChunkSize::ms1280;
    fixtures::eou::writeModelSet(models / "parakeet-eou-streaming" / sonavek::folderName(sonavek::StreamingChunkSizes::repo(size)), g);
  }
  for (const auto size : sonavek::NemotronChunkSizes::allCases()) {
    fixtures::nemotron::writeModelSet(models / sonavek::folderName(sonavek::NemotronChunkSizes::repo(size)),
                                      int(sonavek::NemotronChunkSizes::rawValue(size)));
  }
  fixtures::unified::writeModelSet(models / sonavek::folderName(sonavek::Repo::parakeetUnified));

  const auto spoken = variantBenchWords(60.0);
  const std::vector<float> plain = tone::renderWords(spoken);
  const std::vector<float> hummed = fixtures::unified::renderWords(spoken);
  const std::string expected = variantBenchText(spoken);
  platform::ml::ModelConfiguration cpu;
  cpu.computeUnits = platform::ml::ComputeUnits::cpuOnly;
  const auto format = platform::audio::AudioFormat::standard(16000, 1);

  std::printf("| variant | audio s | processing s | x real time | finish ms | exact |\n|---|---|---|---|---|---|\n");
  for (const auto variant : SMVs::allCases()) {
    const auto manager = SMVs::createManager(variant, cpu);
    manager->loadModels();
    const auto& samples = SMVs::engineFamily(variant) == SMVs::EngineFamily::parakeetUnified ? hummed : plain;
    double processing = 0;
    for (size_t at = 0; at < samples.size(); at += 320) {
      const size_t n = std::min<size_t>(320, samples.size() - at);
      platform::audio::PCMBuffer buffer(format, uint32_t(n));
      buffer.setFrameLength(uint32_t(n));
      std::copy(samples.begin() + std::ptrdiff_t(at), samples.begin() + std::ptrdiff_t(at + n), buffer.floatChannelData(0));
      const auto t0 = Clock::now();
      manager->appendAudio(buffer);
      manager->processBufferedAudio();
      processing += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    const auto t0 = Clock::now();
    const std::string text = manager->finish();
    const double finishMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const double audio = double(samples.size()) / 16000.0;
    std::printf("| %s | %.1f | %.2f | %.0fx | %.1f | %s |\n", std::string(SMVs::rawValue(variant)).c_str(), audio,
                processing, processing > 0 ? audio / processing : 0.0, finishMs, text == expected ? "yes" : "NO");
    std::fflush(stdout);
    manager->cleanup();
  }
  if (previous) platform::env::set("XDG_DATA_HOME", *previous);
  else platform::env::unset("XDG_DATA_HOME");
  fs::remove_all(dir);
  return 0;
}
