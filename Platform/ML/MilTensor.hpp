#pragma once

// Typed values of the ML-program interpreter. Internal to the runtime.
//
// Tensors keep the element type the program declares: floats are stored as
// float16, bfloat16 or float32 and computed in float32; integers are exact
// (int8 ... int64); booleans are one byte. Sub-byte weight types (int4,
// uint1 ... uint6) are unpacked to one byte per element when read.

#include "Platform/ML/MultiArray.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::ml::mil {

enum class DType : uint8_t {
  fp16, bf16, fp32, fp64,
  int8, uint8, int16, uint16, int32, uint32, int64, uint64,
  boolean,
  int4, uint1, uint2, uint3, uint4, uint6,
  fp8e4m3, fp8e5m2,
};

/// The program's spelling ("fp16", "int32", "bool", ...).
const char* dtypeName(DType t);
std::optional<DType> dtypeNamed(const std::string& text);
bool isFloat(DType t);
/// Integer types, booleans excluded.
bool isInteger(DType t);
/// Bits of one element in a blob (sub-byte types: 1 ... 6).
int dtypeBits(DType t);
/// The type elements are held in memory: sub-byte integers widen to int8 /
/// uint8, float8 to float32, float64 to float32 (computed in float32 anyway).
DType storageType(DType t);
/// Bytes per element in memory (of the storage type).
size_t storageSize(DType t);

float bf16ToFloat(uint16_t bits);
uint16_t floatToBf16(float v);

/// A dense row-major tensor. Rank 0 is a scalar. `data` is immutable once
/// made (values are shared between slots).
struct Tensor {
  DType dtype = DType::fp32;  ///< the storage type (see storageType)
  Shape shape;
  std::shared_ptr<const void> owner;
  const void* data = nullptr;

  int64_t count() const { return elementCount(shape); }
  int64_t rank() const { return static_cast<int64_t>(shape.size()); }
  template <typename T>
  const T* as() const { return static_cast<const T*>(data); }

  /// A new zero-filled tensor; `writable` receives its storage. Throws
  /// std::length_error when the size is absurd.
  static Tensor make(DType dtype, Shape shape, void** writable);
  template <typename T>
  static Tensor make(DType dtype, Shape shape, T** writable) {
    void* w = nullptr;
    Tensor t = make(dtype, std::move(shape), &w);
    *writable = static_cast<T*>(w);
    return t;
  }
  /// The same, its elements left unset (for kernels that write them all).
  static Tensor makeUninitialised(DType dtype, Shape shape, void** writable);

  double at(int64_t i) const;      ///< element i as a double
  int64_t intAt(int64_t i) const;  ///< element i as an integer (floats truncate)
  /// All elements as float32 (a copy unless the tensor is float32).
  std::vector<float> floats() const;
  /// Pointer to float32 elements: the data itself, or `scratch` filled.
  const float* f32(std::vector<float>& scratch) const;
  std::vector<int64_t> ints() const;

  /// A tensor of `dtype` holding `values` converted (rounded, saturated for
  /// integers only where the cast rules say so: here plain truncation).
  static Tensor fromFloats(DType dtype, Shape shape, const float* values);
  static Tensor fromInts(DType dtype, Shape shape, const int64_t* values);
  static Tensor scalarInt(DType dtype, int64_t v);
  static Tensor scalarFloat(DType dtype, float v);
  /// Converts every element to `dtype` (the `cast` rules: float → int
  /// truncates toward zero, out-of-range values saturate; to bool: non-zero).
  Tensor castTo(DType dtype) const;
};

/// What a list value of the program (make_list) holds: the elements' type
/// and shape (-1 for an extent the first write fixes), and whether writes
/// past the end grow it.
struct ListSpec {
  DType dtype = DType::fp32;
  std::vector<int64_t> elemShape;
  bool dynamic = true;
};

/// A dictionary value (classify's probabilities by class): string or
/// integer keys, in the order the classes were given, and their values.
struct Dictionary {
  bool integerKeys = false;
  std::vector<std::string> stringKeys;  ///< unless integerKeys
  std::vector<int64_t> intKeys;         ///< when integerKeys
  std::vector<double> values;
};

/// A value of the program: a tensor, a string, a list of values (a tuple
/// argument in `items`, or a list value when `list` is set, its elements in
/// `elements`) or a dictionary.
struct Value {
  enum class Kind { tensor, string, list, dict } kind = Kind::tensor;
  Tensor tensor;
  std::string text;
  std::vector<Value> items;
  std::shared_ptr<const ListSpec> list;
  /// A list value's elements (one not yet written has no data). Copies of
  /// the value share them; a write changes them in place only while this
  /// value holds them alone, and copies them first otherwise, so a copy is
  /// cheap and never sees a later write to another.
  std::shared_ptr<std::vector<Tensor>> elements;
  std::shared_ptr<const Dictionary> dict;

  static Value ofTensor(Tensor t) {
    Value v;
    v.tensor = std::move(t);
    return v;
  }
  static Value ofString(std::string s) {
    Value v;
    v.kind = Kind::string;
    v.text = std::move(s);
    return v;
  }
  static Value ofDictionary(std::shared_ptr<const Dictionary> d) {
    Value v;
    v.kind = Kind::dict;
    v.dict = std::move(d);
    return v;
  }
};

/// Frees the buffers kept for reuse by later values and returns free heap
/// memory to the system.
void releaseCachedBuffers();
/// Bytes of the buffers kept for reuse, not held by any value.
size_t cachedBufferBytes();

class BufferPool;

/// Marks, for its life, the buffers the calling thread takes as one
/// prediction's of `model` (any pointer naming the model; null for work
/// that is not a prediction, such as a load, which counts only while it
/// runs). The buffers kept for reuse are bounded by what recent predictions
/// took. Within another on the same thread it does nothing.
class PredictionBuffers {
 public:
  explicit PredictionBuffers(const void* model);
  ~PredictionBuffers();
  PredictionBuffers(const PredictionBuffers&) = delete;
  PredictionBuffers& operator=(const PredictionBuffers&) = delete;

 private:
  friend class BufferPool;
  const void* model_;
  uint64_t id_ = 0;
  size_t bytes_ = 0;  ///< of the distinct pooled buffers taken
  bool active_ = false;
  bool counted_ = false;  ///< took a pooled buffer (the pool knows it as running)
};

/// A buffer of at least `bytes`, 64-byte aligned, its contents unset, taken
/// from the buffers kept for reuse (large ones) and given back to them when
/// the last owner drops it.
std::shared_ptr<void> reusedBuffer(size_t bytes);
/// The same, zero-filled.
std::shared_ptr<void> zeroedBuffer(size_t bytes);
/// Whether `owner` holds a buffer made by `reusedBuffer` or `zeroedBuffer`.
bool isReusedBuffer(const std::shared_ptr<const void>& owner);

/// The most the tensors of all models in the process may hold at once, in
/// bytes: a tensor whose allocation would pass it is refused (a clear
/// failure of the prediction or load instead of a kill by the kernel).
/// Zero restores the default, the machine's physical memory.
void setTensorMemoryBudget(int64_t bytes);
int64_t tensorMemoryBudget();

/// Writes element i of `dst` (storage type `t`) from a double / integer.
void storeFloat(DType t, void* dst, int64_t i, double v);
void storeInt(DType t, void* dst, int64_t i, int64_t v);

}  // namespace platform::ml::mil
