// The per-token and per-window costs of the real-size Parakeet v2 set
// (random weights, `fixture-models parakeet-real-size`): one prediction of
// the decoder (embedding, two LSTM layers of 640) and of the joint, as the
// TDT decoder calls them (outputs into caller-owned arrays), and of the
// encoder on one 15 s window at one thread, and the check of the encoder's
// weight file that each encoder prediction makes (twice). The set is written once into
// the system's temporary folder; its encoder has BLOCKS blocks (default 1;
// 24 is the full size).
//   build/bench/sidecar/bench_parakeet_steps

#include "bench/Progress.hpp"
#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "tools/FixtureModels/ParakeetRealSizeFixture.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

namespace ml = platform::ml;
namespace fs = std::filesystem;
namespace realsize = fixtures::parakeet::realsize;

namespace {

fs::path modelSet() {
  static const fs::path folder = [] {
    const char* blocks = std::getenv("BLOCKS");
    const int n = blocks ? std::atoi(blocks) : 1;
    const fs::path f = fs::temp_directory_path() / ("bench-parakeet-steps-" + std::to_string(n));
    if (!fs::exists(f / "parakeet_vocab.json")) {
      benchprogress::note("writing the model set (%d encoder block%s) into %s, once", n, n == 1 ? "" : "s", f.c_str());
      realsize::writeModelSet(f, {n, 584});
    }
    return f;
  }();
  return folder;
}

ml::MultiArray filled(const ml::Shape& shape, float value) {
  ml::MultiArray a(shape, ml::ArrayDataType::float32);
  for (int64_t i = 0; i < a.count(); ++i) a.setValue(i, value * static_cast<float>(i % 7 - 3));
  return a;
}

void BM_DecoderStep(benchmark::State& state) {
  const auto model = ml::Model::load(modelSet() / "Decoder.mlmodelc");
  ml::MultiArray targets({1, 1}, ml::ArrayDataType::int32), length({1}, ml::ArrayDataType::int32);
  targets.setValue(0, 17);
  length.setValue(0, 1);
  ml::MultiArray h = filled({2, 1, 640}, 0.01f), c = filled({2, 1, 640}, 0.02f);
  const auto input = ml::DictionaryFeatureProvider::fromArrays(
      {{"targets", targets}, {"target_length", length}, {"h_in", h}, {"c_in", c}});
  ml::PredictionOptions options;
  options.outputBackings = {{"h_out", ml::MultiArray({2, 1, 640}, ml::ArrayDataType::float32)},
                            {"c_out", ml::MultiArray({2, 1, 640}, ml::ArrayDataType::float32)}};
  for (auto _ : state) benchmark::DoNotOptimize(model->prediction(input, options));
}

void BM_JointStep(benchmark::State& state) {
  const auto model = ml::Model::load(modelSet() / "JointDecision.mlmodelc");
  const auto input = ml::DictionaryFeatureProvider::fromArrays(
      {{"encoder_step", filled({1, 1024, 1}, 0.3f)}, {"decoder_step", filled({1, 640, 1}, 0.05f)}});
  ml::PredictionOptions options;
  options.outputBackings = {{"token_id", ml::MultiArray({1, 1, 1}, ml::ArrayDataType::int32)},
                            {"token_prob", ml::MultiArray({1, 1, 1}, ml::ArrayDataType::float32)},
                            {"duration", ml::MultiArray({1, 1, 1}, ml::ArrayDataType::int32)}};
  for (auto _ : state) benchmark::DoNotOptimize(model->prediction(input, options));
}

void BM_EncoderWindow(benchmark::State& state) {
  const auto model = ml::Model::load(modelSet() / "Encoder.mlmodelc");
  ml::MultiArray length({1}, ml::ArrayDataType::int32);
  length.setValue(0, 1501);
  const auto input = ml::DictionaryFeatureProvider::fromArrays({{"mel", filled({1, 128, 1501}, 0.5f)}, {"mel_length", length}});
  for (auto _ : state) benchmark::DoNotOptimize(model->prediction(input));
}

// What each encoder prediction adds to check that the weight files it reads
// in place did not change on disk (it checks before and after).
void BM_EncoderWeightFileCheck(benchmark::State& state) {
  const auto model = ml::Model::load(modelSet() / "Encoder.mlmodelc");
  for (auto _ : state) benchmark::DoNotOptimize(model->weightFilesChangedOnDisk());
}

}  // namespace

BENCHMARK(BM_DecoderStep)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_JointStep)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_EncoderWeightFileCheck)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_EncoderWindow)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
