#pragma once

#include "Platform/ML/FeatureProvider.hpp"

#include <map>
#include <optional>
#include <string>

namespace sonavek {

/// A feature provider over a fixed dictionary of values. It holds the values
/// it is given (arrays by handle) and copies none of their data; immutable
/// after creation.
class ZeroCopyFeatureProvider : public platform::ml::FeatureProvider {
 public:
  explicit ZeroCopyFeatureProvider(std::map<std::string, platform::ml::FeatureValue> features)
      : features_(std::move(features)) {}

  std::set<std::string> featureNames() const override;
  std::optional<platform::ml::FeatureValue> featureValue(const std::string& name) const override;
  const std::map<std::string, platform::ml::FeatureValue>& features() const { return features_; }

  /// One feature: `source`'s value `outputName` under the name `to`; absent
  /// when the source has no such feature. Feeds one model's output into the
  /// next model under that model's input name.
  static std::optional<ZeroCopyFeatureProvider> chain(const platform::ml::FeatureProvider& source,
                                                      const std::string& outputName, const std::string& to);

 private:
  std::map<std::string, platform::ml::FeatureValue> features_;
};

}  // namespace sonavek
