// Sorting and selection: argsort, non_zero, non_maximum_suppression, and
// classify (the most probable class and the probabilities by class).

#include "Platform/ML/MilOps.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>
#include <string_view>

namespace platform::ml::mil {

namespace {
namespace searchops {

constexpr int64_t kMaxBoxes = int64_t{1} << 24;

// Indices that sort x along an axis; ties keep their order (a stable sort),
// descending unless `ascending`.
void argsort(OpContext& c) {
  const Tensor& x = c.tensor("x");
  if (x.rank() == 0) c.fail("x must have at least one dimension");
  const int64_t axis = c.axis(c.integer("axis", -1), x.rank());
  const bool ascending = c.flag("ascending", false);
  int64_t outer = 1, inner = 1;
  for (int64_t d = 0; d < axis; ++d) outer *= x.shape[d];
  for (int64_t d = axis + 1; d < x.rank(); ++d) inner *= x.shape[d];
  const int64_t n = x.shape[axis];
  c.checkShape(0, x.shape);
  int32_t* w;
  Tensor out = Tensor::makeUninitialised(DType::int32, x.shape, reinterpret_cast<void**>(&w));
  std::vector<double> keys(static_cast<size_t>(n));
  std::vector<int32_t> order(static_cast<size_t>(n));
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t i = 0; i < inner; ++i) {
      const int64_t base = o * n * inner + i;
      for (int64_t k = 0; k < n; ++k) keys[static_cast<size_t>(k)] = x.at(base + k * inner);
      std::iota(order.begin(), order.end(), 0);
      // NaN sorts after every number either way.
      if (ascending)
        std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
          return keys[a] < keys[b] || (!std::isnan(keys[a]) && std::isnan(keys[b]));
        });
      else
        std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
          return keys[a] > keys[b] || (!std::isnan(keys[a]) && std::isnan(keys[b]));
        });
      for (int64_t k = 0; k < n; ++k) w[base + k * inner] = order[static_cast<size_t>(k)];
    }
  c.set(0, std::move(out));
}

// The coordinates [N, rank] of the non-zero elements, row-major.
void nonZero(OpContext& c) {
  const Tensor& x = c.tensor("x");
  const int64_t r = x.rank();
  std::vector<int64_t> hits;
  for (int64_t i = 0; i < x.count(); ++i)
    if (x.at(i) != 0) hits.push_back(i);
  const Shape shape{static_cast<int64_t>(hits.size()), r};
  c.checkShape(0, shape);
  int32_t* w;
  Tensor out = Tensor::makeUninitialised(DType::int32, shape, reinterpret_cast<void**>(&w));
  const auto st = contiguousStrides(x.shape);
  for (size_t k = 0; k < hits.size(); ++k)
    for (int64_t d = 0; d < r; ++d) w[static_cast<int64_t>(k) * r + d] = static_cast<int32_t>(hits[k] / st[d] % x.shape[d]);
  c.set(0, std::move(out));
}

// Boxes are (centre x, centre y, width, height). iOS15 programs give
// boxes [n, B, 4] and scores [n, B, K] with a score threshold and four
// results (boxes, scores, indices, counts); later ones give [n, 4, B] and
// [n, K, B], no threshold and three results in that layout.
void nonMaximumSuppression(OpContext& c) {
  const Tensor& boxes = c.tensor("boxes");
  const Tensor& scores = c.tensor("scores");
  const bool early = c.has("score_threshold");
  if (boxes.rank() != 3 || scores.rank() != 3) c.fail("boxes and scores must have three dimensions");
  const int64_t n = boxes.shape[0];
  const int64_t nb = early ? boxes.shape[1] : boxes.shape[2];
  const int64_t nk = early ? scores.shape[2] : scores.shape[1];
  if ((early ? boxes.shape[2] : boxes.shape[1]) != 4) c.fail("each box must have four coordinates");
  if (scores.shape[0] != n || (early ? scores.shape[1] : scores.shape[2]) != nb) c.fail("scores do not fit the boxes");
  const double iou = c.number("iou_threshold");
  const double threshold = early ? c.number("score_threshold") : -INFINITY;
  const int64_t maxBoxes = c.integer("max_boxes");
  if (maxBoxes < 0) c.fail("max_boxes must not be negative");
  // Boxes past those kept are padding: more than this is no detector's.
  if (maxBoxes > kMaxBoxes) c.fail("max_boxes " + std::to_string(maxBoxes) + " is more than " + std::to_string(kMaxBoxes));
  const bool perClass = c.flag("per_class_suppression", false);
  const Shape boxShape = early ? Shape{n, maxBoxes, 4} : Shape{n, 4, maxBoxes};
  const Shape scoreShape = early ? Shape{n, maxBoxes, nk} : Shape{n, nk, maxBoxes};
  if (!checkedElementCount(boxShape) || !checkedElementCount(scoreShape)) c.fail("max_boxes is too large");
  c.checkShape(0, boxShape);
  c.checkShape(1, scoreShape);
  c.checkShape(2, {n, maxBoxes});
  if (early) c.checkShape(3, {n});
  const auto b = boxes.floats();
  const auto s = scores.floats();
  const auto box = [&](int64_t i, int64_t j, int64_t q) {
    return early ? b[static_cast<size_t>((i * nb + j) * 4 + q)] : b[static_cast<size_t>((i * 4 + q) * nb + j)];
  };
  const auto score = [&](int64_t i, int64_t j, int64_t k) {
    return early ? s[static_cast<size_t>((i * nb + j) * nk + k)] : s[static_cast<size_t>((i * nk + k) * nb + j)];
  };
  float *bo, *so;
  int32_t *io, *co = nullptr;
  Tensor outBoxes = Tensor::make(DType::fp32, boxShape, reinterpret_cast<void**>(&bo));
  Tensor outScores = Tensor::make(DType::fp32, scoreShape, reinterpret_cast<void**>(&so));
  Tensor outIndices = Tensor::makeUninitialised(DType::int32, {n, maxBoxes}, reinterpret_cast<void**>(&io));
  Tensor outCount;
  if (early) outCount = Tensor::make(DType::int32, {n}, reinterpret_cast<void**>(&co));
  std::fill(io, io + n * maxBoxes, -1);
  std::vector<float> best(static_cast<size_t>(nb));
  std::vector<int64_t> cls(static_cast<size_t>(nb)), order, kept;
  for (int64_t i = 0; i < n; ++i) {
    order.clear();
    kept.clear();
    for (int64_t j = 0; j < nb; ++j) {
      best[j] = -INFINITY;
      cls[j] = 0;
      for (int64_t k = 0; k < nk; ++k)
        if (score(i, j, k) > best[j]) {
          best[j] = score(i, j, k);
          cls[j] = k;
        }
      if (best[j] >= threshold) order.push_back(j);
    }
    std::stable_sort(order.begin(), order.end(), [&](int64_t x, int64_t y) { return best[x] > best[y]; });
    const auto overlap = [&](int64_t x, int64_t y) {
      const double ax0 = box(i, x, 0) - box(i, x, 2) / 2, ax1 = box(i, x, 0) + box(i, x, 2) / 2;
      const double ay0 = box(i, x, 1) - box(i, x, 3) / 2, ay1 = box(i, x, 1) + box(i, x, 3) / 2;
      const double bx0 = box(i, y, 0) - box(i, y, 2) / 2, bx1 = box(i, y, 0) + box(i, y, 2) / 2;
      const double by0 = box(i, y, 1) - box(i, y, 3) / 2, by1 = box(i, y, 1) + box(i, y, 3) / 2;
      const double inter = std::max(0.0, std::min(ax1, bx1) - std::max(ax0, bx0)) * std::max(0.0, std::min(ay1, by1) - std::max(ay0, by0));
      const double uni = (ax1 - ax0) * (ay1 - ay0) + (bx1 - bx0) * (by1 - by0) - inter;
      return uni > 0 ? inter / uni : 0.0;
    };
    for (int64_t j : order) {
      if (static_cast<int64_t>(kept.size()) >= maxBoxes) break;
      bool keep = true;
      for (int64_t q : kept)
        if ((!perClass || cls[q] == cls[j]) && overlap(q, j) > iou) {
          keep = false;
          break;
        }
      if (keep) kept.push_back(j);
    }
    // With nothing above the threshold the best box is still given.
    if (kept.empty() && nb > 0 && maxBoxes > 0) {
      int64_t top = 0;
      for (int64_t j = 1; j < nb; ++j)
        if (best[j] > best[top]) top = j;
      kept.push_back(top);
    }
    for (size_t m = 0; m < kept.size(); ++m) {
      const int64_t j = kept[m], p = static_cast<int64_t>(m);
      io[i * maxBoxes + p] = static_cast<int32_t>(j);
      for (int64_t q = 0; q < 4; ++q) (early ? bo[(i * maxBoxes + p) * 4 + q] : bo[(i * 4 + q) * maxBoxes + p]) = box(i, j, q);
      for (int64_t k = 0; k < nk; ++k)
        (early ? so[(i * maxBoxes + p) * nk + k] : so[(i * nk + k) * maxBoxes + p]) = score(i, j, k);
    }
    if (co) co[i] = static_cast<int32_t>(kept.size());
  }
  c.set(0, std::move(outBoxes));
  c.set(1, std::move(outScores));
  c.set(2, std::move(outIndices));
  if (early) c.set(3, std::move(outCount));
}

// The length of the well-formed UTF-8 sequence at `at`, or 0 (a stray or
// missing continuation byte, an overlong form, a surrogate, beyond U+10FFFF).
size_t utf8SequenceAt(std::string_view s, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b = byte(at);
  if (b < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - at < n) return 0;
  if (byte(at + 1) < lo || byte(at + 1) > hi) return 0;
  for (size_t i = 2; i < n; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  return n;
}

bool isUtf8(std::string_view s) {
  for (size_t at = 0; at < s.size();) {
    const size_t n = utf8SequenceAt(s, at);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

// `s` for a message: its well-formed characters as they are, every other
// byte (and control characters) as \xHH.
std::string shown(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t at = 0; at < s.size();) {
    const size_t n = utf8SequenceAt(s, at);
    const auto b = static_cast<unsigned char>(s[at]);
    if (n == 0 || b < 0x20 || b == 0x7F) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      ++at;
    } else {
      out.append(s, at, n);
      at += n;
    }
  }
  return out;
}

// classify's labels: a constant list of strings or of integers, written
// as a tuple (`("a", "b")`, `(int64(1), int64(2))`), a list literal
// (`list<string, 2>(["a", "b"])`) or an integer tensor of rank 1.
struct Classes {
  bool integer = false;
  std::vector<std::string> names;
  std::vector<int64_t> ids;
  size_t size() const { return integer ? ids.size() : names.size(); }
};

Classes classes(const OpContext& c) {
  const Arg* a = c.find("classes");
  if (!a || a->kind != Arg::Kind::constant) c.fail("classes must be a constant list of strings or integers");
  const Value& v = a->constant;
  Classes out;
  if (v.kind == Value::Kind::tensor) {
    if (!isInteger(v.tensor.dtype) || v.tensor.rank() != 1)
      c.fail("classes must be a list of strings or integers, not " + std::string(dtypeName(v.tensor.dtype)) +
             " values of shape " + describeShape(v.tensor.shape));
    out.integer = true;
    out.ids = v.tensor.ints();
  } else if (v.kind == Value::Kind::list && !v.list) {
    for (const Value& item : v.items) {
      if (item.kind == Value::Kind::string) {
        out.names.push_back(item.text);
      } else if (item.kind == Value::Kind::tensor && isInteger(item.tensor.dtype) && item.tensor.rank() == 0) {
        out.ids.push_back(item.tensor.intAt(0));
      } else {
        c.fail("classes must be a list of strings or integers");
      }
    }
    if (!out.names.empty() && !out.ids.empty()) c.fail("classes mixes strings and integers");
    out.integer = !out.ids.empty();
  } else {
    c.fail("classes must be a list of strings or integers");
  }
  if (out.size() == 0) c.fail("classes is empty");
  // The probabilities are given by class: a class twice would lose one.
  if (out.integer) {
    std::set<int64_t> seen;
    for (auto id : out.ids)
      if (!seen.insert(id).second) c.fail("the class " + std::to_string(id) + " is given twice");
  } else {
    // A label is text: the prediction hands it on as a string, and its
    // readers (JSON, the callers' own strings) take only UTF-8.
    std::set<std::string> seen;
    for (const auto& n : out.names) {
      if (!isUtf8(n)) c.fail("the class \"" + shown(n) + "\" is not UTF-8 text");
      if (!seen.insert(n).second) c.fail("the class \"" + shown(n) + "\" is given twice");
    }
  }
  return out;
}

// The declared results: the label (a string, or an int64 scalar for
// integer classes) and a dictionary from the label type to a float type.
Classes checkedClassify(const OpContext& c) {
  Classes k = classes(c);
  if (c.outputs.size() != 2)
    c.fail("classify gives 2 results (the class and the probabilities by class), not " + std::to_string(c.outputs.size()));
  const TypeSpec& label = c.outType(0);
  const TypeSpec& probs = c.outType(1);
  const auto isInt64Scalar = [](const TypeSpec& t) {
    return t.kind == TypeSpec::Kind::tensor && t.dtype == DType::int64 && t.dims.empty();
  };
  if (k.integer ? !isInt64Scalar(label) : label.kind != TypeSpec::Kind::string)
    c.fail(std::string("the class must be declared ") + (k.integer ? "int64" : "string") + ", not " + label.describe());
  const bool keysFit = probs.kind == TypeSpec::Kind::dict && probs.params.size() == 2 &&
                       (k.integer ? isInt64Scalar(probs.params[0]) : probs.params[0].kind == TypeSpec::Kind::string);
  const bool valuesFit = keysFit && probs.params[1].kind == TypeSpec::Kind::tensor && isFloat(probs.params[1].dtype) &&
                         probs.params[1].dims.empty();
  if (!valuesFit)
    c.fail(std::string("the probabilities must be declared dict<") + (k.integer ? "int64" : "string") + ", fp64>, not " +
           probs.describe());
  return k;
}

// The class of the highest probability (the first of equal ones; NaN
// counts as highest, as in NumPy's argmax) and every probability by class,
// widened to double.
void classify(OpContext& c) {
  const Classes k = checkedClassify(c);
  const Tensor& p = c.tensor("probabilities");
  if (!isFloat(p.dtype)) c.fail("probabilities must be floating point, not " + std::string(dtypeName(p.dtype)));
  if (static_cast<size_t>(p.count()) != k.size())
    c.fail("probabilities of shape " + describeShape(p.shape) + " hold " + std::to_string(p.count()) + " values for " +
           std::to_string(k.size()) + " classes");
  auto dict = std::make_shared<Dictionary>();
  dict->integerKeys = k.integer;
  dict->values.resize(k.size());
  size_t best = 0;
  for (size_t i = 0; i < k.size(); ++i) {
    const double v = p.at(static_cast<int64_t>(i));
    dict->values[i] = v;
    const double b = dict->values[best];
    if (!std::isnan(b) && (std::isnan(v) || v > b)) best = i;
  }
  if (k.integer) {
    dict->intKeys = k.ids;
    c.set(0, Tensor::scalarInt(DType::int64, k.ids[best]));
  } else {
    dict->stringKeys = k.names;
    c.setValue(0, Value::ofString(k.names[best]));
  }
  c.setValue(1, Value::ofDictionary(std::move(dict)));
}

}  // namespace searchops
}  // namespace

void checkClassify(const OpContext& c) { searchops::checkedClassify(c); }

void addSearchOps(OpTable& t) {
  t["classify"] = {searchops::classify, {"probabilities", "classes"}};
  t["argsort"] = {searchops::argsort, {"x"}};
  t["non_zero"] = {searchops::nonZero, {"x"}};
  t["non_maximum_suppression"] = {searchops::nonMaximumSuppression, {"boxes", "scores", "iou_threshold", "max_boxes"}};
}

}  // namespace platform::ml::mil
