// The sidecar on the Parakeet tone-language set written as compiled ML
// programs (model.mil, weights/weight.bin, metadata.json), the form the hub
// serves, instead of our manifest folders.

#include "tests/support/ChildProcess.hpp"

#include "Platform/Core/Environment.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/Shared/ML/MLModelConfigurationUtils.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using testsupport::ChildProcess;
namespace parakeet = fixtures::parakeet;

namespace {

const std::string kSidecar = QUORRIN_PATH;

fs::path wavOf(const std::vector<std::string>& words) {
  const fs::path wav = platform::paths::temporaryDirectory() / "mlprogram-words.wav";
  parakeet::writeWav(wav, parakeet::renderWords(words));
  return wav;
}

/// The v2 set in ML-program form where the sidecar looks for it, and a hub
/// address where nothing listens; both are taken away again afterwards (a
/// test here damages the set), so later tests find the process as it was.
class QuorrinMlProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    previousRegistry_ = platform::env::get("REGISTRY_URL");
    setenv("REGISTRY_URL", ("http://127.0.0.1:" + std::to_string(testsupport::closedLocalPort())).c_str(), 1);
    folder_ = sonavek::MLModelConfigurationUtils::defaultModelsDirectory(sonavek::Repo::parakeetV2);
    parakeet::writeModelSet(folder_, parakeet::Version::v2, parakeet::FolderFormat::mlProgram);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
    fs::remove(platform::paths::temporaryDirectory() / "mlprogram-words.wav", ec);
    if (previousRegistry_) {
      setenv("REGISTRY_URL", previousRegistry_->c_str(), 1);
    } else {
      unsetenv("REGISTRY_URL");
    }
  }
  const fs::path& folder() const { return folder_; }

 private:
  std::optional<std::string> previousRegistry_;
  fs::path folder_;
};

}  // namespace

TEST_F(QuorrinMlProgram, ToneWordsTranscribeExactlyThroughMlProgramModels) {
  const fs::path& folder = this->folder();
  for (const char* model : {"Preprocessor", "Encoder", "Decoder", "JointDecision"}) {
    EXPECT_TRUE(fs::exists(folder / (std::string(model) + ".mlmodelc") / "model.mil")) << model;
    EXPECT_FALSE(fs::exists(folder / (std::string(model) + ".mlmodelc") / "model.json")) << model;
  }
  const auto wav = wavOf({"three", "one", "four", "one", "five", "nine", "two", "six"});
  ChildProcess child(kSidecar, {});
  ASSERT_EQ(child.readLine(), std::optional<std::string>("READY")) << child.stderrText();
  ASSERT_TRUE(child.write("m1\t" + wav.string() + "\nQUIT\n"));
  const auto line = child.readLine();
  ASSERT_TRUE(line) << child.stderrText();
  EXPECT_NE(line->find(R"("text":"three one four one five nine two six")"), std::string::npos) << *line;
  EXPECT_EQ(child.wait().code, 0);
}

TEST_F(QuorrinMlProgram, AProgramTheRuntimeCannotRunGivesInitFailedWithTheReason) {
  const fs::path& folder = this->folder();
  const fs::path program = folder / "Encoder.mlmodelc" / "model.mil";
  std::stringstream text;
  text << std::ifstream(program).rdbuf();
  std::string s = text.str();
  const auto at = s.find(" = conv(");
  ASSERT_NE(at, std::string::npos);
  s.replace(at, 8, " = frobnicate(");
  std::ofstream(program, std::ios::trunc) << s;
  ChildProcess child(kSidecar, {wavOf({"one"}).string()});
  EXPECT_EQ(child.readRest(), "INIT_FAILED\n");
  EXPECT_EQ(child.wait().code, 0);
  EXPECT_NE(child.stderrText().find("frobnicate"), std::string::npos) << child.stderrText();
}
