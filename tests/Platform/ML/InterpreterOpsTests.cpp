// Each operation of the interpreter checked against values worked out by
// hand or by a naive reference.
#include "Platform/Core/Environment.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelError.hpp"
#include "tools/FixtureModels/RuntimeFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace platform::ml;
namespace fs = std::filesystem;
using fixtures::Attributes;

namespace {

// One named model input, or a weight when passed as weights, with its shape and values in
// row-major order.
struct In {
  std::string name;
  Shape shape;
  std::vector<float> values;
  // Values are still written as floats; when set, the input is declared int32 and its array is
  // made int32 before they are assigned.
  bool isInt = false;
};

// One output as read back: its shape and its values converted to floats, so int32 outputs such as
// indices compare as floats.
struct Out {
  Shape shape;
  std::vector<float> values;
};

// Builds a one-operation model (plus optional weights), runs it and returns
// its first output.
std::vector<Out> runOp(const std::string& op, const std::vector<In>& inputs, Attributes attrs,
                       std::vector<std::pair<std::string, ArrayDataType>> outputs = {{"y", ArrayDataType::float32}},
                       const std::vector<In>& weights = {}) {
  // Returns every output listed in `outputs`, in that order. The model's single operation takes
  // the inputs first and then the weights, each in the order given.
  fixtures::ModelBuilder b("Op_" + op);
  std::vector<std::string> names;
  std::map<std::string, MultiArray> feed;
  for (const auto& in : inputs) {
    const auto type = in.isInt ? ArrayDataType::int32 : ArrayDataType::float32;
    b.input(in.name, type, in.shape);
    MultiArray a(in.shape, type);
    a.assign(in.values);
    // The same values fed at prediction time under the input's name.
    feed[in.name] = a;
    names.push_back(in.name);
  }
  for (const auto& w : weights) {
    b.weight(w.name, w.shape, w.values);
    names.push_back(w.name);
  }
  std::vector<std::string> outNames;
  for (const auto& [n, t] : outputs) {
    outNames.push_back(n);
    // Outputs are declared with an empty shape; the tests read each output's actual shape from the
    // result.
    b.output(n, t, {});
  }
  b.op(op, names, outNames, attrs);
  // A fresh directory per call, so the many models built by one test never share a folder.
  const fs::path dir = platform::paths::temporaryDirectory() / ("ops-" + platform::uuidString());
  auto model = Model::load(b.writeCompiled(dir));
  const auto result = model->prediction(DictionaryFeatureProvider::fromArrays(feed));
  std::vector<Out> outs;
  for (const auto& n : outNames) {
    const auto a = result.multiArray(n);
    // Each result is read by name, so outs[i] matches outputs[i] whatever order the model produces
    // them in.
    outs.push_back({a->shape(), a->toFloats()});
  }
  return outs;
}

// Element-wise comparison within tol, 1e-5 by default; a size mismatch stops the check before any
// element is compared.
void expectNear(const std::vector<float>& got, const std::vector<float>& want, float tol = 1e-5f) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "element " << i;
}

}  // namespace

TEST(InterpreterOpsTest, ShapeAndValueOperations) {
  struct Case {
    std::string label, op;
    std::vector<In> inputs;
    Attributes attrs;
    Shape shape;
    std::vector<float> values;
  };
  // m23 is the 2×3 matrix [[1,2,3],[4,5,6]], reused as a 1×2×3, 2×1×3 or flat 6-element input.
  const std::vector<float> m23 = {1, 2, 3, 4, 5, 6};
  // Worked: "sub from a column" gives 10-1,10-2,10-3 and 20-4,20-5,20-6. Integer div floors -7/2 =
  // -3.5 to -4, not -3. "slice negative step" maps begin -5 to index 1 and end -1 to index 5, step
  // 2 picks indices 1 and 3, giving 2 and 4. argmax takes the first of tied maxima: [1,7,7] gives
  // 1. scale is 2x - 1, and the cast truncates toward zero.
  const Case cases[] = {
      {"add broadcast", "add", {{"a", {2, 3}, m23}, {"b", {3}, {10, 20, 30}}}, {}, {2, 3}, {11, 22, 33, 14, 25, 36}},
      {"sub column", "sub", {{"a", {2, 3}, m23}, {"b", {2, 1}, {1, 4}}}, {}, {2, 3}, {0, 1, 2, 0, 1, 2}},
      {"sub from a column", "sub", {{"a", {2, 1}, {10, 20}}, {"b", {2, 3}, m23}}, {}, {2, 3}, {9, 8, 7, 16, 15, 14}},
      {"sub a row from a column", "sub", {{"a", {3, 1}, {10, 20, 30}}, {"b", {1, 2}, {1, 2}}}, {}, {3, 2},
       {9, 8, 19, 18, 29, 28}},
      {"sub from one element", "sub", {{"a", {1}, {10}}, {"b", {3}, {1, 2, 3}}}, {}, {3}, {9, 8, 7}},
      {"add across the middle", "add", {{"a", {2, 1, 3}, m23}, {"b", {1, 2, 1}, {10, 20}}}, {}, {2, 2, 3},
       {11, 12, 13, 21, 22, 23, 14, 15, 16, 24, 25, 26}},
      {"add a column to each row of blocks", "add", {{"a", {2, 1, 3}, m23}, {"b", {2, 2, 1}, {10, 20, 30, 40}}}, {}, {2, 2, 3},
       {11, 12, 13, 21, 22, 23, 34, 35, 36, 44, 45, 46}},
      {"mul scalar", "mul", {{"a", {2, 3}, m23}, {"b", {1}, {2}}}, {}, {2, 3}, {2, 4, 6, 8, 10, 12}},
      {"maximum", "maximum", {{"a", {3}, {1, 5, 3}}, {"b", {3}, {4, 2, 3}}}, {}, {3}, {4, 5, 3}},
      {"integer div floors", "div", {{"a", {2}, {7, -7}, true}, {"b", {1}, {2}, true}}, {}, {2}, {3, -4}},
      {"transpose", "transpose", {{"x", {2, 3}, m23}}, {}, {3, 2}, {1, 4, 2, 5, 3, 6}},
      {"transpose perm", "transpose", {{"x", {1, 2, 3}, m23}}, {{"perm", std::vector<int64_t>{0, 2, 1}}}, {1, 3, 2},
       {1, 4, 2, 5, 3, 6}},
      {"reshape -1", "reshape", {{"x", {2, 3}, m23}}, {{"shape", std::vector<int64_t>{3, -1}}}, {3, 2}, m23},
      {"slice", "slice", {{"x", {2, 3}, m23}}, {{"axis", int64_t{1}}, {"begin", int64_t{1}}}, {2, 2}, {2, 3, 5, 6}},
      {"slice negative step", "slice", {{"x", {6}, m23}},
       {{"axis", int64_t{0}}, {"begin", int64_t{-5}}, {"end", int64_t{-1}}, {"step", int64_t{2}}}, {2}, {2, 4}},
      {"slice step past the end", "slice", {{"x", {6}, m23}}, {{"axis", int64_t{0}}, {"step", INT64_MAX}}, {1}, {1}},
      {"concat", "concat", {{"a", {2, 1}, {1, 2}}, {"b", {2, 2}, {3, 4, 5, 6}}}, {{"axis", int64_t{1}}}, {2, 3},
       {1, 3, 4, 2, 5, 6}},
      {"gather rows", "gather", {{"d", {3, 2}, m23}, {"i", {2}, {2, 0}, true}}, {{"axis", int64_t{0}}}, {2, 2},
       {5, 6, 1, 2}},
      {"gather negative", "gather", {{"d", {2, 3}, m23}, {"i", {1}, {-1}, true}}, {{"axis", int64_t{1}}}, {2, 1}, {3, 6}},
      {"argmax ties", "argmax", {{"x", {2, 3}, {1, 7, 7, 9, 2, 9}}}, {}, {2}, {1, 0}},
      {"argmax keep", "argmax", {{"x", {2, 3}, {1, 7, 7, 9, 2, 9}}}, {{"axis", int64_t{0}}, {"keepDims", true}}, {1, 3},
       {1, 0, 1}},
      {"reduce_mean", "reduce_mean", {{"x", {2, 3}, m23}}, {}, {2}, {2, 5}},
      {"reduce_max", "reduce_max", {{"x", {2, 3}, m23}}, {{"axis", int64_t{0}}}, {3}, {4, 5, 6}},
      {"scale", "scale", {{"x", {3}, {1, 2, 3}}}, {{"scale", 2.0}, {"bias", int64_t{-1}}}, {3}, {1, 3, 5}},
      {"cast truncates", "cast", {{"x", {3}, {1.7f, -1.7f, 2}}}, {{"dataType", std::string("int32")}}, {3}, {1, -1, 2}},
      {"matmul", "matmul", {{"a", {2, 3}, m23}, {"b", {3, 1}, {1, 0, -1}}}, {}, {2, 1}, {-2, -2}},
      {"matmul batched", "matmul", {{"a", {2, 1, 2}, {1, 2, 3, 4}}, {"b", {2, 2, 1}, {1, 1, 2, 0}}}, {}, {2, 1, 1}, {3, 6}},
      {"sin", "sin", {{"x", {3}, {0, float(M_PI / 2), float(M_PI)}}}, {}, {3}, {0, 1, 0}},
      {"cos", "cos", {{"x", {2}, {0, float(M_PI)}}}, {}, {2}, {1, -1}},
      {"cumsum last axis", "cumsum", {{"x", {2, 3}, m23}}, {}, {2, 3}, {1, 3, 6, 4, 9, 15}},
      {"cumsum exclusive axis 0", "cumsum", {{"x", {2, 3}, m23}}, {{"axis", int64_t{0}}, {"exclusive", true}}, {2, 3},
       {0, 0, 0, 1, 2, 3}},
      {"repeat_interleave columns", "repeat_interleave", {{"x", {1, 2, 3}, m23}, {"n", {3}, {2, 0, 1}, true}},
       {{"axis", int64_t{2}}}, {1, 2, 3}, {1, 1, 3, 4, 4, 6}},
      {"repeat_interleave rows", "repeat_interleave", {{"x", {2, 3}, m23}, {"n", {2}, {1, 2}, true}}, {}, {3, 3},
       {1, 2, 3, 4, 5, 6, 4, 5, 6}},
      {"matmul transposeA", "matmul", {{"a", {3, 2}, {1, 4, 2, 5, 3, 6}}, {"b", {3, 1}, {1, 0, -1}}},
       {{"transposeA", true}}, {2, 1}, {-2, -2}},
  };
  // Every case runs as its own model and checks the first output's shape and values, with the
  // label traced on failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto out = runOp(c.op, c.inputs, c.attrs);
    EXPECT_EQ(out[0].shape, c.shape);
    expectNear(out[0].values, c.values);
  }
}

TEST(InterpreterOpsTest, SoftmaxActivationsAndTopK) {
  // softmax of [1,2,3] against exp(v) divided by the sum of the three exponentials, worked in
  // double.
  const auto sm = runOp("softmax", {{"x", {1, 3}, {1, 2, 3}}}, {})[0].values;
  const double z = std::exp(1.0) + std::exp(2.0) + std::exp(3.0);
  expectNear(sm, {float(std::exp(1.0) / z), float(std::exp(2.0) / z), float(std::exp(3.0) / z)});
  // exp(1000) overflows float, so three equal logits of 1000 must still give -log 3, about -1.0986
  // each.
  const auto lsm = runOp("log_softmax", {{"x", {1, 3}, {1000, 1000, 1000}}}, {})[0].values;  // stable
  expectNear(lsm, std::vector<float>(3, float(-std::log(3.0))));
  expectNear(runOp("sigmoid", {{"x", {2}, {0, 2}}}, {})[0].values, {0.5f, float(1 / (1 + std::exp(-2.0)))});
  expectNear(runOp("relu", {{"x", {3}, {-1, 0, 2}}}, {})[0].values, {0, 0, 2});
  // topk returns two outputs, values and their int32 indices, in descending order.
  const auto tk = runOp("topk", {{"x", {1, 5}, {3, 9, 1, 9, 4}}}, {{"k", int64_t{3}}},
                        {{"values", ArrayDataType::float32}, {"indices", ArrayDataType::int32}});
  EXPECT_EQ(tk[0].values, (std::vector<float>{9, 9, 4}));
  // The tied 9s at positions 1 and 3 come out lower index first, then 4 at position 4.
  EXPECT_EQ(tk[1].values, (std::vector<float>{1, 3, 4}));
}

TEST(InterpreterOpsTest, LinearAndConv1dMatchNaiveReferences) {
  // W is [out, in] = [2, 3], so the reference computes y[r][o] = bias[o] + sum over i of x[r][i] *
  // W[o][i].
  const auto w = fixtures::seededValues(6, 5);
  const auto lin = runOp("linear", {{"x", {2, 3}, {1, 2, 3, -1, 0, 1}}}, {}, {{"y", ArrayDataType::float32}},
                         {{"W", {2, 3}, w}, {"bias", {2}, {0.5f, -0.5f}}});
  std::vector<float> ref(4);
  const std::vector<float> x = {1, 2, 3, -1, 0, 1};
  for (int r = 0; r < 2; ++r)
    for (int o = 0; o < 2; ++o) {
      double s = o == 0 ? 0.5 : -0.5;
      for (int i = 0; i < 3; ++i) s += x[r * 3 + i] * w[o * 3 + i];
      ref[r * 2 + o] = float(s);
    }
  expectNear(lin[0].values, ref);

  // conv1d: 2 batches, 4 channels in, 2 out, 2 groups, kernel 3, stride 2,
  // dilation 2, padding [2, 1].
  const int64_t n = 2, cin = 4, len = 9, cout = 2, groups = 2, k = 3, stride = 2, dil = 2, pl = 2, pr = 1;
  // Seeded values keep the input and weights the same on every run, so failures repeat.
  const auto input = fixtures::seededValues(n * cin * len, 7);
  const auto wt = fixtures::seededValues(cout * (cin / groups) * k, 8);
  const std::vector<float> bias = {0.25f, -0.75f};
  const auto conv = runOp("conv1d", {{"x", {n, cin, len}, input}},
                          {{"stride", stride}, {"dilation", dil}, {"groups", groups}, {"padding", std::vector<int64_t>{pl, pr}}},
                          {{"y", ArrayDataType::float32}}, {{"W", {cout, cin / groups, k}, wt}, {"b", {cout}, bias}});
  // Output length: (9 + 2 + 1 - 2*(3-1) - 1) / 2 + 1 = 7 / 2 + 1 = 4 positions.
  const int64_t lout = (len + pl + pr - dil * (k - 1) - 1) / stride + 1;
  ASSERT_EQ(conv[0].shape, (Shape{n, cout, lout}));
  // cg input channels and og output channels per group: 2 and 1 here, so output channel o reads
  // input channels g*2 and g*2+1.
  const int64_t cg = cin / groups, og = cout / groups;
  for (int64_t b = 0; b < n; ++b)
    for (int64_t o = 0; o < cout; ++o)
      for (int64_t t = 0; t < lout; ++t) {
        const int64_t g = o / og;
        double s = bias[o];
        for (int64_t c = 0; c < cg; ++c)
          for (int64_t kk = 0; kk < k; ++kk) {
            // The input index for output step t and tap kk; taps landing in the padding fall
            // outside [0, len) and add nothing.
            const int64_t pos = t * stride + kk * dil - pl;
            if (pos >= 0 && pos < len) s += input[(b * cin + g * cg + c) * len + pos] * wt[(o * cg + c) * k + kk];
          }
        EXPECT_NEAR(conv[0].values[(b * cout + o) * lout + t], s, 1e-5) << b << "," << o << "," << t;
      }
}

// The four gate weights and biases are laid out in the order input, forget, cell candidate,
// output, and the reference applies them in that order.
TEST(InterpreterOpsTest, LstmCellFollowsGateOrderIFGO) {
  // One hidden unit, one input: gates are x·w_ih + h·w_hh + bias.
  const float x = 0.5f, h = -0.25f, c = 0.75f;
  const std::vector<float> wih = {0.1f, 0.2f, 0.3f, 0.4f}, whh = {-0.5f, 0.6f, -0.7f, 0.8f}, b = {0.01f, 0.02f, 0.03f, 0.04f};
  const auto out = runOp("lstm_cell", {{"x", {1, 1}, {x}}, {"h", {1, 1}, {h}}, {"c", {1, 1}, {c}}},
                         {}, {{"h_out", ArrayDataType::float32}, {"c_out", ArrayDataType::float32}},
                         {{"wih", {4, 1}, wih}, {"whh", {4, 1}, whh}, {"bias", {4}, b}});
  auto gate = [&](int j) { return x * wih[j] + h * whh[j] + b[j]; };
  auto sig = [](double v) { return 1 / (1 + std::exp(-v)); };
  // New cell: forget gate (1) times the old cell plus input gate (0) times tanh of the candidate
  // (2). The new hidden state uses the output gate (3).
  const double cn = sig(gate(1)) * c + sig(gate(0)) * std::tanh(gate(2));
  const double hn = sig(gate(3)) * std::tanh(cn);
  expectNear(out[1].values, {float(cn)});
  // out[0] is h_out and out[1] is c_out, following the declared output order.
  expectNear(out[0].values, {float(hn)});
}

TEST(InterpreterOpsTest, LogMelPutsAToneInTheRightBandAndCountsValidFrames) {
  // A 1 kHz sine at 16 kHz for 4000 samples, of which only the first 3200 are marked valid by
  // `length`.
  const int sr = 16000, n = 4000;
  std::vector<float> audio(n);
  for (int i = 0; i < n; ++i) audio[i] = float(std::sin(2 * M_PI * 1000.0 * i / sr));
  const auto out = runOp("log_mel", {{"audio", {1, n}, audio}, {"length", {1}, {3200}, true}},
                         {{"nMels", int64_t{40}}, {"winLength", int64_t{400}}},
                         {{"mel", ArrayDataType::float32}, {"frames", ArrayDataType::int32}});
  // A hop of 160 samples gives 4000 / 160 + 1 = 26 frames for the whole signal, and the valid
  // count is 3200 / 160 + 1 = 21.
  const int64_t frames = n / 160 + 1;
  ASSERT_EQ(out[0].shape, (Shape{1, 40, frames}));
  EXPECT_EQ(out[1].values, (std::vector<float>{3200 / 160 + 1}));
  // The band whose centre is nearest 1 kHz is the loudest in a middle frame.
  auto mel = [](double f) { return 2595 * std::log10(1 + f / 700); };
  // Band centres are spaced evenly in mel up to 8 kHz, with band m centred at (m + 1) * step.
  // mel(1000) ≈ 1000 and mel(8000) ≈ 2840, so step ≈ 69.3 and the expected band is round(14.4) - 1
  // = 13.
  const double step = mel(8000) / 41;
  const int expected = int(std::lround(mel(1000) / step)) - 1;
  // Frame 10 lies well inside the 21 valid frames, away from the signal's edges.
  const int64_t t = 10;
  int best = 0;
  for (int m = 1; m < 40; ++m)
    if (out[0].values[m * frames + t] > out[0].values[best * frames + t]) best = m;
  EXPECT_EQ(best, expected);
  // Frames past the valid length are zero.
  for (int m = 0; m < 40; ++m) EXPECT_EQ(out[0].values[m * frames + frames - 1], 0.0f);
}

TEST(InterpreterOpsTest, LogMelKeepsLeadingBatchAxes) {
  const int sr = 16000, n = 3000;
  std::vector<float> rows[3];
  for (int r = 0; r < 3; ++r) {
    rows[r].resize(n);
    for (int i = 0; i < n; ++i) rows[r][i] = float(0.3 * std::sin(2 * M_PI * (500.0 + 900.0 * r) * i / sr));
  }
  const Attributes attrs{{"nMels", int64_t{32}}, {"hopLength", int64_t{270}}};
  const auto single = [&](const std::vector<float>& row, int64_t length) {
    return runOp("log_mel", {{"audio", {1, n}, row}, {"length", {1}, {float(length)}, true}}, attrs,
                 {{"mel", ArrayDataType::float32}, {"frames", ArrayDataType::int32}});
  };
  const int64_t frames = n / 270 + 1;
  // One row is fully valid, one half valid and one with no valid samples at all, so the batch must
  // keep each row's length apart.
  const int64_t lengths[3] = {n, 1350, 0};
  std::vector<float> batch;
  // The three rows are laid end to end, so the same buffer serves as both the [3, n] and the [3,
  // 1, n] input.
  for (const auto& r : rows) batch.insert(batch.end(), r.begin(), r.end());
  struct Case {
    Shape shape;
    std::vector<float> length;
    Shape melShape;
  };
  const Case cases[] = {
      // One length per row: each row its own; a single length holds for all.
      {{3, n}, {float(lengths[0]), float(lengths[1]), float(lengths[2])}, {3, 32, frames}},
      {{3, 1, n}, {float(lengths[0]), float(lengths[1]), float(lengths[2])}, {3, 1, 32, frames}},
      {{3, n}, {float(n)}, {3, 32, frames}},
  };
  for (const auto& c : cases) {
    const auto out = runOp("log_mel", {{"audio", c.shape, batch}, {"length", {int64_t(c.length.size())}, c.length, true}},
                           attrs, {{"mel", ArrayDataType::float32}, {"frames", ArrayDataType::int32}});
    ASSERT_EQ(out[0].shape, c.melShape);
    ASSERT_EQ(out[1].shape, (Shape{3}));
    for (int r = 0; r < 3; ++r) {
      // With a single length every row takes the full n.
      const int64_t length = c.length.size() == 3 ? lengths[r] : n;
      // Each row run alone must match its slice of the batched output exactly, both the frame
      // count and every mel value; 3000 / 270 + 1 gives 12 frames per row.
      const auto alone = single(rows[r], length);
      EXPECT_EQ(out[1].values[r], alone[1].values[0]) << r;
      const std::vector<float> part(out[0].values.begin() + r * 32 * frames,
                                    out[0].values.begin() + (r + 1) * 32 * frames);
      EXPECT_EQ(part, alone[0].values) << r;
    }
  }
  // A bare signal keeps its single batch row.
  const auto bare = runOp("log_mel", {{"audio", {n}, rows[0]}}, attrs);
  EXPECT_EQ(bare[0].shape, (Shape{1, 32, frames}));
  EXPECT_EQ(bare[0].values, single(rows[0], n)[0].values);
}

TEST(InterpreterOpsTest, RunTimeFailuresAreErrorsNotCrashes) {
  struct Case {
    std::string label, op;
    std::vector<In> inputs;
    Attributes attrs;
    std::string fragment;
  };
  const Case cases[] = {
      {"gather out of range", "gather", {{"d", {3}, {1, 2, 3}}, {"i", {1}, {3}, true}}, {}, "index 3 out of range"},
      {"no broadcast", "add", {{"a", {2}, {1, 2}}, {"b", {3}, {1, 2, 3}}}, {}, "do not broadcast"},
      {"bad reshape", "reshape", {{"x", {4}, {1, 2, 3, 4}}}, {{"shape", std::vector<int64_t>{3, -1}}}, "cannot reshape"},
      {"bad axis", "softmax", {{"x", {4}, {1, 2, 3, 4}}}, {{"axis", int64_t{3}}}, "axis out of range"},
      {"bad k", "topk", {{"x", {2}, {1, 2}}}, {{"k", int64_t{5}}}, "k = 5"},
      {"negative repeat count", "repeat_interleave", {{"x", {2}, {1, 2}}, {"n", {2}, {1, -1}, true}}, {},
       "is not a count"},
      {"repeat counts of the wrong length", "repeat_interleave", {{"x", {2}, {1, 2}}, {"n", {1}, {1}, true}}, {},
       "1 counts for an axis of extent 2"},
      // 3 × 0x5555555555555556 wraps round to 2 elements in 64 bits.
      {"reshape to a wrapping shape", "reshape", {{"x", {2}, {1, 2}}},
       {{"shape", std::vector<int64_t>{3, 0x5555555555555556}}}, "cannot reshape"},
      {"padding past 64 bits", "conv1d", {{"x", {1, 4}, {1, 2, 3, 4}}, {"w", {1, 1, 1}, {1}}},
       {{"padding", std::vector<int64_t>{INT64_MAX, INT64_MAX}}}, "too large"},
      {"output too large to allocate", "conv1d", {{"x", {1, 4}, {1, 2, 3, 4}}, {"w", {1, 1, 1}, {1}}},
       {{"padding", std::vector<int64_t>{INT64_MAX - 10, 0}}}, "too large"},
  };
  for (const auto& c : cases) {
    try {
      // topk needs two outputs declared; every other case has one output, y.
      runOp(c.op, c.inputs, c.attrs,
            c.op == "topk" ? std::vector<std::pair<std::string, ArrayDataType>>{{"v", ArrayDataType::float32},
                                                                                 {"i", ArrayDataType::int32}}
                           : std::vector<std::pair<std::string, ArrayDataType>>{{"y", ArrayDataType::float32}});
      // Reached only when the prediction returned. An exception other than ModelError is not
      // caught here and ends the test.
      ADD_FAILURE() << c.label << ": no error";
    } catch (const ModelError& e) {
      // Bad values found while predicting must be reported as predictionFailed, carrying a message
      // that names the cause.
      EXPECT_EQ(e.errorCase(), ModelError::Case::predictionFailed) << c.label;
      EXPECT_NE(e.message().find(c.fragment), std::string::npos) << c.label << ": " << e.message();
    }
  }
}
