#pragma once

#include "Platform/ML/MultiArray.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace platform::ml {

/// Kinds of feature a model takes or gives.
enum class FeatureType { invalid, int64, double_, string, multiArray };
/// "invalid", "int64", "double", "string", "multiArray".
std::string name(FeatureType type);

/// One feature value: an integer, a double, a string or a multi-array (held
/// by handle: the array's storage is not copied).
class FeatureValue {
 public:
  FeatureValue() = default;
  FeatureValue(MultiArray array) : value_(std::move(array)) {}
  static FeatureValue int64(int64_t v) { return make<int64_t>(v); }
  static FeatureValue double_(double v) { return make<double>(v); }
  static FeatureValue string(std::string v) { return make<std::string>(std::move(v)); }

  FeatureType type() const;
  /// The array, or absent when this value holds no array.
  std::optional<MultiArray> multiArrayValue() const;
  int64_t int64Value() const;      ///< 0 unless an integer
  double doubleValue() const;      ///< 0 unless a double or integer
  std::string stringValue() const; ///< empty unless a string

 private:
  using Storage = std::variant<std::monostate, int64_t, double, std::string, MultiArray>;
  template <typename T, typename V>
  static FeatureValue make(V&& v) {
    FeatureValue f;
    f.value_.template emplace<T>(std::forward<V>(v));
    return f;
  }
  Storage value_;
};

}  // namespace platform::ml
