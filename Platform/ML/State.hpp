#pragma once

#include "Platform/ML/MultiArray.hpp"
#include "Platform/ML/ModelDescription.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::ml {

/// The state tensors a stateful model carries from one prediction to the
/// next, made by `Model::makeState()` (all zero at first). A prediction with
/// a state reads and writes its tensors in place. One state is used by one
/// prediction at a time: predictions with the same state are serialised.
class State {
 public:
  explicit State(std::string modelName, const std::vector<StateDescription>& states);

  std::vector<std::string> names() const;
  /// Lends the named tensor to `body`, serialised with predictions on this
  /// state. Throws `ModelError.invalidState` for an unknown name.
  void withMultiArray(const std::string& name, const std::function<void(MultiArray&)>& body);
  /// The named tensor itself (shares storage: writes change the state).
  MultiArray multiArray(const std::string& name) const;

  // Used by the model while predicting.
  std::mutex& mutex() { return mutex_; }
  const std::string& modelName() const { return modelName_; }
  const std::map<std::string, MultiArray>& tensors() const { return tensors_; }

 private:
  std::string modelName_;
  std::map<std::string, MultiArray> tensors_;
  mutable std::mutex mutex_;
};

}  // namespace platform::ml
