/*
 * Answers shape questions for one feature and looks up features and states by name. acceptsShape
 * and describeAcceptedShapes branch on the same constraint kinds, so a shape the first refuses is
 * explained in the terms of the second.
 */
#include "Platform/ML/ModelDescription.hpp"

namespace platform::ml {

// Enumerated shapes must match exactly. A range needs the same rank and each extent within [lo,
// hi], where a negative hi means unbounded: ranges (1,-1),(3,3) accept [5,3] but not [5,4] or
// [0,3]. Without a constraint, only the default shape passes.
bool FeatureDescription::acceptsShape(const Shape& s) const {
  switch (shapeConstraint.kind) {
    case ShapeConstraint::Kind::enumerated:
      for (const auto& e : shapeConstraint.enumeratedShapes)
        if (e == s) return true;
      return false;
    case ShapeConstraint::Kind::range:
      if (s.size() != shapeConstraint.sizeRanges.size()) return false;
      for (size_t i = 0; i < s.size(); ++i) {
        const auto [lo, hi] = shapeConstraint.sizeRanges[i];
        if (s[i] < lo || (hi >= 0 && s[i] > hi)) return false;
      }
      return true;
    case ShapeConstraint::Kind::unspecified:
      return s == shape;
  }
  // Reached only for a kind outside the enum, which is refused.
  return false;
}

// Ranges with an unbounded top leave it blank: (1,-1),(3,3) gives "[1..., 3...3]".
std::string FeatureDescription::describeAcceptedShapes() const {
  switch (shapeConstraint.kind) {
    case ShapeConstraint::Kind::enumerated: {
      std::string s = "one of ";
      for (size_t i = 0; i < shapeConstraint.enumeratedShapes.size(); ++i) {
        if (i) s += ", ";
        s += describeShape(shapeConstraint.enumeratedShapes[i]);
      }
      return s;
    }
    case ShapeConstraint::Kind::range: {
      std::string s = "[";
      for (size_t i = 0; i < shapeConstraint.sizeRanges.size(); ++i) {
        if (i) s += ", ";
        const auto [lo, hi] = shapeConstraint.sizeRanges[i];
        s += std::to_string(lo) + "..." + (hi < 0 ? std::string("") : std::to_string(hi));
      }
      return s + "]";
    }
    case ShapeConstraint::Kind::unspecified:
      break;
  }
  return describeShape(shape);
}

namespace {
// The first match wins, so later entries with a duplicate name are unreachable; the pointer lives
// only as long as the vector is unchanged.
template <typename T>
const T* findNamed(const std::vector<T>& v, const std::string& name) {
  for (const auto& d : v)
    if (d.name == name) return &d;
  return nullptr;
}
}  // namespace

const FeatureDescription* ModelDescription::input(const std::string& name) const { return findNamed(inputs, name); }
const FeatureDescription* ModelDescription::output(const std::string& name) const { return findNamed(outputs, name); }
const StateDescription* ModelDescription::state(const std::string& name) const { return findNamed(states, name); }

std::vector<std::string> ModelDescription::inputNames() const {
  std::vector<std::string> n;
  for (const auto& d : inputs) n.push_back(d.name);
  return n;
}

std::vector<std::string> ModelDescription::outputNames() const {
  std::vector<std::string> n;
  for (const auto& d : outputs) n.push_back(d.name);
  return n;
}

}  // namespace platform::ml
