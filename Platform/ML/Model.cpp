#include "Platform/ML/Model.hpp"
#include "Platform/ML/PredictionFailureHook.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/Core/MappedFile.hpp"
#include "Platform/DSP/Vector.hpp"
#include "Platform/ML/Interpreter.hpp"
#include "Platform/ML/MappedRangeGuard.hpp"
#include "Platform/ML/MilProgram.hpp"
#include "Platform/ML/MilTensor.hpp"
#include "Platform/ML/ModelError.hpp"
#include "Platform/ML/ModelFormat.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace platform::ml {

namespace fs = std::filesystem;

Model::~Model() = default;

namespace {

std::string modelNameOf(const fs::path& folder) {
  fs::path p = folder;
  if (p.filename().empty()) p = p.parent_path();
  return p.stem().string();
}

// A model's small files (marker, manifest) are read whole but bounded: a
// hostile folder may put a device, a FIFO or a huge file in their place.
std::string readFileOrFail(const fs::path& path, const std::string& model, const char* what,
                           size_t maxBytes = format::maxManifestBytes) {
  std::error_code ec;
  const auto fail = [&](const std::string& how) {
    throw ModelError::invalidModel(model, std::string("the ") + what + " \"" + path.filename().string() + "\" " + how);
  };
  if (!fs::is_regular_file(path, ec)) fail("is missing");
  try {
    return files::readRegularText(path, maxBytes);
  } catch (const std::exception& e) {
    fail(std::string("cannot be read (") + e.what() + ")");
  }
  return {};  // not reached: `fail` throws
}

// The weights file is mapped, not read: only the pages of declared weights
// are ever touched, however large the file is.
std::shared_ptr<const files::MappedFile> mapWeightsOrFail(const fs::path& path, const std::string& model) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec))
    throw ModelError::invalidModel(model, "the weights file \"" + path.filename().string() + "\" is missing");
  try {
    return std::make_shared<const files::MappedFile>(path);
  } catch (const std::exception& e) {
    throw ModelError::invalidModel(model, "the weights file \"" + path.filename().string() + "\" cannot be read (" +
                                              e.what() + ")");
  }
}

// Checks the manifest against the folder and builds the program. Shared by
// loading and compiling.
struct Loaded {
  format::ModelManifest manifest;  ///< every function
  format::ModelManifest selected;  ///< the function loaded
  std::shared_ptr<const files::MappedFile> weights;
  /// While the weights are read: a file cut short under the reads gives
  /// zeros instead of ending the process, and the load then fails.
  std::unique_ptr<detail::MappedRangeGuard> guard;
  std::unique_ptr<detail::LoadedProgram> program;

  void failIfChanged(const fs::path& weightsPath, const std::string& model) const {
    if (guard->faulted())
      throw ModelError::invalidModel(model, "the weights file \"" + weightsPath.string() +
                                                "\" changed on disk while the model was loaded");
  }
};

// `checkEveryFunction`: a package is compiled only when all of its functions
// would load.
Loaded loadParts(const fs::path& manifestPath, const fs::path& weightsPath, const std::string& model,
                 const std::optional<std::string>& functionName, bool checkEveryFunction = false) {
  Loaded l;
  l.manifest = format::parseManifest(readFileOrFail(manifestPath, model, "manifest"), model);
  l.weights = mapWeightsOrFail(weightsPath, model);
  l.guard = std::make_unique<detail::MappedRangeGuard>(l.weights->data(), l.weights->size());
  if (checkEveryFunction)
    for (const auto& f : l.manifest.functions)
      detail::buildProgram(format::selectFunction(l.manifest, f.name, model), model, l.weights->data(),
                           l.weights->size());
  l.selected = format::selectFunction(l.manifest, functionName, model);
  l.program = detail::buildProgram(l.selected, model, l.weights->data(), l.weights->size());
  l.failIfChanged(weightsPath, model);
  return l;
}

}  // namespace

std::shared_ptr<Model> Model::load(const fs::path& folder, const ModelConfiguration& configuration) {
  const std::string model = modelNameOf(folder);
  try {
    return loadChecked(folder, configuration, model);
  } catch (const ModelError&) {
    throw;
  } catch (const std::exception& e) {
    // Anything else (allocation, file system) still names the model.
    throw ModelError::invalidModel(model, e.what());
  }
}

std::shared_ptr<Model> Model::loadChecked(const fs::path& folder, const ModelConfiguration& configuration,
                                          const std::string& model) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) throw ModelError::modelNotFound(folder.string());
  if (!fs::is_directory(folder, ec)) throw ModelError::invalidModel(model, "\"" + folder.string() + "\" is not a folder");
  if (mil::isProgramFolder(folder)) return loadMilProgram(folder, configuration, model);
  mil::refuseOtherModelKinds(folder, model);
  const std::string marker = readFileOrFail(folder / format::markerFileName, model, "marker");
  if (marker.size() < sizeof format::markerMagic || std::memcmp(marker.data(), format::markerMagic, sizeof format::markerMagic) != 0)
    throw ModelError::invalidModel(model, std::string("\"") + format::markerFileName +
                                              "\" is not the marker of a compiled model of this runtime");
  Loaded l = loadParts(folder / format::manifestFileName, folder / format::weightsFileName, model,
                       configuration.functionName);
  std::shared_ptr<Model> m(new Model());
  m->name_ = model;
  m->path_ = folder;
  m->description_ = std::move(l.selected.description);
  m->configuration_ = configuration;
  m->program_ = std::move(l.program);
  return m;
}

namespace {

bool overlaps(const MultiArray& a, const MultiArray& b) {
  const auto* a0 = static_cast<const char*>(a.dataPointer());
  const auto* b0 = static_cast<const char*>(b.dataPointer());
  return a0 < b0 + b.storageBytes() && b0 < a0 + a.storageBytes();
}

detail::Tensor tensorFromFeature(const std::string& model, const FeatureDescription& d, const FeatureValue& v,
                                 const PredictionOptions& options) {
  detail::Tensor t;
  switch (d.type) {
    case FeatureType::multiArray: {
      auto a = v.multiArrayValue();
      if (!a) throw ModelError::invalidInput(model, d.name, "expected a multi-array, got a value of type " + name(v.type()));
      if (a->dataType() != d.dataType)
        throw ModelError::invalidInput(model, d.name, "expected elements of type " + name(d.dataType) + ", got " +
                                                          name(a->dataType()));
      if (!d.acceptsShape(a->shape()))
        throw ModelError::invalidInput(model, d.name, "expected shape " + d.describeAcceptedShapes() + ", got " +
                                                          describeShape(a->shape()));
      if (a->count() > 0 && (a->dataPointer() == nullptr || !a->fitsStorage()))
        throw ModelError::invalidInput(model, d.name, "the array's strides reach outside its storage");
      if (a->count() == 0) {
        // An empty array may have no storage at all; the operations get a
        // tensor of their own so that no null pointer reaches them.
        float* unused;
        return detail::Tensor::make(a->shape(), a->dataType() == ArrayDataType::int32, &unused);
      }
      t.shape = a->shape();
      t.isInt = a->dataType() == ArrayDataType::int32;
      bool aliased = false;
      for (const auto& [name, backing] : options.outputBackings) aliased = aliased || overlaps(*a, backing);
      if (a->dataType() == ArrayDataType::float32 && a->isContiguous() && !aliased) {
        // Read in place: the caller's array must not change during the
        // prediction (as with any input). An input that shares storage with
        // an output backing is copied instead, since outputs are written
        // one after another.
        auto handle = std::make_shared<MultiArray>(*a);
        t.data = handle->data<float>();
        t.owner = std::move(handle);
        return t;
      }
      // Converted into a buffer the interpreter reuses: a decoder's caches
      // are large and come at every step.
      float* w;
      detail::Tensor converted = detail::Tensor::make(a->shape(), t.isInt, &w);
      a->toFloats(w);
      return converted;
    }
    case FeatureType::int64:
    case FeatureType::double_: {
      if (v.type() != FeatureType::int64 && v.type() != FeatureType::double_)
        throw ModelError::invalidInput(model, d.name, "expected a number, got a value of type " + name(v.type()));
      auto values = std::make_shared<std::vector<float>>(1, static_cast<float>(v.doubleValue()));
      t.shape = {1};
      t.isInt = d.type == FeatureType::int64;
      t.data = values->data();
      t.owner = std::move(values);
      return t;
    }
    default:
      throw ModelError::invalidInput(model, d.name, "unsupported feature type " + name(d.type));
  }
}

}  // namespace

namespace {

// A dense array for an output (its elements unset), its storage taken from
// the buffers the interpreter reuses and given back to them when the caller
// drops it: a decoder predicting step after step would otherwise make fresh
// large blocks, new pages, at every step.
MultiArray reusedArray(const Shape& shape, ArrayDataType type) {
  const size_t bytes = static_cast<size_t>(elementCount(shape)) * elementSize(type);
  std::shared_ptr<void> buffer = mil::reusedBuffer(bytes);
  void* data = buffer.get();
  return MultiArray::withStorage(data, bytes, shape, type, contiguousStrides(shape),
                                 [keep = std::move(buffer)](void*) {});
}

}  // namespace

DictionaryFeatureProvider Model::run(const FeatureProvider& input, State* state, const PredictionOptions& options) const {
  detail::checkInjectedPredictionFailure(name_);
  // Backings first: a wrong backing must fail before any work is done.
  for (const auto& [outName, backing] : options.outputBackings) {
    const FeatureDescription* d = description_.output(outName);
    if (!d) throw ModelError::invalidOutputBacking(name_, outName, "the model has no output of that name");
    if (d->type != FeatureType::multiArray) throw ModelError::invalidOutputBacking(name_, outName, "the output is not a multi-array");
    if (backing.dataType() != d->dataType)
      throw ModelError::invalidOutputBacking(name_, outName, "expected elements of type " + ml::name(d->dataType) + ", got " +
                                                                 ml::name(backing.dataType()));
    if (backing.count() > 0 && (backing.dataPointer() == nullptr || !backing.fitsStorage()))
      throw ModelError::invalidOutputBacking(name_, outName, "the array's strides reach outside its storage");
  }
  if (!description_.states.empty() && state == nullptr) throw ModelError::stateRequired(name_);
  if (state && state->modelName() != name_)
    throw ModelError::invalidState(name_, "the state was made by the model \"" + state->modelName() + "\"");
  if (state)
    for (const auto& s : description_.states) {
      auto it = state->tensors().find(s.name);
      if (it == state->tensors().end() || it->second.shape() != s.shape || it->second.dataType() != s.dataType)
        throw ModelError::invalidState(name_, "the state does not hold \"" + s.name + "\" " + describeShape(s.shape) +
                                                  " " + ml::name(s.dataType));
    }
  // The threads a configuration allows are shared by the predictions
  // running at once: alone, a prediction uses them all (products,
  // convolutions, attention heads and large element-wise operations of ML
  // programs are split over them); beside others (parallel chunk workers)
  // its share, at least one, so that a few workers still fill the machine.
  static std::atomic<int> predictionsRunning{0};
  struct Running {
    int count;
    Running() : count(++predictionsRunning) {}
    ~Running() { --predictionsRunning; }
  } running;
  const dsp::MatrixThreads threads(std::max(1, configuration_.predictionThreads / std::max(1, running.count)));
  // The buffers this prediction takes (converted inputs, values, outputs)
  // bound what the runtime keeps for reuse once it is done; see
  // `mil::PredictionBuffers`.
  const mil::PredictionBuffers buffers(this);

  if (milProgram_) return runMilProgram(input, state, options);

  std::vector<detail::Tensor> slots(program_->slotCount);
  for (const auto& d : description_.inputs) {
    auto v = input.featureValue(d.name);
    if (!v) {
      if (d.isOptional) {
        // An optional input left out reads as zeros of its default shape.
        float* w;
        try {
          slots[program_->inputSlots.at(d.name)] =
              detail::Tensor::make(d.shape, d.dataType == ArrayDataType::int32, &w);
        } catch (const std::exception& e) {
          // A declared shape too large to allocate.
          throw ModelError::predictionFailed(name_, "the optional input \"" + d.name + "\" left out: " + e.what());
        }
        continue;
      }
      throw ModelError::missingInput(name_, d.name);
    }
    slots[program_->inputSlots.at(d.name)] = tensorFromFeature(name_, d, *v, options);
  }

  std::map<std::string, detail::Tensor> results;
  if (state) {
    std::lock_guard lock(state->mutex());
    results = program_->run(std::move(slots), state);
  } else {
    results = program_->run(std::move(slots), nullptr);
  }

  DictionaryFeatureProvider out;
  for (const auto& d : description_.outputs) {
    detail::Tensor& t = results.at(d.name);
    if (d.type != FeatureType::multiArray) {
      const double v = t.count() > 0 ? t.data[0] : 0.0;
      out.set(d.name, d.type == FeatureType::int64 ? FeatureValue::int64(static_cast<int64_t>(v)) : FeatureValue::double_(v));
      continue;
    }
    auto b = options.outputBackings.find(d.name);
    if (b != options.outputBackings.end()) {
      MultiArray backing = b->second;
      // The produced shape, or the declared one when it holds as many
      // elements (a [1, 1, 1] backing for a one-element output).
      const bool fits = backing.shape() == t.shape || (backing.shape() == d.shape && backing.count() == t.count());
      if (!fits)
        throw ModelError::invalidOutputBacking(name_, d.name, "expected shape " + describeShape(t.shape) + ", got " +
                                                                  describeShape(backing.shape()));
      backing.assign(t.data, static_cast<size_t>(t.count()));
      out.set(d.name, FeatureValue(backing));
    } else if (d.dataType == ArrayDataType::float32 && t.owner.use_count() == 1 && mil::isReusedBuffer(t.owner)) {
      // A buffer this prediction computed and nothing else refers to (no
      // weight, input, state or other output): the array takes it over
      // instead of a copy.
      const size_t bytes = static_cast<size_t>(t.count()) * sizeof(float);
      float* data = const_cast<float*>(t.data);
      out.set(d.name, FeatureValue(MultiArray::withStorage(data, bytes, t.shape, ArrayDataType::float32,
                                                           contiguousStrides(t.shape),
                                                           [keep = std::move(t.owner)](void*) {})));
    } else {
      MultiArray a = reusedArray(t.shape, d.dataType);
      a.assign(t.data, static_cast<size_t>(t.count()));
      out.set(d.name, FeatureValue(std::move(a)));
    }
  }
  return out;
}

DictionaryFeatureProvider Model::prediction(const FeatureProvider& input, const PredictionOptions& options) const {
  return run(input, nullptr, options);
}

DictionaryFeatureProvider Model::prediction(const FeatureProvider& input, State& state,
                                            const PredictionOptions& options) const {
  return run(input, &state, options);
}

ArrayBatchProvider Model::predictions(const BatchProvider& inputs, const PredictionOptions& options) const {
  if (!options.outputBackings.empty())
    throw ModelError::invalidOutputBacking(name_, options.outputBackings.begin()->first,
                                           "output backings cannot be used with batch predictions");
  std::vector<std::shared_ptr<const FeatureProvider>> outs;
  outs.reserve(inputs.count());
  for (size_t i = 0; i < inputs.count(); ++i)
    outs.push_back(std::make_shared<DictionaryFeatureProvider>(run(inputs.features(i), nullptr, options)));
  return ArrayBatchProvider(std::move(outs));
}

std::shared_ptr<State> Model::makeState() const {
  if (description_.states.empty()) throw ModelError::invalidState(name_, "the model declares no state");
  return std::make_shared<State>(name_, description_.states);
}

fs::path compileModel(const fs::path& package, const std::optional<fs::path>& destinationDirectory) {
  const std::string model = modelNameOf(package);
  std::error_code ec;
  if (!fs::is_directory(package, ec)) throw ModelError::compilationFailed(package.string(), "no package folder at that path");
  try {
    const std::string pm = readFileOrFail(package / format::packageManifestFileName, model, "package manifest");
    if (pm.find("\"platform-ml-package\"") == std::string::npos)
      throw ModelError::invalidModel(model, "\"Manifest.json\" is not the manifest of a model package of this runtime");
    Loaded l = loadParts(package / format::packageDataFolder / format::manifestFileName,
                         package / format::packageDataFolder / format::weightsFileName, model, std::nullopt, true);
    fs::path dir = destinationDirectory.value_or(paths::temporaryDirectory() / ("compiled-model-" + uuidString()));
    fs::create_directories(dir);
    const fs::path out = dir / (model + ".mlmodelc");
    format::writeCompiledFolder(out, l.manifest, l.weights->data(), l.weights->size());
    if (l.guard->faulted()) fs::remove_all(out, ec);  // written partly from zeros
    l.failIfChanged(package / format::packageDataFolder / format::weightsFileName, model);
    return out;
  } catch (const ModelError& e) {
    throw ModelError::compilationFailed(package.string(), e.message());
  } catch (const std::exception& e) {
    throw ModelError::compilationFailed(package.string(), e.what());
  }
}

}  // namespace platform::ml
