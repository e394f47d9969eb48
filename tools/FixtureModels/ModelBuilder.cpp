/*
 * Accumulates a model manifest and one flat weight blob from builder calls, then hands both to the
 * format writer. Declarations fill the manifest's description, each op call appends one program
 * step in call order, and each weight is appended to the blob at a 64-byte-aligned offset recorded
 * in the manifest. addFunction folds another builder's program and weights in as an extra
 * function, rebasing its offsets into this blob.
 */
#include "tools/FixtureModels/ModelBuilder.hpp"

#include "Platform/DSP/Float16.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace fixtures {

namespace ml = platform::ml;

ModelBuilder::ModelBuilder(std::string name) { manifest_.name = std::move(name); }

ModelBuilder& ModelBuilder::input(const std::string& name, ArrayDataType type, Shape shape, ShapeConstraint constraint,
                                  bool optional) {
  ml::FeatureDescription f;
  f.name = name;
  f.dataType = type;
  f.shape = std::move(shape);
  f.shapeConstraint = std::move(constraint);
  f.isOptional = optional;
  manifest_.description.inputs.push_back(std::move(f));
  return *this;
}

ModelBuilder& ModelBuilder::inputEnumerated(const std::string& name, ArrayDataType type, std::vector<Shape> shapes) {
  // Checked before shapes.front() is read. The first shape becomes the declared shape, while the
  // constraint lists every shape, the first included.
  if (shapes.empty()) throw std::invalid_argument("inputEnumerated needs at least one shape");
  ShapeConstraint c;
  c.kind = ShapeConstraint::Kind::enumerated;
  c.enumeratedShapes = shapes;
  return input(name, type, shapes.front(), c);
}

ModelBuilder& ModelBuilder::output(const std::string& name, ArrayDataType type, Shape shape) {
  ml::FeatureDescription f;
  f.name = name;
  f.dataType = type;
  f.shape = std::move(shape);
  manifest_.description.outputs.push_back(std::move(f));
  return *this;
}

// Only the first output named `from` is renamed. The identity op goes at the end of the program
// and copies `from` into `to`, so ops emitted earlier can keep writing `from`. Throws when no
// output has that name.
ModelBuilder& ModelBuilder::renameOutput(const std::string& from, const std::string& to) {
  auto& outputs = manifest_.description.outputs;
  const auto it = std::find_if(outputs.begin(), outputs.end(), [&](const auto& f) { return f.name == from; });
  if (it == outputs.end()) throw std::invalid_argument("no output " + from + " in " + manifest_.name);
  it->name = to;
  op("identity", {from}, {to});
  return *this;
}

ModelBuilder& ModelBuilder::state(const std::string& name, ArrayDataType type, Shape shape,
                                  platform::ml::Strides strides) {
  manifest_.description.states.push_back({name, type, std::move(shape), std::move(strides)});
  return *this;
}

ModelBuilder& ModelBuilder::defaultFunction(const std::string& name) {
  manifest_.defaultFunctionName = name;
  return *this;
}

ModelBuilder& ModelBuilder::addFunction(const ModelBuilder& function) {
  // States must match exactly because the added function gets no states of its own and reads the
  // model's. Its metadata is not carried over either.
  if (function.manifest_.description.states != manifest_.description.states)
    throw std::invalid_argument("function \"" + function.name() + "\" declares other states than the model");
  ml::format::FunctionManifest f;
  f.name = function.name();
  f.inputs = function.manifest_.description.inputs;
  f.outputs = function.manifest_.description.outputs;
  f.program = function.manifest_.program;
  // The function's blob follows this one after padding, and each of its offsets is shifted by that
  // base. With 100 bytes here, padding gives 128, so a function weight at 64 lands at 192. Both
  // the base and the function's own offsets are multiples of 64, so alignment holds.
  weights_.resize((weights_.size() + 63) / 64 * 64, 0);
  const uint64_t base = weights_.size();
  weights_.insert(weights_.end(), function.weights_.begin(), function.weights_.end());
  for (auto w : function.manifest_.weights) {
    w.offset += base;
    f.weights.push_back(std::move(w));
  }
  manifest_.functions.push_back(std::move(f));
  return *this;
}

ModelBuilder& ModelBuilder::metadata(const std::string& key, const std::string& value) {
  // A repeated key overwrites the earlier value.
  manifest_.description.metadata[key] = value;
  return *this;
}

void ModelBuilder::appendWeight(const std::string& name, ArrayDataType type, Shape shape, const void* bytes, size_t size) {
  // For example, shape {3, 4} stored as float16 needs 12 * 2 = 24 bytes, or it throws.
  if (static_cast<size_t>(ml::elementCount(shape)) * ml::elementSize(type) != size)
    throw std::invalid_argument("weight \"" + name + "\": " + std::to_string(size) + " bytes do not fit " +
                                ml::describeShape(shape));
  // Tensors start on 64-byte boundaries, as a memory-mapped reader prefers.
  weights_.resize((weights_.size() + 63) / 64 * 64, 0);
  // The offset is the padded size. With 10 bytes so far, (10 + 63) / 64 * 64 = 64, so this tensor
  // starts at 64.
  ml::format::WeightTensor w{name, type, std::move(shape), weights_.size()};
  weights_.insert(weights_.end(), static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + size);
  manifest_.weights.push_back(std::move(w));
}

ModelBuilder& ModelBuilder::weight(const std::string& name, Shape shape, const std::vector<float>& values,
                                   ArrayDataType storeAs) {
  // values.size() must equal the shape's element count, since appendWeight checks the byte count
  // against it (2 bytes per element after conversion, 4 for float32).
  if (storeAs == ArrayDataType::float16) {
    std::vector<uint16_t> h(values.size());
    platform::dsp::convertFloatToHalf(values.data(), h.data(), values.size());
    appendWeight(name, storeAs, std::move(shape), h.data(), h.size() * 2);
  } else if (storeAs == ArrayDataType::float32) {
    appendWeight(name, storeAs, std::move(shape), values.data(), values.size() * 4);
  } else {
    throw std::invalid_argument("weight(): store floats as float32 or float16");
  }
  return *this;
}

ModelBuilder& ModelBuilder::weightInt32(const std::string& name, Shape shape, const std::vector<int32_t>& values) {
  appendWeight(name, ArrayDataType::int32, std::move(shape), values.data(), values.size() * 4);
  return *this;
}

// The values travel as op attributes in the program, not in the blob. Only isInt adds a dataType
// attribute.
ModelBuilder& ModelBuilder::constant(const std::string& name, Shape shape, const std::vector<double>& values, bool isInt) {
  Attributes a;
  a["shape"] = std::vector<int64_t>(shape.begin(), shape.end());
  a["values"] = values;
  if (isInt) a["dataType"] = std::string("int32");
  return op("const", {}, {name}, a);
}

ModelBuilder& ModelBuilder::op(const std::string& op, std::vector<std::string> inputs, std::vector<std::string> outputs,
                               Attributes attributes) {
  // Names are not checked here; the program runs the ops in the order they were appended.
  manifest_.program.push_back({op, std::move(inputs), std::move(outputs), std::move(attributes)});
  return *this;
}

std::filesystem::path ModelBuilder::writeCompiled(const std::filesystem::path& directory) const {
  // Both writers pass the same manifest and blob; only the folder suffix and the format call
  // differ.
  const auto folder = directory / (manifest_.name + ".mlmodelc");
  ml::format::writeCompiledFolder(folder, manifest_, weights_);
  return folder;
}

std::filesystem::path ModelBuilder::writePackage(const std::filesystem::path& directory) const {
  const auto folder = directory / (manifest_.name + ".mlpackage");
  ml::format::writePackageFolder(folder, manifest_, weights_);
  return folder;
}

}  // namespace fixtures
