#pragma once

#include "Platform/ML/ModelDescription.hpp"
#include "Platform/ML/ModelFormat.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

/// Writing model folders for tests and demos. A fixture is built like a
/// small program: declare inputs, outputs, states and weights, then list the
/// operations (the interpreter's set, see Platform/ML/FORMAT.md).
///
///   fixtures::ModelBuilder b("Affine");
///   b.input("x", ArrayDataType::float32, {1, 4});
///   b.weight("W", {3, 4}, values);
///   b.op("linear", {"x", "W"}, {"y"});
///   b.output("y", ArrayDataType::float32, {1, 3});
///   auto folder = b.writeCompiled(dir);   // dir/Affine.mlmodelc
namespace fixtures {

using platform::ml::ArrayDataType;
using platform::ml::Shape;
using platform::ml::ShapeConstraint;
using platform::ml::format::Attributes;

class ModelBuilder {
 public:
  explicit ModelBuilder(std::string name);

  ModelBuilder& input(const std::string& name, ArrayDataType type, Shape shape, ShapeConstraint constraint = {},
                      bool optional = false);
  /// An input that accepts the listed shapes (the first is the default).
  ModelBuilder& inputEnumerated(const std::string& name, ArrayDataType type, std::vector<Shape> shapes);
  ModelBuilder& output(const std::string& name, ArrayDataType type, Shape shape);
  /// Publishes the output `from` under the name `to` instead (a model that
  /// lacks an output its callers need).
  ModelBuilder& renameOutput(const std::string& from, const std::string& to);
  /// A state tensor; `strides` (in elements) give it a padded layout.
  ModelBuilder& state(const std::string& name, ArrayDataType type, Shape shape, platform::ml::Strides strides = {});
  ModelBuilder& metadata(const std::string& key, const std::string& value);

  /// A weight tensor of floats, stored as float32 or float16 in the file.
  ModelBuilder& weight(const std::string& name, Shape shape, const std::vector<float>& values,
                       ArrayDataType storeAs = ArrayDataType::float32);
  ModelBuilder& weightInt32(const std::string& name, Shape shape, const std::vector<int32_t>& values);
  /// A float constant via the "const" operation (small values only).
  ModelBuilder& constant(const std::string& name, Shape shape, const std::vector<double>& values, bool isInt = false);
  /// One operation of the program.
  ModelBuilder& op(const std::string& op, std::vector<std::string> inputs, std::vector<std::string> outputs,
                   Attributes attributes = {});

  /// Names the function this builder's own program is ("main" unless set).
  ModelBuilder& defaultFunction(const std::string& name);
  /// Adds `function`'s inputs, outputs, weights and program as the further
  /// function named `function.name()`; it shares this model's states (it
  /// declares the same ones to read them) and metadata.
  ModelBuilder& addFunction(const ModelBuilder& function);

  const std::string& name() const { return manifest_.name; }
  const platform::ml::format::ModelManifest& manifest() const { return manifest_; }
  const std::vector<uint8_t>& weightBytes() const { return weights_; }

  /// Writes `<directory>/<name>.mlmodelc` and returns its path.
  std::filesystem::path writeCompiled(const std::filesystem::path& directory) const;
  /// Writes the uncompiled package `<directory>/<name>.mlpackage`.
  std::filesystem::path writePackage(const std::filesystem::path& directory) const;

 private:
  void appendWeight(const std::string& name, ArrayDataType type, Shape shape, const void* bytes, size_t size);
  platform::ml::format::ModelManifest manifest_;
  std::vector<uint8_t> weights_;
};

}  // namespace fixtures
