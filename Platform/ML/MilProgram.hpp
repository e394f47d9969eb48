#pragma once

// A compiled ML-program folder ("model.mil", "weights/weight.bin",
// "metadata.json") loaded into the interpreter: one function resolved into
// value slots, constants and weights evaluated once, and its execution.
// Internal to the runtime; `Model` loads and runs it.

#include "Platform/ML/MilOps.hpp"
#include "Platform/ML/ModelDescription.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::ml {
class State;
}

namespace platform::ml::mil {

inline constexpr const char* programFileName = "model.mil";
inline constexpr const char* metadataFileName = "metadata.json";

struct Node;
class BlobFile;

/// A nested block of a node (cond's branches, while_loop's condition and
/// body): its inputs are bound to fresh slots, its nodes run in order and
/// its outputs are read from slots or constants. The slots it defines are
/// numbered [firstSlot, endSlot), nested blocks' included.
struct Block {
  std::vector<NamedType> inputs;
  std::vector<int> inputSlots;
  std::vector<Node> nodes;
  std::vector<Arg> outputs;
  int firstSlot = 0, endSlot = 0;
};

struct Node {
  std::string op;
  int line = 0;
  const OpSpec* spec = nullptr;
  std::vector<std::pair<std::string, Arg>> args;
  std::vector<NamedType> outputs;
  std::vector<int> outSlots;
  std::vector<int> release;  ///< slots no later node reads
  std::vector<int> movable;  ///< of those, the ones it reads once (see OpContext)
  std::shared_ptr<const dsp::WeightMatrix> packedWeight;  ///< see OpContext
  std::vector<Block> blocks;
};

class Program {
 public:
  std::string modelName;
  std::string functionName;
  int opset = 0;  ///< see OpContext::opset
  ModelDescription description;
  /// Element type of each input as the program declares it.
  std::map<std::string, DType> inputTypes;

  /// Runs the function on `inputs` (by input name, already of the declared
  /// types); states through `state` (null for a model without states).
  /// Returns every output by name: tensors, and the strings and
  /// dictionaries of classify. Throws ModelError.predictionFailed, also
  /// when a weight file read in place changed on disk before or during the
  /// prediction.
  std::map<std::string, Value> run(std::map<std::string, Tensor> inputs, State* state) const;

  /// Whether a weight file the predictions read in place changed on disk
  /// since the load (predictions then fail). One `fstat` per file.
  bool weightFilesChanged() const;

  // Resolved form (filled by the loader).
  std::vector<Node> nodes;
  size_t slotCount = 0;
  std::map<std::string, int> inputSlots;
  std::vector<std::pair<std::string, Arg>> outputs;
  /// The weight files the products read in place (mapped) during predictions.
  std::vector<std::shared_ptr<const BlobFile>> weightFiles;

 private:
  void checkWeightFiles() const;
};

/// True when `folder` holds an ML program.
bool isProgramFolder(const std::filesystem::path& folder);

/// Throws ModelError.invalidModel with a clear message when `folder` is a
/// compiled model of another kind (a neural network: no program text).
void refuseOtherModelKinds(const std::filesystem::path& folder, const std::string& model);

/// Loads the function `function` (absent: the default one) of the program
/// in `folder`. Throws ModelError.invalidModel naming `model` and the line
/// or blob.
std::unique_ptr<Program> loadProgram(const std::filesystem::path& folder, const std::string& model,
                                     const std::optional<std::string>& function);

/// Parses program text already in memory with weights from `folder`
/// (tests and tools).
std::unique_ptr<Program> loadProgramText(const std::string& text, const std::optional<std::string>& metadataText,
                                         const std::filesystem::path& folder, const std::string& model,
                                         const std::optional<std::string>& function);

}  // namespace platform::ml::mil
