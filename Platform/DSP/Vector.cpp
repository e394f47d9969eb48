#include "Platform/DSP/Vector.hpp"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::dsp {

namespace {

/// Sets the BLAS library to one thread of its own, once, before any product.
void configureBlas() {
  static const bool configured = [] {
    openblas_set_num_threads(1);
    return true;
  }();
  (void)configured;
}
// At start-up too, while no other thread of ours can be inside the library.
const bool blasConfiguredAtStart = (configureBlas(), true);

thread_local int threadsAllowed = 1;

/// Waits briefly by spinning, then asleep. Between two operations of a
/// prediction the gap is a few microseconds, which a sleep and a wake-up
/// would double; on a machine whose cores are busy with other work, a
/// thread that spins longer only takes a core from that work.
constexpr auto kSpinFor = std::chrono::microseconds(50);

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

/// Spins while `value` holds `old` for at most kSpinFor; true when it changed.
template <typename T>
bool spinWhileEqual(const std::atomic<T>& value, T old) {
  const auto until = std::chrono::steady_clock::now() + kSpinFor;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (value.load(std::memory_order_acquire) != old) return true;
      cpuRelax();
    }
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

/// Threads that run the blocks of `parallelFor`. Blocks are claimed one at a
/// time by whichever thread is free first, the caller's included: a worker
/// that the system does not run for a while (other programs busy on every
/// core) leaves its share to the threads that do run, instead of holding up
/// the whole operation. Idle workers spin for a few microseconds, then sleep.
/// Blocks never wait on anything, so a caller waiting for its blocks cannot
/// deadlock the pool.
class BlockWorkers {
 public:
  static BlockWorkers& shared() {
    static BlockWorkers workers;
    return workers;
  }

  /// Runs block(i) for every i < count on the calling thread and up to
  /// `helpers` workers; returns when every block has ended.
  void run(size_t count, int helpers, const std::function<void(size_t)>& block) {
    Job job;
    job.block = &block;
    job.count = count;
    job.left.store(static_cast<uint32_t>(count), std::memory_order_relaxed);
    job.helpersWanted = std::min<int>(helpers, static_cast<int>(threads_.size()));
    if (job.helpersWanted > 0) {
      {
        std::lock_guard lock(m_);
        jobs_.push_back(&job);
      }
      // Only the first workers are called, as many as the job wants: waking
      // every worker of the pool for each operation had the idle ones spin
      // on cores of their own, which cost a prediction on four threads of an
      // eight-core machine 15% of its time beside the same run pinned to
      // four cores. Any called worker that the system holds back still costs
      // only the blocks it has claimed.
      for (int w = 0; w < job.helpersWanted; ++w) {
        auto& call = *calls_[static_cast<size_t>(w)];
        call.fetch_add(1, std::memory_order_release);
        call.notify_one();
      }
    }
    runBlocks(job);
    for (uint32_t left; (left = job.left.load(std::memory_order_acquire)) != 0;)
      if (!spinWhileEqual(job.left, left)) job.left.wait(left, std::memory_order_acquire);
    if (job.helpersWanted > 0) {
      std::unique_lock lock(m_);
      jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
      released_.wait(lock, [&] { return job.helpers == 0; });
    }
  }

 private:
  struct Job {
    const std::function<void(size_t)>* block = nullptr;
    size_t count = 0;
    std::atomic<size_t> next{0};
    std::atomic<uint32_t> left{0};
    int helpersWanted = 0;
    int helpers = 0;  ///< workers inside the job (guarded by m_)
  };

  BlockWorkers() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned count = std::min(cores, 64u) - 1;
    for (unsigned i = 0; i < count; ++i) calls_.push_back(std::make_unique<std::atomic<uint32_t>>(0));
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this, i] { work(*calls_[i]); });
  }
  ~BlockWorkers() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
    }
    for (auto& call : calls_) {
      call->fetch_add(1, std::memory_order_release);
      call->notify_one();
    }
    for (auto& t : threads_) t.join();
  }

  static void runBlocks(Job& job) {
    for (;;) {
      const size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= job.count) return;
      (*job.block)(i);
      if (job.left.fetch_sub(1, std::memory_order_acq_rel) == 1) job.left.notify_all();
    }
  }

  void work(std::atomic<uint32_t>& call) {
    for (;;) {
      const uint32_t seen = call.load(std::memory_order_acquire);
      Job* job = nullptr;
      {
        std::lock_guard lock(m_);
        if (stopping_) return;
        for (Job* j : jobs_)
          if (j->helpers < j->helpersWanted && j->next.load(std::memory_order_relaxed) < j->count) {
            job = j;
            ++j->helpers;
            break;
          }
      }
      if (job) {
        runBlocks(*job);
        std::lock_guard lock(m_);
        if (--job->helpers == 0) released_.notify_all();
        continue;
      }
      if (!spinWhileEqual(call, seen)) call.wait(seen, std::memory_order_acquire);
    }
  }

  std::mutex m_;
  std::condition_variable released_;
  std::vector<Job*> jobs_;
  /// One call counter per worker, raised to wake it.
  std::vector<std::unique_ptr<std::atomic<uint32_t>>> calls_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

void blasSgemm(bool transposeA, bool transposeB, size_t m, size_t n, size_t k, float alpha, const float* a,
               size_t lda, const float* b, size_t ldb, float beta, float* c, size_t ldc) {
  cblas_sgemm(CblasRowMajor, transposeA ? CblasTrans : CblasNoTrans, transposeB ? CblasTrans : CblasNoTrans,
              static_cast<blasint>(m), static_cast<blasint>(n), static_cast<blasint>(k), alpha, a,
              static_cast<blasint>(lda), b, static_cast<blasint>(ldb), beta, c, static_cast<blasint>(ldc));
}

}  // namespace

void sgemv(size_t m, size_t n, float alpha, const float* a, size_t lda, const float* x, float beta, float* y) {
  if (m == 0) return;
  if (n == 0) {
    for (size_t i = 0; i < m; ++i) y[i] = beta == 0 ? 0.0f : beta * y[i];
    return;
  }
  configureBlas();
  const auto rowsOf = [&](size_t r0, size_t r1) {
    cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<blasint>(r1 - r0), static_cast<blasint>(n), alpha, a + r0 * lda,
                static_cast<blasint>(lda), x, 1, beta, y + r0, 1);
  };
  // Same threshold as products: about a million multiply-adds a block.
  const size_t grain = std::max<size_t>(64, (size_t{1} << 20) / n);
  if (threadsAllowed <= 1 || m < 2 * grain) {
    rowsOf(0, m);
    return;
  }
  parallelFor(m, grain, rowsOf);
}

void parallelFor(size_t count, size_t grain, const std::function<void(size_t, size_t)>& body) {
  if (count == 0) return;
  static const size_t cores = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 64);
  size_t blocks = std::min({static_cast<size_t>(std::max(1, threadsAllowed)), cores, count / std::max<size_t>(grain, 1)});
  if (blocks <= 1) {
    const MatrixThreads one(1);
    body(0, count);
    return;
  }
  std::mutex failedMutex;
  std::exception_ptr failed;
  const std::function<void(size_t)> block = [&](size_t i) {
    try {
      const MatrixThreads one(1);
      body(count * i / blocks, count * (i + 1) / blocks);
    } catch (...) {
      std::lock_guard lock(failedMutex);
      if (!failed) failed = std::current_exception();
    }
  };
  BlockWorkers::shared().run(blocks, static_cast<int>(blocks) - 1, block);
  if (failed) std::rethrow_exception(failed);
}

void parallelForEach(size_t count, const std::function<void(size_t)>& body) {
  if (count == 0) return;
  static const size_t cores = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 64);
  const size_t threads = std::min({static_cast<size_t>(std::max(1, threadsAllowed)), cores, count});
  std::mutex failedMutex;
  std::exception_ptr failed;
  const std::function<void(size_t)> block = [&](size_t i) {
    try {
      const MatrixThreads one(1);
      body(i);
    } catch (...) {
      std::lock_guard lock(failedMutex);
      if (!failed) failed = std::current_exception();
    }
  };
  if (threads <= 1) {
    for (size_t i = 0; i < count; ++i) block(i);
  } else {
    BlockWorkers::shared().run(count, static_cast<int>(threads) - 1, block);
  }
  if (failed) std::rethrow_exception(failed);
}

MatrixThreads::MatrixThreads(int count) : previous_(threadsAllowed) { threadsAllowed = std::max(1, count); }
MatrixThreads::~MatrixThreads() { threadsAllowed = previous_; }
int MatrixThreads::current() { return threadsAllowed; }

float dot(const float* a, const float* b, size_t n) {
  double acc = 0;
  for (size_t i = 0; i < n; ++i) acc += double(a[i]) * double(b[i]);
  return static_cast<float>(acc);
}

float sumOfSquares(const float* a, size_t n) { return dot(a, a, n); }

float sum(const float* a, size_t n) {
  double acc = 0;
  for (size_t i = 0; i < n; ++i) acc += a[i];
  return static_cast<float>(acc);
}

void scale(const float* a, float s, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = a[i] * s;
}

void add(const float* a, const float* b, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

void multiply(const float* a, const float* b, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = a[i] * b[i];
}

void fill(float value, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = value;
}

MaxWithIndex maxWithIndex(const float* a, ptrdiff_t stride, size_t n) {
  MaxWithIndex best{-std::numeric_limits<float>::infinity(), 0};
  bool found = false;
  for (size_t i = 0; i < n; ++i) {
    const float v = a[static_cast<ptrdiff_t>(i) * stride];
    if (std::isnan(v)) continue;
    // Strictly greater keeps the lowest index on ties.
    if (!found || v > best.value) {
      best = {v, i};
      found = true;
    }
  }
  if (!found && n > 0) best = {a[0], 0};
  return best;
}

MaxWithIndex maxWithIndex(const float* a, size_t n) { return maxWithIndex(a, 1, n); }

void exp(const float* a, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = std::exp(a[i]);
}

void log(const float* a, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = std::log(a[i]);
}

void transpose(const float* a, size_t rows, size_t cols, float* out) {
  if (rows == 0 || cols == 0) return;
  // Blocks of 32 x 32 keep both the rows read and the rows written in cache.
  constexpr size_t block = 32;
  for (size_t r0 = 0; r0 < rows; r0 += block) {
    const size_t r1 = std::min(rows, r0 + block);
    for (size_t c0 = 0; c0 < cols; c0 += block) {
      const size_t c1 = std::min(cols, c0 + block);
      for (size_t r = r0; r < r1; ++r)
        for (size_t c = c0; c < c1; ++c) out[c * rows + r] = a[r * cols + c];
    }
  }
}

void stridedCopy(const float* src, ptrdiff_t srcStride, float* dst, ptrdiff_t dstStride, size_t n) {
  if (n == 0) return;
  if (srcStride == 1 && dstStride == 1) {
    if (src != dst) std::memmove(dst, src, n * sizeof(float));
    return;
  }
  if (srcStride > 0 && dstStride > 0 && srcStride <= INT_MAX && dstStride <= INT_MAX && n <= size_t(INT_MAX)) {
    configureBlas();
    cblas_scopy(static_cast<int>(n), src, static_cast<int>(srcStride), dst, static_cast<int>(dstStride));
    return;
  }
  for (size_t i = 0; i < n; ++i) dst[static_cast<ptrdiff_t>(i) * dstStride] = src[static_cast<ptrdiff_t>(i) * srcStride];
}

void sgemm(bool transposeA, bool transposeB, size_t m, size_t n, size_t k, float alpha,
           const float* a, size_t lda, const float* b, size_t ldb, float beta, float* c, size_t ldc) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    for (size_t i = 0; i < m; ++i)
      for (size_t j = 0; j < n; ++j) c[i * ldc + j] = beta == 0 ? 0.0f : beta * c[i * ldc + j];
    return;
  }
  configureBlas();
  // A block is worth a thread from about a million multiply-adds on, and
  // holds at least 8 rows.
  constexpr double minWorkPerBlock = double(1 << 20);
  size_t blocks = static_cast<size_t>(std::max(1, threadsAllowed));
  if (blocks > 1) {
    blocks = std::min({blocks, m / 8,
                       static_cast<size_t>(std::min(1e6, double(m) * double(n) * double(k) / minWorkPerBlock))});
  }
  if (blocks <= 1) {
    blasSgemm(transposeA, transposeB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    return;
  }
  // Row block [r0, r1) of C needs rows r0… of op(A): rows of A as stored, or
  // its columns when A is transposed. B is shared.
  // The blocks run where every other split runs (parallelFor), so products
  // and element-wise work share one set of threads.
  parallelFor(blocks, 1, [&](size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i) {
      const size_t r0 = m * i / blocks, r1 = m * (i + 1) / blocks;
      const float* aBlock = transposeA ? a + r0 : a + r0 * lda;
      blasSgemm(transposeA, transposeB, r1 - r0, n, k, alpha, aBlock, lda, b, ldb, beta, c + r0 * ldc, ldc);
    }
  });
}

}  // namespace platform::dsp
