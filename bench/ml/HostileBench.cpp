// What a hostile program costs before it is refused: a one-line `tile`
// whose output is as large as its repetitions say.
//   - Declared: the output's extents are written in the program, so the load
//     refuses it (time to the refusal against the declared size).
//   - Dynamic: the extents come from an input at run time; outputs within
//     the memory budget run (time and peak memory against their size), and
//     one beyond it fails the prediction before anything is allocated.
// Peak memory is the process's high-water mark so far: the cases run from
// small to large. Run: build/bench/ml/bench_ml_hostile
#include "bench/Progress.hpp"
#include "Platform/Core/Environment.hpp"
#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/MilTensor.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelError.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <filesystem>
#include <fstream>

namespace ml = platform::ml;
namespace fs = std::filesystem;

namespace {

fs::path writeTile(const std::string& outputType, const std::string& name) {
  const fs::path folder = fs::temp_directory_path() / ("bench-hostile-" + platform::uuidString()) / (name + ".mlmodelc");
  fs::create_directories(folder);
  std::ofstream(folder / "coremldata.bin", std::ios::binary) << std::string("\x08\x01\x12\x00", 4);
  std::ofstream(folder / "model.mil") << "program(1.3)\n{\n  func main<ios18>(tensor<fp32, [1, 4]> x, tensor<int32, [2]> reps) {\n"
                                         "    " << outputType << " y = tile(x = x, reps = reps)[name = string(\"y\")];\n"
                                         "  } -> (y);\n}\n";
  return folder;
}

double peakMegabytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Rows of the tile's output: 16 bytes each.
void BM_TileDeclaredRefusedAtLoad(benchmark::State& state) {
  const int64_t rows = state.range(0);
  const auto folder = writeTile("tensor<fp32, [" + std::to_string(rows) + ", 4]>", "Declared");
  for (auto _ : state) {
    try {
      ml::Model::load(folder);
      state.SkipWithError("loaded");
    } catch (const ml::ModelError&) {
    }
  }
  state.counters["output_MB"] = static_cast<double>(rows) * 16 / (1 << 20);
  state.counters["peak_MB"] = peakMegabytes();
}

void BM_TileDynamic(benchmark::State& state) {
  const int64_t rows = state.range(0);
  // The larger tiles take a minute and more before their row shows.
  benchprogress::note("a tile of %lld rows", static_cast<long long>(rows));
  const auto model = ml::Model::load(writeTile("tensor<fp32, [?, ?]>", "Dynamic"));
  ml::MultiArray x({1, 4}, ml::ArrayDataType::float32), reps({2}, ml::ArrayDataType::int32);
  for (int i = 0; i < 4; ++i) x.setValue(i, i);
  reps.setValue(0, static_cast<double>(rows));
  reps.setValue(1, 1);
  ml::DictionaryFeatureProvider in;
  in.set("x", ml::FeatureValue(x));
  in.set("reps", ml::FeatureValue(reps));
  bool refused = false;
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(model->prediction(in));
    } catch (const ml::ModelError&) {
      refused = true;
    }
  }
  state.counters["output_MB"] = static_cast<double>(rows) * 16 / (1 << 20);
  state.counters["refused"] = refused ? 1 : 0;
  state.counters["peak_MB"] = peakMegabytes();
  state.counters["budget_MB"] = static_cast<double>(ml::mil::tensorMemoryBudget() >> 20);
}

}  // namespace

BENCHMARK(BM_TileDeclaredRefusedAtLoad)->Arg(int64_t{1} << 28)->Arg(int64_t{1} << 32)->Unit(benchmark::kMicrosecond);
// 16 MB, 256 MB, 2 GB within the budget; 2^31 rows (32 GB) beyond a
// machine of less memory (the budget is its physical memory).
BENCHMARK(BM_TileDynamic)
    ->Arg(int64_t{1} << 20)
    ->Arg(int64_t{1} << 24)
    ->Arg(int64_t{1} << 27)
    ->Arg(int64_t{1} << 31)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_MAIN();
