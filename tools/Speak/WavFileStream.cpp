/*
 * Turns float samples, arriving in pieces, into one 16-bit WAV through an `OutputFile`. Without
 * normalising, the first `append` writes a header with unknown lengths and each piece is encoded
 * at once; `finish` patches the two lengths if the output can seek. With normalising, the pieces
 * go as raw floats to a scratch file while `count_` and `peak_` grow. `finish` then writes a
 * header with exact lengths and reads the floats back, scaled by the peak. Either way, `commit`
 * comes last.
 */
#include "tools/Speak/WavFileStream.hpp"

#include "Platform/Core/TemporaryFiles.hpp"
#include "Sonavek/Shared/Audio/AudioConverterError.hpp"
#include "Sonavek/Shared/Audio/AudioWAV.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <unistd.h>
#include <utility>
#include <vector>

namespace speak {

namespace {

/// The most samples whose bytes the WAV length fields can count.
constexpr std::uint64_t maxSamples = (UINT32_MAX - 36) / 2;

/// The length a streamed WAV gives for its RIFF and data chunks: unknown,
/// as long as the stream lasts.
constexpr std::uint32_t streamedLength = 0xFFFFFFFF;

// Little-endian, as WAV fields are: 0x12345678 is stored as 78 56 34 12.
void put32(unsigned char* at, std::uint32_t value) {
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
  at[2] = static_cast<unsigned char>(value >> 16);
  at[3] = static_cast<unsigned char>(value >> 24);
}

}  // namespace

WavFileStream::WavFileStream(OutputFile& output, double sampleRate, bool normalize)
    : output_(output), sampleRate_(sampleRate), normalize_(normalize) {}

WavFileStream::~WavFileStream() {
  if (floats_ >= 0) ::close(floats_);
  if (!scratch_.empty()) platform::files::temporary::remove(scratch_);
}

void WavFileStream::writeHeader(std::uint32_t dataBytes) {
  auto header = sonavek::AudioWAV::data({}, sampleRate_, false);
  // The RIFF length counts everything after its own field, which is the data plus 36 header bytes.
  // For 2000 data bytes that is 2036.
  put32(header.data() + 4, dataBytes == streamedLength ? streamedLength : dataBytes + 36);
  put32(header.data() + 40, dataBytes);
  output_.write(header.data(), header.size());
}

// A peak of 0 leaves samples unscaled, so silence is never divided by zero.
void WavFileStream::writePcm(std::span<const float> samples, float peak) {
  // Encoded by the same function as a whole file, less its header.
  std::vector<float> scaled(samples.begin(), samples.end());
  if (peak > 0) {
    for (float& x : scaled) x /= peak;
  }
  const auto bytes = sonavek::AudioWAV::data(scaled, sampleRate_, false);
  output_.write(bytes.data() + 44, bytes.size() - 44);
}

void WavFileStream::append(std::span<const float> samples) {
  // This keeps `count_ * 2 + 36` within 32 bits, so the narrowing casts in `finish` cannot wrap.
  if (count_ + samples.size() > maxSamples) throw sonavek::AudioConverterError::failedToCreateBuffer();
  if (!normalize_) {
    // An output that is not yet open means nothing has been written, so the header goes out
    // exactly once, before the first PCM bytes.
    if (!output_.isOpen()) writeHeader(streamedLength);
    count_ += samples.size();
    writePcm(samples, 0);
    return;
  }
  if (floats_ < 0) {
    scratch_ = output_.scratchPath("floats");
    floats_ = platform::files::temporary::openNew(scratch_, 0600);
    if (floats_ < 0) {
      const int err = errno;
      // The path is taken out of `scratch_` so the destructor does not try to remove a file that
      // was never created.
      const auto failed = std::move(scratch_);
      scratch_.clear();
      output_.scratchFailed(failed, err);
    }
  }
  count_ += samples.size();
  for (float x : samples) peak_ = std::max(peak_, std::fabs(x));  // NaN never wins a comparison
  const auto* p = reinterpret_cast<const char*>(samples.data());
  // `write` may take fewer bytes than asked, so the loop continues until every byte is in the
  // scratch file.
  for (std::size_t left = samples.size_bytes(); left > 0;) {
    const ssize_t n = ::write(floats_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      output_.scratchFailed(scratch_, errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void WavFileStream::finish() {
  const auto dataBytes = static_cast<std::uint32_t>(count_ * 2);
  // A stream that got no samples never opened its output, so it falls through and gets a 44-byte
  // header with zero data length.
  if (!normalize_ && output_.isOpen()) {
    // The header went out first; complete its lengths where the output
    // lets bytes be written again.
    if (output_.seekable()) {
      unsigned char length[4];
      put32(length, dataBytes + 36);
      output_.writeAt(4, length, 4);
      put32(length, dataBytes);
      output_.writeAt(40, length, 4);
    }
    output_.commit();
    return;
  }
  // Nothing written yet: the lengths are known.
  writeHeader(dataBytes);
  // `count_ > 0` also guarantees that the scratch file was opened.
  if (normalize_ && count_ > 0) {
    std::vector<float> block(1 << 16);
    off_t at = 0;
    for (std::uint64_t left = count_; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      auto* p = reinterpret_cast<char*>(block.data());
      for (std::size_t want = n * sizeof(float); want > 0;) {
        const ssize_t got = ::pread(floats_, p, want, at);
        if (got < 0 && errno == EINTR) continue;
        // A read of 0 bytes means the scratch file holds fewer floats than `count_`, which is
        // reported as `EIO`.
        if (got <= 0) output_.scratchFailed(scratch_, got < 0 ? errno : EIO);
        p += got;
        at += got;
        want -= static_cast<std::size_t>(got);
      }
      // Every block is divided by the peak of the whole stream, so the entire file gets one gain.
      writePcm(std::span<const float>(block.data(), n), peak_);
      left -= n;
    }
  }
  output_.commit();
}

}  // namespace speak
