#include "Platform/System/DynamicSymbols.hpp"

#include <dlfcn.h>

namespace platform::system {

std::optional<DynamicSymbols> DynamicSymbols::runningProgram() {
  void* handle = ::dlopen(nullptr, RTLD_NOW);
  if (!handle) return std::nullopt;
  return DynamicSymbols(handle);
}

void* DynamicSymbols::address(const std::string& name) const {
  // Null for an absent symbol, and for one whose address is null: either
  // way there is nothing to call.
  return ::dlsym(handle_, name.c_str());
}

}  // namespace platform::system
