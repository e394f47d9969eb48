#pragma once

#include "Platform/ML/FeatureValue.hpp"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platform::ml {

/// A set of named feature values: a model's input or output. Custom
/// providers derive from it; `DictionaryFeatureProvider` is the common one.
/// Providers are read from any thread; they must not change while read.
class FeatureProvider {
 public:
  virtual ~FeatureProvider() = default;
  virtual std::set<std::string> featureNames() const = 0;
  /// The value under `name`, or absent.
  virtual std::optional<FeatureValue> featureValue(const std::string& name) const = 0;
};

/// A provider over a fixed dictionary of values.
class DictionaryFeatureProvider : public FeatureProvider {
 public:
  DictionaryFeatureProvider() = default;
  explicit DictionaryFeatureProvider(std::map<std::string, FeatureValue> features) : features_(std::move(features)) {}
  /// Arrays wrapped as feature values.
  static DictionaryFeatureProvider fromArrays(const std::map<std::string, MultiArray>& arrays);

  std::set<std::string> featureNames() const override;
  std::optional<FeatureValue> featureValue(const std::string& name) const override;
  /// The array under `name`, or absent (also when the value is not an array).
  std::optional<MultiArray> multiArray(const std::string& name) const;
  const std::map<std::string, FeatureValue>& dictionary() const { return features_; }
  void set(const std::string& name, FeatureValue value) { features_[name] = std::move(value); }

 private:
  std::map<std::string, FeatureValue> features_;
};

/// A list of providers, for batch predictions.
class BatchProvider {
 public:
  virtual ~BatchProvider() = default;
  virtual size_t count() const = 0;
  virtual const FeatureProvider& features(size_t index) const = 0;
};

class ArrayBatchProvider : public BatchProvider {
 public:
  ArrayBatchProvider() = default;
  explicit ArrayBatchProvider(std::vector<std::shared_ptr<const FeatureProvider>> providers)
      : providers_(std::move(providers)) {}
  size_t count() const override { return providers_.size(); }
  const FeatureProvider& features(size_t index) const override { return *providers_.at(index); }
  const std::vector<std::shared_ptr<const FeatureProvider>>& providers() const { return providers_; }

 private:
  std::vector<std::shared_ptr<const FeatureProvider>> providers_;
};

}  // namespace platform::ml
