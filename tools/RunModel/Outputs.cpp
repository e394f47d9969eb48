#include "tools/RunModel/Outputs.hpp"

#include "Platform/Core/Files.hpp"
#include "Platform/Core/Json.hpp"
#include "Platform/Text/Text.hpp"
#include "tools/RunModel/Npy.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace tools::runmodel {

namespace ml = platform::ml;

namespace {

// `text` for a message; when it is not UTF-8, every byte outside printable
// ASCII is written as \xHH so that the message itself stays text.
std::string shown(const std::string& text) {
  if (platform::text::isValidUtf8(text)) return text;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b < 0x7F) {
      out += ch;
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// JSON holds only UTF-8 text: a label or class that is not is refused,
// naming the output and the text, before anything is written.
void requireText(const std::string& output, const std::string& what, const std::string& text) {
  if (!platform::text::isValidUtf8(text))
    throw std::runtime_error("output \"" + output + "\": the " + what + " \"" + shown(text) + "\" is not UTF-8 text");
}

}  // namespace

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
    case ml::FeatureType::string:
      requireText(name, "label", value.stringValue());
      j = value.stringValue();
      break;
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
        for (const auto& [k, v] : d) {
          requireText(name, "class", k);
          list.emplace_back(k, v);
        }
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
  // Written aside and renamed into place: an output that fails leaves no
  // empty or partial file behind.
  const auto file = folder / (name + ".json");
  platform::files::writeAtomically(file, j.dump(2) + "\n");
  return file;
}

}  // namespace tools::runmodel
