#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/FeatureValue.hpp"

namespace platform::ml {

std::string name(FeatureType type) {
  switch (type) {
    case FeatureType::invalid: return "invalid";
    case FeatureType::int64: return "int64";
    case FeatureType::double_: return "double";
    case FeatureType::string: return "string";
    case FeatureType::multiArray: return "multiArray";
    case FeatureType::dictionary: return "dictionary";
  }
  return "invalid";
}

FeatureType FeatureValue::type() const {
  switch (value_.index()) {
    case 1: return FeatureType::int64;
    case 2: return FeatureType::double_;
    case 3: return FeatureType::string;
    case 4: return FeatureType::multiArray;
    case 5:
    case 6: return FeatureType::dictionary;
    default: return FeatureType::invalid;
  }
}

std::optional<MultiArray> FeatureValue::multiArrayValue() const {
  if (auto* a = std::get_if<MultiArray>(&value_)) return *a;
  return std::nullopt;
}

int64_t FeatureValue::int64Value() const {
  if (auto* v = std::get_if<int64_t>(&value_)) return *v;
  return 0;
}

double FeatureValue::doubleValue() const {
  if (auto* v = std::get_if<double>(&value_)) return *v;
  if (auto* v = std::get_if<int64_t>(&value_)) return static_cast<double>(*v);
  return 0;
}

std::string FeatureValue::stringValue() const {
  if (auto* v = std::get_if<std::string>(&value_)) return *v;
  return {};
}

FeatureType FeatureValue::dictionaryKeyType() const {
  if (std::holds_alternative<StringDictionary>(value_)) return FeatureType::string;
  if (std::holds_alternative<Int64Dictionary>(value_)) return FeatureType::int64;
  return FeatureType::invalid;
}

FeatureValue::StringDictionary FeatureValue::stringDictionaryValue() const {
  if (auto* v = std::get_if<StringDictionary>(&value_)) return *v;
  return {};
}

FeatureValue::Int64Dictionary FeatureValue::int64DictionaryValue() const {
  if (auto* v = std::get_if<Int64Dictionary>(&value_)) return *v;
  return {};
}

DictionaryFeatureProvider DictionaryFeatureProvider::fromArrays(const std::map<std::string, MultiArray>& arrays) {
  std::map<std::string, FeatureValue> f;
  for (const auto& [k, v] : arrays) f.emplace(k, FeatureValue(v));
  return DictionaryFeatureProvider(std::move(f));
}

std::set<std::string> DictionaryFeatureProvider::featureNames() const {
  std::set<std::string> names;
  for (const auto& [k, v] : features_) names.insert(k);
  return names;
}

std::optional<FeatureValue> DictionaryFeatureProvider::featureValue(const std::string& name) const {
  auto it = features_.find(name);
  if (it == features_.end()) return std::nullopt;
  return it->second;
}

std::optional<MultiArray> DictionaryFeatureProvider::multiArray(const std::string& name) const {
  auto it = features_.find(name);
  if (it == features_.end()) return std::nullopt;
  return it->second.multiArrayValue();
}

}  // namespace platform::ml
