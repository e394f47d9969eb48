/*
 * Tests for loading, running and compiling platform::ml models, including their errors. Each test
 * writes a fixture model folder or package into a fresh temporary directory with the fixture
 * builders, then loads it with Model::load or compileModel. It then either compares predictions
 * against values computed here, or checks the ModelError case and message text produced by damaged
 * folders, bad programs or wrong inputs. The file-level helpers are shared by all tests: freshDir
 * isolates each fixture, floats builds float32 inputs, and catchModelError turns a thrown
 * ModelError into a value to inspect.
 */
#include "Platform/Core/Environment.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelError.hpp"
#include "Platform/ML/ModelFormat.hpp"
#include "tools/FixtureModels/ModelBuilder.hpp"
#include "tools/FixtureModels/RuntimeFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include <sys/stat.h>

using namespace platform::ml;
namespace fs = std::filesystem;

namespace {

// The uuid suffix keeps every call's directory distinct, so tests that reuse a label such as
// "affine" never overwrite each other's fixtures.
fs::path freshDir(const std::string& name) {
  const fs::path d = platform::paths::temporaryDirectory() / ("ml-" + name + "-" + platform::uuidString());
  fs::create_directories(d);
  return d;
}

// The caller passes one value per element, in the element order that assign fills.
MultiArray floats(Shape shape, std::vector<float> values) {
  MultiArray a(std::move(shape), ArrayDataType::float32);
  a.assign(values);
  return a;
}

// y = x·Wᵀ + b computed here from the fixture's own weights.
std::vector<float> affineReference(const std::vector<float>& x) {
  // The weights are the 12 values from seed 1, read as 3 rows of 4 (row o, column i at o*4+i), and
  // the bias is the 3 values from seed 2. Sums run in double and are narrowed once, so the
  // reference carries a single float rounding; callers compare within 1e-5. x must hold at least 4
  // values.
  const auto w = fixtures::seededValues(12, 1), b = fixtures::seededValues(3, 2);
  std::vector<float> y(3);
  for (int o = 0; o < 3; ++o) {
    double s = b[o];
    for (int i = 0; i < 4; ++i) s += double(x[i]) * w[o * 4 + i];
    y[o] = float(s);
  }
  return y;
}

template <typename F>
ModelError catchModelError(F&& f) {
  try {
    f();
  } catch (const ModelError& e) {
    return e;
  }
  // When nothing is thrown, a non-fatal failure is recorded and a placeholder error is returned,
  // so the caller's later checks still run and report.
  ADD_FAILURE() << "no ModelError thrown";
  return ModelError::invalidModel("", "");
}

}  // namespace

// Checks the loaded name, the configuration that was passed in, the description and metadata, and
// both outputs: "y" against the affine reference and "best" as the int32 argmax of y.
TEST(ModelTest, LoadsAFixtureFromDiskAndPredicts) {
  const auto dir = freshDir("affine");
  const auto folder = fixtures::affineModel().writeCompiled(dir);
  // The marker file's absence and foreign content are each rejected in the malformed-folder test
  // below.
  EXPECT_TRUE(fs::exists(folder / "coremldata.bin"));
  ModelConfiguration config;
  config.computeUnits = ComputeUnits::cpuAndNeuralEngine;
  auto model = Model::load(folder, config);
  EXPECT_EQ(model->name(), "Affine");
  EXPECT_EQ(model->configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
  const auto& d = model->modelDescription();
  EXPECT_EQ(d.inputNames(), (std::vector<std::string>{"x"}));
  EXPECT_EQ(d.output("best")->dataType, ArrayDataType::int32);
  EXPECT_EQ(d.metadata.at("com.example.fixture"), "affine");

  const std::vector<float> x = {0.5f, -1.0f, 2.0f, 0.25f};
  const auto out = model->prediction(DictionaryFeatureProvider::fromArrays({{"x", floats({1, 4}, x)}}));
  const auto y = out.multiArray("y")->toFloats();
  const auto ref = affineReference(x);
  ASSERT_EQ(y.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(y[i], ref[i], 1e-5);
  const auto best = out.multiArray("best");
  EXPECT_EQ(best->dataType(), ArrayDataType::int32);
  EXPECT_EQ(best->shape(), (Shape{1}));
  // value returns a double, so the expected index is converted as well; max_element picks the
  // first maximum on a tie.
  EXPECT_EQ(best->value(0), double(std::max_element(ref.begin(), ref.end()) - ref.begin()));
}

// Each prediction adds x into the state "total" and returns the sum. With inputs {v,v,v,1} for v =
// 1, 2, 3, s1 ends at {6,6,6,3}. s2 starts from its own zeroed state, so one step with 10 gives
// {10,10,10,1}.
TEST(ModelTest, StateIsCarriedAcrossPredictionsAndKeptPerStateObject) {
  auto model = Model::load(fixtures::counterModel().writeCompiled(freshDir("counter")));
  auto s1 = model->makeState();
  auto s2 = model->makeState();
  const auto in = [](float v) { return DictionaryFeatureProvider::fromArrays({{"x", floats({1, 4}, {v, v, v, 1})}}); };
  model->prediction(in(1), *s1);
  model->prediction(in(2), *s1);
  const auto out = model->prediction(in(3), *s1);
  EXPECT_EQ(out.multiArray("sum")->toFloats(), (std::vector<float>{6, 6, 6, 3}));
  EXPECT_EQ(s1->multiArray("total").toFloats(), (std::vector<float>{6, 6, 6, 3}));
  EXPECT_EQ(model->prediction(in(10), *s2).multiArray("sum")->toFloats(), (std::vector<float>{10, 10, 10, 1}));
  // The lent tensor is the state itself: writing it changes the next prediction.
  s1->withMultiArray("total", [](MultiArray& t) { t.fill(0); });
  EXPECT_EQ(model->prediction(in(1), *s1).multiArray("sum")->toFloats(), (std::vector<float>{1, 1, 1, 1}));
  // A stateful model refuses a prediction without a state (stateRequired), and a stateless model
  // refuses makeState (invalidState).
  EXPECT_EQ(catchModelError([&] { model->prediction(in(1)); }).errorCase(), ModelError::Case::stateRequired);
  auto affine = Model::load(fixtures::affineModel().writeCompiled(freshDir("affine")));
  EXPECT_EQ(catchModelError([&] { affine->makeState(); }).errorCase(), ModelError::Case::invalidState);
}

// Output backings are caller arrays that the prediction writes into directly, honouring their
// strides.
TEST(ModelTest, OutputBackingsReceiveOutputsInPlaceThroughTheirStrides) {
  auto model = Model::load(fixtures::lstmStepModel().writeCompiled(freshDir("lstm")));
  MultiArray targets({1, 1}, ArrayDataType::int32);
  targets.setValue(0, 3);
  // The state lives in padded arrays; each step writes the new state into them.
  MultiArray h({1, 1, 8}, ArrayDataType::float32, {16, 16, 1});
  MultiArray c({1, 1, 8}, ArrayDataType::float32, {16, 16, 1});
  h.data<float>()[8] = 99.0f;  // padding must stay as it is
  const auto input = DictionaryFeatureProvider::fromArrays({{"targets", targets}, {"h_in", h}, {"c_in", c}});

  // Computed before the backed run, so it reflects the original h and c and serves as the expected
  // value.
  const auto plain = model->prediction(input);  // no backings: new arrays
  PredictionOptions options;
  options.outputBackings = {{"h_out", h}, {"c_out", c}};
  const auto backed = model->prediction(input, options);
  // The output handed back is the backing array itself, not a copy of it.
  EXPECT_TRUE(backed.multiArray("h_out")->isSameArray(h));
  EXPECT_EQ(h.toFloats(), plain.multiArray("h_out")->toFloats());
  EXPECT_EQ(c.toFloats(), plain.multiArray("c_out")->toFloats());
  EXPECT_EQ(h.data<float>()[8], 99.0f);
  // A second step from the updated state differs from the first.
  const auto second = model->prediction(input);
  EXPECT_NE(second.multiArray("h_out")->toFloats(), plain.multiArray("h_out")->toFloats());

  // A backing must match the output's declared shape and element type exactly; the full
  // description names the model, the output and the mismatch.
  PredictionOptions wrongShape;
  wrongShape.outputBackings = {{"h_out", MultiArray({1, 8}, ArrayDataType::float32)}};
  auto e = catchModelError([&] { model->prediction(input, wrongShape); });
  EXPECT_EQ(e.errorCase(), ModelError::Case::invalidOutputBacking);
  EXPECT_EQ(e.description(), "invalidOutputBacking(\"LSTMStep\", \"h_out\", \"expected shape [1, 1, 8], got [1, 8]\")");
  PredictionOptions wrongType;
  wrongType.outputBackings = {{"c_out", MultiArray({1, 1, 8}, ArrayDataType::float16)}};
  EXPECT_NE(catchModelError([&] { model->prediction(input, wrongType); }).message().find("float32, got float16"),
            std::string::npos);
  PredictionOptions unknown;
  // A backing for a name that is not an output of this model is also rejected as
  // invalidOutputBacking.
  unknown.outputBackings = {{"token_id", MultiArray({1}, ArrayDataType::int32)}};
  EXPECT_EQ(catchModelError([&] { model->prediction(input, unknown); }).errorCase(),
            ModelError::Case::invalidOutputBacking);
}

// Serial results form the reference. Four threads then each take the indices i ≡ t (mod 4) and
// repeat them 5 times, so calls overlap on one model. Each slot is written by only one thread, so
// the vector itself is not shared between writers. Float vectors are compared exactly, so
// concurrent results must match the serial ones bit for bit.
TEST(ModelTest, ConcurrentPredictionsOnOneModelEqualSerialOnes) {
  auto model = Model::load(fixtures::lstmStepModel().writeCompiled(freshDir("lstm")));
  // inputFor depends only on i, so recreating an input gives the same values every time.
  const auto inputFor = [](int i) {
    MultiArray t({1, 1}, ArrayDataType::int32);
    t.setValue(0, i % 6);
    MultiArray h({1, 1, 8}, ArrayDataType::float32), c({1, 1, 8}, ArrayDataType::float32);
    for (int k = 0; k < 8; ++k) {
      h.setValue(k, std::sin(0.3 * (i + k)));
      c.setValue(k, std::cos(0.7 * (i - k)));
    }
    return DictionaryFeatureProvider::fromArrays({{"targets", t}, {"h_in", h}, {"c_in", c}});
  };
  const int n = 64;
  std::vector<std::vector<float>> serial(n);
  for (int i = 0; i < n; ++i) serial[i] = model->prediction(inputFor(i)).multiArray("decoder")->toFloats();
  std::vector<std::vector<float>> parallel(n);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < 5; ++r)
        for (int i = t; i < n; i += 4) parallel[i] = model->prediction(inputFor(i)).multiArray("decoder")->toFloats();
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(parallel, serial);
  // Batch predictions give the same results in order.
  std::vector<std::shared_ptr<const FeatureProvider>> batch;
  for (int i = 0; i < n; ++i) batch.push_back(std::make_shared<DictionaryFeatureProvider>(inputFor(i)));
  // Batch outputs must come back one per input and in input order.
  const auto outs = model->predictions(ArrayBatchProvider(batch));
  ASSERT_EQ(outs.count(), size_t(n));
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(outs.features(i).featureValue("decoder")->multiArrayValue()->toFloats(), serial[i]);
}

// Each case names the expected error case and the full description text, which quotes the model,
// the feature and what was expected.
TEST(ModelTest, WrongInputsGiveErrorsNamingModelFeatureAndExpectation) {
  auto model = Model::load(fixtures::affineModel().writeCompiled(freshDir("affine")));
  struct Case {
    std::string label;
    DictionaryFeatureProvider input;
    ModelError::Case expected;
    std::string description;
  };
  MultiArray ints({1, 4}, ArrayDataType::int32);
  // The four cases are: no "x" at all, int32 elements, shape [1,5] instead of [1,4], and a string
  // value instead of an array.
  const Case cases[] = {
      {"missing", DictionaryFeatureProvider(), ModelError::Case::missingInput, "missingInput(\"Affine\", \"x\")"},
      {"type", DictionaryFeatureProvider::fromArrays({{"x", ints}}), ModelError::Case::invalidInput,
       "invalidInput(\"Affine\", \"x\", \"expected elements of type float32, got int32\")"},
      {"shape", DictionaryFeatureProvider::fromArrays({{"x", MultiArray({1, 5}, ArrayDataType::float32)}}),
       ModelError::Case::invalidInput, "invalidInput(\"Affine\", \"x\", \"expected shape [1, 4], got [1, 5]\")"},
      {"kind", DictionaryFeatureProvider({{"x", FeatureValue::string("hello")}}), ModelError::Case::invalidInput,
       "invalidInput(\"Affine\", \"x\", \"expected a multi-array, got a value of type string\")"},
  };
  for (const auto& c : cases) {
    auto e = catchModelError([&] { model->prediction(c.input); });
    EXPECT_EQ(e.errorCase(), c.expected) << c.label;
    EXPECT_EQ(e.description(), c.description) << c.label;
  }
}

// "a" accepts only [1,2] or [1,4]. "b" has first extent exactly 1 and second extent from 1 upward.
// Each input is summed over its last axis and the two sums are added. For example, a [1,4] of ones
// gives 4 and b [1,1000] of twos gives 2000, for a total of 2004; a [1,2] and b [1,3] give 2 + 6 =
// 8.
TEST(ModelTest, EnumeratedAndRangedShapesAreAcceptedAndOthersRejected) {
  fixtures::ModelBuilder b("Flexible");
  b.inputEnumerated("a", ArrayDataType::float32, {{1, 2}, {1, 4}});
  ShapeConstraint r;
  r.kind = ShapeConstraint::Kind::range;
  // An upper bound of -1 leaves the range open; it prints as "1..." and lets an extent of 1000
  // through.
  r.sizeRanges = {{1, 1}, {1, -1}};
  b.input("b", ArrayDataType::float32, {1, 1}, r);
  b.op("reduce_sum", {"a"}, {"sa"}, {{"axis", int64_t{-1}}});
  b.op("reduce_sum", {"b"}, {"sb"}, {{"axis", int64_t{-1}}});
  b.op("add", {"sa", "sb"}, {"total"});
  b.output("total", ArrayDataType::float32, {1});
  auto model = Model::load(b.writeCompiled(freshDir("flex")));
  const auto run = [&](Shape sa, Shape sb) {
    MultiArray a(sa, ArrayDataType::float32), bb(sb, ArrayDataType::float32);
    a.fill(1);
    bb.fill(2);
    return model->prediction(DictionaryFeatureProvider::fromArrays({{"a", a}, {"b", bb}})).multiArray("total")->value(0);
  };
  EXPECT_EQ(run({1, 4}, {1, 1000}), 2004.0);
  EXPECT_EQ(run({1, 2}, {1, 3}), 8.0);
  auto e = catchModelError([&] { run({1, 3}, {1, 3}); });
  EXPECT_EQ(e.description(), "invalidInput(\"Flexible\", \"a\", \"expected shape one of [1, 2], [1, 4], got [1, 3]\")");
  // Here a is valid, so the error names b, whose first extent 2 lies outside 1...1.
  e = catchModelError([&] { run({1, 2}, {2, 3}); });
  EXPECT_EQ(e.description(), "invalidInput(\"Flexible\", \"b\", \"expected shape [1...1, 1...], got [2, 3]\")");
}

namespace {

void writeText(const fs::path& p, const std::string& s) {
  // Binary mode and truncation make the file hold exactly s, with no newline translation and no
  // leftover tail.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces only the first match. If the text is absent, the ASSERT fails the test and returns from
// this helper, so a change in manifest formatting shows up as a failure.
void replaceIn(const fs::path& p, const std::string& from, const std::string& to) {
  std::string s = readText(p);
  const auto at = s.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
  writeText(p, s);
}

}  // namespace

// Each case damages a fresh compiled affine folder in one way. Loading must throw invalidModel,
// and the message must contain the fragment and the quoted model name. Manifest edits match the
// exact text writeCompiled emits, indentation included.
TEST(ModelTest, MalformedFoldersGiveInvalidModelErrorsAndNeverCrash) {
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> damage;
    std::string expectedFragment;
  };
  // The integer cases are sized so that 3 × 2×10^18 = 6×10^18 elements still fits below 2^63−1 ≈
  // 9.22×10^18 and fails as too large. 3 × 4×10^18 = 1.2×10^19 cannot be counted in signed 64
  // bits. The offset 9223372036854775800 sits just below 2^63−1, so offset plus size passes the
  // file end. 18446744073709551615 is 2^64−1, out of signed range.
  const Case cases[] = {
      {"no marker", [](const fs::path& f) { fs::remove(f / "coremldata.bin"); }, "\"coremldata.bin\" is missing"},
      {"foreign marker", [](const fs::path& f) { writeText(f / "coremldata.bin", "\x08\x01\x12"); }, "is not the marker"},
      {"no manifest", [](const fs::path& f) { fs::remove(f / "model.json"); }, "manifest \"model.json\" is missing"},
      {"not JSON", [](const fs::path& f) { writeText(f / "model.json", "{\"format\": "); }, "not valid JSON"},
      {"truncated weights",
       [](const fs::path& f) { fs::resize_file(f / "weights.bin", fs::file_size(f / "weights.bin") - 1); },
       "but the weights file has"},
      {"no weights", [](const fs::path& f) { fs::remove(f / "weights.bin"); }, "weights file \"weights.bin\" is missing"},
      {"unknown op", [](const fs::path& f) { replaceIn(f / "model.json", "\"argmax\"", "\"argmaxx\""); },
       "operation 1 (argmaxx) is not a known operation"},
      {"output not produced",
       [](const fs::path& f) { replaceIn(f / "model.json", "\"outputs\": [\n    \"best\"", "\"outputs\": [\n    \"best2\""); },
       "the output \"best\" is not produced by the program"},
      {"unknown type", [](const fs::path& f) { replaceIn(f / "model.json", "\"int32\"", "\"int33\""); },
       "unknown data type \"int33\""},
      {"negative extent", [](const fs::path& f) { replaceIn(f / "model.json", "    3,\n    4", "    -3,\n    4"); },
       "negative extent"},
      {"wrong version", [](const fs::path& f) { replaceIn(f / "model.json", "\"formatVersion\": 1", "\"formatVersion\": 7"); },
       "format version 7 is not supported"},
      {"bad attribute", [](const fs::path& f) { replaceIn(f / "model.json", "\"axis\": -1", "\"axis\": \"last\""); },
       "attribute \"axis\" must be an integer"},
      {"huge weight", [](const fs::path& f) { replaceIn(f / "model.json", "    3,\n    4", "    3,\n    2000000000000000000"); },
       "is too large"},
      {"offset past the file",
       [](const fs::path& f) { replaceIn(f / "model.json", "\"offset\": 0", "\"offset\": 9223372036854775800"); },
       "but the weights file has"},
      {"negative offset", [](const fs::path& f) { replaceIn(f / "model.json", "\"offset\": 0", "\"offset\": -64"); },
       "has a negative offset"},
      {"offset beyond 64 signed bits",
       [](const fs::path& f) { replaceIn(f / "model.json", "\"offset\": 0", "\"offset\": 18446744073709551615"); },
       "offset is out of range"},
      {"uncountable weight",
       [](const fs::path& f) { replaceIn(f / "model.json", "    3,\n    4", "    3,\n    4000000000000000000"); },
       "has too many elements to count"},
  };
  for (const auto& c : cases) {
    const auto folder = fixtures::affineModel().writeCompiled(freshDir("bad"));
    c.damage(folder);
    auto e = catchModelError([&] { Model::load(folder); });
    EXPECT_EQ(e.errorCase(), ModelError::Case::invalidModel) << c.label;
    EXPECT_NE(e.message().find(c.expectedFragment), std::string::npos) << c.label << ": " << e.message();
    EXPECT_NE(e.message().find("\"Affine\""), std::string::npos) << c.label;
  }
  // A folder that does not exist is a separate case, modelNotFound, not invalidModel.
  EXPECT_EQ(catchModelError([&] { Model::load(freshDir("none") / "Missing.mlmodelc"); }).errorCase(),
            ModelError::Case::modelNotFound);
}

// Every case starts from input "x" [1,4] and output "y" [1,4] and adds one faulty piece. Load must
// reject it with a message naming the fault.
TEST(ModelTest, ProgramErrorsAreCaughtAtLoad) {
  struct Case {
    std::string label;
    std::function<void(fixtures::ModelBuilder&)> build;
    std::string fragment;
  };
  const Case cases[] = {
      {"read before defined", [](auto& b) { b.op("relu", {"later"}, {"y"}).op("relu", {"x"}, {"later"}); },
       "operation 0 (relu) reads \"later\", which is not defined before it"},
      {"defined twice", [](auto& b) { b.op("relu", {"x"}, {"y"}).op("relu", {"x"}, {"y"}); }, "already defined"},
      {"input count", [](auto& b) { b.op("add", {"x"}, {"y"}); }, "takes 2 inputs, not 1"},
      {"missing attribute", [](auto& b) { b.op("reshape", {"x"}, {"y"}); }, "needs the attribute \"shape\""},
      {"undeclared state", [](auto& b) { b.op("read_state", {}, {"y"}, {{"state", std::string("h")}}); },
       "undeclared state \"h\""},
      {"const size", [](auto& b) { b.constant("y", {2, 2}, {1, 2, 3}); }, "has 3 values for the shape [2, 2]"},
      // Shapes whose element count wraps round in 64 bits (3 × 0x5555555555555556 = 2).
      {"absurd state", [](auto& b) { b.state("h", ArrayDataType::float32, {1LL << 33, 1LL << 33}).op("identity", {"x"}, {"y"}); },
       "state \"h\".shape has too many elements to count"},
      {"absurd input", [](auto& b) { b.input("big", ArrayDataType::float32, {1LL << 33, 1LL << 33}).op("identity", {"x"}, {"y"}); },
       "input \"big\".shape has too many elements to count"},
      {"absurd const", [](auto& b) { b.constant("y", {3, 0x5555555555555556}, {1, 2}); },
       "operation 0 (const) has too many elements to count"},
  };
  for (const auto& c : cases) {
    fixtures::ModelBuilder b("Broken");
    b.input("x", ArrayDataType::float32, {1, 4});
    c.build(b);
    b.output("y", ArrayDataType::float32, {1, 4});
    auto e = catchModelError([&] { Model::load(b.writeCompiled(freshDir("broken"))); });
    EXPECT_NE(e.message().find(c.fragment), std::string::npos) << c.label << ": " << e.message();
  }
}

// 2^31 × 2^31 = 2^62 elements can still be counted, so the model loads. Omitting "big" then makes
// the prediction fail with predictionFailed, naming the model and the optional input, instead of
// building a zero-filled array of that size.
TEST(ModelTest, AnOptionalInputTooLargeToFillWithZerosFailsThePrediction) {
  fixtures::ModelBuilder b("Roomy");
  b.input("x", ArrayDataType::float32, {1, 4});
  b.input("big", ArrayDataType::float32, {int64_t{1} << 31, int64_t{1} << 31}, {}, /*optional=*/true);
  b.op("identity", {"x"}, {"y"}).output("y", ArrayDataType::float32, {1, 4});
  auto model = Model::load(b.writeCompiled(freshDir("roomy")));
  auto e = catchModelError(
      [&] { model->prediction(DictionaryFeatureProvider::fromArrays({{"x", MultiArray({1, 4}, ArrayDataType::float32)}})); });
  EXPECT_EQ(e.errorCase(), ModelError::Case::predictionFailed);
  EXPECT_NE(e.message().find("\"Roomy\""), std::string::npos) << e.message();
  EXPECT_NE(e.message().find("optional input \"big\""), std::string::npos) << e.message();
}

// W has 5 columns but x has 4 features. Load accepts this, and the run fails, with a message
// giving the operation's index and name.
TEST(ModelTest, RuntimeShapeErrorsNameTheOperation) {
  fixtures::ModelBuilder b("Mismatch");
  b.input("x", ArrayDataType::float32, {1, 4}).weight("W", {3, 5}, fixtures::seededValues(15, 3));
  b.op("linear", {"x", "W"}, {"y"}).output("y", ArrayDataType::float32, {1, 3});
  auto model = Model::load(b.writeCompiled(freshDir("mismatch")));
  auto e = catchModelError(
      [&] { model->prediction(DictionaryFeatureProvider::fromArrays({{"x", MultiArray({1, 4}, ArrayDataType::float32)}})); });
  EXPECT_EQ(e.errorCase(), ModelError::Case::predictionFailed);
  EXPECT_EQ(e.message(), "Prediction with the model \"Mismatch\" failed: operation 0 (linear): input [1, 4] does not end in 5 features");
}

// The compiled folder is named after the model and placed inside the destination, and it predicts
// like the directly written fixture.
TEST(ModelTest, CompileModelTurnsAPackageIntoALoadableFolder) {
  const auto dir = freshDir("compile");
  const auto package = fixtures::affineModel().writePackage(dir);
  EXPECT_TRUE(fs::exists(package / "Manifest.json"));
  const auto compiled = compileModel(package, dir / "out");
  EXPECT_EQ(compiled, dir / "out" / "Affine.mlmodelc");
  auto model = Model::load(compiled);
  const std::vector<float> x = {1, 2, 3, 4};
  const auto y = model->prediction(DictionaryFeatureProvider::fromArrays({{"x", floats({1, 4}, x)}})).multiArray("y");
  const auto ref = affineReference(x);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(y->value(i), ref[i], 1e-5);
  // Without a destination the result goes into a fresh temporary folder.
  EXPECT_TRUE(fs::exists(compileModel(package) / "coremldata.bin"));

  // Shrinking the package's weights to 8 bytes makes compilation fail as compilationFailed, with
  // the byte count in the message; a missing package fails the same way.
  fs::resize_file(package / "Data" / "weights.bin", 8);
  auto e = catchModelError([&] { compileModel(package); });
  EXPECT_EQ(e.errorCase(), ModelError::Case::compilationFailed);
  EXPECT_NE(e.message().find("weights file has 8 bytes"), std::string::npos) << e.message();
  EXPECT_EQ(catchModelError([&] { compileModel(dir / "Nothing.mlpackage"); }).errorCase(),
            ModelError::Case::compilationFailed);
}

TEST(ModelConfigurationTest, ComputeUnitNames) {
  EXPECT_EQ(name(ComputeUnits::cpuOnly), "cpuOnly");
  EXPECT_EQ(name(ComputeUnits::cpuAndGPU), "cpuAndGPU");
  EXPECT_EQ(name(ComputeUnits::all), "all");
  EXPECT_EQ(name(ComputeUnits::cpuAndNeuralEngine), "cpuAndNeuralEngine");
  // A value outside the named enumerators prints as "unknown(" followed by its number and ")".
  EXPECT_EQ(name(static_cast<ComputeUnits>(7)), "unknown(7)");
}

// argmax yields shape [1], yet a one-element backing of the declared shape [1,1,1] is accepted;
// [1,1], also one element, is not. The logits {0,3,1,3,2} tie at indices 1 and 3, and the result 1
// shows the first maximum wins.
TEST(ModelTest, OneElementBackingMayTakeTheDeclaredShape) {
  fixtures::ModelBuilder b("Decision");
  b.input("logits", ArrayDataType::float32, {1, 5})
      .op("argmax", {"logits"}, {"token_id"})  // produces [1]
      .output("token_id", ArrayDataType::int32, {1, 1, 1});
  auto model = Model::load(b.writeCompiled(freshDir("decision")));
  const auto input = DictionaryFeatureProvider::fromArrays({{"logits", floats({1, 5}, {0, 3, 1, 3, 2})}});
  MultiArray backing({1, 1, 1}, ArrayDataType::int32);
  PredictionOptions options;
  options.outputBackings = {{"token_id", backing}};
  model->prediction(input, options);
  EXPECT_EQ(backing.value(0), 1.0);
  options.outputBackings = {{"token_id", MultiArray({1, 1}, ArrayDataType::int32)}};
  EXPECT_EQ(catchModelError([&] { model->prediction(input, options); }).errorCase(),
            ModelError::Case::invalidOutputBacking);
}

// x is both the input and the backing of z = 2x. z overwrites x with {2,4,6}, yet y, the identity
// of x, must still be the original {1,2,3}.
TEST(ModelTest, ABackingThatIsAlsoAnInputDoesNotChangeOtherOutputs) {
  fixtures::ModelBuilder b("Alias");
  b.input("x", ArrayDataType::float32, {1, 3})
      .op("scale", {"x"}, {"z"}, {{"scale", 2.0}})
      .op("identity", {"x"}, {"y"})
      .output("z", ArrayDataType::float32, {1, 3})  // written first, into x itself
      .output("y", ArrayDataType::float32, {1, 3});
  auto model = Model::load(b.writeCompiled(freshDir("alias")));
  MultiArray x = floats({1, 3}, {1, 2, 3});
  PredictionOptions options;
  options.outputBackings = {{"z", x}};
  const auto out = model->prediction(DictionaryFeatureProvider::fromArrays({{"x", x}}), options);
  EXPECT_EQ(x.toFloats(), (std::vector<float>{2, 4, 6}));
  EXPECT_EQ(out.multiArray("y")->toFloats(), (std::vector<float>{1, 2, 3}));
}

TEST(ModelTest, OutputsAreArraysOfTheirOwnThatOutliveTheModel) {
  // The caller may write into any output: that changes no input, weight,
  // state, other output or later prediction.
  fixtures::ModelBuilder b("Owners");
  b.input("x", ArrayDataType::float32, {1, 3})
      .weight("w", {1, 3}, {5, 6, 7})
      .state("total", ArrayDataType::float32, {1, 3})
      .op("read_state", {}, {"previous"}, {{"state", std::string("total")}})
      .op("add", {"previous", "x"}, {"sum"})
      .op("write_state", {"sum"}, {}, {{"state", std::string("total")}})
      .op("scale", {"x"}, {"doubled"}, {{"scale", 2.0}})
      .op("identity", {"doubled"}, {"twice"})
      .op("identity", {"x"}, {"passed"})
      .op("identity", {"w"}, {"weight"});
  // "first" and "second" are each output's expected values on the first and second prediction with
  // one state. For example, sum = previous + x goes from 0 + {1,2,3} = {1,2,3} to {1,2,3} +
  // {1,2,3} = {2,4,6}.
  struct Row {
    const char* output;
    std::vector<float> first, second;
  };
  const Row rows[] = {
      {"doubled", {2, 4, 6}, {2, 4, 6}}, {"twice", {2, 4, 6}, {2, 4, 6}}, {"sum", {1, 2, 3}, {2, 4, 6}},
      {"previous", {0, 0, 0}, {1, 2, 3}}, {"passed", {1, 2, 3}, {1, 2, 3}}, {"weight", {5, 6, 7}, {5, 6, 7}},
  };
  for (const auto& r : rows) b.output(r.output, ArrayDataType::float32, {1, 3});
  auto model = Model::load(b.writeCompiled(freshDir("owners")));
  auto state = model->makeState();
  const MultiArray x = floats({1, 3}, {1, 2, 3});
  const auto input = DictionaryFeatureProvider::fromArrays({{"x", x}});

  const auto first = model->prediction(input, *state);
  // Fills one output with -1, checks that no other output changed, then restores it before moving
  // to the next row.
  for (const auto& r : rows) {
    ASSERT_EQ(first.multiArray(r.output)->toFloats(), r.first) << r.output;
    first.multiArray(r.output)->fill(-1);
    for (const auto& other : rows) {
      if (&other != &r) {
        EXPECT_NE(first.multiArray(other.output)->toFloats()[0], -1) << r.output << " -> " << other.output;
      }
    }
    first.multiArray(r.output)->assign(r.first);
  }
  // Overwriting every output must leave the input x and the state untouched, and the second
  // prediction below must still match the expected rows.
  for (const auto& r : rows) first.multiArray(r.output)->fill(-1);
  EXPECT_EQ(x.toFloats(), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(state->multiArray("total").toFloats(), (std::vector<float>{1, 2, 3}));

  const auto second = model->prediction(input, *state);
  // Dropping the state and the model before reading shows that the outputs do not depend on
  // either's lifetime.
  state.reset();
  model.reset();
  for (const auto& r : rows) EXPECT_EQ(second.multiArray(r.output)->toFloats(), r.second) << r.output;
}

namespace {

// Parses the VmRSS line of /proc/self/status, which is in kilobytes. std::stol skips the leading
// spaces and stops at " kB". Returns -1 when the line is not found.
long residentKilobytesOfSelf() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

// A FIFO or a /dev/zero symlink must be reported as a missing file: reading a FIFO with no writer
// blocks, and /dev/zero never ends. Nesting depth is capped whether the manifest is all brackets
// or a valid manifest with one deep member.
TEST(ModelTest, HostileManifestsAndWeightFilesFailAsInvalidModelsWithoutHangingOrFillingMemory) {
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> damage;
    std::string expectedFragment;
  };
  const Case cases[] = {
      // Tens of thousands of levels would overflow the stack of whoever
      // walks the parsed value.
      {"deeply nested manifest",
       [](const fs::path& f) { writeText(f / "model.json", std::string(100000, '[') + std::string(100000, ']')); },
       "nested deeper than"},
      {"nested value inside a valid manifest",
       [](const fs::path& f) {
         replaceIn(f / "model.json", "\"formatVersion\": 1", "\"formatVersion\": 1, \"x\": " + std::string(5000, '[') +
                                                                  std::string(5000, ']'));
       },
       "nested deeper than"},
      {"manifest is a FIFO",
       [](const fs::path& f) {
         fs::remove(f / "model.json");
         // A failing ASSERT here returns from the damage lambda only, and the case then fails.
         ASSERT_EQ(::mkfifo((f / "model.json").c_str(), 0600), 0);
       },
       "manifest \"model.json\" is missing"},
      {"manifest is /dev/zero",
       [](const fs::path& f) {
         fs::remove(f / "model.json");
         fs::create_symlink("/dev/zero", f / "model.json");
       },
       "manifest \"model.json\" is missing"},
      {"manifest too large",
       [](const fs::path& f) { fs::resize_file(f / "model.json", format::maxManifestBytes + 1); },
       "larger than"},
      {"weights are /dev/zero",
       [](const fs::path& f) {
         fs::remove(f / "weights.bin");
         fs::create_symlink("/dev/zero", f / "weights.bin");
       },
       "weights file \"weights.bin\" is missing"},
      {"weights are a FIFO",
       [](const fs::path& f) {
         fs::remove(f / "weights.bin");
         ASSERT_EQ(::mkfifo((f / "weights.bin").c_str(), 0600), 0);
       },
       "weights file \"weights.bin\" is missing"},
  };
  for (const auto& c : cases) {
    const auto folder = fixtures::affineModel().writeCompiled(freshDir("hostile"));
    c.damage(folder);
    auto e = catchModelError([&] { Model::load(folder); });
    EXPECT_EQ(e.errorCase(), ModelError::Case::invalidModel) << c.label;
    EXPECT_NE(e.message().find(c.expectedFragment), std::string::npos) << c.label << ": " << e.message();
  }
}

TEST(ModelTest, OnlyTheDeclaredWeightsOfAHugeWeightsFileAreRead) {
  // 4 GB of weights file, a few bytes declared: the file is mapped, so only
  // the declared pages become resident (the tail is a hole, read as zeros).
  const auto folder = fixtures::affineModel().writeCompiled(freshDir("huge-weights"));
  // 4 << 30 bytes is 4 GiB. Only the affine weights at the front are declared, so the remainder
  // must not be brought into memory.
  fs::resize_file(folder / "weights.bin", uintmax_t{4} << 30);
  const long before = residentKilobytesOfSelf();
  auto model = Model::load(folder);
  const long after = residentKilobytesOfSelf();
  // 256 × 1024 kB is 256 MiB of allowed growth, far less than the file size.
  EXPECT_LT(after - before, 256 * 1024) << "VmRSS grew from " << before << " kB to " << after << " kB";
  const std::vector<float> x{0.5f, -1.0f, 2.0f, 0.25f};
  const auto out = model->prediction(DictionaryFeatureProvider::fromArrays({{"x", floats({1, 4}, x)}}));
  const auto y = out.multiArray("y")->toFloats();
  const auto expected = affineReference(x);
  for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(y[i], expected[i], 1e-5) << i;
}

TEST(ModelTest, EmptyTensorsLoadAndRunWithoutTouchingMissingStorage) {
  // A zero-extent weight at the very end of an empty weights file, and an
  // empty input: nothing is read or copied from either.
  fixtures::ModelBuilder b("Empty");
  // Concatenating [0,4] with [0,4] along axis 0 gives [0,4], and the weight's zero extent leaves
  // weights.bin empty, as checked below.
  b.input("x", ArrayDataType::float32, {0, 4})
      .weight("W", {0, 4}, {})
      .op("concat", {"x", "W"}, {"joined"}, {{"axis", int64_t{0}}})
      .op("relu", {"joined"}, {"y"})
      .output("y", ArrayDataType::float32, {0, 4});
  const auto folder = b.writeCompiled(freshDir("empty"));
  ASSERT_EQ(fs::file_size(folder / "weights.bin"), 0u);
  auto model = Model::load(folder);
  const auto out =
      model->prediction(DictionaryFeatureProvider::fromArrays({{"x", MultiArray({0, 4}, ArrayDataType::float32)}}));
  const auto y = out.multiArray("y");
  ASSERT_TRUE(y);
  EXPECT_EQ(y->shape(), (Shape{0, 4}));
  EXPECT_EQ(y->count(), 0);
  // Copied to a fresh array too.
  MultiArray copy = y->copy();
  EXPECT_EQ(copy.count(), 0);
}

namespace {

// A model of two functions over one float16 state "acc" [2, 3] laid out with
// padded rows: "add" adds x to the state and returns it; "scale" (the
// default) returns the state times k and leaves it unchanged.
fixtures::ModelBuilder twoFunctionModel() {
  // For shape [2,3], strides {5,1} put row 1 at element 5, so elements 3 and 4 are padding. Both
  // functions declare "acc" with the same type, shape and strides.
  const Strides padded = {5, 1};
  fixtures::ModelBuilder add("add");
  add.state("acc", ArrayDataType::float16, {2, 3}, padded);
  add.input("x", ArrayDataType::float32, {2, 3});
  add.op("read_state", {}, {"old"}, {{"state", std::string("acc")}});
  add.op("add", {"old", "x"}, {"sum"});
  add.op("write_state", {"sum"}, {}, {{"state", std::string("acc")}});
  add.op("identity", {"sum"}, {"y"});
  add.output("y", ArrayDataType::float32, {2, 3});

  fixtures::ModelBuilder model("Accumulator");
  model.state("acc", ArrayDataType::float16, {2, 3}, padded);
  model.input("k", ArrayDataType::float32, {1});
  model.weight("unused", {2}, {7, 8});
  model.op("read_state", {}, {"now"}, {{"state", std::string("acc")}});
  model.op("mul", {"now", "k"}, {"z"});
  model.output("z", ArrayDataType::float32, {2, 3});
  // The outer builder's own program becomes the default function "scale", and "add" joins it as a
  // second function.
  model.defaultFunction("scale").addFunction(add);
  return model;
}

}  // namespace

// Loading with no function name gives the default, with a description equal to naming "scale". A
// state made through "scale" is then updated by "add".
TEST(ModelTest, FunctionsOfOneFolderShareTheirStateDeclaration) {
  const auto dir = freshDir("functions");
  const auto folder = twoFunctionModel().writeCompiled(dir);
  ModelConfiguration addConfig;
  addConfig.functionName = "add";
  auto add = Model::load(folder, addConfig);
  auto scale = Model::load(folder);  // the default function
  ModelConfiguration named;
  named.functionName = "scale";
  EXPECT_EQ(Model::load(folder, named)->modelDescription(), scale->modelDescription());
  EXPECT_EQ(add->modelDescription().inputNames(), std::vector<std::string>{"x"});
  EXPECT_EQ(scale->modelDescription().outputNames(), std::vector<std::string>{"z"});

  // A state made by one function serves the other, and is padded as declared.
  auto state = scale->makeState();
  state->withMultiArray("acc", [](MultiArray& a) {
    EXPECT_EQ(a.dataType(), ArrayDataType::float16);
    EXPECT_EQ(a.strides(), (Strides{5, 1}));
    EXPECT_FALSE(a.isContiguous());
  });
  DictionaryFeatureProvider in;
  in.set("x", FeatureValue(floats({2, 3}, {1, 2, 3, 4, 5, 6})));
  // Two adds of {1..6} leave acc = {2,4,6,8,10,12}, and scaling by k = 0.5 gives back
  // {1,2,3,4,5,6}.
  add->prediction(in, *state);
  add->prediction(in, *state);
  DictionaryFeatureProvider k;
  k.set("k", FeatureValue(floats({1}, {0.5f})));
  EXPECT_EQ(scale->prediction(k, *state).featureValue("z")->multiArrayValue()->toFloats(),
            (std::vector<float>{1, 2, 3, 4, 5, 6}));
  // The padding between rows is never written.
  state->withMultiArray("acc", [](MultiArray& a) {
    // Raw float16 bits: elements 3 and 4 are the row padding and must remain zero bits. Element
    // {1,0} is at buffer offset 5 and holds 8.
    const auto* h = a.data<uint16_t>();
    EXPECT_EQ(h[3], 0);
    EXPECT_EQ(h[4], 0);
    EXPECT_EQ(a.value(std::vector<int64_t>{1, 0}), 8.0);
  });

  ModelConfiguration missing;
  // Naming a function the folder does not contain fails at load as invalidModel.
  missing.functionName = "main";
  const auto error = catchModelError([&] { Model::load(folder, missing); });
  EXPECT_EQ(error.errorCase(), ModelError::Case::invalidModel);
  EXPECT_NE(error.message().find("no function named \"main\""), std::string::npos) << error.message();
  fs::remove_all(dir);
}

TEST(ModelTest, CompilingAPackageKeepsAndChecksEveryFunction) {
  const auto dir = freshDir("functions-package");
  const auto compiled = compileModel(twoFunctionModel().writePackage(dir), dir / "out");
  ModelConfiguration addConfig;
  addConfig.functionName = "add";
  EXPECT_EQ(Model::load(compiled, addConfig)->modelDescription().inputNames(), std::vector<std::string>{"x"});

  // A third function with an unknown op makes compileModel fail, since compilation checks every
  // function in the package.
  auto broken = twoFunctionModel();
  fixtures::ModelBuilder bad("bad");
  bad.state("acc", ArrayDataType::float16, {2, 3}, {5, 1});
  bad.op("unknown_op", {}, {"y"});
  bad.output("y", ArrayDataType::float32, {1});
  broken.addFunction(bad);
  EXPECT_EQ(catchModelError([&] { compileModel(broken.writePackage(dir / "broken")); }).errorCase(),
            ModelError::Case::compilationFailed);
  // Loading another function of that folder still works: only the function
  // loaded is built.
  const auto folder = broken.writeCompiled(dir / "broken-compiled");
  EXPECT_NO_THROW(Model::load(folder, addConfig));
  fs::remove_all(dir);
}
