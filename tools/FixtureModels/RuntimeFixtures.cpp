/*
 * Builds small runtime-check models with `ModelBuilder`, filling their weights from `seededValues`
 * so every build gives the same numbers. `catalogue` lists the affine, counter and LSTM-step
 * builders by command name with a description; `squareModel` takes its name and sizes from the
 * caller.
 */
#include "tools/FixtureModels/RuntimeFixtures.hpp"

namespace fixtures {

// A 32-bit linear congruential generator, wrapping modulo 2^32. Each value takes the state's top
// 24 bits, s >> 8 in 0...2^24-1, and maps them to [0, 1), then to [-1, 1), then multiplies by
// `scale`. The same seed always gives the same sequence.
std::vector<float> seededValues(size_t count, uint32_t seed, float scale) {
  std::vector<float> v(count);
  uint32_t s = seed * 2654435761u + 12345u;
  for (auto& x : v) {
    s = s * 1664525u + 1013904223u;
    x = scale * (static_cast<float>(s >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f);
  }
  return v;
}

// y holds three outputs, x times W transposed plus b. "best" is the index of the largest y along
// the last axis.
ModelBuilder affineModel() {
  ModelBuilder b("Affine");
  b.input("x", ArrayDataType::float32, {1, 4})
      .weight("W", {3, 4}, seededValues(12, 1))
      .weight("b", {3}, seededValues(3, 2))
      .op("linear", {"x", "W", "b"}, {"y"})
      .op("argmax", {"y"}, {"best"}, {{"axis", int64_t{-1}}})
      .output("y", ArrayDataType::float32, {1, 3})
      .output("best", ArrayDataType::int32, {1})
      .metadata("com.example.fixture", "affine");
  return b;
}

// "total" persists between predictions: each call adds x to it and writes the sum back. The output
// is therefore the running sum over all calls so far.
ModelBuilder counterModel() {
  ModelBuilder b("Counter");
  b.input("x", ArrayDataType::float32, {1, 4})
      .state("total", ArrayDataType::float32, {1, 4})
      .op("read_state", {}, {"previous"}, {{"state", std::string("total")}})
      .op("add", {"previous", "x"}, {"sum"})
      .op("write_state", {"sum"}, {}, {{"state", std::string("total")}})
      .output("sum", ArrayDataType::float32, {1, 4});
  return b;
}

// The target id (0...5) picks a row of "embedding", which is reshaped to [1, 8] for one cell step.
// "decoder" is a copy of h_out.
ModelBuilder lstmStepModel() {
  const int64_t vocab = 6, hidden = 8;
  ModelBuilder b("LSTMStep");
  b.input("targets", ArrayDataType::int32, {1, 1})
      .input("h_in", ArrayDataType::float32, {1, 1, hidden})
      .input("c_in", ArrayDataType::float32, {1, 1, hidden})
      .weight("embedding", {vocab, hidden}, seededValues(vocab * hidden, 11))
      .weight("w_ih", {4 * hidden, hidden}, seededValues(4 * hidden * hidden, 12, 0.5f))
      .weight("w_hh", {4 * hidden, hidden}, seededValues(4 * hidden * hidden, 13, 0.5f))
      .weight("bias", {4 * hidden}, seededValues(4 * hidden, 14, 0.1f))
      .op("gather", {"embedding", "targets"}, {"embedded"}, {{"axis", int64_t{0}}})
      .op("reshape", {"embedded"}, {"x"}, {{"shape", std::vector<int64_t>{1, hidden}}})
      .op("lstm_cell", {"x", "h_in", "c_in", "w_ih", "w_hh", "bias"}, {"h_out", "c_out"})
      .op("identity", {"h_out"}, {"decoder"})
      .output("decoder", ArrayDataType::float32, {1, 1, hidden})
      .output("h_out", ArrayDataType::float32, {1, 1, hidden})
      .output("c_out", ArrayDataType::float32, {1, 1, hidden});
  return b;
}

// y = exp(x²). The middle dimension may be 1 or more with no upper bound (-1). `minRows` only sets
// the declared shape.
ModelBuilder squareModel(const std::string& name, int64_t minRows, int64_t width) {
  ModelBuilder b(name);
  ShapeConstraint rows;
  rows.kind = ShapeConstraint::Kind::range;
  rows.sizeRanges = {{1, 1}, {1, -1}, {width, width}};
  b.input("x", ArrayDataType::float32, {1, minRows, width}, rows)
      .op("mul", {"x", "x"}, {"xx"})
      .op("exp", {"xx"}, {"y"})
      .output("y", ArrayDataType::float32, {1, minRows, width});
  return b;
}

const std::vector<Fixture>& catalogue() {
  static const std::vector<Fixture> all = {
      {"affine", "runtime check: y = x·Wᵀ + b and its arg-max", affineModel},
      {"counter", "runtime check: a stateful running sum", counterModel},
      {"lstm-step", "runtime check: one LSTM prediction-network step", lstmStepModel},
  };
  return all;
}

}  // namespace fixtures
