#include "tools/RunModel/Outputs.hpp"

#include "Platform/Core/Json.hpp"
#include "tools/RunModel/Npy.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>

namespace tools::runmodel {

namespace ml = platform::ml;

std::string describeOutput(const ml::FeatureDescription& output) {
  switch (output.type) {
    case ml::FeatureType::multiArray: return ml::name(output.dataType);
    case ml::FeatureType::dictionary: return "dictionary<" + ml::name(output.dictionaryKeyType) + ", double>";
    default: return ml::name(output.type);
  }
}

std::filesystem::path writeOutput(const std::filesystem::path& folder, const std::string& name,
                                  const ml::FeatureValue& value) {
  if (auto a = value.multiArrayValue()) {
    const auto file = folder / (name + ".npy");
    npy::write(file, *a);
    return file;
  }
  platform::Json j;
  switch (value.type()) {
    case ml::FeatureType::string: j = value.stringValue(); break;
    case ml::FeatureType::dictionary: {
      // In key order; JSON keys are texts, so integer classes are written
      // in decimal. The keys are distinct already, so the members are
      // appended as they come: adding them through the object would look
      // each up among those before it, which for a classifier of a few
      // hundred thousand classes takes most of a minute.
      platform::Json::object_t members;
      auto& list = static_cast<platform::Json::object_t::Container&>(members);
      if (value.dictionaryKeyType() == ml::FeatureType::int64) {
        const auto d = value.int64DictionaryValue();
        list.reserve(d.size());
        for (const auto& [k, v] : d) list.emplace_back(std::to_string(k), v);
      } else {
        const auto d = value.stringDictionaryValue();
        list.reserve(d.size());
        for (const auto& [k, v] : d) list.emplace_back(k, v);
      }
      j = std::move(members);
      break;
    }
    default: {
      const auto file = folder / (name + ".npy");
      ml::MultiArray number({1}, ml::ArrayDataType::float64);
      number.setValue(0, value.doubleValue());
      npy::write(file, number);
      return file;
    }
  }
  const auto file = folder / (name + ".json");
  std::ofstream out(file, std::ios::binary);
  out << j.dump(2) << "\n";
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
  return file;
}

}  // namespace tools::runmodel
