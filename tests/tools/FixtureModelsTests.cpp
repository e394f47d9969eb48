/*
 * Tests the fixture-models catalogue and the command-line tool. Each catalogue entry must have a
 * unique name and write a model that loads both from its compiled form and after its package is
 * compiled here, with equal descriptions. The weight builder must align offsets and store float16
 * values as halves. When FIXTURE_MODELS_PATH is defined, the built tool is run as a child to check
 * that bad commands, options and values exit with status 2, print nothing on standard output, name
 * the problem on the first line of standard error above a usage, and create no output folder.
 */
#include "Platform/Core/Environment.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/System/ChildProcesses.hpp"
#include "tools/FixtureModels/RuntimeFixtures.hpp"
#include "tests/support/BuildFiles.hpp"
#include "tests/tools/ToolRun.hpp"

#include <gtest/gtest.h>

#include <set>

namespace fs = std::filesystem;

// Every fixture the command offers writes a folder that loads, both
// compiled and as a package compiled here.
static platform::system::RunOutcome runFixtureModels(const std::vector<std::string>& arguments) {
  // Runs the built tool as a child and captures how it ended, its status and both output streams.
  return toolrun::run(FIXTURE_MODELS_PATH, arguments);
}

TEST(FixtureModelsTest, EveryCatalogueEntryWritesALoadableModel) {
  const fs::path dir = platform::paths::temporaryDirectory() / ("fixtures-" + platform::uuidString());
  std::set<std::string> names;
  for (const auto& f : fixtures::catalogue()) {
    SCOPED_TRACE(f.name);
    // insert reports false for a name already seen, which marks a duplicate.
    EXPECT_TRUE(names.insert(f.name).second) << "duplicate name";
    const auto builder = f.build();
    const auto model = platform::ml::Model::load(builder.writeCompiled(dir / "compiled"));
    EXPECT_EQ(model->name(), builder.name());
    const auto compiled = platform::ml::compileModel(builder.writePackage(dir / "packages"), dir / "recompiled");
    // Compiling the written package here must describe the same model as the directly compiled
    // folder.
    EXPECT_EQ(platform::ml::Model::load(compiled)->modelDescription(), model->modelDescription());
  }
}

TEST(FixtureModelsTest, WeightsAreAlignedAndFloat16IsStoredAsHalves) {
  fixtures::ModelBuilder b("Halves");
  // "a" holds 3 float32 values, or 12 bytes, at offset 0; "h" starts at the next 64-byte boundary
  // and holds 2 halves, or 4 bytes, for 68 bytes in all.
  b.weight("a", {3}, {1, 2, 3}).weight("h", {2}, {0.5f, -2}, platform::ml::ArrayDataType::float16);
  const auto& w = b.manifest().weights;
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].offset, 0u);
  EXPECT_EQ(w[1].offset, 64u);
  EXPECT_EQ(b.weightBytes().size(), 68u);
  EXPECT_EQ(b.weightBytes()[64 + 1], 0x38);  // 0.5 = 0x3800, little-endian
  // Shape {2, 2} needs 4 values, and only 3 are given.
  EXPECT_THROW(b.weight("bad", {2, 2}, {1, 2, 3}), std::invalid_argument);
}

#ifdef FIXTURE_MODELS_PATH
// A command, option or argument the tool does not understand is named on the
// first line, above the usage, with status 2.
TEST(FixtureModelsTest, WhatIsNotUnderstoodIsNamedAboveTheUsage) {
  // The first catalogue entry is used as a runtime check given without --out.
  const std::string check = fixtures::catalogue().front().name;
  const struct {
    std::vector<std::string> arguments;
    std::string problem;
  } cases[] = {
      {{"paraket", "v2", "nowhere"}, "unknown command \"paraket\" (see fixture-models list)"},
      {{"paraket", "--out", "nowhere"}, "unknown command \"paraket\" (see fixture-models list)"},
      {{"--fast"}, "unknown option --fast"},
      {{"list", "all"}, "list takes no arguments"},
      {{check}, "the runtime checks need --out <folder>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    const auto outcome = runFixtureModels(c.arguments);
    // ASSERT rather than EXPECT, so a crash or a failed launch ends the case with its launchError
    // shown.
    ASSERT_EQ(outcome.ending, platform::system::RunEnding::exited) << outcome.launchError;
    EXPECT_EQ(outcome.status, 2) << outcome.standardError;
    EXPECT_EQ(outcome.standardOutput, "");
    const std::string first = "fixture-models: " + c.problem + "\n";
    // The problem must open standard error, and a usage must follow later on a line of its own.
    EXPECT_EQ(outcome.standardError.substr(0, first.size()), first) << outcome.standardError;
    EXPECT_NE(outcome.standardError.find("\nusage: fixture-models"), std::string::npos) << outcome.standardError;
  }
}

// A value the command does not take is named with what it takes, above the
// command's usage, with status 2; nothing is written, not even what came
// before the mistake on the line.
TEST(FixtureModelsTest, AWrongValueIsNamedAndNothingIsWritten) {
  // Each run gets its own folder, and d inside it is never created by the test itself.
  const fs::path dir = platform::paths::temporaryDirectory() / ("fixtures-refused-" + platform::uuidString());
  const std::string d = (dir / "out").string();
  const struct {
    std::vector<std::string> arguments;
    std::string problem;
    std::string usage;  // the start of the usage that follows
  } cases[] = {
      {{"parakeet", "v9", d}, "unknown Parakeet version \"v9\" (known: v2, v3, tdtCtc110m, tdtJa)",
       "usage: fixture-models parakeet "},
      {{"eou", "999ms", d}, "unknown EOU chunk size \"999ms\" (known: 160ms, 320ms, 1280ms)", "usage: fixture-models eou "},
      {{"nemotron", "999", d}, "unknown Nemotron chunk size \"999\" (known: 2240, 1120, 560)",
       "usage: fixture-models nemotron "},
      {{"ctc", "1b", d}, "unknown CTC variant \"1b\" (known: 110m, 06b)", "usage: fixture-models ctc "},
      {{"vad", d, "--variant", "zzz"},
       "unknown VAD variant \"zzz\" (known: standard, renamed, missing-output, short-states)",
       "usage: fixture-models vad "},
      {{"sortformer", d, "--variant", "zzz"},
       "unknown Sortformer variant \"zzz\" (known: standard, out-names, float16-embeddings, no-metadata, "
       "malformed-metadata)",
       "usage: fixture-models sortformer "},
      {{"lseend", d, "--variant", "zzz"},
       "unknown LS-EEND variant \"zzz\" (known: standard, field-names, no-config, malformed-config)",
       "usage: fixture-models lseend "},
      {{"pocket-tts", d, "--layers", "7"}, "--layers must be 6 or 24, not \"7\"", "usage: fixture-models pocket-tts "},
      {{"parakeet-real-size", d, "--blocks", "-1"}, "--blocks must be a whole number from 0 to 64, not \"-1\"",
       "usage: fixture-models parakeet-real-size "},
      {{"parakeet-real-size", d, "--blocks", "65"}, "--blocks must be a whole number from 0 to 64, not \"65\"",
       "usage: fixture-models parakeet-real-size "},
      {{"parakeet-real-size", d, "--blocks", "2x"}, "--blocks must be a whole number from 0 to 64, not \"2x\"",
       "usage: fixture-models parakeet-real-size "},
      // Runtime checks: the whole line is read before the first is written.
      {{"affine", "counter", "bogus", "--out", d}, "unknown runtime check \"bogus\" (see fixture-models list)",
       "usage: fixture-models <command>"},
      {{"affine", "--fast", "--out", d}, "unknown option --fast", "usage: fixture-models <command>"},
      {{"affine", "--out"}, "--out needs a folder", "usage: fixture-models <command>"},
      {{"list", "--out", d}, "list takes no arguments", "usage: fixture-models <command>"},
      {{"list", "--package"}, "list takes no arguments", "usage: fixture-models <command>"},
  };
  for (const auto& c : cases) {
    std::string line;
    // Joins the arguments into one line so a failure names the exact command line.
    for (const auto& a : c.arguments) line += " " + a;
    SCOPED_TRACE(line);
    const auto outcome = runFixtureModels(c.arguments);
    ASSERT_EQ(outcome.ending, platform::system::RunEnding::exited) << outcome.launchError;
    EXPECT_EQ(outcome.status, 2) << outcome.standardError;
    EXPECT_EQ(outcome.standardOutput, "");
    // Here the usage must start right after the problem line, not just somewhere below it.
    const std::string expected = "fixture-models: " + c.problem + "\n" + c.usage;
    EXPECT_EQ(outcome.standardError.substr(0, expected.size()), expected) << outcome.standardError;
    // d must be absent after every refused line, including runtime-check lines such as "affine
    // counter bogus" whose earlier checks were valid.
    EXPECT_FALSE(fs::exists(d));
  }
  fs::remove_all(dir);
}
#endif
