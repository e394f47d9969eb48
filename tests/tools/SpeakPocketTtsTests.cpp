// `speak pocket-tts` writing a whole text to a file, as its users run it:
// the audio is de-essed and normalised frame by frame on its way to the
// file, and must still be the words, at full scale.

#include "Platform/Core/Environment.hpp"
#include "Platform/System/ChildProcesses.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/ToneDetector.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"
#include "tools/FixtureModels/PocketTtsFixture.hpp"
#include "tests/support/BuildFiles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifdef SPEAK_PATH
namespace {

namespace fs = std::filesystem;

// A fresh temporary folder for each test, named with a UUID so runs never share a cache; the
// destructor removes it and everything under it, including the model pack and out.wav.
struct SpeakFolder {
  fs::path root = platform::paths::temporaryDirectory() / ("speak-pocket-" + platform::uuidString());
  ~SpeakFolder() { fs::remove_all(root); }
};

// Reads the whole file and decodes little-endian 16-bit samples from byte 44 on, so it assumes a
// bare 44-byte WAV header. A file that cannot be opened yields no bytes and so an empty vector,
// which the caller's emptiness check catches.
std::vector<int16_t> pcmSamples(const fs::path& wav) {
  std::ifstream in(wav, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> out;
  // Both bytes of a pair must exist, so an odd trailing byte is dropped.
  for (std::size_t i = 44; i + 1 < bytes.size(); i += 2)
    out.push_back(static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
  return out;
}

TEST(SpeakPocketTtsTest, BatchFileHoldsEveryWordNormalisedToFullScale) {
  SpeakFolder folder;
  // Writes the fixture pack where speak looks in its cache, Models/pocket-tts/v2.1/english under
  // the folder passed as --cache, so the run finds the pack and needs no download.
  ASSERT_EQ(fixtures::pockettts::runCommand(
                {"pocket-tts", (folder.root / "Models" / "pocket-tts" / "v2.1" / "english").string()}),
            0);
  std::vector<double> frequencies;
  // Frequencies are kept in toneWords order, so a detected tone's index maps straight back to its
  // word below.
  for (const auto& w : fixtures::parakeet::toneWords()) frequencies.push_back(w.frequencyHz);
  for (const std::string text : {"one", "one two three"}) {
    const fs::path wav = folder.root / "out.wav";
    platform::system::RunRequest request;
    request.executable = SPEAK_PATH;
    request.arguments = {"pocket-tts", "--cache", folder.root.string(), "--text", text, wav.string()};
    request.environment = platform::system::currentEnvironment();
    // The registry is pointed at a local port from closedLocalPort, so any download attempt fails
    // instead of reaching the network.
    request.environment["REGISTRY_URL"] = "http://127.0.0.1:" + std::to_string(testsupport::closedLocalPort());
    request.timeLimit = std::chrono::minutes(2);
    const auto outcome = platform::system::makeSystemChildProcesses()->run(request);
    ASSERT_EQ(outcome.ending, platform::system::RunEnding::exited) << text;
    ASSERT_EQ(outcome.status, 0) << text << ": " << outcome.standardError;
    const auto pcm = pcmSamples(wav);
    ASSERT_FALSE(pcm.empty()) << text;
    int peak = 0;
    for (const int16_t s : pcm) peak = std::max(peak, std::abs(static_cast<int>(s)));
    // Normalisation must bring the loudest sample to exactly the int16 maximum, not merely near
    // it.
    EXPECT_EQ(peak, 32767) << text;
    std::vector<float> samples(pcm.begin(), pcm.end());
    // Scaled back to about -1..1 for the detector, which is told the output runs at 24000 Hz.
    for (float& s : samples) s /= 32767.0f;
    std::string heard;
    for (const auto& tone : testsupport::detectTones(samples, 24000, frequencies))
      heard += (heard.empty() ? "" : " ") + fixtures::parakeet::toneWords()[tone.index].text;
    // The voice ends a sentence with the full stop it adds, which the
    // fixture speaks as a word of its own.
    EXPECT_EQ(heard, text + " period");
  }
}

// No pack is written here, so speak has to download it and cannot: it must exit with status 1,
// name the pack's folder in the cache and write no file.
TEST(SpeakPocketTtsTest, APackThatCannotBeDownloadedIsNamedWithItsFolder) {
  SpeakFolder folder;
  platform::system::RunRequest request;
  request.executable = SPEAK_PATH;
  request.arguments = {"pocket-tts", "--cache", folder.root.string(), "--text", "one", (folder.root / "out.wav").string()};
  request.environment = platform::system::currentEnvironment();
  request.environment["REGISTRY_URL"] = "http://127.0.0.1:" + std::to_string(testsupport::closedLocalPort());
  request.timeLimit = std::chrono::minutes(2);
  const auto outcome = platform::system::makeSystemChildProcesses()->run(request);
  ASSERT_EQ(outcome.ending, platform::system::RunEnding::exited);
  EXPECT_EQ(outcome.status, 1) << outcome.standardError;
  const std::string pack = (folder.root / "Models" / "pocket-tts" / "v2.1" / "english").string();
  EXPECT_NE(outcome.standardError.find("speak: the pocket-tts english model set is not complete in " + pack +
                                       " and could not be downloaded: Could not connect to the server.\n"),
            std::string::npos)
      << outcome.standardError;
  EXPECT_FALSE(fs::exists(folder.root / "out.wav"));
}

}  // namespace
#endif
