// run-model: runs a model folder (our manifest or a compiled ML program) on
// inputs read from NumPy .npy files and writes each output as .npy (strings
// and dictionaries as .json).
//   run-model <model folder> [--function NAME] [--out DIR] NAME=FILE.npy ...
// Prints the model's inputs and outputs when no input is given.
#include "Platform/Core/Error.hpp"
#include "Platform/ML/Model.hpp"
#include "tools/RunModel/Npy.hpp"
#include "tools/RunModel/Outputs.hpp"
#include "tools/ToolUsage.hpp"

#include <iostream>

namespace ml = platform::ml;

namespace {

constexpr std::string_view kUsage = "usage: run-model <model folder> [--function NAME] [--out DIR] NAME=FILE.npy ...\n";

// "<name> <element type> <accepted shapes>", as the listing shows an input.
std::string describeInput(const ml::FeatureDescription& f) {
  return f.name + " " + ml::name(f.dataType) + " " + f.describeAcceptedShapes();
}

}  // namespace

int main(int argc, char** argv) {
  if (tools::asksForHelp(argc, argv)) return tools::printHelp(kUsage);
  if (argc < 2) return tools::usageError(kUsage);
  // The folder comes first; an option in its place is a slip, not a folder.
  if (argv[1][0] == '-') return tools::usageError(kUsage, "run-model", "unknown option \"" + std::string(argv[1]) + "\"");
  std::filesystem::path out = ".";
  ml::ModelConfiguration config;
  std::vector<std::pair<std::string, std::string>> inputs;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--function" && i + 1 < argc) {
      config.functionName = argv[++i];
    } else if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (a.find('=') != std::string::npos) {
      inputs.emplace_back(a.substr(0, a.find('=')), a.substr(a.find('=') + 1));
    } else {
      return tools::usageError(kUsage, "run-model", "unexpected argument \"" + a + "\"");
    }
  }
  try {
    const auto model = ml::Model::load(argv[1], config);
    const auto& d = model->modelDescription();
    if (inputs.empty()) {
      for (const auto& f : d.inputs) std::cout << "input " << describeInput(f) << "\n";
      for (const auto& f : d.outputs) std::cout << "output " << f.name << " " << tools::runmodel::describeOutput(f) << "\n";
      for (const auto& s : d.states) std::cout << "state " << s.name << " " << ml::describeShape(s.shape) << "\n";
      return 0;
    }
    // The runtime ignores features a model does not take (a provider may
    // hold more than one model needs), so a misspelt name would only show
    // as the input it left missing: name it here, with what the model takes.
    std::string unknown;
    int unknownCount = 0;
    for (const auto& [name, file] : inputs)
      if (!d.input(name)) unknown += (unknownCount++ ? ", \"" : "\"") + name + "\"";
    if (unknownCount > 0) {
      std::string problem = std::string("the model has no input") + (unknownCount > 1 ? "s " : " ") + unknown + "; ";
      if (d.inputs.empty()) problem += "it takes no inputs";
      else problem += "its inputs are:";
      for (const auto& f : d.inputs) problem += "\n  " + describeInput(f);
      return tools::usageError(kUsage, "run-model", problem);
    }
    ml::DictionaryFeatureProvider features;
    for (const auto& [name, file] : inputs) features.set(name, ml::FeatureValue(tools::npy::read(file)));
    ml::DictionaryFeatureProvider result;
    if (!d.states.empty()) {
      auto state = model->makeState();
      result = model->prediction(features, *state);
    } else {
      result = model->prediction(features);
    }
    std::filesystem::create_directories(out);
    for (const auto& f : d.outputs) {
      const auto v = result.featureValue(f.name);
      if (!v) continue;
      std::cout << tools::runmodel::writeOutput(out, f.name, *v).string() << "\n";
    }
  } catch (const std::exception& e) {
    // The message, as the other tools print it: the diagnostic form would
    // quote it again, doubling every quote and backslash it shows.
    std::cerr << "run-model: " << platform::messageOf(e) << "\n";
    return 1;
  }
  return 0;
}
