/*
 * Each Repo case maps to one row of a constexpr string table, indexed by the case's integer value,
 * and every public string is built from that row. name joins the repository and any suffix;
 * rawValue and remotePath put the organisation in front; subPath and folderName read the row's
 * sub-path and folder rule. Compile-time checks keep the table at 32 rows in declaration order, so
 * a lookup is a plain index with no search. repoFromRawValue goes the other way by a linear scan
 * over allRepos. The precision helpers map the two encoder builds to their raw strings and
 * compiled encoder file names.
 */
#include "Sonavek/Shared/Catalogue/Repo.hpp"

#include <cstddef>

namespace sonavek {

namespace {

/// How a case's cache folder is formed.
enum class Folder {
  // folderName removes every "-coreml" from name(), so a row whose name is "abc-coreml" caches
  // under "abc".
  derived,   ///< the repository name without "-coreml"
  // The "/" between the repository and the suffix stays in the folder name, e.g. "abc-coreml/x".
  asName,    ///< `name`: the repository name and, if any, "/" + the suffix
  // Returned exactly as written, and it may itself contain "/".
  explicit_  ///< the folder written in the row
};

// Every view points at a string literal, so the table can be constexpr and its strings live as
// long as the program.
struct RepoRow {
  // Must equal the row's own index in `rows`; rowsInDeclarationOrder checks this at compile time.
  Repo repo;
  std::string_view repository;  ///< the hub repository, without organisation
  std::string_view idSuffix;    ///< empty when the identifier is the bare repository
  std::string_view subPath;     ///< empty when the files lie at the repository root
  // Chooses the branch in folderName; `folderName` below is read only when this is `explicit_`.
  Folder folder;
  std::string_view folderName;  ///< only for `Folder::explicit_`
};

using enum Folder;

// clang-format off
constexpr RepoRow rows[] = {
  // case                          repository                                     id suffix               sub-path                  cache folder
  {Repo::vad,                    "silero-vad-coreml",                          "",                     "",                       derived, ""},
  {Repo::parakeetV3,             "parakeet-tdt-0.6b-v3-coreml",                "",                     "",                       derived, ""},
  {Repo::parakeetV2,             "parakeet-tdt-0.6b-v2-coreml",                "",                     "",                       derived, ""},
  {Repo::parakeetCtc110m,        "parakeet-ctc-110m-coreml",                   "",                     "",                       asName,  ""},
  {Repo::parakeetCtc06b,         "parakeet-ctc-0.6b-coreml",                   "",                     "",                       asName,  ""},
  {Repo::senseVoiceSmall,        "sensevoice-small-coreml",                    "",                     "",                       derived, ""},
  {Repo::paraformerLargeZh,      "paraformer-large-zh-coreml",                 "",                     "",                       derived, ""},
  {Repo::parakeetJa,             "parakeet-tdt-0.6b-ja-coreml",                "",                     "",                       explicit_, "parakeet-ja"},
  {Repo::parakeetEou160,         "parakeet-eou-streaming-120m-coreml",         "160ms",                "160ms",                  explicit_, "parakeet-eou-streaming/160ms"},
  {Repo::parakeetEou320,         "parakeet-eou-streaming-120m-coreml",         "320ms",                "320ms",                  explicit_, "parakeet-eou-streaming/320ms"},
  {Repo::parakeetEou1280,        "parakeet-eou-streaming-120m-coreml",         "1280ms",               "1280ms",                 explicit_, "parakeet-eou-streaming/1280ms"},
  {Repo::nemotronStreaming2240,  "nemotron-streaming-en-0.6b-coreml",          "2240ms",               "nemotron_coreml_2240ms", explicit_, "nemotron-streaming/2240ms"},
  {Repo::nemotronStreaming1120,  "nemotron-streaming-en-0.6b-coreml",          "1120ms",               "nemotron_coreml_1120ms", explicit_, "nemotron-streaming/1120ms"},
  {Repo::nemotronStreaming560,   "nemotron-streaming-en-0.6b-coreml",          "560ms",                "nemotron_coreml_560ms",  explicit_, "nemotron-streaming/560ms"},
  {Repo::parakeetUnified,        "parakeet-unified-en-0.6b-coreml",            "",                     "",                       derived, ""},
  {Repo::nemotronMultilingual,   "nemotron-streaming-multilingual-0.6b-coreml","",                     "",                       explicit_, "nemotron-multilingual"},
  {Repo::diarizer,               "speaker-diarization-coreml",                 "",                     "",                       derived, ""},
  {Repo::kokoro,                 "kokoro-82m-coreml",                          "",                     "",                       explicit_, "kokoro"},
  {Repo::kokoroAne,              "kokoro-82m-coreml",                          "ANE",                  "ANE",                    asName,  ""},
  {Repo::kokoroAneZh,            "kokoro-82m-coreml",                          "ANE-zh",               "ANE-zh",                 asName,  ""},
  {Repo::kokoroAneJa,            "kokoro-82m-coreml",                          "ANE-ja",               "ANE-ja",                 asName,  ""},
  {Repo::sortformer,             "streaming-sortformer-coreml",                "",                     "",                       explicit_, "sortformer"},
  {Repo::lseendAmi,              "ls-eend-coreml",                             "optimized/ami",        "optimized/ami",          explicit_, "ls-eend/ami"},
  {Repo::lseendCallHome,         "ls-eend-coreml",                             "optimized/ch",         "optimized/ch",           explicit_, "ls-eend/ch"},
  {Repo::lseendDihard2,          "ls-eend-coreml",                             "optimized/dih2",       "optimized/dih2",         explicit_, "ls-eend/dih2"},
  {Repo::lseendDihard3,          "ls-eend-coreml",                             "optimized/dih3",       "optimized/dih3",         explicit_, "ls-eend/dih3"},
  {Repo::pocketTts,              "pocket-tts-coreml",                          "",                     "",                       derived, ""},
  {Repo::multilingualG2p,        "multilingual-g2p-coreml",                    "",                     "",                       derived, ""},
  {Repo::parakeetTdtCtc110m,     "parakeet-tdt-ctc-110m-coreml",               "",                     "",                       explicit_, "parakeet-tdt-ctc-110m"},
  {Repo::cohereTranscribeCoreml, "cohere-transcribe-coreml",                   "q8",                   "q8",                     explicit_, "cohere-transcribe/q8"},
  {Repo::styletts2,              "styletts2-coreml",                           "iteration_3/compiled", "iteration_3/compiled",   explicit_, "styletts2"},
  {Repo::supertonic3,            "supertonic-3-coreml",                        "",                     "",                       explicit_, "supertonic-3"},
};
// clang-format on

static_assert(std::size(rows) == 32);

// Without this check, a reordered enum or table would make row() silently return another case's
// strings. The size assert above keeps the row count equal to the 32 of allRepos().
constexpr bool rowsInDeclarationOrder() {
  for (size_t i = 0; i < std::size(rows); ++i) {
    if (static_cast<size_t>(rows[i].repo) != i) return false;
  }
  return true;
}
static_assert(rowsInDeclarationOrder(), "the table lists the cases in declaration order");

// Indexes directly by the enum's integer value; the repo must be one of the declared cases.
const RepoRow& row(Repo repo) { return rows[static_cast<size_t>(repo)]; }

// Builds repoOrganisation + "/" + rest; for a rest of "abc-coreml/x" it gives
// "<organisation>/abc-coreml/x".
std::string withOrganisation(std::string_view rest) {
  std::string out(repoOrganisation);
  out += '/';
  out += rest;
  return out;
}

}  // namespace

// Built once on first call from the table's repo column, so its order is the declaration order.
// Function-local static initialisation is thread-safe in C++.
const std::array<Repo, 32>& allRepos() {
  static const std::array<Repo, 32> all = [] {
    std::array<Repo, 32> out{};
    for (size_t i = 0; i < out.size(); ++i) out[i] = rows[i].repo;
    return out;
  }();
  return all;
}

// With suffix "160ms", repository "abc-coreml" gives "abc-coreml/160ms"; with an empty suffix the
// result is just "abc-coreml".
std::string name(Repo repo) {
  const RepoRow& r = row(repo);
  std::string out(r.repository);
  if (!r.idSuffix.empty()) {
    out += '/';
    out += r.idSuffix;
  }
  return out;
}

std::string rawValue(Repo repo) { return withOrganisation(name(repo)); }

// Builds each case's rawValue and compares bytes exactly, with no trimming or case folding. That
// is at most 32 string builds; no match gives nullopt.
std::optional<Repo> repoFromRawValue(std::string_view raw) {
  for (Repo repo : allRepos()) {
    if (rawValue(repo) == raw) return repo;
  }
  return std::nullopt;
}

// Leaves out the suffix, so cases that share a repository share one remote path and differ only by
// subPath.
std::string remotePath(Repo repo) { return withOrganisation(row(repo).repository); }

// Reads the row's own sub-path column, not idSuffix, because the two can differ within a row. An
// empty column means the files are at the root, returned as nullopt.
std::optional<std::string> subPath(Repo repo) {
  const RepoRow& r = row(repo);
  if (r.subPath.empty()) return std::nullopt;
  return std::string(r.subPath);
}

std::string folderName(Repo repo) {
  const RepoRow& r = row(repo);
  switch (r.folder) {
    case explicit_:
      return std::string(r.folderName);
    case asName:
      return name(repo);
    case derived:
      break;
  }
  // The derived rule: every occurrence of the marker is erased, not only a trailing one.
  static constexpr std::string_view marker = "-coreml";
  std::string out = name(repo);
  // The search restarts at `at` because erase moves the later text left onto that position, so
  // back-to-back markers are still found.
  for (size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at)) {
    out.erase(at, marker.size());
  }
  return out;
}

// Order is int8 then int4, and the raw-value lookup below scans in this order.
const std::array<ParakeetEncoderPrecision, 2>& allParakeetEncoderPrecisions() {
  static constexpr std::array<ParakeetEncoderPrecision, 2> all{ParakeetEncoderPrecision::int8,
                                                               ParakeetEncoderPrecision::int4};
  return all;
}

std::string_view rawValue(ParakeetEncoderPrecision precision) {
  // Any value other than int4 maps to "int8".
  return precision == ParakeetEncoderPrecision::int4 ? "int4" : "int8";
}

// Compares exactly, so "INT8" or " int8" gives nullopt.
std::optional<ParakeetEncoderPrecision> parakeetEncoderPrecisionFromRawValue(std::string_view raw) {
  for (ParakeetEncoderPrecision p : allParakeetEncoderPrecisions()) {
    if (rawValue(p) == raw) return p;
  }
  return std::nullopt;
}

std::string_view encoderFileName(ParakeetEncoderPrecision precision) {
  // int4 loads "EncoderInt4.mlmodelc"; every other value loads "Encoder.mlmodelc".
  return precision == ParakeetEncoderPrecision::int4 ? "EncoderInt4.mlmodelc" : "Encoder.mlmodelc";
}

}  // namespace sonavek
