#include "Platform/DSP/PackedProduct.hpp"

#include "Platform/DSP/Vector.hpp"

#include <dnnl.hpp>
#include <omp.h>

#include <algorithm>
#include <functional>
#include <map>
#include <vector>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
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

// The library runs every kernel on the calling thread; products are split
// over threads by their callers (parallelFor / parallelForEach), whose
// workers sleep when idle. The library's own OpenMP threads spin for a while
// after each product, and on a machine busy with other work a team thread
// that is not running holds up every product of the team.
int useThreads() {
  omp_set_num_threads(1);
  return 1;
}

dims dimsOf(size_t a, size_t b) { return {static_cast<dnnl::memory::dim>(a), static_cast<dnnl::memory::dim>(b)}; }

/// A product kernel and the scratch space it needs. The scratch space is
/// the caller's (one buffer per thread): the library's own is a single
/// buffer shared by every kernel, which products running on several
/// threads at once (heads of attention, groups of a convolution, models
/// predicting side by side) would overwrite in each other's hands.
struct Kernel {
  dnnl::matmul primitive;
  dnnl::memory::desc scratch;

  explicit Kernel(const dnnl::matmul::primitive_desc& pd) : primitive(pd), scratch(pd.scratchpad_desc()) {}

  void run(std::unordered_map<int, dnnl::memory> args) const {
    thread_local std::vector<unsigned char> buffer;
    if (buffer.size() < scratch.get_size()) buffer.resize(scratch.get_size());
    args.emplace(DNNL_ARG_SCRATCHPAD, dnnl::memory(scratch, cpuEngine(), buffer.data()));
    dnnl::stream stream(cpuEngine());
    primitive.execute(stream, args);
    stream.wait();
  }
};

dnnl::primitive_attr userScratch() {
  dnnl::primitive_attr attr;
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  return attr;
}

}  // namespace

struct PackedProduct::Impl {
  dnnl::memory::desc weightsDesc;
  dnnl::memory weights;
  std::mutex m;
  /// One primitive per row (or column) count, bias presence and thread
  /// count, made on first use.
  mutable std::map<std::tuple<size_t, bool, int>, std::shared_ptr<const Kernel>> primitives;
  /// Side::columns: W as given, row-major [n, k]. The product's wide kernels
  /// read it in place; W is the left operand there, so nothing is packed.
  std::vector<float> plain;

  std::shared_ptr<const Kernel> kernel(size_t count, bool bias, int threads,
                                       const std::function<dnnl::matmul::primitive_desc()>& make) {
    std::lock_guard lock(m);
    auto key = std::make_tuple(count, bias, threads);
    auto it = primitives.find(key);
    if (it == primitives.end()) {
      // Keep the cache small when every call has another count.
      if (primitives.size() >= 16) primitives.clear();
      it = primitives.emplace(key, std::make_shared<const Kernel>(make())).first;
    }
    return it->second;
  }

  dnnl::matmul::primitive_desc describe(size_t m, size_t n, size_t k, const dnnl::memory::desc& w, bool bias) const {
    const dnnl::memory::desc src(dimsOf(m, k), dt::f32, tag::ab), dst(dimsOf(m, n), dt::f32, tag::ab);
    if (bias) {
      const dnnl::memory::desc b(dimsOf(1, n), dt::f32, tag::ab);
      return dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, w, b, dst), userScratch(), cpuEngine());
    }
    return dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, w, dst), userScratch(), cpuEngine());
  }
};

PackedProduct::PackedProduct(const float* w, size_t n, size_t k, Side side)
    : impl_(std::make_unique<Impl>()), n_(n), k_(k), side_(side) {
  if (side == Side::columns) {
    impl_->plain.assign(w, w + n * k);
    return;
  }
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
    const dnnl::reorder::primitive_desc pd2(source, impl_->weights, userScratch());
    std::vector<unsigned char> scratch(pd2.scratchpad_desc().get_size());
    dnnl::reorder(pd2).execute(stream, {{DNNL_ARG_FROM, source},
                                        {DNNL_ARG_TO, impl_->weights},
                                        {DNNL_ARG_SCRATCHPAD, dnnl::memory(pd2.scratchpad_desc(), cpuEngine(), scratch.data())}});
    stream.wait();
  } catch (const dnnl::error& e) {
    throw std::runtime_error(std::string("packed product: ") + e.what());
  }
}

PackedProduct::~PackedProduct() = default;

namespace {
// Rows (or output channels) per block when a product is split over threads.
constexpr size_t kRowsPerBlock = 16;

// Splits [0, count) over the threads the caller may use, blocks of at least
// kRowsPerBlock; false when the product stays whole on this thread.
bool splitRows(size_t count, const std::function<void(size_t, size_t)>& rows) {
  const size_t threads = static_cast<size_t>(MatrixThreads::current());
  const size_t blocks = std::min(threads, count / kRowsPerBlock);
  if (blocks <= 1) return false;
  parallelFor(blocks, 1, [&](size_t b0, size_t b1) {
    for (size_t b = b0; b < b1; ++b) rows(count * b / blocks, count * (b + 1) / blocks);
  });
  return true;
}
}  // namespace

void PackedProduct::multiply(const float* x, size_t m, const float* bias, float* y) const {
  if (m == 0 || n_ == 0) return;
  if (side_ != Side::rows) throw std::runtime_error("packed product: the weights were laid out for columns");
  if (splitRows(m, [&](size_t r0, size_t r1) { multiply(x + r0 * k_, r1 - r0, bias, y + r0 * n_); })) return;
  try {
    const int threads = useThreads();
    const auto kernel =
        impl_->kernel(m, bias != nullptr, threads, [&] { return impl_->describe(m, n_, k_, impl_->weightsDesc, bias != nullptr); });
    dnnl::memory src({dimsOf(m, k_), dt::f32, tag::ab}, cpuEngine(), const_cast<float*>(x));
    dnnl::memory dst({dimsOf(m, n_), dt::f32, tag::ab}, cpuEngine(), y);
    std::unordered_map<int, dnnl::memory> args{{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, impl_->weights}, {DNNL_ARG_DST, dst}};
    if (bias) args.emplace(DNNL_ARG_BIAS, dnnl::memory({dimsOf(1, n_), dt::f32, tag::ab}, cpuEngine(), const_cast<float*>(bias)));
    kernel->run(std::move(args));
  } catch (const dnnl::error& e) {
    throw std::runtime_error(std::string("packed product: ") + e.what());
  }
}

void PackedProduct::multiplyColumns(const float* x, size_t cols, const float* bias, float* y) const {
  if (cols == 0 || n_ == 0) return;
  if (side_ != Side::columns) throw std::runtime_error("packed product: the weights were laid out for rows");
  // Split by output channels: rows of W and of y.
  const auto channels = [&](size_t r0, size_t r1) {
    const size_t rows = r1 - r0;
    try {
      const dnnl::memory::desc w(dimsOf(rows, k_), dt::f32, tag::ab), src(dimsOf(k_, cols), dt::f32, tag::ab),
          dst(dimsOf(rows, cols), dt::f32, tag::ab);
      // A bias along the output's rows sends the library to its reference
      // kernel; the output is filled with the bias first and the product
      // added to it instead.
      useThreads();
      const auto kernel = impl_->kernel(cols, bias != nullptr, static_cast<int>(rows), [&] {
        dnnl::primitive_attr attr = userScratch();
        if (bias) {
          dnnl::post_ops ops;
          ops.append_sum(1.0f);
          attr.set_post_ops(ops);
        }
        return dnnl::matmul::primitive_desc(dnnl::matmul::desc(w, src, dst), attr, cpuEngine());
      });
      float* out = y + r0 * cols;
      if (bias)
        for (size_t r = r0; r < r1; ++r) std::fill(y + r * cols, y + (r + 1) * cols, bias[r]);
      dnnl::memory wm(w, cpuEngine(), const_cast<float*>(impl_->plain.data() + r0 * k_)),
          xm(src, cpuEngine(), const_cast<float*>(x)), ym(dst, cpuEngine(), out);
      kernel->run({{DNNL_ARG_SRC, wm}, {DNNL_ARG_WEIGHTS, xm}, {DNNL_ARG_DST, ym}});
    } catch (const dnnl::error& e) {
      throw std::runtime_error(std::string("packed product: ") + e.what());
    }
  };
  if (!splitRows(n_, channels)) channels(0, n_);
}

bool wideProduct(bool transposeB, size_t m, size_t n, size_t k, const float* a, size_t lda, const float* b, size_t ldb,
                 float* c, size_t ldc) {
  // Below about 8 M multiply-adds the library's fixed cost per call loses
  // to OpenBLAS (measured on 125 x 125 x 128 and 250 x 250 x 128 products),
  // and so does a product over a few terms, which only streams its output
  // (256 x 192000 x 9, the first convolution of a speech encoder).
  if (m == 0 || n == 0 || k < 32 || static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k) < double(1 << 23) ||
      !PackedProduct::available())
    return false;
  // Over several threads, blocks of rows of C, each on the calling thread's
  // kernels (the same decision for every block: the whole product was large).
  if (splitRows(m, [&](size_t r0, size_t r1) {
        const MatrixThreads one(1);
        if (!wideProduct(transposeB, r1 - r0, n, k, a + r0 * lda, lda, b, ldb, c + r0 * ldc, ldc)) {
          // A block below the size threshold: the plain product serves it.
          sgemm(false, transposeB, r1 - r0, n, k, 1.0f, a + r0 * lda, lda, b, ldb, 0.0f, c + r0 * ldc, ldc);
        }
      }))
    return true;
  using Key = std::tuple<bool, size_t, size_t, size_t, size_t, size_t, size_t, int>;
  static std::mutex cacheMutex;
  static std::map<Key, std::shared_ptr<const Kernel>> cache;
  const auto d = [](size_t v) { return static_cast<dnnl::memory::dim>(v); };
  const dnnl::memory::desc ad(dimsOf(m, k), dt::f32, dims{d(lda), 1});
  const dnnl::memory::desc bd(dimsOf(k, n), dt::f32, transposeB ? dims{1, d(ldb)} : dims{d(ldb), 1});
  const dnnl::memory::desc cd(dimsOf(m, n), dt::f32, dims{d(ldc), 1});
  try {
    const int threads = useThreads();
    std::shared_ptr<const Kernel> kernel;
    {
      std::lock_guard lock(cacheMutex);
      const Key key{transposeB, m, n, k, lda, ldb, ldc, threads};
      auto it = cache.find(key);
      if (it == cache.end()) {
        if (cache.size() >= 64) cache.clear();
        it = cache.emplace(key, std::make_shared<const Kernel>(dnnl::matmul::primitive_desc(dnnl::matmul::desc(ad, bd, cd),
                                                                                           userScratch(), cpuEngine())))
                 .first;
      }
      kernel = it->second;
    }
    dnnl::memory am(ad, cpuEngine(), const_cast<float*>(a)), bm(bd, cpuEngine(), const_cast<float*>(b)), cm(cd, cpuEngine(), c);
    kernel->run({{DNNL_ARG_SRC, am}, {DNNL_ARG_WEIGHTS, bm}, {DNNL_ARG_DST, cm}});
  } catch (const dnnl::error& e) {
    throw std::runtime_error(std::string("wide product: ") + e.what());
  }
  return true;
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
