// Loading and running ML-program folders ("model.mil"): the model's
// features converted to and from the interpreter's typed tensors.

#include "Platform/ML/Interpreter.hpp"
#include "Platform/ML/MilProgram.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelError.hpp"

#include <cstring>

namespace platform::ml {

namespace fs = std::filesystem;

// Builds a model that holds only the ML program, leaving the compiled-folder program empty, so
// `run` hands every prediction to `runMilProgram`; the description is taken from the program
// instead of a manifest.
std::shared_ptr<Model> Model::loadMilProgram(const fs::path& folder, const ModelConfiguration& configuration,
                                             const std::string& model) {
  auto program = mil::loadProgram(folder, model, configuration.functionName);
  std::shared_ptr<Model> m(new Model());
  m->name_ = model;
  m->path_ = folder;
  m->description_ = program->description;
  m->configuration_ = configuration;
  m->milProgram_ = std::move(program);
  return m;
}

// Models loaded from a compiled folder have no ML program, so for them this is always false.
bool Model::weightFilesChangedOnDisk() const { return milProgram_ && milProgram_->weightFilesChanged(); }

namespace {

// Chooses one of three conversions: int32 elements widened to int64 for `fromInts`; float16
// elements bytes-copied when the target stores fp16 and the array is contiguous; anything else
// read as floats and converted by `fromFloats`.
mil::Tensor tensorFromArray(const MultiArray& a, mil::DType type) {
  if (a.dataType() == ArrayDataType::int32) {
    const auto v = a.toInt32s();
    const std::vector<int64_t> w(v.begin(), v.end());
    return mil::Tensor::fromInts(type, a.shape(), w.data());
  }
  if (a.dataType() == ArrayDataType::float16 && mil::storageType(type) == mil::DType::fp16 && a.isContiguous()) {
    void* w;
    mil::Tensor t = mil::Tensor::make(type, a.shape(), &w);
    // Two bytes per fp16 element, e.g. shape [2, 3] copies 12 bytes; the copy is skipped for an
    // empty tensor.
    if (t.count()) std::memcpy(w, a.dataPointer(), static_cast<size_t>(t.count()) * 2);
    return t;
  }
  const auto v = a.toFloats();
  return mil::Tensor::fromFloats(type, a.shape(), v.data());
}

// The reverse of `tensorFromArray`: the output's declared element type picks the conversion, not
// the tensor's own dtype.
MultiArray arrayFromTensor(const mil::Tensor& t, ArrayDataType type) {
  MultiArray a(t.shape, type);
  switch (type) {
    case ArrayDataType::int32: {
      const auto v = t.ints();
      std::vector<int32_t> w(v.size());
      // Values outside the int32 range saturate, e.g. 3000000000 becomes 2147483647 rather than
      // wrapping.
      for (size_t i = 0; i < v.size(); ++i) w[i] = static_cast<int32_t>(std::clamp<int64_t>(v[i], INT32_MIN, INT32_MAX));
      a.assignInt32(w);
      break;
    }
    case ArrayDataType::float16:
      if (t.dtype == mil::DType::fp16) {
        if (t.count()) std::memcpy(a.dataPointer(), t.data, static_cast<size_t>(t.count()) * 2);
        break;
      }
      // A float16 output from a tensor not stored as fp16 is converted through floats like the
      // other types.
      [[fallthrough]];
    default: a.assign(t.floats()); break;
  }
  return a;
}

}  // namespace

// Called by `run` after the backings, the state and the thread share are checked: converts each
// declared input to a typed tensor, runs the program, then turns each declared output into a
// feature according to its declared type.
DictionaryFeatureProvider Model::runMilProgram(const FeatureProvider& input, State* state,
                                               const PredictionOptions& options) const {
  const mil::Program& program = *milProgram_;
  std::map<std::string, mil::Tensor> inputs;
  for (const auto& d : description_.inputs) {
    // `at` throws `std::out_of_range` when the program has no input of a described name; the
    // `length_error` handler below does not catch it.
    const mil::DType type = program.inputTypes.at(d.name);
    auto v = input.featureValue(d.name);
    try {
      if (!v) {
        if (!d.isOptional) throw ModelError::missingInput(name_, d.name);
        // An optional input left out reads as zeros of its default shape.
        void* w;
        inputs[d.name] = mil::Tensor::make(type, d.shape, &w);
        continue;
      }
      // A number becomes a tensor with the declared rank and every dimension 1, e.g. a declared
      // [1, 3] gives shape [1, 1].
      if (d.type == FeatureType::int64 || d.type == FeatureType::double_) {
        if (v->type() != FeatureType::int64 && v->type() != FeatureType::double_)
          throw ModelError::invalidInput(name_, d.name, "expected a number, got a value of type " + ml::name(v->type()));
        const float f = static_cast<float>(v->doubleValue());
        Shape shape(d.shape.size(), 1);
        inputs[d.name] = mil::Tensor::fromFloats(type, shape, &f);
        continue;
      }
      auto a = v->multiArrayValue();
      if (!a) throw ModelError::invalidInput(name_, d.name, "expected a multi-array, got a value of type " + ml::name(v->type()));
      if (a->dataType() != d.dataType)
        throw ModelError::invalidInput(name_, d.name, "expected elements of type " + ml::name(d.dataType) + ", got " +
                                                          ml::name(a->dataType()));
      if (!d.acceptsShape(a->shape()))
        throw ModelError::invalidInput(name_, d.name, "expected shape " + d.describeAcceptedShapes() + ", got " +
                                                          describeShape(a->shape()));
      // Checked before the copy so that reading the elements cannot leave the array's storage.
      if (a->count() > 0 && (a->dataPointer() == nullptr || !a->fitsStorage()))
        throw ModelError::invalidInput(name_, d.name, "the array's strides reach outside its storage");
      // Inputs are copied: outputs (and states) may be written into the
      // caller's arrays before the last operation reads them.
      inputs[d.name] = tensorFromArray(*a, type);
    } catch (const std::length_error& e) {
      // Size failures while building an input's tensor are reported as a failed prediction naming
      // that input.
      throw ModelError::predictionFailed(name_, "the input \"" + d.name + "\": " + e.what());
    }
  }

  std::map<std::string, mil::Value> results;
  if (state) {
    // The state's lock is held for the whole run, so predictions sharing one state take turns;
    // without a state nothing is locked.
    std::lock_guard lock(state->mutex());
    results = program.run(std::move(inputs), state);
  } else {
    results = program.run(std::move(inputs), nullptr);
  }

  DictionaryFeatureProvider out;
  for (const auto& d : description_.outputs) {
    // `at` throws `std::out_of_range` when the program did not produce a described output.
    const mil::Value& value = results.at(d.name);
    const auto kindFits = [&](mil::Value::Kind kind, const char* what) {
      if (value.kind != kind)
        throw ModelError::predictionFailed(name_, "the output \"" + d.name + "\" is not " + what);
    };
    if (d.type == FeatureType::string) {
      kindFits(mil::Value::Kind::string, "a string");
      out.set(d.name, FeatureValue::string(value.text));
      continue;
    }
    if (d.type == FeatureType::dictionary) {
      kindFits(mil::Value::Kind::dict, "a dictionary");
      const mil::Dictionary& dict = *value.dict;
      // Keys and values are paired by position, so the key vector is read at the same index as
      // `values`.
      if (dict.integerKeys) {
        FeatureValue::Int64Dictionary m;
        for (size_t i = 0; i < dict.values.size(); ++i) m.emplace(dict.intKeys[i], dict.values[i]);
        out.set(d.name, FeatureValue::dictionary(std::move(m)));
      } else {
        FeatureValue::StringDictionary m;
        for (size_t i = 0; i < dict.values.size(); ++i) m.emplace(dict.stringKeys[i], dict.values[i]);
        out.set(d.name, FeatureValue::dictionary(std::move(m)));
      }
      continue;
    }
    kindFits(mil::Value::Kind::tensor, "a tensor");
    const mil::Tensor& t = value.tensor;
    if (d.type == FeatureType::int64) {
      // Exact: a class label may use all 64 bits.
      out.set(d.name, FeatureValue::int64(t.count() > 0 ? t.intAt(0) : 0));
      continue;
    }
    if (d.type != FeatureType::multiArray) {
      // Any other scalar type reads the first element as a double; an empty tensor gives 0.
      out.set(d.name, FeatureValue::double_(t.count() > 0 ? t.at(0) : 0.0));
      continue;
    }
    // Converted before the backing is looked up, so a backed output is copied twice: into
    // `produced`, then into the backing.
    MultiArray produced = arrayFromTensor(t, d.dataType);
    auto b = options.outputBackings.find(d.name);
    if (b != options.outputBackings.end()) {
      MultiArray backing = b->second;
      // Accepted when the backing has the produced shape, or the declared shape with as many
      // elements, e.g. a [1, 1, 1] backing for a one-element [1] result.
      const bool fits = backing.shape() == t.shape || (backing.shape() == d.shape && backing.count() == t.count());
      if (!fits)
        throw ModelError::invalidOutputBacking(name_, d.name, "expected shape " + describeShape(t.shape) + ", got " +
                                                                  describeShape(backing.shape()));
      copyElements(produced, backing);
      // The returned feature refers to the caller's backing array, not to `produced`.
      out.set(d.name, FeatureValue(backing));
    } else {
      out.set(d.name, FeatureValue(std::move(produced)));
    }
  }
  return out;
}

}  // namespace platform::ml
