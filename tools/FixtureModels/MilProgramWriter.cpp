/*
 * Turns a ModelBuilder's manifest (inputs, states, weights, operation list and outputs) into
 * ML-program text, a weight blob and JSON metadata, and writes them out as a compiled-model
 * folder. Translator::run goes through this in a fixed order: input and state parameters, then one
 * const per weight, then each operation in list order, then casts on the outputs. Every defined
 * value's rank and int-ness is kept in `vals_`, so an operation's operands must come from an
 * earlier input, weight or operation. The program itself computes only in float32 or int32, with
 * casts at the edges.
 */
#include "tools/FixtureModels/MilProgramWriter.hpp"

#include "Platform/Core/Files.hpp"
#include "Platform/ML/MilBlobFile.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace fixtures {

namespace ml = platform::ml;
namespace mil = platform::ml::mil;
using ml::format::AttributeValue;

namespace {

// What the translator knows about a program value: its rank and whether it holds int32 (otherwise
// float32). Dimension sizes are not tracked.
struct Val {
  int rank = 0;
  bool isInt = false;
};

// Rounds to float32 first, so the `%a` hex text is the exact float32 value. Infinities are written
// as the words inf and -inf.
std::string hexFloat(double v) {
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", static_cast<double>(static_cast<float>(v)));
  return buf;
}

// Float16, int32 and float64 get their own names; every other data type, float32 included, maps to
// fp32.
const char* milType(ArrayDataType t) {
  switch (t) {
    case ArrayDataType::float16: return "fp16";
    case ArrayDataType::int32: return "int32";
    case ArrayDataType::float64: return "fp64";
    default: return "fp32";
  }
}

// Holds references to the manifest and the weight bytes, so both must outlive it. Every call
// appends to the same body, blob writer and counter, so one Translator serves one `run`.
class Translator {
 public:
  explicit Translator(const ml::format::ModelManifest& m, const std::vector<uint8_t>& weightBytes)
      : m_(m), bytes_(weightBytes) {}

  // The order matters: parameters and weights must be in `vals_` before any operation refers to
  // them, and `metadata` reads `outputNames_`, which only the output pass fills.
  MlProgramFiles run() {
    std::string params;
    for (const auto& in : m_.description.inputs) {
      // An input is flexible when it has any shape constraint. Only flexible dimensions may be
      // written as "?".
      const bool flexible = in.shapeConstraint.kind != ShapeConstraint::Kind::unspecified;
      // Int64 and double features are not arrays; they are declared as one-element [1] tensors.
      Shape shape = in.type == ml::FeatureType::multiArray ? in.shape : Shape{1};
      std::string dims;
      for (size_t i = 0; i < shape.size(); ++i) {
        bool varies = false;
        // With a range constraint, a dimension varies when its lower and upper bounds differ.
        // Example: shape [1, 16000] with ranges (1,1) and (1,48000) gives "[1, ?]".
        if (flexible && in.shapeConstraint.kind == ShapeConstraint::Kind::range)
          varies = in.shapeConstraint.sizeRanges.at(i).first != in.shapeConstraint.sizeRanges.at(i).second;
        // With enumerated shapes, a dimension varies if any listed shape differs from the default
        // there. Example: default [1, 10] with [1, 10] and [1, 20] gives "[1, ?]".
        if (flexible && in.shapeConstraint.kind == ShapeConstraint::Kind::enumerated)
          for (const auto& s : in.shapeConstraint.enumeratedShapes) varies = varies || s.at(i) != shape[i];
        dims += (i ? ", " : "") + (varies ? std::string("?") : std::to_string(shape[i]));
      }
      // Int64 features and int32 arrays both become int32 tensors in the program.
      const bool isInt = in.type == ml::FeatureType::int64 || in.dataType == ArrayDataType::int32;
      const std::string type = std::string("tensor<") + (isInt ? "int32" : milType(in.dataType)) + ", [" + dims + "]>";
      params += (params.empty() ? "" : ", ") + type + " " + in.name;
      // Float16 inputs keep their declared type at the boundary, but later operations must see
      // float32 under the plain name.
      if (in.dataType == ArrayDataType::float16) {
        // The program computes in float32; widen the input first.
        vals_[in.name + "_fp16"] = {static_cast<int>(shape.size()), false};
        // Renames the parameter just appended to "<name>_fp16"; rfind finds that last occurrence,
        // so earlier parameters are left alone.
        params.replace(params.rfind(" " + in.name), in.name.size() + 1, " " + in.name + "_fp16");
        // The cast defines the plain name as a float32 value of the same rank, so later operations
        // refer to the input as usual.
        stmt({{in.name, {static_cast<int>(shape.size()), false}}}, "cast", {{"x", in.name + "_fp16"}, {"dtype", str("fp32")}});
      } else {
        vals_[in.name] = {static_cast<int>(shape.size()), isInt};
      }
    }
    // States become state<tensor<…>> parameters with fixed dimensions. They are kept by name for
    // read_state and write_state.
    for (const auto& s : m_.description.states) {
      std::string dims;
      for (size_t i = 0; i < s.shape.size(); ++i) dims += (i ? ", " : "") + std::to_string(s.shape[i]);
      params += (params.empty() ? "" : ", ") + std::string("state<tensor<") + milType(s.dataType) + ", [" + dims + "]>> " + s.name;
      states_[s.name] = s;
    }
    // Weights come first so operations can use them as operands by name.
    for (const auto& w : m_.weights) weight(w);
    for (const auto& op : m_.program) translate(op);
    std::string outs;
    for (const auto& o : m_.description.outputs) {
      const Val v = at(o.name);
      std::string name = o.name;
      // Output element types follow the description.
      const bool wantInt = o.dataType == ArrayDataType::int32 || o.type == ml::FeatureType::int64;
      // A cast is added when the value's int-ness differs from the description, and always for
      // float16 outputs. Example: an int32 output "ids" computed as float gives "_m3 = cast(x =
      // ids, dtype = int32)", and "_m3" is returned.
      if (v.isInt != wantInt || o.dataType == ArrayDataType::float16) {
        name = fresh();
        stmt({{name, {v.rank, wantInt}}}, "cast", {{"x", o.name}, {"dtype", str(wantInt ? "int32" : milType(o.dataType))}},
             wantInt ? "int32" : milType(o.dataType));
      }
      outs += (outs.empty() ? "" : ", ") + name;
      // The returned name, not the manifest's, goes into the output schema of the metadata.
      outputNames_.push_back(name);
    }
    MlProgramFiles f;
    // One `main` function for ios18, returning the outputs in description order.
    f.program = "program(1.3)\n[buildInfo = dict<string, string>({{\"fixture-models\", \"1\"}})]\n{\n  func main<ios18>(" + params +
                ") {\n" + body_.str() + "  } -> (" + outs + ");\n}\n";
    f.weights = blobs_.bytes();
    f.metadata = metadata();
    return f;
  }

 private:
  // Every error names the model, so failures in a batch of fixtures can be told apart.
  [[noreturn]] void fail(const std::string& what) const {
    throw std::invalid_argument("model \"" + m_.name + "\": " + what);
  }

  // Operands must already be defined; an unknown name fails rather than emitting a dangling
  // reference.
  Val at(const std::string& name) const {
    auto it = vals_.find(name);
    if (it == vals_.end()) fail("the value \"" + name + "\" is not defined");
    return it->second;
  }

  // Shares `next_` with the names `stmt` gives to statements without outputs, so every generated
  // name and statement name is distinct.
  std::string fresh() { return "_m" + std::to_string(next_++); }

  // Every dimension is written as "?", so only the rank is fixed in the text. `dtype` overrides
  // the element type for bool, fp16 and state results.
  static std::string type(Val v, const std::string& dtype = "") {
    std::string dims;
    for (int i = 0; i < v.rank; ++i) dims += i ? ", ?" : "?";
    return "tensor<" + (dtype.empty() ? std::string(v.isInt ? "int32" : "fp32") : dtype) + ", [" + dims + "]>";
  }

  static std::string str(const std::string& s) { return "string(\"" + s + "\")"; }

  using Args = std::vector<std::pair<std::string, std::string>>;

  // Emits "outs = op(args)[name = …];" and records each output's Val. The statement name is the
  // first output's name, or op plus a counter when there are no outputs. `dtype` applies to the
  // first output only.
  void stmt(const std::vector<std::pair<std::string, Val>>& outs, const std::string& op, const Args& args,
            const std::string& dtype = "") {
    body_ << "    ";
    for (size_t i = 0; i < outs.size(); ++i) {
      body_ << (i ? ", " : "") << type(outs[i].second, i == 0 ? dtype : "") << " " << outs[i].first;
      vals_[outs[i].first] = outs[i].second;
    }
    body_ << (outs.empty() ? "" : " = ") << op << "(";
    for (size_t i = 0; i < args.size(); ++i) body_ << (i ? ", " : "") << args[i].first << " = " << args[i].second;
    body_ << ")[name = " << str(outs.empty() ? op + std::to_string(next_++) : outs[0].first) << "];\n";
  }

  // A 1-D int32 literal. Example: {0, 0, 256, 256} gives "tensor<int32, [4]>([0, 0, 256, 256])".
  std::string ints(const std::vector<int64_t>& v) {
    std::string s = "tensor<int32, [" + std::to_string(v.size()) + "]>([";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "])";
  }
  static std::string i32(int64_t v) { return "int32(" + std::to_string(v) + ")"; }
  static std::string f32(double v) { return "fp32(" + hexFloat(v) + ")"; }
  static std::string boolean(bool v) { return v ? "bool(true)" : "bool(false)"; }

  // A float weight of the blob file, named `name` (float32 in the program).
  void blobWeight(const std::string& name, const Shape& shape, mil::DType dt, const void* data, size_t bytes) {
    // The blob writer returns where these bytes start in weight.bin; the const refers to them by
    // that offset.
    const uint64_t offset = blobs_.add(dt, data, bytes);
    std::string dims;
    for (size_t i = 0; i < shape.size(); ++i) dims += (i ? ", " : "") + std::to_string(shape[i]);
    const std::string t = std::string("tensor<") + mil::dtypeName(dt) + ", [" + dims + "]>";
    // Float16 data is declared as "<name>_fp16" and then cast to float32 under `name`. Int32
    // weights stay int32.
    const std::string raw = dt == mil::DType::fp16 ? name + "_fp16" : name;
    body_ << "    " << t << " " << raw << " = const()[name = " << str(raw) << ", val = " << t
          << "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" << offset << ")))];\n";
    const Val v{static_cast<int>(shape.size()), dt == mil::DType::int32};
    vals_[raw] = v;
    if (dt == mil::DType::fp16) stmt({{name, v}}, "cast", {{"x", raw}, {"dtype", str("fp32")}});
  }

  void weight(const ml::format::WeightTensor& w) {
    // Byte count is element count times element size, read from `bytes_` at the weight's own
    // offset.
    const size_t bytes = static_cast<size_t>(ml::elementCount(w.shape)) * ml::elementSize(w.dataType);
    const mil::DType dt = w.dataType == ArrayDataType::float16 ? mil::DType::fp16
                          : w.dataType == ArrayDataType::int32 ? mil::DType::int32
                                                               : mil::DType::fp32;
    // Float64 weights are rejected, since no blob type holds them.
    if (w.dataType == ArrayDataType::float64) fail("float64 weights have no blob type");
    blobWeight(w.name, w.shape, dt, bytes_.data() + w.offset, bytes);
  }

  template <typename T>
  T attr(const ml::format::Operation& op, const char* key, T fallback) const {
    // A missing attribute gives the fallback. A double attribute also accepts an int64 value; any
    // other type mismatch fails.
    auto it = op.attributes.find(key);
    if (it == op.attributes.end()) return fallback;
    if constexpr (std::is_same_v<T, double>) {
      if (auto* i = std::get_if<int64_t>(&it->second)) return static_cast<double>(*i);
    }
    if (auto* v = std::get_if<T>(&it->second)) return *v;
    fail(op.op + ": attribute \"" + key + "\" has another type");
  }

  // The float32 form of a value (integers cast).
  std::string asFloat(const std::string& name) {
    // Float values pass through unchanged. Each integer operand gets its own new cast, even if the
    // same value was cast before.
    if (!at(name).isInt) return name;
    const std::string f = fresh();
    stmt({{f, {at(name).rank, false}}}, "cast", {{"x", name}, {"dtype", str("fp32")}});
    return f;
  }

  // Dispatches on the operation name. Each branch records its outputs' rank and int-ness so later
  // operands and casts are chosen correctly.
  void translate(const ml::format::Operation& op) {
    const auto& in = op.inputs;
    const auto& out = op.outputs;
    const auto in0 = [&] { return at(in.at(0)); };
    // Empty for operations without outputs, such as write_state.
    const std::string& o = out.empty() ? std::string() : out[0];
    const auto unaryMap = std::map<std::string, std::string>{
        {"relu", "relu"}, {"sigmoid", "sigmoid"}, {"tanh", "tanh"}, {"exp", "exp"}, {"log", "log"},
        {"sqrt", "sqrt"}, {"floor", "floor"}, {"ceil", "ceil"}};
    if (op.op == "identity") {
      stmt({{o, in0()}}, "identity", {{"x", in[0]}});
    } else if (op.op == "const") {
      const auto shape = attr<std::vector<int64_t>>(op, "shape", {});
      const auto values = attr<std::vector<double>>(op, "values", {});
      const bool isInt = attr<std::string>(op, "dataType", "float32") == "int32";
      std::string dims, items;
      for (size_t i = 0; i < shape.size(); ++i) dims += (i ? ", " : "") + std::to_string(shape[i]);
      for (size_t i = 0; i < values.size(); ++i)
        items += (i ? ", " : "") + (isInt ? std::to_string(static_cast<int64_t>(values[i])) : hexFloat(values[i]));
      const std::string t = std::string("tensor<") + (isInt ? "int32" : "fp32") + ", [" + dims + "]>";
      body_ << "    " << t << " " << o << " = const()[name = " << str(o) << ", val = " << t << "([" << items << "])];\n";
      vals_[o] = {static_cast<int>(shape.size()), isInt};
    } else if (op.op == "matmul") {
      // Always float: integer operands are cast. The result rank is the larger of the two ranks.
      const Val a = at(in[0]), b = at(in[1]);
      stmt({{o, {std::max(a.rank, b.rank), false}}}, "matmul",
           {{"x", asFloat(in[0])}, {"y", asFloat(in[1])}, {"transpose_x", boolean(attr<bool>(op, "transposeA", false))},
            {"transpose_y", boolean(attr<bool>(op, "transposeB", false))}});
    } else if (op.op == "linear") {
      Args args{{"x", asFloat(in[0])}, {"weight", asFloat(in[1])}};
      // A third input, when given, is the bias.
      if (in.size() > 2) args.emplace_back("bias", asFloat(in[2]));
      stmt({{o, {in0().rank, false}}}, "linear", args);
    } else if (op.op == "add" || op.op == "sub" || op.op == "mul" || op.op == "div" || op.op == "maximum" ||
               op.op == "minimum" || op.op == "pow") {
      const Val a = at(in[0]), b = at(in[1]);
      // Only an int-int pair stays integer; a mixed pair casts both sides to float. Division
      // follows that: 7 / 2 with two ints uses floor_div and gives 3, and with any float it uses
      // real_div and gives 3.5.
      const bool ints = a.isInt && b.isInt;
      std::string name = op.op == "div" ? (ints ? "floor_div" : "real_div") : op.op;
      const std::string x = ints ? in[0] : asFloat(in[0]), y = ints ? in[1] : asFloat(in[1]);
      stmt({{o, {std::max(a.rank, b.rank), ints}}}, name, {{"x", x}, {"y", y}});
    } else if (unaryMap.count(op.op) || op.op == "abs") {
      // Abs keeps integer inputs integer; the other unary functions cast to float first.
      const std::string x = op.op == "abs" ? in[0] : asFloat(in[0]);
      stmt({{o, {in0().rank, op.op == "abs" && in0().isInt}}}, op.op == "abs" ? "abs" : unaryMap.at(op.op), {{"x", x}});
    } else if (op.op == "neg") {
      const std::string m = fresh();
      // Negation is multiplication by -1 in float32.
      stmt({{o, {in0().rank, false}}}, "mul", {{"x", asFloat(in[0])}, {"y", f32(-1)}});
    } else if (op.op == "scale") {
      const std::string m = fresh();
      // Scale is x * scale + bias as two statements, with defaults 1 and 0.
      stmt({{m, {in0().rank, false}}}, "mul", {{"x", asFloat(in[0])}, {"y", f32(attr<double>(op, "scale", 1.0))}});
      stmt({{o, {in0().rank, false}}}, "add", {{"x", m}, {"y", f32(attr<double>(op, "bias", 0.0))}});
    } else if (op.op == "softmax" || op.op == "log_softmax") {
      const int64_t axis = attr<int64_t>(op, "axis", -1);
      if (op.op == "softmax") {
        stmt({{o, {in0().rank, false}}}, "softmax", {{"x", asFloat(in[0])}, {"axis", i32(axis)}});
      } else {
        // Log-softmax is softmax followed by log with a zero epsilon.
        const std::string m = fresh();
        stmt({{m, {in0().rank, false}}}, "softmax", {{"x", asFloat(in[0])}, {"axis", i32(axis)}});
        stmt({{o, {in0().rank, false}}}, "log", {{"x", m}, {"epsilon", f32(0)}});
      }
    } else if (op.op == "argmax") {
      const bool keep = attr<bool>(op, "keepDims", false);
      // The result is int32 indices, and the rank drops by one unless keepDims is set.
      stmt({{o, {in0().rank - (keep ? 0 : 1), true}}}, "reduce_argmax",
           {{"x", in[0]}, {"axis", i32(attr<int64_t>(op, "axis", -1))}, {"keep_dims", boolean(keep)}});
    } else if (op.op == "topk") {
      // Two outputs: float values and int32 indices, always along the last axis.
      stmt({{out[0], {in0().rank, false}}, {out[1], {in0().rank, true}}}, "topk",
           {{"x", asFloat(in[0])}, {"k", i32(attr<int64_t>(op, "k", 1))}, {"axis", i32(-1)}});
    } else if (op.op == "reduce_sum" || op.op == "reduce_mean" || op.op == "reduce_max") {
      const bool keep = attr<bool>(op, "keepDims", false);
      // A single axis is reduced. Integer sums and maxima stay integer; a mean is always float.
      stmt({{o, {in0().rank - (keep ? 0 : 1), in0().isInt && op.op != "reduce_mean"}}}, op.op,
           {{"x", in[0]}, {"axes", ints({attr<int64_t>(op, "axis", -1)})}, {"keep_dims", boolean(keep)}});
    } else if (op.op == "reshape") {
      const auto shape = attr<std::vector<int64_t>>(op, "shape", {});
      // The result rank is the length of the target shape, and the element type is kept.
      stmt({{o, {static_cast<int>(shape.size()), in0().isInt}}}, "reshape", {{"x", in[0]}, {"shape", ints(shape)}});
    } else if (op.op == "transpose") {
      std::vector<int64_t> perm;
      // The default permutation reverses the axes; rank 3 gives [2, 1, 0].
      for (int i = in0().rank; i-- > 0;) perm.push_back(i);
      perm = attr<std::vector<int64_t>>(op, "perm", perm);
      stmt({{o, in0()}}, "transpose", {{"x", in[0]}, {"perm", ints(perm)}});
    } else if (op.op == "slice") {
      const int rank = in0().rank;
      int64_t axis = attr<int64_t>(op, "axis", 0);
      // A negative axis counts from the end. Example: rank 3 with axis -1 slices axis 2.
      if (axis < 0) axis += rank;
      std::vector<int64_t> begin(static_cast<size_t>(rank), 0), end(begin), stride(static_cast<size_t>(rank), 1);
      std::vector<int64_t> bm(static_cast<size_t>(rank), 1), em(bm);
      begin[axis] = attr<int64_t>(op, "begin", 0);
      // Masks are true on every other axis, so those axes are taken whole; the end mask is cleared
      // only when "end" is given. Example: rank 3, axis -1, begin 2 and no end gives x[:, :, 2:].
      bm[axis] = 0;
      if (op.attributes.count("end")) {
        end[axis] = attr<int64_t>(op, "end", 0);
        em[axis] = 0;
      }
      stride[axis] = attr<int64_t>(op, "step", 1);
      const auto mask = [](const std::vector<int64_t>& m) {
        std::string s = "tensor<bool, [" + std::to_string(m.size()) + "]>([";
        for (size_t i = 0; i < m.size(); ++i) s += (i ? ", " : "") + std::string(m[i] ? "true" : "false");
        return s + "])";
      };
      stmt({{o, in0()}}, "slice_by_index",
           {{"x", in[0]}, {"begin", ints(begin)}, {"end", ints(end)}, {"stride", ints(stride)}, {"begin_mask", mask(bm)},
            {"end_mask", mask(em)}});
    } else if (op.op == "concat") {
      std::string values;
      bool anyFloat = false;
      // If any input is float, every input is cast to float so concat sees one element type.
      for (const auto& i : in) anyFloat = anyFloat || !at(i).isInt;
      for (const auto& i : in) values += (values.empty() ? "" : ", ") + (anyFloat ? asFloat(i) : i);
      stmt({{o, {in0().rank, !anyFloat}}}, "concat", {{"values", "(" + values + ")"}, {"axis", i32(attr<int64_t>(op, "axis", 0))}});
    } else if (op.op == "gather") {
      const Val d = at(in[0]), i = at(in[1]);
      // Output rank is data rank minus one plus index rank, and the element type is the data's.
      stmt({{o, {d.rank - 1 + i.rank, d.isInt}}}, "gather", {{"x", in[0]}, {"indices", in[1]}, {"axis", i32(attr<int64_t>(op, "axis", 0))}});
    } else if (op.op == "cast") {
      // Casts only to int32 or float32.
      const bool toInt = attr<std::string>(op, "dataType", "float32") == "int32";
      stmt({{o, {in0().rank, toInt}}}, "cast", {{"x", in[0]}, {"dtype", str(toInt ? "int32" : "fp32")}});
    } else if (op.op == "conv1d") {
      // Only [N, C, L] inputs are accepted. Padding defaults to none on both sides and is passed
      // as custom padding.
      if (in0().rank != 3) fail("conv1d: only [N, C, L] inputs translate");
      const auto pad = attr<std::vector<int64_t>>(op, "padding", {0, 0});
      Args args{{"x", asFloat(in[0])}, {"weight", asFloat(in[1])}};
      if (in.size() > 2) args.emplace_back("bias", asFloat(in[2]));
      args.insert(args.end(), {{"strides", ints({attr<int64_t>(op, "stride", 1)})},
                               {"pad_type", str("custom")},
                               {"pad", ints(pad)},
                               {"dilations", ints({attr<int64_t>(op, "dilation", 1)})},
                               {"groups", i32(attr<int64_t>(op, "groups", 1))}});
      stmt({{o, {3, false}}}, "conv", args);
    } else if (op.op == "read_state") {
      // The state must be declared in the description; `std::map::at` throws for an unknown name.
      // The result carries the state's own element type.
      const auto& s = states_.at(attr<std::string>(op, "state", ""));
      stmt({{o, {static_cast<int>(s.shape.size()), s.dataType == ArrayDataType::int32}}}, "read_state", {{"input", s.name}},
           milType(s.dataType));
    } else if (op.op == "write_state") {
      const auto& s = states_.at(attr<std::string>(op, "state", ""));
      std::string data = in[0];
      // Non-int32 states get the value cast to the state's type (fp16, for example) before
      // writing. Int32 states are written as they are.
      if (s.dataType != ArrayDataType::int32) {
        data = fresh();
        stmt({{data, {at(in[0]).rank, false}}}, "cast", {{"x", in[0]}, {"dtype", str(milType(s.dataType))}}, milType(s.dataType));
      }
      stmt({}, "write_state", {{"data", data}, {"input", s.name}});
    } else if (op.op == "log_mel") {
      logMel(op);
    } else {
      fail("the operation \"" + op.op + "\" has no ML-program translation");
    }
  }

  // The front end as framed DFT (a strided convolution with cosine and sine
  // kernels), power, mel matrix and log; samples and frames past the valid
  // lengths are zero.
  void logMel(const ml::format::Operation& op) {
    // Defaults: 16 kHz, a 512-point FFT, a window as long as the FFT, a hop of 160, 80 mel bands,
    // fMax at half the rate and a log guard of 2^-24.
    const int64_t rate = attr<int64_t>(op, "sampleRate", 16000), nfft = attr<int64_t>(op, "nFFT", 512);
    const int64_t win = attr<int64_t>(op, "winLength", nfft), hop = attr<int64_t>(op, "hopLength", 160);
    const int64_t mels = attr<int64_t>(op, "nMels", 80);
    const double fMin = attr<double>(op, "fMin", 0.0), fMax = attr<double>(op, "fMax", rate / 2.0);
    const double guard = attr<double>(op, "logGuard", std::ldexp(1.0, -24));
    // Options the graph below cannot express fail here instead of being silently ignored.
    if (attr<double>(op, "preemphasis", 0.0) != 0 || attr<std::string>(op, "normalize", "none") != "none" ||
        !attr<bool>(op, "center", true) || !attr<bool>(op, "log", true) || attr<double>(op, "power", 2.0) != 2.0)
      fail("log_mel: only centred power spectra with a log and no normalisation translate");
    // One-sided spectrum size: nfft 512 gives 257 bins.
    const int64_t bins = nfft / 2 + 1;
    std::vector<float> window(static_cast<size_t>(nfft), 0.0f);
    // A Hann window of winLength, centred in the FFT frame and zero elsewhere. For win 400 in nfft
    // 512 it starts at index 56. The divisor is held at 1 when win is 1.
    for (int64_t i = 0; i < win; ++i)
      window[(nfft - win) / 2 + i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / double(win > 1 ? win - 1 : 1)));
    std::vector<float> dft(static_cast<size_t>(2 * bins * nfft));
    for (int64_t k = 0; k < bins; ++k)
      for (int64_t i = 0; i < nfft; ++i) {
        // Taking k * i modulo nfft keeps the angle within one turn, which gives the same cosine
        // and sine.
        const double a = 2 * M_PI * double(k * i % nfft) / double(nfft);
        dft[k * nfft + i] = static_cast<float>(window[i] * std::cos(a));
        // Rows 0..bins-1 hold window·cos and rows bins..2·bins-1 hold window·(-sin). This is the
        // conv weight layout [2·bins, 1, nfft].
        dft[(bins + k) * nfft + i] = static_cast<float>(-window[i] * std::sin(a));
      }
    auto mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
    auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
    std::vector<double> pts(static_cast<size_t>(mels + 2));
    // mels + 2 band edges, evenly spaced on the mel scale from fMin to fMax and mapped back to Hz;
    // 80 bands give 82 edges.
    for (int64_t i = 0; i < mels + 2; ++i) pts[i] = hz(mel(fMin) + (mel(fMax) - mel(fMin)) * i / double(mels + 1));
    std::vector<float> fb(static_cast<size_t>(mels * bins), 0.0f);
    for (int64_t m = 0; m < mels; ++m)
      for (int64_t k = 0; k < bins; ++k) {
        // Bin k sits at k · rate / nfft Hz; at 16 kHz with nfft 512, bin 1 is 31.25 Hz. Each band
        // is a triangle rising from its lower edge to 1 at its centre and falling to 0 at its
        // upper edge.
        const double f = double(k) * rate / double(nfft), lo = pts[m], mid = pts[m + 1], hi = pts[m + 2];
        double v = 0;
        if (f > lo && f < mid) v = (f - lo) / (mid - lo);
        else if (f >= mid && f < hi) v = (hi - f) / (hi - mid);
        fb[m * bins + k] = static_cast<float>(v);
      }
    // A fresh prefix for every name this front end creates, so two log_mel operations in one
    // program do not clash.
    const std::string p = fresh();
    blobWeight(p + "dft", {2 * bins, 1, nfft}, mil::DType::fp32, dft.data(), dft.size() * 4);
    blobWeight(p + "fb", {mels, bins}, mil::DType::fp32, fb.data(), fb.size() * 4);
    const std::string audio = asFloat(op.inputs.at(0));
    const Val a = at(op.inputs[0]);
    // Audio must be [1, N]; N itself is read at run time from the tensor's shape.
    if (a.rank != 2) fail("log_mel: only [1, N] audio translates");
    const Val i1{1, true}, f1{1, false}, f3{3, false};
    stmt({{p + "shape", i1}}, "shape", {{"x", audio}});
    stmt({{p + "n", {0, true}}}, "gather", {{"x", p + "shape"}, {"indices", i32(1)}, {"axis", i32(0)}});
    std::string valid = p + "n1";
    stmt({{valid, i1}}, "reshape", {{"x", p + "n"}, {"shape", ints({1})}});
    // An optional second input gives the valid length. It is cast to int32 and clamped to [0, N].
    if (op.inputs.size() > 1) {
      std::string len = op.inputs[1];
      if (!at(len).isInt) {
        len = fresh();
        stmt({{len, at(op.inputs[1])}}, "cast", {{"x", op.inputs[1]}, {"dtype", str("int32")}});
      }
      stmt({{p + "len", i1}}, "reshape", {{"x", len}, {"shape", ints({1})}});
      stmt({{p + "valid", i1}}, "minimum", {{"x", p + "len"}, {"y", valid}});
      stmt({{p + "valid0", i1}}, "maximum", {{"x", p + "valid"}, {"y", ints({0})}});
      valid = p + "valid0";
    }
    stmt({{p + "pos", i1}}, "range_1d", {{"end", p + "n"}, {"start", i32(0)}, {"step", i32(1)}});
    // Positions at or past the valid length get a 0 weight, so those samples are zeroed before
    // framing.
    stmt({{p + "inside", {1, false}}}, "less", {{"x", p + "pos"}, {"y", valid}}, "bool");
    stmt({{p + "keep", f1}}, "cast", {{"x", p + "inside"}, {"dtype", str("fp32")}});
    stmt({{p + "x", {2, false}}}, "mul", {{"x", audio}, {"y", p + "keep"}});
    // nfft / 2 zeros on each side of the samples centre the frames; nfft 512 adds 256 on each
    // side.
    stmt({{p + "xp", {2, false}}}, "pad", {{"x", p + "x"}, {"pad", ints({0, 0, nfft / 2, nfft / 2})}, {"mode", str("constant")}, {"constant_val", f32(0)}});
    stmt({{p + "x3", f3}}, "expand_dims", {{"x", p + "xp"}, {"axes", ints({1})}});
    // The strided convolution yields [1, 2·bins, T] with T = N / hop + 1. Example: N 16000 and hop
    // 160 give 101 frames.
    stmt({{p + "spec", f3}}, "conv", {{"x", p + "x3"}, {"weight", p + "dft"}, {"strides", ints({hop})}, {"pad_type", str("valid")}});
    // Takes rows [from, to) of axis 1 and keeps axes 0 and 2 whole.
    const auto slice = [&](const std::string& name, int64_t from, int64_t to) {
      stmt({{name, f3}}, "slice_by_index",
           {{"x", p + "spec"}, {"begin", ints({0, from, 0})}, {"end", ints({0, to, 0})},
            {"begin_mask", "tensor<bool, [3]>([true, false, true])"}, {"end_mask", "tensor<bool, [3]>([true, false, true])"}});
    };
    slice(p + "re", 0, bins);
    slice(p + "im", bins, 2 * bins);
    stmt({{p + "re2", f3}}, "square", {{"x", p + "re"}});
    stmt({{p + "im2", f3}}, "square", {{"x", p + "im"}});
    stmt({{p + "power", f3}}, "add", {{"x", p + "re2"}, {"y", p + "im2"}});
    // The filter bank [mels, bins] times power [1, bins, T] gives [1, mels, T].
    stmt({{p + "mel", f3}}, "matmul", {{"x", p + "fb"}, {"y", p + "power"}});
    // The guard is the epsilon added before the log, so silent frames stay finite.
    stmt({{p + "logmel", f3}}, "log", {{"x", p + "mel"}, {"epsilon", f32(guard)}});
    // Frames: all = N / hop + 1, valid = valid samples / hop + 1.
    stmt({{p + "sshape", i1}}, "shape", {{"x", p + "spec"}});
    stmt({{p + "t", {0, true}}}, "gather", {{"x", p + "sshape"}, {"indices", i32(2)}, {"axis", i32(0)}});
    // Valid frames are valid samples / hop + 1, clamped to T. Example: 8000 valid samples with hop
    // 160 give 51 frames. This count becomes the second output when one is requested.
    stmt({{p + "vq", i1}}, "floor_div", {{"x", valid}, {"y", ints({hop})}});
    stmt({{p + "vf", i1}}, "add", {{"x", p + "vq"}, {"y", ints({1})}});
    stmt({{p + "t1", i1}}, "reshape", {{"x", p + "t"}, {"shape", ints({1})}});
    stmt({{op.outputs.size() > 1 ? op.outputs[1] : p + "frames", i1}}, "minimum", {{"x", p + "vf"}, {"y", p + "t1"}});
    const std::string frames = op.outputs.size() > 1 ? op.outputs[1] : p + "frames";
    stmt({{p + "fpos", i1}}, "range_1d", {{"end", p + "t"}, {"start", i32(0)}, {"step", i32(1)}});
    // Frames at or after the valid count are set to 0 in the first output.
    stmt({{p + "fin", {1, false}}}, "less", {{"x", p + "fpos"}, {"y", frames}}, "bool");
    stmt({{op.outputs[0], f3}}, "select", {{"cond", p + "fin"}, {"a", p + "logmel"}, {"b", f32(0)}});
  }

  // A JSON array with one object that describes the model's inputs, outputs and states. Shapes and
  // flags are written as strings.
  std::string metadata() const {
    using nlohmann::ordered_json;
    const auto shapeText = [](const Shape& s) {
      std::string t = "[";
      for (size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
      return t + "]";
    };
    const auto dataType = [](const ml::FeatureDescription& f) {
      // Int64 features are reported as type Int64 with data type Int32, matching how the program
      // declares them.
      if (f.type == ml::FeatureType::int64) return "Int32";
      switch (f.dataType) {
        case ArrayDataType::float16: return "Float16";
        case ArrayDataType::int32: return "Int32";
        case ArrayDataType::float64: return "Double";
        default: return "Float32";
      }
    };
    const auto feature = [&](const ml::FeatureDescription& f, const std::string& name) {
      ordered_json j;
      j["name"] = name;
      j["type"] = f.type == ml::FeatureType::int64 ? "Int64" : f.type == ml::FeatureType::double_ ? "Double" : "MultiArray";
      j["dataType"] = dataType(f);
      // Non-array features are described with shape [1], as in their parameter declarations.
      j["shape"] = shapeText(f.type == ml::FeatureType::multiArray ? f.shape : Shape{1});
      j["isOptional"] = f.isOptional ? "1" : "0";
      // Flexible features list their enumerated shapes or their per-dimension ranges, and are
      // marked as flexible.
      if (f.shapeConstraint.kind == ShapeConstraint::Kind::enumerated) {
        std::string e = "[";
        for (size_t i = 0; i < f.shapeConstraint.enumeratedShapes.size(); ++i)
          e += (i ? ", " : "") + shapeText(f.shapeConstraint.enumeratedShapes[i]);
        j["enumeratedShapes"] = e + "]";
        j["hasShapeFlexibility"] = "1";
      } else if (f.shapeConstraint.kind == ShapeConstraint::Kind::range) {
        std::string r = "[";
        for (size_t i = 0; i < f.shapeConstraint.sizeRanges.size(); ++i)
          r += (i ? ", " : "") + std::string("[") + std::to_string(f.shapeConstraint.sizeRanges[i].first) + ", " +
               std::to_string(f.shapeConstraint.sizeRanges[i].second) + "]";
        j["shapeRange"] = r + "]";
        j["hasShapeFlexibility"] = "1";
      }
      return j;
    };
    ordered_json root;
    root["metadataOutputVersion"] = "3.0";
    root["specificationVersion"] = 9;
    root["modelType"] = {{"name", "MLModelType_mlProgram"}};
    root["userDefinedMetadata"] = m_.description.metadata;
    ordered_json ins = ordered_json::array(), outs = ordered_json::array(), states = ordered_json::array();
    for (const auto& f : m_.description.inputs) ins.push_back(feature(f, f.name));
    for (size_t i = 0; i < m_.description.outputs.size(); ++i)
      outs.push_back(feature(m_.description.outputs[i], outputNames_[i]));
    for (const auto& s : m_.description.states) {
      // A state is described as a multi-array feature with the state's element type and shape.
      ml::FeatureDescription f;
      f.dataType = s.dataType;
      f.shape = s.shape;
      states.push_back(feature(f, s.name));
    }
    root["inputSchema"] = ins;
    root["outputSchema"] = outs;
    root["stateSchema"] = states;
    return ordered_json::array({root}).dump(2);
  }

  const ml::format::ModelManifest& m_;
  const std::vector<uint8_t>& bytes_;
  std::map<std::string, Val> vals_;
  std::map<std::string, ml::StateDescription> states_;
  std::vector<std::string> outputNames_;
  std::ostringstream body_;
  mil::BlobWriter blobs_;
  int next_ = 0;
};

}  // namespace

// Builds a new Translator for each call, so repeated calls do not share names, statements or
// blobs.
MlProgramFiles mlProgramFiles(const ModelBuilder& builder) {
  return Translator(builder.manifest(), builder.weightBytes()).run();
}

std::filesystem::path writeMlProgram(const ModelBuilder& builder, const std::filesystem::path& directory) {
  const MlProgramFiles f = mlProgramFiles(builder);
  // The folder is "<model name>.mlmodelc" in `directory`.
  const auto folder = directory / (builder.name() + ".mlmodelc");
  std::error_code ec;
  // Any earlier folder is removed first so no stale files remain; a failed removal is ignored
  // here.
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder / "weights");
  std::filesystem::create_directories(folder / "analytics");
  platform::files::writeAtomically(folder / "model.mil", f.program);
  // This is the path that every BLOBFILE in the program names as "@model_path/weights/weight.bin".
  platform::files::writeAtomically(folder / "weights" / "weight.bin", f.weights.data(), f.weights.size());
  platform::files::writeAtomically(folder / "metadata.json", f.metadata);
  // Binary descriptions of the real format; the runtime does not read them.
  platform::files::writeAtomically(folder / "coremldata.bin", std::string("\x08\x09", 2));
  // The same two bytes go to the analytics copy.
  platform::files::writeAtomically(folder / "analytics" / "coremldata.bin", std::string("\x08\x09", 2));
  return folder;
}

}  // namespace fixtures
