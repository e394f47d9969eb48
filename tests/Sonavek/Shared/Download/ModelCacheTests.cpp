/*
 * Exercises the model-cache helpers against real folders: which required model entries are
 * missing, how a compiled model folder's layout is checked, how folders are created when a plain
 * file is in the way, and how a corrupted cache folder is purged. SetUp gives each test its own
 * folder tree, and TearDown removes all of it. A LogCapture reads back what the helpers log under
 * "DownloadUtils", so tests can check warnings and info lines as well as the errors thrown.
 */
#include "Sonavek/Shared/Download/ModelCache.hpp"

#include "Platform/Core/Environment.hpp"
#include "Sonavek/Shared/Download/DownloadError.hpp"
#include "tests/Sonavek/Shared/Download/LogCapture.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace sonavek;
using sonavek::testkit::LogCapture;
namespace fs = std::filesystem;

namespace {

class ModelCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The uuid suffix gives each test a distinct base, so tests never share or inherit files.
    base = platform::paths::temporaryDirectory() / ("model-cache-" + platform::uuidString());
    // The root sits two levels below base, so tests can put files above or beside the cache root
    // and still have TearDown remove them.
    root = base / "Sonavek" / "Models";
    fs::create_directories(root);
  }
  // This removes base rather than root, so siblings of root made by the tests (elsewhere, Other,
  // Models2, the per-label folders) go too.
  void TearDown() override { fs::remove_all(base); }

  // Parent folders are created first, so any depth can be written in one call. The default text
  // gives a non-empty file, and "" gives an empty one. The temporary stream is closed at the end
  // of the statement.
  static void writeFile(const fs::path& p, const std::string& text = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  std::vector<std::string> warnings() const { return logs.warnings("DownloadUtils"); }
  std::vector<std::string> infos() const { return logs.infos("DownloadUtils"); }

  // This is a member, so it exists before SetUp and lasts through the whole test body. The
  // warnings() and infos() helpers read its "DownloadUtils" entries.
  LogCapture logs;
  fs::path base;
  fs::path root;
};

}  // namespace

// Presence is a bare existence check, and missing names come back in sorted order. The verify call
// throws for the first name in that order.
TEST_F(ModelCacheTest, MissingModelsAreSortedAndVerifyNamesTheSmallest) {
  const fs::path folder = root / "parakeet-tdt-0.6b-v2";
  fs::create_directories(folder / "Preprocessor.mlmodelc");
  writeFile(folder / "JointDecision.mlmodelc");  // a plain file named like a model folder counts as present
  writeFile(folder / "empty.json", "");          // so does an empty file

  // The set's required names, minus the two present here, leave exactly Decoder and Encoder, in
  // alphabetical order.
  EXPECT_EQ(ModelCache::missingModels(folder, ModelNames::ASR::requiredModels()),
            (std::vector<std::string>{"Decoder.mlmodelc", "Encoder.mlmodelc"}));
  try {
    ModelCache::verifyModelsPresent(folder, ModelNames::ASR::requiredModels());
    FAIL() << "expected modelNotFound";
  } catch (const DownloadError& e) {
    ASSERT_TRUE(e.is<DownloadError::ModelNotFound>());
    // The error names the entry as given in the required list ("Decoder.mlmodelc"), not as a full
    // path.
    EXPECT_EQ(e.as<DownloadError::ModelNotFound>()->path, "Decoder.mlmodelc");
  }

  // An empty required list means nothing is missing, and verification passes.
  EXPECT_TRUE(ModelCache::missingModels(folder, {}).empty());
  EXPECT_NO_THROW(ModelCache::verifyModelsPresent(folder, {}));
  EXPECT_NO_THROW(ModelCache::verifyModelsPresent(folder, {"empty.json", "Preprocessor.mlmodelc"}));
  // For a folder that does not exist, every name is missing, and the input {"b", "a"} comes back
  // sorted as {"a", "b"}.
  EXPECT_EQ(ModelCache::missingModels(root / "absent", {"b", "a"}), (std::vector<std::string>{"a", "b"}));
}

namespace {
// Each case builds something at the model path and states the expected outcome: no error, or an
// error code, text and path, plus whether a warning is logged.
struct LayoutCase {
  const char* label;
  std::function<void(const fs::path&)> make;
  std::optional<int> code;  ///< none: passes
  std::string description;
  std::string pathSuffix;  ///< of the error's path, relative to the model folder
  // This is true only when a warning naming the model is expected besides the thrown error.
  bool logsError;
};
}  // namespace

TEST_F(ModelCacheTest, CompiledLayoutValidation) {
  // The cases go from nothing at the path to a valid layout. Only an existing folder without the
  // marker logs a warning, and its error path ends at the marker file. A folder named
  // coremldata.bin passes, so the marker only has to exist.
  const LayoutCase cases[] = {
      {"nothing there", [](const fs::path&) {}, 4, "Model file not found: Encoder.mlmodelc", "", false},
      {"plain file", [](const fs::path& p) { writeFile(p); }, 259, "Model path is not a directory: Encoder.mlmodelc",
       "", false},
      {"empty folder", [](const fs::path& p) { fs::create_directories(p); }, 259,
       "Missing coremldata.bin in model: Encoder.mlmodelc", "/coremldata.bin", true},
      {"marker is a folder", [](const fs::path& p) { fs::create_directories(p / "coremldata.bin"); }, std::nullopt,
       "", "", false},
      {"only the marker", [](const fs::path& p) { writeFile(p / "coremldata.bin", ""); }, std::nullopt, "", "", false},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh capture per case keeps the empty-log checks from seeing entries left by earlier
    // cases.
    LogCapture local;
    // Each case has its own folder named by its label, so one case's files never reach another.
    const fs::path model = base / c.label / "Encoder.mlmodelc";
    fs::create_directories(model.parent_path());
    c.make(model);
    if (!c.code) {
      EXPECT_NO_THROW(ModelCache::validateCompiledModelLayout(model, "Encoder.mlmodelc"));
      EXPECT_TRUE(local.entries().empty());
      continue;
    }
    try {
      ModelCache::validateCompiledModelLayout(model, "Encoder.mlmodelc");
      FAIL() << "expected a file error";
    } catch (const platform::SystemError& e) {
      EXPECT_EQ(e.domain(), platform::domain::file);
      EXPECT_EQ(e.code(), *c.code);
      EXPECT_EQ(e.localizedDescription(), c.description);
      EXPECT_EQ(e.message(), c.description);
      // For "empty folder" this is the model path with "/coremldata.bin" added. The other failing
      // cases report the model path itself.
      EXPECT_EQ(e.path(), model.string() + c.pathSuffix);
    }
    if (c.logsError) {
      EXPECT_EQ(local.warnings("DownloadUtils"), std::vector<std::string>{"Missing coremldata.bin in Encoder.mlmodelc"});
    } else {
      EXPECT_TRUE(local.entries().empty());
    }
  }
}

TEST_F(ModelCacheTest, RobustCreationOnAnExistingFolderDoesNothing) {
  fs::create_directories(root / "m");
  // The second argument is the cache root, which limits where a blocking file may be deleted.
  ModelCache::createDirectoryRobustly(root / "m", root);
  EXPECT_TRUE(fs::is_directory(root / "m"));
  // Nothing is logged when the folder already exists.
  EXPECT_TRUE(logs.entries().empty());
}

TEST_F(ModelCacheTest, RobustCreationMakesMissingFolders) {
  ModelCache::createDirectoryRobustly(root / "ls-eend" / "ami" / "100ms", root);
  EXPECT_TRUE(fs::is_directory(root / "ls-eend" / "ami" / "100ms"));
  EXPECT_TRUE(logs.entries().empty());
}

// The stale "voices" file is inside the root, so it is removed and replaced by the folder chain.
// One warning names it.
TEST_F(ModelCacheTest, RobustCreationReplacesABlockingFileInsideTheCache) {
  writeFile(root / "kokoro" / "voices", "stale");
  ModelCache::createDirectoryRobustly(root / "kokoro" / "voices" / "zh" / "x", root);
  EXPECT_TRUE(fs::is_directory(root / "kokoro" / "voices" / "zh" / "x"));
  EXPECT_EQ(warnings(),
            std::vector<std::string>{"Removing file blocking directory creation: " + (root / "kokoro" / "voices").string()});
}

// In each case the blocking file is the root itself, sits above the root, or is reached through a
// link that leads out of the cache. Each must end in a file-domain error, and the file must
// survive unchanged.
TEST_F(ModelCacheTest, RobustCreationNeverDeletesOutsideTheCacheRoot) {
  struct Case {
    const char* label;
    fs::path blocker;
    fs::path target;
    fs::path cacheRoot;
  };
  const fs::path outside = base / "elsewhere";
  fs::create_directories(outside);
  // root/link points to base/elsewhere, so root/link/blocker starts with the root in text but
  // resolves outside the cache.
  fs::create_directory_symlink(outside, root / "link");
  const Case cases[] = {
      {"the root itself is a file", base / "Sonavek" / "Models2", base / "Sonavek" / "Models2" / "m",
       base / "Sonavek" / "Models2"},
      {"a file above the root", base / "Other", base / "Other" / "Models" / "m", base / "Other" / "Models"},
      {"through a link that leaves the cache", outside / "blocker", root / "link" / "blocker" / "m", root},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile(c.blocker, "keep me");
    try {
      ModelCache::createDirectoryRobustly(c.target, c.cacheRoot);
      FAIL() << "expected a file error";
    } catch (const platform::SystemError& e) {
      EXPECT_EQ(e.domain(), platform::domain::file);
    }
    // The file must still be a regular file with its first line intact, which shows it was neither
    // removed nor rewritten.
    EXPECT_TRUE(fs::is_regular_file(c.blocker));
    std::ifstream in(c.blocker);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
  }
  // No case got as far as logging a removal.
  EXPECT_TRUE(warnings().empty());
}

TEST_F(ModelCacheTest, PurgeDeletesTheFolderAndLogsOneLine) {
  const fs::path folder = root / "sortformer";
  // The nested content shows that purging removes the whole tree, not just an empty folder.
  writeFile(folder / "v3" / "fp16" / "Sortformer_v2.1.mlmodelc" / "coremldata.bin");
  ModelCache::purgeCorruptedCache(folder);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(infos(), std::vector<std::string>{"Successfully deleted corrupted cache at " + folder.string()});
  // The success line is the only entry logged.
  EXPECT_EQ(logs.entries().size(), 1u);
}

TEST_F(ModelCacheTest, PurgeOfAMissingFolderIsSilent) {
  // Purging a folder that does not exist neither throws nor logs.
  ModelCache::purgeCorruptedCache(root / "absent");
  EXPECT_TRUE(logs.entries().empty());
}
