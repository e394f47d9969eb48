/*
 * Talks to a transcription server on the local machine over plain HTTP and turns its JSON reply
 * into a graded transcript. `transcribe` checks the endpoint and fixes one monotonic deadline. It
 * then builds a multipart body with the WAV file read straight in and sends it through `exchange`.
 * Finally it parses the reply and adds its own judgements: a truncation check from the clip's
 * duration, a no-speech check, and quality fields that the server's own quality object may
 * override. `health` and `probe` reuse the same endpoint checks and exchange; `probe` transcribes
 * a generated tone and deletes it afterwards.
 */
#include "ParlowenHotkeyCore/LocalWhisperServerClient.hpp"

#include "ParlowenHotkeyCore/MonoPCM16WAVWriter.hpp"
#include "ParlowenHotkeyCore/TranscriptQualityPolicy.hpp"
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/Core/NumberText.hpp"
#include "Platform/Net/HttpClient.hpp"
#include "Platform/Text/Text.hpp"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <set>

namespace parlowen {

namespace net = platform::net;
namespace text = platform::text;

namespace {

// Route and engine names used when the reply gives none or a blank one; the suffix is appended to
// the route whenever a truncation reason was found.
constexpr std::string_view defaultRoute = "fast_server_native";
constexpr std::string_view defaultEngine = "local.server.native";
constexpr std::string_view fallbackSkippedSuffix = "_process_fallback_skipped";

/// Half away from zero, three decimals.
double roundedToMilliseconds(double v) { return std::round(v * 1000) / 1000; }

/// The monotonic time by which a call must be over: `timeout` (negative and
/// NaN count as 0) plus `grace` from now; absent when too far to count.
std::optional<platform::SteadyClock::time_point> deadlineFrom(const platform::Clock& clock, double timeout,
                                                              double grace) {
  // Example: a timeout of 2.5 with a grace of 0.5 gives 3.0 s, which becomes 3000 ms; a NaN or
  // negative timeout leaves just the grace.
  const double wait = (std::isnan(timeout) || timeout < 0 ? 0 : timeout) + grace;
  // Rounding up keeps a fraction of a millisecond from shortening the wait, e.g. 0.0004 s becomes
  // 1 ms.
  const double waitMilliseconds = std::ceil(wait * 1000);
  // About 300 years: beyond that (infinity included) there is no limit.
  if (!(waitMilliseconds < 1e13)) return std::nullopt;
  return clock.monotonicNow() + std::chrono::milliseconds(static_cast<long long>(waitMilliseconds));
}

void throwIfPast(const platform::Clock& clock, const std::optional<platform::SteadyClock::time_point>& deadline) {
  // Reaching the deadline exactly counts as past, so a deadline equal to now fails at once.
  if (deadline && clock.monotonicNow() >= *deadline) throw LocalWhisperServerError::requestTimedOut();
}

/// Sends the request and hands back a 2xx answer, by the deadline. Loopback
/// plain HTTP only, so never through a proxy, and with a bounded reply.
net::HttpResponse exchange(net::HttpRequest request, const platform::Clock& clock,
                           const std::optional<platform::SteadyClock::time_point>& deadline) {
  // Forces a direct connection, plain HTTP and the reply cap whatever the caller set, since every
  // request here goes to a loopback address.
  request.proxy = "";
  request.allowedSchemes = {"http"};
  request.maxBodyBytes = LocalWhisperServerClient::maximumReplyBytes;
  if (deadline) {
    throwIfPast(clock, deadline);
    // The time left is rounded up to whole milliseconds and never set below 1 ms, so a remainder
    // under a millisecond does not become a zero time-out; the check above has already thrown if
    // nothing is left.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock.monotonicNow());
    request.timeout = std::max(left, std::chrono::milliseconds(1));
  }
  net::HttpResponse response;
  try {
    response = net::send(request);
  } catch (const platform::SystemError& e) {
    // Only the transfer library's own time-out becomes `requestTimedOut`; every other system error
    // passes through unchanged.
    if (e.domain() == platform::domain::url && e.code() == platform::urlcode::timedOut) {
      throw LocalWhisperServerError::requestTimedOut();
    }
    throw;
  }
  if (!response.isSuccess()) {
    std::optional<std::string> body;
    // The failing body rides along in the error only when it is non-empty and valid UTF-8; a
    // binary body leaves just the status.
    if (!response.body.empty()) {
      std::string bodyText = response.bodyText();
      if (text::isValidUtf8(bodyText)) body = std::move(bodyText);
    }
    throw LocalWhisperServerError::httpStatus(response.status, std::move(body));
  }
  return response;
}

void append(std::vector<uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// Little-endian, as RIFF fields are stored: the bytes 10 00 00 00 (hex) read as 16.
uint32_t readU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

/// Trims white space, line breaks and the marks that servers wrap their
/// no-speech notes in.
std::string trimmedNoSpeechMarks(std::string_view s) {
  // `_` is stripped only at the ends here; `isNoSpeechText` turns inner ones into spaces
  // afterwards.
  static constexpr std::u32string_view marks = U"[](){}<>._- ";
  const std::u32string cps = text::decode(s);
  const auto strip = [](char32_t c) { return text::isWhitespace(c) || text::isNewline(c) || marks.find(c) != std::u32string_view::npos; };
  std::size_t b = 0, e = cps.size();
  while (b < e && strip(cps[b])) ++b;
  while (e > b && strip(cps[e - 1])) --e;
  return text::encode(std::u32string_view(cps).substr(b, e - b));
}

// Owns a descriptor and closes it when the scope ends, so every throw after a successful open
// still closes the file.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

/// The upload body, with the audio read straight into place (it is not
/// copied a second time). Only a regular file of at most the WAV size is
/// read, and only as far as its size when it was opened. `beforeEachRead`
/// runs before every piece of the file is read and may throw to stop.
template <typename Check>
std::vector<uint8_t> buildMultipartBody(const std::filesystem::path& audioURL, const std::string& boundary,
                                        Check&& beforeEachRead) {
  // The deadline is checked once before opening, so an already expired call does no file work.
  beforeEachRead();
  OpenFile audio;
  // Non-blocking, so that a FIFO is refused at once instead of waiting for a writer.
  audio.fd = ::open(audioURL.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (audio.fd < 0) throw platform::SystemError::fromErrno(errno, audioURL.string());
  // Checked on the open descriptor rather than the path, so the file checked is the file that is
  // read.
  platform::files::requireRegularFile(audio.fd, audioURL, LocalWhisperServerClient::maximumUploadBytes);
  struct stat st {};
  if (::fstat(audio.fd, &st) != 0) throw platform::SystemError::fromErrno(errno, audioURL.string());
  // The size is taken once here: later growth is not read, and a shrink ends the copy early at end
  // of file.
  const auto size = static_cast<uint64_t>(st.st_size);

  std::vector<uint8_t> body;
  const auto field = [&](std::string_view name, std::string_view value) {
    append(body, "--" + boundary + "\r\n");
    append(body, "Content-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n");
    append(body, std::string(value) + "\r\n");
  };
  const std::string fileName = LocalWhisperServerClient::multipartFileName(audioURL.filename().string());
  // Room for the audio plus the boundaries, the quoted name and the fixed header text, so the
  // vector need not grow while the file streams in; 512 is slack for the header lines.
  body.reserve(static_cast<size_t>(size) + 4 * boundary.size() + fileName.size() + 512);
  // The plain fields come before the file part: a JSON reply, temperature 0.0 and translate set to
  // true.
  field("response_format", "json");
  field("temperature", "0.0");
  field("translate", "true");
  append(body, "--" + boundary + "\r\n");
  append(body, "Content-Disposition: form-data; name=\"file\"; filename=\"" + fileName + "\"\r\n");
  append(body, "Content-Type: audio/wav\r\n\r\n");
  // A reusable buffer of at most 1 MiB; an empty file makes it empty and the loop never runs.
  std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(size, 1 << 20)));
  for (uint64_t left = size; left > 0;) {
    beforeEachRead();
    // Never asks for more than is left, so at most `size` bytes are read in total.
    const ssize_t n = ::read(audio.fd, piece.data(), static_cast<size_t>(std::min<uint64_t>(left, piece.size())));
    if (n < 0) {
      // An interrupted read is retried, and the deadline check at the top of the loop still runs
      // each time.
      if (errno == EINTR) continue;
      throw platform::SystemError::fromErrno(errno, audioURL.string());
    }
    // End of file before `size` bytes: the part ends with what was read.
    if (n == 0) break;
    body.insert(body.end(), piece.begin(), piece.begin() + n);
    left -= static_cast<uint64_t>(n);
  }
  // The CRLF before the closing delimiter ends the file part and is not part of the audio.
  append(body, "\r\n--" + boundary + "--\r\n");
  return body;
}

}  // namespace

// Compares the literal host text only; other loopback addresses and names are refused.
bool LocalWhisperServerClient::isLoopbackHost(const std::optional<std::string>& host) {
  if (!host) return false;
  const std::string h = text::lowercased(*host);
  return h == "localhost" || h == "127.0.0.1" || h == "::1";
}

void LocalWhisperServerClient::health(const net::Url& endpoint, double timeout) {
  // The host is checked before the scheme, so a non-loopback https URL reports
  // `nonLoopbackEndpoint` rather than `invalidURL`.
  if (!isLoopbackHost(endpoint.host())) throw LocalWhisperServerError::nonLoopbackEndpoint();
  if (!isHTTPEndpoint(endpoint)) throw LocalWhisperServerError::invalidURL();
  const platform::Clock& clock = platform::Clock::system();
  const auto deadline = deadlineFrom(clock, timeout, healthGraceSeconds);
  net::Url::Components parts = endpoint.components();
  parts.path = "/health";
  parts.query.reset();
  parts.fragment.reset();
  const auto url = net::Url::assemble(parts);
  if (!url) throw LocalWhisperServerError::invalidURL();
  net::HttpRequest request;
  request.method = "GET";
  request.url = *url;
  // Only the status matters; the body of a 2xx answer is discarded.
  exchange(std::move(request), clock, deadline);
}

std::string LocalWhisperServerClient::multipartFileName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  // Example: the name a"b.wav becomes a%22b.wav; every other byte, non-ASCII UTF-8 included, is
  // copied as is.
  for (const char c : name) {
    switch (c) {
      case '\n': out += "%0A"; break;
      case '\r': out += "%0D"; break;
      case '"': out += "%22"; break;
      default: out += c;
    }
  }
  return out;
}

bool LocalWhisperServerClient::isHTTPEndpoint(const net::Url& endpoint) {
  return text::lowercased(endpoint.scheme()) == "http";
}

std::vector<uint8_t> LocalWhisperServerClient::multipartBody(const std::filesystem::path& audioURL,
                                                              const std::string& boundary) {
  // No deadline here: the per-read check does nothing.
  return buildMultipartBody(audioURL, boundary, [] {});
}

std::filesystem::path LocalWhisperServerClient::writeProbeWAV() {
  constexpr uint32_t sampleRate = 16000;
  constexpr std::size_t sampleCount = 3200;
  // Each 16-bit mono sample is 2 bytes, so the data size is 6400 bytes.
  const auto header = MonoPCM16WAVWriter::header(sampleRate, sampleCount * 2);
  std::vector<uint8_t> bytes(header.begin(), header.end());
  for (std::size_t i = 0; i < sampleCount; ++i) {
    // A 440 Hz sine at amplitude 1600 out of a full scale of 32767, sampled at 16 kHz; 3200
    // samples make 0.2 s.
    const double v = std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / sampleRate) * 1600;
    // The signed sample is reinterpreted as unsigned so that its two bytes can be pushed low byte
    // first, as WAV stores them.
    const auto sample = static_cast<uint16_t>(static_cast<int16_t>(std::round(v)));
    bytes.push_back(static_cast<uint8_t>(sample));
    bytes.push_back(static_cast<uint8_t>(sample >> 8));
  }
  // A fresh UUID in the name keeps concurrent probes from sharing a file.
  const auto path = platform::paths::temporaryDirectory() / ("parlowen-kestrow-probe-" + platform::uuidString() + ".wav");
  platform::files::writeAtomically(path, bytes.data(), bytes.size());
  return path;
}

std::optional<double> LocalWhisperServerClient::audioDurationSeconds(const std::filesystem::path& audioURL) {
  std::ifstream in(audioURL, std::ios::binary);
  if (!in) return std::nullopt;
  std::array<uint8_t, 12> riff{};
  // The 12-byte RIFF header: tag at byte 0, size at byte 4 (not used), form type at byte 8.
  if (!in.read(reinterpret_cast<char*>(riff.data()), riff.size())) return std::nullopt;
  if (std::string_view(reinterpret_cast<const char*>(riff.data()), 4) != "RIFF" ||
      std::string_view(reinterpret_cast<const char*>(riff.data()) + 8, 4) != "WAVE") {
    return std::nullopt;
  }
  std::error_code ec;
  const auto fileSize = std::filesystem::file_size(audioURL, ec);
  if (ec) return std::nullopt;
  std::optional<uint32_t> rate;
  std::optional<uint16_t> blockAlign;
  // `offset` tracks the stream position by hand, so the data length can be checked against the
  // file size.
  uint64_t offset = 12;
  while (true) {
    std::array<uint8_t, 8> chunk{};
    if (!in.read(reinterpret_cast<char*>(chunk.data()), chunk.size())) return std::nullopt;
    offset += 8;
    const std::string_view id(reinterpret_cast<const char*>(chunk.data()), 4);
    const uint32_t size = readU32(chunk.data() + 4);
    if (id == "fmt ") {
      std::array<uint8_t, 16> fmt{};
      // A fmt chunk shorter than the 16 bytes of PCM format fields is refused.
      if (size < fmt.size() || !in.read(reinterpret_cast<char*>(fmt.data()), fmt.size())) return std::nullopt;
      // The sample rate sits at byte 4 and the block align (bytes per frame) at byte 12 of the fmt
      // fields.
      rate = readU32(fmt.data() + 4);
      blockAlign = readU16(fmt.data() + 12);
      // Skips the rest of the chunk and its pad byte: a chunk of odd size is followed by one
      // padding byte.
      in.seekg(static_cast<std::streamoff>(size - fmt.size() + (size & 1)), std::ios::cur);
    } else if (id == "data") {
      // A data chunk before any fmt chunk, or a zero rate or block align, gives no duration rather
      // than a division by zero.
      if (!rate || !blockAlign || *rate == 0 || *blockAlign == 0) return std::nullopt;
      // A file still being written says 0 (or too much): count what is there.
      uint64_t dataBytes = size;
      const uint64_t available = fileSize > offset ? fileSize - offset : 0;
      if (dataBytes == 0 || dataBytes > available) dataBytes = available;
      // Whole frames only: e.g. 6401 bytes with block align 2 at 16000 Hz give 3200 frames, which
      // is 0.2 s.
      return static_cast<double>(dataBytes / *blockAlign) / static_cast<double>(*rate);
    } else {
      in.seekg(static_cast<std::streamoff>(size) + (size & 1), std::ios::cur);
    }
    // Also reached after fmt, keeping `offset` at the start of the next chunk header.
    offset += static_cast<uint64_t>(size) + (size & 1);
    // A failed read or seek ends the walk without a duration, including running off the end
    // without finding a data chunk.
    if (!in) return std::nullopt;
  }
}

std::vector<std::string> LocalWhisperServerClient::normalizedTokens(std::string_view input) {
  return text::words(text::lowercased(input));
}

std::string LocalWhisperServerClient::completenessFallbackReason(std::optional<double> durationSeconds,
                                                                 std::string_view input) {
  const std::string trimmed = text::trimmed(input);
  // Blank text and short or unknown durations never count as truncated; a NaN duration fails the
  // comparison and is treated as unknown.
  if (trimmed.empty()) return "";
  if (!durationSeconds || !(*durationSeconds >= completenessMinimumSeconds)) return "";
  const double d = *durationSeconds;
  const auto chars = static_cast<long long>(text::graphemeCount(trimmed));
  const auto words = static_cast<long long>(normalizedTokens(trimmed).size());
  // Thresholds grow with the clip: at least 4 characters and 0.45 words per second, with floors of
  // 120 and 20. The text must also reach 8 characters per second or 55 words. Example: 30 s with
  // 150 characters and 25 words passes the floors (120, 20) but reaches neither 240 characters nor
  // 55 words, so the reason ends duration=30.0,chars=150,words=25.
  const long long minChars = std::max<long long>(120, static_cast<long long>(4 * d));
  const long long minWords = std::max<long long>(20, static_cast<long long>(0.45 * d));
  const auto strongChars = static_cast<long long>(8 * d);
  if (chars >= minChars && words >= minWords && (chars >= strongChars || words >= 55)) return "";
  return "suspected_truncated_server_output:duration=" + platform::numtext::format("%.1f", d) +
         ",chars=" + std::to_string(chars) + ",words=" + std::to_string(words);
}

std::string LocalWhisperServerClient::serverCompletenessFallbackReason(const std::filesystem::path& audioURL,
                                                                       std::string_view input) {
  // Blank text returns before the audio file is opened at all.
  if (text::trimmed(input).empty()) return "";
  return completenessFallbackReason(audioDurationSeconds(audioURL), input);
}

bool LocalWhisperServerClient::isNoSpeechText(std::string_view input) {
  const std::string trimmed = text::trimmed(input);
  // Blank text counts as no speech; the special token is matched before any marks are stripped.
  if (trimmed.empty()) return true;
  const std::string lower = text::lowercased(trimmed);
  if (lower == "<|nospeech|>") return true;
  // Example: "[BLANK_AUDIO]" lower-cases to "[blank_audio]", loses its brackets, turns into "blank
  // audio" and matches.
  std::string stripped = trimmedNoSpeechMarks(lower);
  for (char& c : stripped) {
    if (c == '_') c = ' ';
  }
  std::string joined;
  std::u32string piece;
  const auto flush = [&] {
    if (piece.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += text::encode(piece);
    piece.clear();
  };
  // Runs of white space and line breaks collapse to one space, so "no   speech" matches the phrase
  // list.
  for (char32_t c : text::decode(stripped)) {
    if (text::isWhitespace(c) || text::isNewline(c)) {
      flush();
    } else {
      piece.push_back(c);
    }
  }
  flush();
  // Only the whole remaining text is compared; a phrase inside longer speech does not count.
  static const std::set<std::string, std::less<>> phrases{"blank audio", "blank", "silence",  "silent audio", "no speech",
                                                          "no speech detected", "inaudible", "music", "noise"};
  return phrases.contains(joined);
}

JSONValueMap LocalWhisperServerClient::qualityFields(const std::filesystem::path& audioURL, const std::string& input,
                                                     const std::string& fallbackReason) {
  JSONValueMap quality;
  quality.insert_or_assign("blank_or_no_speech", JSONValue::bool_(isNoSpeechText(input)));
  quality.insert_or_assign("degenerate", JSONValue::bool_(TranscriptQualityPolicy::isDegenerateTranscript(input)));
  quality.insert_or_assign("char_count", JSONValue::double_(static_cast<double>(text::graphemeCount(input))));
  // Built from `defaultRoute`, not from a route the server reported; a route in the server's
  // quality object overrides it in `transcribe`.
  quality.insert_or_assign("route", JSONValue::string(fallbackReason.empty() ? std::string(defaultRoute)
                                                                             : std::string(defaultRoute) + std::string(fallbackSkippedSuffix)));
  // The key is left out when the file's duration cannot be read.
  if (const auto duration = audioDurationSeconds(audioURL)) {
    quality.insert_or_assign("audio_duration_seconds", JSONValue::double_(roundedToMilliseconds(*duration)));
  }
  return quality;
}

JSONValueMap LocalWhisperServerClient::jsonValueMap(const platform::Json& object) {
  JSONValueMap out;
  if (!object.is_object()) return out;
  for (const auto& [key, value] : object.items()) {
    // Integers and floats alike become doubles; nulls, arrays and nested objects are skipped.
    if (value.is_boolean()) {
      out.insert_or_assign(key, JSONValue::bool_(value.get<bool>()));
    } else if (value.is_number()) {
      out.insert_or_assign(key, JSONValue::double_(value.get<double>()));
    } else if (value.is_string()) {
      out.insert_or_assign(key, JSONValue::string(value.get<std::string>()));
    }
  }
  return out;
}

std::string LocalWhisperServerClient::serverEngine(const platform::Json& reply, const std::string& fallbackReason) {
  std::string engine(defaultEngine);
  // A missing, non-string or blank engine keeps the default.
  if (const auto it = reply.find("engine"); it != reply.end() && it->is_string()) {
    const std::string trimmed = text::trimmed(it->get<std::string>());
    if (!trimmed.empty()) engine = trimmed;
  }
  // Example: engine "x" with reason r gives "x|fallback_reason=r|process_fallback_skipped".
  if (!fallbackReason.empty()) engine += "|fallback_reason=" + fallbackReason + "|process_fallback_skipped";
  return engine;
}

LocalWhisperServerTranscript LocalWhisperServerClient::transcribe(const std::filesystem::path& audioURL,
                                                                  const net::Url& endpoint, double timeout) {
  return transcribe(audioURL, endpoint, timeout, platform::Clock::system());
}

LocalWhisperServerTranscript LocalWhisperServerClient::transcribe(const std::filesystem::path& audioURL,
                                                                  const net::Url& endpoint, double timeout,
                                                                  const platform::Clock& clock) {
  // Refused before the clock is read or the file opened.
  if (!isLoopbackHost(endpoint.host())) throw LocalWhisperServerError::nonLoopbackEndpoint();
  if (!isHTTPEndpoint(endpoint)) throw LocalWhisperServerError::invalidURL();
  // The wall-clock start is for the reported seconds; the deadline below uses the monotonic clock.
  const auto start = clock.now();
  // The time-out covers the whole call: reading the file as well as the exchange.
  const auto deadline = deadlineFrom(clock, timeout, transcribeGraceSeconds);
  // A UUID in the boundary makes a clash with the audio bytes unlikely.
  const std::string boundary = "ParlowenBoundary-" + platform::uuidString();

  net::HttpRequest request;
  request.method = "POST";
  request.url = endpoint;
  request.headers.add("Content-Type", "multipart/form-data; boundary=" + boundary);
  // The deadline check runs before opening and before each piece is read, so a slow file read also
  // ends in `requestTimedOut`.
  request.body = buildMultipartBody(audioURL, boundary, [&] { throwIfPast(clock, deadline); });
  const net::HttpResponse response = exchange(std::move(request), clock, deadline);

  // An empty 2xx body is reported as invalid JSON without parsing; a body that fails to parse
  // throws the parser's own error.
  if (response.body.empty()) throw LocalWhisperServerError::invalidJSON();
  const platform::Json reply = platform::json::parse(response.bodyText());
  if (!reply.is_object()) throw LocalWhisperServerError::invalidJSON();

  std::string textValue;
  // A null text is no text (not the word "null").
  if (const auto it = reply.find("text"); it != reply.end() && !it->is_null()) {
    // A non-string text is kept as its JSON serialization, e.g. the number 42 becomes "42".
    textValue = it->is_string() ? it->get<std::string>() : it->dump();
  }
  const std::string trimmedText = text::trimmed(textValue);

  // Measured after the exchange and parsing, before the grading steps that read the audio file
  // again.
  const double seconds = std::chrono::duration<double>(clock.now() - start).count();
  // Uses the trimmed text, so the counts match the text that is returned.
  const std::string fallbackReason = serverCompletenessFallbackReason(audioURL, trimmedText);

  std::string route(defaultRoute);
  if (const auto it = reply.find("route"); it != reply.end() && it->is_string()) {
    const std::string trimmed = text::trimmed(it->get<std::string>());
    if (!trimmed.empty()) route = trimmed;
  }
  if (!fallbackReason.empty()) route += fallbackSkippedSuffix;

  JSONValueMap quality = qualityFields(audioURL, trimmedText, fallbackReason);
  if (const auto it = reply.find("quality"); it != reply.end() && it->is_object()) {
    // Server quality keys replace the client's keys of the same name; keys that only the client
    // computed stay.
    for (auto& [key, value] : jsonValueMap(*it)) quality.insert_or_assign(key, std::move(value));
  }

  LocalWhisperServerTranscript transcript;
  transcript.text = trimmedText;
  const auto raw = reply.find("raw_text");
  // rawText falls back to the trimmed text, not to the untrimmed reply.
  transcript.rawText = raw != reply.end() && raw->is_string() ? raw->get<std::string>() : trimmedText;
  transcript.engine = serverEngine(reply, fallbackReason);
  const auto processor = reply.find("processor");
  transcript.processor = processor != reply.end() && processor->is_string() ? processor->get<std::string>() : "none";
  transcript.fallbackReason = fallbackReason;
  transcript.route = route;
  transcript.seconds = roundedToMilliseconds(seconds);
  transcript.quality = std::move(quality);
  return transcript;
}

LocalWhisperServerTranscript LocalWhisperServerClient::probe(const net::Url& endpoint, double timeout) {
  // The clip is written before the guard exists, so if writing throws there is nothing to remove.
  const auto clip = writeProbeWAV();
  struct Remove {
    std::filesystem::path path;
    // Removes the clip when `probe` returns or throws; a failed removal is ignored through the
    // error code.
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } remove{clip};
  return transcribe(clip, endpoint, timeout);
}

}  // namespace parlowen
