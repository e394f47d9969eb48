#pragma once

// "metadata.json" of a compiled ML program: feature schemas (with their
// shape strings), states, user metadata, functions. Internal to the runtime.

#include "Platform/ML/MultiArray.hpp"

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::ml::mil {

struct MetadataError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct SchemaFeature {
  std::string name;
  std::string type;      ///< "MultiArray", "Double", "Int64", "String", "Image", or empty
  std::string dataType;  ///< "Float16", "Float32", "Int32", ... or empty
  std::optional<Shape> shape;
  std::vector<Shape> enumeratedShapes;
  std::vector<std::pair<int64_t, int64_t>> shapeRange;
  bool isOptional = false;
};

struct FunctionSchema {
  std::vector<SchemaFeature> inputs, outputs, states;
};

struct Metadata {
  std::string modelType;  ///< "MLModelType_mlProgram", ...
  std::map<std::string, std::string> userDefined;
  std::optional<std::string> defaultFunctionName;
  FunctionSchema schema;                            ///< the top-level schemas
  std::map<std::string, FunctionSchema> functions;  ///< per function, when listed
  /// The schema of `function`: its own entry, else the top-level one.
  const FunctionSchema& schemaOf(const std::string& function) const;
};

/// Reads the file's text (a JSON array holding one object). Unknown keys are
/// ignored; wrong types of known keys throw MetadataError.
Metadata parseMetadata(const std::string& text);

/// "[1, 128, 3000]" (or a JSON array) as a shape; ranges "[[1, 1], [1, -1]]".
std::optional<Shape> parseShapeText(const std::string& text);

}  // namespace platform::ml::mil
