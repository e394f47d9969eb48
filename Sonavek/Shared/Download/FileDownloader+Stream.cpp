// One transfer of a model file, written block by block into the partial file
// as the body arrives.
#include "Sonavek/Shared/Download/FileDownloader.hpp"

#include "Platform/Core/Error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace sonavek {

namespace net = platform::net;

namespace {

// Accepts only 1 to 18 ASCII digits, with no sign or blanks. Eighteen nines stay below the int64
// maximum, so the loop cannot overflow. "1000" gives 1000, while "" or "12a" gives nothing.
std::optional<int64_t> parseDecimal(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

/// The receiving end of one transfer: opens the file when a 2xx head
/// arrives (appending for 206, truncating otherwise), writes each block
/// straight to disk so that a broken transfer leaves every received byte,
/// and reports progress.
class StreamingDownloadDelegate {
 public:
  // The two callbacks are held by reference, so the delegate must not outlive the arguments it was
  // built from. streamDownload keeps it on its stack for a single transfer.
  StreamingDownloadDelegate(std::filesystem::path destination, int64_t resumeOffset,
                            const FileDownloader::BytesCallback& onProgress,
                            const FileDownloader::ResponseCallback& onResponse)
      : destination_(std::move(destination)),
        resumeOffset_(resumeOffset),
        onProgress_(onProgress),
        onResponse_(onResponse) {}
  StreamingDownloadDelegate(const StreamingDownloadDelegate&) = delete;
  StreamingDownloadDelegate& operator=(const StreamingDownloadDelegate&) = delete;
  ~StreamingDownloadDelegate() { closeHandle(); }

  // This must run before any block arrives. Until it opens the file the handle is -1, and
  // didReceiveData drops every block; a non-2xx head keeps it that way.
  void didReceiveResponse(const net::HttpResponseHead& head) {
    if (onResponse_) onResponse_(head);
    if (!head.isSuccess()) return;  // the body of an error status is dropped
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (head.status == 206 ? 0 : O_TRUNC);
    handle_ = ::open(destination_.c_str(), flags, 0644);
    if (handle_ < 0) throw platform::SystemError::fromErrno(errno, destination_.string(), false);
    int64_t base = 0;
    if (head.status == 206) {
      // The flags have no O_APPEND, so this seek to the end is what makes a 206 body land after
      // the bytes already on disk.
      if (::lseek(handle_, 0, SEEK_END) < 0) fail();
      // Progress for a 206 counts from the caller's offset, not from the size found on disk.
      base = resumeOffset_;
    }
    int64_t total = -1;
    std::optional<int64_t> fromRange;
    if (const auto range = head.headers.get("Content-Range")) {
      // "bytes a-b/total": the last non-empty piece after a "/".
      std::string_view r = *range;
      while (!r.empty() && r.back() == '/') r.remove_suffix(1);
      // Example: "bytes 400-999/1000" gives "1000". A "*" total fails to parse, so the
      // Content-Length branch below is tried.
      const auto slash = r.rfind('/');
      fromRange = parseDecimal(slash == std::string_view::npos ? r : r.substr(slash + 1));
    }
    if (fromRange) {
      total = *fromRange;
    } else if (const auto length = head.headers.get("Content-Length"); length && parseDecimal(*length)) {
      // Content-Length covers only this body, so the resumed offset is added: resuming at 400 with
      // a length of 600 gives a total of 1000. With neither header the total stays -1.
      total = base + *parseDecimal(*length);
    }
    bytesWritten_ = base;
    expectedTotal_ = total;
  }

  void didReceiveData(std::span<const uint8_t> block) {
    if (handle_ < 0) return;
    const uint8_t* p = block.data();
    size_t left = block.size();
    while (left > 0) {
      // write may take fewer bytes than asked, so the loop advances by what it took and tries
      // again after a signal interruption.
      const ssize_t n = ::write(handle_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail();
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    bytesWritten_ += static_cast<int64_t>(block.size());
    // Progress is reported only after the whole block is on disk.
    if (onProgress_) onProgress_(bytesWritten_, expectedTotal_);
  }

  void closeHandle() {
    if (handle_ >= 0) {
      ::close(handle_);  // a failure to close changes nothing for the caller
      handle_ = -1;
    }
  }

 private:
  [[noreturn]] void fail() {
    // errno is saved first because close may overwrite it.
    const int err = errno;
    closeHandle();
    throw platform::SystemError::fromErrno(err, destination_.string(), false);
  }

  std::filesystem::path destination_;
  int64_t resumeOffset_;
  const FileDownloader::BytesCallback& onProgress_;
  const FileDownloader::ResponseCallback& onResponse_;
  int handle_ = -1;
  int64_t bytesWritten_ = 0;
  int64_t expectedTotal_ = -1;
};

}  // namespace

net::HttpResponseHead FileDownloader::streamDownload(const net::HttpRequest& request, const std::filesystem::path& to,
                                                     int64_t resumeOffset,
                                                     const std::optional<HubSessionConfiguration>& configuration,
                                                     const BytesCallback& onProgress,
                                                     const ResponseCallback& onResponse, std::stop_token stop) {
  // Without a configuration, a separate session is built from the shared session's settings
  // instead of reusing the shared one.
  const HubSession session(configuration ? *configuration : HFClient::session().configuration());
  StreamingDownloadDelegate delegate(to, resumeOffset, onProgress, onResponse);
  net::ResponseHandler handler;
  // The handlers capture the delegate by reference, so they are valid only while this call runs.
  handler.onHead = [&](const net::HttpResponseHead& head) { delegate.didReceiveResponse(head); };
  handler.onData = [&](std::span<const uint8_t> block) { delegate.didReceiveData(block); };
  net::HttpResponseHead head = session.stream(request, handler, stop);
  // Closing here releases the descriptor before the caller checks or renames the file. If stream
  // throws, the destructor closes it instead.
  delegate.closeHandle();
  return head;
}

}  // namespace sonavek
