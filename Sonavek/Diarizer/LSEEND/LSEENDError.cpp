/*
 * Builds each LSEENDError's base error: the case name, a generic message numbered by the case, and
 * the detail quoted as its one argument, except for notInitialized, which gets none.
 */
#include "Sonavek/Diarizer/LSEEND/LSEENDError.hpp"

#include <vector>

namespace sonavek {

namespace {
std::string lseendCaseName(LSEENDError::Case c) {
  switch (c) {
    case LSEENDError::Case::initializationFailed: return "initializationFailed";
    case LSEENDError::Case::inferenceFailed: return "inferenceFailed";
    case LSEENDError::Case::invalidInputSize: return "invalidInputSize";
    case LSEENDError::Case::notInitialized: return "notInitialized";
  }
  // Reached only for a value outside the four cases, which is then named like notInitialized.
  return "notInitialized";
}
}  // namespace

// The number is the case's declaration index, so invalidInputSize reads "error 2". The base is
// built before detail_, so detail is quoted before it is moved.
LSEENDError::LSEENDError(Case c, std::string detail)
    : platform::Error(lseendCaseName(c),
                      "The operation couldn\u2019t be completed. (Sonavek.LSEENDError error " +
                          std::to_string(static_cast<int>(c)) + ".)",
                      c == Case::notInitialized ? std::vector<std::string>{}
                                                : std::vector<std::string>{platform::diag::quoted(detail)}),
      case_(c),
      detail_(std::move(detail)) {}

}  // namespace sonavek
