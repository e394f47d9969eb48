#pragma once

#include "Platform/Core/Clock.hpp"
#include "Platform/Net/HttpClient.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/Shared/Download/HFClient.hpp"
#include "Sonavek/Shared/Download/HubSession.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace sonavek {

/// Puts one file of a hub repository at its place in the model cache, and
/// fetches small files into memory.
///
/// A download never writes the final file in place: the body streams into
/// "<file>.partial", the server's validator (strong ETag, else Last-Modified)
/// is kept in "<file>.partial.etag", and a later attempt (in this run or the
/// next) resumes with "Range" and "If-Range". Every finished file is checked
/// (no HTML, not empty, the listed size) before it is moved to its name.
struct FileDownloader {
  enum class Outcome {
    alreadyPresent,  ///< the destination existed; nothing was done
    createdEmpty,    ///< the listing gave size 0; an empty file was created
    downloaded,      ///< downloaded and moved into place
  };

  /// Bytes in the partial file so far and the expected total (−1: unknown).
  using BytesCallback = std::function<void(int64_t bytes, int64_t expectedTotal)>;
  using ResponseCallback = std::function<void(const platform::net::HttpResponseHead&)>;

  /// Attempts and first back-off for model files.
  static constexpr int modelFileAttempts = 4;
  static constexpr double modelFileMinBackoff = 1.0;

  /// Makes sure `destination` holds `file` of repository `repo`
  /// ("Quellmark/<name>"). With `recoveringBlockedPathsIn` (a cache folder)
  /// the parent folders are made with the model cache's robust creation: a
  /// plain file in the way inside that folder is replaced by a folder; without
  /// it, plain creation. The callback, when given, is called from the
  /// transfer while the body arrives.
  static Outcome ensure(const RemoteFile& file, const std::string& repo, const std::filesystem::path& destination,
                        const std::optional<std::filesystem::path>& recoveringBlockedPathsIn,
                        const std::optional<HubSessionConfiguration>& configuration,
                        const BytesCallback& onBytes, std::stop_token stop = {});

  /// Downloads with resume and retries into `partialFile` (or a new
  /// "<UUID>.partial" in the temporary folder) and returns the complete,
  /// validated partial file. `expectedSize` below 1 means unknown.
  static std::filesystem::path download(const platform::net::HttpRequest& request, const std::string& path,
                                        int64_t expectedSize, const std::optional<std::filesystem::path>& partialFile,
                                        const BytesCallback& onProgress, int maxAttempts, double minBackoff,
                                        const std::optional<HubSessionConfiguration>& configuration,
                                        std::stop_token stop = {});

  /// One transfer into `to`: a 206 answer is appended to the file, another
  /// 2xx answer replaces it, any other answer leaves it alone. Returns the
  /// final answer's head whatever its status; throws transport errors, the
  /// file error of a failed write and `platform::CancellationError`.
  static platform::net::HttpResponseHead streamDownload(const platform::net::HttpRequest& request,
                                                        const std::filesystem::path& to, int64_t resumeOffset,
                                                        const std::optional<HubSessionConfiguration>& configuration,
                                                        const BytesCallback& onProgress,
                                                        const ResponseCallback& onResponse, std::stop_token stop = {});

  /// The body of `url`, with retries; `description` names it in messages.
  static std::vector<uint8_t> fetchData(const platform::net::Url& url, const std::string& description,
                                        int maxAttempts, double minBackoff,
                                        const std::optional<HubSessionConfiguration>& configuration,
                                        std::stop_token stop = {});

  /// Throws `DownloadError::invalidArtifact` for an HTML answer, an empty
  /// file, markup in the first bytes or a size other than `expectedSize`
  /// (when that is at least 1).
  static void validateDownloadedArtifact(const std::filesystem::path& at,
                                         const platform::net::HttpResponseHead* response, const std::string& path,
                                         int64_t expectedSize);

  /// The file's size, 0 when it is missing or unreadable.
  static int64_t fileSize(const std::filesystem::path& at);
  /// Removes the partial file and its validator file, ignoring failures.
  static void clearPartialDownload(const std::filesystem::path& partialFile);
  /// "<partial file>.etag".
  static std::filesystem::path validatorFile(const std::filesystem::path& partialFile);
  /// A strong "ETag", else "Last-Modified", else nothing.
  static std::optional<std::string> resumeValidator(const platform::net::HttpResponseHead& response);

  /// The clock the retry waits run on (the system clock unless replaced);
  /// `setRetryClock(nullptr)` restores the system clock.
  static platform::Clock& retryClock();
  static void setRetryClock(platform::Clock* clock);

  /// The "DownloadUtils" logger shared with the model hub and cache.
  static const AppLogger& logger();
};

}  // namespace sonavek
