#include "FastClusterWrapper/FastClusterWrapper.h"

#include <immintrin.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

// The tie-breaks decide the tree, so every squared distance is summed in
// coordinate order with one fused multiply-add per coordinate, exactly as a
// plain scalar loop would. What runs in parallel is the pairs: eight pairs
// share a vector register (one lane each, every lane summing its own pair in
// order), and the initial candidates and the per-merge scans are split over
// threads. The minimum over a scan is taken as the smallest (distance, id)
// pair, which is the same node an ascending walk taking strict improvements
// finds.

namespace {

struct nan_error : std::exception {
  const char* what() const noexcept override { return "NaN dissimilarity"; }
};

constexpr size_t kLanes = 8;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// Distance kernels. The slot store keeps vectors in blocks of eight: block b
// holds coordinate k of slot 8b + l at [b * dim * 8 + k * 8 + l].

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
#define FASTCLUSTER_AVX512 __attribute__((target("avx512f,avx2,fma")))
#define FASTCLUSTER_AVX2 __attribute__((target("avx2,fma")))

/// Distances from Q query vectors to blocks [b0, b1): out[q][8b + l].
template <int Q>
FASTCLUSTER_AVX512 void blockDistancesAvx512(const double* const* queries, const double* store, size_t dim, size_t b0,
                                             size_t b1, double* const* out) {
  constexpr int B = Q == 1 ? 8 : 4;
  const size_t stride = dim * kLanes;
  size_t b = b0;
  for (; b + B <= b1; b += B) {
    __m512d acc[Q][B];
    #pragma GCC unroll 8
    for (int q = 0; q < Q; ++q)
      #pragma GCC unroll 8
      for (int u = 0; u < B; ++u) acc[q][u] = _mm512_setzero_pd();
    const double* base = store + b * stride;
    for (size_t k = 0; k < dim; ++k) {
      __m512d t[B];
      #pragma GCC unroll 8
      for (int u = 0; u < B; ++u) t[u] = _mm512_loadu_pd(base + u * stride + k * kLanes);
      #pragma GCC unroll 8
      for (int q = 0; q < Q; ++q) {
        const __m512d x = _mm512_set1_pd(queries[q][k]);
        #pragma GCC unroll 8
        for (int u = 0; u < B; ++u) {
          const __m512d d = _mm512_sub_pd(x, t[u]);
          acc[q][u] = _mm512_fmadd_pd(d, d, acc[q][u]);
        }
      }
    }
    #pragma GCC unroll 8
    for (int q = 0; q < Q; ++q)
      #pragma GCC unroll 8
      for (int u = 0; u < B; ++u) _mm512_storeu_pd(out[q] + (b + u) * kLanes, acc[q][u]);
  }
  for (; b < b1; ++b) {
    __m512d acc[Q];
    #pragma GCC unroll 8
    for (int q = 0; q < Q; ++q) acc[q] = _mm512_setzero_pd();
    const double* base = store + b * stride;
    for (size_t k = 0; k < dim; ++k) {
      const __m512d t = _mm512_loadu_pd(base + k * kLanes);
      #pragma GCC unroll 8
      for (int q = 0; q < Q; ++q) {
        const __m512d d = _mm512_sub_pd(_mm512_set1_pd(queries[q][k]), t);
        acc[q] = _mm512_fmadd_pd(d, d, acc[q]);
      }
    }
    #pragma GCC unroll 8
    for (int q = 0; q < Q; ++q) _mm512_storeu_pd(out[q] + b * kLanes, acc[q]);
  }
}

template <int Q>
FASTCLUSTER_AVX2 void blockDistancesAvx2(const double* const* queries, const double* store, size_t dim, size_t b0,
                                         size_t b1, double* const* out) {
  const size_t stride = dim * kLanes;
  for (size_t b = b0; b < b1; ++b) {
    __m256d acc[Q][2];
    #pragma GCC unroll 8
    for (int q = 0; q < Q; ++q) acc[q][0] = acc[q][1] = _mm256_setzero_pd();
    const double* base = store + b * stride;
    for (size_t k = 0; k < dim; ++k) {
      const __m256d lo = _mm256_loadu_pd(base + k * kLanes), hi = _mm256_loadu_pd(base + k * kLanes + 4);
      #pragma GCC unroll 8
      for (int q = 0; q < Q; ++q) {
        const __m256d x = _mm256_set1_pd(queries[q][k]);
        const __m256d dl = _mm256_sub_pd(x, lo), dh = _mm256_sub_pd(x, hi);
        acc[q][0] = _mm256_fmadd_pd(dl, dl, acc[q][0]);
        acc[q][1] = _mm256_fmadd_pd(dh, dh, acc[q][1]);
      }
    }
    #pragma GCC unroll 8
    for (int q = 0; q < Q; ++q) {
      _mm256_storeu_pd(out[q] + b * kLanes, acc[q][0]);
      _mm256_storeu_pd(out[q] + b * kLanes + 4, acc[q][1]);
    }
  }
}
#pragma GCC diagnostic pop

template <int Q>
void blockDistancesScalar(const double* const* queries, const double* store, size_t dim, size_t b0, size_t b1,
                          double* const* out) {
  const size_t stride = dim * kLanes;
  for (size_t b = b0; b < b1; ++b)
    for (int q = 0; q < Q; ++q)
      for (size_t l = 0; l < kLanes; ++l) {
        double acc = 0.0;
        for (size_t k = 0; k < dim; ++k) {
          const double d = queries[q][k] - store[b * stride + k * kLanes + l];
          acc = std::fma(d, d, acc);
        }
        out[q][b * kLanes + l] = acc;
      }
}

enum class Isa { scalar, avx2, avx512 };

Isa detectIsa() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma")) return Isa::avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Isa::avx2;
  return Isa::scalar;
}

template <int Q>
void blockDistances(Isa isa, const double* const* queries, const double* store, size_t dim, size_t b0, size_t b1,
                    double* const* out) {
  switch (isa) {
    case Isa::avx512:
      return blockDistancesAvx512<Q>(queries, store, dim, b0, b1, out);
    case Isa::avx2:
      return blockDistancesAvx2<Q>(queries, store, dim, b0, b1, out);
    case Isa::scalar:
      return blockDistancesScalar<Q>(queries, store, dim, b0, b1, out);
  }
}

// ---------------------------------------------------------------------------
// Threads of one call. A job is split into chunks that the caller and the
// helpers claim one at a time, so a helper the system has not scheduled yet
// holds nobody up: the caller runs the chunks left over itself, and waits
// only for chunks already begun. Helpers spin briefly between jobs (merges
// come quickly one after another), then sleep. A job is a function pointer
// and a context, so running one allocates nothing.

class ScanTeam {
 public:
  using Job = void (*)(void* context, unsigned member, size_t chunk);
  static constexpr size_t kMaxChunks = (size_t{1} << 20) - 1;

  explicit ScanTeam(unsigned wanted) {
    for (unsigned i = 1; i < wanted; ++i) {
      try {
        threads_.emplace_back([this, i] { work(i); });
      } catch (const std::system_error&) {
        break;  // fewer helpers, same results
      }
    }
  }

  ~ScanTeam() {
    stop_.store(true, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    for (auto& t : threads_) t.join();
  }

  ScanTeam(const ScanTeam&) = delete;
  ScanTeam& operator=(const ScanTeam&) = delete;

  unsigned members() const { return static_cast<unsigned>(threads_.size()) + 1; }

  /// Runs job(context, member, c) for every chunk c < chunks (at most
  /// kMaxChunks) and returns when all have ended.
  void run(Job job, void* context, size_t chunks) {
    if (threads_.empty() || chunks <= 1) {
      for (size_t c = 0; c < chunks; ++c) job(context, 0, c);
      return;
    }
    job_ = job;
    context_ = context;
    done_.store(0, std::memory_order_relaxed);
    const uint32_t generation = (generation_.load(std::memory_order_relaxed) + 1) & kGenerationMask;
    ticket_.store((uint64_t(generation) << 40) | (uint64_t(chunks) << 20), std::memory_order_release);
    generation_.store(generation, std::memory_order_release);
    generation_.notify_all();
    claimAndRun(generation, 0);
    for (int spin = 0; done_.load(std::memory_order_acquire) != chunks; ++spin) {
      if (spin < 4000)
        _mm_pause();
      else
        std::this_thread::yield();
    }
  }

 private:
  static constexpr uint32_t kGenerationMask = (1u << 24) - 1;
  static constexpr uint64_t kField = (uint64_t{1} << 20) - 1;

  void claimAndRun(uint32_t generation, unsigned member) {
    uint64_t t = ticket_.load(std::memory_order_acquire);
    for (;;) {
      const uint64_t next = t & kField, chunks = (t >> 20) & kField;
      if ((t >> 40) != generation || next >= chunks) return;
      if (!ticket_.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
      // The job fields were written before this generation's ticket, and
      // stay until every claimed chunk has ended.
      job_(context_, member, size_t(next));
      done_.fetch_add(1, std::memory_order_release);
      t = ticket_.load(std::memory_order_acquire);
    }
  }

  void work(unsigned member) {
    uint32_t seen = 0;
    for (;;) {
      uint32_t now = generation_.load(std::memory_order_acquire);
      for (int spin = 0; now == seen; ++spin) {
        if (spin < 4000)
          _mm_pause();
        else
          generation_.wait(seen, std::memory_order_acquire);
        now = generation_.load(std::memory_order_acquire);
      }
      seen = now;
      if (stop_.load(std::memory_order_relaxed)) return;
      claimAndRun(now, member);
    }
  }

  std::vector<std::thread> threads_;
  std::atomic<uint64_t> ticket_{0};  // generation << 40 | chunks << 20 | next chunk
  std::atomic<uint32_t> generation_{0};
  std::atomic<size_t> done_{0};
  std::atomic<bool> stop_{false};
  Job job_ = nullptr;
  void* context_ = nullptr;
};

unsigned usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

// ---------------------------------------------------------------------------

/// a * b, or throws std::bad_alloc when it exceeds `limit`.
size_t checkedProduct(size_t a, size_t b, size_t limit) {
  if (a != 0 && b > limit / a) throw std::bad_alloc();
  return a * b;
}

template <typename T>
std::unique_ptr<T[]> allocate(size_t count) {
  checkedProduct(count, sizeof(T), std::numeric_limits<size_t>::max() / 2);
  return std::unique_ptr<T[]>(new T[count]());
}

/// A zero-filled buffer of doubles on huge pages where the system gives
/// them: the big stores are touched once each, and on small pages their
/// first touch costs more than filling them.
struct LargeBufferFree {
  void operator()(double* p) const { std::free(p); }
};
using LargeBuffer = std::unique_ptr<double[], LargeBufferFree>;

LargeBuffer allocateLarge(size_t count) {
  constexpr size_t huge = size_t{2} << 20;
  const size_t bytes = checkedProduct(count, sizeof(double), std::numeric_limits<size_t>::max() / 2);
  const size_t rounded = (std::max<size_t>(bytes, 1) + huge - 1) / huge * huge;
  void* p = bytes >= huge ? std::aligned_alloc(huge, rounded) : std::malloc(std::max<size_t>(bytes, 1));
  if (p == nullptr) throw std::bad_alloc();
  if (bytes >= huge) madvise(p, rounded, MADV_HUGEPAGE);
  std::memset(p, 0, bytes);
  return LargeBuffer(static_cast<double*>(p));
}

/// The vectors of the nodes: rows of X for leaves, the centroid store for
/// merged nodes.
struct CentroidDissimilarity {
  const double* X;
  int32_t dim;
  int32_t n;
  LargeBuffer centroids;  // (n - 1) * dim
  std::unique_ptr<int32_t[]> members;   // 2n - 1

  CentroidDissimilarity(const double* x, int32_t rows, int32_t columns) : X(x), dim(columns), n(rows) {
    centroids = allocateLarge(checkedProduct(size_t(n) - 1, size_t(dim), std::numeric_limits<size_t>::max() / 16));
    members = allocate<int32_t>(2 * size_t(n) - 1);
    for (int32_t k = 0; k < n; ++k) members[k] = 1;
  }

  const double* vector(int32_t id) const {
    return id < n ? X + size_t(id) * size_t(dim) : centroids.get() + size_t(id - n) * size_t(dim);
  }
  double* centroid(int32_t id) { return centroids.get() + size_t(id - n) * size_t(dim); }
};

/// Indexed min-heap over node ids, keyed by the bounds array.
struct binary_min_heap {
  const double* A;
  int32_t size;
  std::unique_ptr<int32_t[]> I;  // node at each heap position
  std::unique_ptr<int32_t[]> R;  // heap position of each node

  binary_min_heap(const double* keys, int32_t n) : A(keys), size(n - 1) {
    I = allocate<int32_t>(size_t(n) - 1);
    R = allocate<int32_t>(2 * size_t(n) - 2);
    for (int32_t k = 0; k < n - 1; ++k) {
      I[k] = k + 1;
      R[k + 1] = k;
    }
  }

  double key(int32_t position) const { return A[I[position]]; }
  int32_t top() const { return I[0]; }

  void swapPositions(int32_t a, int32_t b) {
    std::swap(I[a], I[b]);
    R[I[a]] = a;
    R[I[b]] = b;
  }

  void heapify() {
    for (int32_t p = size / 2 - 1; p >= 0; --p) siftDown(p);
  }

  void siftDown(int32_t p) {
    for (int32_t l; (l = 2 * p + 1) < size;) {
      const int32_t r = l + 1;
      int32_t child;
      if (key(l) >= key(p)) {
        if (r >= size || key(r) >= key(p)) return;
        child = r;
      } else {
        child = (r < size && key(r) < key(l)) ? r : l;
      }
      swapPositions(p, child);
      p = child;
    }
  }

  void siftUp(int32_t p) {
    while (p > 0) {
      const int32_t q = (p - 1) / 2;
      if (!(key(p) < key(q))) return;
      swapPositions(p, q);
      p = q;
    }
  }

  void remove(int32_t x) {
    --size;
    const int32_t position = R[x];
    const int32_t moved = I[size];
    if (position == size) return;  // x was last: nothing moves
    I[position] = moved;
    R[moved] = position;
    if (A[moved] <= A[x])
      siftUp(position);
    else
      siftDown(position);
  }

  void replace(int32_t oldNode, int32_t newNode, double value, double* bounds) {
    const int32_t position = R[oldNode];
    const double previous = bounds[oldNode];
    I[position] = newNode;
    R[newNode] = position;
    bounds[newNode] = value;
    if (value <= previous)
      siftUp(position);
    else
      siftDown(position);
  }
};

/// Nodes 0 … 2n−2 in ascending order; a node is inactive when next = 0.
struct ActiveList {
  std::unique_ptr<int32_t[]> next, prev;
  int32_t head = 0;

  explicit ActiveList(int32_t n) {
    next = allocate<int32_t>(2 * size_t(n));
    prev = allocate<int32_t>(2 * size_t(n));
    for (int32_t k = 0; k <= 2 * n - 2; ++k) {
      next[k] = k + 1;
      prev[k + 1] = k;
    }
  }
  bool active(int32_t x) const { return next[x] != 0; }
  void remove(int32_t x) {
    if (x == head) {
      head = next[x];
    } else {
      next[prev[x]] = next[x];
      prev[next[x]] = prev[x];
    }
    next[x] = 0;
  }
};

/// The vectors of the created, active nodes packed into slots 0 … count−1,
/// eight slots a block, with the node id of each slot.
struct SlotStore {
  size_t dim;
  LargeBuffer data;
  std::unique_ptr<int32_t[]> idOfSlot, slotOfId;
  size_t count = 0;

  SlotStore(int32_t n, int32_t columns) : dim(size_t(columns)) {
    const size_t blocks = (size_t(n) + kLanes - 1) / kLanes;
    data = allocateLarge(checkedProduct(checkedProduct(blocks, kLanes, SIZE_MAX), dim, std::numeric_limits<size_t>::max() / 16));
    // One block more than the slots need, so block-wise scans can read it.
    idOfSlot = allocate<int32_t>(blocks * kLanes);
    slotOfId = allocate<int32_t>(2 * size_t(n) - 1);
  }

  size_t blocks() const { return (count + kLanes - 1) / kLanes; }

  void write(size_t slot, const double* v) {
    double* base = data.get() + (slot / kLanes) * dim * kLanes + slot % kLanes;
    for (size_t k = 0; k < dim; ++k) base[k * kLanes] = v[k];
  }
  void add(int32_t id, const double* v) {
    write(count, v);
    idOfSlot[count] = id;
    slotOfId[id] = static_cast<int32_t>(count);
    ++count;
  }
  void remove(int32_t id) {
    const size_t slot = size_t(slotOfId[id]), last = count - 1;
    if (slot != last) {
      const double* from = data.get() + (last / kLanes) * dim * kLanes + last % kLanes;
      double* to = data.get() + (slot / kLanes) * dim * kLanes + slot % kLanes;
      for (size_t k = 0; k < dim; ++k) to[k * kLanes] = from[k * kLanes];
      idOfSlot[slot] = idOfSlot[last];
      slotOfId[idOfSlot[slot]] = static_cast<int32_t>(slot);
    }
    --count;
  }
};

struct Nearest {
  double distance = kInfinity;
  int32_t id = std::numeric_limits<int32_t>::max();
  bool nan = false;
  char padding[48];  // one cache line per member

  void offer(double d, int32_t j) {
    if (std::isnan(d)) {
      nan = true;
    } else if (d < distance || (d == distance && j < id)) {
      distance = d;
      id = j;
    }
  }
  void merge(const Nearest& other) {
    nan = nan || other.nan;
    if (other.id != std::numeric_limits<int32_t>::max()) offer(other.distance, other.id);
  }
};

// A scan is split into chunks of at least this many multiply-adds.
constexpr size_t kParallelScanWork = size_t{1} << 15;
constexpr size_t kScanChunks = 64;
constexpr size_t kInitialGroup = 4;

class Linkage {
 public:
  Linkage(const double* x, int32_t n, int32_t dim)
      : n_(n),
        dim_(dim),
        isa_(detectIsa()),
        dissimilarity_(x, n, dim),
        candidate_(allocate<int32_t>(2 * size_t(n) - 2)),
        bounds_(allocate<double>(2 * size_t(n) - 2)),
        heap_(bounds_.get(), n),
        list_(n),
        slots_(n, dim),
        distances_(allocate<double>(((size_t(n) + kLanes - 1) / kLanes) * kLanes)),
        records_(allocate<Record>(size_t(n) - 1)) {
    const double work = double(n) * double(n) / 2 * double(dim);
    const unsigned wanted = work < 4.0 * kParallelScanWork ? 1u : std::min(usableProcessors(), 64u);
    team_ = std::make_unique<ScanTeam>(wanted);
    results_ = allocate<Nearest>(kScanChunks);
    const size_t padded = ((size_t(n) + kLanes - 1) / kLanes) * kLanes;
    scratch_ = allocateLarge(checkedProduct(size_t(team_->members()) * kInitialGroup, padded, SIZE_MAX / 16));
    for (int32_t i = 0; i < n; ++i) slots_.add(i, dissimilarity_.vector(i));
  }

  void build(double* Z) {
    initialCandidates();
    if (n_ >= 3) heap_.heapify();
    mergeLoop();
    output(Z);
  }

 private:
  struct Record {
    int32_t first, second;
    double distance;
  };

  size_t initialGroups() const { return (size_t(n_) - 1 + kInitialGroup - 1) / kInitialGroup; }

  // Step 2: node i's nearest among nodes 0 … i−1, for every i ≥ 1. Rows go
  // in groups of four consecutive ones, the largest rows first.
  void initialCandidates() {
    initialNan_.store(false, std::memory_order_relaxed);
    initialChunks_ = std::min(initialGroups(), ScanTeam::kMaxChunks);
    team_->run(
        [](void* self, unsigned member, size_t chunk) {
          auto* linkage = static_cast<Linkage*>(self);
          const size_t groups = linkage->initialGroups(), chunks = linkage->initialChunks_;
          for (size_t g = groups * chunk / chunks; g < groups * (chunk + 1) / chunks; ++g)
            linkage->initialCandidatesOf(member, g);
        },
        this, initialChunks_);
    if (initialNan_.load(std::memory_order_relaxed)) throw nan_error();
  }

  void initialCandidatesOf(unsigned member, size_t group) {
    const size_t padded = ((size_t(n_) + kLanes - 1) / kLanes) * kLanes;
    double* out[kInitialGroup];
    for (size_t q = 0; q < kInitialGroup; ++q) out[q] = scratch_.get() + (member * kInitialGroup + q) * padded;
    // Rows first … last of this group, counted from the end.
    const size_t last = size_t(n_) - 1 - group * kInitialGroup;
    const size_t first = last >= kInitialGroup ? last + 1 - kInitialGroup : 1;
    const double* queries[kInitialGroup];
    const size_t count = last - first + 1;
    for (size_t q = 0; q < kInitialGroup; ++q) queries[q] = dissimilarity_.vector(int32_t(std::min(first + q, last)));
    const size_t blocks = (last + kLanes - 1) / kLanes;  // covers 0 … last−1
    if (count == kInitialGroup)
      blockDistances<4>(isa_, queries, slots_.data.get(), size_t(dim_), 0, blocks, out);
    else
      for (size_t q = 0; q < count; ++q)
        blockDistances<1>(isa_, &queries[q], slots_.data.get(), size_t(dim_), 0, blocks, &out[q]);
    for (size_t q = 0; q < count; ++q) {
      const size_t i = first + q;
      Nearest best;
      for (size_t j = 0; j < i; ++j) best.offer(out[q][j], int32_t(j));
      if (best.nan) {
        initialNan_.store(true, std::memory_order_relaxed);
        continue;
      }
      // Every distance +∞: the walk keeps its starting candidate 0.
      candidate_[i] = best.id == std::numeric_limits<int32_t>::max() ? 0 : best.id;
      bounds_[i] = best.distance;
    }
  }

  // The nearest created, active node with an id below `limit` to `query`.
  Nearest nearest(const double* query, int32_t limit) {
    query_ = query;
    limit_ = limit;
    const size_t blocks = slots_.blocks();
    const size_t work = slots_.count * size_t(dim_);
    scanChunks_ = team_->members() == 1 ? 1 : std::clamp<size_t>(work / kParallelScanWork, 1, std::min(kScanChunks, blocks));
    team_->run(
        [](void* self, unsigned, size_t chunk) { static_cast<Linkage*>(self)->scanChunk(chunk); }, this, scanChunks_);
    Nearest best = results_[0];
    for (size_t c = 1; c < scanChunks_; ++c) best.merge(results_[c]);
    return best;
  }

  void scanChunk(size_t chunk) {
    const size_t blocks = slots_.blocks();
    const size_t b0 = blocks * chunk / scanChunks_, b1 = blocks * (chunk + 1) / scanChunks_;
    double* out = distances_.get();
    blockDistances<1>(isa_, &query_, slots_.data.get(), size_t(dim_), b0, b1, &out);
    Nearest best;
    const size_t end = std::min(b1 * kLanes, slots_.count);
    for (size_t s = b0 * kLanes; s < end; ++s) {
      const int32_t j = slots_.idOfSlot[s];
      if (j < limit_) best.offer(out[s], j);
    }
    results_[chunk] = best;
  }

  void mergeLoop() {
    const int32_t n = n_;
    for (int32_t i = n; i <= 2 * n - 2; ++i) {
      int32_t p = heap_.top();
      while (!list_.active(candidate_[p])) {
        const Nearest best = nearest(dissimilarity_.vector(p), p);
        if (best.nan) throw nan_error();
        candidate_[p] = best.id;
        bounds_[p] = best.distance;
        heap_.siftDown(0);
        p = heap_.top();
      }
      const int32_t q = candidate_[p];
      list_.remove(p);
      list_.remove(q);
      slots_.remove(p);
      slots_.remove(q);
      records_[i - n] = {p, q, bounds_[p]};
      if (i == 2 * n - 2) break;

      const double mp = dissimilarity_.members[p], mq = dissimilarity_.members[q];
      const double* vp = dissimilarity_.vector(p);
      const double* vq = dissimilarity_.vector(q);
      double* c = dissimilarity_.centroid(i);
      for (int32_t k = 0; k < dim_; ++k) c[k] = std::fma(vp[k], mp, vq[k] * mq) / (mp + mq);
      dissimilarity_.members[i] = dissimilarity_.members[p] + dissimilarity_.members[q];

      const Nearest best = nearest(c, i);
      if (best.nan) throw nan_error();
      candidate_[i] = best.id;
      heap_.remove(std::max(q, list_.head));
      heap_.replace(p, i, best.distance, bounds_.get());
      slots_.add(i, c);
    }
  }

  void output(double* Z) {
    const size_t merges = size_t(n_) - 1;
    for (size_t t = 0; t < merges; ++t) records_[t].distance = std::sqrt(records_[t].distance);
    auto sizeOf = [&](int32_t id) { return id < n_ ? 1.0 : Z[size_t(id - n_) * 4 + 3]; };
    for (size_t t = 0; t < merges; ++t) {
      const Record& r = records_[t];
      double* row = Z + t * 4;
      row[0] = std::min(r.first, r.second);
      row[1] = std::max(r.first, r.second);
      row[2] = r.distance;
      row[3] = sizeOf(r.first) + sizeOf(r.second);
    }
  }

  int32_t n_, dim_;
  Isa isa_;
  CentroidDissimilarity dissimilarity_;
  std::unique_ptr<int32_t[]> candidate_;
  std::unique_ptr<double[]> bounds_;
  binary_min_heap heap_;
  ActiveList list_;
  SlotStore slots_;
  std::unique_ptr<double[]> distances_;
  std::unique_ptr<Record[]> records_;
  std::unique_ptr<ScanTeam> team_;
  std::unique_ptr<Nearest[]> results_;
  LargeBuffer scratch_;
  std::atomic<bool> initialNan_{false};
  size_t initialChunks_ = 1;
  const double* query_ = nullptr;
  int32_t limit_ = 0;
  size_t scanChunks_ = 1;
};

/// Throws std::bad_alloc when the buffers of a call could not fit in the
/// machine's memory, before anything is allocated (an allocator may
/// otherwise promise memory the system cannot give).
void requireMemory(size_t n, size_t dim) {
  constexpr size_t limit = std::numeric_limits<size_t>::max() / 4;
  const size_t padded = (n + kLanes - 1) / kLanes * kLanes;
  // Centroid store and slot store, then the per-node arrays and scratch.
  size_t bytes = checkedProduct(checkedProduct(n - 1 + padded, dim, limit), sizeof(double), limit);
  bytes += checkedProduct(n, 64 * sizeof(double) + 16 * sizeof(int32_t) + sizeof(double) * kInitialGroup * 64, limit);
  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0 && bytes / size_t(pageSize) >= size_t(pages)) throw std::bad_alloc();
}

}  // namespace

extern "C" int32_t fastcluster_compute_centroid_linkage(const double* X, size_t n, size_t dim, double* Z,
                                                        size_t capacity) {
  if (X == nullptr || Z == nullptr) return 1;
  if (n == 0) return 0;
  if (dim == 0) return 1;
  constexpr size_t limit = size_t{1} << 31;
  if (n >= limit || dim >= limit) return 2;
  if (capacity < 4 * (n - 1)) return 3;
  if (n == 1) return 0;
  try {
    // Everything is allocated and the output written only after every merge
    // succeeded; Z is written only by the output pass.
    std::unique_ptr<Linkage> linkage;
    try {
      requireMemory(n, dim);
      linkage = std::make_unique<Linkage>(X, int32_t(n), int32_t(dim));
    } catch (const std::bad_alloc&) {
      return 4;
    } catch (const std::length_error&) {
      return 4;
    }
    linkage->build(Z);
    return 0;
  } catch (const nan_error&) {
    return 5;
  } catch (const std::bad_alloc&) {
    return 4;
  } catch (const std::exception&) {
    return 5;
  } catch (...) {
    return 255;
  }
}
