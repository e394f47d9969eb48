/*
 * ensure places one asset at a destination by one of two routes, chosen by the descriptor's
 * TransferMode. In file mode the body streams into a temporary file that a FileMover then puts in
 * place. In data mode the whole body is read into memory and passed to a DataWriter. Both routes
 * throw AssetDownloader::Error for a status outside 2xx, and file mode deletes its temporary file
 * on any failure. fetchData is the in-memory request on its own, with no writing. The default
 * mover clears the destination first and copies then renames when a move must cross file systems.
 */
#include "Sonavek/Shared/Download/AssetDownloader.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace sonavek {

namespace fs = std::filesystem;
namespace net = platform::net;

namespace {

// Turns the error_code's value into an errno-style system error that names the path.
void throwFileError(const std::error_code& ec, const fs::path& path) {
  throw platform::SystemError::fromErrno(ec.value(), path.string(), false);
}

/// Moves a file into place; across file systems (where a rename cannot go)
/// it is copied beside the destination, renamed there and the source removed.
void moveFile(const fs::path& from, const fs::path& to) {
  // Only a cross-device failure falls back to copying; any other rename error throws and names the
  // destination.
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) throwFileError(ec, to);
  fs::path staging = to;
  // The staging copy sits beside the destination under a random name, so the final rename stays
  // within one file system.
  staging += ".tmp-" + platform::uuidString();
  std::error_code ignored;
  fs::copy_file(from, staging, ec);
  if (!ec) fs::rename(staging, to, ec);
  if (ec) {
    fs::remove(staging, ignored);
    throwFileError(ec, to);
  }
  // Failure to delete the source is ignored; by this point the destination is already complete.
  fs::remove(from, ignored);
}

// The request carries only the URL, with no token or other headers.
net::HttpRequest assetRequest(const net::Url& url) {
  net::HttpRequest request;
  request.url = url;
  return request;
}

}  // namespace

AssetDownloader::Error::Error(std::string description, int statusCode)
    : platform::Error("invalidResponse",
                      "Unexpected response (status " + std::to_string(statusCode) + ") while downloading " +
                          description,
                      {platform::diag::quoted(description), platform::diag::value(statusCode)}),
      description_(std::move(description)),
      statusCode_(statusCode) {}

AssetDownloader::Error AssetDownloader::Error::invalidResponse(std::string description, int statusCode) {
  return Error(std::move(description), statusCode);
}

const AssetDownloader::DataWriter& AssetDownloader::defaultDataWriter() {
  static const DataWriter writer = [](const std::vector<uint8_t>& data, const fs::path& destination) {
    platform::files::writeAtomically(destination, data.data(), data.size());
  };
  return writer;
}

const AssetDownloader::FileMover& AssetDownloader::defaultFileMover() {
  // symlink_status lets a link, even a dangling one, be removed itself rather than followed.
  // remove_all also clears a directory left at the destination.
  static const FileMover mover = [](const fs::path& temporary, const fs::path& destination) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(destination, ec))) {
      fs::remove_all(destination, ec);
      if (ec) throwFileError(ec, destination);
    }
    moveFile(temporary, destination);
  };
  return mover;
}

fs::path AssetDownloader::ensure(const Descriptor& descriptor, const HubSession& session, const AppLogger& logger,
                                 std::stop_token stop) {
  const fs::path& destination = descriptor.destinationURL;
  std::error_code ec;
  // Uses symlink_status, so a dangling symlink also counts as already present.
  if (descriptor.skipIfExists && fs::exists(fs::symlink_status(destination, ec))) return destination;
  // The parent folder must exist before the mover or writer can put the file there.
  if (destination.has_parent_path()) {
    fs::create_directories(destination.parent_path(), ec);
    if (ec) throwFileError(ec, destination.parent_path());
  }
  logger.info("Downloading " + descriptor.description + "\u2026");

  if (const FileMover* mover = descriptor.transferMode.fileMover()) {
    // A fresh random name in the temporary directory, opened with owner-only mode 0600 and
    // close-on-exec.
    const fs::path temporary = platform::paths::temporaryDirectory() / (platform::uuidString() + ".download");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw platform::SystemError::fromErrno(errno, temporary.string(), false);
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    net::ResponseHandler handler;
    // Loops over short writes and retries on EINTR. Any other write error throws from inside the
    // stream callback.
    handler.onData = [&](std::span<const uint8_t> bytes) {
      const uint8_t* p = bytes.data();
      size_t left = bytes.size();
      while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
          if (errno == EINTR) continue;
          throw platform::SystemError::fromErrno(errno, temporary.string(), false);
        }
        p += n;
        left -= static_cast<size_t>(n);
      }
    };
    net::HttpResponseHead head;
    try {
      head = session.stream(assetRequest(descriptor.remoteURL), handler, stop);
    } catch (...) {
      fs::remove(temporary, ec);
      throw;
    }
    // A non-2xx body has already been written to the temporary file, so that file is deleted
    // before throwing.
    if (!head.isSuccess()) {
      fs::remove(temporary, ec);
      throw Error::invalidResponse(descriptor.description, head.status);
    }
    (*mover)(temporary, destination);
  } else {
    // Data mode holds the whole body in memory before the writer sees it.
    const net::HttpResponse response = session.data(assetRequest(descriptor.remoteURL), stop);
    if (!response.isSuccess()) throw Error::invalidResponse(descriptor.description, response.status);
    (*descriptor.transferMode.dataWriter())(response.body, destination);
  }
  logger.info("Cached " + descriptor.description + " at " + destination.string());
  return destination;
}

std::vector<uint8_t> AssetDownloader::fetchData(const net::Url& url, const std::string& description,
                                                const HubSession& session, const AppLogger& logger,
                                                std::stop_token stop) {
  logger.debug("Fetching " + description + " from " + url.string());
  net::HttpResponse response = session.data(assetRequest(url), stop);
  if (!response.isSuccess()) throw Error::invalidResponse(description, response.status);
  return std::move(response.body);
}

}  // namespace sonavek
