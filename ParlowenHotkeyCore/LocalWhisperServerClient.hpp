#pragma once

#include "ParlowenHotkeyCore/JSONValue.hpp"
#include "ParlowenHotkeyCore/LocalWhisperServerError.hpp"
#include "ParlowenHotkeyCore/LocalWhisperServerTranscript.hpp"
#include "Platform/Core/Clock.hpp"
#include "Platform/Core/Json.hpp"
#include "Platform/Net/Url.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlowen {

/// Blocking client of a local transcription server that speaks the
/// whisper.cpp server's protocol: a multipart upload of a WAV file to the
/// inference route, answered by a JSON object, and a "/health" route.
///
/// Only plain-HTTP loopback endpoints are used; any other is refused before
/// anything is read or sent (`nonLoopbackEndpoint`, or `invalidURL` for
/// another scheme). Every call takes at most its time-out plus a short grace,
/// reading the audio file and building the body included, and then throws
/// `requestTimedOut`. The audio file must be a regular file no larger than a
/// WAV file can be; a reply longer than `maximumReplyBytes` fails the
/// transfer. Transfer errors (as
/// `platform::SystemError` of the URL domain), file errors and the JSON
/// parser's error pass through unchanged. Calls block the calling thread:
/// never call them from the main thread.
struct LocalWhisperServerClient {
  LocalWhisperServerClient() = delete;

  static constexpr double healthGraceSeconds = 0.2;
  static constexpr double transcribeGraceSeconds = 0.5;
  /// Clips shorter than this are never judged truncated.
  static constexpr double completenessMinimumSeconds = 18;
  /// Largest audio file uploaded: the largest WAV file, whose RIFF size
  /// (the file less 8 bytes) must fit in 32 bits.
  static constexpr uint64_t maximumUploadBytes = 8 + uint64_t{0xFFFF'FFFF};
  /// Longest reply body read (a transcript reply is a few kilobytes).
  static constexpr uint64_t maximumReplyBytes = 16 * 1024 * 1024;

  /// Succeeds when the server's "/health" route answers 2xx.
  static void health(const platform::net::Url& endpoint, double timeout);
  /// Transcribes a short synthetic clip (a 440 Hz tone of 0.2 seconds).
  static LocalWhisperServerTranscript probe(const platform::net::Url& endpoint, double timeout);
  /// Uploads the WAV file to the endpoint and grades the reply.
  static LocalWhisperServerTranscript transcribe(const std::filesystem::path& audioURL,
                                                 const platform::net::Url& endpoint, double timeout);
  /// The same, timed by `clock` (the wall clock for the seconds, the
  /// monotonic clock for the time-out).
  static LocalWhisperServerTranscript transcribe(const std::filesystem::path& audioURL,
                                                 const platform::net::Url& endpoint, double timeout,
                                                 const platform::Clock& clock);

  // The rules the operations are made of, open for testing.

  /// The host lower-cased is "localhost", "127.0.0.1" or "::1".
  static bool isLoopbackHost(const std::optional<std::string>& host);
  /// The endpoint's scheme is "http" (in any case).
  static bool isHTTPEndpoint(const platform::net::Url& endpoint);
  static std::vector<uint8_t> multipartBody(const std::filesystem::path& audioURL, const std::string& boundary);
  /// The file name as the part header quotes it: line feed, carriage return
  /// and double quote percent-encoded ("%0A", "%0D", "%22"), so that a name
  /// can neither end the header line nor the quoted string.
  static std::string multipartFileName(std::string_view name);
  /// Writes the probe clip into the temporary folder and returns its path.
  static std::filesystem::path writeProbeWAV();
  /// Frames divided by the sample rate of a WAV file; absent when unreadable.
  static std::optional<double> audioDurationSeconds(const std::filesystem::path& audioURL);
  static std::vector<std::string> normalizedTokens(std::string_view text);
  /// Empty when the text looks complete for the clip's length.
  static std::string serverCompletenessFallbackReason(const std::filesystem::path& audioURL, std::string_view text);
  /// Completeness check for a known duration (absent: unreadable).
  static std::string completenessFallbackReason(std::optional<double> durationSeconds, std::string_view text);
  static bool isNoSpeechText(std::string_view text);
  static JSONValueMap qualityFields(const std::filesystem::path& audioURL, const std::string& text,
                                    const std::string& fallbackReason);
  /// Booleans, numbers and strings of a parsed object; other values dropped.
  static JSONValueMap jsonValueMap(const platform::Json& object);
  static std::string serverEngine(const platform::Json& reply, const std::string& fallbackReason);
};

}  // namespace parlowen
