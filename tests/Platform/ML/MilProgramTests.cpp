// ML-program folders (model.mil + weights/weight.bin + metadata.json):
// hand-written programs run against NumPy references generated at
// development time (MilReferenceCases.inc), weights and quantised weights
// written here, states, functions, flexible shapes and malformed folders.

#include "Platform/Core/Environment.hpp"
#include "Platform/DSP/Float16.hpp"
#include "Platform/ML/MilBlobFile.hpp"
#include "Platform/DSP/WeightProduct.hpp"
#include "Platform/ML/MilOps.hpp"
#include "Platform/ML/MilProgram.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelError.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <set>

using namespace platform::ml;
namespace fs = std::filesystem;
namespace mil = platform::ml::mil;

namespace {

// One named input of a reference case. `values` are laid out in row-major order and copied element
// by element into a MultiArray of `type` and `shape` by `array`, so their count must match the
// shape's element count.
struct CaseInput {
  std::string name;
  ArrayDataType type;
  Shape shape;
  std::vector<double> values;
};
// One expected output of a reference case. With the default kind "array" only `shape` and `values`
// are used, compared by expectClose; any other kind sends the check to expectFeature.
struct CaseOutput {
  std::string name;
  Shape shape;
  std::vector<double> values;
  /// Outputs other than arrays: a label ("string" or "int64", its value in
  /// `text`) or a dictionary ("dictionary<string>" or "dictionary<int64>")
  /// from `keys` (integers in decimal) to `values`.
  std::string kind = "array";
  // Holds the expected label as text. For an int64 label it is the decimal form, e.g. 7 is "7",
  // because expectFeature renders the prediction with std::to_string before comparing.
  std::string text = {};
  // Dictionary keys, in the same order as `values`: keys[i] is paired with values[i]. Integer keys
  // are written in decimal so both dictionary kinds go through one string-keyed comparison.
  std::vector<std::string> keys = {};
};
// One hand-written program with its inputs and the outputs it must give. The program text becomes
// model.mil in a folder of its own, named after `name`.
struct ReferenceCase {
  std::string name;
  // Relative bound used for every output of the case: the allowed error is tolerance * max(1,
  // |want|). With tolerance 1e-5 a wanted 0.3 allows 1e-5, and a wanted 200 allows 2e-3. Integer
  // arrays ignore it and must match exactly.
  float tolerance;
  std::string program;
  std::vector<CaseInput> inputs;
  std::vector<CaseOutput> outputs;
};

// Builds the table once, on first call, as a function-local static. Both the reference test and
// the operation-coverage test read the same vector.
const std::vector<ReferenceCase>& referenceCases() {
  static const std::vector<ReferenceCase> cases = {
#include "tests/Platform/ML/MilReferenceCases.inc"
  };
  return cases;
}

// Each call makes a new directory whose name carries a UUID, so repeated runs and different tests
// never share a folder. Nothing here removes it afterwards.
fs::path freshMilDir(const std::string& name) {
  // `name` only labels the directory. Uniqueness comes from the UUID suffix.
  const fs::path d = platform::paths::temporaryDirectory() / ("mil-" + name + "-" + platform::uuidString());
  fs::create_directories(d);
  return d;
}

// Parent directories are created first, so paths such as weights/weight.bin can be written into a
// folder that does not exist yet. Binary mode keeps newline bytes as given.
void writeFile(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}
// Same as the string overload, but for raw bytes. The write length comes from the vector's size,
// not from any terminator.
void writeFile(const fs::path& p, const std::vector<uint8_t>& b) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A compiled ML-program folder with the given text, blob file and metadata.
fs::path writeProgram(const fs::path& dir, const std::string& name, const std::string& text,
                      const std::vector<uint8_t>* blobs = nullptr, const std::string& metadata = "") {
  // The folder is named `<name>.mlmodelc` inside `dir`. Writing the same name twice into one
  // directory overwrites the earlier files.
  const fs::path folder = dir / (name + ".mlmodelc");
  writeFile(folder / "model.mil", text);
  // The length 4 is passed explicitly so the literal's embedded zero byte is kept; a plain
  // C-string constructor would stop there. The bytes are the same for every program folder written
  // here.
  writeFile(folder / "coremldata.bin", std::string("\x08\x01\x12\x00", 4));
  // The weight file is written only when `blobs` is non-null, so programs with inline constants
  // have no weights directory.
  if (blobs) writeFile(folder / "weights" / "weight.bin", *blobs);
  // An empty string means no metadata.json at all, not an empty file. Tests that need a present
  // but minimal file pass "[{}]".
  if (!metadata.empty()) writeFile(folder / "metadata.json", metadata);
  return folder;
}

// Fills the array by flat index in row-major order. For shape {2, 3}, values[4] lands at [1, 1].
// Values must not outnumber the shape's elements.
MultiArray array(ArrayDataType type, Shape shape, const std::vector<double>& values) {
  MultiArray a(std::move(shape), type);
  for (size_t i = 0; i < values.size(); ++i) a.setValue(static_cast<int64_t>(i), values[i]);
  return a;
}

// Runs `f` and returns the ModelError it throws. Any other exception type is not caught and
// propagates.
template <typename F>
ModelError catchMilError(F&& f) {
  try {
    f();
  } catch (const ModelError& e) {
    return e;
  }
  // No ModelError was thrown. A non-fatal failure is recorded and a placeholder is returned, so
  // the caller's checks still run. Because the placeholder's case is invalidModel, a check for
  // invalidModel can pass afterwards, but the test is already marked failed.
  ADD_FAILURE() << "no ModelError thrown";
  return ModelError::invalidModel("", "");
}

// A label or a dictionary of a reference case against its prediction.
void expectFeature(const FeatureValue& got, const CaseOutput& want, double tol, const std::string& what) {
  // A label output. Its feature type name must equal the wanted kind. The value is then compared
  // as text, so an int64 label of 42 must match text "42".
  if (want.kind == "string" || want.kind == "int64") {
    ASSERT_EQ(name(got.type()), want.kind) << what;
    EXPECT_EQ(want.kind == "string" ? got.stringValue() : std::to_string(got.int64Value()), want.text) << what;
    return;
  }
  // Anything other than a label must be a dictionary whose key type follows the kind.
  // "dictionary<int64>" needs int64 keys, and every other kind needs string keys.
  ASSERT_EQ(got.type(), FeatureType::dictionary) << what;
  const bool integer = want.kind == "dictionary<int64>";
  ASSERT_EQ(got.dictionaryKeyType(), integer ? FeatureType::int64 : FeatureType::string) << what;
  // Entries of either key type are merged into one map keyed by text, with integer keys converted
  // by std::to_string. One comparison loop then serves both kinds.
  std::map<std::string, double> values;
  for (const auto& [k, v] : got.stringDictionaryValue()) values[k] = v;
  for (const auto& [k, v] : got.int64DictionaryValue()) values[std::to_string(k)] = v;
  // With matching sizes and every wanted key present, the prediction has no extra classes,
  // provided `want.keys` holds no duplicates.
  ASSERT_EQ(values.size(), want.keys.size()) << what;
  for (size_t i = 0; i < want.keys.size(); ++i) {
    ASSERT_TRUE(values.count(want.keys[i])) << what << " has no class " << want.keys[i];
    // Each probability uses the same relative tolerance as arrays: tol * max(1, |want|).
    EXPECT_NEAR(values[want.keys[i]], want.values[i], tol * std::max(1.0, std::fabs(want.values[i])))
        << what << "[" << want.keys[i] << "]";
  }
}

// Checks the shape first, then the element count, then each element in flat order. Any ASSERT
// returns from this helper at the first mismatch, so one bad output reports one element.
void expectClose(const MultiArray& got, const Shape& shape, const std::vector<double>& want, double tol,
                 const std::string& what) {
  ASSERT_EQ(got.shape(), shape) << what;
  ASSERT_EQ(static_cast<size_t>(got.count()), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    const double g = got.value(static_cast<int64_t>(i));
    // Infinite and NaN expectations are compared exactly. +inf must be +inf, and a wanted NaN
    // accepts any NaN, since NaN never equals itself.
    if (std::isinf(want[i]) || std::isnan(want[i])) {
      EXPECT_TRUE(g == want[i] || (std::isnan(g) && std::isnan(want[i]))) << what << "[" << i << "]";
      continue;
    }
    // int32 results must be exact whatever the tolerance, because integer operations have no
    // rounding to forgive.
    if (got.dataType() == ArrayDataType::int32) {
      ASSERT_EQ(g, want[i]) << what << "[" << i << "]";
    } else {
      // The bound scales with the magnitude: with tol 1e-4, a wanted 0.5 allows 1e-4 and a wanted
      // 1000 allows 0.1.
      ASSERT_NEAR(g, want[i], tol * std::max(1.0, std::fabs(want[i]))) << what << "[" << i << "]";
    }
  }
}

}  // namespace

// Each reference case gets its own folder under one directory, is loaded, is run once on its
// inputs, and every listed output is compared. SCOPED_TRACE tags each failure with the case's
// name.
TEST(MilProgramTest, HandWrittenProgramsMatchNumPyReferences) {
  const auto dir = freshMilDir("reference");
  for (const auto& c : referenceCases()) {
    SCOPED_TRACE(c.name);
    // Only the program text is written: reference cases carry no weight file or metadata.
    const auto folder = writeProgram(dir, c.name, c.program);
    std::shared_ptr<Model> model;
    try {
      // A load or prediction error is reported through its description. FAIL returns from the
      // whole test, so the cases after it do not run.
      model = Model::load(folder);
    } catch (const ModelError& e) {
      FAIL() << e.description();
    }
    DictionaryFeatureProvider in;
    // Inputs are built from the case's declared element type and shape. A wrong declaration shows
    // up as a load or prediction error rather than a value mismatch.
    for (const auto& i : c.inputs) in.set(i.name, FeatureValue(array(i.type, i.shape, i.values)));
    DictionaryFeatureProvider out;
    try {
      out = model->prediction(in);
    } catch (const ModelError& e) {
      FAIL() << e.description();
    }
    // Outputs absent from the case are not checked. Only the names listed in `c.outputs` are
    // looked up.
    for (const auto& o : c.outputs) {
      auto v = out.featureValue(o.name);
      // A label or dictionary output. The model description's declared type and key type must
      // agree with the value actually returned, before the contents are compared.
      if (o.kind != "array") {
        ASSERT_TRUE(v) << o.name;
        const auto* d = model->modelDescription().output(o.name);
        ASSERT_TRUE(d) << o.name;
        EXPECT_EQ(d->type, v->type()) << o.name;
        EXPECT_EQ(d->dictionaryKeyType, v->dictionaryKeyType()) << o.name;
        expectFeature(*v, o, c.tolerance, c.name + "/" + o.name);
        continue;
      }
      // An array output must be present and hold a MultiArray before its values are compared.
      ASSERT_TRUE(v && v->multiArrayValue()) << o.name;
      expectClose(*v->multiArrayValue(), o.shape, o.values, c.tolerance, c.name + "/" + o.name);
    }
  }
}

// Operations large enough to be split over threads (products, attention
// heads, depthwise and grouped convolutions, norms, element-wise and
// transposes) give what they give on one thread, up to float rounding.
TEST(MilProgramTest, ThreadsAllowedByTheConfigurationChangeNoValue) {
  // All weights are computed inside the program from one sine wave over 0..147455, so no weight
  // file is needed. 147456 = 256 * 64 * 3 * 3 fills the grouped kernel wg exactly, and w, w1, w2
  // and m are slices or reshapes of the same wave. var = m² + 0.5 keeps batch_norm's variance
  // positive. The step 0x1.3p-3 is 0.1484375.
  const std::string text = R"(program(1.0)
{
  func main<ios17>(tensor<fp32, [1, 256, 256]> x) {
    tensor<fp32, [147456]> r = range_1d(start = fp32(0), end = fp32(147456), step = fp32(1))[name = string("r")];
    tensor<fp32, [147456]> ra = mul(x = r, y = fp32(0x1.3p-3))[name = string("ra")];
    tensor<fp32, [147456]> wv = sin(x = ra)[name = string("wv")];
    tensor<fp32, [65536]> wl = slice_by_size(x = wv, begin = tensor<int32, [1]>([0]), size = tensor<int32, [1]>([65536]))[name = string("wl")];
    tensor<fp32, [256, 256]> w = reshape(x = wl, shape = tensor<int32, [2]>([256, 256]))[name = string("w")];
    tensor<fp32, [2304]> wd = slice_by_size(x = wv, begin = tensor<int32, [1]>([7]), size = tensor<int32, [1]>([2304]))[name = string("wd")];
    tensor<fp32, [256, 1, 9]> w1 = reshape(x = wd, shape = tensor<int32, [3]>([256, 1, 9]))[name = string("w1")];
    tensor<fp32, [256, 1, 3, 3]> w2 = reshape(x = wd, shape = tensor<int32, [4]>([256, 1, 3, 3]))[name = string("w2")];
    tensor<fp32, [256, 64, 3, 3]> wg = reshape(x = wv, shape = tensor<int32, [4]>([256, 64, 3, 3]))[name = string("wg")];
    tensor<fp32, [256]> m = slice_by_size(x = wv, begin = tensor<int32, [1]>([11]), size = tensor<int32, [1]>([256]))[name = string("m")];
    tensor<fp32, [256]> m2 = square(x = m)[name = string("m2")];
    tensor<fp32, [256]> var = add(x = m2, y = fp32(0x1p-1))[name = string("var")];
    tensor<fp32, [1, 256, 256]> ln = layer_norm(x = x, axes = tensor<int32, [1]>([-1]))[name = string("ln")];
    tensor<fp32, [1, 256, 256]> lin = linear(x = ln, weight = w)[name = string("lin")];
    tensor<fp32, [1, 256, 8, 32]> h = reshape(x = lin, shape = tensor<int32, [4]>([1, 256, 8, 32]))[name = string("h")];
    tensor<fp32, [1, 8, 256, 32]> ht = transpose(x = h, perm = tensor<int32, [4]>([0, 2, 1, 3]))[name = string("ht")];
    tensor<fp32, [1, 8, 256, 32]> at = scaled_dot_product_attention(query = ht, key = ht, value = ht)[name = string("at")];
    tensor<fp32, [1, 256, 8, 32]> ab = transpose(x = at, perm = tensor<int32, [4]>([0, 2, 1, 3]))[name = string("ab")];
    tensor<fp32, [1, 256, 256]> am = reshape(x = ab, shape = tensor<int32, [3]>([1, 256, 256]))[name = string("am")];
    tensor<fp32, [1, 256, 256]> res = add(x = am, y = x)[name = string("res")];
    tensor<fp32, [1, 256, 256]> ct = transpose(x = res, perm = tensor<int32, [3]>([0, 2, 1]))[name = string("ct")];
    tensor<fp32, [1, 256, 256]> dw = conv(x = ct, weight = w1, groups = int32(256), pad_type = string("custom"), pad = tensor<int32, [2]>([4, 4]))[name = string("dw")];
    tensor<fp32, [1, 256, 256]> bn = batch_norm(x = dw, mean = m, variance = var)[name = string("bn")];
    tensor<fp32, [1, 256, 256]> s = silu(x = bn)[name = string("s")];
    tensor<fp32, [1, 256, 16, 16]> s4 = reshape(x = s, shape = tensor<int32, [4]>([1, 256, 16, 16]))[name = string("s4")];
    tensor<fp32, [1, 256, 8, 8]> d2 = conv(x = s4, weight = w2, groups = int32(256), strides = tensor<int32, [2]>([2, 2]), pad_type = string("custom"), pad = tensor<int32, [4]>([1, 1, 1, 1]))[name = string("d2")];
    tensor<fp32, [1, 256, 16, 16]> g = conv(x = s4, weight = wg, groups = int32(4), pad_type = string("same"))[name = string("g")];
  } -> (s, d2, g);
}
)";
  // One folder serves both runs. Only the configuration differs between them.
  const auto folder = writeProgram(freshMilDir("threads"), "Threads", text);
  MultiArray x({1, 256, 256}, ArrayDataType::float32);
  std::vector<float> values(static_cast<size_t>(x.count()));
  // The input 2·cos(0.37·i) has no repeating pattern at the 256-wide axes, so a misplaced split
  // would change values.
  for (size_t i = 0; i < values.size(); ++i) values[i] = std::cos(0.37f * static_cast<float>(i)) * 2;
  x.assign(values);
  const auto input = DictionaryFeatureProvider::fromArrays({{"x", x}});
  // Each call loads the model again with its own thread count and runs the same input. Results
  // therefore differ only by the configuration.
  const auto run = [&](int threads) {
    ModelConfiguration configuration;
    configuration.predictionThreads = threads;
    return Model::load(folder, configuration)->prediction(input);
  };
  // The one-thread run is the reference for the four-thread run.
  const auto one = run(1), four = run(4);
  for (const char* name : {"s", "d2", "g"}) {
    const auto want = one.multiArray(name)->toFloats();
    const auto got = four.multiArray(name)->toFloats();
    ASSERT_EQ(got.size(), want.size()) << name;
    double energy = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      // Splitting may reorder float sums, so equality is up to 1e-4 * (1 + |want|), not exact.
      ASSERT_NEAR(got[i], want[i], 1e-4 * (1 + std::fabs(want[i]))) << name << "[" << i << "]";
      energy += std::fabs(want[i]);
    }
    // The mean absolute value must exceed 0.01. Two all-zero outputs would agree trivially and
    // prove nothing.
    EXPECT_GT(energy, 0.01 * double(want.size())) << name;  // not all zeros
  }
}

// Pointwise convolutions whose weights are large enough to be laid out for
// the packed product (1-D with a bias, 2-D with "same" padding, a batch of
// two), and 1x1 kernels that stride or pad (computed the plain way), equal
// the direct sum over input channels.
TEST(MilProgramTest, PointwiseConvolutionsEqualTheDirectSum) {
  // w3 and w4 hold the same 65536 wave values as [256, 256, 1] and [256, 256, 1, 1], so the direct
  // sum below reads one array for both. Output lengths follow from the kernel width of 1. s1 with
  // stride 2 gives (40 - 1) / 2 + 1 = 20, and q1 with one pad on each side gives 40 + 2 = 42.
  const std::string text = R"(program(1.0)
{
  func main<ios17>(tensor<fp32, [2, 256, 40]> x) {
    tensor<fp32, [65536]> r = range_1d(start = fp32(0), end = fp32(65536), step = fp32(1))[name = string("r")];
    tensor<fp32, [65536]> ra = mul(x = r, y = fp32(0x1.3p-3))[name = string("ra")];
    tensor<fp32, [65536]> wv = sin(x = ra)[name = string("wv")];
    tensor<fp32, [256, 256, 1]> w3 = reshape(x = wv, shape = tensor<int32, [3]>([256, 256, 1]))[name = string("w3")];
    tensor<fp32, [256, 256, 1, 1]> w4 = reshape(x = wv, shape = tensor<int32, [4]>([256, 256, 1, 1]))[name = string("w4")];
    tensor<fp32, [256]> b = slice_by_size(x = wv, begin = tensor<int32, [1]>([5]), size = tensor<int32, [1]>([256]))[name = string("b")];
    tensor<fp32, [2, 256, 40]> p1 = conv(x = x, weight = w3, bias = b, strides = tensor<int32, [1]>([1]), dilations = tensor<int32, [1]>([1]), groups = int32(1), pad_type = string("valid"))[name = string("p1")];
    tensor<fp32, [2, 256, 5, 8]> x4 = reshape(x = x, shape = tensor<int32, [4]>([2, 256, 5, 8]))[name = string("x4")];
    tensor<fp32, [2, 256, 5, 8]> p2 = conv(x = x4, weight = w4, pad_type = string("same"))[name = string("p2")];
    tensor<fp32, [2, 256, 20]> s1 = conv(x = x, weight = w3, strides = tensor<int32, [1]>([2]))[name = string("s1")];
    tensor<fp32, [2, 256, 42]> q1 = conv(x = x, weight = w3, pad_type = string("custom"), pad = tensor<int32, [2]>([1, 1]))[name = string("q1")];
  } -> (p1, p2, s1, q1);
}
)";
  // One folder is loaded twice below, once per thread count.
  const auto folder = writeProgram(freshMilDir("pointwise"), "Pointwise", text);
  MultiArray x({2, 256, 40}, ArrayDataType::float32);
  std::vector<float> xs(static_cast<size_t>(x.count()));
  for (size_t i = 0; i < xs.size(); ++i) xs[i] = std::cos(0.61f * static_cast<float>(i)) * 3;
  x.assign(xs);
  // Recomputes the program's weights in float exactly as range_1d, mul and sin do: sin(i *
  // 0x1.3p-3). The bias b is wv[5] to wv[260].
  std::vector<float> wv(65536);
  for (size_t i = 0; i < wv.size(); ++i) wv[i] = std::sin(static_cast<float>(i) * 0x1.3p-3f);
  // out[n][o][t] = bias[o] + sum_c w[o][c] * x[n][c][t * stride - pad]
  const auto direct = [&](int64_t n, int64_t o, int64_t t, int64_t stride, int64_t pad, bool bias) {
    // Source column for output t. For q1 (pad 1), t = 0 gives src = -1 and t = 41 gives src = 40,
    // both outside. Those two columns therefore hold only the bias, which is 0 here.
    const int64_t src = t * stride - pad;
    // The bias starts at offset 5 of the wave, matching the slice_by_size begin of [5].
    double sum = bias ? wv[static_cast<size_t>(5 + o)] : 0.0;
    if (src < 0 || src >= 40) return sum;
    // The weight w[o][c] sits at o * 256 + c in row-major order. x[n][c][src] sits at (n * 256 +
    // c) * 40 + src.
    for (int64_t ch = 0; ch < 256; ++ch) sum += double(wv[static_cast<size_t>(o * 256 + ch)]) * xs[static_cast<size_t>((n * 256 + ch) * 40 + src)];
    return sum;
  };
  // Three threads do not divide 256 output channels evenly, so an uneven split is covered as well
  // as one thread.
  for (int threads : {1, 3}) {
    ModelConfiguration configuration;
    configuration.predictionThreads = threads;
    const auto out = Model::load(folder, configuration)->prediction(DictionaryFeatureProvider::fromArrays({{"x", x}}));
    struct Want { const char* name; int64_t length, stride, pad; bool bias; };
    // p2's spatial grid of 5 × 8 is read as 40 flat positions. A 1×1 kernel with "same" padding
    // touches only its own position, so t = y * 8 + z matches the reshape of x.
    for (const Want& c : {Want{"p1", 40, 1, 0, true}, Want{"p2", 40, 1, 0, false}, Want{"s1", 20, 2, 0, false}, Want{"q1", 42, 1, 1, false}}) {
      const auto y = out.multiArray(c.name);
      ASSERT_TRUE(y) << c.name;
      const auto got = y->toFloats();
      // Every output holds 2 batches × 256 channels × its length.
      ASSERT_EQ(got.size(), size_t(2 * 256 * c.length)) << c.name;
      for (int64_t n = 0; n < 2; ++n)
        for (int64_t o = 0; o < 256; ++o)
          for (int64_t t = 0; t < c.length; ++t) {
            const double want = direct(n, o, t, c.stride, c.pad, c.bias);
            // Each output sums 256 float32 products, so the bound is 1e-3 * (1 + |want|).
            ASSERT_NEAR(got[static_cast<size_t>((n * 256 + o) * c.length + t)], want, 1e-3 * (1 + std::fabs(want)))
                << c.name << " threads " << threads << " [" << n << ", " << o << ", " << t << "]";
          }
    }
  }
}

// Element-wise activations write over their input when they read it for
// the last time; a value read again later, a program output, a value
// sharing the input's memory and the caller's input keep their values.
TEST(MilProgramTest, ActivationsOverwriteOnlyValuesNoLongerRead) {
  // Each activation tests one reuse rule. r reads a, which s reads again later. t is s's last
  // read. u is relu of the caller's x. q reads k, which is a program output and is read again by
  // g. z is g's last direct read, but h is a reshape sharing g's memory and m reads h after z.
  const std::string text = R"(program(1.0)
{
  func main<ios17>(tensor<fp32, [4, 1000]> x) {
    tensor<fp32, [4, 1000]> a = add(x = x, y = fp32(-0x1p-1))[name = string("a")];
    tensor<fp32, [4, 1000]> r = relu(x = a)[name = string("r")];
    tensor<fp32, [4, 1000]> s = sigmoid(x = a)[name = string("s")];
    tensor<fp32, [4, 1000]> t = silu(x = s)[name = string("t")];
    tensor<fp32, [4, 1000]> v = add(x = r, y = t)[name = string("v")];
    tensor<fp32, [4, 1000]> k = mul(x = x, y = fp32(-0x1p+0))[name = string("k")];
    tensor<fp32, [4, 1000]> q = relu(x = k)[name = string("q")];
    tensor<fp32, [4, 1000]> u = relu(x = x)[name = string("u")];
    tensor<fp32, [4, 1000]> g = add(x = k, y = fp32(0x1p+0))[name = string("g")];
    tensor<fp32, [1000, 4]> h = reshape(x = g, shape = tensor<int32, [2]>([1000, 4]))[name = string("h")];
    tensor<fp32, [4, 1000]> z = relu(x = g)[name = string("z")];
    tensor<fp32, [1000, 4]> m = mul(x = h, y = fp32(0x1p+1))[name = string("m")];
  } -> (v, u, k, q, z, m);
}
)";
  // Loaded twice below, with one and four threads, from the same folder.
  const auto folder = writeProgram(freshMilDir("overwrite"), "Overwrite", text);
  MultiArray x({4, 1000}, ArrayDataType::float32);
  std::vector<float> xs(4000);
  for (size_t i = 0; i < xs.size(); ++i) xs[i] = std::sin(0.37f * static_cast<float>(i)) * 4;
  x.assign(xs);
  // Logistic function in double, used for sigmoid and silu (x · sigmoid(x)).
  const auto sig = [](double v) { return 1 / (1 + std::exp(-v)); };
  for (int threads : {1, 4}) {
    ModelConfiguration configuration;
    configuration.predictionThreads = threads;
    const auto out = Model::load(folder, configuration)->prediction(DictionaryFeatureProvider::fromArrays({{"x", x}}));
    const auto v = out.multiArray("v")->toFloats(), u = out.multiArray("u")->toFloats();
    const auto k = out.multiArray("k")->toFloats(), q = out.multiArray("q")->toFloats();
    const auto z = out.multiArray("z")->toFloats(), m = out.multiArray("m")->toFloats();
    for (size_t i = 0; i < xs.size(); ++i) {
      // The expected v is relu(a) + silu(s), with a = x - 0.5 and s = sigmoid(a). For x = 0, a =
      // -0.5, s ≈ 0.3775 and v ≈ 0 + 0.3775 · 0.5933 ≈ 0.224.
      const double a = xs[i] - 0.5, s = sig(a);
      ASSERT_NEAR(v[i], std::max(a, 0.0) + s * sig(s), 1e-5) << i << " threads " << threads;
      // relu, negation and adding 1 are exact in float, so these outputs are compared with ==. A
      // value overwritten too early would not round its way back.
      ASSERT_EQ(u[i], std::max(xs[i], 0.0f)) << i;
      ASSERT_EQ(k[i], -xs[i]) << i;
      ASSERT_EQ(q[i], std::max(-xs[i], 0.0f)) << i;
      // z = relu(g) and g = k + 1 = 1 - x, so z = max(1 - x, 0).
      ASSERT_EQ(z[i], std::max(1 - xs[i], 0.0f)) << i;
      ASSERT_EQ(m[i], 2 * (1 - xs[i])) << i;  // the reshaped value shares g's memory
    }
    // The caller's input array must still hold the values it was given after both predictions.
    EXPECT_EQ(x.toFloats(), xs);
  }
}

// Depthwise convolutions with strides, dilations and uneven padding, and
// turns of the last two axes (copied in tiles), equal the direct formulas
// at sizes that are not multiples of the tile.
TEST(MilProgramTest, StridedDepthwiseConvolutionsAndTurnedAxesEqualTheDirectFormulas) {
  // Output sizes use (size + pads - effective kernel) / stride + 1. s2 gives (19 + 2 - 3) / 2 + 1
  // = 10 rows and (37 + 2 - 3) / 2 + 1 = 19 columns. s3 has dilation 2, so the kernel spans 5: (19
  // - 5) / 1 + 1 = 15 rows and (37 + 2 - 5) / 3 + 1 = 12 columns. Its pad list [0, 0, 2, 0] puts 2
  // on the left only.
  const std::string text = R"(program(1.0)
{
  func main<ios17>(tensor<fp32, [2, 3, 19, 37]> x) {
    tensor<fp32, [27]> r = range_1d(start = fp32(0), end = fp32(27), step = fp32(1))[name = string("r")];
    tensor<fp32, [27]> wv = sin(x = r)[name = string("wv")];
    tensor<fp32, [3, 1, 3, 3]> w = reshape(x = wv, shape = tensor<int32, [4]>([3, 1, 3, 3]))[name = string("w")];
    tensor<fp32, [2, 3, 10, 19]> s2 = conv(x = x, weight = w, groups = int32(3), strides = tensor<int32, [2]>([2, 2]), pad_type = string("custom"), pad = tensor<int32, [4]>([1, 1, 1, 1]))[name = string("s2")];
    tensor<fp32, [2, 3, 15, 12]> s3 = conv(x = x, weight = w, groups = int32(3), strides = tensor<int32, [2]>([1, 3]), dilations = tensor<int32, [2]>([2, 2]), pad_type = string("custom"), pad = tensor<int32, [4]>([0, 0, 2, 0]))[name = string("s3")];
    tensor<fp32, [2, 3, 37, 19]> t = transpose(x = x, perm = tensor<int32, [4]>([0, 1, 3, 2]))[name = string("t")];
    tensor<fp32, [37, 3, 19, 2]> t2 = transpose(x = x, perm = tensor<int32, [4]>([3, 1, 2, 0]))[name = string("t2")];
  } -> (s2, s3, t, t2);
}
)";
  // The weights are sin(0..26) reshaped to [3, 1, 3, 3], one 3×3 kernel per channel, since groups
  // equals the channel count.
  const auto folder = writeProgram(freshMilDir("strided"), "Strided", text);
  MultiArray x({2, 3, 19, 37}, ArrayDataType::float32);
  std::vector<float> xs(static_cast<size_t>(x.count()));
  for (size_t i = 0; i < xs.size(); ++i) xs[i] = std::cos(0.29f * static_cast<float>(i)) * 3;
  x.assign(xs);
  // Reads x[n][c][y][z] from the flat input of shape [2, 3, 19, 37].
  const auto at = [&](int64_t n, int64_t c, int64_t y, int64_t z) { return xs[static_cast<size_t>(((n * 3 + c) * 19 + y) * 37 + z)]; };
  // out[n][c][y][z] = sum over taps of w[c][ky][kx] * x[n][c][y*sy - py + ky*d][z*sx - px + kx*d]
  const auto depthwise = [&](int64_t n, int64_t c, int64_t y, int64_t z, int64_t sy, int64_t sx, int64_t d, int64_t py, int64_t px) {
    double sum = 0;
    for (int64_t ky = 0; ky < 3; ++ky)
      for (int64_t kx = 0; kx < 3; ++kx) {
        // For s2 at y = 0, z = 0: iy = -1 + ky and ix = -1 + kx, so taps with ky = 0 or kx = 0
        // fall outside and are skipped. Four taps remain.
        const int64_t iy = y * sy - py + ky * d, ix = z * sx - px + kx * d;
        if (iy < 0 || iy >= 19 || ix < 0 || ix >= 37) continue;
        // Channel c's kernel holds wave values c * 9 to c * 9 + 8, i.e. sin(c * 9 + ky * 3 + kx).
        sum += double(std::sin(float(c * 9 + ky * 3 + kx))) * at(n, c, iy, ix);
      }
    return sum;
  };
  // Three threads are used as well as one, with 6 batch-channel planes, an uneven split.
  for (int threads : {1, 3}) {
    ModelConfiguration configuration;
    configuration.predictionThreads = threads;
    const auto out = Model::load(folder, configuration)->prediction(DictionaryFeatureProvider::fromArrays({{"x", x}}));
    const auto s2 = out.multiArray("s2")->toFloats(), s3 = out.multiArray("s3")->toFloats();
    const auto t = out.multiArray("t")->toFloats(), t2 = out.multiArray("t2")->toFloats();
    for (int64_t n = 0; n < 2; ++n)
      for (int64_t c = 0; c < 3; ++c) {
        for (int64_t y = 0; y < 10; ++y)
          for (int64_t z = 0; z < 19; ++z)
            ASSERT_NEAR(s2[static_cast<size_t>(((n * 3 + c) * 10 + y) * 19 + z)], depthwise(n, c, y, z, 2, 2, 1, 1, 1), 1e-4)
                << "s2 " << n << c << " " << y << "," << z;
        for (int64_t y = 0; y < 15; ++y)
          for (int64_t z = 0; z < 12; ++z)
            ASSERT_NEAR(s3[static_cast<size_t>(((n * 3 + c) * 15 + y) * 12 + z)], depthwise(n, c, y, z, 1, 3, 2, 0, 2), 1e-4)
                << "s3 " << n << c << " " << y << "," << z;
        for (int64_t y = 0; y < 19; ++y)
          for (int64_t z = 0; z < 37; ++z) {
            // t swaps the last two axes, so t[n][c][z][y] = x[n][c][y][z]. A pure copy must be
            // exact.
            ASSERT_EQ(t[static_cast<size_t>(((n * 3 + c) * 37 + z) * 19 + y)], at(n, c, y, z));
            // perm [3, 1, 2, 0] gives shape [37, 3, 19, 2], so t2[z][c][y][n] = x[n][c][y][z].
            ASSERT_EQ(t2[static_cast<size_t>(((z * 3 + c) * 19 + y) * 2 + n)], at(n, c, y, z));
          }
      }
  }
}

// Convolutions over one or two input channels of a large image (few terms
// per output) equal the direct formula, with a bias, strides and padding.
TEST(MilProgramTest, ConvolutionsOverFewChannelsEqualTheDirectFormula) {
  // w1 takes the first 36 wave values as [4, 1, 3, 3], w2 all 72 as [4, 2, 3, 3], and b is wave
  // values 3 to 6. x1 keeps channel 1 only. Both outputs have 66 rows ((66 + 2 - 3) / 1 + 1) and
  // 40 columns ((80 + 2 - 3) / 2 + 1).
  const std::string text = R"(program(1.0)
{
  func main<ios17>(tensor<fp32, [2, 2, 66, 80]> x) {
    tensor<fp32, [72]> r = range_1d(start = fp32(0), end = fp32(72), step = fp32(1))[name = string("r")];
    tensor<fp32, [72]> wv = sin(x = r)[name = string("wv")];
    tensor<fp32, [36]> w1v = slice_by_size(x = wv, begin = tensor<int32, [1]>([0]), size = tensor<int32, [1]>([36]))[name = string("w1v")];
    tensor<fp32, [4, 1, 3, 3]> w1 = reshape(x = w1v, shape = tensor<int32, [4]>([4, 1, 3, 3]))[name = string("w1")];
    tensor<fp32, [4, 2, 3, 3]> w2 = reshape(x = wv, shape = tensor<int32, [4]>([4, 2, 3, 3]))[name = string("w2")];
    tensor<fp32, [4]> b = slice_by_size(x = wv, begin = tensor<int32, [1]>([3]), size = tensor<int32, [1]>([4]))[name = string("b")];
    tensor<fp32, [2, 1, 66, 80]> x1 = slice_by_size(x = x, begin = tensor<int32, [4]>([0, 1, 0, 0]), size = tensor<int32, [4]>([2, 1, 66, 80]))[name = string("x1")];
    tensor<fp32, [2, 4, 66, 40]> c1 = conv(x = x1, weight = w1, bias = b, strides = tensor<int32, [2]>([1, 2]), pad_type = string("custom"), pad = tensor<int32, [4]>([1, 1, 1, 1]))[name = string("c1")];
    tensor<fp32, [2, 4, 66, 40]> c2 = conv(x = x, weight = w2, bias = b, strides = tensor<int32, [2]>([1, 2]), pad_type = string("custom"), pad = tensor<int32, [4]>([1, 1, 1, 1]))[name = string("c2")];
  } -> (c1, c2);
}
)";
  // Weights are computed in the program, so no weight file is written.
  const auto folder = writeProgram(freshMilDir("fewterms"), "FewTerms", text);
  MultiArray x({2, 2, 66, 80}, ArrayDataType::float32);
  std::vector<float> xs(static_cast<size_t>(x.count()));
  for (size_t i = 0; i < xs.size(); ++i) xs[i] = std::cos(0.23f * static_cast<float>(i)) * 2;
  x.assign(xs);
  // out[n][o][y][z] = b[o] + sum over channels c0.. and taps of w[o][c][ky][kx] * x[n][c][y - 1 + ky][2z - 1 + kx]
  const auto direct = [&](int64_t n, int64_t o, int64_t y, int64_t z, int64_t firstChannel, int64_t channels) {
    // The bias of output o is wave value 3 + o, matching the slice_by_size begin of [3].
    double sum = std::sin(float(3 + o));
    for (int64_t c = 0; c < channels; ++c)
      for (int64_t ky = 0; ky < 3; ++ky)
        for (int64_t kx = 0; kx < 3; ++kx) {
          // Stride 1 vertically and 2 horizontally, with one pad on each side. Output column z
          // reads input columns 2z - 1 to 2z + 1.
          const int64_t iy = y - 1 + ky, ix = 2 * z - 1 + kx;
          if (iy < 0 || iy >= 66 || ix < 0 || ix >= 80) continue;
          // With channels = 1 this index walks w1's layout over the first 36 values. With channels
          // = 2 it walks w2's over all 72. That is why one formula serves both convolutions.
          sum += double(std::sin(float(((o * channels + c) * 3 + ky) * 3 + kx))) *
                 xs[static_cast<size_t>(((n * 2 + firstChannel + c) * 66 + iy) * 80 + ix)];
        }
    return sum;
  };
  for (int threads : {1, 3}) {
    ModelConfiguration configuration;
    configuration.predictionThreads = threads;
    const auto out = Model::load(folder, configuration)->prediction(DictionaryFeatureProvider::fromArrays({{"x", x}}));
    const auto c1 = out.multiArray("c1")->toFloats(), c2 = out.multiArray("c2")->toFloats();
    for (int64_t n = 0; n < 2; ++n)
      for (int64_t o = 0; o < 4; ++o)
        for (int64_t y = 0; y < 66; ++y)
          for (int64_t z = 0; z < 40; ++z) {
            // c1 and c2 share the output layout [2, 4, 66, 40], so one flat index addresses both.
            const size_t at = static_cast<size_t>(((n * 4 + o) * 66 + y) * 40 + z);
            // c1 reads input channel 1 only, because of the slice. c2 reads channels 0 and 1.
            ASSERT_NEAR(c1[at], direct(n, o, y, z, 1, 1), 1e-4) << "c1 " << n << o << " " << y << "," << z;
            ASSERT_NEAR(c2[at], direct(n, o, y, z, 0, 2), 1e-4) << "c2 " << n << o << " " << y << "," << z;
          }
  }
}

// Every operation of the table is run by some test of this file.
TEST(MilProgramTest, EveryOperationOfTheTableIsExercised) {
  // Seeded with operations run by this file's other tests or written only as constants and states.
  // The regex below scans just the reference programs.
  std::set<std::string> used = {"const", "identity", "read_state", "write_state", "constexpr_affine_dequantize",
                                "constexpr_blockwise_shift_scale", "constexpr_lut_to_dense", "constexpr_sparse_to_dense",
                                "constexpr_cast"};
  // Captures the word right after "= " when "(" follows. "y = relu(x = a)" yields relu, but "val =
  // fp32(" also yields fp32. Such extra names are harmless, since only table entries are checked.
  const std::regex call(R"(= ([a-z_0-9]+)\()");
  for (const auto& c : referenceCases())
    for (std::sregex_iterator it(c.program.begin(), c.program.end(), call), end; it != end; ++it) used.insert((*it)[1]);
  // Every entry of the operation table must appear in `used`. Names in `used` that are not in the
  // table are ignored.
  for (const auto& [name, spec] : mil::opTable()) EXPECT_TRUE(used.count(name)) << name << " has no test";
}

namespace {

// Two bytes per value, copied in host byte order. Values that float16 cannot hold are rounded by
// floatToHalf.
std::vector<uint8_t> halfBytes(const std::vector<float>& v) {
  std::vector<uint8_t> b(v.size() * 2);
  for (size_t i = 0; i < v.size(); ++i) {
    const uint16_t h = platform::dsp::floatToHalf(v[i]);
    std::memcpy(&b[i * 2], &h, 2);
  }
  return b;
}

// Packs values of `bits` bits from the least significant bit.
std::vector<uint8_t> pack(const std::vector<int>& values, int bits) {
  // Size rounds up to whole bytes. Six 2-bit values take 12 bits, so 2 bytes.
  std::vector<uint8_t> out((values.size() * static_cast<size_t>(bits) + 7) / 8, 0);
  for (size_t i = 0; i < values.size(); ++i)
    for (int b = 0; b < bits; ++b)
      if ((values[i] >> b) & 1) {
        // Value i occupies bits i * bits to i * bits + bits - 1, least significant first. pack({3,
        // 0, 2, 1}, 2) sets bits 0, 1, 5 and 6, giving byte 0x63.
        const size_t bit = i * static_cast<size_t>(bits) + static_cast<size_t>(b);
        out[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
      }
  return out;
}

// Builds a BLOBFILE reference to the weight file at `offset`. The old spelling wraps the path and
// offset as zero-rank tensors, so the parser is exercised on both forms.
std::string blob(const std::string& type, uint64_t offset, bool oldSpelling = false) {
  if (oldSpelling)
    return type + "(BLOBFILE(path = tensor<string, []>(\"@model_path/weights/weight.bin\"), offset = tensor<uint64, []>(" +
           std::to_string(offset) + ")))";
  return type + "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" + std::to_string(offset) + ")))";
}

}  // namespace

TEST(MilProgramTest, WeightsAndQuantisedWeightsLoadToTheirValues) {
  // Each add returns the offset that the program text below refers to. The offsets depend on the
  // order of the adds.
  mil::BlobWriter w;
  // fp16 weight, int8 affine (per-channel scale and zero point), 4-bit
  // palette, uint6 palette, packed-index palette, sparse, block-wise.
  const std::vector<float> plain = {0.5f, -1.25f, 3.0f, 1024.0f};
  // 8 bytes: four float16 values of 2 bytes each.
  const uint64_t oPlain = w.add(mil::DType::fp16, halfBytes(plain).data(), 8);
  const std::vector<int8_t> q = {-128, -1, 0, 5, 127, 64};
  // Six int8 values, read as [2, 3] by the program.
  const uint64_t oQ = w.add(mil::DType::int8, q.data(), q.size());
  // Eight 4-bit palette indices packed into 4 bytes.
  std::vector<int> idx4 = {0, 15, 7, 8, 1, 14, 3, 12};
  const auto p4 = pack(idx4, 4);
  const uint64_t oIdx4 = w.add(mil::DType::uint4, p4.data(), p4.size());
  std::vector<int> idx6 = {0, 63, 17, 42, 5};
  const auto p6 = pack(idx6, 6);
  // Five 6-bit indices take 30 bits, rounded up to 4 bytes.
  const uint64_t oIdx6 = w.add(mil::DType::uint6, p6.data(), p6.size());
  std::vector<float> lut64(64);
  for (int i = 0; i < 64; ++i) lut64[i] = static_cast<float>(i) * 0.25f - 4.0f;
  // A 64-entry float32 palette, lut64[i] = i / 4 - 4, so index 63 gives 11.75.
  const uint64_t oLut64 = w.add(mil::DType::fp32, lut64.data(), lut64.size() * 4);
  const std::vector<int8_t> i4 = {-8, 7, -1, 0, 3, -5};
  std::vector<int> i4raw;
  // Signed 4-bit values are stored as their low nibble in two's complement: -8 becomes 8, -1
  // becomes 15 and -5 becomes 11.
  for (auto v : i4) i4raw.push_back(v & 15);
  const auto pi4 = pack(i4raw, 4);
  const uint64_t oI4 = w.add(mil::DType::int4, pi4.data(), pi4.size());
  // Six 2-bit indices in 2 bytes: 0x63 and 0x0D. They are declared as uint8 [2], and the
  // operation's shape argument unpacks them to [2, 3].
  const auto packedBytes = pack({3, 0, 2, 1, 1, 3}, 2);
  const uint64_t oPacked = w.add(mil::DType::uint8, packedBytes.data(), packedBytes.size());
  // The bits 1, 0, 0, 1, 1, 0 pack to the byte 0x19, the same byte as maskBytes. So m and mb are
  // one mask declared two ways: uint1 [2, 3], and uint8 [1] with a shape.
  const std::vector<uint8_t> mask = pack({1, 0, 0, 1, 1, 0}, 1);
  const uint64_t oMask = w.add(mil::DType::uint1, mask.data(), mask.size());
  const std::vector<uint8_t> maskBytes = {0x19};  // 0b00011001: elements 0, 3, 4
  const uint64_t oMaskBytes = w.add(mil::DType::uint8, maskBytes.data(), 1);

  // Opset ios18 and program version 1.3 are needed for the blockwise, uint6 and uint1 forms used
  // below.
  const std::string text = R"(program(1.3)
{
  func main<ios18>(tensor<fp32, [1]> x, tensor<fp32, [1, 3]> v) {
    tensor<fp16, [4]> plain = const()[name = string("plain"), val = )" + blob("tensor<fp16, [4]>", oPlain) + R"(];
    tensor<int8, [2, 3]> q = const()[name = string("q"), val = )" + blob("tensor<int8, [2, 3]>", oQ, true) + R"(];
    tensor<fp32, [2, 3]> deq = constexpr_affine_dequantize(quantized_data = q, zero_point = tensor<int8, [2]>([1, -2]), scale = tensor<fp32, [2]>([0x1p-1, 0x1p+1]), axis = int32(0))[name = string("deq")];
    tensor<fp16, [2, 3]> deq16 = constexpr_affine_dequantize(quantized_data = q, zero_point = int8(1), scale = fp16(0x1p-2), axis = int32(1))[name = string("deq16")];
    tensor<fp32, [1, 2]> lin = linear(x = v, weight = deq16)[name = string("lin")];
    tensor<uint4, [2, 4]> i4 = const()[name = string("i4"), val = )" + blob("tensor<uint4, [2, 4]>", oIdx4) + R"(];
    tensor<fp16, [2, 1, 16, 1]> lut = const()[name = string("lut"), val = tensor<fp16, [2, 1, 16, 1]>([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115])];
    tensor<fp16, [2, 4]> pal4 = constexpr_lut_to_dense(indices = i4, lut = lut)[name = string("pal4")];
    tensor<uint6, [5]> i6 = const()[name = string("i6"), val = )" + blob("tensor<uint6, [5]>", oIdx6) + R"(];
    tensor<fp32, [64]> lut64 = const()[name = string("lut64"), val = )" + blob("tensor<fp32, [64]>", oLut64) + R"(];
    tensor<fp32, [1, 64, 1]> lut64r = reshape(x = lut64, shape = tensor<int32, [3]>([1, 64, 1]))[name = string("lut64r")];
    tensor<fp32, [5]> pal6 = constexpr_lut_to_dense(indices = i6, lut = lut64r)[name = string("pal6")];
    tensor<uint8, [2]> packed = const()[name = string("packed"), val = )" + blob("tensor<uint8, [2]>", oPacked) + R"(];
    tensor<fp32, [2, 3]> pal2 = constexpr_lut_to_dense(lut = tensor<fp32, [4]>([0x0p+0, 0x1p+0, 0x1p+1, 0x1.8p+1]), indices = packed, shape = tensor<uint32, [2]>([2, 3]))[name = string("pal2")];
    tensor<int4, [6]> s4 = const()[name = string("s4"), val = )" + blob("tensor<int4, [6]>", oI4) + R"(];
    tensor<fp32, [6]> bw = constexpr_blockwise_shift_scale(data = s4, scale = tensor<fp32, [2]>([0x1p-1, 0x1p+0]), offset = tensor<int4, [2]>([1, -1]))[name = string("bw")];
    tensor<uint1, [2, 3]> m = const()[name = string("m"), val = )" + blob("tensor<uint1, [2, 3]>", oMask) + R"(];
    tensor<fp32, [2, 3]> sp = constexpr_sparse_to_dense(nonzero_data = tensor<fp32, [3]>([0x1p+0, 0x1p+1, 0x1.8p+1]), mask = m)[name = string("sp")];
    tensor<uint8, [1]> mb = const()[name = string("mb"), val = )" + blob("tensor<uint8, [1]>", oMaskBytes) + R"(];
    tensor<fp32, [2, 3]> sp16 = constexpr_sparse_to_dense(nonzero_data = tensor<fp32, [3]>([0x1p+0, 0x1p+1, 0x1.8p+1]), mask = mb, shape = tensor<uint32, [2]>([2, 3]))[name = string("sp16")];
    tensor<fp32, [4]> widened = constexpr_cast(source_val = plain, output_dtype = string("fp32"))[name = string("widened")];
    tensor<fp32, [4]> shifted = add(x = widened, y = x)[name = string("shifted")];
  } -> (plain, deq, lin, pal4, pal6, pal2, bw, sp, sp16, shifted);
}
)";
  // The model is loaded from a folder that holds the blob file built above.
  const auto dir = freshMilDir("weights");
  // w.bytes() is passed by address and written to weights/weight.bin.
  const auto model = Model::load(writeProgram(dir, "Quantised", text, &w.bytes()));
  DictionaryFeatureProvider in;
  in.set("x", FeatureValue(array(ArrayDataType::float32, {1}, {1.0})));
  in.set("v", FeatureValue(array(ArrayDataType::float32, {1, 3}, {1.0, -2.0, 0.5})));
  const auto out = model->prediction(in);
  // Copies each output array out of the prediction, by name.
  const auto get = [&](const char* n) { return *out.featureValue(n)->multiArrayValue(); };
  // A float16 constant returned as an output keeps its float16 type. It is not widened.
  EXPECT_EQ(get("plain").dataType(), ArrayDataType::float16);
  // Tolerance 0: every value is exact in float16, including 1024.
  expectClose(get("plain"), {4}, {0.5, -1.25, 3.0, 1024.0}, 0, "plain");
  // (q - zero point) * scale per row.
  expectClose(get("deq"), {2, 3}, {(-128 - 1) * 0.5, (-1 - 1) * 0.5, (0 - 1) * 0.5, (5 + 2) * 2.0, (127 + 2) * 2.0, (64 + 2) * 2.0},
              0, "deq");
  // int8 weights dequantised to float16 (one scale, one zero point) in a
  // linear layer.
  const double v3[3] = {1.0, -2.0, 0.5};
  // The expected row r is the sum of v[k] * (q[r * 3 + k] - 1) * 0.25. For row 0: 1 · (-129) ·
  // 0.25 + (-2) · (-2) · 0.25 + 0.5 · (-1) · 0.25 = -32.25 + 1 - 0.125 = -31.375.
  std::vector<double> lin;
  for (int r = 0; r < 2; ++r) {
    double acc = 0;
    // One zero point (1) and one scale (0.25) apply to every element.
    for (int k = 0; k < 3; ++k) acc += v3[k] * (q[r * 3 + k] - 1) * 0.25;
    lin.push_back(acc);
  }
  expectClose(get("lin"), {1, 2}, lin, 1e-6, "lin");
  // Rows use their own table (blocks of one row each).
  expectClose(get("pal4"), {2, 4}, {0, 15, 7, 8, 101, 114, 103, 112}, 0, "pal4");
  std::vector<double> want6;
  // Each 6-bit index reads the 64-entry palette, e.g. 17 reads 0.25 and 42 reads 6.5.
  for (int i : idx6) want6.push_back(lut64[i]);
  expectClose(get("pal6"), {5}, want6, 0, "pal6");
  // The palette {0, 1, 2, 3} maps each index to its own value, so the output equals the unpacked
  // indices.
  expectClose(get("pal2"), {2, 3}, {3, 0, 2, 1, 1, 3}, 0, "pal2");
  std::vector<double> wantBw;
  // Two scales over six elements give blocks of three. The first three use (d - 1) · 0.5 and the
  // last three (d + 1) · 1. For example -8 gives -4.5, and the element at index 3, which is 0,
  // gives 1.
  for (size_t i = 0; i < i4.size(); ++i) wantBw.push_back(i < 3 ? (i4[i] - 1) * 0.5 : (i4[i] + 1) * 1.0);
  expectClose(get("bw"), {6}, wantBw, 0, "bw");
  // Mask bits at positions 0, 3 and 4 receive the nonzero values 1, 2 and 3 in order. Every other
  // position is 0.
  expectClose(get("sp"), {2, 3}, {1, 0, 0, 2, 3, 0}, 0, "sp");
  // The byte-mask form must give the same dense result as the uint1 mask.
  expectClose(get("sp16"), {2, 3}, {1, 0, 0, 2, 3, 0}, 0, "sp16");
  // Float16 weights widened to float32 and shifted by x = 1.
  expectClose(get("shifted"), {4}, {1.5, -0.25, 4.0, 1025.0}, 0, "shifted");
}

// Weights large enough for the product kernels are read as stored: float16
// from the mapped file, int8 through constexpr_affine_dequantize without
// being dequantised at load. The products equal the dequantised weights'
// product (float32 rounding only: the 8-bit weights are not rounded to the
// declared float16 on the way), for one activation row, many, and a
// pointwise convolution; another use of the same dequantised constant gets
// it dequantised as before.
TEST(MilProgramTest, LargeWeightsAreReadAsStoredAndGiveTheDequantisedProduct) {
  // 256 outputs, 300 inputs, 20 activation rows and 9 positions for the pointwise convolution.
  // These are sizes the products are laid out for, as the test's comment says.
  constexpr int N = 256, K = 300, M = 20, T = 9;
  // A fixed seed makes weights, scales and inputs the same on every run.
  std::mt19937 rng(83);
  std::uniform_real_distribution<float> d(-1, 1);
  // int8 values in -127..127.
  std::uniform_int_distribution<int> q8(-127, 127);
  std::vector<uint16_t> w16(N * K);
  std::vector<int8_t> q(N * K);
  std::vector<uint16_t> scale16(N);
  for (auto& v : w16) v = platform::dsp::floatToHalf(d(rng) * 0.1f);
  for (auto& v : q) v = static_cast<int8_t>(q8(rng));
  // Per-row scales in 0.001..0.003, stored as float16. The expected values below read them back
  // through halfToFloat, matching what the model sees.
  for (auto& v : scale16) v = platform::dsp::floatToHalf(0.001f + 0.002f * std::fabs(d(rng)));
  mil::BlobWriter w;
  const uint64_t oW = w.add(mil::DType::fp16, w16.data(), w16.size() * 2);
  const uint64_t oQ = w.add(mil::DType::int8, q.data(), q.size());
  const uint64_t oS = w.add(mil::DType::fp16, scale16.data(), scale16.size() * 2);
  // One scalar zero point, 3, for every row.
  const std::string zero = "int8(3)";
  const std::string deq = "constexpr_affine_dequantize(quantized_data = " + blob("tensor<int8, [256, 300]>", oQ) +
                          ", zero_point = " + zero + ", scale = " + blob("tensor<fp16, [256]>", oS) + ", axis = int32(0))";
  // The same int8 bytes are read a second time as [256, 300, 1], the weight shape of a 1-D
  // convolution with kernel width 1.
  const std::string deq3 = "constexpr_affine_dequantize(quantized_data = " + blob("tensor<int8, [256, 300, 1]>", oQ) +
                           ", zero_point = " + zero + ", scale = " + blob("tensor<fp16, [256]>", oS) + ", axis = int32(0))";
  // w8 is used four times: by lin8 and row8, through w8c by pw8, and by the mul in `twice`, which
  // is not a product.
  const std::string text = R"(program(1.0)
{
  func main<ios17>(tensor<fp32, [20, 300]> x, tensor<fp32, [1, 300]> one, tensor<fp32, [1, 300, 9]> xc) {
    tensor<fp16, [256, 300]> w16 = const()[name = string("w16"), val = )" + blob("tensor<fp16, [256, 300]>", oW) + R"(];
    tensor<fp16, [256, 300]> w8 = )" + deq + R"([name = string("w8")];
    tensor<fp16, [256, 300, 1]> w8c = )" + deq3 + R"([name = string("w8c")];
    tensor<fp32, [20, 256]> lin16 = linear(x = x, weight = w16)[name = string("lin16")];
    tensor<fp32, [20, 256]> lin8 = linear(x = x, weight = w8, bias = tensor<fp32, [256]>([)" + [] {
    // The bias is i mod 7 for output i, written as a literal list: "0.0, 1.0, ..., 6.0, 0.0, ...".
    std::string b;
    for (int i = 0; i < N; ++i) b += (i ? ", " : "") + std::to_string(i % 7) + ".0";
    return b;
  }() + R"(]))[name = string("lin8")];
    tensor<fp32, [1, 256]> row8 = linear(x = one, weight = w8)[name = string("row8")];
    tensor<fp32, [1, 256, 9]> pw8 = conv(x = xc, weight = w8c)[name = string("pw8")];
    tensor<fp32, [256, 300]> twice = mul(x = w8, y = fp32(0x1p+1))[name = string("twice")];
    tensor<fp32, [256]> sums = reduce_sum(x = twice, axes = tensor<int32, [1]>([1]), keep_dims = bool(false))[name = string("sums")];
  } -> (lin16, lin8, row8, pw8, sums);
}
)";
  const auto dir = freshMilDir("in-place");
  const auto folder = writeProgram(dir, "InPlace", text, &w.bytes());
  // The packed-weight layout exists only where WeightMatrix reports it available. Elsewhere the
  // values below are still checked.
  if (platform::dsp::WeightMatrix::available()) {
    // The products hold the weights as stored: float16 and int8.
    const auto program = mil::loadProgram(folder, "InPlace", std::nullopt);
    std::vector<platform::dsp::WeightMatrix::Storage> kinds;
    for (const auto& n : program->nodes)
      if (n.packedWeight) kinds.push_back(n.packedWeight->storage());
    using S = platform::dsp::WeightMatrix::Storage;
    // Packed nodes in program order: lin16 is float16, and lin8, row8 and pw8 are int8. `twice`
    // gets no packed weight.
    EXPECT_EQ(kinds, (std::vector<S>{S::float16, S::int8, S::int8, S::int8}));
  }
  const auto model = Model::load(folder);
  std::vector<double> x(M * K), xc(K * T), one(K);
  for (auto& v : x) v = d(rng);
  for (auto& v : xc) v = d(rng);
  for (auto& v : one) v = d(rng);
  DictionaryFeatureProvider in;
  in.set("x", FeatureValue(array(ArrayDataType::float32, {M, K}, x)));
  in.set("one", FeatureValue(array(ArrayDataType::float32, {1, K}, one)));
  in.set("xc", FeatureValue(array(ArrayDataType::float32, {1, K, T}, xc)));
  const auto out = model->prediction(in);
  const auto get = [&](const char* n) { return *out.featureValue(n)->multiArrayValue(); };
  // Dequantised in double with no rounding to float16: (q - 3) · scale. The products must match
  // this, not the float16-rounded weight.
  const auto w8 = [&](int r, int k) { return (q[r * K + k] - 3.0) * platform::dsp::halfToFloat(scale16[r]); };
  // Reads the float16 weight as stored.
  const auto w16v = [&](int r, int k) { return double(platform::dsp::halfToFloat(w16[r * K + k])); };
  // Per output: the value, and the size of its terms for the tolerance.
  const auto check = [&](const char* name, int rows, int cols, const auto& value) {
    const MultiArray got = get(name);
    ASSERT_EQ(got.count(), rows * cols) << name;
    for (int i = 0; i < rows * cols; ++i) {
      double size = 1;
      const double want = value(i, size);
      // Comparing against the sum of |terms| rather than |sum| allows for cancellation among 300
      // float32 products.
      ASSERT_NEAR(got.value(i), want, 1e-5 * size) << name << "[" << i << "]";
    }
  };
  check("lin16", M, N, [&](int i, double& size) {
    double acc = 0;
    for (int k = 0; k < K; ++k) {
      // Output i lies at row i / N and column i % N of the [20, 256] result.
      acc += x[(i / N) * K + k] * w16v(i % N, k);
      size += std::fabs(x[(i / N) * K + k] * w16v(i % N, k));
    }
    return acc;
  });
  check("lin8", M, N, [&](int i, double& size) {
    // Starts from the bias: output column c gets c mod 7, matching the literal list.
    double acc = (i % N) % 7;
    for (int k = 0; k < K; ++k) {
      acc += x[(i / N) * K + k] * w8(i % N, k);
      size += std::fabs(x[(i / N) * K + k] * w8(i % N, k));
    }
    return acc;
  });
  check("row8", 1, N, [&](int i, double& size) {
    double acc = 0;
    for (int k = 0; k < K; ++k) {
      acc += one[k] * w8(i, k);
      size += std::fabs(one[k] * w8(i, k));
    }
    return acc;
  });
  check("pw8", N, T, [&](int i, double& size) {
    // pw8's output is [1, 256, 9], so i = r * 9 + t. The input xc is [1, 300, 9], so input channel
    // k at position t sits at k * 9 + t.
    const int r = i / T, t = i % T;
    double acc = 0;
    for (int k = 0; k < K; ++k) {
      acc += xc[k * T + t] * w8(r, k);
      size += std::fabs(xc[k * T + t] * w8(r, k));
    }
    return acc;
  });
  // The other use dequantises to the declared float16.
  const MultiArray sums = get("sums");
  for (int r = 0; r < N; ++r) {
    double want = 0;
    // The mul reads w8 dequantised to its declared float16. Each weight is therefore rounded to
    // half before it is doubled and summed, unlike in the products above.
    for (int k = 0; k < K; ++k) want += 2.0 * platform::dsp::halfToFloat(platform::dsp::floatToHalf(static_cast<float>(w8(r, k))));
    ASSERT_NEAR(sums.value(r), want, 1e-4 * (1 + std::fabs(want))) << "sums[" << r << "]";
  }
}

// Large weights are read from the mapped weight file during predictions. A
// file changed in place under a loaded model (cut short, or rewritten with
// other bytes) fails the next prediction with an error naming the file,
// instead of a SIGBUS or a silently different answer; a file replaced by
// rename leaves the loaded model as it was.
TEST(MilProgramTest, WeightFilesChangedUnderALoadedModelFailItsPredictionsClearly) {
  // Skipped where weights are not read in place, because then a changed file could not affect a
  // loaded model.
  if (!platform::dsp::WeightMatrix::available()) GTEST_SKIP() << "this CPU reads no weights in place";
  constexpr int N = 256, K = 300;
  std::vector<float> weights(N * K);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-1, 1);
  for (auto& v : weights) v = d(rng);
  mil::BlobWriter w;
  // float32 weights, 256 × 300, large enough to be read from the mapped file according to the
  // test's comment.
  const uint64_t offset = w.add(mil::DType::fp32, weights.data(), weights.size() * 4);
  const std::string text = R"(program(1.0)
{
  func main<ios17>(tensor<fp32, [2, 300]> x) {
    tensor<fp32, [256, 300]> w = const()[name = string("w"), val = )" + blob("tensor<fp32, [256, 300]>", offset) + R"(];
    tensor<fp32, [2, 256]> y = linear(x = x, weight = w)[name = string("y")];
  } -> (y);
}
)";
  std::vector<double> x(2 * K);
  for (auto& v : x) v = d(rng);
  DictionaryFeatureProvider in;
  in.set("x", FeatureValue(array(ArrayDataType::float32, {2, K}, x)));

  // Each case changes the weight file in one way. `fails` says whether the loaded model must then
  // refuse predictions and report the file as changed.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool fails;
  };
  // A fresh folder is written per case, so each change starts from an intact file.
  const std::vector<Case> cases = {
      {"cut short in place", [](const fs::path& f) { fs::resize_file(f, 128); }, true},
      {"rewritten in place: same size, other bytes, new modification time",
       [&](const fs::path& f) {
         // The old modification time is kept so that the new one can be set to a known later time.
         const auto modified = fs::last_write_time(f);
         std::fstream file(f, std::ios::binary | std::ios::in | std::ios::out);
         // Overwrites from 64 bytes past the entry's offset with the negated weights. The file
         // size must stay the same, which the assertion below confirms.
         file.seekp(static_cast<std::streamoff>(offset + 64));
         std::vector<float> other(weights.size());
         for (size_t i = 0; i < other.size(); ++i) other[i] = -weights[i];
         file.write(reinterpret_cast<const char*>(other.data()), static_cast<std::streamsize>(other.size() * 4));
         file.close();
         // The write must not have grown the file, so this case differs from the first in content
         // and time only, not in size.
         ASSERT_EQ(fs::file_size(f), w.bytes().size());
         // The time is set one second past the old one, so it differs from the time seen at load
         // even when the write lands within the file system's timestamp resolution.
         fs::last_write_time(f, modified + std::chrono::seconds(1));
       },
       true},
      {"replaced by rename",
       [&](const fs::path& f) {
         // A new file of the same size, all zeros, is renamed over the old path. The loaded model
         // keeps reading the file it mapped at load.
         writeFile(f.parent_path() / "new.bin", std::vector<uint8_t>(w.bytes().size(), 0));
         fs::rename(f.parent_path() / "new.bin", f);
       },
       false},
  };
  // Each case gets its own folder and model, so one case's change never reaches another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = writeProgram(freshMilDir("changed"), "Changed", text, &w.bytes());
    const fs::path file = folder / "weights" / "weight.bin";
    const auto model = Model::load(folder);
    // A prediction before the change gives the reference result. It also makes sure the weights
    // have been read once.
    const MultiArray before = *model->prediction(in).featureValue("y")->multiArrayValue();
    // An untouched file must not count as changed.
    EXPECT_FALSE(model->weightFilesChangedOnDisk());
    c.change(file);
    // After a change in place the model reports it. After a rename it must not.
    EXPECT_EQ(model->weightFilesChangedOnDisk(), c.fails);
    if (!c.fails) {
      const MultiArray after = *model->prediction(in).featureValue("y")->multiArrayValue();
      EXPECT_EQ(after.toFloats(), before.toFloats());
      continue;
    }
    // Refusal is checked twice to show that a failed prediction does not clear the condition.
    for (int attempt = 0; attempt < 2; ++attempt) {  // and it stays refused
      const ModelError e = catchMilError([&] { (void)model->prediction(in); });
      EXPECT_EQ(e.errorCase(), ModelError::Case::predictionFailed);
      EXPECT_NE(e.message().find("the weight file \"" + file.string() +
                                 "\" changed on disk after the model was loaded; load the model again"),
                std::string::npos)
          << e.message();
    }
  }
}

TEST(MilProgramTest, StatesAreReadAndWrittenAcrossPredictions) {
  // acc accumulates x over predictions. steps counts predictions, and write_state returns the
  // value written as `written`. `now` reads acc again after the write within the same prediction.
  const std::string text = R"(program(1.3)
{
  func main<ios18>(tensor<fp16, [1, 4]> x, state<tensor<fp16, [1, 4]>> acc, state<tensor<int32, [1]>> steps) {
    tensor<fp16, [1, 4]> old = read_state(input = acc)[name = string("old")];
    tensor<fp16, [1, 4]> sum = add(x = old, y = x)[name = string("sum")];
    write_state(data = sum, input = acc)[name = string("w1")];
    tensor<int32, [1]> n = read_state(input = steps)[name = string("n")];
    tensor<int32, [1]> n1 = add(x = n, y = tensor<int32, [1]>([1]))[name = string("n1")];
    tensor<int32, [1]> written = write_state(data = n1, input = steps)[name = string("w2")];
    tensor<fp16, [1, 4]> now = read_state(input = acc)[name = string("now")];
  } -> (now, written);
}
)";
  const auto dir = freshMilDir("state");
  const auto model = Model::load(writeProgram(dir, "Stateful", text));
  // Both states appear in the description, in declaration order, with acc first. That is why index
  // 0 is float16.
  ASSERT_EQ(model->modelDescription().states.size(), 2u);
  EXPECT_EQ(model->modelDescription().states[0].dataType, ArrayDataType::float16);
  // A new state for this model. The results below show it starts at zero.
  auto state = model->makeState();
  DictionaryFeatureProvider in;
  in.set("x", FeatureValue(array(ArrayDataType::float16, {1, 4}, {1, 2, 3, 0.5})));
  // A stateful model run without a state fails as stateRequired and does not proceed.
  EXPECT_EQ(catchMilError([&] { model->prediction(in); }).errorCase(), ModelError::Case::stateRequired);
  // The first prediction leaves acc = x and steps = 1.
  model->prediction(in, *state);
  const auto out = model->prediction(in, *state);
  // After the second prediction, acc = 2x = {2, 4, 6, 1} and steps = 2. Both are exact in float16
  // and int32.
  expectClose(*out.featureValue("now")->multiArrayValue(), {1, 4}, {2, 4, 6, 1}, 0, "now");
  // `written` returns the value just stored: 1 + 1 = 2 on the second run.
  expectClose(*out.featureValue("written")->multiArrayValue(), {1}, {2}, 0, "written");
  expectClose(state->multiArray("acc"), {1, 4}, {2, 4, 6, 1}, 0, "state");
}

TEST(MilProgramTest, FunctionsMetadataAndFlexibleShapes) {
  // Exercises a program-level attribute, the zero-rank tensor spelling of names and constants, and
  // a flexible last axis with default shape [1, 3, 2]. It also has a second function, negate, with
  // a fixed shape.
  const std::string text = R"(program(1.0)
[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{"coremltools-version", "8.0"}})]
{
  func main<ios17>(tensor<fp32, [1, 3, ?]> x) [FlexibleShapeInformation = tuple<tuple<tensor<string, []>, dict<tensor<string, []>, tensor<int32, [?]>>>>((("DefaultShapes", {{"x", [1, 3, 2]}})))] {
    tensor<fp32, [1, 3, ?]> y = mul(x = x, y = tensor<fp32, []>(0x1p+1))[name = tensor<string, []>("y")];
  } -> (y);
  func negate<ios17>(tensor<fp32, [1, 3, 2]> x) {
    tensor<fp32, [1, 3, 2]> y = mul(x = x, y = fp32(-0x1p+0))[name = string("y")];
  } -> (y);
}
)";
  // The metadata holds unknown keys, user metadata and a per-function schema. The range [1, 10] on
  // the last axis bounds main's flexible input, and negate is given one enumerated shape.
  const std::string metadata = R"([{
    "metadataOutputVersion": "3.0", "specificationVersion": 8, "unknownKey": {"nested": [1, 2]},
    "modelType": {"name": "MLModelType_mlProgram"},
    "userDefinedMetadata": {"com.example.version": "2", "language": "tone"},
    "defaultFunctionName": "main",
    "inputSchema": [{"name": "x", "type": "MultiArray", "dataType": "Float32", "shape": "[1, 3, 2]",
                     "hasShapeFlexibility": "1", "shapeRange": "[[1, 1], [3, 3], [1, 10]]", "isOptional": "0"}],
    "outputSchema": [{"name": "y", "type": "MultiArray", "dataType": "Float32", "shape": "[]"}],
    "functions": [
      {"name": "main", "inputSchema": [{"name": "x", "type": "MultiArray", "dataType": "Float32", "shape": "[1, 3, 2]",
                                        "shapeRange": "[[1, 1], [3, 3], [1, 10]]"}], "outputSchema": []},
      {"name": "negate", "inputSchema": [{"name": "x", "type": "MultiArray", "dataType": "Float32", "shape": "[1, 3, 2]",
                                          "enumeratedShapes": "[[1, 3, 2]]"}]}
    ]
  }])";
  const auto dir = freshMilDir("functions");
  const auto folder = writeProgram(dir, "Multi", text, nullptr, metadata);
  const auto model = Model::load(folder);
  const auto& d = model->modelDescription();
  ASSERT_EQ(d.inputs.size(), 1u);
  // The described input shape is the default [1, 3, 2], not the declared [1, 3, ?].
  EXPECT_EQ(d.inputs[0].shape, (Shape{1, 3, 2}));
  // A shapeRange in the metadata makes the input's constraint a range.
  EXPECT_EQ(d.inputs[0].shapeConstraint.kind, ShapeConstraint::Kind::range);
  EXPECT_EQ(d.metadata.at("language"), "tone");
  // Lengths 1 and 10 are the ends of the range and 7 lies inside. Each output must be exactly
  // twice its input.
  for (int64_t len : {1, 7, 10}) {
    std::vector<double> v(static_cast<size_t>(3 * len));
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i);
    DictionaryFeatureProvider in;
    in.set("x", FeatureValue(array(ArrayDataType::float32, {1, 3, len}, v)));
    const auto out = model->prediction(in);
    for (auto& e : v) e *= 2;
    expectClose(*out.featureValue("y")->multiArrayValue(), {1, 3, len}, v, 0, "main");
  }
  DictionaryFeatureProvider tooLong;
  // Length 11 is one past the range's upper bound of 10, so the input is refused before running.
  tooLong.set("x", FeatureValue(array(ArrayDataType::float32, {1, 3, 11}, std::vector<double>(33, 0.0))));
  EXPECT_EQ(catchMilError([&] { model->prediction(tooLong); }).errorCase(), ModelError::Case::invalidInput);

  ModelConfiguration config;
  // Selects the second function at load. Without a name the model runs main, as the loads above
  // do.
  config.functionName = "negate";
  const auto negate = Model::load(folder, config);
  // negate's schema lists enumeratedShapes, so its constraint is of the enumerated kind.
  EXPECT_EQ(negate->modelDescription().inputs[0].shapeConstraint.kind, ShapeConstraint::Kind::enumerated);
  DictionaryFeatureProvider in;
  in.set("x", FeatureValue(array(ArrayDataType::float32, {1, 3, 2}, {1, 2, 3, 4, 5, 6})));
  expectClose(*negate->prediction(in).featureValue("y")->multiArrayValue(), {1, 3, 2}, {-1, -2, -3, -4, -5, -6}, 0, "negate");
  // A function name that the program lacks fails the load, and the message names the function.
  config.functionName = "missing";
  const auto e = catchMilError([&] { Model::load(folder, config); });
  EXPECT_EQ(e.errorCase(), ModelError::Case::invalidModel);
  EXPECT_NE(e.message().find("missing"), std::string::npos);
}

TEST(MilProgramTest, HostileMetadataIsInvalidModel) {
  // A program that runs, so every failure below comes from metadata.json alone.
  const std::string text = "program(1.0) { func main(tensor<fp32, [1]> x) { } -> (x); }";
  const auto dir = freshMilDir("metadata");
  // Each metadata text must fail the load as invalidModel. The cases cover 100000 nested brackets,
  // a shape string of 5000 brackets, broken JSON, an array where an object is expected, two
  // top-level objects and another model type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"deep", std::string(100000, '[') + std::string(100000, ']')},
      {"deep shape", R"([{"inputSchema": [{"name": "x", "shape": ")" + std::string(5000, '[') + R"("}]}])"},
      {"not json", "{"},
      {"wrong kind", R"([{"inputSchema": {"name": "x"}}])"},
      {"two objects", "[{}, {}]"},
      {"other model", R"([{"modelType": {"name": "MLModelType_pipeline"}}])"},
  };
  for (const auto& [what, metadata] : cases) {
    SCOPED_TRACE(what);
    const auto folder = writeProgram(dir, "Meta", text, nullptr, metadata);
    EXPECT_EQ(catchMilError([&] { Model::load(folder); }).errorCase(), ModelError::Case::invalidModel);
  }
  // Over its cap the file is refused without being read, and the error says
  // it is too large rather than leaving the reader to guess at damage.
  const auto folder = writeProgram(dir, "Large", text, nullptr, "[{}]");
  // 16 << 20 is 16777216 bytes. One byte more puts the file just over the cap named in the
  // message. resize_file fills the extra length with zero bytes.
  fs::resize_file(folder / "metadata.json", (uintmax_t{16} << 20) + 1);
  const auto e = catchMilError([&] { Model::load(folder); });
  EXPECT_EQ(e.errorCase(), ModelError::Case::invalidModel);
  // The message must give the file name and the cap in bytes.
  EXPECT_NE(e.message().find("\"metadata.json\" cannot be read: it is larger than 16777216 bytes"), std::string::npos)
      << e.message();
}

// A folder with no model.mil but an espresso network file, and metadata naming the neural-network
// type. It must be refused with both the type and the missing model.mil named.
TEST(MilProgramTest, NeuralNetworkFoldersAreRefusedClearly) {
  const auto dir = freshMilDir("nn");
  const fs::path folder = dir / "Old.mlmodelc";
  // These bytes differ from those writeProgram puts in coremldata.bin. The load must still fail on
  // the folder's other contents.
  writeFile(folder / "coremldata.bin", std::string("\x01\x02", 2));
  writeFile(folder / "model.espresso.net", std::string("{}"));
  writeFile(folder / "metadata.json", std::string(R"([{"modelType": {"name": "MLModelType_neuralNetwork"}}])"));
  const auto e = catchMilError([&] { Model::load(folder); });
  EXPECT_EQ(e.errorCase(), ModelError::Case::invalidModel);
  EXPECT_NE(e.message().find("MLModelType_neuralNetwork"), std::string::npos) << e.message();
  // The message must point to model.mil, the file an ML program needs.
  EXPECT_NE(e.message().find("model.mil"), std::string::npos) << e.message();
}

namespace {

const char* kSmallProgram = R"(program(1.3)
{
  func main<ios18>(tensor<fp32, [1, 4]> x) {
    tensor<fp16, [3, 4]> w = const()[name = string("w"), val = tensor<fp16, [3, 4]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(64)))];
    tensor<fp32, [3, 4]> w32 = cast(x = w, dtype = string("fp32"))[name = string("w32")];
    tensor<fp32, [1, 3]> y = linear(x = x, weight = w32)[name = string("y")];
    tensor<fp32, [1, 3]> z = softmax(x = y, axis = int32(-1))[name = string("z")];
  } -> (z);
}
)";

// One float16 blob of 12 values, cycling -0.5, -0.25, 0, 0.25, 0.5, matching w's [3, 4]
// declaration: 24 bytes.
std::vector<uint8_t> smallBlob() {
  mil::BlobWriter w;
  std::vector<float> v(12);
  for (int i = 0; i < 12; ++i) v[i] = static_cast<float>(i % 5) * 0.25f - 0.5f;
  w.add(mil::DType::fp16, halfBytes(v).data(), 24);
  return w.bytes();
}

}  // namespace

TEST(MilProgramTest, MalformedProgramsAndBlobsAreInvalidModelNamingTheLineOrBlob) {
  // Every blob case starts from this intact blob.
  const auto good = smallBlob();
  struct Bad {
    std::string what;
    std::string text;
    std::vector<uint8_t> blob;
    std::string expect;
  };
  // Replaces the first occurrence of `from` in the small program with `to`. A `from` that is not
  // found records a failure.
  auto text = [&](const std::string& from, const std::string& to) {
    std::string t = kSmallProgram;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  // Copies the intact blob and overwrites bytes at `offset`. The cases write at 4, 64, 72 and 80,
  // which their expected messages tie to the version, the sentinel, the size and the data offset.
  auto blobWith = [&](size_t offset, std::vector<uint8_t> bytes) {
    auto b = good;
    std::memcpy(b.data() + offset, bytes.data(), bytes.size());
    return b;
  };
  // The first 150 bytes keep the blob's header region but cut off the data, so the weight lies
  // outside the file.
  std::vector<uint8_t> truncated(good.begin(), good.begin() + 150);
  const std::vector<Bad> cases = {
      {"syntax", text("linear(x = x,", "linear(x = x"), good, "line 6"},
      {"unknown op", text("softmax(", "frobnicate("), good, "\"frobnicate\" is not supported"},
      {"unknown type", text("tensor<fp32, [1, 3]> y", "tensor<fp33, [1, 3]> y"), good, "line 6: unknown element type \"fp33\""},
      {"undefined value", text("linear(x = x,", "linear(x = q,"), good, "\"q\""},
      {"defined twice", text("tensor<fp32, [1, 3]> z", "tensor<fp32, [1, 3]> y"), good, "twice"},
      {"missing argument", text("weight = w32", "bias = w32"), good, "\"weight\""},
      {"offset outside", text("offset = uint64(64)", "offset = uint64(999999)"), good, "offset 999999"},
      {"offset huge", text("offset = uint64(64)", "offset = uint64(18446744073709551615)"), good, "lies outside"},
      {"wrong sentinel", kSmallProgram, blobWith(64, {0, 0, 0, 0}), "sentinel"},
      {"declared type differs", text("tensor<fp16, [3, 4]>(BLOB", "tensor<fp32, [3, 4]>(BLOB"), good, "fp16"},
      {"size mismatch", text("tensor<fp16, [3, 4]>(BLOB", "tensor<fp16, [3, 5]>(BLOB"), good, "bytes"},
      {"data outside", kSmallProgram, truncated, "outside"},
      {"data offset absurd", kSmallProgram, blobWith(80, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}), "outside"},
      {"size absurd", kSmallProgram, blobWith(72, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), "bytes"},
      {"wrong version", kSmallProgram, blobWith(4, {9, 0, 0, 0}), "version 9"},
      {"absurd shape", text("tensor<fp16, [3, 4]> w =", "tensor<fp16, [3000000000, 4000000000]> w ="), good, "absurdly large"},
      {"path escapes", text("@model_path/weights/weight.bin", "@model_path/../../etc/passwd"), good, "not inside the model"},
      {"absolute path", text("@model_path/weights/weight.bin", "/etc/passwd"), good, "not inside the model"},
      {"literal count", text("axis = int32(-1)", "axis = tensor<int32, [2]>([1])"), good, "holds 1 values"},
      {"int32 literal beyond its range", text("axis = int32(-1)", "axis = int32(4294967297)"), good,
       "\"4294967297\" is out of range for int32"},
      {"int32 tensor literal beyond its range", text("axis = int32(-1)", "axis = tensor<int32, [2]>([4294967297, -99999999999])"),
       good, "out of range for int32"},
      {"declared output too large", text("tensor<fp32, [1, 3]> y", "tensor<fp32, [65536, 16384]> y"), good,
       "more than the 2 GiB"},
      {"no function", "program(1.0) { }", good, "no function"},
      {"nested blocks", text("tensor<fp32, [1, 3]> z = softmax(x = y, axis = int32(-1))[name = string(\"z\")];",
                             "tensor<fp32, [1, 3]> z = cond(pred = y)[name = string(\"z\")] { };"),
       good, "nested blocks"},
      {"deep nesting", text("tensor<fp32, [1, 3]> z", std::string(200, '(')), good, "line 7"},
  };
  const auto dir = freshMilDir("bad");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Folders are named Bad0, Bad1 and so on, so every message can be checked for naming its
    // model.
    const auto folder = writeProgram(dir, "Bad" + std::to_string(n++), c.text, &c.blob);
    // Every case must fail at load. None may reach a prediction.
    const auto e = catchMilError([&] { Model::load(folder); });
    EXPECT_EQ(e.errorCase(), ModelError::Case::invalidModel) << e.description();
    EXPECT_NE(e.message().find(c.expect), std::string::npos) << e.message();
    // The message must name the model, i.e. contain "Bad" from its folder name.
    EXPECT_NE(e.message().find("Bad"), std::string::npos) << "names the model: " << e.message();
  }
  // The intact folder loads and runs.
  const auto model = Model::load(writeProgram(dir, "Good", kSmallProgram, &good));
  DictionaryFeatureProvider in;
  in.set("x", FeatureValue(array(ArrayDataType::float32, {1, 4}, {1, 2, 3, 4})));
  // softmax over [1, 3] gives three values.
  EXPECT_EQ(model->prediction(in).featureValue("z")->multiArrayValue()->count(), 3);
}

// Malformed arguments of the window, resampling and block operations:
// each program fails with a ModelError naming the problem, at load where
// its arguments are constants, else at prediction, before anything of the
// result's size is allocated; odd but valid values give results.
TEST(MilProgramTest, MalformedWindowResizeAndBlockArgumentsAreErrorsNotCrashes) {
  // One case: the opset, the declared type of x, the statement that makes y, and the message
  // fragment expected. An empty `expect` means the program must run and give finite values.
  struct Hostile {
    std::string what;
    std::string opset;
    std::string input;      // x's declared type
    std::string statement;  // makes y
    std::string expect;     // in the message; empty: runs
  };
  // y is declared with unknown extents, so the declaration never decides the case. The operation's
  // own checks do.
  const std::string y4 = "tensor<fp32, [?, ?, ?, ?]> y = ";
  // A 2×2 window, reused by most pooling cases.
  const std::string k22 = "kernel_sizes = tensor<int32, [2]>([2, 2])";
  // Some errors come from constant arguments at load, others from values computed at prediction,
  // such as the run-time shape case, where s = 100000 · 10 per axis. Either error case is
  // accepted.
  const std::vector<Hostile> cases = {
      {"pool of rank 0", "ios18", "tensor<fp32, []>", "tensor<fp32, []> y = max_pool(x = x, " + k22 + ", pad_type = string(\"valid\"))", "x must be [N, C, ...]"},
      {"kernel of wrong length", "ios18", "tensor<fp32, [1, 1, 4, 4]>", y4 + "avg_pool(x = x, kernel_sizes = tensor<int32, [1]>([2]), pad_type = string(\"valid\"))", "kernel_sizes needs 2 values"},
      {"zero stride", "ios18", "tensor<fp32, [1, 1, 4, 4]>", y4 + "max_pool(x = x, " + k22 + ", strides = tensor<int32, [2]>([0, 1]), pad_type = string(\"valid\"))", "1 or more"},
      {"negative pad", "ios18", "tensor<fp32, [1, 1, 4, 4]>", y4 + "l2_pool(x = x, " + k22 + ", pad_type = string(\"custom\"), pad = tensor<int32, [4]>([0, -1, 0, 0]))", "pads must lie"},
      {"kernel beyond padded input", "ios18", "tensor<fp32, [1, 1, 4, 4]>", y4 + "max_pool(x = x, kernel_sizes = tensor<int32, [2]>([9, 1]), pad_type = string(\"custom\"), pad = tensor<int32, [4]>([2, 2, 0, 0]))", "larger than the padded input"},
      {"huge windows over a long input", "ios18", "tensor<fp32, [1, 1, 1048576]>", "tensor<fp32, [?, ?, ?]> y = avg_pool(x = x, kernel_sizes = tensor<int32, [1]>([1048576]), pad_type = string(\"custom\"), pad = tensor<int32, [2]>([1048575, 1048575]))", "more than 2^36"},
      {"same_lower before ios16", "ios15", "tensor<fp32, [1, 1, 4, 4]>", y4 + "max_pool(x = x, " + k22 + ", pad_type = string(\"same_lower\"))", "ios16"},
      {"ceil mode with same", "ios18", "tensor<fp32, [1, 1, 4, 4]>", y4 + "avg_pool(x = x, " + k22 + ", pad_type = string(\"same\"), ceil_mode = bool(true))", "ceil_mode"},
      {"3-D conv kernel beyond input", "ios18", "tensor<fp32, [1, 1, 2, 2, 2]>", "tensor<fp32, [?, ?, ?, ?, ?]> y = conv(x = x, weight = tensor<fp32, [1, 1, 3, 1, 1]>([1, 2, 3]))", "larger than the padded input"},
      {"3-D conv weight of wrong rank", "ios18", "tensor<fp32, [1, 1, 2, 2, 2]>", "tensor<fp32, [?, ?, ?, ?, ?]> y = conv(x = x, weight = tensor<fp32, [1, 1, 1, 1]>([1]))", "weight"},
      {"absurd scale", "ios18", "tensor<fp32, [1, 1, 4, 4]>", y4 + "upsample_nearest_neighbor(x = x, scale_factor_height = fp32(1e30))", "impossible size"},
      {"negative scale", "ios18", "tensor<fp32, [1, 1, 4, 4]>", y4 + "upsample_bilinear(x = x, scale_factor_width = fp32(-2))", "impossible size"},
      {"result beyond any tensor", "ios18", "tensor<fp32, [1, 1000, 4, 4]>", y4 + "resize_bilinear(x = x, target_size_height = int32(2000000000), target_size_width = int32(2000000000))", "absurdly large"},
      {"run-time shape beyond any tensor", "ios18", "tensor<fp32, [1, 1, 4, 4]>", "tensor<int32, [2]> s = mul(x = tensor<int32, [2]>([100000, 100000]), y = tensor<int32, [2]>([10, 10]));\n    " + y4 + "resize(x = x, shape = s, resized_dims = uint32(2))", "absurdly large"},
      {"resized dims beyond shape", "ios18", "tensor<fp32, [1, 1, 4, 4]>", y4 + "resize(x = x, shape = tensor<int32, [1]>([3]), resized_dims = uint32(2))", "resized_dims"},
      {"unknown sampling mode", "ios18", "tensor<fp32, [1, 1, 4, 4]>", y4 + "resize_bilinear(x = x, sampling_mode = string(\"SIDEWAYS\"))", "sampling_mode"},
      {"empty axis resized", "ios18", "tensor<fp32, [1, 1, 0, 4]>", y4 + "resize_bilinear(x = x, target_size_height = int32(3), target_size_width = int32(3))", "empty axis"},
      {"crop beyond x", "ios18", "tensor<fp32, [1, 1, 4, 4]>", y4 + "crop(x = x, crop_height = tensor<int32, [2]>([3, 2]), crop_width = tensor<int32, [2]>([0, 0]))", "larger than x"},
      {"crop of wrong length", "ios18", "tensor<fp32, [1, 1, 4, 4]>", y4 + "crop(x = x, crop_height = tensor<int32, [1]>([3]), crop_width = tensor<int32, [2]>([0, 0]))", "two values"},
      {"box on a missing image", "ios17", "tensor<fp32, [1, 1, 4, 4]>", y4 + "crop_resize(x = x, boxes = tensor<fp32, [1, 4]>([0, 0, 1, 1]), box_indices = tensor<int32, [1]>([-3]))", "names the image"},
      {"roi of wrong shape", "ios16", "tensor<fp32, [1, 1, 4, 4]>", "tensor<fp32, [?, ?, ?, ?, ?]> y = crop_resize(x = x, roi = tensor<fp32, [1, 3]>([0, 0, 1]))", "roi must be"},
      {"coordinates of wrong shape", "ios18", "tensor<fp32, [1, 1, 4, 4]>", y4 + "resample(x = x, coordinates = tensor<fp32, [1, 2, 3]>([0, 0, 0, 0, 0, 0]), sampling_mode = string(\"bilinear\"), padding_mode = string(\"border\"), padding_value = fp32(0), coordinates_mode = string(\"unnormalized\"), align_corners = bool(false))", "coordinates must be"},
      {"coordinates not numbers or far away", "ios18", "tensor<fp32, [1, 1, 4, 4]>", y4 + "resample(x = x, coordinates = tensor<fp32, [1, 1, 4, 2]>([nan, 1, inf, -inf, 1e30, -1e30, 2, nan]), sampling_mode = string(\"bilinear\"), padding_mode = string(\"reflection\"), padding_value = fp32(0), coordinates_mode = string(\"normalized_zero_to_one\"), align_corners = bool(false))", ""},
      {"far coordinates, constant padding", "ios18", "tensor<fp32, [1, 1, 4, 4]>", y4 + "resample(x = x, coordinates = tensor<fp32, [1, 1, 2, 2]>([nan, 1e30, -1e30, inf]), sampling_mode = string(\"nearest\"), padding_mode = string(\"constant\"), padding_value = fp32(0), coordinates_mode = string(\"unnormalized\"), align_corners = bool(false))", ""},
      {"fp16 coordinates before ios16", "ios15", "tensor<fp32, [1, 1, 4, 4]>", y4 + "resample(x = x, coordinates = tensor<fp16, [1, 1, 1, 2]>([0, 0]), sampling_mode = string(\"bilinear\"), padding_mode = string(\"border\"), padding_value = fp32(0), coordinates_mode = string(\"unnormalized\"), align_corners = bool(false))", "ios16"},
      {"affine with other padding", "ios18", "tensor<fp32, [1, 1, 4, 4]>", y4 + "affine(x = x, transform_matrix = tensor<fp32, [1, 6]>([1, 0, 0, 0, 1, 0]), output_height = int32(2), output_width = int32(2), sampling_mode = string(\"bilinear\"), padding_mode = string(\"border\"), padding_value = fp32(0), coordinates_mode = string(\"normalized_minus_one_to_one\"), align_corners = bool(true))", "padding_mode"},
      {"zero block", "ios18", "tensor<fp32, [1, 4, 2, 2]>", y4 + "depth_to_space(x = x, block_size = int32(0))", "block_size must lie"},
      {"channels not a multiple", "ios18", "tensor<fp32, [1, 3, 2, 2]>", y4 + "pixel_shuffle(x = x, upscale_factor = int32(2))", "not a multiple"},
      {"block move of rank 3", "ios18", "tensor<fp32, [4, 2, 2]>", "tensor<fp32, [?, ?, ?]> y = space_to_depth(x = x, block_size = int32(2))", "[N, C, H, W]"},
      {"paddings of wrong length", "ios18", "tensor<fp32, [1, 1, 2, 2]>", y4 + "space_to_batch(x = x, block_shape = tensor<int32, [2]>([2, 2]), paddings = tensor<int32, [3]>([0, 0, 0]))", "paddings needs 4 values"},
      {"batch beyond 64 bits", "ios18", "tensor<fp32, [8, 1, 1, 1]>", y4 + "space_to_batch(x = x, block_shape = tensor<int32, [2]>([1073741824, 1073741824]), paddings = tensor<int32, [2, 2]>([[1073741823, 0], [1073741823, 0]]))", "absurdly large"},
      {"crops beyond result", "ios18", "tensor<fp32, [4, 1, 2, 2]>", y4 + "batch_to_space(x = x, block_shape = tensor<int32, [2]>([2, 2]), crops = tensor<int32, [2, 2]>([[3, 3], [0, 0]]))", "crops are larger"},
      {"window axis out of range", "ios18", "tensor<fp32, [3, 4]>", "tensor<fp32, [?, ?, ?]> y = sliding_windows(x = x, axis = int32(5), size = int32(2))", "out of range"},
      {"zero window stride", "ios18", "tensor<fp32, [3, 4]>", "tensor<fp32, [?, ?, ?]> y = sliding_windows(x = x, axis = int32(1), size = int32(2), stride = int32(0))", "size and stride"},
      {"sequence length beyond axis", "ios18", "tensor<fp32, [2, 3]>", "tensor<fp32, [2, 3]> y = reverse_sequence(x = x, lengths = tensor<int32, [2]>([1, 4]), seq_axis = int32(1), batch_axis = int32(0))", "lies outside"},
      {"lengths of wrong count", "ios18", "tensor<fp32, [2, 3]>", "tensor<fp32, [2, 3]> y = reverse_sequence(x = x, lengths = tensor<int32, [1]>([1]), seq_axis = int32(1), batch_axis = int32(0))", "one per batch item"},
      {"reshape to another count", "ios18", "tensor<fp32, [2, 3]>", "tensor<fp32, [?, ?]> y = reshape_like(x = x, ref_tensors = (x), begins = (int32(0)), ends = (int32(1)), end_masks = (bool(false)))", "does not hold"},
      {"interleave of unequal shapes", "ios18", "tensor<fp32, [2, 3]>", "tensor<fp32, [?, ?]> y = concat(values = (x, tensor<fp32, [1, 3]>([1, 2, 3])), axis = int32(0), interleave = bool(true))", "equal shapes"},
      {"norm window of 0", "ios18", "tensor<fp32, [1, 2, 2, 2]>", y4 + "local_response_norm(x = x, size = int32(0))", "size must lie"},
      {"l2 norm of rank 2", "ios18", "tensor<fp32, [2, 2]>", "tensor<fp32, [2, 2]> y = l2_norm(x = x)", "rank 3 or more"},
      {"softplus parameters of wrong count", "ios18", "tensor<fp32, [1, 2, 2]>", "tensor<fp32, [1, 2, 2]> y = softplus_parametric(x = x, alpha = tensor<fp32, [1]>([1]), beta = tensor<fp32, [2]>([1, 1]))", "one per channel"},
  };
  const auto dir = freshMilDir("hostile-ops");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Wraps the statement in a one-function program of the case's opset. The name attribute is
    // appended right after the statement, so the statement must end with its call.
    const std::string text = "program(1.0)\n{\n  func main<" + c.opset + ">(" + c.input + " x) {\n    " + c.statement +
                             "[name = string(\"y\")];\n  } -> (y);\n}\n";
    const auto folder = writeProgram(dir, "Hostile" + std::to_string(n++), text);
    std::string message;
    try {
      const auto model = Model::load(folder);
      // The input is built from the described input shape. A zero extent gives an empty input.
      const auto& shape = model->modelDescription().inputs.at(0).shape;
      DictionaryFeatureProvider in;
      MultiArray x(shape, ArrayDataType::float32);
      // Inputs cycle through -3 to 3, so windows and samplers see both signs.
      for (int64_t i = 0; i < x.count(); ++i) x.setValue(i, static_cast<double>(i % 7) - 3);
      in.set("x", FeatureValue(x));
      const auto out = model->prediction(in);
      // A case that must run: every output value must be finite, including those sampled at NaN,
      // infinite or far coordinates.
      if (c.expect.empty()) {
        const auto y = out.featureValue("y")->multiArrayValue();
        for (int64_t i = 0; i < y->count(); ++i) EXPECT_TRUE(std::isfinite(y->value(i))) << i;
        continue;
      }
      // The case expected an error but the prediction ran. The message stays empty, so the find
      // below fails as well.
      ADD_FAILURE() << "ran without an error";
    } catch (const ModelError& e) {
      message = e.message();
      EXPECT_FALSE(c.expect.empty()) << message;
      // A constant argument is refused at load (invalidModel). A computed one is refused at
      // prediction (predictionFailed).
      EXPECT_TRUE(e.errorCase() == ModelError::Case::invalidModel || e.errorCase() == ModelError::Case::predictionFailed);
    }
    // Reached only after a caught error. `message` must hold the case's fragment.
    EXPECT_NE(message.find(c.expect), std::string::npos) << message;
  }
}

// gru's input bias and reset_after belong to the newest opset: a program
// declared for an earlier one is refused naming the option and the opset it
// needs, while the same statement runs in that opset or with no opset named
// (read as the newest).
TEST(MilProgramTest, GruOptionsOfTheNewestOpsetAreRefusedInEarlierOnes) {
  struct Case {
    std::string opset;    // empty: none named
    std::string options;  // added to the statement
    std::string expect;   // in the message; empty: runs
  };
  // A 3-value input bias, one per gate for a hidden size of 1.
  const std::string bias = "input_bias = tensor<fp32, [3]>([0.5, -0.5, 0.25])";
  const std::string after = "reset_after = bool(true)";
  // Cases before ios18 must fail naming the option and ios18, including reset_after = false, which
  // fails although false might be thought a default. ios17 with no options runs. ios18, or no
  // opset at all, runs with both options.
  const std::vector<Case> cases = {
      {"ios17", after, "reset_after needs opset ios18"},
      {"ios17", "reset_after = bool(false)", "reset_after needs opset ios18"},
      {"ios15", bias, "input_bias needs opset ios18"},
      {"ios16", bias + ", " + after, "needs opset ios18"},
      {"ios17", "", ""},
      {"ios18", bias + ", " + after, ""},
      {"", bias + ", " + after, ""},
  };
  const auto dir = freshMilDir("gru-opsets");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opset + " " + c.options);
    // An empty opset leaves the function as plain "main(", with no angle brackets.
    const std::string text =
        "program(1.0)\n{\n  func main" + (c.opset.empty() ? "" : "<" + c.opset + ">") +
        "(tensor<fp32, [2, 1, 2]> x) {\n"
        "    tensor<fp32, [1, 1, 1]> y, tensor<fp32, [1, 1]> h = gru(x = x, weight_ih = tensor<fp32, [3, 2]>([0.5, 1, -1, 0.5, 1, 1]), "
        "weight_hh = tensor<fp32, [3, 1]>([0.5, -0.5, 1])" + (c.options.empty() ? "" : ", " + c.options) +
        ")[name = string(\"g\")];\n  } -> (y);\n}\n";
    // Loading succeeds even when an option is refused. The refusal comes at prediction, as
    // predictionFailed.
    const auto model = Model::load(writeProgram(dir, "Gru" + std::to_string(n++), text));
    DictionaryFeatureProvider in;
    in.set("x", FeatureValue(array(ArrayDataType::float32, {2, 1, 2}, {1, -1, 0.5, 2})));
    // A case that must run gives one finite value: sequence length 2, batch 1 and hidden size 1,
    // from weight_hh's [3, 1].
    if (c.expect.empty()) {
      const auto y = model->prediction(in).featureValue("y")->multiArrayValue();
      ASSERT_EQ(y->count(), 1);
      EXPECT_TRUE(std::isfinite(y->value(0)));
      continue;
    }
    // The refused cases fail at prediction with the option and the opset named.
    const auto e = catchMilError([&] { model->prediction(in); });
    EXPECT_EQ(e.errorCase(), ModelError::Case::predictionFailed) << e.description();
    EXPECT_NE(e.message().find(c.expect), std::string::npos) << e.message();
  }
}

// classify's string classes are text: any class that is not well-formed
// UTF-8 is refused at load, named with its stray bytes written out; other
// text, however far from ASCII, is a label as it stands.
TEST(MilProgramTest, ClassNamesThatAreNotUtf8AreRefusedAtLoad) {
  struct Case {
    std::string odd;     // the second of three classes
    std::string expect;  // in the message; empty: loads
  };
  // Refused classes are named in the message with each stray byte written as a backslash, "x" and
  // two uppercase hex digits. Valid bytes before a stray byte stay raw, as the last refused case
  // shows.
  const std::vector<Case> cases = {
      {"caf\xC3", "the class \"caf\\xC3\" is not UTF-8 text"},
      {"\x80" "abc", "the class \"\\x80abc\" is not UTF-8 text"},
      {"\xC0\xAF", "the class \"\\xC0\\xAF\" is not UTF-8 text"},          // overlong '/'
      {"\xED\xA0\x80", "the class \"\\xED\\xA0\\x80\" is not UTF-8 text"},  // a surrogate
      {"\xF4\x90\x80\x80", "is not UTF-8 text"},                             // beyond U+10FFFF
      {"\xE6\x97\xA5\xE6\x9C\xAC\xFF", "the class \"\xE6\x97\xA5\xE6\x9C\xAC\\xFF\" is not UTF-8 text"},
      {"caf\xC3\xA9", ""},
      {"\xE6\x97\xA5\xE6\x9C\xAC", ""},
      {"\xF0\x9F\x90\x95", ""},
  };
  const auto dir = freshMilDir("class-text");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const std::string text =
        "program(1.0)\n{\n  func main<ios18>(tensor<fp32, [3]> x) {\n"
        "    string c, dict<string, fp64> cp = classify(probabilities = x, classes = (\"cat\", \"" + c.odd +
        "\", \"dog\"))[name = string(\"k\")];\n  } -> (c, cp);\n}\n";
    const auto folder = writeProgram(dir, "Classes" + std::to_string(n++), text);
    if (!c.expect.empty()) {
      const auto e = catchMilError([&] { Model::load(folder); });
      EXPECT_EQ(e.errorCase(), ModelError::Case::invalidModel) << e.description();
      EXPECT_NE(e.message().find(c.expect), std::string::npos) << e.message();
      // Refusal happens at load and names the file and line of the classify statement.
      EXPECT_NE(e.message().find("model.mil line 4"), std::string::npos) << e.message();
      continue;
    }
    const auto model = Model::load(folder);
    DictionaryFeatureProvider in;
    in.set("x", FeatureValue(array(ArrayDataType::float32, {3}, {0.25, 0.5, 0.25})));
    // The odd class is the middle one with probability 0.5, so it is the chosen label. The label
    // and its dictionary key must be the exact bytes given.
    const auto out = model->prediction(in);
    EXPECT_EQ(out.featureValue("c")->stringValue(), c.odd);
    EXPECT_EQ(out.featureValue("cp")->stringDictionaryValue().at(c.odd), 0.5);
  }
}

// Random mutations of the program text and the blob file: every load ends
// in a loaded model or invalidModel, and predictions in outputs or
// ModelError, never a crash.
TEST(MilProgramTest, FuzzedProgramsAndBlobsNeverCrash) {
  // Each round starts from the same valid program and blob as the malformed-program test.
  const auto good = smallBlob();
  const std::string goodText = kSmallProgram;
  std::mt19937 rng(15);
  const auto dir = freshMilDir("fuzz");
  // Replacement characters are drawn from the program's own syntax, so edits often still parse and
  // go deeper than the tokenizer.
  const std::string alphabet = "()[]{}<>,=;?-+0123456789.xpabcdefghijklmnopqrstuvwxyz_\" \n\\";
  int loaded = 0;
  for (int round = 0; round < 400; ++round) {
    std::string t = goodText;
    std::vector<uint8_t> b = good;
    // Each round makes 1 to 4 edits.
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // Kinds 0 to 2 edit the text: replace one character, erase up to 8, or insert a copy of up
      // to 12 characters from elsewhere. Kinds 3 to 5 edit the blob: set a random byte, truncate
      // to a random shorter length, or flip one bit.
      const int kind = static_cast<int>(rng() % 6);
      // When the text is empty the edit goes to the blob. A text kind there falls through to the
      // bit flip.
      if (kind < 3 && !t.empty()) {
        const size_t at = rng() % t.size();
        if (kind == 0) t[at] = alphabet[rng() % alphabet.size()];
        else if (kind == 1) t.erase(at, 1 + rng() % 8);
        else t.insert(at, t.substr(rng() % t.size(), 1 + rng() % 12));
      } else if (!b.empty()) {
        const size_t at = rng() % b.size();
        // A truncation can empty the blob, after which later blob edits are skipped.
        if (kind == 3) b[at] = static_cast<uint8_t>(rng());
        else if (kind == 4) b.resize(rng() % b.size());
        else b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
      }
    }
    // Each round writes its own folder, Fuzz0 to Fuzz399, under one directory.
    const auto folder = writeProgram(dir, "Fuzz" + std::to_string(round), t, &b);
    std::shared_ptr<Model> model;
    try {
      model = Model::load(folder);
    } catch (const ModelError& e) {
      // A load may fail only as invalidModel. Any other case, or any other exception type, fails
      // the test.
      ASSERT_EQ(e.errorCase(), ModelError::Case::invalidModel) << e.description();
      continue;
    }
    ++loaded;
    DictionaryFeatureProvider in;
    in.set("x", FeatureValue(array(ArrayDataType::float32, {1, 4}, {1, 2, 3, 4})));
    try {
      model->prediction(in);
    } catch (const ModelError&) {
    }
  }
  // At least one of the 400 variants must load, so the prediction path is reached at all.
  EXPECT_GT(loaded, 0);
}

// Per-axis quantisation parameters need the axis they describe: a scalar has
// none, and an axis outside the data's rank names no extent. Every such
// program is refused at load, naming the line, never read out of bounds.
TEST(MilProgramTest, PerAxisParametersWithoutTheirAxisAreRefusedAtLoad) {
  const auto program = [](const std::string& qType, const std::string& qValue, const std::string& dequantize) {
    return "program(1.3)\n{\n  func main<ios18>(tensor<fp32, [1, 4]> x) {\n"
           "    " + qType + " q = const()[name = string(\"q\"), val = " + qType + "(" + qValue + ")];\n"
           "    " + dequantize + "[name = string(\"d\")];\n"
           "    tensor<fp32, [1, 4]> z = add(x = x, y = x)[name = string(\"z\")];\n  } -> (z);\n}\n";
  };
  struct Case {
    std::string what, text, expect;
  };
  // Each case gives per-axis parameters that no axis of the data can carry: a scalar with two
  // values, an axis of 3 on rank 1, two zero points for an axis of length 3, a vector axis on
  // scalar indices, and block scales of another rank.
  const std::vector<Case> cases = {
      {"scalar with two zero points",
       program("tensor<int8, []>", "3",
               "tensor<fp32, []> d = constexpr_affine_dequantize(quantized_data = q, zero_point = tensor<int8, [2]>([1, 2]), "
               "scale = fp32(1), axis = int32(0))"),
       "no axis 0"},
      {"scalar with two scales",
       program("tensor<int8, []>", "3",
               "tensor<fp32, []> d = constexpr_affine_dequantize(quantized_data = q, zero_point = int8(0), "
               "scale = tensor<fp32, [2]>([1, 2]), axis = int32(0))"),
       "no axis 0"},
      {"axis beyond the rank",
       program("tensor<int8, [2]>", "[1, 2]",
               "tensor<fp32, [2]> d = constexpr_affine_dequantize(quantized_data = q, zero_point = tensor<int8, [2]>([1, 2]), "
               "scale = fp32(1), axis = int32(3))"),
       "axis 3 is out of range"},
      {"zero points of the wrong length",
       program("tensor<int8, [2, 3]>", "[1, 2, 3, 4, 5, 6]",
               "tensor<fp32, [2, 3]> d = constexpr_affine_dequantize(quantized_data = q, zero_point = tensor<int8, [2]>([1, 2]), "
               "scale = fp32(1), axis = int32(1))"),
       "one per element of axis 1"},
      {"vector axis of scalar indices",
       program("tensor<uint8, []>", "1",
               "tensor<fp32, [2]> d = constexpr_lut_to_dense(indices = q, lut = tensor<fp32, [2, 2]>([1, 2, 3, 4]), "
               "vector_axis = int32(0))"),
       "out of range"},
      {"block scales of another rank",
       program("tensor<int8, []>", "3",
               "tensor<fp32, []> d = constexpr_blockwise_shift_scale(data = q, scale = tensor<fp32, [2]>([1, 2]))"),
       "rank"},
  };
  const auto dir = freshMilDir("per-axis");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // No weight file: every constant is written inline.
    const auto folder = writeProgram(dir, "PerAxis" + std::to_string(n++), c.text);
    const auto e = catchMilError([&] { Model::load(folder); });
    EXPECT_EQ(e.errorCase(), ModelError::Case::invalidModel) << e.description();
    EXPECT_NE(e.message().find(c.expect), std::string::npos) << e.message();
    EXPECT_NE(e.message().find("line 5"), std::string::npos) << e.message();
  }
}

// A prediction whose next tensor would pass the memory budget fails
// clearly, and the budget is whole again afterwards.
TEST(MilProgramTest, TensorsBeyondTheMemoryBudgetFailThePrediction) {
  // The tile's reps come from an input, so the result's size is known only at prediction.
  const std::string text = R"(program(1.3)
{
  func main<ios18>(tensor<fp32, [1, 4]> x, tensor<int32, [2]> reps) {
    tensor<fp32, [?, ?]> y = tile(x = x, reps = reps)[name = string("y")];
  } -> (y);
}
)";
  // Loaded once. Both runs below use the same model.
  const auto model = Model::load(writeProgram(freshMilDir("budget"), "Budget", text));
  const auto run = [&](int32_t rows) {
    DictionaryFeatureProvider in;
    in.set("x", FeatureValue(array(ArrayDataType::float32, {1, 4}, {1, 2, 3, 4})));
    in.set("reps", FeatureValue(array(ArrayDataType::int32, {2}, {static_cast<double>(rows), 1})));
    return model->prediction(in).featureValue("y")->multiArrayValue()->count();
  };
  // The budget is process-wide, set through a free function. It is reset to 0 below, before the
  // checks.
  mil::setTensorMemoryBudget(int64_t{64} << 20);
  // 2^23 rows × 4 floats × 4 bytes = 128 MiB, twice the 64 MiB budget.
  const auto e = catchMilError([&] { run(int32_t{1} << 23); });  // 128 MB
  // 1000 rows, 16000 bytes, run after the failure. The failed prediction must not have left its
  // reservation counted against the budget.
  const int64_t small = run(1000);
  // Reset comes before the checks, so later tests do not see the 64 MiB budget.
  mil::setTensorMemoryBudget(0);
  EXPECT_EQ(e.errorCase(), ModelError::Case::predictionFailed) << e.description();
  EXPECT_NE(e.message().find("memory budget of 64 MB"), std::string::npos) << e.message();
  EXPECT_EQ(small, 4000);
  // After setting 0, the reported budget is above 64 MiB, so 0 does not leave the budget at zero.
  EXPECT_GT(mil::tensorMemoryBudget(), int64_t{64} << 20);
}

// Every operation of the table, given scalars and small tensors for its
// required inputs and hostile axes (out of range, negative beyond the rank,
// lists of the wrong length): each load and prediction ends in a model, an
// output or a ModelError, never a crash or a read out of bounds (the
// sanitizer build runs this too).
TEST(MilProgramTest, EveryOperationSurvivesScalarsAndHostileAxes) {
  // A declared input type with its shape, used to build x.
  struct Shape0 {
    std::string type;
    Shape shape;
  };
  // A scalar and a rank-2 input.
  const std::vector<Shape0> shapes = {{"tensor<fp32, []>", {}}, {"tensor<fp32, [2, 3]>", {2, 3}}};
  // Axis 0 is valid for the matrix only. 5 lies past any rank here, and -7 is negative beyond it.
  const std::vector<std::string> axes = {"int32(0)", "int32(5)", "int32(-7)"};
  // A one-value list naming axis 9, a three-value list ending in -9, and an empty list.
  const std::vector<std::string> lists = {"tensor<int32, [1]>([9])", "tensor<int32, [3]>([0, 0, -9])",
                                          "tensor<int32, [0]>([])"};
  const auto dir = freshMilDir("axes");
  int n = 0, predicted = 0;
  // Every entry of the table is tried, with 2 shapes × 3 variants = 6 programs each.
  for (const auto& [name, spec] : mil::opTable()) {
    // These need a constant value or a state, which this generic call cannot supply.
    if (name == "const" || name == "read_state" || name == "write_state") continue;
    for (const auto& s : shapes) {
      // The variant index picks the axis and the list together: variant 1 pairs axis 5 with [0, 0,
      // -9].
      for (size_t variant = 0; variant < axes.size(); ++variant) {
        std::string args;
        std::set<std::string> given;
        // Each required argument gets a value by name. axis takes the variant's axis, list-like
        // names take the variant's list, and every other argument is x itself.
        for (const auto& r : spec.required) {
          given.insert(r);
          // Argument names that take a list of integers rather than a tensor of data.
          const bool listLike = r == "axes" || r == "perm" || r == "reps" || r == "shape" || r == "pad" ||
                                r == "begin" || r == "end" || r == "size" || r == "split_sizes";
          args += (args.empty() ? "" : ", ") + r + " = " +
                  (r == "axis" ? axes[variant] : listLike ? lists[variant] : std::string("x"));
        }
        // Axis-like options are added when not already required, so operations whose axes are
        // optional still get hostile ones.
        for (const std::string opt : {"axis", "axes", "perm", "vector_axis"}) {
          if (given.count(opt)) continue;
          args += ", " + opt + " = " + ((opt == "axes" || opt == "perm") ? lists[variant] : axes[variant]);
        }
        std::string dims;
        // y is declared with one "?" per axis of x, so its declaration never conflicts with what
        // the operation gives.
        for (size_t k = 0; k < s.shape.size(); ++k) dims += k ? ", ?" : "?";
        // Opset ios18 and program version 1.3, as the newest forms need.
        const std::string text = "program(1.3)\n{\n  func main<ios18>(" + s.type +
                                 " x) {\n    tensor<fp32, [" + dims + "]> y = " + name + "(" + args +
                                 ")[name = string(\"y\")];\n  } -> (y);\n}\n";
        SCOPED_TRACE(text);
        std::shared_ptr<Model> model;
        try {
          // A load may fail only as invalidModel. A prediction may fail with any ModelError, but
          // not crash.
          model = Model::load(writeProgram(dir, "Axes" + std::to_string(n++), text));
        } catch (const ModelError& e) {
          EXPECT_EQ(e.errorCase(), ModelError::Case::invalidModel) << e.description();
          continue;
        }
        DictionaryFeatureProvider in;
        // Every input element is 1.5.
        std::vector<double> values(static_cast<size_t>(elementCount(s.shape)), 1.5);
        in.set("x", FeatureValue(array(ArrayDataType::float32, s.shape, values)));
        try {
          model->prediction(in);
          ++predicted;
        } catch (const ModelError&) {
        }
      }
    }
  }
  // Most operations reach their kernels (and some run through) with these
  // inputs; a sweep refused wholesale at load would prove nothing.
  std::cout << "[ sweep ] " << n << " programs, " << predicted << " predictions\n";
  // More than 50 predictions must complete, so the sweep reaches kernels rather than being refused
  // wholesale.
  EXPECT_GT(predicted, 50);
}

namespace {

// A program of one function taking x [4] (fp32) and n [1] (int32).
std::string programWith(const std::string& body, const std::string& outputs) {
  return "program(1.3)\n{\n  func main<ios18>(tensor<fp32, [4]> x, tensor<int32, [1]> n) {\n" + body + "\n  } -> (" + outputs +
         ");\n}\n";
}

}  // namespace

// Nested blocks, lists and index operations given malformed or hostile
// programs: loads fail as invalidModel naming the line, predictions as
// predictionFailed naming the operation, loops end at their bound and
// nothing is allocated from an unchecked count.
TEST(MilProgramTest, HostileBlocksListsAndIndicesFailClearly) {
  // The condition 0 < 1 is always true and the body adds 1, so the loop never ends on its own. It
  // must stop at the iteration limit set below.
  const std::string loop =
      "    tensor<fp32, [4]> y = while_loop(loop_vars = (x))[name = string(\"w\")]\n"
      "      c(tensor<fp32, [4]> a) { tensor<bool, []> go = less(x = fp32(0), y = fp32(1))[name = string(\"g\")]; } -> (go);\n"
      "      b(tensor<fp32, [4]> a2) { tensor<fp32, [4]> s = add(x = a2, y = fp32(1))[name = string(\"s\")]; } -> (s);";
  // A list of two [4]-shaped elements. DYN is replaced by dyn() to make the length fixed or
  // growable.
  const std::string list2 =
      "    list<tensor<fp32, [4]>, ?> l = make_list(init_length = int32(2), elem_shape = (int32(4)), dynamic_length = "
      "bool(DYN))[name = string(\"l\")];\n";
  // Substitutes "true" or "false" for DYN.
  const auto dyn = [&](bool d) { return std::regex_replace(list2, std::regex("DYN"), d ? "true" : "false"); };
  struct Case {
    std::string what;
    std::string text;
    bool atLoad;
    std::string expect;
  };
  // Each case states whether it must fail at load (invalidModel naming the line) or at prediction
  // (predictionFailed), and a message fragment. Counts computed from n = 3 reach the expected
  // numbers: 3 · 100000000 = 300000000 list elements, gather index 3 + 1 = 4 in a dimension of 4,
  // scatter index 3 - 8 = -5, and categorical size 3 · -1 = -3.
  const std::vector<Case> cases = {
      {"one block", programWith("    tensor<fp32, [4]> y = while_loop(loop_vars = (x))[name = string(\"w\")]\n      c(tensor<fp32, [4]> a) { } -> (a);", "y"),
       true, "needs 2 nested blocks"},
      {"block inputs", programWith(std::regex_replace(loop, std::regex("c\\(tensor<fp32, \\[4\\]> a\\)"), "c()"), "y"), true,
       "takes 0 inputs for 1 loop variables"},
      {"branch inputs",
       programWith("    tensor<fp32, [4]> y = cond(pred = bool(true))[name = string(\"c\")]\n      t(tensor<fp32, [4]> q) { } -> (x);\n"
                   "      f() { } -> (x);", "y"),
       true, "takes no inputs"},
      {"inner name outside", programWith(loop + "\n    tensor<fp32, [4]> z = add(x = s, y = x)[name = string(\"z\")];", "z"), true,
       "\"s\" is used before it is defined"},
      {"sibling block name",
       programWith("    tensor<fp32, [4]> y = cond(pred = bool(true))[name = string(\"c\")]\n"
                   "      t() { tensor<fp32, [4]> u = add(x = x, y = x)[name = string(\"u\")]; } -> (u);\n      f() { } -> (u);", "y"),
       true, "\"u\" is used before it is defined"},
      {"block not closed", programWith("    tensor<fp32, [4]> y = cond(pred = bool(true))[name = string(\"c\")]\n      t() { ", "y"), true,
       "expected '->' (near the end of the text)"},
      {"blocks on another op", programWith("    tensor<fp32, [4]> y = add(x = x, y = x)[name = string(\"a\")] t() { } -> (x);", "y"), true,
       "takes no nested blocks"},
      {"blocks nested too deep",
       programWith([] {
         std::string s;
         for (int i = 0; i < 70; ++i) s += "tensor<fp32, [4]> y" + std::to_string(i) + " = cond(pred = bool(true))[name = string(\"c\")] t() {\n";
         return s;
       }(), "x"),
       true, "nesting too deep"},
      {"sparse mask and values differ",
       programWith("    tensor<uint1, [2]> m, tensor<fp32, [2]> v = constexpr_sparse_blockwise_shift_scale(data_mask = tensor<uint1, [2]>([1, 0]), "
                   "nonzero_data = tensor<int8, [2]>([1, 2]), scale = tensor<fp32, [1]>([1]))[name = string(\"s\")];", "x"),
       true, "1 ones for 2 values"},
      {"endless loop", programWith(loop, "y"), false, "did not end within 1000 iterations"},
      {"list index past the end", programWith(dyn(true) + "    tensor<fp32, [4]> r = list_read(ls = l, index = int32(5))[name = string(\"r\")];", "r"),
       false, "index 5 is outside the list of length 2"},
      {"negative list index", programWith(dyn(true) + "    tensor<fp32, [4]> r = list_read(ls = l, index = int32(-1))[name = string(\"r\")];", "r"),
       false, "outside the list"},
      {"fixed list grown",
       programWith(dyn(false) + "    list<tensor<fp32, [4]>, ?> l2 = list_write(ls = l, index = int32(2), value = x)[name = string(\"w\")];\n"
                                "    tensor<int32, []> k = list_length(ls = l2)[name = string(\"k\")];", "k"),
       false, "past the end of a list of fixed length 2"},
      {"list grown absurdly",
       programWith(dyn(true) + "    list<tensor<fp32, [4]>, ?> l2 = list_write(ls = l, index = int32(2000000000), value = x)[name = string(\"w\")];\n"
                               "    tensor<int32, []> k = list_length(ls = l2)[name = string(\"k\")];", "k"),
       false, "at most 1048576 elements"},
      {"list absurdly long",
       programWith("    tensor<int32, [1]> big = mul(x = n, y = int32(100000000))[name = string(\"b\")];\n"
                   "    list<tensor<fp32, [4]>, ?> l = make_list(init_length = big, elem_shape = (int32(4)))[name = string(\"l\")];\n"
                   "    tensor<int32, []> k = list_length(ls = l)[name = string(\"k\")];", "k"),
       false, "init_length 300000000 is outside"},
      {"element of unknown shape",
       programWith("    list<tensor<fp32, [?]>, ?> l = make_list(init_length = int32(1), elem_shape = (string(\"d\")))[name = string(\"l\")];\n"
                   "    tensor<fp32, [?]> r = list_read(ls = l, index = int32(0))[name = string(\"r\")];", "r"),
       false, "before any write fixed"},
      {"list value of another shape",
       programWith(dyn(true) + "    tensor<fp32, [2]> h = slice_by_size(x = x, begin = tensor<int32, [1]>([0]), size = tensor<int32, [1]>([2]))[name = string(\"h\")];\n"
                               "    list<tensor<fp32, [4]>, ?> l2 = list_write(ls = l, index = int32(0), value = h)[name = string(\"w\")];\n"
                               "    tensor<int32, []> k = list_length(ls = l2)[name = string(\"k\")];", "k"),
       false, "does not fit a list of elements [4]"},
      {"gather_nd index out of range",
       programWith("    tensor<int32, [1, 1]> i = reshape(x = n, shape = tensor<int32, [2]>([1, 1]))[name = string(\"i\")];\n"
                   "    tensor<int32, [1, 1]> j = add(x = i, y = int32(1))[name = string(\"j\")];\n"
                   "    tensor<fp32, [1]> g = gather_nd(x = x, indices = j)[name = string(\"g\")];", "g"),
       false, "index 4 is out of range for a dimension of 4"},
      {"scatter_nd index out of range",
       programWith("    tensor<int32, [1, 1]> i = reshape(x = n, shape = tensor<int32, [2]>([1, 1]))[name = string(\"i\")];\n"
                   "    tensor<int32, [1, 1]> j = add(x = i, y = int32(-8))[name = string(\"j\")];\n"
                   "    tensor<fp32, [4]> s = scatter_nd(data = x, indices = j, updates = tensor<fp32, [1]>([1]))[name = string(\"s\")];", "s"),
       false, "index -5 is out of range"},
      {"gather batch_dims past axis",
       programWith("    tensor<fp32, [1]> g = gather(x = x, indices = tensor<int32, [1]>([0]), axis = int32(0), batch_dims = int32(1))[name = string(\"g\")];", "g"),
       false, "batch_dims 1 does not fit axis 0"},
      {"random shape negative",
       programWith("    tensor<int32, [1]> s = sub(x = int32(0), y = n)[name = string(\"s\")];\n"
                   "    tensor<fp32, [?]> r = random_uniform(shape = s, seed = int32(1))[name = string(\"r\")];", "r"),
       false, "negative extent"},
      {"random shape absurd",
       programWith("    tensor<int32, [1]> m = mul(x = n, y = int32(1000000000))[name = string(\"m\")];\n"
                   "    tensor<int32, [4]> s = tile(x = m, reps = tensor<int32, [1]>([4]))[name = string(\"s\")];\n"
                   "    tensor<fp32, [?, ?, ?, ?]> r = random_normal(shape = s)[name = string(\"r\")];", "r"),
       false, "too large"},
      {"categorical size absurd",
       programWith("    tensor<fp32, [1, 4]> p = reshape(x = x, shape = tensor<int32, [2]>([1, 4]))[name = string(\"p\")];\n"
                   "    tensor<int32, []> k = reduce_sum(x = n, axes = tensor<int32, [1]>([0]))[name = string(\"k\")];\n"
                   "    tensor<int32, []> big = mul(x = k, y = int32(-1))[name = string(\"b\")];\n"
                   "    tensor<fp32, [1, ?]> r = random_categorical(x = p, size = big)[name = string(\"r\")];", "r"),
       false, "size -3 is out of range"},
      {"nms boxes absurd",
       programWith("    tensor<fp32, [1, 1, 4]> b = reshape(x = x, shape = tensor<int32, [3]>([1, 1, 4]))[name = string(\"b\")];\n"
                   "    tensor<fp32, [1, 1, 1]> s = slice_by_size(x = b, begin = tensor<int32, [3]>([0, 0, 0]), size = tensor<int32, [3]>([1, 1, 1]))[name = string(\"s\")];\n"
                   "    tensor<int32, []> k = reduce_sum(x = n, axes = tensor<int32, [1]>([0]))[name = string(\"k\")];\n"
                   "    tensor<int32, []> big = mul(x = k, y = int32(1000000000))[name = string(\"m\")];\n"
                   "    tensor<fp32, [1, ?, 4]> ob, tensor<fp32, [1, ?, 1]> os, tensor<int32, [1, ?]> oi, tensor<int32, [1]> oc = "
                   "non_maximum_suppression(boxes = b, scores = s, iou_threshold = fp32(0.5), score_threshold = fp32(0), max_boxes = big)[name = string(\"n\")];", "oc"),
       false, "is more than 16777216"},
      {"einsum equation", programWith("    tensor<fp32, [4]> e = einsum(values = (x, x), equation = string(\"i,i\"))[name = string(\"e\")];", "e"),
       false, "is not of the form"},
      {"quantize by zero",
       programWith("    tensor<int8, [4]> q = quantize(input = x, scale = fp32(0), output_dtype = string(\"int8\"))[name = string(\"q\")];", "q"),
       false, "the scale is zero"},
      {"pred of two values",
       programWith("    tensor<fp32, [2]> h = slice_by_size(x = x, begin = tensor<int32, [1]>([0]), size = tensor<int32, [1]>([2]))[name = string(\"h\")];\n"
                       "    tensor<fp32, [4]> y = cond(pred = h)[name = string(\"c\")]\n      t() { } -> (x);\n      f() { } -> (x);", "y"),
       false, "pred must be one value"},
      {"loop variable changes shape",
       programWith("    tensor<fp32, [4]> y = while_loop(loop_vars = (x))[name = string(\"w\")]\n"
                   "      c(tensor<fp32, [4]> a) { tensor<bool, []> go = less(x = fp32(0), y = fp32(1))[name = string(\"g\")]; } -> (go);\n"
                   "      b(tensor<fp32, [4]> a2) { tensor<fp32, [8]> s = concat(values = (a2, a2), axis = int32(0))[name = string(\"s\")]; } -> (s);", "y"),
       false, "is declared tensor<fp32, [4]> but given shape [8]"},
      {"bidirectional gru",
       programWith("    tensor<fp32, [1, 1, 4]> s = reshape(x = x, shape = tensor<int32, [3]>([1, 1, 4]))[name = string(\"s\")];\n"
                   "    tensor<fp32, [1, 1, 2]> y, tensor<fp32, [1, 2]> h = gru(x = s, weight_ih = tensor<fp32, [3, 4]>([0,0,0,0,0,0,0,0,0,0,0,0]), "
                   "weight_hh = tensor<fp32, [3, 1]>([0, 0, 0]), direction = string(\"bidirectional\"))[name = string(\"g\")];", "y"),
       false, "gru has no bidirectional form"},
      {"palette without table",
       programWith("    tensor<fp32, [1, 4, 1]> s = reshape(x = x, shape = tensor<int32, [3]>([1, 4, 1]))[name = string(\"s\")];\n"
                   "    tensor<fp32, [1, 1, 1]> y = conv_quantized(x = s, weight = tensor<uint8, [1, 4, 1]>([1, 2, 3, 4]), quantization_type = string(\"lut\"), "
                   "quant_scale = fp32(1), quant_bias = fp32(0))[name = string(\"q\")];", "y"),
       false, "only \"linear\" can run"},
      {"classify classes and probabilities differ",
       programWith("    string c, dict<string, fp64> cp = classify(probabilities = x, classes = (\"a\", \"b\", \"c\"))[name = string(\"k\")];", "c, cp"),
       false, "probabilities of shape [4] hold 4 values for 3 classes"},
      {"classify without classes", programWith("    string c, dict<string, fp64> cp = classify(probabilities = x, classes = ())[name = string(\"k\")];", "c"),
       true, "classes is empty"},
      {"classify empty list literal",
       programWith("    string c, dict<string, fp64> cp = classify(probabilities = x, classes = list<string, 0>([]))[name = string(\"k\")];", "c"),
       true, "classes is empty"},
      {"classify classes of rank 2",
       programWith("    int64 c, dict<int64, fp64> cp = classify(probabilities = x, classes = tensor<int64, [2, 2]>([1, 2, 3, 4]))[name = string(\"k\")];", "c"),
       true, "not int64 values of shape [2, 2]"},
      {"classify label of rank 1",
       programWith("    tensor<int64, [1]> c, dict<int64, fp64> cp = classify(probabilities = x, classes = tensor<int64, [4]>([1, 2, 3, 4]))[name = string(\"k\")];", "c"),
       true, "the class must be declared int64, not tensor<int64, [1]>"},
      {"classify probabilities declared a tensor",
       programWith("    string c, tensor<fp32, [4]> cp = classify(probabilities = x, classes = (\"a\", \"b\", \"c\", \"d\"))[name = string(\"k\")];", "c"),
       true, "must be declared dict<string, fp64>, not tensor<fp32, [4]>"},
      {"classify keys of the other type",
       programWith("    string c, dict<int64, fp64> cp = classify(probabilities = x, classes = (\"a\", \"b\", \"c\", \"d\"))[name = string(\"k\")];", "c"),
       true, "must be declared dict<string, fp64>"},
      {"classify one result", programWith("    string c = classify(probabilities = x, classes = (\"a\", \"b\", \"c\", \"d\"))[name = string(\"k\")];", "c"),
       true, "gives 2 results"},
      {"classify classes not constant",
       programWith("    int64 c, dict<int64, fp64> cp = classify(probabilities = x, classes = n)[name = string(\"k\")];", "c"), true,
       "classes must be a constant list"},
      {"classify mixed classes",
       programWith("    string c, dict<string, fp64> cp = classify(probabilities = x, classes = (\"a\", int64(1), \"c\", \"d\"))[name = string(\"k\")];", "c"),
       true, "mixes strings and integers"},
      {"classify class twice",
       programWith("    string c, dict<string, fp64> cp = classify(probabilities = x, classes = (\"a\", \"b\", \"a\", \"d\"))[name = string(\"k\")];", "c"),
       true, "the class \"a\" is given twice"},
      {"classify integer probabilities",
       programWith("    int64 c, dict<int64, fp64> cp = classify(probabilities = n, classes = (int64(5)))[name = string(\"k\")];", "c, cp"), false,
       "probabilities must be floating point"},
      {"classify result read as a tensor",
       programWith("    string c, dict<string, fp64> cp = classify(probabilities = x, classes = (\"a\", \"b\", \"c\", \"d\"))[name = string(\"k\")];\n"
                   "    tensor<fp32, [4]> y = add(x = cp, y = x)[name = string(\"y\")];", "y"),
       false, "the argument \"x\" is not a tensor"},
  };
  // The limit is process-wide. The previous value is returned and restored after the loop.
  const int64_t previous = mil::setLoopIterationLimit(1000);
  const auto dir = freshMilDir("hostile-blocks");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto folder = writeProgram(dir, "Hostile" + std::to_string(n++), c.text);
    std::shared_ptr<Model> model;
    try {
      model = Model::load(folder);
    } catch (const ModelError& e) {
      EXPECT_TRUE(c.atLoad) << e.description();
      EXPECT_EQ(e.errorCase(), ModelError::Case::invalidModel) << e.description();
      EXPECT_NE(e.message().find(c.expect), std::string::npos) << e.message();
      // A load error must name the file and a line.
      EXPECT_NE(e.message().find("model.mil line"), std::string::npos) << e.message();
      continue;
    }
    EXPECT_FALSE(c.atLoad) << "loaded";
    DictionaryFeatureProvider in;
    in.set("x", FeatureValue(array(ArrayDataType::float32, {4}, {1, 2, 3, 4})));
    // n = 3 drives every count the cases compute at prediction.
    in.set("n", FeatureValue(array(ArrayDataType::int32, {1}, {3})));
    const auto e = catchMilError([&] { model->prediction(in); });
    EXPECT_EQ(e.errorCase(), ModelError::Case::predictionFailed) << e.description();
    EXPECT_NE(e.message().find(c.expect), std::string::npos) << e.message();
  }
  // Restores the limit read above, so later tests run with their usual bound.
  mil::setLoopIterationLimit(previous);
}

// gather_nd of single elements (pairs of int32 indices into a matrix), the
// form with a vector path of its own: every count of pairs around the
// vector widths, negative indices counted from the end, and a bad index
// anywhere (first, inside a vector, the remainder) fails the prediction
// without a read outside x.
TEST(MilProgramTest, GatherNdOfSingleElementsChecksEveryPair) {
  const int64_t rows = 5, cols = 7;
  // i has an unknown row count, so each prediction chooses its own number of pairs.
  const std::string text =
      "program(1.3)\n{\n  func main<ios18>(tensor<fp32, [5, 7]> x, tensor<int32, [?, 2]> i) {\n"
      "    tensor<fp32, [?]> g = gather_nd(x = x, indices = i)[name = string(\"g\")];\n  } -> (g);\n}\n";
  const auto model = Model::load(writeProgram(freshMilDir("gather-pairs"), "Pairs", text));
  std::vector<double> xs(rows * cols);
  // Element k holds k + 0.5. Every element is distinct and exact in float, so a wrong pair shows
  // at once.
  for (size_t k = 0; k < xs.size(); ++k) xs[k] = static_cast<double>(k) + 0.5;
  std::mt19937 rng(7);
  const auto predict = [&](const std::vector<double>& pairs) {
    DictionaryFeatureProvider in;
    in.set("x", FeatureValue(array(ArrayDataType::float32, {rows, cols}, xs)));
    in.set("i", FeatureValue(array(ArrayDataType::int32, {static_cast<int64_t>(pairs.size() / 2), 2}, pairs)));
    return model->prediction(in);
  };
  // Counts straddle vector widths of 4 and 8: below, at, and one past each, plus 17 and 300.
  for (int64_t n : {1, 3, 4, 5, 7, 8, 9, 17, 300}) {
    SCOPED_TRACE(n);
    std::vector<double> pairs;
    std::vector<double> want;
    for (int64_t t = 0; t < n; ++t) {
      // Rows are drawn from -5..4 and columns from -7..6, the full valid range including
      // negatives.
      const int64_t a = std::uniform_int_distribution<int64_t>(-rows, rows - 1)(rng);
      const int64_t b = std::uniform_int_distribution<int64_t>(-cols, cols - 1)(rng);
      pairs.push_back(static_cast<double>(a));
      pairs.push_back(static_cast<double>(b));
      // Negative indices count from the end. The pair (-1, -7) reads row 4, column 0, i.e. element
      // 28, which holds 28.5.
      want.push_back(xs[static_cast<size_t>((a < 0 ? a + rows : a) * cols + (b < 0 ? b + cols : b))]);
    }
    expectClose(*predict(pairs).multiArray("g"), {n}, want, 0, "g");
  }
  // 5 and -6 lie outside the 5 rows but inside the 7 columns. 7 and -8 lie outside both. The int32
  // extremes test the far ends.
  for (const double bad : {5.0, -6.0, 7.0, -8.0, 2147483647.0, -2147483648.0}) {
    // 18 values are 9 pairs. Places 0 and 6 are rows of pairs 0 and 3, inside the first vector of
    // four. Places 5 and 9 are columns of pairs 2 and 4. Places 16 and 17 are the last, ninth,
    // pair.
    for (size_t at : {0, 5, 6, 9, 16, 17}) {
      SCOPED_TRACE(std::to_string(bad) + " at " + std::to_string(at));
      std::vector<double> pairs(18, 1.0);  // 9 pairs: two vectors of four and one more
      // Rows at even places; a column index of 5 or -6 is in range.
      if (at % 2 == 1 && (bad == 5.0 || bad == -6.0)) continue;
      pairs[at] = bad;
      const auto e = catchMilError([&] { predict(pairs); });
      EXPECT_EQ(e.errorCase(), ModelError::Case::predictionFailed) << e.description();
      EXPECT_NE(e.message().find("is out of range for a dimension of"), std::string::npos) << e.message();
    }
  }
}

// The same seed gives the same values on every prediction and every
// model; without a seed two predictions differ.
TEST(MilProgramTest, SeededRandomValuesRepeat) {
  // a is seeded with 5 and b has no seed. Both draw 64 values.
  const std::string text =
      programWith("    tensor<fp32, [64]> a = random_normal(shape = tensor<int32, [1]>([64]), seed = int32(5))[name = string(\"a\")];\n"
                  "    tensor<fp32, [64]> b = random_uniform(shape = tensor<int32, [1]>([64]))[name = string(\"b\")];", "a, b");
  const auto dir = freshMilDir("random");
  const auto m1 = Model::load(writeProgram(dir, "R1", text));
  const auto m2 = Model::load(writeProgram(dir, "R2", text));
  DictionaryFeatureProvider in;
  in.set("x", FeatureValue(array(ArrayDataType::float32, {4}, {1, 2, 3, 4})));
  in.set("n", FeatureValue(array(ArrayDataType::int32, {1}, {3})));
  // Two predictions of one model, and one of a second model loaded from an identical program.
  const auto o1 = m1->prediction(in), o2 = m1->prediction(in), o3 = m2->prediction(in);
  const auto values = [](const DictionaryFeatureProvider& o, const char* name) { return o.featureValue(name)->multiArrayValue()->toFloats(); };
  EXPECT_EQ(values(o1, "a"), values(o2, "a"));
  EXPECT_EQ(values(o1, "a"), values(o3, "a"));
  // Without a seed, two predictions of the same model must differ.
  EXPECT_NE(values(o1, "b"), values(o2, "b"));
}
