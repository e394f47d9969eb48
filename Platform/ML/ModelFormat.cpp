/*
 * Converts a ModelManifest to and from the JSON text of model.json, and writes compiled and
 * package folders. Writing runs from manifestText through featureJson, weightsJson, programJson
 * and attributeJson, with keys in a fixed order through ordered_json. Reading starts in
 * parseManifest, which bounds size and nesting first. It then routes every check through one
 * Reader bound to the model name, so each structural fault becomes invalidModel with a location.
 * selectFunction narrows a parsed manifest to one function. The folder writers replace the whole
 * folder and write each file with files::writeAtomically.
 */
#include "Platform/ML/ModelFormat.hpp"

#include "Platform/Core/Files.hpp"
#include "Platform/Core/Json.hpp"
#include "Platform/ML/ModelError.hpp"

#include <nlohmann/json.hpp>

#include <set>

namespace platform::ml::format {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Written as "format" and required on reading, so JSON of another kind is refused before its
// content is examined.
const char* const kFormatName = "platform-ml-model";

// Also used for state strides, which are written in the same flat integer form.
ordered_json shapeJson(const Shape& s) {
  ordered_json a = ordered_json::array();
  for (auto d : s) a.push_back(d);
  return a;
}

// Keys are written only when they carry information: optional only when true, data type and shapes
// only for multi-arrays. At most one of enumeratedShapes or shapeRanges is written, chosen by the
// constraint kind, matching what feature() reads back.
ordered_json featureJson(const FeatureDescription& f) {
  ordered_json j;
  j["name"] = f.name;
  j["type"] = name(f.type);
  if (f.isOptional) j["optional"] = true;
  if (f.type == FeatureType::multiArray) {
    j["dataType"] = name(f.dataType);
    j["shape"] = shapeJson(f.shape);
    if (f.shapeConstraint.kind == ShapeConstraint::Kind::enumerated) {
      ordered_json e = ordered_json::array();
      for (const auto& s : f.shapeConstraint.enumeratedShapes) e.push_back(shapeJson(s));
      j["enumeratedShapes"] = e;
    } else if (f.shapeConstraint.kind == ShapeConstraint::Kind::range) {
      ordered_json r = ordered_json::array();
      // Each range becomes a [lo, hi] pair; an unbounded hi stays -1 and reads back as -1.
      for (const auto& [lo, hi] : f.shapeConstraint.sizeRanges) r.push_back(ordered_json::array({lo, hi}));
      j["shapeRanges"] = r;
    }
  }
  return j;
}

// Vectors are spelled out element by element; bool, integer, double and string convert directly.
ordered_json attributeJson(const AttributeValue& v) {
  return std::visit(
      [](const auto& x) -> ordered_json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::vector<int64_t>> || std::is_same_v<T, std::vector<double>>) {
          ordered_json a = ordered_json::array();
          for (auto e : x) a.push_back(e);
          return a;
        } else {
          return ordered_json(x);
        }
      },
      v);
}

// Reading. Every structural problem becomes invalidModel with a path-like
// location so that the message says where the manifest is wrong.
struct Reader {
  // A reference only, so a Reader must not outlive the name string; parseManifest builds it from
  // its own parameter.
  const std::string& model;

  // [[noreturn]] lets callers end a branch with fail(), as attribute() does without a final
  // return.
  [[noreturn]] void fail(const std::string& what) const { throw ModelError::invalidModel(model, what); }

  // A scalar or array where an object is expected is reported as not an object, rather than as a
  // missing key.
  const ordered_json& field(const ordered_json& obj, const char* key, const std::string& where) const {
    if (!obj.is_object()) fail(where + " is not an object");
    auto it = obj.find(key);
    if (it == obj.end()) fail(where + " has no \"" + key + "\"");
    return *it;
  }
  std::string string(const ordered_json& obj, const char* key, const std::string& where) const {
    const auto& v = field(obj, key, where);
    if (!v.is_string()) fail(where + "." + key + " must be a string");
    return v.get<std::string>();
  }
  // Only JSON integers pass, so 3.0 or "3" fails; 18446744073709551615 is held unsigned and
  // refused as out of range instead of being read as -1.
  int64_t integer(const ordered_json& v, const std::string& where) const {
    if (!v.is_number_integer()) fail(where + " must be an integer");
    // Beyond the signed range nlohmann keeps the value unsigned; read as
    // signed it would wrap to a negative number and be misreported.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      fail(where + " is out of range");
    return v.get<int64_t>();
  }
  // The running product only detects an element count beyond int64 and is then discarded. An empty
  // array gives a rank-0 shape; zero extents are allowed and make later products 0.
  Shape shape(const ordered_json& v, const std::string& where) const {
    if (!v.is_array()) fail(where + " must be an array of extents");
    Shape s;
    int64_t count = 1;
    for (size_t i = 0; i < v.size(); ++i) {
      const int64_t d = integer(v[i], where + "[" + std::to_string(i) + "]");
      if (d < 0) fail(where + " has a negative extent");
      if (__builtin_mul_overflow(count, d, &count)) fail(where + " has too many elements to count");
      s.push_back(d);
    }
    return s;
  }
  ArrayDataType dataType(const ordered_json& obj, const std::string& where) const {
    const std::string t = string(obj, "dataType", where);
    auto dt = arrayDataTypeNamed(t);
    if (!dt) fail(where + " has the unknown data type \"" + t + "\"");
    return *dt;
  }
  // Used for operation inputs and outputs; repeated names are kept, and only empty or non-string
  // entries fail.
  std::vector<std::string> names(const ordered_json& v, const std::string& where) const {
    if (!v.is_array()) fail(where + " must be an array of names");
    std::vector<std::string> out;
    for (const auto& e : v) {
      if (!e.is_string() || e.get<std::string>().empty()) fail(where + " must hold non-empty names");
      out.push_back(e.get<std::string>());
    }
    return out;
  }

  // Once the name is known it is added to the location, so later messages read like input
  // "x".shape must be an array of extents. A missing type means multiArray; only the four type
  // names below are accepted.
  FeatureDescription feature(const ordered_json& j, const std::string& where) const {
    FeatureDescription f;
    f.name = string(j, "name", where);
    if (f.name.empty()) fail(where + " has an empty name");
    const std::string where2 = where + " \"" + f.name + "\"";
    const std::string type = j.contains("type") ? string(j, "type", where2) : "multiArray";
    if (type == "multiArray") f.type = FeatureType::multiArray;
    else if (type == "int64") f.type = FeatureType::int64;
    else if (type == "double") f.type = FeatureType::double_;
    else if (type == "string") f.type = FeatureType::string;
    else fail(where2 + " has the unknown feature type \"" + type + "\"");
    if (j.contains("optional")) {
      if (!j["optional"].is_boolean()) fail(where2 + ".optional must be true or false");
      f.isOptional = j["optional"].get<bool>();
    }
    // Int64, double and string features stop here, keeping the default data type and an empty
    // shape.
    if (f.type != FeatureType::multiArray) return f;
    f.dataType = dataType(j, where2);
    f.shape = shape(field(j, "shape", where2), where2 + ".shape");
    // If both keys are present, enumeratedShapes wins and shapeRanges is ignored.
    if (j.contains("enumeratedShapes")) {
      const auto& e = j["enumeratedShapes"];
      if (!e.is_array() || e.empty()) fail(where2 + ".enumeratedShapes must be a non-empty array");
      f.shapeConstraint.kind = ShapeConstraint::Kind::enumerated;
      for (size_t i = 0; i < e.size(); ++i)
        f.shapeConstraint.enumeratedShapes.push_back(shape(e[i], where2 + ".enumeratedShapes"));
    } else if (j.contains("shapeRanges")) {
      const auto& r = j["shapeRanges"];
      // One pair per dimension of the default shape: shape [1, 3] needs exactly two pairs.
      if (!r.is_array() || r.size() != f.shape.size()) fail(where2 + ".shapeRanges must give one range per dimension");
      f.shapeConstraint.kind = ShapeConstraint::Kind::range;
      for (const auto& p : r) {
        if (!p.is_array() || p.size() != 2) fail(where2 + ".shapeRanges must hold [lowest, highest] pairs");
        const int64_t lo = integer(p[0], where2 + ".shapeRanges");
        const int64_t hi = integer(p[1], where2 + ".shapeRanges");
        // lo must be non-negative and hi either negative (unbounded) or at least lo: [2, 1] fails,
        // while [2, -1] and [2, 2] pass.
        if (lo < 0 || (hi >= 0 && hi < lo)) fail(where2 + ".shapeRanges has an empty range");
        f.shapeConstraint.sizeRanges.emplace_back(lo, hi);
      }
    }
    return f;
  }

  // Types are tried in the order bool, integer, float, string, array. An all-integer array becomes
  // an int64 vector; any float makes a double vector with the integers converted, so [1, 2.5]
  // gives {1.0, 2.5}. Objects and null end in fail().
  AttributeValue attribute(const ordered_json& v, const std::string& where) const {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) return v.get<double>();
    if (v.is_string()) return v.get<std::string>();
    if (v.is_array()) {
      bool allInt = true;
      for (const auto& e : v) {
        if (!e.is_number()) fail(where + " must hold numbers only");
        if (!e.is_number_integer()) allInt = false;
      }
      if (allInt) {
        std::vector<int64_t> out;
        for (const auto& e : v) out.push_back(e.get<int64_t>());
        return out;
      }
      std::vector<double> out;
      for (const auto& e : v) out.push_back(e.get<double>());
      return out;
    }
    fail(where + " has an unsupported value");
  }
};

// Only each tensor's description and byte offset go into the manifest; the bytes themselves are
// written to the weights file separately.
ordered_json weightsJson(const std::vector<WeightTensor>& list) {
  ordered_json weights = ordered_json::array();
  for (const auto& w : list) {
    ordered_json wj;
    wj["name"] = w.name;
    wj["dataType"] = name(w.dataType);
    wj["shape"] = shapeJson(w.shape);
    wj["offset"] = w.offset;
    weights.push_back(wj);
  }
  return weights;
}

// attributes is written only when non-empty, matching readProgram, which treats it as optional.
ordered_json programJson(const std::vector<Operation>& list) {
  ordered_json program = ordered_json::array();
  for (const auto& op : list) {
    ordered_json oj;
    oj["op"] = op.op;
    oj["inputs"] = op.inputs;
    oj["outputs"] = op.outputs;
    if (!op.attributes.empty()) {
      ordered_json a = ordered_json::object();
      for (const auto& [k, v] : op.attributes) a[k] = attributeJson(v);
      oj["attributes"] = a;
    }
    program.push_back(oj);
  }
  return program;
}

}  // namespace

// ordered_json fixes the key order: header, name, description, metadata, weights, program, then
// the optional function keys. dump(1) indents by one space, and the text ends with a newline.
std::string manifestText(const ModelManifest& m) {
  ordered_json j;
  j["format"] = kFormatName;
  j["formatVersion"] = formatVersion;
  j["name"] = m.name;
  ordered_json desc;
  desc["inputs"] = ordered_json::array();
  for (const auto& f : m.description.inputs) desc["inputs"].push_back(featureJson(f));
  desc["outputs"] = ordered_json::array();
  for (const auto& f : m.description.outputs) desc["outputs"].push_back(featureJson(f));
  desc["states"] = ordered_json::array();
  for (const auto& s : m.description.states) {
    ordered_json sj;
    sj["name"] = s.name;
    sj["dataType"] = name(s.dataType);
    sj["shape"] = shapeJson(s.shape);
    if (!s.strides.empty()) sj["strides"] = shapeJson(s.strides);
    desc["states"].push_back(sj);
  }
  j["description"] = desc;
  ordered_json meta = ordered_json::object();
  // Metadata comes from a std::map, so keys are written in sorted order, not in the order they
  // were read.
  for (const auto& [k, v] : m.description.metadata) meta[k] = v;
  j["metadata"] = meta;
  j["weights"] = weightsJson(m.weights);
  j["program"] = programJson(m.program);
  // Omitted when empty; a reader then takes the top level's function to be "main".
  if (!m.defaultFunctionName.empty()) j["defaultFunction"] = m.defaultFunctionName;
  if (!m.functions.empty()) {
    ordered_json functions = ordered_json::array();
    for (const auto& f : m.functions) {
      ordered_json fj;
      fj["name"] = f.name;
      fj["inputs"] = ordered_json::array();
      for (const auto& d : f.inputs) fj["inputs"].push_back(featureJson(d));
      fj["outputs"] = ordered_json::array();
      for (const auto& d : f.outputs) fj["outputs"].push_back(featureJson(d));
      fj["weights"] = weightsJson(f.weights);
      fj["program"] = programJson(f.program);
      functions.push_back(fj);
    }
    j["functions"] = functions;
  }
  return j.dump(1) + "\n";
}

namespace {

// Reads inputs then outputs from holder, which is the description object or a function entry.
// where prefixes the messages, as "description." or function "f" followed by a space. Names must
// be unique within each side only, so an input and an output may share a name.
void readFeatures(const Reader& r, const ordered_json& holder, const std::string& where,
                  std::vector<FeatureDescription>& inputs, std::vector<FeatureDescription>& outputs) {
  for (const char* side : {"inputs", "outputs"}) {
    const bool isInput = side == std::string("inputs");
    const auto& list = r.field(holder, side, where.empty() ? "description" : where);
    if (!list.is_array()) r.fail(where + side + " must be an array");
    std::set<std::string> seen;
    for (const auto& f : list) {
      auto fd = r.feature(f, std::string(isInput ? "input" : "output"));
      if (!seen.insert(fd.name).second) r.fail("the feature \"" + fd.name + "\" is declared twice in " + where + side);
      (isInput ? inputs : outputs).push_back(std::move(fd));
    }
  }
}

// Offsets must be non-negative, and names must be unique within this one list.
std::vector<WeightTensor> readWeights(const Reader& r, const ordered_json& weights, const std::string& prefix) {
  if (!weights.is_array()) r.fail(prefix + "weights must be an array");
  std::vector<WeightTensor> out;
  std::set<std::string> weightNames;
  for (const auto& w : weights) {
    WeightTensor t;
    t.name = r.string(w, "name", "weight");
    if (t.name.empty()) r.fail("a weight has an empty name");
    const std::string where = prefix + "weight \"" + t.name + "\"";
    t.dataType = r.dataType(w, where);
    t.shape = r.shape(r.field(w, "shape", where), where + ".shape");
    const int64_t off = r.integer(r.field(w, "offset", where), where + ".offset");
    if (off < 0) r.fail(where + " has a negative offset");
    t.offset = static_cast<uint64_t>(off);
    // The duplicate check comes after parsing, so a malformed duplicate is reported for its
    // malformation first.
    if (!weightNames.insert(t.name).second) r.fail("the weight \"" + t.name + "\" is declared twice");
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<Operation> readProgram(const Reader& r, const ordered_json& program, const std::string& prefix) {
  if (!program.is_array()) r.fail(prefix + "program must be an array of operations");
  std::vector<Operation> out;
  for (size_t i = 0; i < program.size(); ++i) {
    const std::string where = prefix + "operation " + std::to_string(i);
    const auto& oj = program[i];
    Operation op;
    op.op = r.string(oj, "op", where);
    op.inputs = r.names(r.field(oj, "inputs", where), where + ".inputs");
    op.outputs = r.names(r.field(oj, "outputs", where), where + ".outputs");
    if (oj.contains("attributes")) {
      const auto& a = oj["attributes"];
      if (!a.is_object()) r.fail(where + ".attributes must be an object");
      // Each attribute's location names its key, as in operation 0.attributes.axis.
      for (auto it = a.begin(); it != a.end(); ++it)
        op.attributes[it.key()] = r.attribute(it.value(), where + ".attributes." + it.key());
    }
    out.push_back(std::move(op));
  }
  return out;
}

}  // namespace

// The result is built fresh, so it never carries defaultFunctionName or functions and describes
// exactly one function. States and metadata belong to all functions and always come from the top
// level.
ModelManifest selectFunction(const ModelManifest& manifest, const std::optional<std::string>& functionName,
                             const std::string& modelName) {
  // With no defaultFunction, the top level answers to "main". If the default has another name,
  // asking for "main" searches the function entries for that name.
  const std::string defaultName = manifest.defaultFunctionName.empty() ? "main" : manifest.defaultFunctionName;
  ModelManifest out;
  out.name = manifest.name;
  out.description.states = manifest.description.states;
  out.description.metadata = manifest.description.metadata;
  if (!functionName || *functionName == defaultName) {
    out.description.inputs = manifest.description.inputs;
    out.description.outputs = manifest.description.outputs;
    out.weights = manifest.weights;
    out.program = manifest.program;
    return out;
  }
  for (const auto& f : manifest.functions) {
    if (f.name != *functionName) continue;
    out.description.inputs = f.inputs;
    out.description.outputs = f.outputs;
    out.weights = f.weights;
    out.program = f.program;
    return out;
  }
  // Reached when a name other than the default matches no entry, such as "decode" in a manifest
  // whose functions are only "encode".
  throw ModelError::invalidModel(modelName, "it has no function named \"" + *functionName + "\"");
}

// Checks run from cheapest to most detailed, stopping at the first failure: limits, JSON syntax,
// format tag and version, description, states, metadata, weights, program, functions.
ModelManifest parseManifest(const std::string& text, const std::string& modelName) {
  Reader r{modelName};
  ordered_json j;
  // Walking or copying a value nested tens of thousands of levels deep
  // overflows the stack: such a text is refused before it is parsed.
  if (auto why = platform::json::limitViolation(text, platform::json::Limits{maxManifestBytes, 256}))
    r.fail("the manifest cannot be read: " + *why);
  // A library parse error becomes invalidModel with the library's message appended.
  try {
    j = ordered_json::parse(text);
  } catch (const std::exception& e) {
    r.fail(std::string("the manifest is not valid JSON (") + e.what() + ")");
  }
  if (!j.is_object()) r.fail("the manifest is not a JSON object");
  if (r.string(j, "format", "the manifest") != kFormatName)
    r.fail(std::string("the manifest's format is not \"") + kFormatName + "\"");
  const int64_t version = r.integer(r.field(j, "formatVersion", "the manifest"), "formatVersion");
  // Versions must match exactly; any other version is refused whole, never read in part.
  if (version != formatVersion)
    r.fail("the manifest's format version " + std::to_string(version) + " is not supported (expected " +
           std::to_string(formatVersion) + ")");
  ModelManifest m;
  // A missing or non-string name falls back to the caller's model name without failing.
  m.name = j.contains("name") && j["name"].is_string() ? j["name"].get<std::string>() : modelName;
  const auto& desc = r.field(j, "description", "the manifest");
  readFeatures(r, desc, "description.", m.description.inputs, m.description.outputs);
  if (desc.contains("states")) {
    const auto& list = desc["states"];
    if (!list.is_array()) r.fail("description.states must be an array");
    std::set<std::string> seen;
    for (const auto& s : list) {
      StateDescription sd;
      sd.name = r.string(s, "name", "state");
      if (sd.name.empty()) r.fail("a state has an empty name");
      sd.dataType = r.dataType(s, "state \"" + sd.name + "\"");
      sd.shape = r.shape(r.field(s, "shape", "state \"" + sd.name + "\""), "state \"" + sd.name + "\".shape");
      // Strides go through the shape reader, so each must be a non-negative integer.
      if (s.contains("strides")) {
        sd.strides = r.shape(s["strides"], "state \"" + sd.name + "\".strides");
        if (sd.strides.size() != sd.shape.size()) r.fail("state \"" + sd.name + "\" has one stride per dimension");
        // The storage must be addressable: the furthest element's offset fits.
        int64_t furthest = 0;
        // Each term is bounded before it is added: a stride at most 2^40 / extent keeps (extent -
        // 1) * stride below 2^40, so extent 4 allows strides up to 2^38. Zero extents add nothing
        // and are skipped, which also avoids dividing by zero.
        for (size_t i = 0; i < sd.shape.size(); ++i) {
          if (sd.shape[i] == 0) continue;
          if (sd.strides[i] > (int64_t{1} << 40) / sd.shape[i]) r.fail("state \"" + sd.name + "\" has strides too large");
          furthest += (sd.shape[i] - 1) * sd.strides[i];
        }
        // Several terms that each fit can still sum past 2^40, hence the check on the total.
        if (furthest > (int64_t{1} << 40)) r.fail("state \"" + sd.name + "\" has strides too large");
      }
      // A repeated state name fails only after that state has parsed.
      if (!seen.insert(sd.name).second) r.fail("the state \"" + sd.name + "\" is declared twice");
      m.description.states.push_back(std::move(sd));
    }
  }
  // Optional; values must be strings, and a number is refused rather than converted.
  if (j.contains("metadata")) {
    const auto& meta = j["metadata"];
    if (!meta.is_object()) r.fail("metadata must be an object of strings");
    for (auto it = meta.begin(); it != meta.end(); ++it) {
      if (!it.value().is_string()) r.fail("metadata \"" + it.key() + "\" must be a string");
      m.description.metadata[it.key()] = it.value().get<std::string>();
    }
  }
  // weights and program are required at the top level even when another function is selected
  // later.
  m.weights = readWeights(r, r.field(j, "weights", "the manifest"), "");
  m.program = readProgram(r, r.field(j, "program", "the manifest"), "");
  if (j.contains("defaultFunction")) {
    m.defaultFunctionName = r.string(j, "defaultFunction", "the manifest");
    if (m.defaultFunctionName.empty()) r.fail("defaultFunction is empty");
  }
  if (j.contains("functions")) {
    const auto& list = j["functions"];
    if (!list.is_array()) r.fail("functions must be an array");
    // The default function's name ("main" when unnamed) is placed in the set first, so no entry
    // may reuse it.
    std::set<std::string> seen = {m.defaultFunctionName.empty() ? std::string("main") : m.defaultFunctionName};
    for (const auto& fj : list) {
      FunctionManifest f;
      f.name = r.string(fj, "name", "function");
      if (f.name.empty()) r.fail("a function has an empty name");
      if (!seen.insert(f.name).second) r.fail("the function \"" + f.name + "\" is declared twice");
      const std::string where = "function \"" + f.name + "\" ";
      // Each function's own inputs, outputs, weights and program are read with its name in the
      // message prefix. Its weight names are checked for duplicates only within that function.
      readFeatures(r, fj, where, f.inputs, f.outputs);
      f.weights = readWeights(r, r.field(fj, "weights", where), where);
      f.program = readProgram(r, r.field(fj, "program", where), where);
      m.functions.push_back(std::move(f));
    }
  }
  return m;
}

namespace {

// The magic array has no terminator, so sizeof takes exactly its 8 bytes; a text line with the
// format version follows.
void writeMarker(const fs::path& folder) {
  std::string marker(markerMagic, sizeof markerMagic);
  marker += "format " + std::to_string(formatVersion) + "\n";
  files::writeAtomically(folder / markerFileName, marker);
}

}  // namespace

// remove_all reports through ec, so a missing or unremovable folder is not an error here, while
// create_directories throws on failure. Each of marker, manifest and weights is then written
// atomically on its own.
void writeCompiledFolder(const fs::path& folder, const ModelManifest& manifest, const uint8_t* weights,
                         size_t weightBytes) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
  writeMarker(folder);
  files::writeAtomically(folder / manifestFileName, manifestText(manifest));
  files::writeAtomically(folder / weightsFileName, weights, weightBytes);
}

void writePackageFolder(const fs::path& folder, const ModelManifest& manifest, const std::vector<uint8_t>& weights) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  // Creating the Data subfolder also creates the package folder.
  fs::create_directories(folder / packageDataFolder);
  // The package manifest points at the model manifest by its relative path, Data/model.json;
  // unlike a compiled folder, no marker is written.
  ordered_json pm;
  pm["format"] = "platform-ml-package";
  pm["formatVersion"] = formatVersion;
  pm["rootModel"] = std::string(packageDataFolder) + "/" + manifestFileName;
  files::writeAtomically(folder / packageManifestFileName, pm.dump(1) + "\n");
  files::writeAtomically(folder / packageDataFolder / manifestFileName, manifestText(manifest));
  files::writeAtomically(folder / packageDataFolder / weightsFileName, weights.data(), weights.size());
}

}  // namespace platform::ml::format
