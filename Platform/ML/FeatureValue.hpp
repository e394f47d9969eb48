#pragma once

#include "Platform/ML/MultiArray.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace platform::ml {

/// Kinds of feature a model takes or gives.
enum class FeatureType { invalid, int64, double_, string, multiArray, dictionary };
/// "invalid", "int64", "double", "string", "multiArray", "dictionary".
std::string name(FeatureType type);

/// One feature value: an integer, a double, a string, a multi-array (held
/// by handle: the array's storage is not copied) or a dictionary from
/// string or integer keys to doubles (a classifier's probabilities by
/// class).
class FeatureValue {
 public:
  using StringDictionary = std::map<std::string, double>;
  using Int64Dictionary = std::map<int64_t, double>;

  FeatureValue() = default;
  FeatureValue(MultiArray array) : value_(std::move(array)) {}
  static FeatureValue int64(int64_t v) { return make<int64_t>(v); }
  static FeatureValue double_(double v) { return make<double>(v); }
  static FeatureValue string(std::string v) { return make<std::string>(std::move(v)); }
  static FeatureValue dictionary(StringDictionary v) { return make<StringDictionary>(std::move(v)); }
  static FeatureValue dictionary(Int64Dictionary v) { return make<Int64Dictionary>(std::move(v)); }

  FeatureType type() const;
  /// The array, or absent when this value holds no array.
  std::optional<MultiArray> multiArrayValue() const;
  int64_t int64Value() const;      ///< 0 unless an integer
  double doubleValue() const;      ///< 0 unless a double or integer
  std::string stringValue() const; ///< empty unless a string
  /// The type of a dictionary's keys (string or int64); invalid unless a
  /// dictionary.
  FeatureType dictionaryKeyType() const;
  /// Empty unless a dictionary with string keys.
  StringDictionary stringDictionaryValue() const;
  /// Empty unless a dictionary with integer keys.
  Int64Dictionary int64DictionaryValue() const;

 private:
  using Storage =
      std::variant<std::monostate, int64_t, double, std::string, MultiArray, StringDictionary, Int64Dictionary>;
  template <typename T, typename V>
  static FeatureValue make(V&& v) {
    FeatureValue f;
    f.value_.template emplace<T>(std::forward<V>(v));
    return f;
  }
  Storage value_;
};

}  // namespace platform::ml
