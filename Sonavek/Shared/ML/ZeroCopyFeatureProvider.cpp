/*
 * Serves a fixed name-to-value map as a feature provider, and builds a one-entry provider that
 * gives another provider's feature a new name, so one model's output can feed the next.
 */
#include "Sonavek/Shared/ML/ZeroCopyFeatureProvider.hpp"

namespace sonavek {

std::set<std::string> ZeroCopyFeatureProvider::featureNames() const {
  std::set<std::string> names;
  for (const auto& [k, v] : features_) names.insert(k);
  return names;
}

std::optional<platform::ml::FeatureValue> ZeroCopyFeatureProvider::featureValue(const std::string& name) const {
  auto it = features_.find(name);
  if (it == features_.end()) return std::nullopt;
  return it->second;
}

std::optional<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(const platform::ml::FeatureProvider& source,
                                                                      const std::string& outputName,
                                                                      const std::string& to) {
  auto v = source.featureValue(outputName);
  if (!v) return std::nullopt;
  // The value is used as the source returned it; its type is not checked.
  return ZeroCopyFeatureProvider({{to, *v}});
}

}  // namespace sonavek
