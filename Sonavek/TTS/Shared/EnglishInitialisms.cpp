/*
 * The letter-name word set, built on the first call and shared by reference afterward.
 */
#include "Sonavek/TTS/Shared/EnglishInitialisms.hpp"

namespace sonavek::EnglishInitialisms {

const std::set<std::string, std::less<>>& letterNameOverrides() {
  static const std::set<std::string, std::less<>> words{"AI", "US"};
  return words;
}

}  // namespace sonavek::EnglishInitialisms
