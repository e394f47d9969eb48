#pragma once

#include <optional>
#include <string>

/// Looking up C functions by name in the running program, for optional
/// native libraries that are not loaded by path: their symbols are found
/// only when the program links such a library (a shared one, or a static one
/// whose symbols the program exports) or has already loaded it globally.
namespace platform::system {

class DynamicSymbols {
 public:
  /// The running program's own handle, with its symbols resolved at once;
  /// none when the loader gives no handle. The handle is never closed, so
  /// the addresses looked up through it stay valid for the process's life.
  static std::optional<DynamicSymbols> runningProgram();

  /// The address of the symbol `name`, or null when nothing in the program's
  /// global scope defines it.
  void* address(const std::string& name) const;

  /// The symbol as a function of type `F` (e.g. `char*(const char*)`), or
  /// null. The caller vouches for the type.
  template <class F>
  F* function(const std::string& name) const {
    return reinterpret_cast<F*>(address(name));
  }

 private:
  explicit DynamicSymbols(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace platform::system
