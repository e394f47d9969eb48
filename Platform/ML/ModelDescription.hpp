#pragma once

#include "Platform/ML/FeatureValue.hpp"
#include "Platform/ML/MultiArray.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform::ml {

/// The shapes a multi-array feature accepts besides its default shape.
struct ShapeConstraint {
  enum class Kind { unspecified, enumerated, range };
  Kind kind = Kind::unspecified;
  /// `enumerated`: the accepted shapes.
  std::vector<Shape> enumeratedShapes;
  /// `range`: per dimension the lowest and highest extent (-1: unbounded).
  std::vector<std::pair<int64_t, int64_t>> sizeRanges;

  bool operator==(const ShapeConstraint&) const = default;
};

/// One input or output of a model.
struct FeatureDescription {
  std::string name;
  FeatureType type = FeatureType::multiArray;
  bool isOptional = false;
  /// For multi-arrays: element type, default shape and accepted shapes.
  ArrayDataType dataType = ArrayDataType::float32;
  Shape shape;
  ShapeConstraint shapeConstraint;
  /// For dictionaries: the type of the keys (string or int64).
  FeatureType dictionaryKeyType = FeatureType::invalid;

  /// True when an array of `s` meets the shape rules: one of the enumerated
  /// shapes, within the ranges, or (unspecified) equal to `shape`.
  bool acceptsShape(const Shape& s) const;
  /// The accepted shapes in words, for error messages.
  std::string describeAcceptedShapes() const;
  bool operator==(const FeatureDescription&) const = default;
};

/// A state tensor a stateful model keeps between predictions.
struct StateDescription {
  std::string name;
  ArrayDataType dataType = ArrayDataType::float32;
  Shape shape;
  /// The tensor's strides in elements when it is not dense (a padded
  /// layout); empty for a dense row-major tensor.
  Strides strides = {};
  bool operator==(const StateDescription&) const = default;
};

/// What a model takes, gives and keeps, and its metadata.
struct ModelDescription {
  std::vector<FeatureDescription> inputs;
  std::vector<FeatureDescription> outputs;
  std::vector<StateDescription> states;
  /// Free-form metadata (author, version, engine-specific keys).
  std::map<std::string, std::string> metadata;

  const FeatureDescription* input(const std::string& name) const;
  const FeatureDescription* output(const std::string& name) const;
  const StateDescription* state(const std::string& name) const;
  std::vector<std::string> inputNames() const;
  std::vector<std::string> outputNames() const;
  bool operator==(const ModelDescription&) const = default;
};

}  // namespace platform::ml
