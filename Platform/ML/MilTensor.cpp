#include "Platform/ML/MilTensor.hpp"

#include <malloc.h>

#include "Platform/DSP/Float16.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>

#include <sys/mman.h>
#include <unistd.h>

namespace platform::ml::mil {

namespace {

struct DTypeInfo {
  DType type;
  const char* name;
  int bits;
};

constexpr DTypeInfo kTypes[] = {
    {DType::fp16, "fp16", 16},   {DType::bf16, "bf16", 16},     {DType::fp32, "fp32", 32},
    {DType::fp64, "fp64", 64},   {DType::int8, "int8", 8},      {DType::uint8, "uint8", 8},
    {DType::int16, "int16", 16}, {DType::uint16, "uint16", 16}, {DType::int32, "int32", 32},
    {DType::uint32, "uint32", 32}, {DType::int64, "int64", 64}, {DType::uint64, "uint64", 64},
    {DType::boolean, "bool", 8}, {DType::int4, "int4", 4},      {DType::uint1, "uint1", 1},
    {DType::uint2, "uint2", 2},  {DType::uint3, "uint3", 3},    {DType::uint4, "uint4", 4},
    {DType::uint6, "uint6", 6},  {DType::fp8e4m3, "fp8e4m3", 8}, {DType::fp8e5m2, "fp8e5m2", 8},
};

template <typename T>
T saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<T>::lowest())) return std::numeric_limits<T>::lowest();
  if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

}  // namespace

const char* dtypeName(DType t) {
  for (const auto& i : kTypes)
    if (i.type == t) return i.name;
  return "?";
}

std::optional<DType> dtypeNamed(const std::string& text) {
  for (const auto& i : kTypes)
    if (text == i.name) return i.type;
  return std::nullopt;
}

bool isFloat(DType t) {
  return t == DType::fp16 || t == DType::bf16 || t == DType::fp32 || t == DType::fp64 || t == DType::fp8e4m3 ||
         t == DType::fp8e5m2;
}

bool isInteger(DType t) { return !isFloat(t) && t != DType::boolean; }

int dtypeBits(DType t) {
  for (const auto& i : kTypes)
    if (i.type == t) return i.bits;
  return 8;
}

DType storageType(DType t) {
  switch (t) {
    case DType::int4: return DType::int8;
    case DType::uint1: case DType::uint2: case DType::uint3: case DType::uint4: case DType::uint6: return DType::uint8;
    case DType::fp8e4m3: case DType::fp8e5m2: case DType::fp64: return DType::fp32;
    default: return t;
  }
}

size_t storageSize(DType t) {
  switch (storageType(t)) {
    case DType::fp16: case DType::bf16: case DType::int16: case DType::uint16: return 2;
    case DType::fp32: case DType::int32: case DType::uint32: return 4;
    case DType::int64: case DType::uint64: return 8;
    default: return 1;
  }
}

float bf16ToFloat(uint16_t bits) {
  const uint32_t u = static_cast<uint32_t>(bits) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

uint16_t floatToBf16(float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  if (std::isnan(v)) return static_cast<uint16_t>((u >> 16) | 0x40);
  u += 0x7FFF + ((u >> 16) & 1);  // nearest, ties to even
  return static_cast<uint16_t>(u >> 16);
}

namespace {

// Large buffers come straight from the system and go straight back to it
// when the pool lets them go: a block freed to malloc below glibc's mmap
// threshold (which rises with every large block freed) stays in its heap,
// resident, however little the pool keeps. Under the address sanitizer they
// come from its allocator instead, which maps large blocks itself and still
// catches an access past a buffer's end.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kBuffersFromMalloc = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kBuffersFromMalloc = true;
#else
constexpr bool kBuffersFromMalloc = false;
#endif
#else
constexpr bool kBuffersFromMalloc = false;
#endif

constexpr size_t kHugePage = size_t{2} << 20;

// `capacity` is a multiple of 64 KB, hence of the page size.
void* mapBuffer(size_t capacity) {
  if (kBuffersFromMalloc) {
    const size_t align = capacity >= kHugePage ? kHugePage : 64;
    void* p = std::aligned_alloc(align, (capacity + align - 1) / align * align);
    if (!p) throw std::bad_alloc();
    if (align > 64) madvise(p, capacity, MADV_HUGEPAGE);
    return p;
  }
  if (capacity < kHugePage) {
    void* p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }
  // Aligned to a huge page, so that huge pages can back it (far fewer page
  // faults when first touched): map a huge page more and unmap the ends.
  const size_t span = capacity + kHugePage;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1), end = begin + capacity;
  if (begin > start) munmap(raw, begin - start);
  if (start + span > end) munmap(reinterpret_cast<void*>(end), start + span - end);
  void* p = reinterpret_cast<void*>(begin);
  madvise(p, capacity, MADV_HUGEPAGE);
  return p;
}

void unmapBuffer(void* p, size_t capacity) {
  if (kBuffersFromMalloc) std::free(p);
  else munmap(p, capacity);
}

// The prediction whose buffers the calling thread takes, if any.
thread_local PredictionBuffers* tPrediction = nullptr;
std::atomic<uint64_t> gPredictionIds{0};

}  // namespace

// Buffers of large tensors are kept when released and handed out again:
// one prediction makes the same few sizes over and over, and every fresh
// large allocation would otherwise come from the system as new pages (a
// page fault per 4 KB, the largest cost of a run). Small buffers go to
// malloc, which reuses them well on its own.
//
// What the pool keeps follows what recent predictions needed: each
// prediction counts the bytes of the distinct buffers it takes; the pool
// keeps at most, per model, the largest count of the last few predictions
// (or of those running, added up when several run at once), summed over
// the models seen, and gives back to the system the buffers not reused for
// longest when it holds more. Inputs of varying length would otherwise fill
// it with sizes never asked for again.
class BufferPool {
 public:
  static constexpr size_t minPooled = size_t{256} << 10;
  /// Finished predictions whose needs bound what the pool keeps.
  static constexpr size_t recentPredictions = 8;

  static BufferPool& shared() {
    static BufferPool* pool = new BufferPool();  // outlives every tensor
    return *pool;
  }

  static size_t capacityFor(size_t bytes) {
    if (bytes < minPooled) return (bytes + 63) / 64 * 64 + 64;
    const size_t unit = size_t{64} << 10;
    return (bytes + unit - 1) / unit * unit;
  }

  /// A buffer of at least `capacity`, and what to give back with it: its
  /// own capacity (a cached buffer may be larger) and the prediction it was
  /// taken for (0: none).
  void* take(size_t& capacity, uint64_t& stamp) {
    stamp = 0;
    if (capacity < minPooled) {
      void* p = std::aligned_alloc(64, capacity);
      if (!p) throw std::bad_alloc();
      return p;
    }
    PredictionBuffers* prediction = tPrediction;
    {
      std::lock_guard lock(m_);
      if (prediction) stamp = prediction->id_;
      // The smallest cached buffer that fits, unless it wastes over a quarter.
      auto it = free_.lower_bound(capacity);
      if (it != free_.end() && it->first <= capacity + capacity / 4) {
        void* p = it->second.p;
        capacity = it->first;  // unmapped whole when it goes
        if (prediction && it->second.stamp != prediction->id_) count(*prediction, it->first);
        cached_ -= it->first;
        free_.erase(it);
        return p;
      }
      if (prediction) count(*prediction, capacity);
    }
    return mapBuffer(capacity);
  }

  void give(void* p, size_t capacity, uint64_t stamp) {
    if (capacity < minPooled) {
      std::free(p);
      return;
    }
    std::vector<std::pair<void*, size_t>> released;
    {
      std::lock_guard lock(m_);
      free_.emplace(capacity, Entry{p, stamp, ++clock_});
      cached_ += capacity;
      trim(released);
    }
    for (const auto& [q, size] : released) unmapBuffer(q, size);
  }

  void begin(PredictionBuffers& prediction) { prediction.id_ = ++gPredictionIds; }

  void end(PredictionBuffers& prediction) {
    if (!prediction.counted_) return;  // took no pooled buffer: says nothing of the pool's need
    std::vector<std::pair<void*, size_t>> released;
    {
      std::lock_guard lock(m_);
      running_.erase(std::find(running_.begin(), running_.end(), &prediction));
      if (prediction.model_) {
        recent_[nextRecent_] = {prediction.model_, prediction.bytes_};
        nextRecent_ = (nextRecent_ + 1) % recentPredictions;
      }
      trim(released);
    }
    for (const auto& [q, size] : released) unmapBuffer(q, size);
  }

  void clear() {
    std::lock_guard lock(m_);
    for (auto& [size, e] : free_) unmapBuffer(e.p, size);
    free_.clear();
    cached_ = 0;
  }

  size_t cachedBytes() {
    std::lock_guard lock(m_);
    return cached_;
  }

 private:
  struct Entry {
    void* p;
    uint64_t stamp;      ///< the prediction it was last taken for
    uint64_t lastGiven;  ///< when it came back (of `clock_`)
  };
  struct Need {
    const void* model = nullptr;
    size_t bytes = 0;
  };

  void count(PredictionBuffers& prediction, size_t capacity) {
    if (!prediction.counted_) {
      running_.push_back(&prediction);
      prediction.counted_ = true;
    }
    prediction.bytes_ += capacity;
  }

  // What the pool may keep: per model, the largest need of its recent
  // predictions or the needs of its running ones added up, whichever is
  // more; summed over the models.
  size_t limit() const {
    std::vector<const void*> models;
    for (const Need& n : recent_)
      if (n.bytes) models.push_back(n.model);
    for (const PredictionBuffers* r : running_) models.push_back(r->model_);
    size_t total = 0;
    for (size_t i = 0; i < models.size(); ++i) {
      if (std::find(models.begin(), models.begin() + static_cast<std::ptrdiff_t>(i), models[i]) !=
          models.begin() + static_cast<std::ptrdiff_t>(i))
        continue;  // counted already
      size_t recent = 0, running = 0;
      for (const Need& n : recent_)
        if (n.bytes && n.model == models[i]) recent = std::max(recent, n.bytes);
      for (const PredictionBuffers* r : running_)
        if (r->model_ == models[i]) running += r->bytes_;
      total += std::max(recent, running);
    }
    return total;
  }

  // Drops the buffers not reused for longest until the pool holds no more
  // than its limit; they are unmapped by the caller, outside the lock.
  void trim(std::vector<std::pair<void*, size_t>>& released) {
    if (free_.empty()) return;
    const size_t most = limit();
    while (cached_ > most && !free_.empty()) {
      auto oldest = free_.begin();
      for (auto it = free_.begin(); it != free_.end(); ++it)
        if (it->second.lastGiven < oldest->second.lastGiven) oldest = it;
      released.emplace_back(oldest->second.p, oldest->first);
      cached_ -= oldest->first;
      free_.erase(oldest);
    }
  }

  std::mutex m_;
  std::multimap<size_t, Entry> free_;
  size_t cached_ = 0;
  uint64_t clock_ = 0;
  std::array<Need, recentPredictions> recent_{};
  size_t nextRecent_ = 0;
  std::vector<PredictionBuffers*> running_;
};

PredictionBuffers::PredictionBuffers(const void* model) : model_(model) {
  if (tPrediction) return;  // within another on this thread: that one counts
  active_ = true;
  tPrediction = this;
  BufferPool::shared().begin(*this);
}

PredictionBuffers::~PredictionBuffers() {
  if (!active_) return;
  tPrediction = nullptr;
  BufferPool::shared().end(*this);
}

size_t cachedBufferBytes() { return BufferPool::shared().cachedBytes(); }

namespace {

std::atomic<int64_t> gLiveTensorBytes{0};
std::atomic<int64_t> gTensorBudget{0};

int64_t physicalMemory() {
  static const int64_t bytes = [] {
    const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    return pages > 0 && size > 0 ? static_cast<int64_t>(pages) * size : std::numeric_limits<int64_t>::max();
  }();
  return bytes;
}

// Counts `bytes` as held by a tensor unless that passes the budget.
bool reserveTensorBytes(int64_t bytes) {
  const int64_t budget = tensorMemoryBudget();
  int64_t live = gLiveTensorBytes.load(std::memory_order_relaxed);
  do {
    if (bytes > budget - live) return false;
  } while (!gLiveTensorBytes.compare_exchange_weak(live, live + bytes, std::memory_order_relaxed));
  return true;
}

}  // namespace

void setTensorMemoryBudget(int64_t bytes) { gTensorBudget.store(std::max<int64_t>(bytes, 0)); }

int64_t tensorMemoryBudget() {
  const int64_t set = gTensorBudget.load(std::memory_order_relaxed);
  return set > 0 ? set : physicalMemory();
}

namespace {
// Gives a buffer of `zeroedBuffer` back to the pool; its type tells those
// buffers apart from any other owner.
struct GiveToPool {
  size_t capacity;
  uint64_t stamp;
  void operator()(void* q) const { BufferPool::shared().give(q, capacity, stamp); }
};
}  // namespace

std::shared_ptr<void> reusedBuffer(size_t bytes) {
  if (bytes > SIZE_MAX / 2) throw std::bad_alloc();
  size_t capacity = BufferPool::capacityFor(bytes == 0 ? 1 : bytes);
  uint64_t stamp;
  void* p = BufferPool::shared().take(capacity, stamp);
  return std::shared_ptr<void>(p, GiveToPool{capacity, stamp});  // gives p back itself if it throws
}

std::shared_ptr<void> zeroedBuffer(size_t bytes) {
  std::shared_ptr<void> buffer = reusedBuffer(bytes);
  std::memset(buffer.get(), 0, bytes);
  return buffer;
}

bool isReusedBuffer(const std::shared_ptr<const void>& owner) { return std::get_deleter<GiveToPool>(owner) != nullptr; }

void releaseCachedBuffers() {
  BufferPool::shared().clear();
  malloc_trim(0);
}

Tensor Tensor::make(DType dtype, Shape shape, void** writable) {
  Tensor t = makeUninitialised(dtype, std::move(shape), writable);
  std::memset(*writable, 0, static_cast<size_t>(t.count()) * storageSize(t.dtype));
  return t;
}

Tensor Tensor::makeUninitialised(DType dtype, Shape shape, void** writable) {
  dtype = storageType(dtype);
  const auto n = checkedElementCount(shape);
  // Nothing the interpreter makes exceeds 2^36 bytes; a larger size comes
  // from a malformed shape and must not reach the allocator.
  if (!n || *n > (int64_t{1} << 36) / static_cast<int64_t>(storageSize(dtype)))
    throw std::length_error("a tensor of shape " + describeShape(shape) + " is too large");
  const size_t bytes = static_cast<size_t>(*n) * storageSize(dtype);
  const size_t capacity = BufferPool::capacityFor(bytes);
  if (!reserveTensorBytes(static_cast<int64_t>(capacity)))
    throw std::length_error("a tensor of shape " + describeShape(shape) + " (" + std::to_string(bytes >> 20) +
                            " MB) would take the tensors past the memory budget of " +
                            std::to_string(tensorMemoryBudget() >> 20) + " MB");
  void* p = nullptr;
  uint64_t stamp = 0;
  size_t taken = capacity;
  try {
    p = BufferPool::shared().take(taken, stamp);
  } catch (...) {
    gLiveTensorBytes.fetch_sub(static_cast<int64_t>(capacity), std::memory_order_relaxed);
    throw;
  }
  Tensor t;
  t.dtype = dtype;
  t.shape = std::move(shape);
  t.owner = std::shared_ptr<void>(p, [capacity, taken, stamp](void* q) {
    BufferPool::shared().give(q, taken, stamp);
    gLiveTensorBytes.fetch_sub(static_cast<int64_t>(capacity), std::memory_order_relaxed);
  });
  t.data = p;
  *writable = p;
  return t;
}

double Tensor::at(int64_t i) const {
  switch (dtype) {
    case DType::fp16: return dsp::halfToFloat(as<uint16_t>()[i]);
    case DType::bf16: return bf16ToFloat(as<uint16_t>()[i]);
    case DType::fp32: return as<float>()[i];
    case DType::int8: return as<int8_t>()[i];
    case DType::uint8: return as<uint8_t>()[i];
    case DType::boolean: return as<uint8_t>()[i] ? 1 : 0;
    case DType::int16: return as<int16_t>()[i];
    case DType::uint16: return as<uint16_t>()[i];
    case DType::int32: return as<int32_t>()[i];
    case DType::uint32: return as<uint32_t>()[i];
    case DType::int64: return static_cast<double>(as<int64_t>()[i]);
    case DType::uint64: return static_cast<double>(as<uint64_t>()[i]);
    default: return 0;
  }
}

int64_t Tensor::intAt(int64_t i) const {
  switch (dtype) {
    case DType::int32: return as<int32_t>()[i];
    case DType::int64: return as<int64_t>()[i];
    case DType::uint64: return static_cast<int64_t>(as<uint64_t>()[i]);
    case DType::uint32: return as<uint32_t>()[i];
    case DType::fp16: case DType::bf16: case DType::fp32: return saturate<int64_t>(at(i));
    default: return static_cast<int64_t>(at(i));
  }
}

std::vector<float> Tensor::floats() const {
  const int64_t n = count();
  std::vector<float> out(static_cast<size_t>(n));
  if (dtype == DType::fp32) {
    if (n) std::memcpy(out.data(), data, static_cast<size_t>(n) * 4);
  } else if (dtype == DType::fp16) {
    dsp::convertHalfToFloat(as<uint16_t>(), out.data(), static_cast<size_t>(n));
  } else {
    for (int64_t i = 0; i < n; ++i) out[i] = static_cast<float>(at(i));
  }
  return out;
}

const float* Tensor::f32(std::vector<float>& scratch) const {
  if (dtype == DType::fp32) return as<float>();
  scratch = floats();
  return scratch.data();
}

std::vector<int64_t> Tensor::ints() const {
  std::vector<int64_t> out(static_cast<size_t>(count()));
  for (size_t i = 0; i < out.size(); ++i) out[i] = intAt(static_cast<int64_t>(i));
  return out;
}

void storeFloat(DType t, void* dst, int64_t i, double v) {
  switch (storageType(t)) {
    case DType::fp16: static_cast<uint16_t*>(dst)[i] = dsp::floatToHalf(static_cast<float>(v)); break;
    case DType::bf16: static_cast<uint16_t*>(dst)[i] = floatToBf16(static_cast<float>(v)); break;
    case DType::fp32: static_cast<float*>(dst)[i] = static_cast<float>(v); break;
    case DType::int8: static_cast<int8_t*>(dst)[i] = saturate<int8_t>(std::trunc(v)); break;
    case DType::uint8: static_cast<uint8_t*>(dst)[i] = saturate<uint8_t>(std::trunc(v)); break;
    case DType::boolean: static_cast<uint8_t*>(dst)[i] = v != 0 ? 1 : 0; break;
    case DType::int16: static_cast<int16_t*>(dst)[i] = saturate<int16_t>(std::trunc(v)); break;
    case DType::uint16: static_cast<uint16_t*>(dst)[i] = saturate<uint16_t>(std::trunc(v)); break;
    case DType::int32: static_cast<int32_t*>(dst)[i] = saturate<int32_t>(std::trunc(v)); break;
    case DType::uint32: static_cast<uint32_t*>(dst)[i] = saturate<uint32_t>(std::trunc(v)); break;
    case DType::int64: static_cast<int64_t*>(dst)[i] = saturate<int64_t>(std::trunc(v)); break;
    case DType::uint64: static_cast<uint64_t*>(dst)[i] = saturate<uint64_t>(std::trunc(v)); break;
    default: break;
  }
}

void storeInt(DType t, void* dst, int64_t i, int64_t v) {
  switch (storageType(t)) {
    case DType::int8: static_cast<int8_t*>(dst)[i] = static_cast<int8_t>(std::clamp<int64_t>(v, -128, 127)); break;
    case DType::uint8: static_cast<uint8_t*>(dst)[i] = static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255)); break;
    case DType::boolean: static_cast<uint8_t*>(dst)[i] = v != 0 ? 1 : 0; break;
    case DType::int16: static_cast<int16_t*>(dst)[i] = static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767)); break;
    case DType::uint16: static_cast<uint16_t*>(dst)[i] = static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 65535)); break;
    case DType::int32:
      static_cast<int32_t*>(dst)[i] = static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
      break;
    case DType::uint32: static_cast<uint32_t*>(dst)[i] = static_cast<uint32_t>(std::clamp<int64_t>(v, 0, UINT32_MAX)); break;
    case DType::int64: static_cast<int64_t*>(dst)[i] = v; break;
    case DType::uint64: static_cast<uint64_t*>(dst)[i] = static_cast<uint64_t>(std::max<int64_t>(v, 0)); break;
    default: storeFloat(t, dst, i, static_cast<double>(v)); break;
  }
}

Tensor Tensor::fromFloats(DType dtype, Shape shape, const float* values) {
  void* w;
  Tensor t = make(dtype, std::move(shape), &w);
  const int64_t n = t.count();
  if (t.dtype == DType::fp32) {
    if (n) std::memcpy(w, values, static_cast<size_t>(n) * 4);
  } else if (t.dtype == DType::fp16) {
    dsp::convertFloatToHalf(values, static_cast<uint16_t*>(w), static_cast<size_t>(n));
  } else {
    for (int64_t i = 0; i < n; ++i) storeFloat(t.dtype, w, i, values[i]);
  }
  return t;
}

Tensor Tensor::fromInts(DType dtype, Shape shape, const int64_t* values) {
  void* w;
  Tensor t = make(dtype, std::move(shape), &w);
  for (int64_t i = 0; i < t.count(); ++i) storeInt(t.dtype, w, i, values[i]);
  return t;
}

Tensor Tensor::scalarInt(DType dtype, int64_t v) { return fromInts(dtype, {}, &v); }
Tensor Tensor::scalarFloat(DType dtype, float v) { return fromFloats(dtype, {}, &v); }

Tensor Tensor::castTo(DType to) const {
  to = storageType(to);
  if (to == dtype) return *this;
  void* w;
  const int64_t n = count();
  if (to == DType::fp32 && (dtype == DType::fp16 || dtype == DType::bf16)) {
    Tensor t = makeUninitialised(to, shape, &w);
    float* f = static_cast<float*>(w);
    if (dtype == DType::fp16) dsp::convertHalfToFloat(as<uint16_t>(), f, static_cast<size_t>(n));
    else
      for (int64_t i = 0; i < n; ++i) f[i] = bf16ToFloat(as<uint16_t>()[i]);
    return t;
  }
  if (to == DType::fp16 && dtype == DType::fp32) {
    Tensor t = makeUninitialised(to, shape, &w);
    dsp::convertFloatToHalf(as<float>(), static_cast<uint16_t*>(w), static_cast<size_t>(n));
    return t;
  }
  Tensor t = make(to, shape, &w);
  if (isInteger(dtype) || dtype == DType::boolean) {
    for (int64_t i = 0; i < n; ++i) storeInt(to, w, i, intAt(i));
  } else if (to == DType::fp32 || to == DType::fp16) {
    const std::vector<float> f = floats();
    if (to == DType::fp32) std::memcpy(w, f.data(), static_cast<size_t>(n) * 4);
    else dsp::convertFloatToHalf(f.data(), static_cast<uint16_t*>(w), static_cast<size_t>(n));
  } else {
    for (int64_t i = 0; i < n; ++i) storeFloat(to, w, i, at(i));
  }
  return t;
}

}  // namespace platform::ml::mil
