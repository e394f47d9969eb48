// How run-model writes a prediction's outputs: arrays and numbers as .npy,
// a classifier's label and probabilities by class as .json.

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Json.hpp"
#include "tools/RunModel/Npy.hpp"
#include "tools/RunModel/Outputs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ml = platform::ml;
namespace fs = std::filesystem;

namespace {

// Each call makes a new folder with a unique name, so no case sees another's files.
fs::path freshFolder() {
  const auto d = platform::paths::temporaryDirectory() / ("run-model-" + platform::uuidString());
  fs::create_directories(d);
  return d;
}

}  // namespace

TEST(RunModelOutputsTest, LabelsAndDictionariesAreWrittenAsJson) {
  const auto dir = freshFolder();
  struct Case {
    ml::FeatureValue value;
    std::string file;
    platform::Json want;
  };
  // A string label becomes a JSON string. Dictionaries become objects in key order, with integer
  // keys written as decimal text. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the
  // key must stay exact.
  const std::vector<Case> cases = {
      {ml::FeatureValue::string("dog"), "label.json", "dog"},
      {ml::FeatureValue::dictionary(ml::FeatureValue::StringDictionary{{"dog", 0.75}, {"cat", 0.25}}), "label.json",
       platform::Json{{"cat", 0.25}, {"dog", 0.75}}},
      {ml::FeatureValue::dictionary(ml::FeatureValue::Int64Dictionary{{12, 0.5}, {-3, 0.125}, {9007199254740993, 0.375}}),
       "label.json", platform::Json{{"-3", 0.125}, {"12", 0.5}, {"9007199254740993", 0.375}}},
  };
  for (const auto& c : cases) {
    // writeOutput returns the path it wrote, and each of these cases goes to label.json.
    const auto file = tools::runmodel::writeOutput(dir, "label", c.value);
    EXPECT_EQ(file, dir / c.file);
    EXPECT_EQ(platform::json::parseFile(file.string()), c.want) << file;
  }
}

// A label or class that is not UTF-8 has no JSON form: the output is
// refused naming itself and the text, and no file is left at its name,
// neither empty nor partial nor aside.
TEST(RunModelOutputsTest, TextThatIsNotUtf8IsRefusedAndLeavesNoFile) {
  struct Case {
    ml::FeatureValue value;
    std::string message;
  };
  // Once a text is refused, every byte of it is shown as a \xHH escape with upper-case hex. This
  // includes the valid three-byte sequence and the newline in the last case.
  const std::vector<Case> cases = {
      {ml::FeatureValue::string("caf\xC3"), "output \"label\": the label \"caf\\xC3\" is not UTF-8 text"},
      {ml::FeatureValue::dictionary(ml::FeatureValue::StringDictionary{{"dog", 0.5}, {"caf\xC3", 0.25}, {"eel", 0.25}}),
       "output \"label\": the class \"caf\\xC3\" is not UTF-8 text"},
      {ml::FeatureValue::dictionary(ml::FeatureValue::StringDictionary{{"\xE6\x97\xA5\xFF\n", 1.0}}),
       "output \"label\": the class \"\\xE6\\x97\\xA5\\xFF\\x0A\" is not UTF-8 text"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so the emptiness check below sees only what this case left.
    const auto dir = freshFolder();
    try {
      tools::runmodel::writeOutput(dir, "label", c.value);
      ADD_FAILURE() << "written: " << c.message;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // Neither the output nor any partial or side file may remain.
    EXPECT_TRUE(fs::is_empty(dir)) << c.message;
  }
}

// A classifier of many classes: every class once, in key order (integers
// by value, not as their decimal texts sort), with its probability.
TEST(RunModelOutputsTest, LargeDictionariesAreWrittenWholeInKeyOrder) {
  const auto dir = freshFolder();
  constexpr int kClasses = 20000;
  ml::FeatureValue::Int64Dictionary ints;
  ml::FeatureValue::StringDictionary strings;
  for (int i = 0; i < kClasses; ++i) {
    // Probabilities are multiples of 1/1024, which are exact in binary, so exact equality after
    // the JSON round trip is meaningful.
    const double p = (i % 997) / 1024.0;
    // Keys run from -300000 to 439963 in steps of 37. Numeric order puts -300000 before -299963,
    // but their texts sort the other way.
    ints[int64_t{i} * 37 - 300000] = p;
    strings["class " + std::to_string(i)] = p;
  }
  // Walks the parsed members in file order next to the dictionary's own iteration. Every key and
  // probability must match at the same position.
  const auto check = [&](const auto& want, auto keyText) {
    const auto file = tools::runmodel::writeOutput(dir, "probabilities", ml::FeatureValue::dictionary(want));
    const platform::Json got = platform::json::parseFile(file.string());
    ASSERT_TRUE(got.is_object());
    ASSERT_EQ(got.size(), want.size());
    auto member = got.items().begin();
    for (const auto& [k, v] : want) {
      ASSERT_EQ(member.key(), keyText(k));
      ASSERT_EQ(member.value().template get<double>(), v) << member.key();
      ++member;
    }
  };
  check(ints, [](int64_t k) { return std::to_string(k); });
  check(strings, [](const std::string& k) { return k; });
}

TEST(RunModelOutputsTest, ArraysAndNumbersStayNpy) {
  const auto dir = freshFolder();
  ml::MultiArray a({2}, ml::ArrayDataType::float32);
  a.setValue(1, 2.5);
  // An array output is written as <name>.npy.
  const auto arrayFile = tools::runmodel::writeOutput(dir, "y", ml::FeatureValue(a));
  EXPECT_EQ(arrayFile, dir / "y.npy");
  EXPECT_EQ(tools::npy::read(arrayFile).value(1), 2.5);
  // An int64 number is also written as .npy and reads back as 7.0 at index 0.
  const auto numberFile = tools::runmodel::writeOutput(dir, "n", ml::FeatureValue::int64(7));
  EXPECT_EQ(numberFile, dir / "n.npy");
  EXPECT_EQ(tools::npy::read(numberFile).value(0), 7.0);
}

TEST(RunModelOutputsTest, TheListingNamesWhatEachOutputHolds) {
  ml::FeatureDescription f;
  f.dataType = ml::ArrayDataType::float16;
  // With the type left at its default, the description is the array's data type.
  EXPECT_EQ(tools::runmodel::describeOutput(f), "float16");
  f.type = ml::FeatureType::string;
  EXPECT_EQ(tools::runmodel::describeOutput(f), "string");
  f.type = ml::FeatureType::dictionary;
  // A dictionary names its key type, and its values are always shown as double.
  f.dictionaryKeyType = ml::FeatureType::int64;
  EXPECT_EQ(tools::runmodel::describeOutput(f), "dictionary<int64, double>");
  f.dictionaryKeyType = ml::FeatureType::string;
  EXPECT_EQ(tools::runmodel::describeOutput(f), "dictionary<string, double>");
}
