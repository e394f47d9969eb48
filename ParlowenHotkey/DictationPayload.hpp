#pragma once

#include "ParlowenHotkey/EventFields.hpp"
#include "ParlowenHotkey/RunRecords.hpp"
#include "ParlowenHotkeyCore/ApprovedPhraseFixPolicy.hpp"
#include "ParlowenHotkeyCore/JSONValue.hpp"
#include "ParlowenHotkeyCore/LocalWhisperServerTranscript.hpp"
#include "Platform/Core/Json.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace parlowen {

class LooseValue;
/// A decoded JSON object whose members keep their JSON kinds.
using LooseObject = std::map<std::string, LooseValue>;
using LooseList = std::vector<LooseValue>;

/// One value as decoded from JSON, with its kind kept: null, Boolean, whole
/// number, floating-point number, text, list or map. Booleans never read as
/// numbers, nor numbers as Booleans.
class LooseValue {
 public:
  LooseValue() = default;  ///< null
  LooseValue(std::nullptr_t) {}
  LooseValue(bool v) : value_(v) {}
  LooseValue(int v) : value_(int64_t{v}) {}
  LooseValue(int64_t v) : value_(v) {}
  LooseValue(double v) : value_(v) {}
  LooseValue(std::string v) : value_(std::move(v)) {}
  LooseValue(const char* v) : value_(std::string(v)) {}
  LooseValue(LooseList v) : value_(std::make_shared<const LooseList>(std::move(v))) {}
  LooseValue(LooseObject v) : value_(std::make_shared<const LooseObject>(std::move(v))) {}

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(value_); }
  const bool* asBool() const { return std::get_if<bool>(&value_); }
  const int64_t* asInt() const { return std::get_if<int64_t>(&value_); }
  const double* asDouble() const { return std::get_if<double>(&value_); }
  const std::string* asString() const { return std::get_if<std::string>(&value_); }
  const LooseList* asList() const;
  const LooseObject* asObject() const;
  /// A whole or floating-point number as a double; none for other kinds.
  std::optional<double> number() const;

  friend bool operator==(const LooseValue& a, const LooseValue& b);

  /// From decoded JSON (unsigned numbers beyond the signed range become doubles).
  static LooseValue fromJSON(const platform::Json& json);
  platform::Json toJSON() const;

 private:
  std::variant<std::nullptr_t, bool, int64_t, double, std::string, std::shared_ptr<const LooseList>,
               std::shared_ptr<const LooseObject>>
      value_;
};

/// An object's members as loose values; none when `json` is not an object.
std::optional<LooseObject> looseObjectFromJSON(const platform::Json& json);
platform::Json toJSON(const LooseObject& object);

/// What a recognition route hands to the rest of the pipeline.
struct DictationPayload {
  std::string rawText;  ///< the recogniser's text before clean-up
  std::string text;     ///< after sanitising and approved phrase fixes; what gets pasted
  std::string engine;
  /// "glossary" when approved phrase fixes changed the text, else the route's.
  std::string processor;
  std::string fallbackReason;
  LooseObject quality;
  double seconds = 0;
  std::string route;
  bool safeUpdate = false;

  bool operator==(const DictationPayload&) const = default;
};

/// The payload of a server transcription, cleaned up with `fixes`.
DictationPayload payloadFromTranscript(const LocalWhisperServerTranscript& transcript,
                                       const std::vector<ApprovedPhraseFixEntry>& fixes);
/// The payload of the JSON object between the first "{" and the last "}" of
/// a tool's output; none when there is no such object.
std::optional<DictationPayload> parsePayload(const std::string& output, const std::vector<ApprovedPhraseFixEntry>& fixes);
/// The payload of a decoded result object; wrongly typed members count as missing.
DictationPayload payloadFromJSON(const LooseObject& object, const std::vector<ApprovedPhraseFixEntry>& fixes);

/// Blank text, "<|nospeech|>", or a no-speech phrase ("[BLANK_AUDIO]", "(Music)").
bool isNoSpeechText(const std::string& text);
/// Quality "blank_or_no_speech" true, or no-speech text or raw text.
bool isNoSpeechPayload(const DictationPayload& payload);
/// Pieces between characters that are neither letters nor numbers.
int64_t wordCount(const std::string& text);
/// A whole number, or a finite double in range truncated toward zero.
std::optional<int64_t> qualityInt(const LooseValue* value);
/// Whether an English-stream result may be used as it is.
bool shouldUseEnglishStreamPayload(const DictationPayload& payload);
/// Entries of `folder` with the extension "wav" in any case; 0 when unreadable.
int64_t streamChunkCount(const std::filesystem::path& folder);
/// Levels of an audio file, read 4096 frames at a time in 100 ms windows;
/// none when the file cannot be read as audio.
std::optional<AudioSignalMetrics> audioSignalMetrics(const std::filesystem::path& file);
LooseObject jsonQualityToAny(const JSONValueMap& quality);
/// Adds the metric fields; the metric's value wins over an existing key.
void mergeMetricFields(LooseObject& quality, const AudioSignalMetrics& metrics);
void mergeMetricFields(EventFields& fields, const AudioSignalMetrics& metrics);

}  // namespace parlowen
