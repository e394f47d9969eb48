#include "Platform/Audio/AudioFile.hpp"

#include "Platform/Audio/OggHeaderCheck.hpp"

#include "Platform/Core/Error.hpp"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace platform::audio {

namespace {

SystemError notAudio(const std::filesystem::path& path, const std::string& why) {
  return SystemError(std::string(domain::file), filecode::readCorruptFile,
                     "The file “" + path.string() + "” couldn’t be opened because it isn’t in the correct format (" +
                         why + ").",
                     path.string());
}

SystemError readFailed(const std::filesystem::path& path, const std::string& why) {
  return SystemError(std::string(domain::file), filecode::readUnknown,
                     "The file “" + path.string() + "” couldn’t be read: " + why + ".", path.string());
}

SystemError writeFailed(const std::filesystem::path& path, const std::string& why) {
  return SystemError(std::string(domain::file), filecode::writeUnknown,
                     "The file “" + path.string() + "” couldn’t be saved: " + why + ".", path.string());
}

// libsndfile quietly shortens a file whose data chunk was cut off to the
// frames actually present. A file cut off before its first whole frame would
// then read as a valid file of no length; its log ("data : 4000 (should be
// 2)") tells the two apart. Called only when no frame is left.
bool declaresMissingData(SNDFILE* file) {
  std::string log(8192, '\0');
  sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
  log.resize(std::strlen(log.c_str()));
  size_t at = 0;
  while ((at = log.find("(should be ", at)) != std::string::npos) {
    const size_t lineStart = log.rfind('\n', at);
    const std::string line = log.substr(lineStart == std::string::npos ? 0 : lineStart + 1, at - lineStart);
    if (line.rfind("data", 0) == 0 || line.rfind("SSND", 0) == 0) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos && std::strtoll(line.c_str() + colon + 1, nullptr, 10) > 0) return true;
    }
    ++at;
  }
  return false;
}

/// The first of `count` samples that is NaN or infinite, or `count`.
size_t firstNonFinite(const float* samples, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!std::isfinite(samples[i])) return i;
  }
  return count;
}

std::string nonFiniteReason(const std::filesystem::path& path, int64_t frame) {
  return "“" + path.string() + "” holds a sample that is not a finite number (NaN or infinity) at frame " +
         std::to_string(frame);
}

}  // namespace

NonFiniteAudioError::NonFiniteAudioError(const std::filesystem::path& path, int64_t frame)
    : SystemError(std::string(domain::file), filecode::readCorruptFile,
                  "The file “" + path.string() + "” couldn’t be read because it isn’t in the correct format (" +
                      "a sample at frame " + std::to_string(frame) + " is not a finite number: NaN or infinity).",
                  path.string()),
      frame_(frame),
      reason_(nonFiniteReason(path, frame)) {}

struct AudioFileReader::Handle {
  SNDFILE* file = nullptr;
  ~Handle() {
    if (file) sf_close(file);
  }
};

AudioFileReader::AudioFileReader(const std::filesystem::path& path) : path_(path), handle_(std::make_unique<Handle>()) {
  // libsndfile reports every failure to open as a format problem; find the
  // file-system reasons first so callers can tell a missing file apart.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw SystemError::fromErrno(errno, path.string());
  if (S_ISDIR(st.st_mode)) throw SystemError::fromErrno(EISDIR, path.string());
  if (st.st_size == 0) throw notAudio(path, "the file is empty");
  if (::access(path.c_str(), R_OK) != 0) throw SystemError::fromErrno(errno, path.string());

  // Refused here, since libsndfile would keep memory of every such file.
  if (const auto problem = oggVorbisHeaderProblem(path)) throw notAudio(path, *problem);

  SF_INFO info{};
  handle_->file = sf_open(path.c_str(), SFM_READ, &info);
  if (handle_->file == nullptr) {
    throw notAudio(path, sf_strerror(nullptr));
  }
  if (info.channels <= 0 || info.samplerate <= 0) throw notAudio(path, "no channels or sample rate");
  // A rate no recording has (1 Hz) turns a small file into hours of audio
  // once converted to the working rate.
  if (info.samplerate < kMinSampleRate || info.samplerate > kMaxSampleRate)
    throw notAudio(path, "its sample rate of " + std::to_string(info.samplerate) + " Hz is outside " +
                             std::to_string(kMinSampleRate) + "…" + std::to_string(kMaxSampleRate) + " Hz");
  // Integer files read as floats in −1…1; float files keep their values.
  processingFormat_ = AudioFormat::standard(static_cast<double>(info.samplerate), static_cast<uint32_t>(info.channels));
  length_ = std::max<sf_count_t>(info.frames, 0);
  // A decoder that cannot tell its length up front: count the frames once.
  if (info.frames == SF_COUNT_MAX) {
    length_ = 0;
    std::vector<float> scratch(4096 * static_cast<size_t>(info.channels));
    for (sf_count_t n; (n = sf_readf_float(handle_->file, scratch.data(), 4096)) > 0;) length_ += n;
    if (sf_seek(handle_->file, 0, SEEK_SET) != 0) throw readFailed(path, "the file cannot be rewound");
  }
  if (length_ == 0 && declaresMissingData(handle_->file)) {
    throw notAudio(path, "the audio data is missing or cut short");
  }
}

AudioFileReader::~AudioFileReader() = default;

void AudioFileReader::read(PCMBuffer& buffer, uint32_t frames) {
  if (buffer.format() != processingFormat_) {
    throw std::invalid_argument("audio file read into a buffer of another format");
  }
  frames = std::min(frames, buffer.frameCapacity());
  buffer.setFrameLength(0);
  if (frames == 0) return;
  const uint32_t channels = processingFormat_.channelCount;
  sf_count_t got = 0;
  // A NaN or infinite sample is refused before the buffer claims any frame.
  const auto refuseNonFinite = [&](const float* samples) {
    if (got <= 0) return;
    const size_t count = static_cast<size_t>(got) * channels;
    const size_t at = firstNonFinite(samples, count);
    if (at < count) throw NonFiniteAudioError(path_, position_ + static_cast<int64_t>(at / channels));
  };
  if (channels == 1) {
    got = sf_readf_float(handle_->file, buffer.floatChannelData(0), frames);
    refuseNonFinite(buffer.floatChannelData(0));
  } else {
    interleaved_.resize(static_cast<size_t>(frames) * channels);
    got = sf_readf_float(handle_->file, interleaved_.data(), frames);
    refuseNonFinite(interleaved_.data());
    for (uint32_t c = 0; c < channels && got > 0; ++c) {
      float* out = buffer.floatChannelData(c);
      const float* in = interleaved_.data() + c;
      for (sf_count_t i = 0; i < got; ++i) out[i] = in[i * channels];
    }
  }
  if (got < 0) got = 0;
  if (got == 0) {
    const int err = sf_error(handle_->file);
    if (err != SF_ERR_NO_ERROR) throw readFailed(path_, sf_error_number(err));
    // A decoder that gives up before the length the file declares (lost
    // sync in damaged data) would otherwise pass for a shorter recording.
    if (position_ < length_) {
      throw readFailed(path_, "the audio data ends early, at frame " + std::to_string(position_) + " of " +
                                  std::to_string(length_));
    }
  }
  position_ += got;
  if (position_ > length_) length_ = position_;
  buffer.setFrameLength(static_cast<uint32_t>(got));
}

struct AudioFileWriter::Handle {
  SNDFILE* file = nullptr;
  ~Handle() {
    if (file) sf_close(file);
  }
};

AudioFileWriter::AudioFileWriter(const std::filesystem::path& path, AudioFileType type, AudioFileEncoding encoding,
                                 double sampleRate, uint32_t channels)
    : path_(path), handle_(std::make_unique<Handle>()), channels_(channels) {
  int major = SF_FORMAT_WAV;
  switch (type) {
    case AudioFileType::wav: major = SF_FORMAT_WAV; break;
    case AudioFileType::aiff: major = SF_FORMAT_AIFF; break;
    case AudioFileType::flac: major = SF_FORMAT_FLAC; break;
    case AudioFileType::ogg: major = SF_FORMAT_OGG; break;
    case AudioFileType::raw: major = SF_FORMAT_RAW; break;
  }
  int minor = SF_FORMAT_PCM_16;
  switch (encoding) {
    case AudioFileEncoding::pcm16: minor = SF_FORMAT_PCM_16; break;
    case AudioFileEncoding::pcm24: minor = SF_FORMAT_PCM_24; break;
    case AudioFileEncoding::pcm32: minor = SF_FORMAT_PCM_32; break;
    case AudioFileEncoding::float32: minor = SF_FORMAT_FLOAT; break;
    case AudioFileEncoding::vorbis: minor = SF_FORMAT_VORBIS; break;
  }
  SF_INFO info{};
  info.samplerate = static_cast<int>(std::lround(sampleRate));
  info.channels = static_cast<int>(channels);
  info.format = major | minor;
  if (!sf_format_check(&info)) throw writeFailed(path, "unsupported file type and encoding");
  handle_->file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (handle_->file == nullptr) {
    const int err = errno;
    if (err != 0) throw SystemError::fromErrno(err, path.string(), false);
    throw writeFailed(path, sf_strerror(nullptr));
  }
}

AudioFileWriter::~AudioFileWriter() = default;

void AudioFileWriter::write(const float* interleaved, size_t frames) {
  if (handle_->file == nullptr) throw writeFailed(path_, "the file is closed");
  const sf_count_t n = sf_writef_float(handle_->file, interleaved, static_cast<sf_count_t>(frames));
  if (n != static_cast<sf_count_t>(frames)) throw writeFailed(path_, sf_strerror(handle_->file));
}

void AudioFileWriter::close() {
  if (handle_->file == nullptr) return;
  const int rc = sf_close(handle_->file);
  handle_->file = nullptr;
  if (rc != 0) throw writeFailed(path_, sf_error_number(rc));
}

}  // namespace platform::audio
