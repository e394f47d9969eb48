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
//   - Pooling and upsampling: one-operation ML programs run by the
//     interpreter (`Program::run`, no feature conversion) against the same
//     window or interpolation written as a plain loop, one thread:
//     3x3 max and average pooling, stride 2, one pixel of padding, over
//     [1, 64, 112, 112]; nearest and bilinear (half-pixel) upsampling by 2
//     of [1, 64, 56, 56].
//   - WeightProduct: dsp::WeightMatrix (weights as stored: float16, int8)
//     on the real encoder's shapes (4096 x 1024 weights, 125 and 750 rows of
//     activations: 10 s and 60 s of audio), one thread, weights larger than
//     the caches (64 matrices, used in turn); "FLOPS" is 2·m·n·k per second.
//   - WeightFileCheck: what a prediction spends making sure the weight
//     files it reads in place did not change on disk since the load (an
//     `fstat` per file, done before and after each prediction), here for an
//     ML program with one large weight read from its mapped file.
//   - PeakFma: independent 512-bit multiply-adds, the core's arithmetic peak
//     (the roofline's ceiling in README.md).
//   - Operations of real models' inner loops, the interpreter's kernel
//     (no prediction around it) against what it reduces to, one thread:
//     gather_nd of rows and of single elements against a plain C loop,
//     einsum "nchw,nwhu->nchu" against cblas_sgemm per (n, h) on the same
//     strided matrices.
//   - List steps: a while_loop whose body writes one element of a list per
//     step (the decoders' way of collecting per-step results), run by
//     `Program::run`; "items" are list writes. Each step's cost must not
//     grow with the list's length.
#include "bench/Progress.hpp"
#include "Platform/Core/Environment.hpp"
#include "Platform/DSP/FFT.hpp"
#include "Platform/DSP/Float16.hpp"
#include "Platform/DSP/WeightProduct.hpp"
#include "Platform/ML/MilBlobFile.hpp"
#include "Platform/ML/MilOps.hpp"
#include "Platform/ML/MilProgram.hpp"
#include "Platform/ML/Model.hpp"
#include "tools/FixtureModels/RuntimeFixtures.hpp"

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <complex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ml = platform::ml;
namespace fs = std::filesystem;

namespace {

// Registers the row `name` run by `body`, which notes the row's name and
// first `arguments` arguments on standard error as it starts, as the other
// benchmarks show their progress. The library calls a row's body once for
// each batch of iterations it tries, so only a row's first call is noted.
benchmark::internal::Benchmark* row(const char* name, void (*body)(benchmark::State&), int arguments = 0) {
  return benchmark::RegisterBenchmark(name, [name, body, arguments](benchmark::State& state) {
    std::string noted = name;
    for (int i = 0; i < arguments; ++i) noted += "/" + std::to_string(state.range(i));
    static std::string last;
    if (noted != last) {
      last = noted;
      benchprogress::note("%s", noted.c_str());
    }
    body(state);
  });
}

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

// ---- pooling and upsampling ----

constexpr int64_t kPlanes = 64;

std::vector<float> seededPlanes(int64_t count) {
  std::vector<float> v(static_cast<size_t>(count));
  uint32_t s = 12345;
  for (auto& e : v) {
    s = s * 1664525u + 1013904223u;
    e = static_cast<float>(s >> 8) / 16777216.0f - 0.5f;
  }
  return v;
}

std::unique_ptr<ml::mil::Program> oneOperation(const std::string& in, const std::string& statement) {
  const std::string text = "program(1.0)\n{\n  func main<ios18>(" + in + " x) {\n    " + statement +
                           "[name = string(\"y\")];\n  } -> (y);\n}\n";
  return ml::mil::loadProgramText(text, std::nullopt, benchDir(), "Bench", std::nullopt);
}

void runProgram(benchmark::State& state, const ml::mil::Program& program, int64_t side) {
  const auto values = seededPlanes(kPlanes * side * side);
  const ml::mil::Tensor x = ml::mil::Tensor::fromFloats(ml::mil::DType::fp32, {1, kPlanes, side, side}, values.data());
  for (auto _ : state) benchmark::DoNotOptimize(program.run({{"x", x}}, nullptr));
}

const char* const kPoolStatement = "tensor<fp32, [1, 64, 56, 56]> y = %s(x = x, kernel_sizes = tensor<int32, [2]>([3, 3]), "
                                   "strides = tensor<int32, [2]>([2, 2]), pad_type = string(\"custom\"), "
                                   "pad = tensor<int32, [4]>([1, 1, 1, 1])%s)";

void BM_MaxPoolInterpreter(benchmark::State& state) {
  char statement[512];
  std::snprintf(statement, sizeof statement, kPoolStatement, "max_pool", "");
  runProgram(state, *oneOperation("tensor<fp32, [1, 64, 112, 112]>", statement), 112);
}

void BM_AvgPoolInterpreter(benchmark::State& state) {
  char statement[512];
  std::snprintf(statement, sizeof statement, kPoolStatement, "avg_pool", ", exclude_padding_from_average = bool(true)");
  runProgram(state, *oneOperation("tensor<fp32, [1, 64, 112, 112]>", statement), 112);
}

// The same windows as plain loops: 3x3, stride 2, one pixel of padding.
template <bool Max>
void poolDirect(benchmark::State& state) {
  const int64_t h = 112, w = 112, oh = 56, ow = 56;
  const auto x = seededPlanes(kPlanes * h * w);
  std::vector<float> y(static_cast<size_t>(kPlanes * oh * ow));
  for (auto _ : state) {
    for (int64_t p = 0; p < kPlanes; ++p) {
      const float* src = x.data() + p * h * w;
      float* dst = y.data() + p * oh * ow;
      for (int64_t oy = 0; oy < oh; ++oy)
        for (int64_t ox = 0; ox < ow; ++ox) {
          float acc = Max ? -std::numeric_limits<float>::infinity() : 0.0f;
          int count = 0;
          for (int64_t ky = 0; ky < 3; ++ky) {
            const int64_t sy = oy * 2 - 1 + ky;
            if (sy < 0 || sy >= h) continue;
            for (int64_t kx = 0; kx < 3; ++kx) {
              const int64_t sx = ox * 2 - 1 + kx;
              if (sx < 0 || sx >= w) continue;
              const float v = src[sy * w + sx];
              acc = Max ? std::max(acc, v) : acc + v;
              ++count;
            }
          }
          dst[oy * ow + ox] = Max ? acc : acc / static_cast<float>(count);
        }
    }
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
}

void BM_MaxPoolDirect(benchmark::State& state) { poolDirect<true>(state); }
void BM_AvgPoolDirect(benchmark::State& state) { poolDirect<false>(state); }

void BM_UpsampleNearestInterpreter(benchmark::State& state) {
  runProgram(state,
             *oneOperation("tensor<fp32, [1, 64, 56, 56]>",
                           "tensor<fp32, [1, 64, 112, 112]> y = upsample_nearest_neighbor(x = x, scale_factor_height = int32(2), "
                           "scale_factor_width = int32(2))"),
             56);
}

void BM_UpsampleNearestDirect(benchmark::State& state) {
  const int64_t h = 56, w = 56, oh = 112, ow = 112;
  const auto x = seededPlanes(kPlanes * h * w);
  std::vector<float> y(static_cast<size_t>(kPlanes * oh * ow));
  for (auto _ : state) {
    for (int64_t p = 0; p < kPlanes; ++p)
      for (int64_t oy = 0; oy < oh; ++oy) {
        const float* src = x.data() + (p * h + oy / 2) * w;
        float* dst = y.data() + (p * oh + oy) * ow;
        for (int64_t ox = 0; ox < ow; ++ox) dst[ox] = src[ox / 2];
      }
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
}

void BM_UpsampleBilinearInterpreter(benchmark::State& state) {
  runProgram(state,
             *oneOperation("tensor<fp32, [1, 64, 56, 56]>",
                           "tensor<fp32, [1, 64, 112, 112]> y = upsample_bilinear(x = x, scale_factor_height = int32(2), "
                           "scale_factor_width = int32(2), align_corners = bool(false))"),
             56);
}

// Half-pixel centres: each output reads the four input pixels around
// ((i + 0.5) / 2 - 0.5), clamped to the input.
void BM_UpsampleBilinearDirect(benchmark::State& state) {
  const int64_t h = 56, w = 56, oh = 112, ow = 112;
  const auto x = seededPlanes(kPlanes * h * w);
  std::vector<float> y(static_cast<size_t>(kPlanes * oh * ow));
  const auto taps = [](int64_t n, int64_t in, std::vector<int64_t>& i0, std::vector<int64_t>& i1, std::vector<float>& f) {
    for (int64_t i = 0; i < n; ++i) {
      const double g = std::clamp((static_cast<double>(i) + 0.5) * static_cast<double>(in) / static_cast<double>(n) - 0.5, 0.0,
                                  static_cast<double>(in - 1));
      i0.push_back(static_cast<int64_t>(g));
      i1.push_back(std::min(i0.back() + 1, in - 1));
      f.push_back(static_cast<float>(g - static_cast<double>(i0.back())));
    }
  };
  std::vector<int64_t> y0, y1, x0, x1;
  std::vector<float> fy, fx;
  taps(oh, h, y0, y1, fy);
  taps(ow, w, x0, x1, fx);
  for (auto _ : state) {
    for (int64_t p = 0; p < kPlanes; ++p)
      for (int64_t oy = 0; oy < oh; ++oy) {
        const float* a = x.data() + (p * h + y0[static_cast<size_t>(oy)]) * w;
        const float* b = x.data() + (p * h + y1[static_cast<size_t>(oy)]) * w;
        const float v = fy[static_cast<size_t>(oy)];
        float* dst = y.data() + (p * oh + oy) * ow;
        for (int64_t ox = 0; ox < ow; ++ox) {
          const size_t k = static_cast<size_t>(ox);
          const float top = (1 - fx[k]) * a[x0[k]] + fx[k] * a[x1[k]];
          const float bottom = (1 - fx[k]) * b[x0[k]] + fx[k] * b[x1[k]];
          dst[ox] = (1 - v) * top + v * bottom;
        }
      }
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
}

// ---- gather_nd and einsum ----

namespace mil = platform::ml::mil;

mil::Tensor floatTensor(ml::Shape shape, uint64_t seed) {
  const auto v = fixtures::seededValues(static_cast<size_t>(ml::elementCount(shape)), seed);
  return mil::Tensor::fromFloats(mil::DType::fp32, std::move(shape), v.data());
}

mil::Arg constantArg(mil::Value v) {
  mil::Arg a;
  a.constant = std::move(v);
  return a;
}

// Runs one kernel of the interpreter on constant arguments.
struct KernelCall {
  std::string op;
  std::vector<std::pair<std::string, mil::Arg>> args;
  std::vector<mil::NamedType> outputs;
  KernelCall(std::string name, size_t rank) : op(std::move(name)) {
    mil::NamedType out;
    out.type.dims.assign(rank, -1);
    outputs.push_back(out);
  }
  mil::Tensor run() const {
    mil::OpContext ctx{op, args, outputs};
    mil::opTable().at(op).kernel(ctx);
    return ctx.results.at(0).tensor;
  }
};

// x [rows, width] gathered by `count` index tuples: whole rows (width > 1,
// tuples of one) or single elements (tuples of two).
void gatherSetup(benchmark::State& state, mil::Tensor& x, std::vector<int32_t>& idx, int64_t& width, int64_t& k) {
  const int64_t rows = 4096, count = state.range(0);
  width = state.range(1);
  k = width == 1 ? 2 : 1;
  const int64_t cols = width == 1 ? 256 : width;
  x = floatTensor({rows, cols}, 5);
  idx.resize(static_cast<size_t>(count * k));
  uint64_t r = 12345;
  for (size_t j = 0; j < idx.size(); ++j) {
    r = r * 6364136223846793005ull + 1442695040888963407ull;
    const uint64_t bound = k == 2 && j % 2 == 1 ? cols : rows;
    idx[j] = static_cast<int32_t>((r >> 33) % bound);
  }
}

void BM_GatherNdKernel(benchmark::State& state) {
  mil::Tensor x;
  std::vector<int32_t> idx;
  int64_t width, k;
  gatherSetup(state, x, idx, width, k);
  const int64_t count = state.range(0);
  KernelCall call("gather_nd", width == 1 ? 1 : 2);
  call.args.emplace_back("x", constantArg(mil::Value::ofTensor(x)));
  std::vector<int64_t> wide(idx.begin(), idx.end());
  call.args.emplace_back("indices", constantArg(mil::Value::ofTensor(mil::Tensor::fromInts(mil::DType::int32, {count, k}, wide.data()))));
  for (auto _ : state) benchmark::DoNotOptimize(call.run());
  state.SetBytesProcessed(int64_t(state.iterations()) * count * width * 4);
}

// The same gather as a plain loop into a buffer allocated (not cleared)
// per run, as the kernel allocates its result.
void BM_GatherNdDirect(benchmark::State& state) {
  mil::Tensor x;
  std::vector<int32_t> idx;
  int64_t width, k;
  gatherSetup(state, x, idx, width, k);
  const int64_t count = state.range(0), cols = x.shape[1];
  const float* src = x.as<float>();
  for (auto _ : state) {
    std::unique_ptr<float[]> out(new float[static_cast<size_t>(count * width)]);
    if (k == 2) {
      for (int64_t m = 0; m < count; ++m) out[m] = src[idx[2 * m] * cols + idx[2 * m + 1]];
    } else {
      for (int64_t m = 0; m < count; ++m) std::memcpy(out.get() + m * width, src + idx[m] * cols, width * 4);
    }
    benchmark::DoNotOptimize(out.get());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * count * width * 4);
}

// a [1, C, H, W] and b [1, W, H, U]: one C x W by W x U product per h.
void BM_EinsumKernel(benchmark::State& state) {
  const int64_t c = state.range(0), h = state.range(1), w = state.range(2), u = state.range(3);
  KernelCall call("einsum", 4);
  mil::Value values;
  values.kind = mil::Value::Kind::list;
  values.items = {mil::Value::ofTensor(floatTensor({1, c, h, w}, 6)), mil::Value::ofTensor(floatTensor({1, w, h, u}, 7))};
  call.args.emplace_back("values", constantArg(values));
  call.args.emplace_back("equation", constantArg(mil::Value::ofString("nchw,nwhu->nchu")));
  for (auto _ : state) benchmark::DoNotOptimize(call.run());
  state.counters["FLOPS"] = benchmark::Counter(2.0 * double(c) * h * w * u, benchmark::Counter::kIsIterationInvariantRate,
                                               benchmark::Counter::kIs1000);
}

void BM_EinsumDirectSgemm(benchmark::State& state) {
  const int64_t c = state.range(0), h = state.range(1), w = state.range(2), u = state.range(3);
  const auto a = fixtures::seededValues(static_cast<size_t>(c * h * w), 6), b = fixtures::seededValues(static_cast<size_t>(w * h * u), 7);
  openblas_set_num_threads(1);
  for (auto _ : state) {
    std::vector<float> out(static_cast<size_t>(c * h * u));
    for (int64_t i = 0; i < h; ++i)
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(c), int(u), int(w), 1.0f, a.data() + i * w, int(h * w),
                  b.data() + i * u, int(h * u), 0.0f, out.data() + i * u, int(h * u));
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["FLOPS"] = benchmark::Counter(2.0 * double(c) * h * w * u, benchmark::Counter::kIsIterationInvariantRate,
                                               benchmark::Counter::kIs1000);
}

// ---- lists in loops ----

// A loop of `steps` iterations, each writing x as element i of a list the
// loop carries; the program gives the list's final length.
std::unique_ptr<ml::mil::Program> listLoop(int64_t steps) {
  const std::string list = "list<tensor<fp32, [4]>, ?>";
  const std::string text =
      "program(1.0)\n{\n  func main<ios18>(tensor<fp32, [4]> x) {\n"
      "    " + list + " l0 = make_list(init_length = int32(0), elem_shape = (int32(4)), dynamic_length = bool(true))"
      "[name = string(\"l0\")];\n"
      "    " + list + " lf, tensor<int32, []> kf = while_loop(loop_vars = (l0, int32(0)))[name = string(\"w\")]\n"
      "      cond(" + list + " l_c, tensor<int32, []> k_c) {\n"
      "        tensor<bool, []> more = less(x = k_c, y = int32(" + std::to_string(steps) + "))[name = string(\"more\")];\n"
      "      } -> (more);\n"
      "      body(" + list + " l_b, tensor<int32, []> k_b) {\n"
      "        " + list + " l_w = list_write(ls = l_b, index = k_b, value = x)[name = string(\"l_w\")];\n"
      "        tensor<int32, []> k_n = add(x = k_b, y = int32(1))[name = string(\"k_n\")];\n"
      "      } -> (l_w, k_n);\n"
      "    tensor<int32, []> n = list_length(ls = lf)[name = string(\"n\")];\n"
      "  } -> (n);\n}\n";
  return ml::mil::loadProgramText(text, std::nullopt, benchDir(), "ListLoop", std::nullopt);
}

void BM_ListWriteLoop(benchmark::State& state) {
  const int64_t steps = state.range(0);
  const auto program = listLoop(steps);
  const std::vector<float> values{1, 2, 3, 4};
  const mil::Tensor x = mil::Tensor::fromFloats(mil::DType::fp32, {4}, values.data());
  for (auto _ : state) {
    const auto out = program->run({{"x", x}}, nullptr);
    if (out.at("n").tensor.intAt(0) != steps) state.SkipWithError("the list has the wrong length");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * steps);
}

}  // namespace

// Arguments: activation rows, storage (1: float16, 2: int8).
void BM_WeightProduct(benchmark::State& state) {
  namespace dsp = platform::dsp;
  const size_t m = static_cast<size_t>(state.range(0)), n = 4096, k = 1024, count = 64;
  const bool int8 = state.range(1) == 2;
  std::vector<std::vector<uint16_t>> halves(int8 ? 0 : count, std::vector<uint16_t>(n * k));
  std::vector<std::vector<int8_t>> bytes(int8 ? count : 0, std::vector<int8_t>(n * k));
  std::vector<dsp::WeightMatrix> weights;
  for (size_t i = 0; i < count; ++i) {
    if (int8) {
      for (size_t j = 0; j < n * k; ++j) bytes[i][j] = static_cast<int8_t>((j * 7 + i) % 255 - 127);
      weights.emplace_back(dsp::WeightMatrix::Storage::int8, bytes[i].data(), n, k, nullptr, std::vector<float>(n, 0.01f));
    } else {
      for (size_t j = 0; j < n * k; ++j) halves[i][j] = dsp::floatToHalf(static_cast<float>((j * 7 + i) % 255) * 0.01f - 1.0f);
      weights.emplace_back(dsp::WeightMatrix::Storage::float16, halves[i].data(), n, k, nullptr);
    }
  }
  std::vector<float> x(m * k, 0.5f), y(m * n);
  size_t next = 0;
  for (auto _ : state) {
    weights[next].multiply(x.data(), m, nullptr, y.data());
    next = (next + 1) % count;
    benchmark::DoNotOptimize(y.data());
  }
  state.counters["FLOPS"] = benchmark::Counter(2.0 * double(m) * double(n) * double(k), benchmark::Counter::kIsIterationInvariantRate,
                                               benchmark::Counter::kIs1000);
}

void BM_WeightFileCheck(benchmark::State& state) {
  if (!platform::dsp::WeightMatrix::available()) {
    state.SkipWithError("this CPU reads no weights in place");
    return;
  }
  constexpr int n = 1024, k = 1024;
  std::vector<float> w(n * k, 0.01f);
  ml::mil::BlobWriter blobs;
  const uint64_t offset = blobs.add(ml::mil::DType::fp32, w.data(), w.size() * 4);
  const fs::path folder = platform::paths::temporaryDirectory() / ("bench-weight-check-" + platform::uuidString()) /
                          "Check.mlmodelc";
  fs::create_directories(folder / "weights");
  std::ofstream(folder / "weights" / "weight.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(blobs.bytes().data()), static_cast<std::streamsize>(blobs.bytes().size()));
  std::ofstream(folder / "model.mil") << "program(1.0)\n{\n  func main<ios17>(tensor<fp32, [1, 1024]> x) {\n"
                                         "    tensor<fp32, [1024, 1024]> w = const()[name = string(\"w\"), val = "
                                         "tensor<fp32, [1024, 1024]>(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), "
                                         "offset = uint64("
                                      << offset
                                      << ")))];\n    tensor<fp32, [1, 1024]> y = linear(x = x, weight = w)[name = "
                                         "string(\"y\")];\n  } -> (y);\n}\n";
  {
    const auto model = ml::Model::load(folder);
    for (auto _ : state) benchmark::DoNotOptimize(model->weightFilesChangedOnDisk());
  }
  std::error_code ec;
  fs::remove_all(folder.parent_path(), ec);
}

#if defined(__x86_64__)
__attribute__((target("avx512f"), noinline)) float peakFma(int64_t iterations) {
  __m512 acc[24];
  for (int i = 0; i < 24; ++i) acc[i] = _mm512_set1_ps(float(i) * 1e-9f);
  const __m512 a = _mm512_set1_ps(0.999999f), b = _mm512_set1_ps(1e-9f);
  for (int64_t it = 0; it < iterations; ++it) {
#pragma GCC unroll 24
    for (int i = 0; i < 24; ++i) acc[i] = _mm512_fmadd_ps(acc[i], a, b);
  }
  float lanes[16], s = 0;
  for (int i = 0; i < 24; ++i) {
    _mm512_storeu_ps(lanes, acc[i]);
    for (float v : lanes) s += v;
  }
  return s;
}

void BM_PeakFma(benchmark::State& state) {
  if (!__builtin_cpu_supports("avx512f")) {
    state.SkipWithError("no 512-bit vectors");
    return;
  }
  constexpr int64_t iterations = 1 << 20;
  for (auto _ : state) {
    int64_t n = iterations;
    benchmark::DoNotOptimize(n);  // a pure call would be run once for all
    benchmark::DoNotOptimize(peakFma(n));
  }
  state.counters["FLOPS"] = benchmark::Counter(double(iterations) * 24 * 32, benchmark::Counter::kIsIterationInvariantRate,
                                               benchmark::Counter::kIs1000);
}
#endif

void registerRows() {
  row("BM_GatherNdDirect", BM_GatherNdDirect, 2)->Args({65536, 1})->Args({4096, 256})->ArgNames({"count", "width"})->Unit(benchmark::kMicrosecond);
  row("BM_GatherNdKernel", BM_GatherNdKernel, 2)->Args({65536, 1})->Args({4096, 256})->ArgNames({"count", "width"})->Unit(benchmark::kMicrosecond);
  row("BM_EinsumDirectSgemm", BM_EinsumDirectSgemm, 4)
      ->Args({64, 8, 64, 64})
      ->Args({256, 8, 128, 256})
      ->Args({512, 4, 512, 512})
      ->ArgNames({"C", "H", "W", "U"})
      ->Unit(benchmark::kMicrosecond);
  row("BM_EinsumKernel", BM_EinsumKernel, 4)
      ->Args({64, 8, 64, 64})
      ->Args({256, 8, 128, 256})
      ->Args({512, 4, 512, 512})
      ->ArgNames({"C", "H", "W", "U"})
      ->Unit(benchmark::kMicrosecond);

  row("BM_WeightFileCheck", BM_WeightFileCheck)->Unit(benchmark::kMicrosecond);
  row("BM_DirectSgemm", BM_DirectSgemm, 2)
      ->ArgsProduct({{64, 256, 1024}, {1, 0}})
      ->ArgNames({"n", "threads"})
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  row("BM_InterpreterMatmul", BM_InterpreterMatmul, 2)
      ->ArgsProduct({{64, 256, 1024}, {1, 0}})
      ->ArgNames({"n", "threads"})
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  row("BM_AffineDirect", BM_AffineDirect)->UseRealTime();
  row("BM_AffinePrediction", BM_AffinePrediction)->UseRealTime();
  row("BM_LstmStepPrediction", BM_LstmStepPrediction)->UseRealTime();
  row("BM_FFTWDirect", BM_FFTWDirect, 1)->Arg(400)->Arg(512)->UseRealTime();
  row("BM_RealFFT", BM_RealFFT, 1)->Arg(400)->Arg(512)->UseRealTime();

  row("BM_MaxPoolDirect", BM_MaxPoolDirect)->UseRealTime();
  row("BM_MaxPoolInterpreter", BM_MaxPoolInterpreter)->UseRealTime();
  row("BM_AvgPoolDirect", BM_AvgPoolDirect)->UseRealTime();
  row("BM_AvgPoolInterpreter", BM_AvgPoolInterpreter)->UseRealTime();
  row("BM_UpsampleNearestDirect", BM_UpsampleNearestDirect)->UseRealTime();
  row("BM_UpsampleNearestInterpreter", BM_UpsampleNearestInterpreter)->UseRealTime();
  row("BM_UpsampleBilinearDirect", BM_UpsampleBilinearDirect)->UseRealTime();
  row("BM_UpsampleBilinearInterpreter", BM_UpsampleBilinearInterpreter)->UseRealTime();
  row("BM_ListWriteLoop", BM_ListWriteLoop, 1)->Arg(1000)->Arg(10000)->Arg(100000)->ArgName("steps")->Unit(benchmark::kMillisecond)->UseRealTime();
  row("BM_WeightProduct", BM_WeightProduct, 2)->Args({125, 1})->Args({750, 1})->Args({125, 2})->Args({750, 2});
#if defined(__x86_64__)
  row("BM_PeakFma", BM_PeakFma);
#endif
}

int main(int argc, char** argv) {
  benchprogress::begin();
  registerRows();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
