// The `run-model` tool run as its users run it: inputs named as the model
// names them run; a name the model does not have is refused, naming it and
// listing the inputs the model takes.

#include "tools/FixtureModels/ModelBuilder.hpp"
#include "tools/RunModel/Npy.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/System/ChildProcesses.hpp"
#include "tests/support/BuildFiles.hpp"
#include "tests/tools/ToolRun.hpp"

#include <gtest/gtest.h>

#include <fstream>

#ifdef RUN_MODEL_PATH

namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;

platform::system::RunOutcome runModel(const std::vector<std::string>& arguments) {
  return toolrun::run(RUN_MODEL_PATH, arguments);
}

}  // namespace

TEST(RunModelTool, InputNamesTheModelDoesNotHaveAreNamedWithTheModelsInputs) {
  const fs::path dir = platform::paths::temporaryDirectory() / ("run-model-tool-" + platform::uuidString());
  fs::create_directories(dir);
  fixtures::ModelBuilder b("Sum");
  b.input("encoder_output", ml::ArrayDataType::float32, {1, 3})
      .input("decoder_output", ml::ArrayDataType::float32, {1, 3})
      .op("add", {"encoder_output", "decoder_output"}, {"y"})
      .output("y", ml::ArrayDataType::float32, {1, 3});
  const std::string model = b.writeCompiled(dir).string();
  ml::MultiArray a({1, 3}, ml::ArrayDataType::float32);
  for (int i = 0; i < 3; ++i) a.setValue(i, i + 1);
  const std::string npy = (dir / "a.npy").string();
  tools::npy::write(npy, a);
  const std::string out = (dir / "out").string();
  const std::string inputs = "its inputs are:\n  encoder_output float32 [1, 3]\n  decoder_output float32 [1, 3]\n";

  struct Case {
    std::string what;
    std::vector<std::string> arguments;
    int status;
    std::string error;  ///< what standard error begins with
  };
  const std::vector<Case> cases = {
      {"known names", {model, "encoder_output=" + npy, "decoder_output=" + npy, "--out", out}, 0, ""},
      {"one unknown name",
       {model, "encoder_step=" + npy, "decoder_output=" + npy, "--out", out},
       2,
       "run-model: the model has no input \"encoder_step\"; " + inputs + "usage: run-model"},
      {"two unknown names",
       {model, "encoder_step=" + npy, "decoder_step=" + npy, "--out", out},
       2,
       "run-model: the model has no inputs \"encoder_step\", \"decoder_step\"; " + inputs + "usage: run-model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out);
    const auto outcome = runModel(c.arguments);
    EXPECT_EQ(outcome.status, c.status) << outcome.standardError;
    EXPECT_EQ(outcome.standardError.substr(0, c.error.size()), c.error);
    // Nothing is run or written for a refused name.
    ASSERT_EQ(fs::exists(out + "/y.npy"), c.status == 0);
    if (c.status == 0) {
      EXPECT_EQ(tools::npy::read(out + "/y.npy").value(2), 6.0);
    }
  }
  fs::remove_all(dir);
}

// A classifier whose class is not UTF-8 text is refused at load, naming
// the class; nothing is run and no output file is made.
TEST(RunModelTool, AClassifierWithAClassThatIsNotTextIsRefusedAtLoad) {
  const fs::path dir = platform::paths::temporaryDirectory() / ("run-model-classes-" + platform::uuidString());
  const fs::path model = dir / "Animals.mlmodelc";
  fs::create_directories(model);
  std::ofstream(model / "model.mil", std::ios::binary)
      << "program(1.0)\n{\n  func main<ios18>(tensor<fp32, [3]> p) {\n"
         "    string label, dict<string, fp64> probs = classify(probabilities = p, classes = (\"dog\", \"caf\xC3\", \"eel\"))"
         "[name = string(\"k\")];\n  } -> (label, probs);\n}\n";
  std::ofstream(model / "coremldata.bin", std::ios::binary) << std::string("\x08\x01\x12\x00", 4);
  ml::MultiArray p({3}, ml::ArrayDataType::float32);
  p.setValue(1, 1.0);
  const std::string npy = (dir / "p.npy").string();
  tools::npy::write(npy, p);
  const fs::path out = dir / "out";
  const auto outcome = runModel({model.string(), "p=" + npy, "--out", out.string()});
  EXPECT_EQ(outcome.status, 1) << outcome.standardError;
  // The bytes are shown once escaped, as the message has them.
  EXPECT_EQ(outcome.standardError,
            "run-model: The model \"Animals\" is invalid: model.mil line 4: classify: the class \"caf\\xC3\" is not "
            "UTF-8 text\n");
  EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out));
  fs::remove_all(dir);
}

#endif
