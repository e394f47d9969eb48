/*
 * Checks the text DownloadError gives for each case: message(), which what() must match, and
 * description(), a diagnostic form naming the case and its arguments. Further tests cover payload
 * access through is and as. They also cover the default values of DownloadConfig, DownloadProgress
 * and DownloadPhase, and how phases compare.
 */
#include "Sonavek/Shared/Download/DownloadConfig.hpp"
#include "Sonavek/Shared/Download/DownloadError.hpp"
#include "Sonavek/Shared/Download/DownloadProgress.hpp"
#include "Sonavek/Shared/Download/HTTPStatusError.hpp"

#include <gtest/gtest.h>

using namespace sonavek;

namespace {
// One table row: a trace label, the error, and its expected message and description.
struct MessageCase {
  const char* label;
  DownloadError error;
  std::string message;
  std::string description;
};
}  // namespace

TEST(DownloadErrorTests, MessagesAndDiagnosticForms) {
  // In the html row the empty path leaves two blanks before the parenthesis. An empty missing list
  // ends the message in a colon and a blank and shows as [] in the description. downloadFailed
  // embeds the wrapped HTTP error's own text in both forms.
  const MessageCase cases[] = {
      {"rate limited", DownloadError::rateLimited(503, "Rate limited while listing files (HTTP 503)"),
       "Hugging Face rate limit encountered: Rate limited while listing files (HTTP 503)",
       R"x(rateLimited(503, "Rate limited while listing files (HTTP 503)"))x"},
      {"download failed", DownloadError::downloadFailed("a/Encoder.mlmodelc/weight.bin", HTTPStatusError(404)),
       "Failed to download a/Encoder.mlmodelc/weight.bin: The operation couldn’t be completed. (HTTP error 404.)",
       R"x(downloadFailed("a/Encoder.mlmodelc/weight.bin", HTTPError(404, "The operation couldn’t be completed. (HTTP error 404.)")))x"},
      {"model not found", DownloadError::modelNotFound("Decoder.mlmodelc"), "Model file not found: Decoder.mlmodelc",
       R"x(modelNotFound("Decoder.mlmodelc"))x"},
      {"html at the root", DownloadError::htmlErrorResponse("", "<!DOCTYPE html>"),
       "HuggingFace returned HTML instead of JSON for  (rate limit or server issue): <!DOCTYPE html>",
       R"x(htmlErrorResponse("", "<!DOCTYPE html>"))x"},
      {"invalid artifact", DownloadError::invalidArtifact("vocab.json", "empty file"),
       "Downloaded artifact for vocab.json is invalid (empty file); refusing to cache it.",
       R"x(invalidArtifact("vocab.json", "empty file"))x"},
      {"network disabled", DownloadError::networkDisabled("download(x.bin)"),
       "Sonavek offline mode: download(x.bin) blocked", R"x(networkDisabled("download(x.bin)"))x"},
      {"model missing, none", DownloadError::modelMissing("Quellmark/r", {}),
       "Sonavek offline mode: required models missing for Quellmark/r: ", R"x(modelMissing("Quellmark/r", []))x"},
      {"model missing, two", DownloadError::modelMissing("Quellmark/r", {"A.mlmodelc", "B.json"}),
       "Sonavek offline mode: required models missing for Quellmark/r: A.mlmodelc, B.json",
       R"x(modelMissing("Quellmark/r", ["A.mlmodelc", "B.json"]))x"},
      {"invalid response", DownloadError::invalidResponse(), "Received an invalid response from Hugging Face.",
       "invalidResponse"},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.error.message(), c.message);
    // what() must expose the same text as message().
    EXPECT_STREQ(c.error.what(), c.message.c_str());
    EXPECT_EQ(c.error.description(), c.description);
  }
}

// The status is not in the message, so 429 and 503 read the same; only the description shows it.
TEST(DownloadErrorTests, RateLimitedMessageDoesNotCarryTheStatus) {
  EXPECT_EQ(DownloadError::rateLimited(429, "slow down").message(),
            DownloadError::rateLimited(503, "slow down").message());
}

// downloadFailed keeps the HTTP error as an exception pointer; rethrowing it must yield a
// platform::SystemError in the http domain with the status as its code.
TEST(DownloadErrorTests, CasesKeepTheirPayload) {
  const DownloadError e = DownloadError::downloadFailed("p", HTTPStatusError(502));
  EXPECT_EQ(e.caseName(), "downloadFailed");
  ASSERT_TRUE(e.is<DownloadError::DownloadFailed>());
  const auto* d = e.as<DownloadError::DownloadFailed>();
  try {
    std::rethrow_exception(d->underlying);
  } catch (const platform::SystemError& u) {
    EXPECT_EQ(u.domain(), platform::domain::http);
    EXPECT_EQ(u.code(), 502);
  }
  // as<> for a case the error does not hold returns nullptr rather than throwing.
  EXPECT_EQ(e.as<DownloadError::ModelNotFound>(), nullptr);
}

TEST(DownloadErrorTests, ConfigAndProgress) {
  // The default timeout is 1800, and the constructor argument replaces it.
  EXPECT_EQ(DownloadConfig::defaultConfig().timeout, 1800);
  EXPECT_EQ(DownloadConfig(5).timeout, 5);
  DownloadProgress progress{0.5, DownloadPhase::downloading(2, 7)};
  ASSERT_NE(progress.phase.as<DownloadPhase::Downloading>(), nullptr);
  EXPECT_EQ(progress.phase.as<DownloadPhase::Downloading>()->completedFiles, 2);
  EXPECT_EQ(progress.phase.as<DownloadPhase::Downloading>()->totalFiles, 7);
  // Phases compare by payload too, so a different completed count makes them unequal.
  EXPECT_NE(progress.phase, DownloadPhase::downloading(3, 7));
  EXPECT_EQ(DownloadPhase::compiling("Encoder").as<DownloadPhase::Compiling>()->modelName, "Encoder");
  // A default-constructed progress starts in the listing phase.
  EXPECT_EQ(DownloadProgress{}.phase, DownloadPhase::listing());
}
