#pragma once

#include "Platform/ML/ModelDescription.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

/// The on-disk form of our models (FORMAT.md): the manifest's content as
/// plain data, its reading with validation, and its writing. The loader and
/// the fixture builder both go through these, so the format lives here only.
namespace platform::ml::format {

inline constexpr const char* markerFileName = "coremldata.bin";
inline constexpr const char* manifestFileName = "model.json";
inline constexpr const char* weightsFileName = "weights.bin";
inline constexpr const char* packageManifestFileName = "Manifest.json";
inline constexpr const char* packageDataFolder = "Data";
inline constexpr int formatVersion = 1;
/// A manifest (or package manifest) larger than this is refused unread.
inline constexpr size_t maxManifestBytes = size_t{64} << 20;
/// The marker's content: magic bytes then the format version.
inline constexpr char markerMagic[8] = {'S', 'N', 'V', 'K', 'M', 'L', 'C', '1'};

using AttributeValue = std::variant<bool, int64_t, double, std::string, std::vector<int64_t>, std::vector<double>>;
using Attributes = std::map<std::string, AttributeValue>;

/// One operation of the program: reads named values, writes named values.
struct Operation {
  std::string op;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  Attributes attributes;
};

/// One tensor of the weights file.
struct WeightTensor {
  std::string name;
  ArrayDataType dataType = ArrayDataType::float32;
  Shape shape;
  uint64_t offset = 0;  ///< bytes from the start of the weights file
};

/// A further function of a model folder: its own inputs, outputs, weights
/// (in the shared weights file) and program. The functions of one folder
/// share the states and metadata of the top level.
struct FunctionManifest {
  std::string name;
  std::vector<FeatureDescription> inputs;
  std::vector<FeatureDescription> outputs;
  std::vector<WeightTensor> weights;
  std::vector<Operation> program;
};

struct ModelManifest {
  std::string name;
  ModelDescription description;
  std::vector<WeightTensor> weights;
  std::vector<Operation> program;
  /// The name of the function the top level describes ("main" when empty).
  std::string defaultFunctionName;
  /// The folder's other functions, each with a unique name.
  std::vector<FunctionManifest> functions;
};

/// The manifest of one function of `manifest`: the top level for no name or
/// the default function's name, else the named entry of `functions` with the
/// shared states and metadata. Throws `ModelError.invalidModel` naming
/// `modelName` when there is no such function.
ModelManifest selectFunction(const ModelManifest& manifest, const std::optional<std::string>& functionName,
                             const std::string& modelName);

/// The manifest as JSON text.
std::string manifestText(const ModelManifest& manifest);
/// Parses and checks a manifest's structure (types, names, shapes); throws
/// `ModelError.invalidModel` naming `modelName` and what is wrong (a text
/// nested too deep or too large for a manifest included).
ModelManifest parseManifest(const std::string& text, const std::string& modelName);

/// Writes a compiled folder (marker, manifest, weights) at `folder`,
/// replacing what is there.
void writeCompiledFolder(const std::filesystem::path& folder, const ModelManifest& manifest,
                         const uint8_t* weights, size_t weightBytes);
inline void writeCompiledFolder(const std::filesystem::path& folder, const ModelManifest& manifest,
                                const std::vector<uint8_t>& weights) {
  writeCompiledFolder(folder, manifest, weights.data(), weights.size());
}
/// Writes an uncompiled package at `folder`: "Manifest.json" and
/// "Data/model.json" with "Data/weights.bin".
void writePackageFolder(const std::filesystem::path& folder, const ModelManifest& manifest,
                        const std::vector<uint8_t>& weights);

}  // namespace platform::ml::format
