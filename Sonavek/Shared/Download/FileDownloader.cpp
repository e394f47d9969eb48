/*
 * Fetches hub files over HTTP with retries and puts them in place on disk. ensure skips a
 * destination that already exists, writes an empty file for a listed size of 0, and otherwise
 * calls download into "<destination>.partial", then renames the result onto the destination.
 * download runs each attempt through RetryPolicy::withRetry. From the partial file and its ".etag"
 * validator file it decides whether to resume with Range and If-Range, start over, or accept the
 * partial file as it is; streamDownload does the transfer, and a response callback records the new
 * validator. fetchData keeps a small body in memory under the same status and HTML checks. The
 * retry clock is process-wide state that setRetryClock can replace.
 */
#include "Sonavek/Shared/Download/FileDownloader.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/Text/Text.hpp"
#include "Sonavek/Shared/Download/DownloadError.hpp"
#include "Sonavek/Shared/Download/HTTPStatusError.hpp"
#include "Sonavek/Shared/Download/ModelCache.hpp"
#include "Sonavek/Shared/Download/ModelRegistry.hpp"
#include "Sonavek/Shared/Download/RetryPolicy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>

namespace sonavek {

namespace fs = std::filesystem;
namespace net = platform::net;

namespace {

// symlink_status does not follow links, so a dangling symlink counts as present. Any error yields
// a status that reads as absent.
bool existsAnyKind(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

void removeIgnoringFailure(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

std::string lower(std::string s) {
  // The cast to unsigned char keeps bytes above 127 out of tolower's undefined range.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

/// Percent-encodes a repository path for the address: ASCII letters and
/// digits and "!$&'()*+,-./:=@_~" stay as they are; everything else, ";"
/// included (a path parameter to some servers), is encoded.
std::string percentEncodePath(const std::string& path) {
  static const std::string allowed = "!$&'()*+,-./:=@_~";
  std::string out;
  for (unsigned char c : path) {
    // Bytes are read unsigned, so each byte of a multi-byte UTF-8 character is encoded on its own.
    // For example, "a b;c" becomes "a%20b%3Bc", while "/" separators stay.
    if (std::isalnum(c) || allowed.find(static_cast<char>(c)) != std::string::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      static const char* hex = "0123456789ABCDEF";
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out;
}

/// Creates (or empties) a file, failing loudly: a file reported as created
/// must exist.
void createEmptyFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw platform::SystemError::fromErrno(errno, path.string(), false);
  if (::close(fd) != 0) throw platform::SystemError::fromErrno(errno, path.string(), false);
}

void createParentFolder(const fs::path& destination, const std::optional<fs::path>& robustlyIn) {
  const fs::path parent = destination.parent_path();
  // A bare file name has no parent and needs no folder.
  if (parent.empty()) return;
  if (robustlyIn) {
    ModelCache::createDirectoryRobustly(parent, *robustlyIn);
    return;
  }
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) throw platform::SystemError::fromErrno(ec.value(), parent.string(), false);
}

/// An answer of 429 or 503, with the server's wait when it gave one.
[[noreturn]] void throwRateLimited(const net::HttpResponseHead& response, const std::string& what) {
  DownloadError error = DownloadError::rateLimited(
      response.status, "Rate limited while " + what + " (HTTP " + std::to_string(response.status) + ")");
  // With a usable Retry-After, the error is wrapped in a hint that carries the wait in seconds;
  // otherwise it is thrown bare.
  if (const auto wait = HFClient::retryAfter(response)) {
    throw RetryPolicy::RetryAfterHint(std::make_exception_ptr(error), *wait);
  }
  throw error;
}

}  // namespace

namespace {
// The clock is not owned: whoever passes one to setRetryClock must keep it alive until it is
// replaced or reset to nullptr. The atomic lets one thread swap the pointer while another reads
// it.
std::atomic<platform::Clock*> waitClock{nullptr};
}  // namespace

platform::Clock& FileDownloader::retryClock() {
  platform::Clock* clock = waitClock.load();
  return clock ? *clock : platform::Clock::system();
}

void FileDownloader::setRetryClock(platform::Clock* clock) { waitClock.store(clock); }

const AppLogger& FileDownloader::logger() {
  static const AppLogger shared("DownloadUtils");
  return shared;
}

int64_t FileDownloader::fileSize(const fs::path& at) {
  std::error_code ec;
  const auto size = fs::file_size(at, ec);
  // Any error, including a missing file, reads as 0, which download treats as nothing to resume.
  return ec ? 0 : static_cast<int64_t>(size);
}

fs::path FileDownloader::validatorFile(const fs::path& partialFile) {
  fs::path p = partialFile;
  // += appends to the whole name instead of replacing the extension, so "model.bin.partial"
  // becomes "model.bin.partial.etag".
  p += ".etag";
  return p;
}

void FileDownloader::clearPartialDownload(const fs::path& partialFile) {
  removeIgnoringFailure(partialFile);
  removeIgnoringFailure(validatorFile(partialFile));
}

std::optional<std::string> FileDownloader::resumeValidator(const net::HttpResponseHead& response) {
  // rfind at position 0 is a prefix test. A weak "W/..." tag is skipped because If-Range accepts
  // only a strong validator, so Last-Modified is used instead.
  if (auto etag = response.headers.get("ETag"); etag && etag->rfind("W/", 0) != 0) return etag;
  return response.headers.get("Last-Modified");
}

void FileDownloader::validateDownloadedArtifact(const fs::path& at, const net::HttpResponseHead* response,
                                                const std::string& path, int64_t expectedSize) {
  if (response) {
    // The header check runs only when a response is given. download passes none when it accepts a
    // partial file that is already complete on disk.
    if (const auto type = response->headers.get("Content-Type")) {
      const std::string lowered = lower(*type);
      if (lowered.find("text/html") != std::string::npos) {
        throw DownloadError::invalidArtifact(path, "server returned Content-Type: " + lowered);
      }
    }
  }
  const int64_t size = fileSize(at);
  if (size == 0) throw DownloadError::invalidArtifact(path, "empty file");
  // Only the first 512 bytes are sniffed. A file that cannot be opened skips this check, though it
  // has already passed the empty-file test above.
  if (std::FILE* f = std::fopen(at.c_str(), "rb")) {
    uint8_t head[512];
    const size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    if (HFClient::looksLikeHTML(std::span<const uint8_t>(head, n))) {
      throw DownloadError::invalidArtifact(path, "response body begins with HTML markup");
    }
  }
  // Example: an expected 1000 with 999 on disk throws "size mismatch (expected 1000 bytes, got
  // 999)". An expectedSize of 0 or -1 skips the comparison.
  if (expectedSize >= 1 && expectedSize != size) {
    throw DownloadError::invalidArtifact(path, "size mismatch (expected " + std::to_string(expectedSize) +
                                                   " bytes, got " + std::to_string(size) + ")");
  }
}

FileDownloader::Outcome FileDownloader::ensure(const RemoteFile& file, const std::string& repo,
                                               const fs::path& destination,
                                               const std::optional<fs::path>& recoveringBlockedPathsIn,
                                               const std::optional<HubSessionConfiguration>& configuration,
                                               const BytesCallback& onBytes, std::stop_token stop) {
  // Presence alone counts; an existing destination is not checked for size or content.
  if (existsAnyKind(destination)) return Outcome::alreadyPresent;
  createParentFolder(destination, recoveringBlockedPathsIn);
  // A listed size of 0 is never requested, since validateDownloadedArtifact would reject the empty
  // body as an empty file.
  if (file.size == 0) {
    createEmptyFile(destination);
    return Outcome::createdEmpty;
  }
  const net::Url url = ModelRegistry::resolveModel(repo, percentEncodePath(file.path));
  const net::HttpRequest request = HFClient::makeRequest(url);
  fs::path partial = destination;
  partial += ".partial";
  const fs::path complete = download(request, file.path, file.size, partial, onBytes, modelFileAttempts,
                                     modelFileMinBackoff, configuration, stop);
  // Whatever has appeared at the destination in the meantime is removed first. A failed removal
  // surfaces as the rename error below.
  if (existsAnyKind(destination)) removeIgnoringFailure(destination);
  std::error_code ec;
  fs::rename(complete, destination, ec);
  if (ec) throw platform::SystemError::fromErrno(ec.value(), destination.string(), false);
  return Outcome::downloaded;
}

fs::path FileDownloader::download(const net::HttpRequest& request, const std::string& path, int64_t expectedSize,
                                  const std::optional<fs::path>& partialFile, const BytesCallback& onProgress,
                                  int maxAttempts, double minBackoff,
                                  const std::optional<HubSessionConfiguration>& configuration, std::stop_token stop) {
  // Without a given path, each call uses a fresh UUID name, so nothing from an earlier call is
  // found to resume.
  const fs::path partial =
      partialFile ? *partialFile : platform::paths::temporaryDirectory() / (platform::uuidString() + ".partial");
  const fs::path validator = validatorFile(partial);

  return RetryPolicy::withRetry(
      path, maxAttempts, minBackoff, logger(), RetryPolicy::Waiter{retryClock(), stop},
      [&](int attempt) -> fs::path {
        if (HFClient::offlineMode()) throw DownloadError::networkDisabled("download(" + path + ")");
        net::HttpRequest attemptRequest = request;
        const int64_t existing = fileSize(partial);
        int64_t offset = 0;

        // A validator that is not UTF-8 text counts as unreadable.
        std::optional<std::string> storedValidator;
        try {
          // Ours, but in a folder anyone may have touched: a validator is
          // one short line, and anything else counts as unreadable.
          storedValidator = platform::files::readRegularText(validator, 64 * 1024);
          if (!platform::text::isValidUtf8(*storedValidator)) storedValidator.reset();
        } catch (const std::exception&) {
        }
        if (!storedValidator) {
          // A partial file without a readable validator cannot be resumed with If-Range. It is
          // removed, and the transfer starts from zero.
          if (existing >= 1) clearPartialDownload(partial);
        } else {
          std::string v = *storedValidator;
          const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
          v.erase(v.begin(), std::find_if(v.begin(), v.end(), notSpace));
          v.erase(std::find_if(v.rbegin(), v.rend(), notSpace).base(), v.end());
          // With nothing on disk yet, the stored validator is left alone and a full request
          // follows. The new head then overwrites or removes it.
          if (existing < 1) {
            offset = 0;
          } else if (v.empty()) {
            clearPartialDownload(partial);
          } else if (expectedSize < 1 || existing < expectedSize) {
            attemptRequest.headers.set("Range", "bytes=" + std::to_string(existing) + "-");
            attemptRequest.headers.set("If-Range", v);
            logger().info("Resuming " + path + " from byte " + std::to_string(existing) + " (attempt " +
                          std::to_string(attempt) + ")");
            offset = existing;
          } else {
            // The partial file looks complete: accept it without a request
            // when it passes the checks, else start over.
            try {
              validateDownloadedArtifact(partial, nullptr, path, expectedSize);
              removeIgnoringFailure(validator);
              return partial;
            } catch (const DownloadError&) {
              clearPartialDownload(partial);
            }
          }
        }

        // A 206 keeps the stored validator, since it continues the same version. A full 2xx answer
        // stores its own validator, or removes the old file when it gave none, so a later attempt
        // does not resume against a stale one.
        const ResponseCallback onResponse = [&](const net::HttpResponseHead& head) {
          if (head.status == 206 || !head.isSuccess()) return;
          if (const auto v = resumeValidator(head)) {
            try {
              // A failed write is ignored so that the transfer itself goes ahead.
              platform::files::writeAtomically(validator, *v);
            } catch (const std::exception&) {
            }
          } else {
            removeIgnoringFailure(validator);
          }
        };
        const net::HttpResponseHead response =
            streamDownload(attemptRequest, partial, offset, configuration, onProgress, onResponse, stop);

        // 429 and 503 are checked before the general success test, so they become rate-limit
        // errors that carry any Retry-After wait.
        if (response.status == 429 || response.status == 503) throwRateLimited(response, "downloading " + path);
        if (response.status == 416) {
          // The server refused the byte range, so the partial file and validator are dropped, and
          // any further attempt requests the whole file.
          clearPartialDownload(partial);
          throw DownloadError::invalidArtifact(path, "server rejected resume range (416)");
        }
        if (!response.isSuccess()) throw DownloadError::downloadFailed(path, HTTPStatusError(response.status));
        try {
          validateDownloadedArtifact(partial, &response, path, expectedSize);
        } catch (...) {
          clearPartialDownload(partial);
          throw;
        }
        // The validator is deleted only on success, leaving the returned partial file without its
        // ".etag" companion.
        removeIgnoringFailure(validator);
        return partial;
      });
}

std::vector<uint8_t> FileDownloader::fetchData(const net::Url& url, const std::string& description, int maxAttempts,
                                               double minBackoff,
                                               const std::optional<HubSessionConfiguration>& configuration,
                                               std::stop_token stop) {
  // Offline mode is checked before the request is built and again on every attempt, since it may
  // be switched on during a back-off wait.
  if (HFClient::offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
  const net::HttpRequest request = HFClient::makeRequest(url);
  std::optional<HubSession> own;
  // A given configuration gets its own session, which lives until the call returns; otherwise the
  // shared session is used.
  if (configuration) own.emplace(*configuration);
  const HubSession& session = own ? *own : HFClient::session();
  return RetryPolicy::withRetry(
      description, maxAttempts, minBackoff, logger(), RetryPolicy::Waiter{retryClock(), stop},
      [&](int) -> std::vector<uint8_t> {
        if (HFClient::offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
        net::HttpResponse response = session.data(request, stop);
        if (response.status == 429 || response.status == 503) throwRateLimited(response, "fetching " + description);
        if (!response.isSuccess()) throw DownloadError::downloadFailed(description, HTTPStatusError(response.status));
        if (const auto type = response.headers.get("Content-Type")) {
          const std::string lowered = lower(*type);
          if (lowered.find("text/html") != std::string::npos) {
            throw DownloadError::invalidArtifact(description, "server returned Content-Type: " + lowered);
          }
        }
        // An empty 2xx body is rejected as invalid.
        if (response.body.empty()) throw DownloadError::invalidArtifact(description, "empty file");
        if (HFClient::looksLikeHTML(response.body)) {
          throw DownloadError::invalidArtifact(description, "response body begins with HTML markup");
        }
        // The body is moved out because the response is discarded after this attempt.
        return std::move(response.body);
      });
}

}  // namespace sonavek
