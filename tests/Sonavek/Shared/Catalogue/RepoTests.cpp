/*
 * Pins the model repository catalogue: the order of allRepos(), and for each Repo case its name,
 * raw identifier, cache folder and optional sub-path, checked row by row against the table below.
 * Further tests check three things. remotePath() must cut a raw identifier down to organisation
 * and repository. Cases that share a repository must still get distinct folders.
 * repoFromRawValue() must accept only exact whole identifiers. A last test covers the raw values
 * and file names of the encoder precision enum.
 */
#include "Sonavek/Shared/Catalogue/Repo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

using namespace sonavek;

namespace {

// One expected row: the case, its name (the raw identifier without the organisation prefix), its
// sub-path inside the repository when it has one, and its cache folder name, which need not follow
// from the name.
struct RepoCase {
  Repo repo;
  const char* name;
  std::optional<const char*> subPath;
  const char* folderName;
};

// The catalogue in declaration order: identifier, sub-path and cache folder.
const RepoCase catalogue[] = {
    {Repo::vad, "silero-vad-coreml", {}, "silero-vad"},
    {Repo::parakeetV3, "parakeet-tdt-0.6b-v3-coreml", {}, "parakeet-tdt-0.6b-v3"},
    {Repo::parakeetV2, "parakeet-tdt-0.6b-v2-coreml", {}, "parakeet-tdt-0.6b-v2"},
    {Repo::parakeetCtc110m, "parakeet-ctc-110m-coreml", {}, "parakeet-ctc-110m-coreml"},
    {Repo::parakeetCtc06b, "parakeet-ctc-0.6b-coreml", {}, "parakeet-ctc-0.6b-coreml"},
    {Repo::senseVoiceSmall, "sensevoice-small-coreml", {}, "sensevoice-small"},
    {Repo::paraformerLargeZh, "paraformer-large-zh-coreml", {}, "paraformer-large-zh"},
    {Repo::parakeetJa, "parakeet-tdt-0.6b-ja-coreml", {}, "parakeet-ja"},
    {Repo::parakeetEou160, "parakeet-eou-streaming-120m-coreml/160ms", "160ms", "parakeet-eou-streaming/160ms"},
    {Repo::parakeetEou320, "parakeet-eou-streaming-120m-coreml/320ms", "320ms", "parakeet-eou-streaming/320ms"},
    {Repo::parakeetEou1280, "parakeet-eou-streaming-120m-coreml/1280ms", "1280ms", "parakeet-eou-streaming/1280ms"},
    {Repo::nemotronStreaming2240, "nemotron-streaming-en-0.6b-coreml/2240ms", "nemotron_coreml_2240ms",
     "nemotron-streaming/2240ms"},
    {Repo::nemotronStreaming1120, "nemotron-streaming-en-0.6b-coreml/1120ms", "nemotron_coreml_1120ms",
     "nemotron-streaming/1120ms"},
    {Repo::nemotronStreaming560, "nemotron-streaming-en-0.6b-coreml/560ms", "nemotron_coreml_560ms",
     "nemotron-streaming/560ms"},
    {Repo::parakeetUnified, "parakeet-unified-en-0.6b-coreml", {}, "parakeet-unified-en-0.6b"},
    {Repo::nemotronMultilingual, "nemotron-streaming-multilingual-0.6b-coreml", {}, "nemotron-multilingual"},
    {Repo::diarizer, "speaker-diarization-coreml", {}, "speaker-diarization"},
    {Repo::kokoro, "kokoro-82m-coreml", {}, "kokoro"},
    {Repo::kokoroAne, "kokoro-82m-coreml/ANE", "ANE", "kokoro-82m-coreml/ANE"},
    {Repo::kokoroAneZh, "kokoro-82m-coreml/ANE-zh", "ANE-zh", "kokoro-82m-coreml/ANE-zh"},
    {Repo::kokoroAneJa, "kokoro-82m-coreml/ANE-ja", "ANE-ja", "kokoro-82m-coreml/ANE-ja"},
    {Repo::sortformer, "streaming-sortformer-coreml", {}, "sortformer"},
    {Repo::lseendAmi, "ls-eend-coreml/optimized/ami", "optimized/ami", "ls-eend/ami"},
    {Repo::lseendCallHome, "ls-eend-coreml/optimized/ch", "optimized/ch", "ls-eend/ch"},
    {Repo::lseendDihard2, "ls-eend-coreml/optimized/dih2", "optimized/dih2", "ls-eend/dih2"},
    {Repo::lseendDihard3, "ls-eend-coreml/optimized/dih3", "optimized/dih3", "ls-eend/dih3"},
    {Repo::pocketTts, "pocket-tts-coreml", {}, "pocket-tts"},
    {Repo::multilingualG2p, "multilingual-g2p-coreml", {}, "multilingual-g2p"},
    {Repo::parakeetTdtCtc110m, "parakeet-tdt-ctc-110m-coreml", {}, "parakeet-tdt-ctc-110m"},
    {Repo::cohereTranscribeCoreml, "cohere-transcribe-coreml/q8", "q8", "cohere-transcribe/q8"},
    {Repo::styletts2, "styletts2-coreml/iteration_3/compiled", "iteration_3/compiled", "styletts2"},
    {Repo::supertonic3, "supertonic-3-coreml", {}, "supertonic-3"},
};

}  // namespace

// Walks allRepos() and the table in step, so any reordering, insertion or removal of a case fails
// here. For example, the Repo::parakeetEou160 row expects the prefix plus
// parakeet-eou-streaming-120m-coreml/160ms, sub-path 160ms and folder
// parakeet-eou-streaming/160ms.
TEST(RepoTests, CatalogueHasEveryCaseInOrderWithItsNamesAndFolders) {
  const auto& all = allRepos();
  // ASSERT rather than EXPECT: with unequal lengths the loop below would index the table past its
  // end.
  ASSERT_EQ(all.size(), std::size(catalogue));
  EXPECT_EQ(all.front(), Repo::vad);
  EXPECT_EQ(all.back(), Repo::supertonic3);
  for (size_t i = 0; i < all.size(); ++i) {
    const RepoCase& c = catalogue[i];
    // Names the failing row in every assertion message from this iteration.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(all[i], c.repo);
    EXPECT_EQ(name(c.repo), c.name);
    // Every raw identifier is the fixed organisation prefix, a slash, then the name.
    EXPECT_EQ(rawValue(c.repo), std::string("Quellmark/") + c.name);
    EXPECT_EQ(folderName(c.repo), c.folderName);
    // The table holds a const char*, so it is wrapped in std::optional<std::string> to compare
    // with subPath(); an absent entry must give std::nullopt, not an empty string.
    if (c.subPath) {
      EXPECT_EQ(subPath(c.repo), std::optional<std::string>(*c.subPath));
    } else {
      EXPECT_EQ(subPath(c.repo), std::nullopt);
    }
  }
}

// remotePath() must be the leading organisation/repository part of the raw identifier. For
// Repo::kokoroAne the raw identifier ends in kokoro-82m-coreml/ANE and the remote path stops
// before /ANE, which is why it equals that of Repo::kokoro.
TEST(RepoTests, RemotePathIsTheBareRepositoryOfTheIdentifier) {
  for (Repo repo : allRepos()) {
    SCOPED_TRACE(rawValue(repo));
    const std::string raw = rawValue(repo);
    const std::string remote = remotePath(repo);
    // Organisation and repository name: exactly one slash.
    EXPECT_EQ(std::count(remote.begin(), remote.end(), '/'), 1);
    // rfind from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(raw.rfind(remote, 0), 0u);
    // Whatever follows the remote path must begin with a slash, so the remote path cannot end
    // midway through a path segment.
    if (raw.size() > remote.size()) {
      EXPECT_EQ(raw[remote.size()], '/');
    }
  }
  // A case without a sub-path has nothing to cut: remote path and raw identifier are the same.
  EXPECT_EQ(remotePath(Repo::parakeetV2), rawValue(Repo::parakeetV2));
  EXPECT_EQ(remotePath(Repo::kokoroAne), remotePath(Repo::kokoro));
  EXPECT_EQ(remotePath(Repo::kokoroAneZh), remotePath(Repo::kokoro));
  EXPECT_EQ(remotePath(Repo::kokoroAneJa), remotePath(Repo::kokoro));
}

// Four groups share a repository: the three parakeetEou cases, the three nemotronStreaming cases,
// kokoro with its three kokoroAne variants, and the four lseend cases. That removes 2 + 2 + 3 + 3
// = 10 from 32 cases, leaving 22 repositories. Raw identifiers and folders stay one per case, so
// no two cases share a cache folder.
TEST(RepoTests, ThirtyTwoCasesUseTwentyTwoRepositoriesAndDistinctFolders) {
  std::set<std::string> remotes, raws, folders;
  for (Repo repo : allRepos()) {
    remotes.insert(remotePath(repo));
    raws.insert(rawValue(repo));
    folders.insert(folderName(repo));
  }
  EXPECT_EQ(remotes.size(), 22u);
  EXPECT_EQ(raws.size(), 32u);
  EXPECT_EQ(folders.size(), 32u);
}

// parakeetV2's folder is its name without the trailing -coreml, while parakeetCtc110m's folder
// keeps it; the sub-path of nemotronStreaming560 is not the last segment of its name.
TEST(RepoTests, DerivedFoldersDropCoremlWhileNamedFoldersKeepIt) {
  EXPECT_EQ(folderName(Repo::parakeetV2), "parakeet-tdt-0.6b-v2");
  EXPECT_NE(folderName(Repo::parakeetCtc110m).find("-coreml"), std::string::npos);
  EXPECT_EQ(subPath(Repo::nemotronStreaming560), std::optional<std::string>("nemotron_coreml_560ms"));
  EXPECT_TRUE(name(Repo::nemotronStreaming560).ends_with("/560ms"));
  EXPECT_EQ(subPath(Repo::kokoro), std::nullopt);
}

TEST(RepoTests, FromRawValueMatchesWholeIdentifiersExactly) {
  // Every raw identifier must map back to its own case.
  for (Repo repo : allRepos()) EXPECT_EQ(repoFromRawValue(rawValue(repo)), repo);

  const std::string eou320 = rawValue(Repo::parakeetEou320);
  std::string upper = eou320;
  // Casting to unsigned char first keeps std::toupper defined for every byte value.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Matching is case-sensitive, an empty string matches nothing, and the parakeetEou320 identifier
  // without /320ms names only the shared repository, which is no case.
  EXPECT_EQ(repoFromRawValue(upper), std::nullopt);
  EXPECT_EQ(repoFromRawValue(""), std::nullopt);
  EXPECT_EQ(repoFromRawValue(eou320.substr(0, eou320.size() - std::string("/320ms").size())), std::nullopt);

  // The bare Kokoro repository is a case of its own; the other shared ones are not.
  EXPECT_EQ(repoFromRawValue(remotePath(Repo::kokoroAne)), Repo::kokoro);
  // The parakeetEou, nemotronStreaming and lseend repositories hold only sub-path cases, so each
  // bare lookup gives std::nullopt.
  EXPECT_EQ(repoFromRawValue(remotePath(Repo::parakeetEou160)), std::nullopt);
  EXPECT_EQ(repoFromRawValue(remotePath(Repo::nemotronStreaming2240)), std::nullopt);
  EXPECT_EQ(repoFromRawValue(remotePath(Repo::lseendAmi)), std::nullopt);
}

// Checks the order of allParakeetEncoderPrecisions() and the lowercase raw values, which parse
// back exactly and case-sensitively. Also checks the compiled encoder folder that each precision
// selects.
TEST(RepoTests, ParakeetEncoderPrecision) {
  EXPECT_EQ(allParakeetEncoderPrecisions(),
            (std::array{ParakeetEncoderPrecision::int8, ParakeetEncoderPrecision::int4}));
  EXPECT_EQ(rawValue(ParakeetEncoderPrecision::int8), "int8");
  EXPECT_EQ(rawValue(ParakeetEncoderPrecision::int4), "int4");
  EXPECT_EQ(parakeetEncoderPrecisionFromRawValue("int4"), ParakeetEncoderPrecision::int4);
  EXPECT_EQ(parakeetEncoderPrecisionFromRawValue("int8"), ParakeetEncoderPrecision::int8);
  EXPECT_EQ(parakeetEncoderPrecisionFromRawValue("INT8"), std::nullopt);
  EXPECT_EQ(encoderFileName(ParakeetEncoderPrecision::int8), "Encoder.mlmodelc");
  EXPECT_EQ(encoderFileName(ParakeetEncoderPrecision::int4), "EncoderInt4.mlmodelc");
}
