// Resident memory of a model run many times on inputs of varying length:
// x [1, rows, 1024] -> mul(x, x) -> exp -> y, each output dropped at once,
// as a manifest model and as an ML-program folder, rows growing by one per
// prediction or drawn at random. Prints, per row, the peak resident memory
// over all predictions beside the working set of the largest prediction
// alone (both above the level after the load, the runtime's fixed cost,
// which is printed too). The runtime's buffers kept for reuse should follow
// the work: a peak of at most twice that working set.
//   bench_ml_memory [PREDICTIONS]   (default 2000)
#include "bench/PeakMemory.hpp"
#include "bench/Progress.hpp"
#include "Platform/Core/Environment.hpp"
#include "Platform/ML/MilTensor.hpp"
#include "Platform/ML/Model.hpp"
#include "tools/FixtureModels/MilProgramWriter.hpp"
#include "tools/FixtureModels/RuntimeFixtures.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace ml = platform::ml;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kWidth = 1024;
constexpr int64_t kMinRows = 64;
constexpr int64_t kMaxRows = 2064;

fs::path manifestModel(const fs::path& dir) { return fixtures::squareModel("Square", kMinRows, kWidth).writeCompiled(dir); }
fs::path programFolder(const fs::path& dir) {
  return fixtures::writeMlProgram(fixtures::squareModel("SquareProgram", kMinRows, kWidth), dir);
}

double residentMiB() { return benchmemory::mebibytes(platform::system::residentMemoryBytes().value_or(0)); }

}  // namespace

int main(int argc, char** argv) {
  benchprogress::begin();
  const int predictions = argc > 1 ? std::atoi(argv[1]) : 2000;
  const fs::path dir = platform::paths::temporaryDirectory() / ("bench-ml-memory-" + platform::uuidString());
  fs::create_directories(dir);

  // One input buffer of the largest size, made and touched before any
  // figure is taken; each prediction reads a view of its first rows.
  std::vector<float> input(static_cast<size_t>(kMaxRows * kWidth));
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (float& v : input) v = value(rng);
  const auto predict = [&](const ml::Model& model, int64_t rows) {
    const ml::Shape shape{1, rows, kWidth};
    ml::MultiArray x = ml::MultiArray::withStorage(input.data(), static_cast<size_t>(rows * kWidth) * sizeof(float),
                                                   shape, ml::ArrayDataType::float32, ml::contiguousStrides(shape),
                                                   [](void*) {});
    const auto out = model.prediction(ml::DictionaryFeatureProvider::fromArrays({{"x", x}}));
    if (!out.multiArray("y")) std::abort();
  };

  std::printf("| model | lengths | predictions | fixed cost MiB | largest prediction's working set MiB | peak MiB | "
              "peak / working set | after the last MiB | ms per prediction |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  struct Form {
    const char* name;
    fs::path folder;
  };
  const Form forms[] = {{"manifest", manifestModel(dir)}, {"ML program", programFolder(dir)}};
  for (const Form& form : forms) {
    for (const bool random : {false, true}) {
      const char* pattern = random ? "random 64-2064 rows" : "growing from 64 rows";
      benchprogress::note("%s, %s: loading", form.name, pattern);
      ml::mil::releaseCachedBuffers();
      benchmemory::start();
      std::shared_ptr<ml::Model> model = ml::Model::load(form.folder);
      const double loaded = residentMiB();

      // The largest prediction alone, from nothing kept.
      ml::mil::releaseCachedBuffers();
      double base = benchmemory::start();
      predict(*model, kMaxRows);
      const double workingSet = benchmemory::peakAbove(base);

      ml::mil::releaseCachedBuffers();
      base = benchmemory::start();
      std::mt19937 lengths(11);
      std::uniform_int_distribution<int64_t> pick(kMinRows, kMaxRows);
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < predictions; ++i) {
        const int64_t rows = random ? pick(lengths) : kMinRows + i % (kMaxRows - kMinRows + 1);
        predict(*model, rows);
        if ((i + 1) % 500 == 0)
          benchprogress::note("%s, %s: %d of %d predictions, %.0f MiB resident above the start", form.name, pattern,
                              i + 1, predictions, residentMiB() - base);
      }
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / predictions;
      const double peak = benchmemory::peakAbove(base);
      const double after = residentMiB() - base;
      std::printf("| %s | %s | %d | %.0f | %.1f | %.1f | %.2f | %.1f | %.3f |\n", form.name, pattern, predictions,
                  loaded, workingSet, peak, peak / workingSet, after, ms);
      model.reset();
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
