// The sidecar on the Parakeet tone-language set written as compiled ML
// programs (model.mil, weights/weight.bin, metadata.json), the form the hub
// serves, instead of our manifest folders.

#include "tests/support/ChildProcess.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/DSP/WeightProduct.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/Shared/ML/MLModelConfigurationUtils.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"
#include "tools/FixtureModels/ParakeetRealSizeFixture.hpp"
#include "tests/support/BuildFiles.hpp"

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

// The encoder's weight file cut short in place under the running sidecar:
// the request gets an error line and the sidecar stays up (before, the next
// prediction read past the file's end and SIGBUS ended it without a word);
// once the file is back, the next request loads the set again and is
// answered. The set is the real-size one at one encoder block, whose
// products read their weights from the mapped files (what it says is
// meaningless; only whether a request is answered counts).
TEST_F(QuorrinMlProgram, AWeightFileCutShortUnderTheSidecarGivesAnErrorLineAndRecovers) {
  if (!platform::dsp::WeightMatrix::available()) GTEST_SKIP() << "this CPU reads no weights in place";
  std::error_code ec;
  fs::remove_all(folder(), ec);
  parakeet::realsize::writeModelSet(folder(), {1, 584});
  const fs::path weights = folder() / "Encoder.mlmodelc" / "weights" / "weight.bin";
  std::stringstream kept;
  kept << std::ifstream(weights, std::ios::binary).rdbuf();
  const std::string original = kept.str();
  ASSERT_GT(original.size(), 4096u);
  const auto wav = wavOf({"three", "one"});
  const auto answered = [](const std::string& line, const char* runId) {
    return line.find(std::string(R"({"runid":")") + runId + "\"") == 0 && line.find(R"("error":)") == std::string::npos;
  };
  ChildProcess child(kSidecar, {});
  ASSERT_EQ(child.readLine(), std::optional<std::string>("READY")) << child.stderrText();
  ASSERT_TRUE(child.write("m1\t" + wav.string() + "\n"));
  auto line = child.readLine();
  ASSERT_TRUE(line) << child.stderrText();
  EXPECT_TRUE(answered(*line, "m1")) << *line;

  fs::resize_file(weights, 128);  // in place: the loaded mapping sees it
  ASSERT_TRUE(child.write("m2\t" + wav.string() + "\n"));
  line = child.readLine();
  ASSERT_TRUE(line) << "no answer line: " << child.stderrText();
  EXPECT_EQ(line->find(R"({"runid":"m2","secs":0,"text":"","error":")"), 0u) << *line;
  EXPECT_NE(line->find("Encoder"), std::string::npos) << *line;
  EXPECT_NE(line->find("weight file"), std::string::npos) << *line;

  {
    std::ofstream back(weights, std::ios::binary | std::ios::in | std::ios::out);
    back.write(original.data(), static_cast<std::streamsize>(original.size()));
  }
  ASSERT_TRUE(child.write("m3\t" + wav.string() + "\nQUIT\n"));
  line = child.readLine();
  ASSERT_TRUE(line) << child.stderrText();
  EXPECT_TRUE(answered(*line, "m3")) << *line;
  const auto status = child.wait();
  EXPECT_TRUE(status.exited) << "ended by signal " << status.signal;
  EXPECT_EQ(status.code, 0);
}
