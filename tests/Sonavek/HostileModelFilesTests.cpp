// Model sets whose small files (metadata, vocabularies, tokenizers, voice
// constants) are a FIFO, /dev/zero or a folder: every reader fails at once
// with the reason, none blocks or reads a device without end.

#include "Sonavek/ASR/Cohere/CoherePipeline.hpp"
#include "Sonavek/ASR/Paraformer/ModelSetFiles.hpp"
#include "Sonavek/Streaming/Nemotron/NemotronStreamingConfig.hpp"
#include "Sonavek/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "tests/support/HostileFiles.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace fs = std::filesystem;

namespace {

struct HostileModelReader {
  const char* what;
  fs::path file;  ///< relative to the set's folder: where the hostile thing goes
  std::function<std::string(const fs::path& folder)> read;
};

}  // namespace

TEST(HostileModelFiles, EveryReaderFailsAtOnceWithTheReason) {
  const fs::path root = platform::paths::temporaryDirectory() / ("hostile-model-files-" + platform::uuidString());
  const std::vector<HostileModelReader> readers{
      {"Nemotron metadata", "metadata.json",
       [](const fs::path& f) {
         (void)sonavek::NemotronStreamingConfig::fromFile(f / "metadata.json");
         return std::string("read");
       }},
      {"Nemotron multilingual metadata", "metadata.json",
       [](const fs::path& f) {
         (void)sonavek::NemotronMultilingualStreamingConfig::fromFile(f / "metadata.json");
         return std::string("read");
       }},
      {"Paraformer vocabulary", "vocab.json",
       [](const fs::path& f) {
         (void)sonavek::ModelSetFiles::loadVocabulary(f);
         return std::string("read");
       }},
      {"Cohere vocabulary", "vocab.json",
       [](const fs::path& f) {
         (void)sonavek::CoherePipeline::loadVocabulary(f);
         return std::string("read");
       }},
      {"PocketTTS constants", "constants_bin/bos_emb.bin",
       [](const fs::path& f) {
         (void)sonavek::PocketTtsConstantsLoader::load(f);
         return std::string("read");
       }},
  };
  for (const auto kind : testsupport::hostileKinds()) {
    for (const auto& reader : readers) {
      SCOPED_TRACE(std::string(reader.what) + " is " + testsupport::hostileName(kind));
      const fs::path folder = root / "set";
      fs::remove_all(folder);
      testsupport::placeHostile(kind, folder / reader.file);
      const auto result = testsupport::resultWithin(std::chrono::seconds(20), [&] { return reader.read(folder); });
      ASSERT_TRUE(result) << "hung or died";
      EXPECT_NE(result->find("threw: "), std::string::npos) << *result;
      EXPECT_NE(result->find("is not a regular file"), std::string::npos) << *result;
    }
  }

  // The multilingual tokenizer's check reads a tokenizer of the set: one that
  // is not a regular file is no corrupt tokenizer, and is not read.
  for (const auto kind : testsupport::hostileKinds()) {
    SCOPED_TRACE(testsupport::hostileName(kind));
    const fs::path folder = root / "multilingual";
    fs::remove_all(folder);
    fs::create_directories(folder);
    platform::files::writeAtomically(folder / "metadata.json", std::string("{}"));
    testsupport::placeHostile(kind, folder / "tokenizer.json");
    const auto result = testsupport::resultWithin(std::chrono::seconds(20), [&] {
      return std::string(sonavek::StreamingNemotronMultilingualAsrManager::tokenizerHasCorruptBlankEntry(
                             folder / "tokenizer.json", folder / "metadata.json")
                             ? "corrupt"
                             : "not corrupt");
    });
    ASSERT_TRUE(result) << "hung or died";
    EXPECT_EQ(*result, "not corrupt");
  }
  fs::remove_all(root);
}
