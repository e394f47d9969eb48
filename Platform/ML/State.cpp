/*
 * Keeps a model's named state tensors in a map, each allocated zero-filled when the state is
 * built. Lookups by name hold the state's mutex.
 */
#include "Platform/ML/State.hpp"

#include "Platform/ML/ModelError.hpp"

namespace platform::ml {

State::State(std::string modelName, const std::vector<StateDescription>& states) : modelName_(std::move(modelName)) {
  for (const auto& s : states)
    tensors_.emplace(s.name, s.strides.empty() ? MultiArray(s.shape, s.dataType) : MultiArray(s.shape, s.dataType, s.strides));
}

std::vector<std::string> State::names() const {
  std::vector<std::string> n;
  for (const auto& [k, v] : tensors_) n.push_back(k);
  return n;
}

void State::withMultiArray(const std::string& name, const std::function<void(MultiArray&)>& body) {
  std::lock_guard lock(mutex_);
  auto it = tensors_.find(name);
  if (it == tensors_.end()) throw ModelError::invalidState(modelName_, "no state tensor named \"" + name + "\"");
  body(it->second);
}

MultiArray State::multiArray(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = tensors_.find(name);
  if (it == tensors_.end()) throw ModelError::invalidState(modelName_, "no state tensor named \"" + name + "\"");
  return it->second;
}

}  // namespace platform::ml
