/*
 * Implements the recogniser's error cases and two helpers that turn any captured exception into
 * text. Each factory passes a case name, a message and a payload to platform::Error. The three
 * wrapping cases keep the original exception pointer: their message carries its user-facing text
 * and their payload carries its diagnostic description. describeError recovers the exception's
 * type by rethrowing the pointer, then applies the caller's accessor to platform errors and what()
 * to standard exceptions.
 */
#include "Sonavek/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"

#include <utility>

namespace sonavek {

// Any source other than system yields "microphone".
std::string audioSourceName(AudioSource source) {
  return source == AudioSource::system ? "system" : "microphone";
}

namespace {

template <typename F>
std::string describeError(std::exception_ptr error, F&& ofPlatformError) {
  // A null pointer is answered before the rethrow, because std::rethrow_exception on a null
  // exception_ptr is undefined behaviour.
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const platform::Error& e) {
    return ofPlatformError(e);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // Anything thrown that is neither kind, such as an int, also reads as "unknown error".
    return "unknown error";
  }
}

}  // namespace

std::string errorMessage(std::exception_ptr error) {
  return describeError(error, [](const platform::Error& e) { return e.message(); });
}

std::string errorDescription(std::exception_ptr error) {
  return describeError(error, [](const platform::Error& e) { return e.description(); });
}

// Private, so every error is built through one of the named factories. Only those factories decide
// which cases keep an underlying error.
SlidingWindowAsrError::SlidingWindowAsrError(Kind kind, std::string caseName, std::string message,
                                             std::vector<std::string> payload, std::exception_ptr underlying)
    : platform::Error(std::move(caseName), std::move(message), std::move(payload)),
      kind_(kind),
      underlying_(std::move(underlying)) {}

SlidingWindowAsrError SlidingWindowAsrError::streamAlreadyExists(AudioSource source) {
  const std::string name = audioSourceName(source);
  return SlidingWindowAsrError(Kind::streamAlreadyExists, "streamAlreadyExists",
                               "A stream already exists for source: " + name, {name});
}

SlidingWindowAsrError SlidingWindowAsrError::audioBufferProcessingFailed(std::exception_ptr error) {
  // The same pointer is rethrown twice, once for the message and once for the description, and is
  // then kept whole as the underlying error.
  return SlidingWindowAsrError(Kind::audioBufferProcessingFailed, "audioBufferProcessingFailed",
                               "Audio buffer processing failed: " + errorMessage(error), {errorDescription(error)},
                               error);
}

SlidingWindowAsrError SlidingWindowAsrError::audioConversionFailed(std::exception_ptr error) {
  return SlidingWindowAsrError(Kind::audioConversionFailed, "audioConversionFailed",
                               "Audio conversion failed: " + errorMessage(error), {errorDescription(error)}, error);
}

SlidingWindowAsrError SlidingWindowAsrError::modelProcessingFailed(std::exception_ptr error) {
  return SlidingWindowAsrError(Kind::modelProcessingFailed, "modelProcessingFailed",
                               "Model processing failed: " + errorMessage(error), {errorDescription(error)}, error);
}

SlidingWindowAsrError SlidingWindowAsrError::invalidConfiguration(const std::string& message) {
  // The message is embedded unquoted, while the payload holds its quoted form.
  return SlidingWindowAsrError(Kind::invalidConfiguration, "invalidConfiguration", "Invalid configuration: " + message,
                               {platform::diag::quoted(message)});
}

SlidingWindowAsrError SlidingWindowAsrError::modelsNotLoaded() {
  return SlidingWindowAsrError(Kind::modelsNotLoaded, "modelsNotLoaded", "ASR models have not been loaded", {});
}

SlidingWindowAsrError SlidingWindowAsrError::bufferOverflow() {
  return SlidingWindowAsrError(Kind::bufferOverflow, "bufferOverflow", "Audio buffer overflow occurred", {});
}

}  // namespace sonavek
