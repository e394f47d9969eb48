// The real-size speech encoder (bench/ml/make_encoder.py) run by the model
// runtime on random features, one configuration per process so that the
// peak resident memory is that configuration's.
//   bench_encoder <Encoder.mlmodelc> <audio seconds> <threads> [runs]
// Prints one line: model, seconds, threads, load s, the time from the
// process's start to the end of its first prediction, median wall s, CPU
// s of the process per prediction (median; spinning threads count),
// real-time factor (audio s / wall s), GFLOP/s, resident MB after load and
// after the first prediction, peak MB.
// The FLOP count is the encoder's matrix products and convolutions (2 per
// multiply-add), the figure ONNX Runtime's run (ort_bench.js) is divided by.
#include "bench/Progress.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/System/Host.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace ml = platform::ml;

namespace {

double encoderFlops(int64_t frames, int64_t blocks) {
  const auto half = [](int64_t t) { return (t + 1) / 2; };
  const double t1 = double(half(frames)), t2 = double(half(half(frames))), s = double(half(half(half(frames))));
  const double sub = 256, d = 1024, ff = 4096, k = 9;
  double macs = sub * 9 * 64 * t1;                     // first 3x3 convolution
  macs += sub * 9 * 32 * t2 + sub * sub * 32 * t2;     // depthwise + pointwise
  macs += sub * 9 * 16 * s + sub * sub * 16 * s;
  macs += s * sub * 16 * d;                            // to the model width
  double block = 2 * 2 * s * d * ff;                   // two feed-forward modules
  block += 4 * s * d * d + 2 * s * s * d;              // projections, scores and values
  block += s * 2 * d * d + s * d * k + s * d * d;      // convolution module
  return 2 * (macs + double(blocks) * block);
}

// Seconds since this process started (the kernel's start time, in clock
// ticks since boot).
double sinceProcessStart() {
  std::ifstream f("/proc/self/stat");
  std::string line;
  std::getline(f, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;  // field 22: starttime
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9 - std::stod(field) / double(sysconf(_SC_CLK_TCK));
}

// CPU seconds of every thread of this process so far.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double mb(uint64_t bytes) { return double(bytes) / (1024.0 * 1024.0); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_encoder <Encoder.mlmodelc> <audio seconds> <threads> [runs]\n");
    return 2;
  }
  const std::string folder = argv[1];
  const double seconds = std::atof(argv[2]);
  const int threads = std::atoi(argv[3]);
  const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  const int64_t frames = static_cast<int64_t>(seconds * 100);
  benchprogress::begin();
  try {
    benchprogress::note("loading %s", folder.c_str());
    ml::ModelConfiguration configuration;
    configuration.predictionThreads = threads;
    const auto t0 = std::chrono::steady_clock::now();
    const auto model = ml::Model::load(folder, configuration);
    const double load = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const uint64_t afterLoad = platform::system::residentMemoryBytes().value_or(0);
    int64_t blocks = 24;
    if (auto it = model->modelDescription().metadata.find("blocks"); it != model->modelDescription().metadata.end())
      blocks = std::stoll(it->second);

    ml::MultiArray features({1, 128, frames}, ml::ArrayDataType::float32);
    std::mt19937 rng(7);
    std::normal_distribution<float> normal;
    std::vector<float> values(static_cast<size_t>(128 * frames));
    for (auto& v : values) v = normal(rng);
    features.assign(values);
    const auto input = ml::DictionaryFeatureProvider::fromArrays({{"audio_signal", features}});

    benchprogress::note("%.0f s of audio at %d thread%s: a warm-up prediction and %d runs", seconds, threads,
                        threads == 1 ? "" : "s", runs);
    std::vector<double> walls, cpus;
    double firstEnds = 0;
    uint64_t afterFirst = 0;
    for (int i = 0; i < runs + 1; ++i) {  // the first run warms up
      const auto s = std::chrono::steady_clock::now();
      const double c0 = cpuSeconds();
      const auto out = model->prediction(input);
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - s).count();
      const double cpu = cpuSeconds() - c0;
      if (i == 0) {
        firstEnds = sinceProcessStart();
        afterFirst = platform::system::residentMemoryBytes().value_or(0);
        const auto y = out.multiArray("encoder");
        if (!y || y->count() == 0) throw std::runtime_error("no encoder output");
        const float v = y->toFloats()[0];
        if (!(v == v)) throw std::runtime_error("the encoder output is not a number");
        continue;
      }
      walls.push_back(wall);
      cpus.push_back(cpu);
    }
    std::sort(walls.begin(), walls.end());
    std::sort(cpus.begin(), cpus.end());
    const double wall = walls[walls.size() / 2];
    const uint64_t peak = platform::system::peakResidentMemoryBytes().value_or(0);
    std::printf("%s %.0f s, %d threads: load %.2f s, first prediction ends %.2f s after start, wall %.3f s, cpu %.3f s, %.1fx real time, "
                "%.0f GFLOP/s, RSS after load %.0f MB, after first prediction %.0f MB, peak %.0f MB\n",
                std::filesystem::path(folder).filename().c_str(), seconds, threads, load, firstEnds, wall, cpus[cpus.size() / 2], seconds / wall,
                encoderFlops(frames, blocks) / wall * 1e-9, mb(afterLoad), mb(afterFirst), mb(peak));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_encoder: %s\n", e.what());
    return 1;
  }
  return 0;
}
