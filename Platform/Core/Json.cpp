#include "Platform/Core/Json.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"

#include <nlohmann/json.hpp>

namespace platform::json {

Json parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    throw Error("invalidJSON", std::string("The data isn't valid JSON: ") + e.what(),
                {diag::quoted(e.what())});
  }
}

Json parseFile(const std::string& path) {
  const auto bytes = files::readText(path);
  return parse(bytes);
}

}  // namespace platform::json
