/*
 * Converts an audio file into a temporary file of mono float samples at a target rate, then maps
 * that file as a sample source. makeDiskBackedSource checks free disk space, creates the file and
 * builds a format converter. It then hands these to streamConversion, which pulls fixed-size
 * blocks from the reader through a callback and appends each converted output block to the file. A
 * guard removes the temporary file on any failure after the file was created, and keeps it once
 * the mapped source exists. Errors raised inside the converter's input callback are stored rather
 * than thrown, and are checked after each conversion call.
 */
#include "Sonavek/Shared/Audio/AudioSourceFactory.hpp"
#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/Shared/Audio/AudioConverter.hpp"

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Audio/FormatConverter.hpp"
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/MappedFile.hpp"
#include "Platform/Core/TemporaryFiles.hpp"
#include "Platform/Core/NumberText.hpp"

#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>

namespace sonavek {

using platform::audio::AudioFileReader;
using platform::audio::AudioFormat;
using platform::audio::ConverterInputStatus;
using platform::audio::ConverterOutputStatus;
using platform::audio::FormatConverter;
using platform::audio::PCMBuffer;

namespace {

// Frames read from the file per input block; the output buffer is sized from this.
constexpr uint32_t inputFrames = 16384;

// On failure the message names `reportedFrames`. For the output buffer, that is the computed size
// before the 1024-frame minimum is applied.
PCMBuffer allocate(const AudioFormat& format, uint32_t frames, const char* kind, uint32_t reportedFrames) {
  auto buffer = PCMBuffer::make(format, frames);
  if (!buffer) {
    throw AudioSourceError::processingFailed("Failed to allocate " + std::string(kind) + " buffer (" +
                                             std::to_string(reportedFrames) + " frames)");
  }
  return std::move(*buffer);
}

/// Removes the temporary file unless the call succeeded: a failed
/// conversion must not leave a stray file behind that nobody knows the name of.
class TemporaryFileGuard {
 public:
  // The guard starts disarmed, so nothing is removed unless arm() ran after the file was created.
  explicit TemporaryFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  // Runs on every exit from makeDiskBackedSource, including exceptions. It deletes only between
  // arm() and release().
  ~TemporaryFileGuard() {
    if (armed_) platform::files::temporary::remove(path_);
  }
  void arm() { armed_ = true; }
  void release() { armed_ = false; }

 private:
  std::filesystem::path path_;
  bool armed_ = false;
};

/// Converts the whole file into `out`, one block at a time; returns the
/// number of samples written.
int64_t streamConversion(AudioFileReader& file, FormatConverter& converter, const AudioFormat& target,
                         platform::files::WritableFile& out) {
  const AudioFormat& source = file.processingFormat();
  PCMBuffer input = allocate(source, inputFrames, "input", inputFrames);
  // The output must hold one converted input block. For example, 44100 Hz to 16000 Hz gives
  // ceil(16000 × 16384 / 44100) = ceil(5944.3) = 5945 frames.
  const double c = std::ceil(target.sampleRate * inputFrames / source.sampleRate);
  // The clamp keeps the double within uint32 range before the cast.
  const auto outFrames = static_cast<uint32_t>(std::clamp(c, 0.0, 4294967295.0));
  // At least 1024 frames are allocated, even when the ratio gives fewer.
  PCMBuffer output = allocate(target, std::max<uint32_t>(outFrames, 1024), "output", outFrames);

  // Shared with the input block, which a converter may call from another thread.
  std::mutex endMutex;
  // Once set, every later callback reports end of stream without touching the file again.
  bool endOfInput = false;
  std::mutex errorMutex;
  // A read error is recorded here rather than thrown, so the converter call returns normally and
  // the loop below raises it.
  std::optional<platform::SystemError> readError;
  std::exception_ptr invalidAudio;

  // The frame count the converter asks for is ignored; each call reads at most `inputFrames`.
  const auto inputBlock = [&](uint32_t, ConverterInputStatus& status) -> const PCMBuffer* {
    {
      std::lock_guard lock(endMutex);
      if (endOfInput) {
        status = ConverterInputStatus::endOfStream;
        return nullptr;
      }
    }
    // Frames still unread. When none remain, the block is emptied, which ends the stream.
    const int64_t left = file.length() - file.framePosition();
    if (left > 0) {
      try {
        file.read(input, static_cast<uint32_t>(std::min<int64_t>(inputFrames, left)));
      } catch (const platform::audio::NonFiniteAudioError&) {
        std::lock_guard lock(errorMutex);
        invalidAudio = std::current_exception();
        // A failed read leaves an empty block, so it is treated as end of input and the loop
        // reports the stored error afterwards.
        input.setFrameLength(0);
      } catch (const platform::SystemError& e) {
        std::lock_guard lock(errorMutex);
        readError = e;
        input.setFrameLength(0);
      }
    } else {
      input.setFrameLength(0);
    }
    // Only a non-empty block is offered as data; an empty one flips `endOfInput`.
    if (input.frameLength() > 0) {
      status = ConverterInputStatus::haveData;
      return &input;
    }
    std::lock_guard lock(endMutex);
    endOfInput = true;
    status = ConverterInputStatus::endOfStream;
    return nullptr;
  };

  int64_t total = 0;
  // Each convert call fills at most one output buffer. The loop repeats until the converter
  // reports end of stream.
  for (;;) {
    // Resets the frame count so output from an earlier round is not written again.
    output.setFrameLength(0);
    std::optional<platform::SystemError> error;
    const auto status = converter.convert(output, error, inputBlock);
    if (error) throw AudioSourceError::processingFailed("Audio conversion failed: " + error->localizedDescription());
    if (status == ConverterOutputStatus::error) throw AudioSourceError::processingFailed("Audio conversion failed: Unknown error");
    {
      // Checked after every convert call, because the input callback only records errors.
      std::lock_guard lock(errorMutex);
      // A non-finite sample is re-raised through rethrowReadError instead of being wrapped as a
      // processing failure.
      if (invalidAudio) rethrowReadError(invalidAudio);
      if (readError) throw AudioSourceError::processingFailed("Failed while reading audio: " + readError->message());
    }
    if (output.frameLength() > 0) {
      const float* data = output.floatChannelData(0);
      if (data == nullptr) throw AudioSourceError::processingFailed("Missing channel data during conversion");
      // Writes channel 0 only; the target format has one channel.
      out.write(data, static_cast<size_t>(output.frameLength()) * sizeof(float));
      total += output.frameLength();
    }
    // Samples returned together with endOfStream were already written and counted above.
    if (status == ConverterOutputStatus::endOfStream) return total;
  }
}

}  // namespace

AudioSourceFactory::DiskBackedResult AudioSourceFactory::makeDiskBackedSource(const std::filesystem::path& url,
                                                                              int targetSampleRate) const {
  // Start time for the reported `loadDuration`, which covers conversion and mapping.
  const auto start = std::chrono::steady_clock::now();
  // A fresh UUID gives each request its own file name.
  const std::filesystem::path tempURL =
      platform::paths::temporaryDirectory() / ("sonavek-streaming-" + platform::uuidString() + ".raw");
  TemporaryFileGuard guard(tempURL);
  try {
    AudioFileReader file(url);
    const AudioFormat& processing = file.processingFormat();
    const AudioFormat target = AudioFormat::standard(static_cast<double>(targetSampleRate), 1);

    // The converted samples must fit where they are written: a short file
    // declaring a huge length would otherwise fill the disk before failing.
    const double neededBytes = std::ceil(static_cast<double>(file.length()) * target.sampleRate /
                                         processing.sampleRate) * sizeof(float);
    // If the free-space query fails, the check is skipped and conversion goes ahead.
    std::error_code spaceError;
    const auto space = std::filesystem::space(tempURL.parent_path(), spaceError);
    if (!spaceError && neededBytes > static_cast<double>(space.available)) {
      throw AudioSourceError::processingFailed(
          "Not enough free space for the temporary audio buffer in " + tempURL.parent_path().string() + " (" +
          platform::numtext::format("%.0f", neededBytes) + " bytes needed, " + std::to_string(space.available) +
          " available)");
    }

    // Held in an optional so creation can fail inside its own try block while the handle stays
    // usable afterwards.
    std::optional<platform::files::WritableFile> handle;
    try {
      handle.emplace(platform::files::temporary::createNew(tempURL));
    } catch (const platform::SystemError&) {
      throw AudioSourceError::processingFailed("Failed to create temporary audio buffer at " + tempURL.string());
    }
    // Armed only now: if createNew threw, there is no file of ours to remove.
    guard.arm();

    // A null converter means this pair of formats cannot be converted.
    auto converter = FormatConverter::make(processing, target);
    if (!converter) {
      throw AudioSourceError::processingFailed("Unsupported audio format " + processing.description() +
                                               "; failed to create converter");
    }
    logger.debug("Streaming conversion " + platform::numtext::shortest(processing.sampleRate) + "Hz×" +
                 std::to_string(processing.channelCount) + "ch → " + platform::numtext::shortest(target.sampleRate) +
                 "Hz×" + std::to_string(target.channelCount) + "ch");

    int64_t written = 0;
    try {
      written = streamConversion(file, *converter, target, *handle);
    } catch (const std::exception& e) {
      logger.error("Streaming conversion failed before file mapping: " + platform::describeException(e));
      throw;
    }
    // Not forced to disk: the file only lives for this request and is read
    // back through the page cache; closing still reports a failed write.
    handle->close();

    std::error_code ec;
    // The size is only logged; failing to read it does not stop the call.
    const auto size = std::filesystem::file_size(tempURL, ec);
    if (!ec) logger.debug("Streaming audio temp file size=" + std::to_string(size) + " bytes");
    logger.debug("Streaming audio total samples=" + std::to_string(written));

    auto mapped = std::make_shared<const platform::files::MappedFile>(tempURL);
    DiskBackedAudioSampleSource source(std::move(mapped), tempURL);
    // A mismatch is only logged; the source keeps its own mapped count.
    if (source.sampleCount() != written) {
      logger.warning("Mapped sample count mismatch (reported=" + std::to_string(source.sampleCount()) +
                     ", tracked=" + std::to_string(written) + "); continuing");
    }
    // From here on the file outlives this call, together with the returned source.
    guard.release();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {std::move(source), seconds};
  } catch (const AudioSourceError&) {
    throw;
  } catch (const ASRError&) {
    throw;  // audio refused as invalid
  } catch (const std::exception& e) {
    const std::string text = platform::messageOf(e);
    logger.error("Streaming audio source creation failed: " + text);
    throw AudioSourceError::processingFailed(text);
  }
}

}  // namespace sonavek
