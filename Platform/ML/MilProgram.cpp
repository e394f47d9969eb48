/*
 * Loads an ML program from a model folder: the program text and optional metadata are read and
 * parsed, then a Loader walks the chosen function once. While walking, it evaluates operations on
 * constants at load and defers 8-bit dequantised weights so that product kernels can read them as
 * stored. Every other statement becomes a Node that reads and writes numbered slots. The nested
 * blocks of cond and while_loop get their own node lists and name scopes. planLifetimes records
 * where each slot is last read, so a prediction can free it or move it into its last reader.
 * Program::run places the caller's tensors in their slots, runs the nodes in order through
 * NodeRunner, and checks the kept weight files before and after. OpContext gives each kernel typed
 * access to its arguments (constants or slots) and checks what it returns against the declared
 * output types.
 */
#include "Platform/ML/MilProgram.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/DSP/WeightProduct.hpp"
#include "Platform/DSP/Vector.hpp"

#include "Platform/ML/MilBlobFile.hpp"
#include "Platform/ML/MilMetadata.hpp"
#include "Platform/ML/ModelError.hpp"
#include "Platform/ML/State.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <new>
#include <set>

namespace platform::ml::mil {

namespace fs = std::filesystem;

namespace {

// Declared tensors larger than this are no model a converter writes; the
// limit keeps hostile declarations from reaching the allocator.
constexpr int64_t kMaxDeclaredElements = int64_t{1} << 33;
// Operations on constants are evaluated at load when their result is at
// most this large (shape arithmetic, small tables).
constexpr int64_t kMaxFoldedElements = int64_t{1} << 22;
// An operation that declares an output larger than this is refused at load.
// No operation of a speech model comes near it (the largest, an attention
// score matrix over ten minutes of audio, is a quarter of it per head); a
// larger fixed shape is a hostile or broken program that would otherwise
// spend minutes and gigabytes before failing.
constexpr int64_t kMaxDeclaredOutputBytes = int64_t{1} << 31;

// Whether v is representable in the integer type dt, e.g. uint8 refuses 300 and -1, int4 takes
// -8..7, and the sub-byte unsigned types take 0 to 2^bits - 1 (uint3: 0..7). uint64 refuses only
// negatives, since v is already an int64. Types with no case here (int64, floats, boolean) accept
// every value.
bool fitsInteger(DType dt, int64_t v) {
  switch (dt) {
    case DType::int8: return v >= INT8_MIN && v <= INT8_MAX;
    case DType::uint8: return v >= 0 && v <= UINT8_MAX;
    case DType::int16: return v >= INT16_MIN && v <= INT16_MAX;
    case DType::uint16: return v >= 0 && v <= UINT16_MAX;
    case DType::int32: return v >= INT32_MIN && v <= INT32_MAX;
    case DType::uint32: return v >= 0 && v <= int64_t{UINT32_MAX};
    case DType::uint64: return v >= 0;
    case DType::int4: return v >= -8 && v <= 7;
    case DType::uint1: case DType::uint2: case DType::uint3: case DType::uint4: case DType::uint6:
      return v >= 0 && v < (int64_t{1} << dtypeBits(dt));
    default: return true;
  }
}
// The cap on the read of model.mil, 2^30 bytes; readText reports a larger file as too large rather
// than damaged.
constexpr uintmax_t kMaxProgramBytes = uintmax_t{1} << 30;
// The metadata is a small JSON document; its parser refuses more anyway.
constexpr uintmax_t kMaxMetadataBytes = uintmax_t{16} << 20;
// Weights of at least this many values are read in place by the product
// kernels; smaller ones are widened to float32 (cheap, and the plain
// product's fixed cost is lower).
constexpr int64_t kMinInPlaceWeights = int64_t{1} << 16;

// The array type a feature or state is described with: fp16 and fp64 keep their width, fp32, bf16
// and both 8-bit float types report float32, and every other type (the integers, boolean) reports
// int32.
ArrayDataType arrayTypeOf(DType t) {
  switch (t) {
    case DType::fp16: return ArrayDataType::float16;
    case DType::fp64: return ArrayDataType::float64;
    case DType::fp32: case DType::bf16: case DType::fp8e4m3: case DType::fp8e5m2: return ArrayDataType::float32;
    default: return ArrayDataType::int32;
  }
}

// Maps a metadata dataType name to an array type; any other name is absent, so callers keep the
// type derived from the program.
std::optional<ArrayDataType> arrayTypeNamed(const std::string& s) {
  if (s == "Float16") return ArrayDataType::float16;
  if (s == "Float32") return ArrayDataType::float32;
  if (s == "Double" || s == "Float64") return ArrayDataType::float64;
  if (s == "Int32") return ArrayDataType::int32;
  return std::nullopt;
}

// Reads one text file of the model, refusing a path that is not a regular file and a file over
// maxBytes. Every failure becomes invalidModel naming only the file name, not the full path.
std::string readText(const fs::path& path, const std::string& model, const char* what,
                     uintmax_t maxBytes = kMaxProgramBytes) {
  std::error_code ec;
  // The error_code overload gives false for a missing or unreachable path instead of throwing, so
  // both cases report the file as missing.
  if (!fs::is_regular_file(path, ec)) throw ModelError::invalidModel(model, std::string("the ") + what + " \"" + path.filename().string() + "\" is missing");
  // The type is checked again on the open descriptor: whatever took the
  // file's place since is refused, not read.
  try {
    return files::readRegularText(path, static_cast<size_t>(maxBytes));
  } catch (const SystemError& e) {
    std::string why = std::string("the ") + what + " \"" + path.filename().string() + "\" cannot be read";
    // Over the cap the file is not damaged, only too large: say so.
    if (e.code() == filecode::readTooLarge) why += ": it is larger than " + std::to_string(maxBytes) + " bytes";
    throw ModelError::invalidModel(model, why);
  }
}

// `ios15` ... `ios18` (any case); 0 for other names, read as the newest.
int opsetVersion(const std::string& name) {
  // Names shorter than four characters cannot be "ios" plus a digit. Example: "iOS17" lowers to
  // "ios17" and parseInteger("17") gives 17; "ios0" and "ios100" fail the range check and give 0.
  if (name.size() < 4) return 0;
  std::string lower;
  for (char ch : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower.rfind("ios", 0) != 0) return 0;
  const auto v = parseInteger(lower.substr(3));
  return v && *v > 0 && *v < 100 ? static_cast<int>(*v) : 0;
}

// Turns the parsed text of one function into a Program; one Loader serves one load. Every defined
// name gets a slot number, constants included, but reference hands out a constant's value itself,
// so only names made by nodes, inputs and block inputs are ever filled at run time.
class Loader {
 public:
  Loader(const fs::path& folder, const std::string& model) : folder_(folder), model_(model) {}

  [[noreturn]] void fail(int line, const std::string& what) const {
    throw ModelError::invalidModel(model_, std::string(programFileName) + " line " + std::to_string(line) + ": " + what);
  }

  // The order matters. Inputs are defined first so statements can reference them, and outputs are
  // resolved after the body. Weights are copied out of the mappings before the changed-on-disk
  // check, so the check covers the reads that are kept. Lifetimes are planned last, once
  // slotCount_ is final.
  std::unique_ptr<Program> load(const ProgramText& text, const Metadata* meta, const std::optional<std::string>& wanted) {
    const FunctionText* fn = chooseFunction(text, meta, wanted);
    auto p = std::make_unique<Program>();
    // statement() appends nodes to *target_ and reads program_->opset, so both must point into the
    // new program before any statement is handled.
    program_ = p.get();
    target_ = &p->nodes;
    p->modelName = model_;
    p->functionName = fn->name;
    p->opset = opsetVersion(fn->opset);
    const FunctionSchema* schema = meta ? &meta->schemaOf(fn->name) : nullptr;

    for (const auto& in : fn->inputs) {
      checkType(in.type, fn->line);
      // A state becomes a string constant holding its own name. read_state and write_state
      // therefore receive the name, and states_ lets statement() refuse the state anywhere else.
      // Its inner tensor type must have a fixed shape because the state is described with one.
      if (in.type.kind == TypeSpec::Kind::state) {
        const TypeSpec& inner = in.type.params[0];
        StateDescription s;
        s.name = in.name;
        s.dataType = arrayTypeOf(inner.dtype);
        for (auto d : inner.dims) {
          if (d < 0) fail(fn->line, "the state \"" + in.name + "\" has a flexible shape");
          s.shape.push_back(d);
        }
        define(in.name, fn->line);
        constants_[in.name] = Value::ofString(in.name);
        states_.insert(in.name);
        p->description.states.push_back(std::move(s));
        continue;
      }
      // Inputs that are neither states nor tensors (lists, dicts, strings) are refused.
      if (in.type.kind != TypeSpec::Kind::tensor) fail(fn->line, "the input \"" + in.name + "\" is not a tensor");
      p->description.inputs.push_back(describeInput(in, schema, fn->line));
      p->inputTypes[in.name] = in.type.dtype;
      // inputSlots lets Program::run put each caller's tensor in the slot its name was given.
      p->inputSlots[in.name] = define(in.name, fn->line);
    }
    for (const auto& st : fn->body) statement(st);
    // reference() may evaluate a deferred dequantise here. A constant output must be a tensor, and
    // a state name cannot be returned.
    for (const auto& out : fn->outputs) {
      auto arg = reference(out, fn->line);
      if (arg.kind == Arg::Kind::constant && arg.constant.kind != Value::Kind::tensor)
        fail(fn->line, "the output \"" + out + "\" is not a tensor");
      if (states_.count(out)) fail(fn->line, "the output \"" + out + "\" is a state");
      p->outputs.emplace_back(out, std::move(arg));
      p->description.outputs.push_back(describeOutput(out, schema));
    }
    if (meta) p->description.metadata = meta->userDefined;
    detachFromBlobFiles(*p);
    // A file changed while it was read (a read past its end was caught
    // and gave zeros) must not leave a model that computes with them.
    for (const auto& [path, blob] : blobs_)
      if (blob->changedOnDisk())
        throw ModelError::invalidModel(model_, "the weight file \"" + blob->path().string() +
                                                   "\" changed on disk while the model was loaded");
    // The function's outputs are kept: Program::run reads them after every node has run. The range
    // [0, slotCount_) covers every slot of the function.
    std::vector<Arg> kept;
    for (const auto& [n, a] : p->outputs) kept.push_back(a);
    planLifetimes(p->nodes, kept, 0, static_cast<int>(slotCount_));
    p->slotCount = slotCount_;
    return p;
  }

 private:
  // Duplicate function names are refused before any lookup. The wanted name comes from the caller,
  // else the metadata's default, else "main". Example: a program whose only function is "f" loads
  // f when the caller names none, but fails when the caller asks for "main".
  const FunctionText* chooseFunction(const ProgramText& text, const Metadata* meta,
                                     const std::optional<std::string>& wanted) {
    std::set<std::string> names;
    for (const auto& f : text.functions)
      if (!names.insert(f.name).second) fail(f.line, "the function \"" + f.name + "\" is defined twice");
    std::string name = wanted.value_or(meta && meta->defaultFunctionName ? *meta->defaultFunctionName : "main");
    for (const auto& f : text.functions)
      if (f.name == name) return &f;
    if (!wanted && text.functions.size() == 1) return &text.functions[0];
    throw ModelError::invalidModel(model_, "it has no function named \"" + name + "\"");
  }

  // Rank is limited to 16 and the product of the fixed extents to 2^33; flexible extents
  // (negative) are skipped. The overflow builtin makes [2^32, 2^32] fail rather than wrap to a
  // small product. Nested types of lists, dicts, tuples and states are checked the same way.
  void checkType(const TypeSpec& t, int line) const {
    if (t.kind == TypeSpec::Kind::tensor) {
      if (t.dims.size() > 16) fail(line, "a tensor of rank " + std::to_string(t.dims.size()) + " is not supported");
      int64_t n = 1;
      for (auto d : t.dims) {
        if (d < 0) continue;
        if (__builtin_mul_overflow(n, d, &n) || n > kMaxDeclaredElements)
          fail(line, "the type " + t.describe() + " is absurdly large");
      }
    }
    for (const auto& p : t.params) checkType(p, line);
  }

  // Any flexible extent ends the check, since the size is only known at run time. Example: fp32
  // [1024, 1024, 1024] is 2^30 elements and 2^32 bytes, over the 2^31 limit, so it fails. Both the
  // element count and the byte count are compared.
  void checkDeclaredOutputSize(const TypeSpec& t, int line) const {
    if (t.kind != TypeSpec::Kind::tensor) return;
    int64_t n = 1;
    for (auto d : t.dims) {
      if (d < 0) return;  // sized at run time, within the run-time budget
      // No overflow check is needed here: checkType ran first on the same type and bounded this
      // product to 2^33.
      n *= d;             // checkType bounded the product
    }
    const int64_t bytes = n * static_cast<int64_t>(storageSize(t.dtype));
    if (n > kMaxDeclaredOutputBytes || bytes > kMaxDeclaredOutputBytes)
      fail(line, "the operation declares an output " + t.describe() + " of " + std::to_string(bytes) +
                     " bytes, more than the 2 GiB any one operation may make");
  }

  // Each name may be defined once in the whole function, but block() erases a block's names on
  // exit, so sibling blocks may reuse them. Slot numbers only grow, so the slots defined inside a
  // block form one contiguous range.
  int define(const std::string& name, int line) {
    if (!defined_.insert(name).second) fail(line, "the value \"" + name + "\" is defined twice");
    if (!scopes_.empty()) scopes_.back().push_back(name);
    const int slot = static_cast<int>(slotCount_++);
    slots_[name] = slot;
    return slot;
  }

  // A deferred name used here is not read in place by a product, so it is dequantised now.
  // Constants are returned as values; other names resolve to their slot, and a name not yet
  // defined fails the load.
  Arg reference(const std::string& name, int line) {
    Arg a;
    if (deferred_.count(name)) materialise(name);
    if (auto c = constants_.find(name); c != constants_.end()) {
      a.kind = Arg::Kind::constant;
      a.constant = c->second;
      return a;
    }
    auto s = slots_.find(name);
    if (s == slots_.end()) fail(line, "the value \"" + name + "\" is used before it is defined");
    a.kind = Arg::Kind::slot;
    a.slot = s->second;
    return a;
  }

  // Only paths under "@model_path/" that stay inside the model folder after normalisation are
  // opened. Example: "@model_path/w/../../x" normalises to "../x" and is refused. Each normalised
  // path is opened once and cached in blobs_.
  const BlobFile& blobFile(const std::string& path, int line) {
    static const std::string prefix = "@model_path/";
    if (path.rfind(prefix, 0) != 0) fail(line, "the weight file \"" + path + "\" is not inside the model");
    const fs::path rel = fs::path(path.substr(prefix.size())).lexically_normal();
    if (rel.empty() || rel.is_absolute() || *rel.begin() == "..")
      fail(line, "the weight file \"" + path + "\" is not inside the model");
    auto it = blobs_.find(rel.string());
    if (it != blobs_.end()) return *it->second;
    try {
      auto f = BlobFile::open(folder_ / rel);
      return *blobs_.emplace(rel.string(), std::move(f)).first->second;
    } catch (const BlobError& e) {
      fail(line, e.what());
    }
  }

  // Converts a parsed literal into a Value. A string literal must hold exactly one string. A list
  // literal becomes a list of one-element literals of its item type, converted recursively. A
  // tensor literal needs a fixed shape and either a blob reference or exactly as many elements as
  // the shape holds. Example: int32 [2, 2] with three elements fails with "holds 3 values".
  Value literalValue(const Literal& lit, int line) {
    if (lit.opaque) fail(line, "a " + lit.type.describe() + " literal cannot be used as a value");
    if (lit.type.kind == TypeSpec::Kind::string) {
      if (lit.elements.size() != 1 || !lit.strings) fail(line, "a string literal must hold one string");
      return Value::ofString(lit.elements[0]);
    }
    if (lit.type.kind == TypeSpec::Kind::list) {
      // A list of strings or scalars: a tuple of constants.
      const TypeSpec& item = lit.type.params.at(0);
      Value v;
      v.kind = Value::Kind::list;
      for (const auto& e : lit.elements) {
        Literal one;
        one.type = item;
        one.strings = lit.strings;
        one.elements.push_back(e);
        v.items.push_back(literalValue(one, line));
      }
      return v;
    }
    if (lit.type.kind != TypeSpec::Kind::tensor) fail(line, "a " + lit.type.describe() + " literal cannot be used as a value");
    checkType(lit.type, line);
    Shape shape;
    for (auto d : lit.type.dims) {
      if (d < 0) fail(line, "a literal must have a fixed shape, not " + lit.type.describe());
      shape.push_back(d);
    }
    if (lit.blob) {
      try {
        // The blob's bytes at the given offset are read with the literal's type and shape;
        // BlobError becomes a load error naming the line.
        return Value::ofTensor(blobFile(lit.blob->path, line).read(lit.blob->offset, lit.type.dtype, shape));
      } catch (const BlobError& e) {
        fail(line, e.what());
      }
    }
    const int64_t n = elementCount(shape);
    if (static_cast<int64_t>(lit.elements.size()) != n)
      fail(line, "the literal " + lit.type.describe() + " holds " + std::to_string(lit.elements.size()) + " values");
    const DType dt = lit.type.dtype;
    void* w;
    Tensor t = Tensor::make(dt, shape, &w);
    for (int64_t i = 0; i < n; ++i) {
      const std::string& e = lit.elements[static_cast<size_t>(i)];
      // Booleans accept "true", "false", "1" and "0"; "true" and "1" store one, and every other
      // accepted token stores zero.
      if (dt == DType::boolean) {
        if (e != "true" && e != "false" && e != "0" && e != "1") fail(line, "\"" + e + "\" is not a boolean");
        storeInt(dt, w, i, e == "true" || e == "1");
      } else if (isFloat(dt)) {
        auto v = parseNumber(e);
        if (!v) fail(line, "\"" + e + "\" is not a number");
        storeFloat(dt, w, i, *v);
      } else {
        auto v = parseInteger(e);
        if (!v) fail(line, "\"" + e + "\" is not an integer");
        // Stored silently clamped, an out-of-range index or extent would
        // run as some other value than the program says.
        if (!fitsInteger(dt, *v)) fail(line, "\"" + e + "\" is out of range for " + std::string(dtypeName(dt)));
        storeInt(dt, w, i, *v);
      }
    }
    return Value::ofTensor(std::move(t));
  }

  // Converts an argument expression into an Arg. A list whose items are all constants collapses
  // into one constant list Value. Kernels then see it like any other constant, and it is never
  // resolved through slots at run time.
  Arg argument(const Expr& e) {
    Arg a;
    switch (e.kind) {
      case Expr::Kind::name: return reference(e.name, e.line);
      case Expr::Kind::literal:
        a.kind = Arg::Kind::constant;
        a.constant = literalValue(*e.literal, e.line);
        return a;
      case Expr::Kind::list: {
        bool allConstant = true;
        a.kind = Arg::Kind::list;
        for (const auto& i : e.items) {
          a.items.push_back(argument(i));
          allConstant = allConstant && a.items.back().kind == Arg::Kind::constant;
        }
        if (allConstant) {
          Value v;
          v.kind = Value::Kind::list;
          for (auto& i : a.items) v.items.push_back(std::move(i.constant));
          Arg c;
          c.constant = std::move(v);
          return c;
        }
        return a;
      }
    }
    return a;
  }

  // Whether no argument reads a slot; also true when there are no arguments.
  static bool allConstant(const std::vector<std::pair<std::string, Arg>>& args) {
    for (const auto& [k, a] : args)
      if (a.kind != Arg::Kind::constant) return false;
    return true;
  }

  // Whether the declared outputs are small and fixed: then an operation on
  // constants may run now.
  static bool foldable(const Statement& st) {
    // Random values are drawn anew by every prediction (unless seeded).
    if (!st.blocks.empty() || st.op.rfind("random_", 0) == 0) return false;
    // Strings pass; any other non-tensor output, a flexible extent, or more than 2^22 elements
    // blocks folding. Example: fp32 [2048, 2048] is exactly 2^22 and folds, while [2049, 2048]
    // becomes a node.
    for (const auto& o : st.outputs) {
      if (o.type.kind == TypeSpec::Kind::string) continue;
      if (o.type.kind != TypeSpec::Kind::tensor) return false;
      int64_t n = 1;
      for (auto d : o.type.dims) {
        if (d < 0) return false;
        n *= d;
      }
      if (n > kMaxFoldedElements) return false;
    }
    return true;
  }

  // Steps: check declared types, bind const, look the op up, convert the arguments, then check
  // required arguments, block counts, classify's classes and state use. After that the statement
  // is deferred, folded at load, or made into a node, in that order of preference.
  void statement(const Statement& st) {
    for (const auto& o : st.outputs) {
      checkType(o.type, st.line);
      // A const's value is bound at load from its literal, so only computed outputs are held to
      // the per-operation byte limit.
      if (st.op != "const") checkDeclaredOutputSize(o.type, st.line);
    }
    // The literal may appear as an attribute or as an argument. Arguments are scanned second, so a
    // "val" argument wins over a "val" attribute.
    if (st.op == "const") {
      const Expr* val = nullptr;
      for (const auto& [k, e] : st.attributes)
        if (k == "val") val = &e;
      for (const auto& [k, e] : st.arguments)
        if (k == "val") val = &e;
      if (!val || val->kind != Expr::Kind::literal) fail(st.line, "const has no literal \"val\"");
      if (st.outputs.size() != 1) fail(st.line, "const must have one output");
      Value v = literalValue(*val->literal, st.line);
      checkConstantType(v, st.outputs[0].type, st.line);
      define(st.outputs[0].name, st.line);
      constants_[st.outputs[0].name] = std::move(v);
      return;
    }
    const auto& table = opTable();
    auto spec = table.find(st.op);
    if (spec == table.end()) fail(st.line, "the operation \"" + st.op + "\" is not supported");
    std::vector<std::pair<std::string, Arg>> args;
    std::set<std::string> seen;
    std::optional<std::string> deferredWeight;
    const bool product = st.op == "linear" || st.op == "conv";
    for (const auto& [k, e] : st.arguments) {
      if (!seen.insert(k).second) fail(st.line, st.op + " has the argument \"" + k + "\" twice");
      // A product's weight that names a pending dequantise is passed with only its quantised
      // shape. plainPointwise and readWeightInPlace can then judge it without dequantising it.
      if (product && k == "weight" && e.kind == Expr::Kind::name && deferred_.count(e.name)) {
        // Its shape only, for now.
        deferredWeight = e.name;
        Arg a;
        a.constant.tensor.shape = deferred_[e.name].quantised().shape;
        args.emplace_back(k, std::move(a));
        continue;
      }
      args.emplace_back(k, argument(e));
    }
    // Each name in the op's required list must appear among the arguments; attributes do not
    // count.
    for (const auto& r : spec->second.required)
      if (!seen.count(r)) fail(st.line, st.op + " needs the argument \"" + r + "\"");
    const bool stateOp = st.op == "read_state" || st.op == "write_state";
    checkBlockCounts(st, args);
    if (st.op == "classify") {
      // Its classes are constants: a malformed list fails the load, not
      // every prediction.
      try {
        checkClassify(OpContext{st.op, args, st.outputs});
      } catch (const OpError& e) {
        fail(st.line, st.op + ": " + e.what());
      }
    }
    // A state's name is a string constant, so any argument carrying it outside the two state
    // operations is refused.
    for (const auto& [k, a] : args) {
      const bool isState = a.kind == Arg::Kind::constant && a.constant.kind == Value::Kind::string &&
                           states_.count(a.constant.text) && !stateOp;
      if (isState) fail(st.line, "the state \"" + a.constant.text + "\" is used outside read_state/write_state");
    }
    // The state operations must take a declared state as "input"; a slot or other string is
    // refused.
    if (stateOp) {
      const Arg* in = nullptr;
      for (const auto& [k, a] : args)
        if (k == "input") in = &a;
      if (!in || in->kind != Arg::Kind::constant || in->constant.kind != Value::Kind::string ||
          !states_.count(in->constant.text))
        fail(st.line, st.op + " must name a state of the function as its input");
    }
    // Only a single-output dequantise whose arguments deferrable() accepts is kept pending; its
    // name is defined now, so later statements can reference it.
    if (st.op == "constexpr_affine_dequantize" && deferrable(args, st.outputs)) {
      // Kept as stored until used: a product reads the 8-bit weights in
      // place; any other use dequantises them then.
      define(st.outputs[0].name, st.line);
      deferred_[st.outputs[0].name] = Deferred{st.op, st.line, &spec->second, std::move(args), st.outputs};
      return;
    }
    // A product's deferred int8 weight stays int8 only if the product
    // reads it in place (below).
    const auto undefer = [&] {
      if (!deferredWeight) return;
      for (auto& [k, a] : args)
        if (k == "weight") a = reference(*deferredWeight, st.line);
      deferredWeight.reset();
    };
    // Operations named constexpr_ are evaluated at load whatever their size; others are folded
    // only when every argument is constant and foldable() passes. State operations are never
    // folded. Kernel failures become load errors naming the statement's line.
    if (!stateOp && (st.op.rfind("constexpr_", 0) == 0 || (allConstant(args) && foldable(st)))) {
      undefer();
      OpContext ctx{st.op, args, st.outputs};
      ctx.opset = program_->opset;
      try {
        spec->second.kernel(ctx);
      } catch (const OpError& e) {
        fail(st.line, st.op + ": " + e.what());
      } catch (const std::length_error& e) {
        fail(st.line, st.op + ": " + e.what());
      } catch (const std::bad_alloc&) {
        fail(st.line, st.op + ": out of memory");
      }
      // Each declared output needs exactly one result, because define and constants_ pair them by
      // index.
      if (ctx.results.size() != st.outputs.size()) fail(st.line, st.op + " gives " + std::to_string(ctx.results.size()) + " values");
      for (size_t i = 0; i < st.outputs.size(); ++i) {
        define(st.outputs[i].name, st.line);
        constants_[st.outputs[i].name] = std::move(ctx.results[i]);
      }
      return;
    }
    Node n;
    // linear takes a rank-2 weight; conv qualifies only as a plain pointwise product and then
    // accepts any rank whose values form [N, K].
    if (st.op == "linear") readWeightInPlace(n, args, 2, deferredWeight);
    else if (st.op == "conv" && plainPointwise(args)) readWeightInPlace(n, args, 0, deferredWeight);
    // When no in-place matrix was made, the deferred weight is dequantised now so the kernel
    // receives a real tensor.
    if (!n.packedWeight) undefer();
    static const std::set<std::string> weighted = {"linear", "matmul", "conv", "conv_transpose", "lstm", "gru"};
    if (weighted.count(st.op)) {
      // Half-precision weights are widened once here rather than on every
      // prediction (the kernels compute in float32).
      for (auto& [k, a] : args)
        if (a.kind == Arg::Kind::constant && a.constant.kind == Value::Kind::tensor && a.constant.tensor.data &&
            (a.constant.tensor.dtype == DType::fp16 || a.constant.tensor.dtype == DType::bf16)) {
          // Widened to float32 once. Each blob is asked to drop its pages for the source tensor.
          Tensor wide = a.constant.tensor.castTo(DType::fp32);
          // The file's pages are not needed beside the widened copy.
          for (const auto& [path, blob] : blobs_) blob->dropPages(a.constant.tensor);
          a.constant.tensor = std::move(wide);
        }
    }
    n.op = st.op;
    n.line = st.line;
    n.spec = &spec->second;
    n.args = std::move(args);
    n.outputs = st.outputs;
    // Blocks are compiled before this statement's outputs are defined, so a block cannot reference
    // them, and the outputs' slots follow every slot of the blocks.
    for (const auto& b : st.blocks) n.blocks.push_back(block(b));
    for (const auto& o : st.outputs) n.outSlots.push_back(define(o.name, st.line));
    target_->push_back(std::move(n));
  }

  // The number of nested blocks and of their inputs and outputs that each
  // operation with blocks needs.
  void checkBlockCounts(const Statement& st, const std::vector<std::pair<std::string, Arg>>& args) const {
    // cond needs two blocks with no inputs, each giving as many values as the statement has
    // outputs. while_loop counts loop variables from loop_vars: a list Arg or a plain constant
    // list gives its length, anything else counts as one. Example: loop_vars=(a, b) needs two
    // outputs, two inputs per block, one value from the condition and two from the body.
    const bool conditional = st.op == "cond", loop = st.op == "while_loop";
    if (!conditional && !loop) {
      if (!st.blocks.empty()) fail(st.line, "the operation \"" + st.op + "\" takes no nested blocks");
      return;
    }
    if (st.blocks.size() != 2)
      fail(st.line, st.op + " needs 2 nested blocks (" + (loop ? "condition, body" : "true, false") + "), not " +
                        std::to_string(st.blocks.size()));
    const size_t n = st.outputs.size();
    if (conditional) {
      for (const auto& b : st.blocks) {
        if (!b.inputs.empty()) fail(b.line, "a branch of cond takes no inputs");
        if (b.outputs.size() != n)
          fail(b.line, "a branch of cond gives " + std::to_string(b.outputs.size()) + " values for " + std::to_string(n) + " results");
      }
      return;
    }
    size_t vars = 1;
    for (const auto& [k, a] : args)
      if (k == "loop_vars") {
        if (a.kind == Arg::Kind::list) vars = a.items.size();
        else if (a.kind == Arg::Kind::constant && a.constant.kind == Value::Kind::list && !a.constant.list) vars = a.constant.items.size();
      }
    if (vars == 0) fail(st.line, "while_loop needs at least one loop variable");
    if (n != vars) fail(st.line, "while_loop has " + std::to_string(vars) + " loop variables and " + std::to_string(n) + " results");
    for (const auto& b : st.blocks)
      if (b.inputs.size() != vars)
        fail(b.line, "a block of while_loop takes " + std::to_string(b.inputs.size()) + " inputs for " + std::to_string(vars) +
                         " loop variables");
    if (st.blocks[0].outputs.size() != 1) fail(st.blocks[0].line, "the condition of while_loop must give one value");
    if (st.blocks[1].outputs.size() != vars)
      fail(st.blocks[1].line, "the body of while_loop gives " + std::to_string(st.blocks[1].outputs.size()) + " values for " +
                                  std::to_string(vars) + " loop variables");
  }

  // A nested block: its names are visible inside it only.
  Block block(const BlockText& text) {
    // Opens a scope and sends statements into the block's own node list. After the body, the
    // previous target is restored and the block's names are removed from every table. The
    // enclosing code thus cannot reference them, while its outputs were already resolved.
    // [firstSlot, endSlot) spans the slots of nested blocks too, since slot numbers only grow.
    Block b;
    b.firstSlot = static_cast<int>(slotCount_);
    scopes_.emplace_back();
    std::vector<Node>* outer = target_;
    target_ = &b.nodes;
    for (const auto& in : text.inputs) {
      checkType(in.type, text.line);
      // Block inputs carry loop variables, which may be tensors or lists; strings, dicts and
      // states are refused.
      if (in.type.kind != TypeSpec::Kind::tensor && in.type.kind != TypeSpec::Kind::list)
        fail(text.line, "the block input \"" + in.name + "\" is not a tensor or a list");
      b.inputs.push_back(in);
      b.inputSlots.push_back(define(in.name, text.line));
    }
    for (const auto& st : text.body) statement(st);
    for (const auto& out : text.outputs) b.outputs.push_back(reference(out, text.line));
    target_ = outer;
    for (const auto& name : scopes_.back()) {
      defined_.erase(name);
      slots_.erase(name);
      constants_.erase(name);
      deferred_.erase(name);
    }
    scopes_.pop_back();
    b.endSlot = static_cast<int>(slotCount_);
    std::vector<Arg> kept = b.outputs;
    planLifetimes(b.nodes, kept, b.firstSlot, b.endSlot);
    return b;
  }

  // A const must hold what it declares. A string type needs a string; otherwise a tensor whose
  // dtype is the declared type's storage type and whose shape matches on every fixed extent, with
  // flexible extents accepting any size.
  void checkConstantType(const Value& v, const TypeSpec& t, int line) const {
    if (t.kind == TypeSpec::Kind::string) {
      if (v.kind != Value::Kind::string) fail(line, "const declared as a string holds a tensor");
      return;
    }
    if (t.kind != TypeSpec::Kind::tensor || v.kind != Value::Kind::tensor)
      fail(line, "const declared as " + t.describe() + " holds another kind of value");
    if (storageType(t.dtype) != v.tensor.dtype) fail(line, "const declared as " + t.describe() + " holds " + dtypeName(v.tensor.dtype) + " values");
    bool ok = t.dims.size() == v.tensor.shape.size();
    for (size_t i = 0; ok && i < t.dims.size(); ++i) ok = t.dims[i] < 0 || t.dims[i] == v.tensor.shape[i];
    if (!ok) fail(line, "const declared as " + t.describe() + " holds a tensor of shape " + describeShape(v.tensor.shape));
  }

  // The program type gives the default, with flexible extents shown as 1. Metadata may then refuse
  // Image and String inputs, set Double or Int64, replace the array type, mark the input optional
  // and give a shape of the same rank. Enumerated shapes of the input's rank take precedence over
  // ranges, and at least one must match. Example: [1, ?, 80] without metadata gives shape [1, 1,
  // 80] and ranges (1,1), (1,-1), (80,80), -1 meaning unbounded.
  FeatureDescription describeInput(const NamedType& in, const FunctionSchema* schema, int line) const {
    FeatureDescription f;
    f.name = in.name;
    f.dataType = arrayTypeOf(in.type.dtype);
    const SchemaFeature* s = nullptr;
    if (schema)
      for (const auto& e : schema->inputs)
        if (e.name == in.name) s = &e;
    const size_t rank = in.type.dims.size();
    bool flexible = false;
    for (auto d : in.type.dims) {
      flexible = flexible || d < 0;
      f.shape.push_back(d < 0 ? 1 : d);
    }
    if (s) {
      if (s->type == "Image" || s->type == "String")
        fail(line, "the input \"" + in.name + "\" is of type " + s->type + ", which is not supported");
      if (s->type == "Double") f.type = FeatureType::double_;
      if (s->type == "Int64") f.type = FeatureType::int64;
      if (auto dt = arrayTypeNamed(s->dataType)) f.dataType = *dt;
      f.isOptional = s->isOptional;
      if (s->shape && s->shape->size() == rank) f.shape = *s->shape;
      if (!s->enumeratedShapes.empty()) {
        f.shapeConstraint.kind = ShapeConstraint::Kind::enumerated;
        for (const auto& e : s->enumeratedShapes)
          if (e.size() == rank) f.shapeConstraint.enumeratedShapes.push_back(e);
        if (f.shapeConstraint.enumeratedShapes.empty())
          fail(line, "no enumerated shape of the input \"" + in.name + "\" has rank " + std::to_string(rank));
        return f;
      }
      if (s->shapeRange.size() == rank && rank > 0) {
        f.shapeConstraint.kind = ShapeConstraint::Kind::range;
        f.shapeConstraint.sizeRanges = s->shapeRange;
        return f;
      }
    }
    if (flexible) {
      f.shapeConstraint.kind = ShapeConstraint::Kind::range;
      for (auto d : in.type.dims) f.shapeConstraint.sizeRanges.emplace_back(d < 0 ? 1 : d, d < 0 ? -1 : d);
    }
    return f;
  }

  // Only top-level nodes are searched; names are unique, so at most one node declares the output.
  // Strings, dicts (keyed by string or int64) and classify's label get their own feature types.
  // Other outputs take type and shape from the node's declaration, a constant, or an input passed
  // through, and metadata may then override them.
  FeatureDescription describeOutput(const std::string& name, const FunctionSchema* schema) const {
    FeatureDescription f;
    f.name = name;
    const TypeSpec* t = nullptr;
    const Node* producer = nullptr;
    for (const auto& n : program_->nodes)
      for (const auto& o : n.outputs)
        if (o.name == name) {
          t = &o.type;
          producer = &n;
        }
    if (t && t->kind == TypeSpec::Kind::string) {
      f.type = FeatureType::string;
      return f;
    }
    if (t && t->kind == TypeSpec::Kind::dict) {
      f.type = FeatureType::dictionary;
      f.dictionaryKeyType = t->params.at(0).kind == TypeSpec::Kind::string ? FeatureType::string : FeatureType::int64;
      return f;
    }
    if (t && producer->op == "classify") {
      // An integer class label.
      f.type = FeatureType::int64;
      return f;
    }
    if (t) {
      f.dataType = arrayTypeOf(t->dtype);
      for (auto d : t->dims) f.shape.push_back(d < 0 ? 1 : d);
    } else if (auto c = constants_.find(name); c != constants_.end() && c->second.kind == Value::Kind::tensor) {
      f.dataType = arrayTypeOf(c->second.tensor.dtype);
      f.shape = c->second.tensor.shape;
    } else if (auto in = program_->inputTypes.find(name); in != program_->inputTypes.end()) {
      f.dataType = arrayTypeOf(in->second);
      if (const auto* d = program_->description.input(name)) f.shape = d->shape;
    }
    if (schema)
      for (const auto& e : schema->outputs)
        if (e.name == name) {
          if (auto dt = arrayTypeNamed(e.dataType)) f.dataType = *dt;
          if (e.type == "Double") f.type = FeatureType::double_;
          if (e.type == "Int64") f.type = FeatureType::int64;
          if (e.shape && e.shape->size() == f.shape.size()) f.shape = *e.shape;
        }
    return f;
  }

  // Appends every slot an argument reads, following list items to any depth.
  static void collect(const Arg& a, std::vector<int>& out) {
    if (a.kind == Arg::Kind::slot) out.push_back(a.slot);
    for (const auto& i : a.items) collect(i, out);
  }

  // A `conv` is a plain product when its constant weight has a 1x1 kernel
  // and its constant arguments say one group, stride 1 and no padding.
  static bool plainPointwise(const std::vector<std::pair<std::string, Arg>>& args) {
    // Every integer value of a constant tensor must lie in [lo, hi]; an empty tensor passes.
    const auto constInts = [](const Arg& a, int64_t lo, int64_t hi) {
      if (a.kind != Arg::Kind::constant || a.constant.kind != Value::Kind::tensor || !isInteger(a.constant.tensor.dtype))
        return false;
      for (auto v : a.constant.tensor.ints())
        if (v < lo || v > hi) return false;
      return true;
    };
    // Any argument other than x, bias, weight, groups, strides, pad, dilations and pad_type
    // disqualifies the conv. Dilations may take any value up to 2^20 because a 1x1 kernel ignores
    // them. Without a weight argument the answer is false.
    bool weight = false;
    for (const auto& [k, a] : args) {
      if (k == "x" || k == "bias") continue;
      if (k == "weight") {
        if (a.kind != Arg::Kind::constant || a.constant.kind != Value::Kind::tensor) return false;
        const Shape& ws = a.constant.tensor.shape;
        if (ws.size() != 3 && ws.size() != 4) return false;
        for (size_t i = 2; i < ws.size(); ++i)
          if (ws[i] != 1) return false;
        weight = true;
      } else if (k == "groups" || k == "strides") {
        if (!constInts(a, 1, 1)) return false;
      } else if (k == "pad") {
        if (!constInts(a, 0, 0)) return false;
      } else if (k == "dilations") {
        if (!constInts(a, 1, 1 << 20)) return false;
      } else if (k == "pad_type") {
        if (a.kind != Arg::Kind::constant || a.constant.kind != Value::Kind::string) return false;
        const std::string& t = a.constant.text;
        if (t != "valid" && t != "same" && t != "same_lower" && t != "custom") return false;
      } else {
        return false;
      }
    }
    return weight;
  }

  // A large constant weight of `linear` or of a pointwise `conv` (float32,
  // float16, or int8 / uint8 deferred from constexpr_affine_dequantize) is
  // read in place by the product kernels where the CPU has them: from the
  // mapped weight file, so a load neither copies, widens nor lays out the
  // weights, and 8-bit weights stay 8-bit in memory. The argument then keeps
  // its shape only. `rank` is the weight's (0: any whose values form [N, K]).
  void readWeightInPlace(Node& n, std::vector<std::pair<std::string, Arg>>& args, int64_t rank,
                         const std::optional<std::string>& deferred) {
    // Without product kernels on this CPU nothing is read in place and the weight stays an
    // ordinary constant.
    if (!dsp::WeightMatrix::available()) return;
    for (auto& [k, a] : args) {
      if (k != "weight" || a.kind != Arg::Kind::constant || a.constant.kind != Value::Kind::tensor) continue;
      Tensor& w = a.constant.tensor;
      // [N, K] of `linear`, or [N, K, 1(, 1)] of a pointwise `conv`.
      if (w.rank() < 2 || (rank && w.rank() != rank) || w.count() != w.shape[0] * w.shape[1] ||
          w.count() < kMinInPlaceWeights)
        return;
      const size_t rows = static_cast<size_t>(w.shape[0]), cols = static_cast<size_t>(w.shape[1]);
      try {
        // A deferred weight is given to the matrix as stored, int8 or uint8, with the pending
        // operation's scale and zero point; the tensor's owner is passed along with its data.
        if (deferred) {
          const Deferred& d = deferred_.at(*deferred);
          const Tensor& q = d.quantised();
          const auto storage = q.dtype == DType::int8 ? dsp::WeightMatrix::Storage::int8 : dsp::WeightMatrix::Storage::uint8;
          n.packedWeight = std::make_shared<dsp::WeightMatrix>(storage, q.data, rows, cols, q.owner,
                                                               d.tensorArg("scale").floats(),
                                                               d.tensorArg("zero_point").floats());
          keepIfMapped(q);
        } else if (w.data && (w.dtype == DType::fp32 || w.dtype == DType::fp16)) {
          const auto storage = w.dtype == DType::fp32 ? dsp::WeightMatrix::Storage::float32 : dsp::WeightMatrix::Storage::float16;
          n.packedWeight = std::make_shared<dsp::WeightMatrix>(storage, w.data, rows, cols, w.owner);
          keepIfMapped(w);
        } else {
          return;
        }
      } catch (const std::invalid_argument&) {
        return;  // the plain product serves
      }
      // With the matrix built, the constant argument keeps only its shape. OpContext::tensor then
      // refuses it, and detachFromBlobFiles skips it since its data is null.
      w.owner.reset();
      w.data = nullptr;
      return;
    }
  }

  // The blob file whose mapping `t` lies in is read by predictions: the
  // program keeps it, to refuse predictions once it changed on disk.
  void keepIfMapped(const Tensor& t) {
    // Adds each blob whose mapping holds t to the program's weight files, once per file.
    for (const auto& [path, blob] : blobs_)
      if (blob->holds(t) && std::find(program_->weightFiles.begin(), program_->weightFiles.end(), blob) ==
                                program_->weightFiles.end())
        program_->weightFiles.push_back(blob);
  }

  // A constexpr_affine_dequantize whose result a product can read as stored:
  // 8-bit data [N, K] (trailing 1s allowed) dequantised along axis 0 (or
  // with one scale and zero point), everything constant.
  static bool deferrable(const std::vector<std::pair<std::string, Arg>>& args, const std::vector<NamedType>& outputs) {
    // Every argument must be a constant tensor named quantized_data, scale, zero_point or axis.
    // The data must be int8 or uint8 [N, K] (trailing 1s allowed) with at least 2^16 values. Scale
    // and zero point must be scalars or length N, and axis, if given, 0 or -rank. The declared
    // output must be fp16 or fp32 storage of the same shape. Example: int8 [1024, 512], scale fp32
    // [1024], axis -2 qualifies; axis 1 does not.
    if (!dsp::WeightMatrix::available() || outputs.size() != 1 || outputs[0].type.kind != TypeSpec::Kind::tensor) return false;
    const Tensor* q = nullptr;
    const Tensor* scale = nullptr;
    const Tensor* zero = nullptr;
    const Tensor* axis = nullptr;
    for (const auto& [k, a] : args) {
      if (a.kind != Arg::Kind::constant || a.constant.kind != Value::Kind::tensor) return false;
      const Tensor& t = a.constant.tensor;
      if (k == "quantized_data") q = &t;
      else if (k == "scale") scale = &t;
      else if (k == "zero_point") zero = &t;
      else if (k == "axis") axis = &t;
      else return false;
    }
    if (!q || !scale || !zero || !q->data || (q->dtype != DType::int8 && q->dtype != DType::uint8) || q->rank() < 2 ||
        q->count() != q->shape[0] * q->shape[1] || q->count() < kMinInPlaceWeights)
      return false;
    if (!isFloat(scale->dtype) || !scale->data || (zero->count() > 0 && !zero->data) ||
        !(isFloat(zero->dtype) || isInteger(zero->dtype)))
      return false;
    const auto fits = [&](const Tensor& p) { return p.count() == 1 || (p.rank() == 1 && p.count() == q->shape[0]); };
    if (!fits(*scale) || !fits(*zero)) return false;
    if (axis) {
      if (axis->count() != 1 || !isInteger(axis->dtype) || !axis->data) return false;
      const int64_t ax = axis->intAt(0);
      if (ax != 0 && ax != -q->rank()) return false;
    }
    const TypeSpec& out = outputs[0].type;
    if (storageType(out.dtype) != DType::fp16 && storageType(out.dtype) != DType::fp32) return false;
    if (out.dims.size() != q->shape.size()) return false;
    for (size_t i = 0; i < out.dims.size(); ++i)
      if (out.dims[i] >= 0 && out.dims[i] != q->shape[i]) return false;
    return true;
  }

  // Evaluates a deferred operation now (a use other than a product).
  void materialise(const std::string& name) {
    // The entry is extracted before the kernel runs, so the name is no longer pending. Failures
    // name the line of the dequantise statement, not of the use.
    auto node = deferred_.extract(name);
    Deferred& d = node.mapped();
    OpContext ctx{d.op, d.args, d.outputs};
    ctx.opset = program_->opset;
    try {
      d.spec->kernel(ctx);
    } catch (const OpError& e) {
      fail(d.line, d.op + ": " + e.what());
    } catch (const std::length_error& e) {
      fail(d.line, d.op + ": " + e.what());
    } catch (const std::bad_alloc&) {
      fail(d.line, d.op + ": out of memory");
    }
    if (ctx.results.size() != 1) fail(d.line, d.op + " gives " + std::to_string(ctx.results.size()) + " values");
    constants_[name] = std::move(ctx.results[0]);
  }

  // Constants still in the mapped blob files (those not widened at load)
  // get memory of their own, so that the mappings close with the loader:
  // the file's pages would otherwise stay resident beside the widened
  // weights made from them.
  void detachFromBlobFiles(Program& p) const {
    // Recurses into list items. A tensor lying inside any blob mapping is copied into memory of
    // its own; tensors outside every mapping keep their data.
    const auto detach = [&](auto& self, Value& v) -> void {
      for (auto& i : v.items) self(self, i);
      if (v.kind != Value::Kind::tensor || !v.tensor.data) return;
      for (const auto& [path, blob] : blobs_)
        if (blob->holds(v.tensor)) {
          void* w;
          Tensor copy = Tensor::makeUninitialised(v.tensor.dtype, v.tensor.shape, &w);
          std::memcpy(w, v.tensor.data, static_cast<size_t>(v.tensor.count()) * storageSize(v.tensor.dtype));
          v.tensor = std::move(copy);
          return;
        }
    };
    const auto walk = [&](auto& self, Arg& a) -> void {
      if (a.kind == Arg::Kind::constant) detach(detach, a.constant);
      for (auto& i : a.items) self(self, i);
    };
    const auto nodes = [&](auto& self, std::vector<Node>& ns) -> void {
      for (auto& n : ns) {
        for (auto& [k, a] : n.args) walk(walk, a);
        for (auto& b : n.blocks) {
          self(self, b.nodes);
          for (auto& a : b.outputs) walk(walk, a);
        }
      }
    };
    // Only constants reachable from nodes, block outputs and function outputs are copied;
    // constants_ itself is dropped with the loader.
    nodes(nodes, p.nodes);
    for (auto& [k, a] : p.outputs) walk(walk, a);
  }

  // Every slot a node reads, those its nested blocks read included.
  static void collectNode(const Node& n, std::vector<int>& out) {
    for (const auto& [k, a] : n.args) collect(a, out);
    for (const auto& b : n.blocks) {
      for (const auto& inner : b.nodes) collectNode(inner, out);
      for (const auto& a : b.outputs) collect(a, out);
    }
  }

  // Releases each slot of [first, end) after the last node of `nodes` that
  // reads it, unless `kept` returns it. Slots of enclosing blocks are left
  // alone: a loop reads them again.
  void planLifetimes(std::vector<Node>& nodes, const std::vector<Arg>& kept, int first, int end) const {
    // Notes for each slot the index of the last node in nodes that reads it. Slots in [first, end)
    // that are read and not kept are released after that node. Slots outside the range belong to
    // enclosing code, which a loop may read again on its next iteration. Example: a node reading
    // slot 9 as both x and y releases it but does not list it as movable, since the second read
    // still needs the value.
    std::vector<int> last(slotCount_, -1);
    for (size_t i = 0; i < nodes.size(); ++i) {
      std::vector<int> used;
      collectNode(nodes[i], used);
      for (int s : used) last[s] = static_cast<int>(i);
    }
    std::vector<bool> keep(slotCount_, false);
    for (const auto& a : kept) {
      std::vector<int> used;
      collect(a, used);
      for (int s : used) keep[s] = true;
    }
    for (int s = first; s < end; ++s)
      if (!keep[s] && last[s] >= 0) nodes[last[s]].release.push_back(s);
    // A value its last reader reads once may be moved into that reader.
    for (auto& n : nodes) {
      if (n.release.empty()) continue;
      std::vector<int> used;
      collectNode(n, used);
      for (int s : n.release)
        if (std::count(used.begin(), used.end(), s) == 1) n.movable.push_back(s);
    }
  }

  fs::path folder_;
  std::string model_;
  // The program being built; read for its opset, nodes and input types while statements are
  // handled.
  Program* program_ = nullptr;
  std::vector<Node>* target_ = nullptr;  ///< where statements go (the function or a block)
  // Each open block records the names it defines here, so block() can erase exactly those on exit.
  std::vector<std::vector<std::string>> scopes_;  ///< names defined by each open block
  size_t slotCount_ = 0;
  // Every name defined in scope; checked by define to refuse duplicates.
  std::set<std::string> defined_;
  std::map<std::string, int> slots_;
  // Names whose values are known at load; reference() hands these out instead of slots.
  std::map<std::string, Value> constants_;
  // Names of the function's state inputs, which only read_state and write_state may take.
  std::set<std::string> states_;
  // Opened weight files keyed by their normalised relative path, so each file is opened once per
  // load.
  std::map<std::string, std::shared_ptr<const BlobFile>> blobs_;
  /// Operations on constants evaluated when first used (see `deferrable`).
  struct Deferred {
    std::string op;
    int line = 0;
    const OpSpec* spec = nullptr;
    std::vector<std::pair<std::string, Arg>> args;
    std::vector<NamedType> outputs;
    // Returns the constant tensor of the named argument. The four argument names deferrable
    // accepts include quantized_data, scale and zero_point, all required, so these lookups find
    // them for any deferred operation.
    const Tensor& tensorArg(const std::string& name) const {
      for (const auto& [k, a] : args)
        if (k == name) return a.constant.tensor;
      throw std::logic_error("deferred operation without " + name);
    }
    const Tensor& quantised() const { return tensorArg("quantized_data"); }
  };
  // Dequantise operations kept pending. A name leaves this map when materialise evaluates it or
  // when its block closes.
  std::map<std::string, Deferred> deferred_;
};

}  // namespace

// The folder holds an ML program when the program file is a regular file; an unreachable path
// counts as no program.
bool isProgramFolder(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / programFileName, ec);
}

// Throws when the folder looks like a neural network, or has metadata but no model.json. The
// metadata's model type, when it can be read, names the kind more exactly; any failure reading it
// keeps the generic wording. Example: metadata of type "X" gives "the compiled model is of type
// \"X\" without \"model.mil\"".
void refuseOtherModelKinds(const fs::path& folder, const std::string& model) {
  std::error_code ec;
  const bool network = fs::exists(folder / "model.espresso.net", ec) || fs::exists(folder / "model" / "coremldata.bin", ec) ||
                       fs::exists(folder / "neural_network_optionals", ec);
  bool foreign = fs::exists(folder / metadataFileName, ec) && !fs::exists(folder / "model.json", ec);
  if (!network && !foreign) return;
  std::string kind = network ? "a neural network" : "not an ML program";
  if (fs::exists(folder / metadataFileName, ec)) {
    try {
      const Metadata m = parseMetadata(readText(folder / metadataFileName, model, "metadata file", kMaxMetadataBytes));
      if (!m.modelType.empty()) kind = "of type \"" + m.modelType + "\"";
    } catch (const std::exception&) {
    }
  }
  throw ModelError::invalidModel(model, "the compiled model is " + kind +
                                            " without \"model.mil\"; only ML programs can run here");
}

// Metadata is parsed first, and any model type other than an ML program is refused before the
// program text is parsed. Syntax errors report their line. The loader runs in an inner scope with
// its own prediction buffers, and the cached buffers are released once that scope has ended.
// Allocation and length failures become invalidModel, while ModelError passes through unchanged.
std::unique_ptr<Program> loadProgramText(const std::string& text, const std::optional<std::string>& metadataText,
                                         const fs::path& folder, const std::string& model,
                                         const std::optional<std::string>& function) {
  std::optional<Metadata> meta;
  if (metadataText) {
    try {
      meta = parseMetadata(*metadataText);
    } catch (const MetadataError& e) {
      throw ModelError::invalidModel(model, std::string(metadataFileName) + ": " + e.what());
    }
    if (!meta->modelType.empty() && meta->modelType != "MLModelType_mlProgram")
      throw ModelError::invalidModel(model, "it is a model of type \"" + meta->modelType +
                                                "\"; only ML programs (model.mil) can run here");
  }
  ProgramText parsed;
  try {
    parsed = parseProgram(text);
  } catch (const SyntaxError& e) {
    throw ModelError::invalidModel(model, std::string(programFileName) + " line " + std::to_string(e.line) + ": " + e.what());
  }
  try {
    std::unique_ptr<Program> program;
    {
      // What the load takes counts only while it runs: the buffers it no
      // longer needs are reused by its later steps, then freed below.
      PredictionBuffers buffers(nullptr);
      Loader loader(folder, model);
      program = loader.load(parsed, meta ? &*meta : nullptr, function);
    }
    // What the load made and no longer needs (dequantised weights before
    // widening, folded intermediates) would otherwise stay cached for
    // predictions, about as much as the weights of a quantised model.
    releaseCachedBuffers();
    return program;
  } catch (const ModelError&) {
    throw;
  } catch (const std::length_error& e) {
    throw ModelError::invalidModel(model, std::string(programFileName) + ": " + e.what());
  } catch (const std::bad_alloc&) {
    throw ModelError::invalidModel(model, std::string(programFileName) + ": out of memory while loading");
  }
}

// The metadata file is optional; the program file must exist. Both reads are capped, the metadata
// at 16 MiB.
std::unique_ptr<Program> loadProgram(const fs::path& folder, const std::string& model,
                                     const std::optional<std::string>& function) {
  const std::string text = readText(folder / programFileName, model, "program");
  std::optional<std::string> meta;
  std::error_code ec;
  if (fs::exists(folder / metadataFileName, ec)) meta = readText(folder / metadataFileName, model, "metadata file", kMaxMetadataBytes);
  return loadProgramText(text, meta, folder, model, function);
}

namespace {

// Runs nodes over the slots of one prediction; nested blocks run through
// the same slots (their names are distinct from every other).
struct NodeRunner {
  // Borrowed model name for error messages; the runner lives for one prediction.
  const std::string& modelName;
  std::vector<Value>& slots;
  State* state;
  int opset;

  // Runs nodes in order. Each kernel gets the slots, the state, the in-place matrix, and the
  // node's released and movable lists. Results go to the output slots before released slots are
  // cleared, and a wrong result count or a kernel error becomes predictionFailed naming the line
  // and op.
  void run(const std::vector<Node>& nodes) {
    for (const auto& n : nodes) {
      OpContext ctx{n.op, n.args, n.outputs, &slots, state};
      ctx.packedWeight = n.packedWeight.get();
      ctx.released = &n.release;
      ctx.movable = &n.movable;
      ctx.opset = opset;
      if (!n.blocks.empty()) {
        ctx.blockCount = n.blocks.size();
        // Captures the runner and the node by reference, so a block can run only during this
        // node's kernel call.
        ctx.runBlock = [this, &n](size_t i, std::vector<Value> in) { return block(n.blocks.at(i), std::move(in)); };
      }
      try {
        n.spec->kernel(ctx);
        if (ctx.results.size() != n.outSlots.size()) ctx.fail("gave " + std::to_string(ctx.results.size()) + " values");
      } catch (const OpError& e) {
        throw ModelError::predictionFailed(modelName, std::string(programFileName) + " line " + std::to_string(n.line) + " (" + n.op + "): " + e.what());
      } catch (const std::length_error& e) {
        throw ModelError::predictionFailed(modelName, std::string(programFileName) + " line " + std::to_string(n.line) + " (" + n.op + "): " + e.what());
      } catch (const std::bad_alloc&) {
        throw ModelError::predictionFailed(modelName, std::string(programFileName) + " line " + std::to_string(n.line) + " (" + n.op + "): out of memory");
      }
      for (size_t i = 0; i < n.outSlots.size(); ++i) slots[static_cast<size_t>(n.outSlots[i])] = std::move(ctx.results[i]);
      for (int s : n.release) slots[static_cast<size_t>(s)] = Value();
    }
  }

  // A list must be given where a list is declared, and a tensor where a tensor is declared.
  // Tensors must match the fixed extents and are cast to the declared storage type. Example: a
  // loop variable declared fp32 [?, 4] and given int32 [3, 4] runs as fp32. Outputs are copied
  // out, then every slot of the block, nested ones included, is cleared.
  std::vector<Value> block(const Block& b, std::vector<Value> in) {
    if (in.size() != b.inputSlots.size())
      throw OpError("a block takes " + std::to_string(b.inputSlots.size()) + " values, not " + std::to_string(in.size()));
    for (size_t i = 0; i < in.size(); ++i) {
      const TypeSpec& t = b.inputs[i].type;
      Value& v = in[i];
      if ((t.kind == TypeSpec::Kind::list) != (v.kind == Value::Kind::list && v.list != nullptr))
        throw OpError("the block input \"" + b.inputs[i].name + "\" is declared " + t.describe() + " but given another kind of value");
      if (t.kind == TypeSpec::Kind::tensor) {
        bool ok = t.dims.size() == v.tensor.shape.size();
        for (size_t k = 0; ok && k < t.dims.size(); ++k) ok = t.dims[k] < 0 || t.dims[k] == v.tensor.shape[k];
        if (!ok)
          throw OpError("the block input \"" + b.inputs[i].name + "\" is declared " + t.describe() + " but given shape " +
                        describeShape(v.tensor.shape));
        if (storageType(t.dtype) != v.tensor.dtype) v.tensor = v.tensor.castTo(t.dtype);
      }
      slots[static_cast<size_t>(b.inputSlots[i])] = std::move(v);
    }
    run(b.nodes);
    std::vector<Value> out;
    out.reserve(b.outputs.size());
    for (const auto& a : b.outputs) out.push_back(a.kind == Arg::Kind::slot ? slots[static_cast<size_t>(a.slot)] : a.constant);
    // What the block made is not needed once its results are taken.
    for (int s = b.firstSlot; s < b.endSlot; ++s) slots[static_cast<size_t>(s)] = Value();
    return out;
  }
};

}  // namespace

// Throws predictionFailed when any weight file read in place has changed on disk since the load.
void Program::checkWeightFiles() const {
  for (const auto& f : weightFiles)
    if (f->changedOnDisk())
      throw ModelError::predictionFailed(modelName, "the weight file \"" + f->path().string() +
                                                        "\" changed on disk after the model was loaded; load the model again");
}

// The same test as checkWeightFiles, answered instead of thrown.
bool Program::weightFilesChanged() const {
  for (const auto& f : weightFiles)
    if (f->changedOnDisk()) return true;
  return false;
}

// Inputs are moved into their slots; a missing one throws missingInput, and names the program does
// not take are ignored. Outputs are copied from their slot or constant, and a list output is
// refused.
std::map<std::string, Value> Program::run(std::map<std::string, Tensor> inputs, State* state) const {
  // Before: the weights read in place must still be the loaded ones. After:
  // a file changed during the prediction may have given some of its
  // operations other weights (or zeros, past a new end of the file).
  checkWeightFiles();
  // One prediction, for what the buffers kept for reuse may hold (nothing
  // more when `Model` runs it: its own prediction counts).
  PredictionBuffers buffers(this);
  std::vector<Value> slots(slotCount);
  // Only slots of inputs are filled here; every other slot starts empty and is filled by the node
  // that defines it.
  for (auto& [name, slot] : inputSlots) {
    auto it = inputs.find(name);
    if (it == inputs.end()) throw ModelError::missingInput(modelName, name);
    slots[static_cast<size_t>(slot)] = Value::ofTensor(std::move(it->second));
  }
  NodeRunner{modelName, slots, state, opset}.run(nodes);
  checkWeightFiles();
  std::map<std::string, Value> out;
  for (const auto& [name, a] : outputs) {
    const Value& v = a.kind == Arg::Kind::slot ? slots[static_cast<size_t>(a.slot)] : a.constant;
    if (v.kind == Value::Kind::list)
      throw ModelError::predictionFailed(modelName, "the output \"" + name + "\" is not a tensor");
    out[name] = v;
  }
  return out;
}

// ---- OpContext ----

const Arg* OpContext::find(const std::string& name) const {
  // The first argument with that name, or null; keys are unique because statement() refuses
  // duplicates.
  for (const auto& [k, a] : args)
    if (k == name) return &a;
  return nullptr;
}

namespace {
// Constants are returned by value and list arguments are rebuilt item by item. A slot needs the
// prediction's slots, so an argument that reads one cannot be resolved without them and throws
// OpError.
Value resolve(const Arg& a, const std::vector<Value>* slots) {
  switch (a.kind) {
    case Arg::Kind::constant: return a.constant;
    case Arg::Kind::slot:
      if (!slots) throw OpError("a value is not known at load");
      return (*slots)[static_cast<size_t>(a.slot)];
    case Arg::Kind::list: {
      Value v;
      v.kind = Value::Kind::list;
      for (const auto& i : a.items) v.items.push_back(resolve(i, slots));
      return v;
    }
  }
  return {};
}
}  // namespace

Value OpContext::value(const std::string& name) const {
  const Arg* a = find(name);
  if (!a) fail("the argument \"" + name + "\" is missing");
  return resolve(*a, slots);
}

// Returns a reference into the argument or its slot, not a copy. A tensor with elements but no
// data is refused, as after readWeightInPlace dropped a weight's data.
const Tensor& OpContext::tensor(const std::string& name) const {
  const Arg* a = find(name);
  if (!a) fail("the argument \"" + name + "\" is missing");
  const Value* v = nullptr;
  if (a->kind == Arg::Kind::constant) v = &a->constant;
  else if (a->kind == Arg::Kind::slot && slots) v = &(*slots)[static_cast<size_t>(a->slot)];
  if (!v || v->kind != Value::Kind::tensor || (v->tensor.data == nullptr && v->tensor.count() > 0))
    fail("the argument \"" + name + "\" is not a tensor");
  return v->tensor;
}

// The float32 buffer of a slot argument the kernel may overwrite. The slot must be released by
// this node, read by no other argument of it, and hold a tensor whose owner has no other holder.
// Otherwise null, and the kernel must allocate.
float* OpContext::overwritableF32(const std::string& name) const {
  const Arg* a = find(name);
  if (!a || a->kind != Arg::Kind::slot || !slots || !released) return nullptr;
  if (std::find(released->begin(), released->end(), a->slot) == released->end()) return nullptr;
  for (const auto& [k, other] : args)
    if (k != name && other.kind == Arg::Kind::slot && other.slot == a->slot) return nullptr;
  const Value& v = (*slots)[static_cast<size_t>(a->slot)];
  if (v.kind != Value::Kind::tensor || v.tensor.dtype != DType::fp32 || !v.tensor.data || v.tensor.owner.use_count() != 1)
    return nullptr;
  // Values of a prediction are made writable by the interpreter; only the
  // shared ones (constants, the caller's inputs) are read-only.
  return static_cast<float*>(const_cast<void*>(v.tensor.data));
}

// Absent when the argument is not given; otherwise the tensor as tensor() checks it.
std::optional<Tensor> OpContext::optionalTensor(const std::string& name) const {
  if (!has(name)) return std::nullopt;
  return tensor(name);
}

// A list argument resolves each item, and a plain constant list returns its items. Any other value
// is returned as a list of one.
std::vector<Value> OpContext::values(const std::string& name) const {
  const Arg* a = find(name);
  if (!a) fail("the argument \"" + name + "\" is missing");
  if (a->kind == Arg::Kind::list) {
    std::vector<Value> out;
    for (const auto& i : a->items) out.push_back(resolve(i, slots));
    return out;
  }
  Value v = resolve(*a, slots);
  if (v.kind == Value::Kind::list && !v.list) return std::move(v.items);
  return {std::move(v)};
}

namespace {
// The value of `a`, moved out of its slot when `movable` lists the slot.
Value resolveOrTake(const Arg& a, std::vector<Value>* slots, const std::vector<int>* movable) {
  if (a.kind == Arg::Kind::slot && slots && movable && std::find(movable->begin(), movable->end(), a.slot) != movable->end())
    return std::move((*slots)[static_cast<size_t>(a.slot)]);
  return resolve(a, slots);
}
}  // namespace

// A list argument is never moved; it is resolved like value().
Value OpContext::takeValue(const std::string& name) {
  const Arg* a = find(name);
  if (!a) fail("the argument \"" + name + "\" is missing");
  if (a->kind == Arg::Kind::list) return value(name);
  return resolveOrTake(*a, slots, movable);
}

// Moves each item read from a movable slot; anything that is not a list argument is resolved by
// values().
std::vector<Value> OpContext::takeValues(const std::string& name) {
  const Arg* a = find(name);
  if (!a) fail("the argument \"" + name + "\" is missing");
  if (a->kind != Arg::Kind::list) return values(name);
  std::vector<Value> out;
  for (const auto& i : a->items) out.push_back(resolveOrTake(i, slots, movable));
  return out;
}

// One tensor gives a list of one; otherwise a plain list whose items are all tensors.
std::vector<Tensor> OpContext::tensors(const std::string& name) const {
  Value v = value(name);
  std::vector<Tensor> out;
  if (v.kind == Value::Kind::tensor) {
    out.push_back(v.tensor);
    return out;
  }
  if (v.kind != Value::Kind::list || v.list) fail("the argument \"" + name + "\" is not a list of tensors");
  for (auto& i : v.items) {
    if (i.kind != Value::Kind::tensor) fail("the argument \"" + name + "\" is not a list of tensors");
    out.push_back(std::move(i.tensor));
  }
  return out;
}

// The argument must hold exactly one element, read as an integer.
int64_t OpContext::integer(const std::string& name) const {
  const Tensor& t = tensor(name);
  if (t.count() != 1) fail("the argument \"" + name + "\" must be one number");
  return t.intAt(0);
}

// The fallback is used only when the argument is absent; a present argument that is not one number
// still fails.
int64_t OpContext::integer(const std::string& name, int64_t fallback) const {
  return has(name) ? integer(name) : fallback;
}

// The argument must hold exactly one element, read as a double.
double OpContext::number(const std::string& name) const {
  const Tensor& t = tensor(name);
  if (t.count() != 1) fail("the argument \"" + name + "\" must be one number");
  return t.at(0);
}

double OpContext::number(const std::string& name, double fallback) const { return has(name) ? number(name) : fallback; }

// Any non-zero single number is true.
bool OpContext::flag(const std::string& name, bool fallback) const {
  return has(name) ? number(name) != 0 : fallback;
}

// The fallback applies only when the argument is absent; a present non-string fails.
std::string OpContext::string(const std::string& name, const std::string& fallback) const {
  if (!has(name)) return fallback;
  Value v = value(name);
  if (v.kind != Value::Kind::string) fail("the argument \"" + name + "\" must be a string");
  return v.text;
}

// A tensor gives all its values; a plain list gives one integer per single-element tensor.
// Example: a list of (1, 2) gives [1, 2].
std::vector<int64_t> OpContext::ints(const std::string& name) const {
  Value v = value(name);
  if (v.kind == Value::Kind::tensor) return v.tensor.ints();
  if (v.kind == Value::Kind::list && !v.list) {
    std::vector<int64_t> out;
    for (const auto& i : v.items) {
      if (i.kind != Value::Kind::tensor || i.tensor.count() != 1) fail("the argument \"" + name + "\" must be integers");
      out.push_back(i.tensor.intAt(0));
    }
    return out;
  }
  fail("the argument \"" + name + "\" must be integers");
}

std::optional<std::vector<int64_t>> OpContext::optionalInts(const std::string& name) const {
  if (!has(name)) return std::nullopt;
  return ints(name);
}

// Refuses a result index past the declared outputs.
const TypeSpec& OpContext::outType(size_t i) const {
  if (i >= outputs.size()) fail("the statement declares " + std::to_string(outputs.size()) + " outputs, the operation gives more");
  return outputs[i].type;
}

// The storage type of a declared tensor output; non-tensor outputs fail.
DType OpContext::outDType(size_t i) const {
  const TypeSpec& t = outType(i);
  if (t.kind != TypeSpec::Kind::tensor) fail("output " + std::to_string(i) + " must be declared a tensor");
  return storageType(t.dtype);
}

// Fixed extents must match and flexible ones take any size; a non-tensor output is not checked
// here.
void OpContext::checkShape(size_t i, const Shape& shape) const {
  const TypeSpec& t = outType(i);
  if (t.kind != TypeSpec::Kind::tensor) return;
  bool ok = t.dims.size() == shape.size();
  for (size_t k = 0; ok && k < shape.size(); ++k) ok = t.dims[k] < 0 || t.dims[k] == shape[k];
  if (!ok) fail("it makes shape " + describeShape(shape) + " where the program declares " + t.describe());
}

Tensor OpContext::alloc(size_t i, Shape shape, void** writable) const {
  checkShape(i, shape);
  return Tensor::make(outDType(i), std::move(shape), writable);
}

// outDType is called for its check that the output is a tensor; the buffer is float32 whatever the
// declared type.
Tensor OpContext::allocF32(size_t i, Shape shape, float** writable) const {
  checkShape(i, shape);
  outDType(i);
  return Tensor::make(DType::fp32, std::move(shape), writable);
}

// As allocF32 but the memory is left uninitialised, so the kernel must write every element.
Tensor OpContext::allocF32Uninitialised(size_t i, Shape shape, float** writable) const {
  checkShape(i, shape);
  outDType(i);
  void* w = nullptr;
  Tensor t = Tensor::makeUninitialised(DType::fp32, std::move(shape), &w);
  *writable = static_cast<float*>(w);
  return t;
}

// Nothing runs for a non-positive count, and a grain below 1 is raised to 1.
void parallelRanges(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)>& body) {
  if (count <= 0) return;
  dsp::parallelFor(static_cast<size_t>(count), static_cast<size_t>(std::max<int64_t>(grain, 1)),
                   [&](size_t b, size_t e) { body(static_cast<int64_t>(b), static_cast<int64_t>(e)); });
}

// The shape is checked, then the tensor is cast to the declared storage type when its own type
// differs.
void OpContext::set(size_t i, Tensor t) {
  checkShape(i, t.shape);
  const DType want = outDType(i);
  if (t.dtype != want) t = t.castTo(want);
  setValue(i, Value::ofTensor(std::move(t)));
}

// outType checks the index; results grows as needed, so outputs may be set in any order.
void OpContext::setValue(size_t i, Value v) {
  outType(i);
  if (results.size() <= i) results.resize(i + 1);
  results[i] = std::move(v);
}

// Normalises a possibly negative axis. Example: rank 3 turns -1 into 2, and 3 or -4 fail.
int64_t OpContext::axis(int64_t a, int64_t rank) const {
  if (a < -rank || a >= rank) fail("axis " + std::to_string(a) + " is out of range for rank " + std::to_string(rank));
  return a < 0 ? a + rank : a;
}

// Shapes are aligned at their last extents and padded with 1 in front. Example: [3, 1, 5] and [4,
// 1] read the second as [1, 4, 1] and give [3, 4, 5]; [3] and [4] fail.
Shape broadcastShapes(const Shape& a, const Shape& b, const OpContext& ctx) {
  const size_t r = std::max(a.size(), b.size());
  Shape out(r);
  for (size_t i = 0; i < r; ++i) {
    const int64_t da = i < r - a.size() ? 1 : a[i - (r - a.size())];
    const int64_t db = i < r - b.size() ? 1 : b[i - (r - b.size())];
    if (da != db && da != 1 && db != 1)
      ctx.fail("shapes " + describeShape(a) + " and " + describeShape(b) + " do not broadcast");
    out[i] = da == 1 ? db : da;
  }
  return out;
}

// Strides of shape within the broadcast shape out, with 0 where an extent is 1 or padded. Example:
// [4, 1] in [3, 4, 5] gives [0, 1, 0].
std::vector<int64_t> broadcastStrides(const Shape& shape, const Shape& out) {
  std::vector<int64_t> st(out.size(), 0);
  int64_t s = 1;
  for (size_t k = shape.size(); k-- > 0;) {
    const size_t o = k + (out.size() - shape.size());
    st[o] = shape[k] == 1 ? 0 : s;
    s *= shape[k];
  }
  return st;
}

// Refuses negative extents and, with overflow checked, products over 2^33 elements.
void checkComputedShape(const OpContext& c, const Shape& shape) {
  int64_t n = 1;
  for (auto d : shape) {
    if (d < 0) c.fail("it would make the shape " + describeShape(shape));
    if (__builtin_mul_overflow(n, d, &n) || n > kMaxDeclaredElements)
      c.fail("its result " + describeShape(shape) + " would be absurdly large");
  }
}

// Built once on first use; the function-local static is initialised once, even when called from
// several threads.
const OpTable& opTable() {
  static const OpTable table = [] {
    OpTable t;
    addElementwiseOps(t);
    addShapeOps(t);
    addLinearOps(t);
    addReductionOps(t);
    addRecurrentOps(t);
    addConstexprOps(t);
    addPoolingOps(t);
    addResizeOps(t);
    addSpatialOps(t);
    addControlFlowOps(t);
    addListOps(t);
    addQuantizeOps(t);
    addGatherScatterOps(t);
    addSearchOps(t);
    addRandomOps(t);
    addEinsumOps(t);
    return t;
  }();
  return table;
}

}  // namespace platform::ml::mil
