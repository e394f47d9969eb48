/*
 * Turns the text of a compiled program's metadata JSON into a Metadata value. The root, a bare
 * object or an array holding exactly one object, gives the model type, user metadata as strings,
 * the default function name, the top-level input, output and state schemas, and one schema per
 * listed function. Each schema list goes through features, which builds each entry with feature;
 * its shape, enumeratedShapes and shapeRange may be JSON or a string holding JSON, decoded by
 * structured and checked by shapeOf. Failures throw MetadataError with a path such as
 * functions[0].inputSchema[2] "x".shape; parseShapeText reuses shapeOf but gives nullopt instead.
 */
#include "Platform/ML/MilMetadata.hpp"

#include "Platform/Core/Json.hpp"

#include <nlohmann/json.hpp>

namespace platform::ml::mil {

using nlohmann::json;

namespace {

// A shape, list of shapes or list of ranges may be written as a string
// holding JSON or as JSON itself.
json structured(const json& v, const std::string& where) {
  if (v.is_string()) {
    // The string is tested against platform::json::limitViolation before it is parsed, and refused
    // with the reason that check gives.
    if (auto why = platform::json::limitViolation(v.get<std::string>())) throw MetadataError(where + ": " + *why);
    // With exceptions off, a parse failure gives a discarded value rather than throwing.
    json p = json::parse(v.get<std::string>(), nullptr, false);
    // The error quotes at most the first 60 characters of the string.
    if (p.is_discarded()) throw MetadataError(where + " is not a list: \"" + v.get<std::string>().substr(0, 60) + "\"");
    return p;
  }
  // A non-string value is returned as it is; shapeOf or the caller checks its type.
  return v;
}

Shape shapeOf(const json& a, const std::string& where) {
  // An empty array is a rank-0 shape here, and more than 64 dimensions is refused.
  if (!a.is_array() || a.size() > 64) throw MetadataError(where + " is not a shape");
  Shape s;
  for (const auto& d : a) {
    // Only integers are taken: 1.0 or "1" fail, while negatives such as -1 pass.
    if (!d.is_number_integer()) throw MetadataError(where + " is not a shape");
    s.push_back(d.get<int64_t>());
  }
  return s;
}

std::string stringField(const json& o, const char* key, const std::string& where) {
  auto it = o.find(key);
  // A missing or null key reads as an empty string, which callers treat as absent.
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) throw MetadataError(where + "." + key + " is not a string");
  return it->get<std::string>();
}

SchemaFeature feature(const json& j, const std::string& where) {
  if (!j.is_object()) throw MetadataError(where + " is not an object");
  SchemaFeature f;
  f.name = stringField(j, "name", where);
  if (f.name.empty()) throw MetadataError(where + " has no name");
  const std::string w = where + " \"" + f.name + "\"";
  f.type = stringField(j, "type", w);
  f.dataType = stringField(j, "dataType", w);
  if (auto it = j.find("shape"); it != j.end() && !it->is_null()) {
    json s = structured(*it, w + ".shape");
    // An empty list leaves shape unset, so "[]" reads the same as no shape at all.
    if (!(s.is_array() && s.empty())) f.shape = shapeOf(s, w + ".shape");
  }
  if (auto it = j.find("enumeratedShapes"); it != j.end() && !it->is_null()) {
    json s = structured(*it, w + ".enumeratedShapes");
    if (!s.is_array()) throw MetadataError(w + ".enumeratedShapes is not a list");
    for (const auto& e : s) f.enumeratedShapes.push_back(shapeOf(e, w + ".enumeratedShapes"));
  }
  if (auto it = j.find("shapeRange"); it != j.end() && !it->is_null()) {
    json s = structured(*it, w + ".shapeRange");
    if (!s.is_array()) throw MetadataError(w + ".shapeRange is not a list");
    for (const auto& r : s) {
      const Shape p = shapeOf(r, w + ".shapeRange");
      // Each range must be exactly two integers: [1, -1] becomes the pair (1, -1).
      if (p.size() != 2) throw MetadataError(w + ".shapeRange holds a range that is not [lowest, highest]");
      f.shapeRange.emplace_back(p[0], p[1]);
    }
  }
  // true, "1", "true" and any nonzero number mark the feature optional; any other string or number
  // clears it, and any other type leaves it false.
  if (auto it = j.find("isOptional"); it != j.end()) {
    if (it->is_boolean()) f.isOptional = it->get<bool>();
    else if (it->is_string()) f.isOptional = it->get<std::string>() == "1" || it->get<std::string>() == "true";
    else if (it->is_number()) f.isOptional = it->get<double>() != 0;
  }
  return f;
}

std::vector<SchemaFeature> features(const json& o, const char* key, const std::string& where) {
  std::vector<SchemaFeature> out;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return out;
  // where is empty at the top level and "functions[i]." inside a function, so the message reads
  // "inputSchema is not a list" or "functions[0].inputSchema is not a list".
  if (!it->is_array()) throw MetadataError(where + key + " is not a list");
  for (size_t i = 0; i < it->size(); ++i) out.push_back(feature((*it)[i], where + key + "[" + std::to_string(i) + "]"));
  return out;
}

FunctionSchema schema(const json& o, const std::string& where) {
  // A missing or null list gives an empty vector, so a schema may hold no features at all.
  return {features(o, "inputSchema", where), features(o, "outputSchema", where), features(o, "stateSchema", where)};
}

}  // namespace

const FunctionSchema& Metadata::schemaOf(const std::string& function) const {
  auto it = functions.find(function);
  // A function without its own entry falls back to the top-level schema; the reference lives as
  // long as this Metadata.
  return it != functions.end() ? it->second : schema;
}

std::optional<Shape> parseShapeText(const std::string& text) {
  // Every failure, limits, syntax or shape, gives nullopt; nothing is thrown.
  if (platform::json::limitViolation(text)) return std::nullopt;
  json p = json::parse(text, nullptr, false);
  if (p.is_discarded()) return std::nullopt;
  try {
    return shapeOf(p, "shape");
  } catch (const MetadataError&) {
    return std::nullopt;
  }
}

Metadata parseMetadata(const std::string& text) {
  if (auto why = platform::json::limitViolation(text)) throw MetadataError(*why);
  json root = json::parse(text, nullptr, false);
  if (root.is_discarded()) throw MetadataError("it is not JSON");
  // An array is unwrapped only when it holds exactly one element; a bare object is taken as it is.
  if (root.is_array()) {
    if (root.size() != 1) throw MetadataError("it must hold one object");
    root = root[0];
  }
  if (!root.is_object()) throw MetadataError("it must hold one object");
  Metadata m;
  if (auto it = root.find("modelType"); it != root.end()) {
    // modelType may be an object holding a name or a plain string; any other type leaves it empty.
    if (it->is_object()) m.modelType = stringField(*it, "name", "modelType");
    else if (it->is_string()) m.modelType = it->get<std::string>();
  }
  if (auto it = root.find("userDefinedMetadata"); it != root.end() && !it->is_null()) {
    if (!it->is_object()) throw MetadataError("userDefinedMetadata is not an object");
    for (const auto& [k, v] : it->items()) {
      // Non-string values are kept as their JSON text: 3 becomes "3".
      if (v.is_string()) m.userDefined[k] = v.get<std::string>();
      else m.userDefined[k] = v.dump();
    }
  }
  const std::string def = stringField(root, "defaultFunctionName", "");
  // An empty or missing name leaves defaultFunctionName unset.
  if (!def.empty()) m.defaultFunctionName = def;
  m.schema = schema(root, "");
  if (auto it = root.find("functions"); it != root.end() && !it->is_null()) {
    if (!it->is_array()) throw MetadataError("functions is not a list");
    for (size_t i = 0; i < it->size(); ++i) {
      const std::string where = "functions[" + std::to_string(i) + "].";
      const json& f = (*it)[i];
      if (!f.is_object()) throw MetadataError(where + " is not an object");
      const std::string name = stringField(f, "name", where);
      if (name.empty()) throw MetadataError(where + "name is missing");
      // A second function with the same name replaces the first.
      m.functions[name] = schema(f, where);
    }
  }
  return m;
}

}  // namespace platform::ml::mil
