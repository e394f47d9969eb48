/*
 * Converts token timings, word timings and whole transcripts to and from JSON objects, makes
 * rescored copies, and groups vocabulary-piece timings into word timings. Decoding requires each
 * mandatory key through the platform json helpers and treats an optional key that is missing or
 * null as absent. buildWordTimings walks the tokens once, joining pieces until a word-boundary
 * marker or a leading blank starts the next word.
 */
#include "Sonavek/ASR/Parakeet/ASRResult.hpp"

#include "Sonavek/ASR/Parakeet/ASRConstants.hpp"
#include "Sonavek/ASR/Parakeet/JsonFloat.hpp"
#include "Sonavek/ASR/Parakeet/SpaceSeparatorTrimming.hpp"

#include "Platform/Core/JsonDecoding.hpp"

#include <nlohmann/json.hpp>

namespace sonavek {

namespace {

using platform::Json;

namespace pj = platform::json;

// A missing or null key yields nullopt, and an empty array yields a present, empty list. A
// non-array value, or any element that is not a string, throws typeMismatch naming the key.
std::optional<std::vector<std::string>> optionalStringList(const Json& object,
                                                           const std::string& key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) throw pj::DecodingError::typeMismatch(key, "array");
  std::vector<std::string> out;
  for (const auto& item : *it) {
    if (!item.is_string()) throw pj::DecodingError::typeMismatch(key, "string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

Json TokenTiming::toJson() const {
  Json j = Json::object();
  j["token"] = token;
  j["tokenId"] = tokenId;
  j["startTime"] = startTime;
  j["endTime"] = endTime;
  j["confidence"] = jsonFloat(confidence);
  return j;
}

TokenTiming TokenTiming::fromJson(const Json& json) {
  pj::requireObject(json);
  TokenTiming t;
  t.token = pj::requireString(json, "token");
  // requireInteger's value is narrowed to int.
  t.tokenId = static_cast<int>(pj::requireInteger(json, "tokenId"));
  t.startTime = pj::requireNumber(json, "startTime");
  t.endTime = pj::requireNumber(json, "endTime");
  t.confidence = static_cast<float>(pj::requireNumber(json, "confidence"));
  return t;
}

Json WordTiming::toJson() const {
  Json j = Json::object();
  j["word"] = word;
  j["startTime"] = startTime;
  j["endTime"] = endTime;
  return j;
}

WordTiming WordTiming::fromJson(const Json& json) {
  pj::requireObject(json);
  WordTiming w;
  w.word = pj::requireString(json, "word");
  w.startTime = pj::requireNumber(json, "startTime");
  w.endTime = pj::requireNumber(json, "endTime");
  return w;
}

ASRResult ASRResult::withRescoring(std::string newText,
                                   std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied) const {
  // The copy keeps the confidence, duration, timings and metrics of the original.
  ASRResult copy = *this;
  copy.text = std::move(newText);
  // Passing nullopt clears a list the original had.
  copy.ctcDetectedTerms = std::move(detected);
  copy.ctcAppliedTerms = std::move(applied);
  return copy;
}

Json ASRResult::toJson() const {
  Json j = Json::object();
  j["text"] = text;
  j["confidence"] = jsonFloat(confidence);
  j["duration"] = duration;
  j["processingTime"] = processingTime;
  // An absent list omits the key, while a present empty one writes [], so a round trip keeps the
  // two apart.
  if (tokenTimings) {
    Json list = Json::array();
    for (const auto& t : *tokenTimings) list.push_back(t.toJson());
    j["tokenTimings"] = std::move(list);
  }
  if (performanceMetrics) j["performanceMetrics"] = performanceMetrics->toJson();
  if (ctcDetectedTerms) j["ctcDetectedTerms"] = *ctcDetectedTerms;
  if (ctcAppliedTerms) j["ctcAppliedTerms"] = *ctcAppliedTerms;
  return j;
}

std::string ASRResult::jsonString() const { return toJson().dump(); }

ASRResult ASRResult::fromJson(const Json& json) {
  pj::requireObject(json);
  ASRResult r;
  r.text = pj::requireString(json, "text");
  r.confidence = static_cast<float>(pj::requireNumber(json, "confidence"));
  r.duration = pj::requireNumber(json, "duration");
  r.processingTime = pj::requireNumber(json, "processingTime");
  // As with the term lists, a missing or null key stays absent. Each element must decode as a
  // TokenTiming object, or the call throws.
  if (const auto it = json.find("tokenTimings"); it != json.end() && !it->is_null()) {
    const Json* v = &*it;
    if (!v->is_array()) throw pj::DecodingError::typeMismatch("tokenTimings", "array");
    std::vector<TokenTiming> list;
    for (const auto& item : *v) list.push_back(TokenTiming::fromJson(item));
    r.tokenTimings = std::move(list);
  }
  if (const auto it = json.find("performanceMetrics"); it != json.end() && !it->is_null()) {
    r.performanceMetrics = ASRPerformanceMetrics::fromJson(*it);
  }
  // These lists are optional, so a bad type throws but a missing key does not.
  r.ctcDetectedTerms = optionalStringList(json, "ctcDetectedTerms");
  r.ctcAppliedTerms = optionalStringList(json, "ctcAppliedTerms");
  return r;
}

ASRResult ASRResult::fromJsonString(std::string_view text) {
  return fromJson(platform::json::parse(text));
}

std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings) {
  std::vector<WordTiming> words;
  WordTiming current;
  // Each word is trimmed of space separators when it closes. A word left empty is dropped, so a
  // run of blanks never becomes a word.
  const auto close = [&] {
    std::string trimmed = trimmingSpaceSeparators(current.word);
    if (!trimmed.empty()) words.push_back({std::move(trimmed), current.startTime, current.endTime});
  };
  const std::string_view marker = ASRConstants::sentencePieceWordBoundary;
  for (const auto& t : tokenTimings) {
    if (t.token.empty() || t.token == "<blank>" || t.token == "<pad>") continue;
    // compare on the prefix reports no match for pieces shorter than the marker.
    const bool startsWithMarker = t.token.compare(0, marker.size(), marker) == 0;
    // front() is only reached for non-empty tokens, because empty ones were skipped above.
    if (startsWithMarker || t.token.front() == ' ') {
      close();
      // The new word drops its marker or its one leading blank and takes this piece's start and
      // end. For example, "▁he", "llo", "▁world" give "hello" (from the start of "▁he" to the end
      // of "llo") and then "world".
      current = {t.token.substr(startsWithMarker ? marker.size() : 1), t.startTime, t.endTime};
    } else if (!current.word.empty()) {
      current.word += t.token;
      current.endTime = t.endTime;
    } else {
      // A piece with no marker and no word in progress starts one. This happens for the first
      // piece, or after a bare "▁" left the word empty, and the word then takes this piece's start
      // time.
      current = {t.token, t.startTime, t.endTime};
    }
  }
  // The last word has no following boundary, so it is closed here.
  close();
  return words;
}

}  // namespace sonavek
