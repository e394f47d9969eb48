#include "Platform/DSP/FFT.hpp"

#include <fftw3.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace platform::dsp {

namespace {

// FFTW's planner is not thread-safe; executing a plan on new arrays is.
// Plans live for the whole process, one per size.
std::mutex& plannerMutex() {
  static std::mutex m;
  return m;
}

struct Buffers {
  float* in = nullptr;
  fftwf_complex* out = nullptr;
  size_t size = 0;
  ~Buffers() {
    fftwf_free(in);
    fftwf_free(out);
  }
  void ensure(size_t n) {
    if (size == n) return;
    fftwf_free(in);
    fftwf_free(out);
    in = static_cast<float*>(fftwf_malloc(sizeof(float) * n));
    out = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * (n / 2 + 1)));
    if (in == nullptr || out == nullptr) throw std::bad_alloc();
    size = n;
  }
};

// Plans are released when the process ends.
struct PlanCache {
  std::map<size_t, fftwf_plan> plans;
  ~PlanCache() {
    for (auto& [size, plan] : plans) fftwf_destroy_plan(plan);
    fftwf_cleanup();
  }
};

fftwf_plan planFor(size_t n) {
  std::lock_guard lock(plannerMutex());
  static PlanCache cache;
  auto& plans = cache.plans;
  auto it = plans.find(n);
  if (it != plans.end()) return it->second;
  Buffers tmp;
  tmp.ensure(n);
  fftwf_plan p = fftwf_plan_dft_r2c_1d(static_cast<int>(n), tmp.in, tmp.out, FFTW_ESTIMATE);
  if (p == nullptr) throw std::runtime_error("FFT plan could not be made for size " + std::to_string(n));
  plans.emplace(n, p);
  return p;
}

}  // namespace

RealFFT::RealFFT(size_t size) : size_(size) {
  if (size == 0) throw std::invalid_argument("FFT size must be positive");
  plan_ = planFor(size);
}

void RealFFT::forward(const float* input, std::complex<float>* output) const {
  // Each thread keeps aligned scratch buffers so the shared plan's alignment
  // assumptions hold whatever the caller passes.
  thread_local Buffers scratch;
  scratch.ensure(size_);
  std::copy(input, input + size_, scratch.in);
  fftwf_execute_dft_r2c(static_cast<fftwf_plan>(plan_), scratch.in, scratch.out);
  for (size_t k = 0; k < bins(); ++k) output[k] = {scratch.out[k][0], scratch.out[k][1]};
}

std::vector<std::complex<float>> RealFFT::forward(const std::vector<float>& input) const {
  if (input.size() != size_) throw std::invalid_argument("FFT input has the wrong length");
  std::vector<std::complex<float>> out(bins());
  forward(input.data(), out.data());
  return out;
}

}  // namespace platform::dsp
