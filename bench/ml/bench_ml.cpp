// The model runtime's cost over the libraries it stands on.
//   - Matmul: a one-operation model (y = x·W) run by the interpreter against
//     cblas_sgemm on the same matrices; "FLOPS" is 2·N³ per second. The
//     second argument is the thread count: for the direct call OpenBLAS's
//     own pool (0: all cores), for the interpreter the configuration's
//     `predictionThreads` (0: all cores; the runtime keeps OpenBLAS at one
//     thread and splits a product over its own workers). The direct call at
//     N = 1024 on all cores is the machine's practical peak.
//   - Overhead: the "Affine" and "LSTMStep" fixtures per prediction against
//     the same arithmetic done directly.
//   - FFT: RealFFT against an FFTW plan executed directly.
#include "Platform/Core/Environment.hpp"
#include "Platform/DSP/FFT.hpp"
#include "Platform/ML/Model.hpp"
#include "tools/FixtureModels/RuntimeFixtures.hpp"

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <fftw3.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <thread>

namespace ml = platform::ml;
namespace fs = std::filesystem;

namespace {

fs::path benchDir() {
  static const fs::path d = [] {
    auto p = fs::temp_directory_path() / ("bench-ml-" + platform::uuidString());
    fs::create_directories(p);
    return p;
  }();
  return d;
}

int threadsOf(int64_t arg) { return arg > 0 ? int(arg) : std::max(1, int(std::thread::hardware_concurrency())); }

std::shared_ptr<ml::Model> matmulModel(int64_t n, int threads) {
  fixtures::ModelBuilder b("Matmul" + std::to_string(n));
  b.input("x", ml::ArrayDataType::float32, {n, n})
      .weight("W", {n, n}, fixtures::seededValues(static_cast<size_t>(n * n), 3))
      .op("matmul", {"x", "W"}, {"y"})
      .output("y", ml::ArrayDataType::float32, {n, n});
  ml::ModelConfiguration configuration;
  configuration.predictionThreads = threads;
  return ml::Model::load(b.writeCompiled(benchDir()), configuration);
}

void setFlops(benchmark::State& state, int64_t n) {
  state.counters["FLOPS"] =
      benchmark::Counter(2.0 * double(n) * n * n, benchmark::Counter::kIsIterationInvariantRate,
                         benchmark::Counter::kIs1000);
}

void BM_DirectSgemm(benchmark::State& state) {
  const int64_t n = state.range(0);
  const auto a = fixtures::seededValues(static_cast<size_t>(n * n), 1), w = fixtures::seededValues(static_cast<size_t>(n * n), 3);
  std::vector<float> c(static_cast<size_t>(n * n));
  // The runtime keeps OpenBLAS at one thread; this benchmark alone changes
  // that, on its own thread with nothing else running, and puts it back.
  openblas_set_num_threads(threadsOf(state.range(1)));
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(n), int(n), int(n), 1.0f, a.data(), int(n), w.data(),
                int(n), 0.0f, c.data(), int(n));
    benchmark::DoNotOptimize(c.data());
  }
  openblas_set_num_threads(1);
  setFlops(state, n);
}

void BM_InterpreterMatmul(benchmark::State& state) {
  const int64_t n = state.range(0);
  auto model = matmulModel(n, threadsOf(state.range(1)));
  ml::MultiArray x({n, n}, ml::ArrayDataType::float32);
  x.assign(fixtures::seededValues(static_cast<size_t>(n * n), 1));
  const auto input = ml::DictionaryFeatureProvider::fromArrays({{"x", x}});
  ml::MultiArray y({n, n}, ml::ArrayDataType::float32);
  ml::PredictionOptions options;
  options.outputBackings = {{"y", y}};
  for (auto _ : state) benchmark::DoNotOptimize(model->prediction(input, options));
  setFlops(state, n);
}

void BM_AffinePrediction(benchmark::State& state) {
  auto model = ml::Model::load(fixtures::affineModel().writeCompiled(benchDir()));
  ml::MultiArray x({1, 4}, ml::ArrayDataType::float32);
  x.assign({0.5f, -1, 2, 0.25f});
  const auto input = ml::DictionaryFeatureProvider::fromArrays({{"x", x}});
  for (auto _ : state) benchmark::DoNotOptimize(model->prediction(input));
}

void BM_AffineDirect(benchmark::State& state) {
  const auto w = fixtures::seededValues(12, 1), b = fixtures::seededValues(3, 2);
  const float x[4] = {0.5f, -1, 2, 0.25f};
  float y[3];
  for (auto _ : state) {
    std::copy(b.begin(), b.end(), y);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, 1, 3, 4, 1.0f, x, 4, w.data(), 4, 1.0f, y, 3);
    int best = 0;
    for (int i = 1; i < 3; ++i)
      if (y[i] > y[best]) best = i;
    benchmark::DoNotOptimize(best);
  }
}

void BM_LstmStepPrediction(benchmark::State& state) {
  auto model = ml::Model::load(fixtures::lstmStepModel().writeCompiled(benchDir()));
  ml::MultiArray t({1, 1}, ml::ArrayDataType::int32), h({1, 1, 8}, ml::ArrayDataType::float32),
      c({1, 1, 8}, ml::ArrayDataType::float32);
  t.setValue(0, 2);
  const auto input = ml::DictionaryFeatureProvider::fromArrays({{"targets", t}, {"h_in", h}, {"c_in", c}});
  ml::PredictionOptions options;
  options.outputBackings = {{"h_out", ml::MultiArray({1, 1, 8}, ml::ArrayDataType::float32)},
                            {"c_out", ml::MultiArray({1, 1, 8}, ml::ArrayDataType::float32)}};
  for (auto _ : state) benchmark::DoNotOptimize(model->prediction(input, options));
}

void BM_RealFFT(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const platform::dsp::RealFFT fft(n);
  const auto x = fixtures::seededValues(n, 4);
  std::vector<std::complex<float>> out(fft.bins());
  for (auto _ : state) {
    fft.forward(x.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FFTWDirect(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  float* in = fftwf_alloc_real(n);
  fftwf_complex* out = fftwf_alloc_complex(n / 2 + 1);
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
  const auto x = fixtures::seededValues(static_cast<size_t>(n), 4);
  for (auto _ : state) {
    std::copy(x.begin(), x.end(), in);
    fftwf_execute(plan);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);
}

}  // namespace

BENCHMARK(BM_DirectSgemm)
    ->ArgsProduct({{64, 256, 1024}, {1, 0}})
    ->ArgNames({"n", "threads"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_InterpreterMatmul)
    ->ArgsProduct({{64, 256, 1024}, {1, 0}})
    ->ArgNames({"n", "threads"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_AffineDirect)->UseRealTime();
BENCHMARK(BM_AffinePrediction)->UseRealTime();
BENCHMARK(BM_LstmStepPrediction)->UseRealTime();
BENCHMARK(BM_FFTWDirect)->Arg(400)->Arg(512)->UseRealTime();
BENCHMARK(BM_RealFFT)->Arg(400)->Arg(512)->UseRealTime();

BENCHMARK_MAIN();
