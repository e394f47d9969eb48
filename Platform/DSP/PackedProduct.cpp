#include "Platform/DSP/PackedProduct.hpp"

#include "Platform/DSP/Vector.hpp"

#include <dnnl.hpp>
#include <omp.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace platform::dsp {

namespace {

dnnl::engine& cpuEngine() {
  static dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

using dt = dnnl::memory::data_type;
using tag = dnnl::memory::format_tag;
using dims = dnnl::memory::dims;

dims dimsOf(size_t a, size_t b) { return {static_cast<dnnl::memory::dim>(a), static_cast<dnnl::memory::dim>(b)}; }

}  // namespace

struct PackedProduct::Impl {
  dnnl::memory::desc weightsDesc;
  dnnl::memory weights;
  std::mutex m;
  /// One primitive per row count and bias presence, made on first use.
  mutable std::map<std::pair<size_t, bool>, dnnl::matmul> primitives;

  dnnl::matmul::primitive_desc describe(size_t m, size_t n, size_t k, const dnnl::memory::desc& w, bool bias) const {
    const dnnl::memory::desc src(dimsOf(m, k), dt::f32, tag::ab), dst(dimsOf(m, n), dt::f32, tag::ab);
    if (bias) {
      const dnnl::memory::desc b(dimsOf(1, n), dt::f32, tag::ab);
      return dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, w, b, dst), cpuEngine());
    }
    return dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, w, dst), cpuEngine());
  }
};

PackedProduct::PackedProduct(const float* w, size_t n, size_t k) : impl_(std::make_unique<Impl>()), n_(n), k_(k) {
  try {
    // W [n, k] row-major is the k x n weights matrix in column-major ("ba").
    const dnnl::memory::desc plain(dimsOf(k, n), dt::f32, tag::ba);
    const dnnl::memory::desc any(dimsOf(k, n), dt::f32, tag::any);
    // The layout the kernels want; it does not depend on the row count.
    const auto pd = impl_->describe(128, n, k, any, false);
    impl_->weightsDesc = pd.weights_desc();
    impl_->weights = dnnl::memory(impl_->weightsDesc, cpuEngine());
    dnnl::memory source(plain, cpuEngine(), const_cast<float*>(w));
    dnnl::stream stream(cpuEngine());
    omp_set_num_threads(1);
    dnnl::reorder(source, impl_->weights).execute(stream, source, impl_->weights);
    stream.wait();
  } catch (const dnnl::error& e) {
    throw std::runtime_error(std::string("packed product: ") + e.what());
  }
}

PackedProduct::~PackedProduct() = default;

void PackedProduct::multiply(const float* x, size_t m, const float* bias, float* y) const {
  if (m == 0 || n_ == 0) return;
  try {
    dnnl::matmul primitive;
    {
      std::lock_guard lock(impl_->m);
      auto key = std::make_pair(m, bias != nullptr);
      auto it = impl_->primitives.find(key);
      if (it == impl_->primitives.end()) {
        // Keep the cache small when every call has another row count.
        if (impl_->primitives.size() >= 16) impl_->primitives.clear();
        it = impl_->primitives.emplace(key, dnnl::matmul(impl_->describe(m, n_, k_, impl_->weightsDesc, bias != nullptr))).first;
      }
      primitive = it->second;
    }
    dnnl::stream stream(cpuEngine());
    dnnl::memory src({dimsOf(m, k_), dt::f32, tag::ab}, cpuEngine(), const_cast<float*>(x));
    dnnl::memory dst({dimsOf(m, n_), dt::f32, tag::ab}, cpuEngine(), y);
    std::unordered_map<int, dnnl::memory> args{{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, impl_->weights}, {DNNL_ARG_DST, dst}};
    if (bias) args.emplace(DNNL_ARG_BIAS, dnnl::memory({dimsOf(1, n_), dt::f32, tag::ab}, cpuEngine(), const_cast<float*>(bias)));
    // The library's OpenMP threads: as many as the caller may use.
    omp_set_num_threads(MatrixThreads::current());
    primitive.execute(stream, args);
    stream.wait();
  } catch (const dnnl::error& e) {
    throw std::runtime_error(std::string("packed product: ") + e.what());
  }
}

bool PackedProduct::available() {
  static const bool wide = [] {
    try {
      return dnnl::get_effective_cpu_isa() >= dnnl::cpu_isa::avx512_core;
    } catch (const dnnl::error&) {
      return false;
    }
  }();
  return wide;
}

}  // namespace platform::dsp
