#pragma once

#include "Sonavek/ASR/Parakeet/ASRPerformanceMetrics.hpp"

#include "Platform/Core/Json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonavek {

/// Timing of one vocabulary piece, in seconds from the start of the audio.
struct TokenTiming {
  std::string token;
  int tokenId = 0;
  double startTime = 0;
  double endTime = 0;
  float confidence = 0;

  platform::Json toJson() const;
  static TokenTiming fromJson(const platform::Json& json);
  bool operator==(const TokenTiming&) const = default;
};

/// Timing of one word, in seconds.
struct WordTiming {
  std::string word;
  double startTime = 0;
  double endTime = 0;

  platform::Json toJson() const;
  static WordTiming fromJson(const platform::Json& json);
  bool operator==(const WordTiming&) const = default;
};

/// One transcript.
struct ASRResult {
  std::string text;
  float confidence = 0;
  /// Seconds of audio transcribed.
  double duration = 0;
  /// Seconds spent transcribing.
  double processingTime = 0;
  std::optional<std::vector<TokenTiming>> tokenTimings;
  std::optional<ASRPerformanceMetrics> performanceMetrics;
  std::optional<std::vector<std::string>> ctcDetectedTerms;
  std::optional<std::vector<std::string>> ctcAppliedTerms;

  /// Seconds of audio per second of processing, in 32-bit float.
  float rtfx() const {
    return static_cast<float>(duration) / static_cast<float>(processingTime);
  }

  /// A copy with the text and both term lists replaced (absent replaces present).
  ASRResult withRescoring(std::string text, std::optional<std::vector<std::string>> detected,
                          std::optional<std::vector<std::string>> applied) const;

  /// A JSON object whose keys equal the field names; absent optional fields
  /// are left out. `rtfx` is not written.
  platform::Json toJson() const;
  std::string jsonString() const;
  /// Reads what `toJson` writes; optional fields may be missing. Throws
  /// `platform::Error` ("keyNotFound" or "typeMismatch") on a bad object.
  static ASRResult fromJson(const platform::Json& json);
  static ASRResult fromJsonString(std::string_view text);

  bool operator==(const ASRResult&) const = default;
};

/// Groups token timings into words: a piece starting with "▁" or a blank
/// starts a new word; empty, "<blank>" and "<pad>" pieces are skipped.
std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);

}  // namespace sonavek
