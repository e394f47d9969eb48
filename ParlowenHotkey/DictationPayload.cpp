/*
 * Turns transcription output into a DictationPayload and judges it. A loosely typed mirror of JSON
 * (LooseValue, LooseObject) carries the route's output. payloadFromJSON and payloadFromTranscript
 * both sanitise the text, apply the approved phrase fixes and record what changed in the payload's
 * quality map. The judging functions read that text and map to detect no-speech results and to
 * feed the English stream policy. The audio helpers count chunk files and measure signal levels,
 * and their metrics are merged back into a quality map or into event fields.
 */
#include "ParlowenHotkey/DictationPayload.hpp"

#include "ParlowenHotkeyCore/EnglishStreamPolicy.hpp"
#include "ParlowenHotkeyCore/TranscriptSanitizerPolicy.hpp"
#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Text/Text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>

namespace parlowen {

namespace fs = std::filesystem;

// ---- Loose values -----------------------------------------------------------

const LooseList* LooseValue::asList() const {
  // Lists and objects are held behind shared pointers to const, so copying a LooseValue shares the
  // nested container; any other kind gives null.
  const auto* p = std::get_if<std::shared_ptr<const LooseList>>(&value_);
  return p ? p->get() : nullptr;
}

const LooseObject* LooseValue::asObject() const {
  const auto* p = std::get_if<std::shared_ptr<const LooseObject>>(&value_);
  return p ? p->get() : nullptr;
}

// Integers and doubles both count as numbers: an int 3 gives 3.0, and a string "3" gives no value.
std::optional<double> LooseValue::number() const {
  if (const auto* i = asInt()) return static_cast<double>(*i);
  if (const auto* d = asDouble()) return *d;
  return std::nullopt;
}

// Matching kinds are checked first, which makes b's list or object non-null whenever a's is. Lists
// and objects then compare by content rather than by pointer.
bool operator==(const LooseValue& a, const LooseValue& b) {
  if (a.value_.index() != b.value_.index()) return false;
  if (const auto* l = a.asList()) return *l == *b.asList();
  if (const auto* o = a.asObject()) return *o == *b.asObject();
  return a.value_ == b.value_;
}

LooseValue LooseValue::fromJSON(const platform::Json& json) {
  switch (json.type()) {
    case platform::Json::value_t::boolean:
      return LooseValue(json.get<bool>());
    case platform::Json::value_t::number_integer:
      return LooseValue(json.get<int64_t>());
    case platform::Json::value_t::number_unsigned: {
      const auto u = json.get<uint64_t>();
      // Unsigned numbers that fit in int64_t stay integers; larger ones, up to 2^64-1, are stored
      // as doubles.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return LooseValue(static_cast<int64_t>(u));
      return LooseValue(static_cast<double>(u));
    }
    case platform::Json::value_t::number_float:
      return LooseValue(json.get<double>());
    case platform::Json::value_t::string:
      return LooseValue(json.get<std::string>());
    case platform::Json::value_t::array: {
      LooseList list;
      list.reserve(json.size());
      for (const auto& item : json) list.push_back(fromJSON(item));
      return LooseValue(std::move(list));
    }
    case platform::Json::value_t::object: {
      LooseObject object;
      // Members are converted recursively, so nested arrays and objects become nested LooseValues.
      for (auto it = json.begin(); it != json.end(); ++it) object.insert_or_assign(it.key(), fromJSON(it.value()));
      return LooseValue(std::move(object));
    }
    default:
      // JSON null and any other kind become an empty LooseValue, which toJSON writes back as null.
      return LooseValue();
  }
}

platform::Json LooseValue::toJSON() const {
  if (const auto* b = asBool()) return *b;
  if (const auto* i = asInt()) return *i;
  if (const auto* d = asDouble()) return *d;
  if (const auto* s = asString()) return *s;
  if (const auto* l = asList()) {
    platform::Json out = platform::Json::array();
    for (const auto& item : *l) out.push_back(item.toJSON());
    return out;
  }
  if (const auto* o = asObject()) return parlowen::toJSON(*o);
  return nullptr;
}

std::optional<LooseObject> looseObjectFromJSON(const platform::Json& json) {
  if (!json.is_object()) return std::nullopt;
  // Dereferencing is valid here because a JSON object always converts to the object kind.
  return *LooseValue::fromJSON(json).asObject();
}

platform::Json toJSON(const LooseObject& object) {
  platform::Json out = platform::Json::object();
  for (const auto& [key, value] : object) out[key] = value.toJSON();
  return out;
}

// ---- Constructors -----------------------------------------------------------

namespace {

struct CleanedText {
  std::string text;
  // Only the phrase-fix change is kept, because it alone decides whether the processor is reported
  // as glossary.
  bool fixesChanged = false;
};

/// Sanitises, applies the approved fixes and marks what changed in `quality`,
/// overwriting same-named keys that came from the route.
CleanedText cleanUpPayloadText(const std::string& text, const std::vector<ApprovedPhraseFixEntry>& fixes,
                               LooseObject& quality) {
  // Sanitising runs first, so the phrase fixes match against the sanitised text.
  const TranscriptSanitizerResult sanitized = TranscriptSanitizerPolicy::sanitize(text);
  const ApprovedPhraseFixResult fixed = ApprovedPhraseFixPolicy::apply(sanitized.text, fixes);
  // Only true flags are written, so a false result leaves any same-named key from the route
  // untouched.
  if (sanitized.changed) quality.insert_or_assign("transcript_sanitizer_changed", LooseValue(true));
  if (sanitized.strippedTrailingSignoff) {
    quality.insert_or_assign("trailing_signoff_stripped", LooseValue(true));
    quality.insert_or_assign("trailing_signoff_text", LooseValue(*sanitized.strippedTrailingSignoff));
  }
  if (fixed.changed) {
    quality.insert_or_assign("glossary_changed", LooseValue(true));
    quality.insert_or_assign("glossary_processor", LooseValue("approved_phrase_fixes"));
  }
  return CleanedText{fixed.text, fixed.changed};
}

const LooseValue* memberOf(const LooseObject& object, const std::string& key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

std::string stringMember(const LooseObject& object, const std::string& key) {
  const auto* v = memberOf(object, key);
  const auto* s = v ? v->asString() : nullptr;
  return s ? *s : std::string();
}

}  // namespace

DictationPayload payloadFromTranscript(const LocalWhisperServerTranscript& transcript,
                                       const std::vector<ApprovedPhraseFixEntry>& fixes) {
  DictationPayload payload;
  payload.rawText = transcript.rawText;
  // The route's quality map is converted before cleanup, so that the cleanup flags written next
  // override same-named keys.
  payload.quality = jsonQualityToAny(transcript.quality);
  const CleanedText cleaned = cleanUpPayloadText(transcript.text, fixes, payload.quality);
  payload.text = cleaned.text;
  payload.engine = transcript.engine;
  // The processor is reported as glossary whenever a phrase fix changed the text.
  payload.processor = cleaned.fixesChanged ? "glossary" : transcript.processor;
  payload.fallbackReason = transcript.fallbackReason;
  payload.seconds = transcript.seconds;
  payload.route = transcript.route;
  // Payloads built from a local server transcript never mark a safe update.
  payload.safeUpdate = false;
  return payload;
}

std::optional<DictationPayload> parsePayload(const std::string& output,
                                             const std::vector<ApprovedPhraseFixEntry>& fixes) {
  // Takes the span from the first '{' to the last '}', so text printed around the JSON is ignored:
  // ok {"text":"hi"} done parses only the braced part.
  const auto first = output.find('{');
  const auto last = output.rfind('}');
  if (first == std::string::npos || last == std::string::npos || last < first) return std::nullopt;
  std::optional<LooseObject> object;
  try {
    object = looseObjectFromJSON(platform::json::parse(std::string_view(output).substr(first, last - first + 1)));
  } catch (const std::exception&) {
    // Malformed JSON in that span gives no payload instead of an exception.
    return std::nullopt;
  }
  if (!object) return std::nullopt;
  return payloadFromJSON(*object, fixes);
}

DictationPayload payloadFromJSON(const LooseObject& object, const std::vector<ApprovedPhraseFixEntry>& fixes) {
  DictationPayload payload;
  // A missing or non-string member reads as empty text through stringMember.
  payload.rawText = stringMember(object, "raw_text");
  if (const auto* q = memberOf(object, "quality"); q && q->asObject()) payload.quality = *q->asObject();

  // Top-level risk flags join the quality map, never replacing its own keys.
  if (!payload.quality.count("risk")) {
    // The top-level risk flag is copied only when it is Boolean, while risk_reasons and
    // reject_reasons are copied whatever their kind.
    if (const auto* risk = memberOf(object, "risk"); risk && risk->asBool()) payload.quality.emplace("risk", *risk);
  }
  for (const char* key : {"risk_reasons", "reject_reasons"}) {
    if (payload.quality.count(key)) continue;
    if (const auto* v = memberOf(object, key)) payload.quality.emplace(key, *v);
  }

  // Cleanup runs after the risk keys are merged, so its flags overwrite any same-named key.
  const CleanedText cleaned = cleanUpPayloadText(stringMember(object, "text"), fixes, payload.quality);
  payload.text = cleaned.text;
  payload.engine = stringMember(object, "engine");
  payload.processor = cleaned.fixesChanged ? "glossary" : stringMember(object, "processor");
  payload.fallbackReason = stringMember(object, "fallback_reason");
  // A seconds member that is present but not numeric gives 0, and an absent one keeps the payload
  // default.
  if (const auto* s = memberOf(object, "seconds")) payload.seconds = s->number().value_or(0);
  payload.route = stringMember(object, "route");
  // safe_update counts only when it is Boolean; any other kind keeps the default.
  if (const auto* u = memberOf(object, "safe_update"); u && u->asBool()) payload.safeUpdate = *u->asBool();
  return payload;
}

// ---- Judging payloads -------------------------------------------------------

namespace {

// Phrases are matched after isNoSpeechText has lower-cased the text, stripped edge decoration and
// turned underscores into spaces.
const std::set<std::string>& noSpeechPhrases() {
  static const std::set<std::string> phrases{"blank audio", "blank",    "silence", "silent audio", "no speech",
                                             "no speech detected", "inaudible", "music",   "noise"};
  return phrases;
}

bool isSpaceOrNewline(char32_t c) { return platform::text::isWhitespace(c) || platform::text::isNewline(c); }

bool isNoSpeechDecoration(char32_t c) {
  // '_' and '-' count as decoration only at the edges; inside the text '_' becomes a space
  // instead.
  return isSpaceOrNewline(c) || std::u32string_view(U"[](){}<>._- ").find(c) != std::u32string_view::npos;
}

}  // namespace

bool isNoSpeechText(const std::string& text) {
  const std::string trimmed = platform::text::trimmed(text);
  // Empty or all-blank text counts as no speech.
  if (trimmed.empty()) return true;
  const std::string lowered = platform::text::lowercased(trimmed);
  if (lowered == "<|nospeech|>") return true;

  // The text is handled as code points, so the decoration test sees whole characters rather than
  // UTF-8 bytes.
  std::u32string chars = platform::text::decode(lowered);
  size_t begin = 0;
  size_t end = chars.size();
  while (begin < end && isNoSpeechDecoration(chars[begin])) ++begin;
  while (end > begin && isNoSpeechDecoration(chars[end - 1])) --end;
  std::u32string inner = chars.substr(begin, end - begin);
  // Example: "[BLANK_AUDIO]" lower-cases to "[blank_audio]", loses its brackets, becomes "blank
  // audio" and matches.
  std::replace(inner.begin(), inner.end(), U'_', U' ');

  std::u32string joined;
  std::u32string piece;
  // Collapses each run of spaces and newlines into one space, so "no   speech" compares as "no
  // speech".
  auto flush = [&] {
    if (piece.empty()) return;
    if (!joined.empty()) joined.push_back(U' ');
    joined += piece;
    piece.clear();
  };
  for (const char32_t c : inner) {
    if (isSpaceOrNewline(c)) {
      flush();
    } else {
      piece.push_back(c);
    }
  }
  flush();
  return noSpeechPhrases().count(platform::text::encode(joined)) > 0;
}

bool isNoSpeechPayload(const DictationPayload& payload) {
  if (const auto it = payload.quality.find("blank_or_no_speech"); it != payload.quality.end()) {
    // A true blank_or_no_speech flag decides alone; a false or absent flag falls back to the text
    // checks.
    if (const auto* b = it->second.asBool(); b && *b) return true;
  }
  // It is enough for either the cleaned text or the raw text to be a no-speech phrase.
  return isNoSpeechText(payload.text) || isNoSpeechText(payload.rawText);
}

int64_t wordCount(const std::string& text) {
  int64_t count = 0;
  bool inWord = false;
  // Counts runs of letter or number clusters, so spaces and punctuation split words: "hello, world
  // 42" gives 3.
  for (const auto& cluster : platform::text::graphemes(text)) {
    const bool wordy = platform::text::isLetterCluster(cluster) || platform::text::isNumberCluster(cluster);
    if (wordy && !inWord) ++count;
    inWord = wordy;
  }
  return count;
}

std::optional<int64_t> qualityInt(const LooseValue* value) {
  if (!value) return std::nullopt;
  if (const auto* i = value->asInt()) return *i;
  if (const auto* d = value->asDouble()) {
    // 2^63 itself is out of range; every double below it converts exactly.
    if (!std::isfinite(*d) || *d >= 9223372036854775808.0 || *d < -9223372036854775808.0) return std::nullopt;
    // The cast truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
    return static_cast<int64_t>(*d);
  }
  return std::nullopt;
}

bool shouldUseEnglishStreamPayload(const DictationPayload& payload) {
  auto optionalBool = [&](const char* key) -> std::optional<bool> {
    const auto it = payload.quality.find(key);
    // An absent key and a non-Boolean value both give no value rather than false.
    if (it == payload.quality.end() || !it->second.asBool()) return std::nullopt;
    return *it->second.asBool();
  };
  const auto pending = payload.quality.find("pending_count");
  // pending_count goes through qualityInt, so a double count is truncated and a string count is
  // absent; busy defaults to false.
  return EnglishStreamPolicy::shouldUsePayload(
      payload.processor, payload.safeUpdate, isNoSpeechPayload(payload), optionalBool("english_stream_complete"),
      qualityInt(pending == payload.quality.end() ? nullptr : &pending->second), optionalBool("busy").value_or(false),
      wordCount(payload.text));
}

int64_t streamChunkCount(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A missing or unreadable folder counts as zero chunks.
  if (ec) return 0;
  int64_t count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An iteration error stops the count and returns what was counted so far; subfolders are never
    // entered.
    if (ec) break;
    // The extension test ignores case, so "a.WAV" counts as a chunk.
    if (platform::text::lowercased(it->path().extension().string()) == ".wav") ++count;
  }
  return count;
}

std::optional<AudioSignalMetrics> audioSignalMetrics(const fs::path& file) {
  std::unique_ptr<platform::audio::AudioFileReader> reader;
  try {
    reader = std::make_unique<platform::audio::AudioFileReader>(file);
  } catch (const std::exception&) {
    // A file the reader cannot open gives no metrics.
    return std::nullopt;
  }
  const platform::audio::AudioFormat& format = reader->processingFormat();
  const double rate = format.sampleRate;
  if (!(rate > 0)) return std::nullopt;
  const uint32_t channels = std::max<uint32_t>(format.channelCount, 1);
  constexpr uint32_t bufferFrames = 4096;
  auto buffer = platform::audio::PCMBuffer::make(format, bufferFrames);
  if (!buffer) return std::nullopt;

  // Each window covers a tenth of a second and at least one frame; at 16000 Hz a window is 1600
  // frames.
  const int64_t windowLength = std::max<int64_t>(1, static_cast<int64_t>(rate * 0.1));
  constexpr double silentWindowRMS = 0.002;
  AudioSignalMetrics metrics;
  double windowSum = 0;
  int64_t windowCount = 0;
  int64_t windows = 0;
  int64_t silentWindows = 0;
  auto closeWindow = [&] {
    const double rms = std::sqrt(windowSum / static_cast<double>(windowCount));
    metrics.rmsMax = std::max(metrics.rmsMax, rms);
    // A window whose RMS is below 0.002 counts as silent.
    if (rms < silentWindowRMS) ++silentWindows;
    ++windows;
    windowSum = 0;
    windowCount = 0;
  };

  while (reader->framePosition() < reader->length()) {
    // Reads at most 4096 frames at a time, and fewer at the end of the file.
    const auto want = static_cast<uint32_t>(std::min<int64_t>(bufferFrames, reader->length() - reader->framePosition()));
    try {
      reader->read(*buffer, want);
    } catch (const std::exception&) {
      // A read error ends the scan, so the metrics cover only the frames read before it.
      break;
    }
    const uint32_t frames = buffer->frameLength();
    if (frames == 0) break;
    std::vector<const float*> data(channels);
    bool haveData = true;
    for (uint32_t c = 0; c < channels; ++c) {
      data[c] = buffer->floatChannelData(c);
      if (!data[c]) haveData = false;
    }
    if (!haveData) break;
    const size_t stride = buffer->stride();
    for (uint32_t f = 0; f < frames; ++f) {
      double sum = 0;
      for (uint32_t c = 0; c < channels; ++c) sum += data[c][f * stride];
      // Channels are averaged into one mono sample, and the peak and RMS are taken on that mono
      // signal.
      const double mono = sum / channels;
      metrics.peak = std::max(metrics.peak, std::fabs(mono));
      windowSum += mono * mono;
      if (++windowCount >= windowLength) closeWindow();
    }
  }
  // A trailing partial window still counts: a 2000-frame file at 16000 Hz gives two windows, of
  // 1600 and 400 frames.
  if (windowCount >= 1) closeWindow();

  // With no windows at all, the file counts as fully silent.
  metrics.silentWindowRatio = windows > 0 ? static_cast<double>(silentWindows) / static_cast<double>(windows) : 1.0;
  // The duration uses the file's full length even when reading stopped early; 48000 frames at
  // 16000 Hz give 3 seconds.
  metrics.durationSeconds = static_cast<double>(reader->length()) / rate;
  return metrics;
}

// Only strings, doubles and Booleans carry over; values of any other kind are left out.
LooseObject jsonQualityToAny(const JSONValueMap& quality) {
  LooseObject out;
  for (const auto& [key, value] : quality) {
    if (const auto* s = value.asString()) {
      out.insert_or_assign(key, LooseValue(*s));
    } else if (const auto* d = value.asDouble()) {
      out.insert_or_assign(key, LooseValue(*d));
    } else if (const auto* b = value.asBool()) {
      out.insert_or_assign(key, LooseValue(*b));
    }
  }
  return out;
}

void mergeMetricFields(LooseObject& quality, const AudioSignalMetrics& metrics) {
  for (const auto& [key, value] : metrics.fields()) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // The four plain kinds are stored as they are; a field of any other kind is stored as an
          // empty value, which serialises as null.
          if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, int64_t> || std::is_same_v<T, double> ||
                        std::is_same_v<T, bool>) {
            quality.insert_or_assign(key, LooseValue(v));
          } else {
            quality.insert_or_assign(key, LooseValue());
          }
        },
        value);
  }
}

void mergeMetricFields(EventFields& fields, const AudioSignalMetrics& metrics) {
  // Event fields take the metric values unchanged, overwriting same-named fields.
  for (const auto& [key, value] : metrics.fields()) fields.insert_or_assign(key, value);
}

}  // namespace parlowen
