#pragma once

// The CPU interpreter behind `Model`: the program of a manifest resolved
// into numbered value slots, and its execution. Internal to the runtime.

#include "Platform/ML/ModelFormat.hpp"
#include "Platform/ML/MultiArray.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform::ml {
class State;
}

namespace platform::ml::detail {

/// A dense row-major value of the interpreter. Integers (int32 features,
/// indices) are held as floats, exact up to 2^24, and flagged so that they
/// keep their kind through the program.
struct Tensor {
  Shape shape;
  bool isInt = false;
  std::shared_ptr<const void> owner;  ///< keeps `data` alive
  const float* data = nullptr;

  int64_t count() const { return elementCount(shape); }
  /// A new zero-filled tensor and a pointer to write it.
  static Tensor make(Shape shape, bool isInt, float** writable);
};

enum class OpKind;

struct Node {
  OpKind kind;
  size_t index = 0;
  std::string op;
  std::vector<int> inputs;   ///< slot numbers (-1: an optional input left out)
  std::vector<int> outputs;  ///< slot numbers
  format::Attributes attributes;
  std::string stateName;     ///< read_state / write_state
  std::shared_ptr<const void> prepared;  ///< per-operation tables made at load
};

struct LoadedProgram {
  std::string modelName;
  std::vector<Node> nodes;
  size_t slotCount = 0;
  std::map<std::string, int> inputSlots;
  std::vector<std::pair<int, Tensor>> constants;
  std::map<std::string, int> outputSlots;

  /// Runs the program; `inputs` by slot, states through `state` (may be null
  /// for a model without states). Returns the tensor of every output name.
  std::map<std::string, Tensor> run(std::vector<Tensor> slots, State* state) const;
};

/// Resolves and checks a manifest's program against its weights: known
/// operations, input and output counts, attribute types, every value
/// defined before use and once only, declared states, declared outputs
/// produced, weights within the file with their declared sizes. Throws
/// `ModelError.invalidModel`.
std::unique_ptr<LoadedProgram> buildProgram(const format::ModelManifest& manifest, const std::string& modelName,
                                            const uint8_t* weightBytes, size_t weightSize);

}  // namespace platform::ml::detail
