// fixture-models: writes fixture model folders and the audio they hear.
// `fixture-models` alone prints every command with its arguments (`kUsage`
// below), and so does a command it does not know, after naming it; `list`
// prints the model families and the runtime checks.
#include "Platform/Core/Error.hpp"
#include "tools/FixtureModels/CtcFixture.hpp"
#include "tools/FixtureModels/CohereFixture.hpp"
#include "tools/FixtureModels/EouFixture.hpp"
#include "tools/FixtureModels/KokoroFixture.hpp"
#include "tools/FixtureModels/LseendFixture.hpp"
#include "tools/FixtureModels/MandarinAssetsFixture.hpp"
#include "tools/FixtureModels/MilProgramWriter.hpp"
#include "tools/FixtureModels/NemotronFixture.hpp"
#include "tools/FixtureModels/NemotronMultilingualFixture.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"
#include "tools/FixtureModels/ParakeetRealSizeFixture.hpp"
#include "tools/FixtureModels/PocketTtsFixture.hpp"
#include "tools/FixtureModels/RuntimeFixtures.hpp"
#include "tools/FixtureModels/SortformerFixture.hpp"
#include "tools/FixtureModels/SortformerOfflineFixture.hpp"
#include "tools/FixtureModels/SpeakersFixture.hpp"
#include "tools/FixtureModels/StyleTTS2Fixture.hpp"
#include "tools/FixtureModels/Supertonic3Fixture.hpp"
#include "tools/FixtureModels/UnifiedFixture.hpp"
#include "tools/FixtureModels/UtteranceFixtures.hpp"
#include "tools/FixtureModels/VadFixture.hpp"

#include "tools/ToolUsage.hpp"

#include <iostream>
#include <optional>
#include <string_view>

namespace {

// Every command with its arguments, one family a line; --help prints it.
constexpr std::string_view kUsage =
    "usage: fixture-models <command> <arguments>\n"
    "  parakeet <v2|v3|tdtCtc110m|tdtJa> <folder> [--ml-program]\n"
    "  render-words <out.wav> <word>...                 (\"pause\": a silent slot)\n"
    "  parakeet-real-size <folder> [--blocks N]         (v2 at its real size, random int8 weights)\n"
    "  eou <160ms|320ms|1280ms> <folder>\n"
    "  unified <folder>\n"
    "  unified-render <out.wav> <word>...               (the words over the Unified hum)\n"
    "  nemotron <2240|1120|560> <folder> [--no-metadata] [--separate]\n"
    "  nemotron-multilingual <folder> [--stateful] [--package]\n"
    "  ctc <110m|06b> <folder>\n"
    "  ctc-render <out.wav> <word|Term|word+Term>...\n"
    "  vad <folder> [--variant standard|renamed|missing-output|short-states] [--ml-program]\n"
    "  cohere <folder> [--float32]\n"
    "  render-cohere-words <out.wav> <word>...\n"
    "  paraformer <folder> [--package]\n"
    "  sensevoice <folder>\n"
    "  render-utterance <out.wav> <word>...             (Paraformer and SenseVoice words)\n"
    "  speakers <folder>                                (online pair and offline set)\n"
    "  render-speakers <out.wav> <speaker>:<start>-<end>...\n"
    "  sortformer <folder> [--variant standard|out-names|float16-embeddings|no-metadata|malformed-metadata]"
    " [--package]\n"
    "  sortformer-offline <folder> [--package]\n"
    "  lseend <folder> [--variant standard|field-names|no-config|malformed-config]\n"
    "  kokoro <models-root>\n"
    "  mandarin-assets <folder>\n"
    "  pocket-tts <language-root> [--layers 6|24]\n"
    "  pocket-tts-encoder <repository-folder>           (the Mimi encoder voice cloning needs)\n"
    "  styletts2 <models-root>\n"
    "  supertonic3 <folder>\n"
    "  <check>... --out <folder> [--package | --ml-program]   (runtime checks, see list)\n"
    "  list\n";

}  // namespace

// Each family's runCommand is tried in turn, and the first one that returns a code ends the
// program with that code. When none returns one, the words are read as runtime check names plus
// the options --out, --package and --ml-program.
int main(int argc, char** argv) {
  // The program's own name is left out, so args holds only what the user typed.
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (tools::asksForHelp(args)) return tools::printHelp(kUsage);
  if (auto code = fixtures::parakeet::runCommand(args)) return *code;
  if (auto code = fixtures::parakeet::realsize::runCommand(args)) return *code;
  if (auto code = fixtures::ctc::runCommand(args)) return *code;
  if (auto code = fixtures::eou::runCommand(args)) return *code;
  if (auto code = fixtures::unified::runCommand(args)) return *code;
  if (auto code = fixtures::nemotron::runCommand(args)) return *code;
  if (auto code = fixtures::cohere::runCommand(args)) return *code;
  if (auto code = fixtures::vad::runCommand(args)) return *code;
  if (auto code = fixtures::speakers::runCommand(args)) return *code;
  if (auto code = fixtures::kokoro::runCommand(args)) return *code;
  if (auto code = fixtures::mandarin_assets::runCommand(args)) return *code;
  if (auto code = fixtures::sortformer::runCommand(args)) return *code;
  if (auto code = fixtures::sortformerOffline::runCommand(args)) return *code;
  if (auto code = fixtures::lseend::runCommand(args)) return *code;
  if (auto code = fixtures::nemotron_multilingual::runCommand(args)) return *code;
  if (auto code = fixtures::pockettts::runCommand(args)) return *code;
  if (auto code = fixtures::utterance::runCommand(args)) return *code;
  if (auto code = fixtures::styletts2::runCommand(args)) return *code;
  if (auto code = fixtures::supertonic3::runCommand(args)) return *code;
  // Reports a usage error that names the tool and the text; its result is the exit status, so
  // callers return it directly.
  const auto problem = [](const std::string& text) { return tools::usageError(kUsage, "fixture-models", text); };
  std::vector<std::string> names;
  std::optional<std::filesystem::path> out;
  bool package = false, mlProgram = false;
  // Options may stand anywhere among the check names. Any other word goes into names, including
  // one that starts with '-'; the check loop below refuses those as unknown options.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--out") {
      // --out as the last word has no folder after it. A second --out replaces the first.
      if (i + 1 == args.size()) return problem("--out needs a folder");
      out = args[++i];
    } else if (a == "--package") {
      package = true;
    } else if (a == "--ml-program") {
      mlProgram = true;
    } else {
      names.push_back(a);
    }
  }
  // These options only make sense for runtime checks, so any of them on the line turns a bare
  // "list" or an empty name list into an error.
  const bool anyOption = out || package || mlProgram;
  // "list" counts only when it stands alone. "list x" or "list --out d" reaches the loop below,
  // where "list" is not a check, and it reports "list takes no arguments".
  if (names.size() == 1 && names[0] == "list" && !anyOption) {
    std::cout << "model families (fixture-models <family> ...):\n";
    const std::string text(kUsage);
    // Starts after the "usage:" line and prints each family line except the check line and "
    // list". kUsage ends with a line feed, so the last find lands on it and `at` then reaches the
    // end.
    for (std::size_t at = text.find('\n') + 1; at < text.size();) {
      const auto end = text.find('\n', at);
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      if (line.find("<check>") == std::string::npos && line != "  list") std::cout << line << "\n";
    }
    std::cout << "runtime checks (fixture-models <check>... --out <folder>):\n";
    // Each catalogue entry is printed as its name and its summary, separated by a tab.
    for (const auto& f : fixtures::catalogue()) std::cout << "  " << f.name << "\t" << f.summary << "\n";
    return 0;
  }
  // With no words at all, only the plain usage is printed. With options but no check, the message
  // says a check is missing.
  if (names.empty()) return anyOption ? problem("no runtime check named (see fixture-models list)") : tools::usageError(kUsage);
  // Searches the catalogue in order for an entry with this exact name; null when none matches.
  const auto checkNamed = [](const std::string& name) -> const fixtures::Fixture* {
    for (const auto& f : fixtures::catalogue()) {
      if (f.name == name) return &f;
    }
    return nullptr;
  };
  // Neither a model family nor a runtime check: say which word was not
  // understood. The whole line is checked before any model is written, so a
  // mistake late on it leaves nothing half done.
  std::vector<const fixtures::Fixture*> checks;
  // The error wording depends on where the unknown word stands. A word starting with '-' is an
  // unknown option. After at least one valid check it is an unknown check. As the first word it is
  // an unknown command, since a family name was possible there; for example, `fixture-models
  // bogus` gives unknown command "bogus".
  for (const auto& n : names) {
    const auto* found = checkNamed(n);
    if (!found) {
      if (n.starts_with('-')) return problem("unknown option " + n);
      if (!checks.empty()) return problem("unknown runtime check \"" + n + "\" (see fixture-models list)");
      return problem(n == "list" ? "list takes no arguments" : "unknown command \"" + n + "\" (see fixture-models list)");
    }
    checks.push_back(found);
  }
  // --out is required only after every name is known to be valid, so a misspelt name is reported
  // first.
  if (!out) return problem("the runtime checks need --out <folder>");
  // Checks are written in the order given and each folder is printed as it is done. An exception
  // stops the run, but folders already written stay.
  try {
    for (const auto* check : checks) {
      const auto builder = check->build();
      // --ml-program wins when both it and --package are given; with neither, the compiled form is
      // written.
      const auto folder = mlProgram ? fixtures::writeMlProgram(builder, *out)
                          : package  ? builder.writePackage(*out)
                                     : builder.writeCompiled(*out);
      std::cout << folder.string() << "\n";
    }
  } catch (const std::exception& e) {
    // Any failure while building or writing ends the run with exit status 1.
    std::cerr << "fixture-models: " << platform::describeException(e) << "\n";
    return 1;
  }
  return 0;
}
