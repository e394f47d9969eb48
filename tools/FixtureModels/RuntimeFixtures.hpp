#pragma once

#include "tools/FixtureModels/ModelBuilder.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

/// Small models that exercise the runtime itself, and the catalogue of every
/// fixture the `fixture-models` command can write. Engines add their own
/// fixture builders beside these and list them in `catalogue()`.
namespace fixtures {

/// Deterministic pseudo-random values in [-scale, scale) for weights.
std::vector<float> seededValues(size_t count, uint32_t seed, float scale = 1.0f);

/// "Affine": x float32 [1, 4] → y = x·Wᵀ + b, float32 [1, 3]; best = argmax of
/// y along the last axis, int32 [1]. Weights from `seededValues(12, 1)` and
/// `seededValues(3, 2)`.
ModelBuilder affineModel();
/// "Counter": stateful. State "total" float32 [1, 4]; input x float32 [1, 4];
/// each prediction adds x to the state and outputs the new total as "sum".
ModelBuilder counterModel();
/// "LSTMStep": one step of an LSTM prediction network. Inputs "targets"
/// int32 [1, 1] (ids < 6), "h_in" and "c_in" float32 [1, 1, 8]; outputs
/// "decoder" float32 [1, 1, 8] and "h_out", "c_out" float32 [1, 1, 8].
ModelBuilder lstmStepModel();
/// `name`: y = exp(x·x) elementwise, x and y float32 [1, rows, width] with
/// any number of rows (`minRows` in the description). Two buffers of the
/// input's size per prediction, for what the runtime keeps between
/// predictions of varying length.
ModelBuilder squareModel(const std::string& name, int64_t minRows, int64_t width);

struct Fixture {
  std::string name;     ///< command-line name
  std::string summary;  ///< one line for `fixture-models list`
  std::function<ModelBuilder()> build;
};
/// Every fixture the command knows.
const std::vector<Fixture>& catalogue();

}  // namespace fixtures
