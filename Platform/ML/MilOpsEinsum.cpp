// einsum of two operands as matrix products: labels in both operands and
// the result are batch dimensions (one side may be 1), labels in both
// operands only are summed by the product, labels of one operand only are
// the rows or columns of the product (or summed first when the result
// lacks them). Where the operands' and the result's layouts already are
// matrices with one stride per group of labels (the format's
// "nchw,nwhu->nchu" is), the product reads and writes them in place;
// otherwise an operand is first copied into that order.

#include "Platform/ML/MilOps.hpp"

#include <algorithm>
#include <cstring>

namespace platform::ml::mil {

namespace {
namespace einsumops {

struct Operand {
  std::string labels;
  Shape shape;
  std::vector<float> own;  ///< the elements when copied or reduced
  const float* data = nullptr;
  std::vector<int64_t> strides;

  int64_t find(char l) const {
    const auto p = labels.find(l);
    return p == std::string::npos ? -1 : static_cast<int64_t>(p);
  }
  int64_t size(char l) const {
    const int64_t p = find(l);
    return p < 0 ? 1 : shape[static_cast<size_t>(p)];
  }
  int64_t stride(char l) const {
    const int64_t p = find(l);
    return p < 0 ? 0 : strides[static_cast<size_t>(p)];
  }
};

// Sums an operand over a label it alone has and the result lacks.
void sumOut(Operand& o, char label) {
  const int64_t axis = o.find(label);
  int64_t outer = 1, inner = 1;
  for (int64_t d = 0; d < axis; ++d) outer *= o.shape[d];
  for (size_t d = static_cast<size_t>(axis) + 1; d < o.shape.size(); ++d) inner *= o.shape[d];
  const int64_t n = o.shape[axis];
  std::vector<float> r(static_cast<size_t>(outer * inner), 0.0f);
  for (int64_t a = 0; a < outer; ++a)
    for (int64_t k = 0; k < n; ++k)
      for (int64_t i = 0; i < inner; ++i) r[a * inner + i] += o.data[(a * n + k) * inner + i];
  o.own = std::move(r);
  o.data = o.own.data();
  o.labels.erase(static_cast<size_t>(axis), 1);
  o.shape.erase(o.shape.begin() + axis);
  o.strides = contiguousStrides(o.shape);
}

// Copies an operand into the order of `labels` (every label of it once).
void reorder(Operand& o, const std::string& labels) {
  Shape shape;
  std::vector<int64_t> from;
  for (char l : labels) {
    shape.push_back(o.size(l));
    from.push_back(o.stride(l));
  }
  std::vector<float> r(static_cast<size_t>(elementCount(shape)));
  const auto st = contiguousStrides(shape);
  for (int64_t i = 0; i < static_cast<int64_t>(r.size()); ++i) {
    int64_t off = 0;
    for (size_t d = 0; d < shape.size(); ++d) off += i / st[d] % shape[d] * from[d];
    r[static_cast<size_t>(i)] = o.data[off];
  }
  o.own = std::move(r);
  o.data = o.own.data();
  o.labels = labels;
  o.shape = shape;
  o.strides = st;
}

// The single stride of a group of labels read as one dimension, when their
// layout allows it (each label's stride is the next one's times its size).
bool groupStride(const Operand& o, const std::string& group, int64_t& size, int64_t& stride) {
  size = 1;
  stride = 1;
  bool first = true;
  for (size_t i = group.size(); i-- > 0;) {
    const int64_t n = o.size(group[i]);
    if (n == 1) continue;
    if (first) stride = o.stride(group[i]);
    else if (o.stride(group[i]) != stride * size) return false;
    first = false;
    size *= n;
  }
  return true;
}

// A matrix of `rows` x `cols` groups as BLAS reads it: row-major with
// leading dimension `ld`, or its transpose.
struct MatrixView {
  int64_t rows = 1, cols = 1, ld = 1;
  bool transposed = false;
};

bool matrixView(const Operand& o, const std::string& rowLabels, const std::string& colLabels, MatrixView& v) {
  int64_t rs, cs;
  if (!groupStride(o, rowLabels, v.rows, rs) || !groupStride(o, colLabels, v.cols, cs)) return false;
  if (v.cols == 1) cs = 1;
  if (v.rows == 1) rs = std::max<int64_t>(v.cols, 1);
  if (cs == 1 && rs >= std::max<int64_t>(v.cols, 1)) {
    v.transposed = false;
    v.ld = rs;
    return true;
  }
  if (v.cols == 1 || rs != 1) return false;
  if (cs < std::max<int64_t>(v.rows, 1)) return false;
  v.transposed = true;
  v.ld = cs;
  return true;
}

void einsum(OpContext& c) {
  const auto ts = c.tensors("values");
  if (ts.size() != 2) c.fail("einsum takes two operands, not " + std::to_string(ts.size()));
  std::string eq;
  for (char ch : c.string("equation", "")) if (ch != ' ') eq += ch;
  const auto arrow = eq.find("->");
  const auto comma = eq.find(',');
  if (arrow == std::string::npos || comma == std::string::npos || comma > arrow || eq.find(',', comma + 1) < arrow)
    c.fail("the equation \"" + eq + "\" is not of the form \"ab,bc->ac\"");
  Operand ops[2];
  ops[0].labels = eq.substr(0, comma);
  ops[1].labels = eq.substr(comma + 1, arrow - comma - 1);
  const std::string out = eq.substr(arrow + 2);
  std::vector<float> scratch[2];
  for (int i = 0; i < 2; ++i) {
    Operand& o = ops[i];
    for (char l : o.labels)
      if (!std::isalpha(static_cast<unsigned char>(l))) c.fail("the equation \"" + eq + "\" has a label that is not a letter");
    for (size_t a = 0; a < o.labels.size(); ++a)
      if (o.labels.find(o.labels[a], a + 1) != std::string::npos) c.fail("a label repeated within one operand is not supported");
    if (static_cast<int64_t>(o.labels.size()) != ts[static_cast<size_t>(i)].rank())
      c.fail("operand " + std::to_string(i) + " has rank " + std::to_string(ts[static_cast<size_t>(i)].rank()) + " for the labels \"" +
             o.labels + "\"");
    o.shape = ts[static_cast<size_t>(i)].shape;
    o.data = ts[static_cast<size_t>(i)].f32(scratch[i]);
    o.strides = contiguousStrides(o.shape);
  }
  for (size_t a = 0; a < out.size(); ++a) {
    if (out.find(out[a], a + 1) != std::string::npos) c.fail("a label repeated in the result");
    if (ops[0].find(out[a]) < 0 && ops[1].find(out[a]) < 0) c.fail("the result's label '" + std::string(1, out[a]) + "' is in no operand");
  }
  // Labels of one operand that the result lacks are summed first.
  for (int i = 0; i < 2; ++i)
    for (size_t a = ops[i].labels.size(); a-- > 0;) {
      const char l = ops[i].labels[a];
      if (out.find(l) == std::string::npos && ops[1 - i].find(l) < 0) sumOut(ops[i], l);
    }
  std::string batch, rows, cols, inner;
  Shape outShape;
  for (char l : out) {
    const bool in0 = ops[0].find(l) >= 0, in1 = ops[1].find(l) >= 0;
    const int64_t n0 = ops[0].size(l), n1 = ops[1].size(l);
    if (in0 && in1) {
      if (n0 != n1 && n0 != 1 && n1 != 1) c.fail("the extents of '" + std::string(1, l) + "' differ");
      batch += l;
    } else if (in0) {
      rows += l;
    } else {
      cols += l;
    }
    outShape.push_back(std::max(n0, n1));
  }
  for (char l : ops[0].labels)
    if (out.find(l) == std::string::npos) {
      if (ops[0].size(l) != ops[1].size(l)) c.fail("the extents of the summed label '" + std::string(1, l) + "' differ");
      inner += l;
    }
  c.checkShape(0, outShape);
  float* w;
  Tensor result = c.allocF32Uninitialised(0, outShape, &w);
  // Operands whose layout is no matrix per batch element are copied into
  // [batch, rows, inner] and [batch, inner, cols].
  MatrixView va, vb;
  if (!matrixView(ops[0], rows, inner, va)) {
    reorder(ops[0], batch + rows + inner);
    matrixView(ops[0], rows, inner, va);
  }
  if (!matrixView(ops[1], inner, cols, vb)) {
    reorder(ops[1], batch + inner + cols);
    matrixView(ops[1], inner, cols, vb);
  }
  Operand res;
  res.labels = out;
  res.shape = outShape;
  res.strides = contiguousStrides(outShape);
  MatrixView vc;
  const bool direct = matrixView(res, rows, cols, vc) && !vc.transposed;
  std::vector<float> tmp;
  Shape batchShape;
  for (char l : batch) batchShape.push_back(res.size(l));
  const int64_t nb = elementCount(batchShape), m = va.rows, n = vb.cols, k = va.cols;
  if (!direct) tmp.resize(static_cast<size_t>(nb * m * n));
  const auto bst = contiguousStrides(batchShape);
  const auto one = [&](int64_t b) {
    int64_t oa = 0, ob = 0, oc = 0;
    for (size_t d = 0; d < batch.size(); ++d) {
      const int64_t p = b / bst[d] % batchShape[d];
      if (ops[0].size(batch[d]) > 1) oa += p * ops[0].stride(batch[d]);
      if (ops[1].size(batch[d]) > 1) ob += p * ops[1].stride(batch[d]);
      oc += p * res.stride(batch[d]);
    }
    float* dst = direct ? w + oc : tmp.data() + b * m * n;
    matrixProduct(va.transposed, vb.transposed, m, n, k, ops[0].data + oa, va.ld, ops[1].data + ob, vb.ld, dst,
                  direct ? vc.ld : n);
  };
  if (nb == 1) {
    one(0);
  } else {
    parallelRanges(nb, 1, [&](int64_t b0, int64_t b1) {
      for (int64_t b = b0; b < b1; ++b) one(b);
    });
  }
  if (!direct) {
    // [batch, rows, cols] into the result's order.
    Operand t;
    t.labels = batch + rows + cols;
    for (char l : t.labels) t.shape.push_back(res.size(l));
    t.strides = contiguousStrides(t.shape);
    t.data = tmp.data();
    reorder(t, out);
    std::memcpy(w, t.data, t.own.size() * sizeof(float));
  }
  c.set(0, std::move(result));
}

}  // namespace einsumops
}  // namespace

void addEinsumOps(OpTable& t) { t["einsum"] = {einsumops::einsum, {"values", "equation"}}; }

}  // namespace platform::ml::mil
