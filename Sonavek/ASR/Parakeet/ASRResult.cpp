#include "Sonavek/ASR/Parakeet/ASRResult.hpp"

#include "Sonavek/ASR/Parakeet/ASRConstants.hpp"

#include "Platform/Core/JsonDecoding.hpp"
#include "Platform/Core/NumberText.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>

namespace sonavek {

namespace {

using platform::Json;

namespace pj = platform::json;

/// A 32-bit float written as its shortest decimal text (0.9, not 0.8999999761...).
Json floatValue(float v) {
  if (!std::isfinite(v)) return Json(static_cast<double>(v));
  return Json(std::strtod(platform::numtext::shortest(v).c_str(), nullptr));
}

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

bool isLineBreak(char32_t c) {
  return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 ||
         c == 0x2029;
}

/// White space other than line breaks: the tab and the Unicode space separators.
bool isTrimmable(char32_t c) {
  if (isLineBreak(c)) return false;
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

/// Decodes the scalar starting at `i`; sets `len` to its byte count.
char32_t decodeAt(const std::string& s, size_t i, size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  size_t n = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) n = 1;
  if (n == 1) {
    len = 1;
    return 0xFFFD;
  }
  char32_t c = b & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = n;
  return c;
}

std::string trimSpaces(const std::string& s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len = 0;
    if (!isTrimmable(decodeAt(s, begin, len))) break;
    begin += len;
  }
  size_t end = begin;
  size_t lastKept = begin;
  while (end < s.size()) {
    size_t len = 0;
    const char32_t c = decodeAt(s, end, len);
    end += len;
    if (!isTrimmable(c)) lastKept = end;
  }
  return s.substr(begin, lastKept - begin);
}

}  // namespace

Json TokenTiming::toJson() const {
  Json j = Json::object();
  j["token"] = token;
  j["tokenId"] = tokenId;
  j["startTime"] = startTime;
  j["endTime"] = endTime;
  j["confidence"] = floatValue(confidence);
  return j;
}

TokenTiming TokenTiming::fromJson(const Json& json) {
  pj::requireObject(json);
  TokenTiming t;
  t.token = pj::requireString(json, "token");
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
  ASRResult copy = *this;
  copy.text = std::move(newText);
  copy.ctcDetectedTerms = std::move(detected);
  copy.ctcAppliedTerms = std::move(applied);
  return copy;
}

Json ASRResult::toJson() const {
  Json j = Json::object();
  j["text"] = text;
  j["confidence"] = floatValue(confidence);
  j["duration"] = duration;
  j["processingTime"] = processingTime;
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
  const auto close = [&] {
    std::string trimmed = trimSpaces(current.word);
    if (!trimmed.empty()) words.push_back({std::move(trimmed), current.startTime, current.endTime});
  };
  const std::string_view marker = ASRConstants::sentencePieceWordBoundary;
  for (const auto& t : tokenTimings) {
    if (t.token.empty() || t.token == "<blank>" || t.token == "<pad>") continue;
    const bool startsWithMarker = t.token.compare(0, marker.size(), marker) == 0;
    if (startsWithMarker || t.token.front() == ' ') {
      close();
      current = {t.token.substr(startsWithMarker ? marker.size() : 1), t.startTime, t.endTime};
    } else if (!current.word.empty()) {
      current.word += t.token;
      current.endTime = t.endTime;
    } else {
      current = {t.token, t.startTime, t.endTime};
    }
  }
  close();
  return words;
}

}  // namespace sonavek
