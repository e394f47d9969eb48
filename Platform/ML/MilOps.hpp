#pragma once

// The operations of the ML-program interpreter: how a kernel reads its
// arguments and writes its results, and the table of kernels by name.
// Kernels live in MilOps*.cpp, one file per family. Internal to the runtime.

#include "Platform/ML/MilParser.hpp"
#include "Platform/ML/MilTensor.hpp"

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::ml {
class State;
}
namespace platform::dsp {
class WeightMatrix;
}

namespace platform::ml::mil {

/// A failure of one operation (bad arguments, shapes that do not fit). The
/// program adds the operation and line.
struct OpError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// An argument of a node, resolved at load: a value slot, a constant, or a
/// list of arguments.
struct Arg {
  enum class Kind { slot, constant, list };
  Kind kind = Kind::constant;
  int slot = -1;
  Value constant;
  std::vector<Arg> items;
};

struct OpContext {
  OpContext(const std::string& op, const std::vector<std::pair<std::string, Arg>>& args,
            const std::vector<NamedType>& outputs, std::vector<Value>* slots = nullptr, State* state = nullptr)
      : op(op), args(args), outputs(outputs), slots(slots), state(state) {}
  const std::string& op;
  const std::vector<std::pair<std::string, Arg>>& args;
  const std::vector<NamedType>& outputs;
  std::vector<Value>* slots = nullptr;  ///< null while folding at load
  State* state = nullptr;
  /// `linear` and pointwise `conv`: the constant weight as stored (float16,
  /// float32 or int8 in the mapped weight file), read in place by the
  /// product kernels; the weight argument then keeps only its shape.
  const dsp::WeightMatrix* packedWeight = nullptr;
  /// Slots released after this operation (it is their last reader).
  const std::vector<int>* released = nullptr;
  /// Of those, the slots it reads once only (one argument, not its nested
  /// blocks): `takeValue` may move their values out.
  const std::vector<int>* movable = nullptr;
  /// The function's opset as the OS release it was made for (`ios16` is
  /// 16); 0 when the program names none, which reads as the newest.
  int opset = 0;
  /// Whether the program was made for an opset older than `version`
  /// (an operation then follows its older definition).
  bool opsetBefore(int version) const { return opset != 0 && opset < version; }
  /// Operations with nested blocks (cond, while_loop): how many there are,
  /// and a function that runs block i on its inputs and gives its outputs.
  size_t blockCount = 0;
  std::function<std::vector<Value>(size_t, std::vector<Value>)> runBlock;
  std::vector<Value> results;

  [[noreturn]] void fail(const std::string& what) const { throw OpError(what); }

  const Arg* find(const std::string& name) const;
  bool has(const std::string& name) const { return find(name) != nullptr; }
  /// The argument's value; a list argument becomes a list value.
  Value value(const std::string& name) const;
  const Tensor& tensor(const std::string& name) const;
  /// The float32 elements of tensor argument `name` when they may be
  /// overwritten: this operation is the value's last reader, no other value
  /// or caller shares its memory, and it is not passed twice. Null otherwise.
  /// An element-wise result then goes over its input instead of into fresh
  /// memory.
  float* overwritableF32(const std::string& name) const;
  std::optional<Tensor> optionalTensor(const std::string& name) const;
  /// A tuple argument's values one by one (`loop_vars = (a, b)`); any
  /// other argument gives itself alone.
  std::vector<Value> values(const std::string& name) const;
  /// The same as `value` and `values`, but a value this operation reads
  /// last and once is moved out of its slot instead of copied: a list it
  /// writes then holds its elements alone and is changed in place.
  Value takeValue(const std::string& name);
  std::vector<Value> takeValues(const std::string& name);
  /// A list argument's tensors (`values = (a, b)`), or one tensor.
  std::vector<Tensor> tensors(const std::string& name) const;
  int64_t integer(const std::string& name) const;
  int64_t integer(const std::string& name, int64_t fallback) const;
  double number(const std::string& name, double fallback) const;
  double number(const std::string& name) const;
  bool flag(const std::string& name, bool fallback) const;
  std::string string(const std::string& name, const std::string& fallback) const;
  std::vector<int64_t> ints(const std::string& name) const;
  std::optional<std::vector<int64_t>> optionalInts(const std::string& name) const;

  /// The declared type of output i.
  const TypeSpec& outType(size_t i) const;
  /// The storage element type output i is declared with.
  DType outDType(size_t i) const;
  /// Checks `shape` against output i's declared shape, then allocates it.
  Tensor alloc(size_t i, Shape shape, void** writable) const;
  template <typename T>
  Tensor alloc(size_t i, Shape shape, T** writable) const {
    void* w = nullptr;
    Tensor t = alloc(i, std::move(shape), &w);
    *writable = static_cast<T*>(w);
    return t;
  }
  /// A float32 output buffer for output i (converted to the declared type
  /// by `set`).
  Tensor allocF32(size_t i, Shape shape, float** writable) const;
  /// The same, its elements left unset: for kernels that write every one.
  Tensor allocF32Uninitialised(size_t i, Shape shape, float** writable) const;
  /// Sets output i, converting to its declared element type and checking
  /// the shape against the declaration.
  void set(size_t i, Tensor t);
  void setValue(size_t i, Value v);
  /// Checks a shape against output i's declaration.
  void checkShape(size_t i, const Shape& shape) const;
  /// An axis in [0, rank) from a possibly negative one.
  int64_t axis(int64_t a, int64_t rank) const;
};

using Kernel = std::function<void(OpContext&)>;

struct OpSpec {
  Kernel kernel;
  std::vector<std::string> required;  ///< arguments a statement must give
};

using OpTable = std::map<std::string, OpSpec>;

/// The table of every supported operation.
const OpTable& opTable();

void addElementwiseOps(OpTable& t);
void addShapeOps(OpTable& t);
void addLinearOps(OpTable& t);
void addReductionOps(OpTable& t);
void addRecurrentOps(OpTable& t);
void addConstexprOps(OpTable& t);
void addPoolingOps(OpTable& t);
void addResizeOps(OpTable& t);
void addSpatialOps(OpTable& t);

/// `conv` over three spatial dimensions (MilOpsPooling.cpp).
void conv3d(OpContext& c);
/// `concat` with `interleave` (MilOpsSpatial.cpp).
void concatInterleaved(OpContext& c);
/// classify's constant classes and declared results, checked at load
/// (MilOpsSearch.cpp). Throws OpError.
void checkClassify(const OpContext& c);
void addControlFlowOps(OpTable& t);
void addListOps(OpTable& t);
void addQuantizeOps(OpTable& t);
void addGatherScatterOps(OpTable& t);
void addSearchOps(OpTable& t);
void addRandomOps(OpTable& t);
void addEinsumOps(OpTable& t);

/// The most iterations a while_loop may run in one prediction; more fail
/// the prediction. Returns the previous limit (tests lower it).
int64_t setLoopIterationLimit(int64_t limit);
/// The most elements a list may hold.
inline constexpr int64_t kMaxListLength = int64_t{1} << 20;

/// C = A·B (each optionally transposed) in float32 with leading dimensions,
/// on the product kernels the linear operations use.
void matrixProduct(bool ta, bool tb, int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* b,
                   int64_t ldb, float* c, int64_t ldc);

/// Runs body(begin, end) over [0, count) split over the threads the
/// prediction may use, ranges of at least `grain` items.
void parallelRanges(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)>& body);

/// Shared helpers of the kernels.
Shape broadcastShapes(const Shape& a, const Shape& b, const OpContext& ctx);
/// Row-major strides of `shape` aligned to `out`'s rank, 0 where broadcast.
std::vector<int64_t> broadcastStrides(const Shape& shape, const Shape& out);
/// Refuses an output shape an operation computed from its arguments when it
/// has a negative extent or more elements than any value of a program may
/// hold, before anything is allocated for it.
void checkComputedShape(const OpContext& c, const Shape& shape);

}  // namespace platform::ml::mil
