/*
 * Runs the Pocket TTS fixture's commands and reads what they write, using the package's constants
 * loader. Each row of the text embedding table carries its id and a text flag. The voice cache
 * carries the voice level in both key and value rows. Each Mimi initial-state file holds one float
 * per element of its state. The encoder command writes a model that loads under the fixture's
 * model name. Bad arguments give status 2, and a foreign command gives an empty optional.
 */
#include "tools/FixtureModels/PocketTtsFixture.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;
namespace pt = fixtures::pockettts;

// Each instance gets a folder with a unique name, which is removed with all its contents when the
// instance goes out of scope.
struct PocketFixtureFolder {
  fs::path root = platform::paths::temporaryDirectory() / ("pocket-fixture-" + platform::uuidString());
  ~PocketFixtureFolder() { fs::remove_all(root); }
};

// Reads raw floats in native byte order. Bytes beyond the last whole multiple of 4 are dropped,
// and a missing file gives an empty vector.
std::vector<float> readFloatFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

TEST(PocketTtsFixtureTest, CommandWritesAPackTheLoaderReads) {
  PocketFixtureFolder folder;
  const fs::path root = folder.root / "v2.1" / "french_24l";
  // --layers 24 gives the 24 cache layers checked below; without the option the pack has 6.
  ASSERT_EQ(pt::runCommand({"pocket-tts", root.string(), "--layers", "24"}), 0);
  const auto bundle = sonavek::PocketTtsConstantsLoader::load(root);
  const std::size_t rows = fixtures::pocketTtsTokenizerEntries().size();
  // The table has one row of 1024 floats per tokenizer entry.
  ASSERT_EQ(bundle.textEmbedTable.size(), rows * 1024);
  // Text rows carry their id, the text flag (but for the bare word-boundary
  // mark, which pads short texts and speaks for no frames) and no level or
  // step flag.
  const auto entries = fixtures::pocketTtsTokenizerEntries();
  // Finds the row of the bare U+2581 piece. The assert below fails if it was not found.
  const auto mark = static_cast<std::size_t>(
      std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.piece == "\u2581"; }) - entries.begin());
  ASSERT_LT(mark, rows);
  // Checks the first row, row 7, the boundary mark and the last row.
  for (std::size_t row : {std::size_t{0}, std::size_t{7}, mark, rows - 1}) {
    EXPECT_EQ(bundle.textEmbedTable[row * 1024 + pt::tokenColumn], static_cast<float>(row));
    EXPECT_EQ(bundle.textEmbedTable[row * 1024 + pt::textColumn], row == mark ? 0.0f : 1.0f);
    EXPECT_EQ(bundle.textEmbedTable[row * 1024 + pt::levelColumn], 0.0f);
    EXPECT_EQ(bundle.textEmbedTable[row * 1024 + pt::stepColumn], 0.0f);
  }
  ASSERT_TRUE(bundle.bosBeforeVoice);
  EXPECT_EQ((*bundle.bosBeforeVoice)[pt::textColumn], 0.0f);
  EXPECT_EQ((*bundle.bosBeforeVoice)[pt::levelColumn], 0.0f);
  const auto voice = sonavek::PocketTtsConstantsLoader::loadVoice("narrator", root);
  ASSERT_TRUE(voice.cacheSnapshot);
  ASSERT_EQ(voice.cacheSnapshot->layers.size(), 24u);
  const auto& cache = voice.cacheSnapshot->layers[23].cache;
  // Four key rows of 1024 come first and four value rows follow, so the first value row starts at
  // 4 × 1024.
  ASSERT_EQ(cache.size(), 4u * 2048u);
  // Key and value rows alike carry the voice's level.
  EXPECT_EQ(cache[pt::levelColumn], pt::voiceLevel("narrator"));
  EXPECT_EQ(cache[4 * 1024 + pt::levelColumn], pt::voiceLevel("narrator"));
  EXPECT_EQ(cache[pt::textColumn], 0.0f);
}

TEST(PocketTtsFixtureTest, MimiInitialStateFilesHoldEachInputsElements) {
  PocketFixtureFolder folder;
  ASSERT_EQ(pt::runCommand({"pocket-tts", folder.root.string()}), 0);
  const fs::path states = folder.root / "constants_bin" / "mimi_init_state";
  for (const auto& state : pt::mimiStates()) {
    // Each state is stored as a file named after it.
    const auto values = readFloatFile(states / (state.name + ".bin"));
    std::size_t count = 1;
    for (auto d : state.shape) count *= static_cast<std::size_t>(d);
    ASSERT_EQ(values.size(), count) << state.name;
    // attn0_offset starts at initialPhase; every other state starts at zero.
    EXPECT_EQ(values[0], state.name == "attn0_offset" ? pt::initialPhase : 0.0f) << state.name;
  }
  // With no --layers option, the voice cache has 6 layers.
  EXPECT_EQ(sonavek::PocketTtsConstantsLoader::loadVoice("narrator", folder.root).cacheSnapshot->layers.size(), 6u);
}

// The Mimi encoder voice cloning reads from the repository's root.
TEST(PocketTtsFixtureTest, EncoderCommandWritesTheMimiEncoderIntoTheRepositoryFolder) {
  PocketFixtureFolder folder;
  ASSERT_EQ(pt::runCommand({"pocket-tts-encoder", folder.root.string()}), 0);
  const auto encoder = platform::ml::Model::load(folder.root / "mimi_encoderv2.mlmodelc");
  // The written model's name must match the model the fixture builds in memory.
  EXPECT_EQ(encoder->name(), pt::mimiEncoderModel().name());
  // No folder, two folders, or an option in place of a folder: each is a usage error.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"pocket-tts-encoder"},
                                                {"pocket-tts-encoder", "a", "b"}, {"pocket-tts-encoder", "--x"}}) {
    EXPECT_EQ(pt::runCommand(args), 2) << args.size();
  }
}

TEST(PocketTtsFixtureTest, CommandRefusesBadArguments) {
  // A command this fixture does not own returns no status.
  EXPECT_EQ(pt::runCommand({"kokoro", "x"}), std::nullopt);
  // Missing folder, extra argument, a layer count of 7, --layers with no value, or an unknown
  // option.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"pocket-tts"}, {"pocket-tts", "a", "b"}, {"pocket-tts", "a", "--layers", "7"},
        {"pocket-tts", "a", "--layers"}, {"pocket-tts", "--other"}}) {
    EXPECT_EQ(pt::runCommand(args), 2) << args.size();
  }
}

}  // namespace
