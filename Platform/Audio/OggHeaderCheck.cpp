#include "Platform/Audio/OggHeaderCheck.hpp"

#include <fcntl.h>
#include <ogg/ogg.h>
#include <unistd.h>
#include <vorbis/codec.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace platform::audio {

namespace {

/// Vorbis headers are a few kilobytes (more with embedded cover art); a
/// stream whose headers are not complete by here is refused.
constexpr uint64_t headerReadLimit = 16u << 20;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

ssize_t readAt(int fd, uint8_t* into, size_t count, off_t at) {
  for (;;) {
    const ssize_t n = ::pread(fd, into, count, at);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

/// Pages of one file in order, through libogg's framing (pages with a bad
/// checksum and bytes between pages are skipped, as libsndfile skips them).
class PageReader {
 public:
  PageReader(int fd, off_t start) : fd_(fd), at_(start) { ogg_sync_init(&sync_); }
  ~PageReader() { ogg_sync_clear(&sync_); }
  PageReader(const PageReader&) = delete;
  PageReader& operator=(const PageReader&) = delete;

  /// The next page; false at the end of the file or past the read limit.
  bool next(ogg_page& page) {
    for (;;) {
      const int got = ogg_sync_pageout(&sync_, &page);
      if (got == 1) return true;
      if (got < 0) continue;
      if (consumed_ >= headerReadLimit) {
        overLimit_ = true;
        return false;
      }
      constexpr size_t piece = 65536;
      char* buffer = ogg_sync_buffer(&sync_, piece);
      if (buffer == nullptr) return false;
      const ssize_t n = readAt(fd_, reinterpret_cast<uint8_t*>(buffer), piece, at_);
      if (n <= 0) return false;
      ogg_sync_wrote(&sync_, static_cast<long>(n));
      at_ += n;
      consumed_ += static_cast<uint64_t>(n);
    }
  }
  bool overLimit() const { return overLimit_; }

 private:
  ogg_sync_state sync_{};
  int fd_;
  off_t at_;
  uint64_t consumed_ = 0;
  bool overLimit_ = false;
};

struct StreamState {
  ogg_stream_state state{};
  bool live = false;
  ~StreamState() {
    if (live) ogg_stream_clear(&state);
  }
};

struct VorbisHeaders {
  vorbis_info info{};
  vorbis_comment comment{};
  VorbisHeaders() {
    vorbis_info_init(&info);
    vorbis_comment_init(&comment);
  }
  ~VorbisHeaders() {
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
  }
  VorbisHeaders(const VorbisHeaders&) = delete;
  VorbisHeaders& operator=(const VorbisHeaders&) = delete;
};

bool isVorbisIdentification(const ogg_packet& packet) {
  return packet.bytes >= 7 && std::memcmp(packet.packet, "\x01vorbis", 7) == 0;
}

}  // namespace

std::optional<std::string> oggVorbisHeaderProblem(const std::filesystem::path& path) {
  Fd file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (file.fd < 0) return std::nullopt;
  // libsndfile opens a file as Ogg when it starts with a page; it refuses
  // an Ogg stream behind a tag before it reads any header.
  constexpr off_t start = 0;
  char magic[4];
  if (readAt(file.fd, reinterpret_cast<uint8_t*>(magic), sizeof magic, start) != 4 ||
      std::memcmp(magic, "OggS", 4) != 0) {
    return std::nullopt;
  }

  PageReader pages(file.fd, start);
  ogg_page page{};
  if (!pages.next(page)) return std::nullopt;
  StreamState stream;
  if (ogg_stream_init(&stream.state, ogg_page_serialno(&page)) != 0) return std::nullopt;
  stream.live = true;
  ogg_packet packet{};
  if (ogg_stream_pagein(&stream.state, &page) != 0 || ogg_stream_packetout(&stream.state, &packet) != 1 ||
      !isVorbisIdentification(packet)) {
    return std::nullopt;  // not a Vorbis first stream
  }
  if (!ogg_page_bos(&page)) return "the Vorbis stream has no beginning-of-stream page";

  VorbisHeaders headers;
  if (vorbis_synthesis_headerin(&headers.info, &headers.comment, &packet) < 0) {
    return "the Vorbis identification header does not parse";
  }
  for (int parsed = 1; parsed < 3;) {
    const int got = ogg_stream_packetout(&stream.state, &packet);
    if (got < 0) return "the Vorbis headers have a gap";
    if (got == 1) {
      if (vorbis_synthesis_headerin(&headers.info, &headers.comment, &packet) < 0) {
        return parsed == 1 ? "the Vorbis comment header does not parse" : "the Vorbis setup header does not parse";
      }
      ++parsed;
      continue;
    }
    if (!pages.next(page)) {
      return pages.overLimit() ? "the Vorbis headers are implausibly long" : "the file ends within the Vorbis headers";
    }
    // Pages of other streams multiplexed into the file are not ours.
    if (ogg_page_serialno(&page) != stream.state.serialno) continue;
    if (ogg_stream_pagein(&stream.state, &page) != 0) return "a Vorbis header page does not fit the stream";
  }
  return std::nullopt;
}

}  // namespace platform::audio
