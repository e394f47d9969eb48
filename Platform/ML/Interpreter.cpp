#include "Platform/ML/Interpreter.hpp"

#include "Platform/DSP/FFT.hpp"
#include "Platform/DSP/Float16.hpp"
#include "Platform/DSP/Vector.hpp"
#include "Platform/ML/MilTensor.hpp"
#include "Platform/ML/ModelError.hpp"
#include "Platform/ML/State.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <numeric>
#include <set>

namespace platform::ml::detail {

Tensor Tensor::make(Shape shape, bool isInt, float** writable) {
  const auto count = checkedElementCount(shape);
  if (!count || static_cast<uint64_t>(*count) > SIZE_MAX / sizeof(float))
    throw std::length_error("a value of shape " + describeShape(shape) + " is too large");
  const auto n = static_cast<size_t>(*count);
  // Zero-filled: several operations accumulate into their output. Large
  // buffers are reused from one operation and prediction to the next, as
  // the ML programs' are: a fresh large block is new pages, a page fault
  // per 4 KB (under the address sanitizer, which never reuses a large
  // block, that was most of a prediction's time).
  const std::shared_ptr<void> buf = mil::zeroedBuffer(n * sizeof(float));
  float* p = static_cast<float*>(buf.get());
  Tensor t;
  t.shape = std::move(shape);
  t.isInt = isInt;
  t.data = p;
  *writable = p;
  t.owner = buf;
  return t;
}

enum class OpKind {
  identity, constant, matmul, linear, add, sub, mul, div, maximum, minimum, pow,
  relu, sigmoid, tanh, exp, log, sqrt, neg, abs, floor, ceil, scale,
  softmax, logSoftmax, argmax, topk, reduceSum, reduceMean, reduceMax,
  reshape, transpose, slice, concat, gather, cast, conv1d, lstmCell, logMel, readState, writeState,
  sin, cos, cumsum, repeatInterleave,
};

namespace {

using format::AttributeValue;
using format::Attributes;

enum class AttrType { boolean, integer, number, string, integers, numbers };

struct AttrSpec {
  const char* name;
  AttrType type;
  bool required;
};

struct OpInfo {
  const char* name;
  OpKind kind;
  int minInputs, maxInputs;  // maxInputs -1: any number
  int minOutputs, maxOutputs;
  std::vector<AttrSpec> attrs;
};

const std::vector<OpInfo>& opTable() {
  using A = AttrType;
  static const std::vector<OpInfo> table = {
      {"identity", OpKind::identity, 1, 1, 1, 1, {}},
      {"const", OpKind::constant, 0, 0, 1, 1,
       {{"shape", A::integers, true}, {"values", A::numbers, true}, {"dataType", A::string, false}}},
      {"matmul", OpKind::matmul, 2, 2, 1, 1, {{"transposeA", A::boolean, false}, {"transposeB", A::boolean, false}}},
      {"linear", OpKind::linear, 2, 3, 1, 1, {}},
      {"add", OpKind::add, 2, 2, 1, 1, {}},
      {"sub", OpKind::sub, 2, 2, 1, 1, {}},
      {"mul", OpKind::mul, 2, 2, 1, 1, {}},
      {"div", OpKind::div, 2, 2, 1, 1, {}},
      {"maximum", OpKind::maximum, 2, 2, 1, 1, {}},
      {"minimum", OpKind::minimum, 2, 2, 1, 1, {}},
      {"pow", OpKind::pow, 2, 2, 1, 1, {}},
      {"relu", OpKind::relu, 1, 1, 1, 1, {}},
      {"sigmoid", OpKind::sigmoid, 1, 1, 1, 1, {}},
      {"tanh", OpKind::tanh, 1, 1, 1, 1, {}},
      {"exp", OpKind::exp, 1, 1, 1, 1, {}},
      {"log", OpKind::log, 1, 1, 1, 1, {}},
      {"sqrt", OpKind::sqrt, 1, 1, 1, 1, {}},
      {"neg", OpKind::neg, 1, 1, 1, 1, {}},
      {"abs", OpKind::abs, 1, 1, 1, 1, {}},
      {"floor", OpKind::floor, 1, 1, 1, 1, {}},
      {"ceil", OpKind::ceil, 1, 1, 1, 1, {}},
      {"sin", OpKind::sin, 1, 1, 1, 1, {}},
      {"cos", OpKind::cos, 1, 1, 1, 1, {}},
      {"cumsum", OpKind::cumsum, 1, 1, 1, 1, {{"axis", A::integer, false}, {"exclusive", A::boolean, false}}},
      {"repeat_interleave", OpKind::repeatInterleave, 2, 2, 1, 1, {{"axis", A::integer, false}}},
      {"scale", OpKind::scale, 1, 1, 1, 1, {{"scale", A::number, false}, {"bias", A::number, false}}},
      {"softmax", OpKind::softmax, 1, 1, 1, 1, {{"axis", A::integer, false}}},
      {"log_softmax", OpKind::logSoftmax, 1, 1, 1, 1, {{"axis", A::integer, false}}},
      {"argmax", OpKind::argmax, 1, 1, 1, 1, {{"axis", A::integer, false}, {"keepDims", A::boolean, false}}},
      {"topk", OpKind::topk, 1, 1, 2, 2, {{"k", A::integer, true}}},
      {"reduce_sum", OpKind::reduceSum, 1, 1, 1, 1, {{"axis", A::integer, false}, {"keepDims", A::boolean, false}}},
      {"reduce_mean", OpKind::reduceMean, 1, 1, 1, 1, {{"axis", A::integer, false}, {"keepDims", A::boolean, false}}},
      {"reduce_max", OpKind::reduceMax, 1, 1, 1, 1, {{"axis", A::integer, false}, {"keepDims", A::boolean, false}}},
      {"reshape", OpKind::reshape, 1, 1, 1, 1, {{"shape", A::integers, true}}},
      {"transpose", OpKind::transpose, 1, 1, 1, 1, {{"perm", A::integers, false}}},
      {"slice", OpKind::slice, 1, 1, 1, 1,
       {{"axis", A::integer, true}, {"begin", A::integer, false}, {"end", A::integer, false}, {"step", A::integer, false}}},
      {"concat", OpKind::concat, 1, -1, 1, 1, {{"axis", A::integer, true}}},
      {"gather", OpKind::gather, 2, 2, 1, 1, {{"axis", A::integer, false}}},
      {"cast", OpKind::cast, 1, 1, 1, 1, {{"dataType", A::string, true}}},
      {"conv1d", OpKind::conv1d, 2, 3, 1, 1,
       {{"stride", A::integer, false}, {"padding", A::integers, false}, {"dilation", A::integer, false},
        {"groups", A::integer, false}}},
      {"lstm_cell", OpKind::lstmCell, 5, 6, 2, 2, {}},
      {"log_mel", OpKind::logMel, 1, 2, 1, 2,
       {{"sampleRate", A::integer, false}, {"nFFT", A::integer, false}, {"winLength", A::integer, false},
        {"hopLength", A::integer, false}, {"nMels", A::integer, false}, {"fMin", A::number, false},
        {"fMax", A::number, false}, {"preemphasis", A::number, false}, {"logGuard", A::number, false},
        {"center", A::boolean, false}, {"normalize", A::string, false}, {"log", A::boolean, false},
        {"power", A::number, false}}},
      {"read_state", OpKind::readState, 0, 0, 1, 1, {{"state", A::string, true}}},
      {"write_state", OpKind::writeState, 1, 1, 0, 0, {{"state", A::string, true}}},
  };
  return table;
}

const OpInfo* findOp(const std::string& name) {
  for (const auto& o : opTable())
    if (name == o.name) return &o;
  return nullptr;
}

bool attrMatches(const AttributeValue& v, AttrType t) {
  switch (t) {
    case AttrType::boolean: return std::holds_alternative<bool>(v);
    case AttrType::integer: return std::holds_alternative<int64_t>(v);
    case AttrType::number: return std::holds_alternative<int64_t>(v) || std::holds_alternative<double>(v);
    case AttrType::string: return std::holds_alternative<std::string>(v);
    case AttrType::integers: return std::holds_alternative<std::vector<int64_t>>(v);
    case AttrType::numbers:
      return std::holds_alternative<std::vector<int64_t>>(v) || std::holds_alternative<std::vector<double>>(v);
  }
  return false;
}

const char* attrTypeName(AttrType t) {
  switch (t) {
    case AttrType::boolean: return "a Boolean";
    case AttrType::integer: return "an integer";
    case AttrType::number: return "a number";
    case AttrType::string: return "a string";
    case AttrType::integers: return "a list of integers";
    case AttrType::numbers: return "a list of numbers";
  }
  return "?";
}

// Attribute readers; types were checked when the program was built.
int64_t attrInt(const Node& n, const char* key, int64_t def) {
  auto it = n.attributes.find(key);
  if (it == n.attributes.end()) return def;
  return std::get<int64_t>(it->second);
}
double attrNum(const Node& n, const char* key, double def) {
  auto it = n.attributes.find(key);
  if (it == n.attributes.end()) return def;
  if (auto* i = std::get_if<int64_t>(&it->second)) return static_cast<double>(*i);
  return std::get<double>(it->second);
}
bool attrBool(const Node& n, const char* key, bool def) {
  auto it = n.attributes.find(key);
  if (it == n.attributes.end()) return def;
  return std::get<bool>(it->second);
}
std::string attrString(const Node& n, const char* key, const std::string& def) {
  auto it = n.attributes.find(key);
  if (it == n.attributes.end()) return def;
  return std::get<std::string>(it->second);
}
std::optional<std::vector<int64_t>> attrInts(const Node& n, const char* key) {
  auto it = n.attributes.find(key);
  if (it == n.attributes.end()) return std::nullopt;
  return std::get<std::vector<int64_t>>(it->second);
}
std::vector<double> attrNums(const Node& n, const char* key) {
  auto it = n.attributes.find(key);
  if (it == n.attributes.end()) return {};
  if (auto* v = std::get_if<std::vector<int64_t>>(&it->second)) return std::vector<double>(v->begin(), v->end());
  return std::get<std::vector<double>>(it->second);
}

// ---------------------------------------------------------------------------
// Execution

struct Exec {
  const LoadedProgram& program;
  const Node* node = nullptr;
  State* state = nullptr;

  [[noreturn]] void fail(const std::string& detail) const {
    throw ModelError::predictionFailed(program.modelName, "operation " + std::to_string(node->index) + " (" +
                                                              node->op + "): " + detail);
  }
  int64_t axis(int64_t a, size_t rank) const {
    const int64_t r = static_cast<int64_t>(rank);
    if (a < 0) a += r;
    if (a < 0 || a >= r) fail("axis out of range for rank " + std::to_string(rank));
    return a;
  }
};

Tensor fromValues(Shape shape, bool isInt, const std::vector<float>& values) {
  float* w;
  Tensor t = Tensor::make(std::move(shape), isInt, &w);
  std::copy(values.begin(), values.end(), w);
  return t;
}

Tensor reshaped(const Tensor& t, Shape shape) {
  Tensor r = t;
  r.shape = std::move(shape);
  return r;
}

template <typename F>
Tensor unary(const Tensor& x, F f) {
  float* w;
  Tensor out = Tensor::make(x.shape, false, &w);
  const int64_t n = x.count();
  for (int64_t i = 0; i < n; ++i) w[i] = f(x.data[i]);
  return out;
}

template <typename F>
Tensor binary(Exec& ex, const Tensor& a, const Tensor& b, F f) {
  const size_t rank = std::max(a.shape.size(), b.shape.size());
  Shape out(rank);
  std::vector<int64_t> sa(rank, 0), sb(rank, 0);
  const Strides ca = contiguousStrides(a.shape), cb = contiguousStrides(b.shape);
  for (size_t i = 0; i < rank; ++i) {
    const int64_t ia = static_cast<int64_t>(i) - static_cast<int64_t>(rank - a.shape.size());
    const int64_t ib = static_cast<int64_t>(i) - static_cast<int64_t>(rank - b.shape.size());
    const int64_t da = ia >= 0 ? a.shape[ia] : 1;
    const int64_t db = ib >= 0 ? b.shape[ib] : 1;
    if (da != db && da != 1 && db != 1)
      ex.fail("shapes " + describeShape(a.shape) + " and " + describeShape(b.shape) + " do not broadcast");
    out[i] = da == 1 ? db : da;
    if (ia >= 0 && da != 1) sa[i] = ca[ia];
    if (ib >= 0 && db != 1) sb[i] = cb[ib];
  }
  float* w;
  Tensor t = Tensor::make(out, a.isInt && b.isInt, &w);
  const int64_t n = elementCount(out);
  if (n == 0) return t;
  if (a.shape == b.shape) {
    for (int64_t i = 0; i < n; ++i) w[i] = f(a.data[i], b.data[i]);
    return t;
  }
  if (b.count() == 1) {
    const float bv = b.data[0];
    for (int64_t i = 0; i < n; ++i) w[i] = f(a.data[i], bv);
    return t;
  }
  // A row of the last dimension at a time (a cache row scaled by its
  // column of a mask, say), moving the multi-index only between rows.
  const int64_t inner = out[rank - 1], ia = sa[rank - 1], ib = sb[rank - 1];
  std::vector<int64_t> idx(rank, 0);
  int64_t oa = 0, ob = 0;
  for (int64_t i = 0; i < n; i += inner) {
    const float* pa = a.data + oa;
    const float* pb = b.data + ob;
    float* pw = w + i;
    if (ia == 1 && ib == 0) {
      const float bv = *pb;
      for (int64_t j = 0; j < inner; ++j) pw[j] = f(pa[j], bv);
    } else if (ia == 0 && ib == 1) {
      const float av = *pa;
      for (int64_t j = 0; j < inner; ++j) pw[j] = f(av, pb[j]);
    } else {
      for (int64_t j = 0; j < inner; ++j) pw[j] = f(pa[j * ia], pb[j * ib]);
    }
    for (size_t k = rank - 1; k-- > 0;) {
      ++idx[k];
      oa += sa[k];
      ob += sb[k];
      if (idx[k] < out[k]) break;
      oa -= sa[k] * idx[k];
      ob -= sb[k] * idx[k];
      idx[k] = 0;
    }
  }
  return t;
}

// outer × n × inner decomposition around an axis.
struct AxisSplit {
  int64_t outer = 1, n = 1, inner = 1;
};
AxisSplit split(const Shape& s, int64_t axis) {
  AxisSplit r;
  for (int64_t i = 0; i < axis; ++i) r.outer *= s[i];
  r.n = s[axis];
  for (size_t i = axis + 1; i < s.size(); ++i) r.inner *= s[i];
  return r;
}

Tensor softmax(Exec& ex, const Tensor& x, bool logarithm) {
  const int64_t ax = ex.axis(attrInt(*ex.node, "axis", -1), x.shape.size());
  const auto sp = split(x.shape, ax);
  float* w;
  Tensor out = Tensor::make(x.shape, false, &w);
  for (int64_t o = 0; o < sp.outer; ++o)
    for (int64_t i = 0; i < sp.inner; ++i) {
      const int64_t base = o * sp.n * sp.inner + i;
      float m = -INFINITY;
      for (int64_t k = 0; k < sp.n; ++k) m = std::max(m, x.data[base + k * sp.inner]);
      double sum = 0;
      for (int64_t k = 0; k < sp.n; ++k) sum += std::exp(double(x.data[base + k * sp.inner]) - m);
      for (int64_t k = 0; k < sp.n; ++k) {
        const double v = double(x.data[base + k * sp.inner]) - m;
        w[base + k * sp.inner] = logarithm ? static_cast<float>(v - std::log(sum)) : static_cast<float>(std::exp(v) / sum);
      }
    }
  return out;
}

Tensor reduce(Exec& ex, const Tensor& x, OpKind kind) {
  const int64_t ax = ex.axis(attrInt(*ex.node, "axis", -1), x.shape.size());
  const bool keep = attrBool(*ex.node, "keepDims", false);
  const auto sp = split(x.shape, ax);
  Shape os = x.shape;
  if (keep) os[ax] = 1;
  else os.erase(os.begin() + ax);
  if (kind == OpKind::argmax || kind == OpKind::reduceMax)
    if (sp.n == 0) ex.fail("cannot reduce an empty axis");
  float* w;
  Tensor out = Tensor::make(os, kind == OpKind::argmax || (x.isInt && kind != OpKind::reduceMean), &w);
  for (int64_t o = 0; o < sp.outer; ++o)
    for (int64_t i = 0; i < sp.inner; ++i) {
      const float* p = x.data + o * sp.n * sp.inner + i;
      float r = 0;
      switch (kind) {
        case OpKind::argmax: r = static_cast<float>(dsp::maxWithIndex(p, sp.inner, sp.n).index); break;
        case OpKind::reduceMax: r = dsp::maxWithIndex(p, sp.inner, sp.n).value; break;
        default: {
          double s = 0;
          for (int64_t k = 0; k < sp.n; ++k) s += p[k * sp.inner];
          r = static_cast<float>(kind == OpKind::reduceMean && sp.n > 0 ? s / sp.n : s);
        }
      }
      w[o * sp.inner + i] = r;
    }
  return out;
}

Tensor matmul(Exec& ex, const Tensor& a, const Tensor& b) {
  const bool ta = attrBool(*ex.node, "transposeA", false), tb = attrBool(*ex.node, "transposeB", false);
  if (a.shape.empty() || b.shape.size() < 2) ex.fail("matmul needs A of rank >= 1 and B of rank >= 2");
  Shape as = a.shape;
  const bool vectorA = as.size() == 1;
  if (vectorA) as.insert(as.begin(), 1);
  const size_t ra = as.size(), rb = b.shape.size();
  const int64_t m = ta ? as[ra - 1] : as[ra - 2];
  const int64_t k = ta ? as[ra - 2] : as[ra - 1];
  const int64_t kb = tb ? b.shape[rb - 1] : b.shape[rb - 2];
  const int64_t n = tb ? b.shape[rb - 2] : b.shape[rb - 1];
  if (k != kb)
    ex.fail("inner dimensions differ: A " + describeShape(a.shape) + ", B " + describeShape(b.shape));
  Shape batch(as.begin(), as.end() - 2);
  int64_t batches = elementCount(batch);
  const bool sharedB = rb == 2;
  if (!sharedB) {
    Shape bb(b.shape.begin(), b.shape.end() - 2);
    if (bb != batch) ex.fail("batch dimensions differ: A " + describeShape(a.shape) + ", B " + describeShape(b.shape));
  }
  Shape os = batch;
  if (!vectorA) os.push_back(m);
  os.push_back(n);
  float* w;
  Tensor out = Tensor::make(os, false, &w);
  const size_t lda = static_cast<size_t>(ta ? m : k), ldb = static_cast<size_t>(tb ? k : n);
  if (sharedB && !ta) {
    dsp::sgemm(false, tb, static_cast<size_t>(batches * m), n, k, 1.0f, a.data, lda, b.data, ldb, 0.0f, w, n);
    return out;
  }
  for (int64_t i = 0; i < batches; ++i)
    dsp::sgemm(ta, tb, m, n, k, 1.0f, a.data + i * m * k, lda, b.data + (sharedB ? 0 : i * k * n), ldb, 0.0f,
               w + i * m * n, n);
  return out;
}

Tensor linear(Exec& ex, const Tensor& x, const Tensor& wt, const Tensor* bias) {
  if (wt.shape.size() != 2 || x.shape.empty()) ex.fail("linear needs a weight of rank 2 and an input of rank >= 1");
  const int64_t n = wt.shape[0], k = wt.shape[1];
  if (x.shape.back() != k)
    ex.fail("input " + describeShape(x.shape) + " does not end in " + std::to_string(k) + " features");
  if (bias && bias->count() != n) ex.fail("bias has " + std::to_string(bias->count()) + " values, expected " + std::to_string(n));
  Shape os = x.shape;
  os.back() = n;
  const int64_t rows = x.count() / std::max<int64_t>(k, 1);
  float* w;
  Tensor out = Tensor::make(os, false, &w);
  if (bias)
    for (int64_t r = 0; r < rows; ++r) std::memcpy(w + r * n, bias->data, sizeof(float) * n);
  dsp::sgemm(false, true, rows, n, k, 1.0f, x.data, k, wt.data, k, bias ? 1.0f : 0.0f, w, n);
  return out;
}

Tensor conv1d(Exec& ex, const Tensor& x, const Tensor& wt, const Tensor* bias) {
  const Node& nd = *ex.node;
  const int64_t stride = attrInt(nd, "stride", 1), dil = attrInt(nd, "dilation", 1), groups = attrInt(nd, "groups", 1);
  auto pad = attrInts(nd, "padding").value_or(std::vector<int64_t>{0, 0});
  if (pad.size() == 1) pad.push_back(pad[0]);
  if (pad.size() != 2 || pad[0] < 0 || pad[1] < 0) ex.fail("padding must be [left, right], not negative");
  if (stride < 1 || dil < 1 || groups < 1) ex.fail("stride, dilation and groups must be at least 1");
  const bool batched = x.shape.size() == 3;
  if (!batched && x.shape.size() != 2) ex.fail("input must be [N, C, L] or [C, L], got " + describeShape(x.shape));
  if (wt.shape.size() != 3) ex.fail("weight must be [Cout, Cin/groups, K], got " + describeShape(wt.shape));
  const int64_t nb = batched ? x.shape[0] : 1, cin = x.shape[batched ? 1 : 0], len = x.shape.back();
  const int64_t cout = wt.shape[0], cg = wt.shape[1], kw = wt.shape[2];
  if (cin % groups || cout % groups || cg != cin / groups)
    ex.fail("weight " + describeShape(wt.shape) + " does not fit " + std::to_string(cin) + " input channels in " +
            std::to_string(groups) + " groups");
  if (bias && bias->count() != cout) ex.fail("bias must have " + std::to_string(cout) + " values");
  int64_t span = 0, padded = 0;
  if (__builtin_mul_overflow(dil, kw - 1, &span) || __builtin_add_overflow(span, 1, &span) ||
      __builtin_add_overflow(len, pad[0], &padded) || __builtin_add_overflow(padded, pad[1], &padded))
    ex.fail("padding or dilation too large to count");
  if (padded < span) ex.fail("input of length " + std::to_string(len) + " is shorter than the kernel");
  const int64_t lout = (padded - span) / stride + 1;
  Shape os = batched ? Shape{nb, cout, lout} : Shape{cout, lout};
  float* w;
  Tensor out = Tensor::make(os, false, &w);
  const int64_t og = cout / groups;
  std::vector<float> col(static_cast<size_t>(cg * kw * lout));
  for (int64_t b = 0; b < nb; ++b)
    for (int64_t g = 0; g < groups; ++g) {
      for (int64_t c = 0; c < cg; ++c)
        for (int64_t k = 0; k < kw; ++k) {
          float* row = col.data() + (c * kw + k) * lout;
          const float* src = x.data + (b * cin + g * cg + c) * len;
          for (int64_t t = 0; t < lout; ++t) {
            const int64_t pos = t * stride + k * dil - pad[0];
            row[t] = pos >= 0 && pos < len ? src[pos] : 0.0f;
          }
        }
      float* dst = w + (b * cout + g * og) * lout;
      if (bias)
        for (int64_t o = 0; o < og; ++o) std::fill(dst + o * lout, dst + (o + 1) * lout, bias->data[g * og + o]);
      dsp::sgemm(false, false, og, lout, cg * kw, 1.0f, wt.data + g * og * cg * kw, cg * kw, col.data(), lout,
                 bias ? 1.0f : 0.0f, dst, lout);
    }
  return out;
}

float sigmoidf(float v) { return 1.0f / (1.0f + std::exp(-v)); }

void lstmCell(Exec& ex, const std::vector<const Tensor*>& in, Tensor& hOut, Tensor& cOut) {
  const Tensor &x = *in[0], &h = *in[1], &c = *in[2], &wih = *in[3], &whh = *in[4];
  const Tensor* bias = in.size() > 5 ? in[5] : nullptr;
  if (wih.shape.size() != 2 || whh.shape.size() != 2) ex.fail("weights must be of rank 2");
  const int64_t hs = whh.shape[1], is = wih.shape[1];
  if (wih.shape[0] != 4 * hs || whh.shape[0] != 4 * hs)
    ex.fail("weights must have 4 x " + std::to_string(hs) + " rows (gates i, f, g, o)");
  if (is == 0 || x.count() % is) ex.fail("input " + describeShape(x.shape) + " is not rows of " + std::to_string(is));
  const int64_t batch = x.count() / is;
  if (h.count() != batch * hs || c.count() != batch * hs)
    ex.fail("hidden and cell states must hold " + std::to_string(batch) + " x " + std::to_string(hs) + " values");
  if (bias && bias->count() != 4 * hs) ex.fail("bias must have " + std::to_string(4 * hs) + " values");
  std::vector<float> gates(static_cast<size_t>(batch * 4 * hs), 0.0f);
  if (bias)
    for (int64_t b = 0; b < batch; ++b) std::memcpy(gates.data() + b * 4 * hs, bias->data, sizeof(float) * 4 * hs);
  dsp::sgemm(false, true, batch, 4 * hs, is, 1.0f, x.data, is, wih.data, is, bias ? 1.0f : 0.0f, gates.data(), 4 * hs);
  dsp::sgemm(false, true, batch, 4 * hs, hs, 1.0f, h.data, hs, whh.data, hs, 1.0f, gates.data(), 4 * hs);
  float *hw, *cw;
  hOut = Tensor::make(h.shape, false, &hw);
  cOut = Tensor::make(c.shape, false, &cw);
  for (int64_t b = 0; b < batch; ++b)
    for (int64_t j = 0; j < hs; ++j) {
      const float* g = gates.data() + b * 4 * hs;
      const float ig = sigmoidf(g[j]), fg = sigmoidf(g[hs + j]), gg = std::tanh(g[2 * hs + j]),
                  og = sigmoidf(g[3 * hs + j]);
      const float cn = fg * c.data[b * hs + j] + ig * gg;
      cw[b * hs + j] = cn;
      hw[b * hs + j] = og * std::tanh(cn);
    }
}

// The log-mel front end's fixed parts, made once when the program is built.
struct MelSetup {
  int64_t sampleRate, nFFT, winLength, hop, nMels;
  double preemphasis, logGuard, power;
  bool center, takeLog, perFeature;
  std::vector<float> window;  // nFFT long, the window centred in it
  std::vector<float> filters;  // nMels x bins
  // Each band's bins from its first to its last non-zero weight: the bins
  // outside add exact zeros, so leaving them out keeps every sum the same.
  std::vector<std::pair<int64_t, int64_t>> spans;  // [first, end) per band
};

std::shared_ptr<const MelSetup> makeMelSetup(const Node& n, const std::string& model) {
  auto s = std::make_shared<MelSetup>();
  s->sampleRate = attrInt(n, "sampleRate", 16000);
  s->nFFT = attrInt(n, "nFFT", 512);
  s->winLength = attrInt(n, "winLength", s->nFFT);
  s->hop = attrInt(n, "hopLength", 160);
  s->nMels = attrInt(n, "nMels", 80);
  const double fMin = attrNum(n, "fMin", 0), fMax = attrNum(n, "fMax", s->sampleRate / 2.0);
  s->preemphasis = attrNum(n, "preemphasis", 0);
  s->logGuard = attrNum(n, "logGuard", std::ldexp(1.0, -24));
  s->power = attrNum(n, "power", 2.0);
  s->center = attrBool(n, "center", true);
  s->takeLog = attrBool(n, "log", true);
  const std::string norm = attrString(n, "normalize", "none");
  const std::string where = "operation " + std::to_string(n.index) + " (log_mel): ";
  if (norm != "none" && norm != "per_feature") throw ModelError::invalidModel(model, where + "normalize must be \"none\" or \"per_feature\"");
  s->perFeature = norm == "per_feature";
  if (s->sampleRate < 1 || s->nFFT < 2 || s->nFFT > (1 << 16) || s->winLength < 1 || s->winLength > s->nFFT ||
      s->hop < 1 || s->nMels < 1 || s->nMels > 1024 || fMin < 0 || fMax <= fMin || fMax > s->sampleRate / 2.0 + 1e-9 ||
      (s->power != 1.0 && s->power != 2.0))
    throw ModelError::invalidModel(model, where + "sizes, band or power out of range");
  s->window.assign(static_cast<size_t>(s->nFFT), 0.0f);
  const int64_t offset = (s->nFFT - s->winLength) / 2;
  for (int64_t i = 0; i < s->winLength; ++i) {
    const double denom = s->winLength > 1 ? double(s->winLength - 1) : 1.0;
    s->window[offset + i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / denom));
  }
  const int64_t bins = s->nFFT / 2 + 1;
  auto mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
  auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
  std::vector<double> pts(static_cast<size_t>(s->nMels + 2));
  for (int64_t i = 0; i < s->nMels + 2; ++i) pts[i] = hz(mel(fMin) + (mel(fMax) - mel(fMin)) * i / double(s->nMels + 1));
  s->filters.assign(static_cast<size_t>(s->nMels * bins), 0.0f);
  for (int64_t m = 0; m < s->nMels; ++m)
    for (int64_t k = 0; k < bins; ++k) {
      const double f = double(k) * s->sampleRate / double(s->nFFT);
      const double lo = pts[m], mid = pts[m + 1], hi = pts[m + 2];
      double v = 0;
      if (f > lo && f < mid) v = (f - lo) / (mid - lo);
      else if (f >= mid && f < hi) v = (hi - f) / (hi - mid);
      s->filters[m * bins + k] = static_cast<float>(v);
    }
  s->spans.assign(static_cast<size_t>(s->nMels), {0, 0});
  for (int64_t m = 0; m < s->nMels; ++m) {
    const float* row = s->filters.data() + m * bins;
    int64_t first = 0, end = bins;
    while (first < bins && row[first] == 0.0f) ++first;
    while (end > first && row[end - 1] == 0.0f) --end;
    s->spans[m] = {first, end};
  }
  return s;
}

// One signal of `n` samples, `valid` of them real, into `w` [nMels, frames].
void logMelRow(const MelSetup& s, const float* samples, int64_t n, int64_t valid, int64_t frames,
               int64_t validFrames, float* w) {
  std::vector<float> x(samples, samples + valid);
  if (s.preemphasis != 0)
    for (int64_t i = valid - 1; i > 0; --i) x[i] -= static_cast<float>(s.preemphasis) * x[i - 1];
  x.resize(static_cast<size_t>(n), 0.0f);
  const int64_t padL = s.center ? s.nFFT / 2 : 0;
  const int64_t bins = s.nFFT / 2 + 1;
  dsp::RealFFT fft(static_cast<size_t>(s.nFFT));
  std::vector<float> frame(static_cast<size_t>(s.nFFT));
  std::vector<std::complex<float>> spec(static_cast<size_t>(bins));
  std::vector<float> powerSpec(static_cast<size_t>(bins));
  for (int64_t t = 0; t < validFrames; ++t) {
    for (int64_t i = 0; i < s.nFFT; ++i) {
      const int64_t pos = t * s.hop + i - padL;
      frame[i] = (pos >= 0 && pos < n ? x[pos] : 0.0f) * s.window[i];
    }
    fft.forward(frame.data(), spec.data());
    bool finite = true;
    for (int64_t k = 0; k < bins; ++k) {
      const float p = std::norm(spec[k]);
      powerSpec[k] = s.power == 2.0 ? p : std::sqrt(p);
      finite = finite && std::isfinite(powerSpec[k]);
    }
    for (int64_t m = 0; m < s.nMels; ++m) {
      // A zero weight times an infinite or NaN power is NaN, not zero: such
      // a frame sums every bin, as the filter bank defines it.
      const auto [first, end] = finite ? s.spans[m] : std::pair<int64_t, int64_t>{0, bins};
      float v = dsp::dot(s.filters.data() + m * bins + first, powerSpec.data() + first, static_cast<size_t>(end - first));
      if (s.takeLog) v = static_cast<float>(std::log(double(v) + s.logGuard));
      w[m * frames + t] = v;
    }
  }
  if (s.perFeature && validFrames > 0)
    for (int64_t m = 0; m < s.nMels; ++m) {
      float* row = w + m * frames;
      double mean = 0;
      for (int64_t t = 0; t < validFrames; ++t) mean += row[t];
      mean /= validFrames;
      double var = 0;
      for (int64_t t = 0; t < validFrames; ++t) var += (row[t] - mean) * (row[t] - mean);
      const double sd = std::sqrt(validFrames > 1 ? var / (validFrames - 1) : 0.0) + 1e-5;
      for (int64_t t = 0; t < validFrames; ++t) row[t] = static_cast<float>((row[t] - mean) / sd);
    }
}

// Audio [..., N] gives mel [..., nMels, T]: every leading axis is a batch
// axis and each row is its own signal ([N] alone gives [1, nMels, T]). A
// length input with one value per row gives each row its own valid length;
// otherwise its first value holds for every row.
void logMel(Exec& ex, const Node& nd, const Tensor& audio, const Tensor* length, Tensor& out, Tensor* framesOut) {
  const auto& s = *static_cast<const MelSetup*>(nd.prepared.get());
  const int64_t n = audio.shape.empty() ? audio.count() : audio.shape.back();
  Shape lead(audio.shape.begin(), audio.shape.empty() ? audio.shape.end() : audio.shape.end() - 1);
  if (lead.empty()) lead = {1};
  const int64_t batch = elementCount(lead);
  if (length && length->count() < 1) ex.fail("length input is empty");
  const bool perRow = length && length->count() == batch;
  const int64_t frames = s.center ? n / s.hop + 1 : (n >= s.nFFT ? (n - s.nFFT) / s.hop + 1 : 0);
  Shape os = lead;
  os.push_back(s.nMels);
  os.push_back(frames);
  float* w;
  out = Tensor::make(os, false, &w);
  std::vector<float> validFramesOf(static_cast<size_t>(batch));
  for (int64_t b = 0; b < batch; ++b) {
    int64_t valid = n;
    if (length) valid = std::clamp<int64_t>(static_cast<int64_t>(length->data[perRow ? b : 0]), 0, n);
    const int64_t validFrames =
        std::min(frames, s.center ? valid / s.hop + 1 : (valid >= s.nFFT ? (valid - s.nFFT) / s.hop + 1 : 0));
    logMelRow(s, audio.data + b * n, n, valid, frames, validFrames, w + b * s.nMels * frames);
    validFramesOf[static_cast<size_t>(b)] = static_cast<float>(validFrames);
  }
  if (framesOut) *framesOut = fromValues(Shape{batch}, true, validFramesOf);
}

Tensor transpose(Exec& ex, const Tensor& x) {
  const size_t rank = x.shape.size();
  std::vector<int64_t> perm(rank);
  if (auto p = attrInts(*ex.node, "perm")) perm = *p;
  else
    for (size_t i = 0; i < rank; ++i) perm[i] = static_cast<int64_t>(rank - 1 - i);
  if (perm.size() != rank) ex.fail("perm must list " + std::to_string(rank) + " axes");
  std::vector<bool> seen(rank, false);
  for (auto p : perm) {
    if (p < 0 || p >= static_cast<int64_t>(rank) || seen[p]) ex.fail("perm is not a permutation");
    seen[p] = true;
  }
  Shape os(rank);
  const Strides in = contiguousStrides(x.shape);
  Strides st(rank);
  for (size_t i = 0; i < rank; ++i) {
    os[i] = x.shape[perm[i]];
    st[i] = in[perm[i]];
  }
  float* w;
  Tensor out = Tensor::make(os, x.isInt, &w);
  const int64_t n = elementCount(os);
  std::vector<int64_t> idx(rank, 0);
  int64_t off = 0;
  for (int64_t i = 0; i < n; ++i) {
    w[i] = x.data[off];
    for (size_t k = rank; k-- > 0;) {
      ++idx[k];
      off += st[k];
      if (idx[k] < os[k]) break;
      off -= st[k] * idx[k];
      idx[k] = 0;
    }
  }
  return out;
}

Tensor slice(Exec& ex, const Tensor& x) {
  const Node& nd = *ex.node;
  const int64_t ax = ex.axis(attrInt(nd, "axis", 0), x.shape.size());
  const int64_t dim = x.shape[ax];
  int64_t b = attrInt(nd, "begin", 0), e = attrInt(nd, "end", dim);
  const int64_t step = attrInt(nd, "step", 1);
  if (step < 1) ex.fail("step must be at least 1");
  if (b < 0) b += dim;
  if (e < 0) e += dim;
  b = std::clamp<int64_t>(b, 0, dim);
  e = std::clamp<int64_t>(e, 0, dim);
  const int64_t cnt = e > b ? (e - b - 1) / step + 1 : 0;
  const auto sp = split(x.shape, ax);
  Shape os = x.shape;
  os[ax] = cnt;
  float* w;
  Tensor out = Tensor::make(os, x.isInt, &w);
  for (int64_t o = 0; o < sp.outer; ++o)
    for (int64_t k = 0; k < cnt; ++k)
      std::memcpy(w + (o * cnt + k) * sp.inner, x.data + (o * sp.n + b + k * step) * sp.inner, sizeof(float) * sp.inner);
  return out;
}

Tensor concat(Exec& ex, const std::vector<const Tensor*>& in) {
  const Tensor& first = *in[0];
  const int64_t ax = ex.axis(attrInt(*ex.node, "axis", 0), first.shape.size());
  Shape os = first.shape;
  os[ax] = 0;
  bool allInt = true;
  for (const Tensor* t : in) {
    if (t->shape.size() != first.shape.size()) ex.fail("inputs differ in rank");
    for (size_t i = 0; i < os.size(); ++i)
      if (static_cast<int64_t>(i) != ax && t->shape[i] != first.shape[i])
        ex.fail("inputs " + describeShape(first.shape) + " and " + describeShape(t->shape) + " differ off the axis");
    os[ax] += t->shape[ax];
    allInt = allInt && t->isInt;
  }
  float* w;
  Tensor out = Tensor::make(os, allInt, &w);
  const auto osp = split(os, ax);
  int64_t at = 0;
  for (const Tensor* t : in) {
    const auto sp = split(t->shape, ax);
    for (int64_t o = 0; o < sp.outer; ++o)
      std::memcpy(w + (o * osp.n + at) * sp.inner, t->data + o * sp.n * sp.inner, sizeof(float) * sp.n * sp.inner);
    at += sp.n;
  }
  return out;
}

// Running sums along an axis, accumulated in double so that long runs of
// small values keep their precision; `exclusive` starts each run at 0.
Tensor cumulativeSum(Exec& ex, const Tensor& x) {
  const int64_t ax = ex.axis(attrInt(*ex.node, "axis", -1), x.shape.size());
  const bool exclusive = attrBool(*ex.node, "exclusive", false);
  const auto sp = split(x.shape, ax);
  float* w;
  Tensor out = Tensor::make(x.shape, x.isInt, &w);
  for (int64_t o = 0; o < sp.outer; ++o)
    for (int64_t i = 0; i < sp.inner; ++i) {
      const int64_t base = o * sp.n * sp.inner + i;
      double sum = 0;
      for (int64_t k = 0; k < sp.n; ++k) {
        const double v = x.data[base + k * sp.inner];
        if (!exclusive) sum += v;
        w[base + k * sp.inner] = static_cast<float>(sum);
        if (exclusive) sum += v;
      }
    }
  return out;
}

// Each slice along the axis repeated by its integer count (counts below 0
// fail; 0 drops the slice): the expansion of per-token values to frames.
Tensor repeatRows(Exec& ex, const Tensor& x, const Tensor& counts) {
  const int64_t ax = ex.axis(attrInt(*ex.node, "axis", 0), x.shape.size());
  const auto sp = split(x.shape, ax);
  if (counts.count() != sp.n)
    ex.fail(std::to_string(counts.count()) + " counts for an axis of extent " + std::to_string(sp.n));
  int64_t total = 0;
  for (int64_t k = 0; k < sp.n; ++k) {
    const float c = counts.data[k];
    if (!(c >= 0) || c != std::floor(c) || c > 16777216.0f) ex.fail("count " + std::to_string(c) + " is not a count");
    total += static_cast<int64_t>(c);
  }
  Shape os = x.shape;
  os[ax] = total;
  float* w;
  Tensor out = Tensor::make(os, x.isInt, &w);
  for (int64_t o = 0; o < sp.outer; ++o) {
    float* dst = w + o * total * sp.inner;
    for (int64_t k = 0; k < sp.n; ++k) {
      const float* src = x.data + (o * sp.n + k) * sp.inner;
      for (int64_t r = static_cast<int64_t>(counts.data[k]); r > 0; --r) {
        std::memcpy(dst, src, sizeof(float) * sp.inner);
        dst += sp.inner;
      }
    }
  }
  return out;
}

Tensor gather(Exec& ex, const Tensor& data, const Tensor& indices) {
  const int64_t ax = ex.axis(attrInt(*ex.node, "axis", 0), data.shape.size());
  const auto sp = split(data.shape, ax);
  Shape os(data.shape.begin(), data.shape.begin() + ax);
  os.insert(os.end(), indices.shape.begin(), indices.shape.end());
  os.insert(os.end(), data.shape.begin() + ax + 1, data.shape.end());
  const int64_t ni = indices.count();
  float* w;
  Tensor out = Tensor::make(os, data.isInt, &w);
  for (int64_t j = 0; j < ni; ++j) {
    int64_t idx = static_cast<int64_t>(indices.data[j]);
    if (idx < 0) idx += sp.n;
    if (idx < 0 || idx >= sp.n)
      ex.fail("index " + std::to_string(static_cast<int64_t>(indices.data[j])) + " out of range for extent " +
              std::to_string(sp.n));
    for (int64_t o = 0; o < sp.outer; ++o)
      std::memcpy(w + (o * ni + j) * sp.inner, data.data + (o * sp.n + idx) * sp.inner, sizeof(float) * sp.inner);
  }
  return out;
}

void topk(Exec& ex, const Tensor& x, Tensor& values, Tensor& indices) {
  if (x.shape.empty()) ex.fail("topk needs an input of rank >= 1");
  const int64_t n = x.shape.back(), k = attrInt(*ex.node, "k", 1);
  if (k < 1 || k > n) ex.fail("k = " + std::to_string(k) + " is not within 1..." + std::to_string(n));
  const int64_t rows = n ? x.count() / n : 0;
  Shape os = x.shape;
  os.back() = k;
  float *vw, *iw;
  values = Tensor::make(os, x.isInt, &vw);
  indices = Tensor::make(os, true, &iw);
  std::vector<int64_t> order(static_cast<size_t>(n));
  for (int64_t r = 0; r < rows; ++r) {
    const float* p = x.data + r * n;
    std::iota(order.begin(), order.end(), 0);
    // NaN ranks after every number (a comparison false both ways is no ordering).
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
      if (std::isnan(p[a]) || std::isnan(p[b])) return !std::isnan(p[a]);
      return p[a] > p[b];
    });
    for (int64_t j = 0; j < k; ++j) {
      vw[r * k + j] = p[order[j]];
      iw[r * k + j] = static_cast<float>(order[j]);
    }
  }
}

Tensor reshape(Exec& ex, const Tensor& x) {
  Shape s = *attrInts(*ex.node, "shape");
  int64_t known = 1, unknown = -1;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == -1) {
      if (unknown >= 0) ex.fail("only one extent may be -1");
      unknown = static_cast<int64_t>(i);
    } else if (s[i] < 0) {
      ex.fail("negative extent");
    } else if (__builtin_mul_overflow(known, s[i], &known)) {
      ex.fail("cannot reshape " + describeShape(x.shape) + " to " + describeShape(s));
    }
  }
  if (unknown >= 0) {
    if (known == 0 || x.count() % known) ex.fail("cannot reshape " + describeShape(x.shape) + " to " + describeShape(s));
    s[unknown] = x.count() / known;
  }
  if (checkedElementCount(s) != x.count()) ex.fail("cannot reshape " + describeShape(x.shape) + " to " + describeShape(s));
  return reshaped(x, s);
}

Tensor readState(Exec& ex, const Node& nd) {
  if (!ex.state) throw ModelError::stateRequired(ex.program.modelName);
  auto it = ex.state->tensors().find(nd.stateName);
  if (it == ex.state->tensors().end()) ex.fail("the state has no tensor \"" + nd.stateName + "\"");
  const MultiArray& a = it->second;
  return fromValues(a.shape(), a.dataType() == ArrayDataType::int32, a.toFloats());
}

void writeState(Exec& ex, const Node& nd, const Tensor& v) {
  if (!ex.state) throw ModelError::stateRequired(ex.program.modelName);
  auto it = ex.state->tensors().find(nd.stateName);
  if (it == ex.state->tensors().end()) ex.fail("the state has no tensor \"" + nd.stateName + "\"");
  MultiArray a = it->second;
  if (a.count() != v.count())
    ex.fail("value " + describeShape(v.shape) + " does not fit the state \"" + nd.stateName + "\" " +
            describeShape(a.shape()));
  a.assign(v.data, static_cast<size_t>(v.count()));
}

}  // namespace

std::map<std::string, Tensor> LoadedProgram::run(std::vector<Tensor> slots, State* state) const {
  // One prediction, for what the buffers kept for reuse may hold (nothing
  // more when `Model` runs it: its own prediction counts).
  mil::PredictionBuffers buffers(this);
  slots.resize(slotCount);
  for (const auto& [slot, t] : constants) slots[slot] = t;
  Exec ex{*this, nullptr, state};
  std::vector<const Tensor*> in;
  for (const Node& nd : nodes) {
    ex.node = &nd;
    // A value too large to allocate (from absurd shapes or attributes) is a
    // failed prediction naming the operation, not a crash.
    try {
      in.clear();
      for (int s : nd.inputs) in.push_back(&slots[s]);
      Tensor result;
      switch (nd.kind) {
        case OpKind::identity: result = *in[0]; break;
        case OpKind::constant: {
          const auto vals = attrNums(nd, "values");
          std::vector<float> f(vals.begin(), vals.end());
          result = fromValues(*attrInts(nd, "shape"), attrString(nd, "dataType", "float32") == "int32", f);
          break;
        }
        case OpKind::matmul: result = matmul(ex, *in[0], *in[1]); break;
        case OpKind::linear: result = linear(ex, *in[0], *in[1], in.size() > 2 ? in[2] : nullptr); break;
        case OpKind::add: result = binary(ex, *in[0], *in[1], [](float a, float b) { return a + b; }); break;
        case OpKind::sub: result = binary(ex, *in[0], *in[1], [](float a, float b) { return a - b; }); break;
        case OpKind::mul: result = binary(ex, *in[0], *in[1], [](float a, float b) { return a * b; }); break;
        case OpKind::div: {
          const bool ints = in[0]->isInt && in[1]->isInt;
          result = binary(ex, *in[0], *in[1], [ints](float a, float b) { return ints ? std::floor(a / b) : a / b; });
          break;
        }
        case OpKind::maximum: result = binary(ex, *in[0], *in[1], [](float a, float b) { return std::max(a, b); }); break;
        case OpKind::minimum: result = binary(ex, *in[0], *in[1], [](float a, float b) { return std::min(a, b); }); break;
        case OpKind::pow: result = binary(ex, *in[0], *in[1], [](float a, float b) { return std::pow(a, b); }); break;
        case OpKind::relu: result = unary(*in[0], [](float v) { return v > 0 ? v : 0.0f; }); break;
        case OpKind::sigmoid: result = unary(*in[0], sigmoidf); break;
        case OpKind::tanh: result = unary(*in[0], [](float v) { return std::tanh(v); }); break;
        case OpKind::exp: result = unary(*in[0], [](float v) { return std::exp(v); }); break;
        case OpKind::log: result = unary(*in[0], [](float v) { return std::log(v); }); break;
        case OpKind::sqrt: result = unary(*in[0], [](float v) { return std::sqrt(v); }); break;
        case OpKind::neg: result = unary(*in[0], [](float v) { return -v; }); result.isInt = in[0]->isInt; break;
        case OpKind::abs: result = unary(*in[0], [](float v) { return std::fabs(v); }); result.isInt = in[0]->isInt; break;
        case OpKind::floor: result = unary(*in[0], [](float v) { return std::floor(v); }); break;
        case OpKind::ceil: result = unary(*in[0], [](float v) { return std::ceil(v); }); break;
        case OpKind::scale: {
          const float s = static_cast<float>(attrNum(nd, "scale", 1)), b = static_cast<float>(attrNum(nd, "bias", 0));
          result = unary(*in[0], [s, b](float v) { return v * s + b; });
          break;
        }
        case OpKind::softmax: result = softmax(ex, *in[0], false); break;
        case OpKind::logSoftmax: result = softmax(ex, *in[0], true); break;
        case OpKind::argmax:
        case OpKind::reduceSum:
        case OpKind::reduceMean:
        case OpKind::reduceMax: result = reduce(ex, *in[0], nd.kind); break;
        case OpKind::topk: topk(ex, *in[0], slots[nd.outputs[0]], slots[nd.outputs[1]]); continue;
        case OpKind::reshape: result = reshape(ex, *in[0]); break;
        case OpKind::transpose: result = transpose(ex, *in[0]); break;
        case OpKind::slice: result = slice(ex, *in[0]); break;
        case OpKind::concat: result = concat(ex, in); break;
        case OpKind::gather: result = gather(ex, *in[0], *in[1]); break;
        case OpKind::sin: result = unary(*in[0], [](float v) { return std::sin(v); }); break;
        case OpKind::cos: result = unary(*in[0], [](float v) { return std::cos(v); }); break;
        case OpKind::cumsum: result = cumulativeSum(ex, *in[0]); break;
        case OpKind::repeatInterleave: result = repeatRows(ex, *in[0], *in[1]); break;
        case OpKind::cast: {
          const bool toInt = attrString(nd, "dataType", "float32") == "int32";
          result = unary(*in[0], [toInt](float v) { return toInt ? std::trunc(v) : v; });
          result.isInt = toInt;
          break;
        }
        case OpKind::conv1d: result = conv1d(ex, *in[0], *in[1], in.size() > 2 ? in[2] : nullptr); break;
        case OpKind::lstmCell: {
          Tensor h, c;
          lstmCell(ex, in, h, c);
          slots[nd.outputs[0]] = std::move(h);
          slots[nd.outputs[1]] = std::move(c);
          continue;
        }
        case OpKind::logMel: {
          Tensor frames;
          logMel(ex, nd, *in[0], in.size() > 1 ? in[1] : nullptr, result, nd.outputs.size() > 1 ? &frames : nullptr);
          if (nd.outputs.size() > 1) slots[nd.outputs[1]] = std::move(frames);
          break;
        }
        case OpKind::readState: result = readState(ex, nd); break;
        case OpKind::writeState: writeState(ex, nd, *in[0]); continue;
      }
      slots[nd.outputs[0]] = std::move(result);
    } catch (const ModelError&) {
      throw;
    } catch (const std::exception& e) {
      ex.fail(e.what());
    }
  }
  std::map<std::string, Tensor> outputs;
  for (const auto& [name, slot] : outputSlots) outputs[name] = slots[slot];
  return outputs;
}

namespace {

bool checkedBytes(const Shape& shape, ArrayDataType t, uint64_t& bytes) {
  uint64_t n = 1;
  for (auto d : shape)
    if (__builtin_mul_overflow(n, static_cast<uint64_t>(d), &n)) return false;
  return !__builtin_mul_overflow(n, static_cast<uint64_t>(elementSize(t)), &bytes);
}

Tensor loadWeight(const format::WeightTensor& w, const uint8_t* p) {
  const auto n = static_cast<size_t>(elementCount(w.shape));
  std::vector<float> v(n);
  // An empty weight reads nothing: its bytes may lie at the very end of
  // the file, or the file may be empty and mapped to nothing at all.
  if (n == 0) return fromValues(w.shape, w.dataType == ArrayDataType::int32, v);
  switch (w.dataType) {
    case ArrayDataType::float32: std::memcpy(v.data(), p, n * 4); break;
    case ArrayDataType::float16:
      for (size_t i = 0; i < n; ++i) {
        uint16_t h;
        std::memcpy(&h, p + 2 * i, 2);
        v[i] = dsp::halfToFloat(h);
      }
      break;
    case ArrayDataType::float64:
      for (size_t i = 0; i < n; ++i) {
        double d;
        std::memcpy(&d, p + 8 * i, 8);
        v[i] = static_cast<float>(d);
      }
      break;
    case ArrayDataType::int32:
      for (size_t i = 0; i < n; ++i) {
        int32_t d;
        std::memcpy(&d, p + 4 * i, 4);
        v[i] = static_cast<float>(d);
      }
      break;
  }
  return fromValues(w.shape, w.dataType == ArrayDataType::int32, v);
}

}  // namespace

std::unique_ptr<LoadedProgram> buildProgram(const format::ModelManifest& m, const std::string& model,
                                            const uint8_t* weightBytes, size_t weightSize) {
  auto fail = [&](const std::string& what) { throw ModelError::invalidModel(model, what); };
  auto prog = std::make_unique<LoadedProgram>();
  prog->modelName = model;
  std::map<std::string, int> slots;
  auto define = [&](const std::string& name, const std::string& by) {
    if (slots.count(name)) fail(by + " defines \"" + name + "\", which is already defined");
    const int s = static_cast<int>(slots.size());
    slots[name] = s;
    return s;
  };
  for (const auto& f : m.description.inputs) {
    if (f.type == FeatureType::string) fail("the input \"" + f.name + "\" is a string; the interpreter takes numbers only");
    prog->inputSlots[f.name] = define(f.name, "the input \"" + f.name + "\"");
  }
  for (const auto& w : m.weights) {
    uint64_t bytes = 0;
    if (!checkedBytes(w.shape, w.dataType, bytes)) fail("the weight \"" + w.name + "\" is too large");
    uint64_t end = 0;
    if (__builtin_add_overflow(w.offset, bytes, &end) || end > weightSize)
      fail("the weight \"" + w.name + "\" " + describeShape(w.shape) + " " + name(w.dataType) + " needs bytes " +
           std::to_string(w.offset) + "..." + std::to_string(w.offset + bytes) + " but the weights file has " +
           std::to_string(weightSize) + " bytes");
    const int s = define(w.name, "the weight \"" + w.name + "\"");
    prog->constants.emplace_back(s, loadWeight(w, bytes == 0 ? nullptr : weightBytes + w.offset));
  }
  std::set<std::string> stateNames;
  for (const auto& s : m.description.states) stateNames.insert(s.name);
  for (size_t i = 0; i < m.program.size(); ++i) {
    const auto& op = m.program[i];
    const std::string where = "operation " + std::to_string(i) + " (" + op.op + ")";
    const OpInfo* info = findOp(op.op);
    if (!info) fail(where + " is not a known operation");
    const int ni = static_cast<int>(op.inputs.size()), no = static_cast<int>(op.outputs.size());
    if (ni < info->minInputs || (info->maxInputs >= 0 && ni > info->maxInputs))
      fail(where + " takes " + std::to_string(info->minInputs) +
           (info->maxInputs == info->minInputs ? "" : info->maxInputs < 0 ? " or more" : " to " + std::to_string(info->maxInputs)) +
           " inputs, not " + std::to_string(ni));
    if (no < info->minOutputs || no > info->maxOutputs)
      fail(where + " gives " + std::to_string(info->minOutputs) +
           (info->maxOutputs == info->minOutputs ? "" : " to " + std::to_string(info->maxOutputs)) + " outputs, not " +
           std::to_string(no));
    for (const auto& [key, value] : op.attributes) {
      const AttrSpec* spec = nullptr;
      for (const auto& a : info->attrs)
        if (key == a.name) spec = &a;
      if (!spec) fail(where + " has the unknown attribute \"" + key + "\"");
      if (!attrMatches(value, spec->type)) fail(where + " attribute \"" + key + "\" must be " + attrTypeName(spec->type));
    }
    for (const auto& a : info->attrs)
      if (a.required && !op.attributes.count(a.name)) fail(where + " needs the attribute \"" + a.name + "\"");
    Node nd;
    nd.kind = info->kind;
    nd.index = i;
    nd.op = op.op;
    nd.attributes = op.attributes;
    for (const auto& name : op.inputs) {
      auto it = slots.find(name);
      if (it == slots.end()) fail(where + " reads \"" + name + "\", which is not defined before it");
      nd.inputs.push_back(it->second);
    }
    for (const auto& name : op.outputs) nd.outputs.push_back(define(name, where));
    if (nd.kind == OpKind::readState || nd.kind == OpKind::writeState) {
      nd.stateName = attrString(nd, "state", "");
      if (!stateNames.count(nd.stateName)) fail(where + " uses the undeclared state \"" + nd.stateName + "\"");
    }
    if (nd.kind == OpKind::constant) {
      const auto shape = *attrInts(nd, "shape");
      for (auto d : shape)
        if (d < 0) fail(where + " has a negative extent");
      if (!checkedElementCount(shape)) fail(where + " has too many elements to count");
      const auto dt = attrString(nd, "dataType", "float32");
      if (dt != "float32" && dt != "int32") fail(where + " dataType must be \"float32\" or \"int32\"");
      if (static_cast<int64_t>(attrNums(nd, "values").size()) != elementCount(shape))
        fail(where + " has " + std::to_string(attrNums(nd, "values").size()) + " values for the shape " + describeShape(shape));
    }
    if (nd.kind == OpKind::cast) {
      const auto dt = attrString(nd, "dataType", "");
      if (dt != "float32" && dt != "int32") fail(where + " dataType must be \"float32\" or \"int32\"");
    }
    if (nd.kind == OpKind::logMel) nd.prepared = makeMelSetup(nd, model);
    prog->nodes.push_back(std::move(nd));
  }
  for (const auto& f : m.description.outputs) {
    auto it = slots.find(f.name);
    if (it == slots.end()) fail("the output \"" + f.name + "\" is not produced by the program");
    prog->outputSlots[f.name] = it->second;
  }
  prog->slotCount = slots.size();
  return prog;
}

}  // namespace platform::ml::detail
