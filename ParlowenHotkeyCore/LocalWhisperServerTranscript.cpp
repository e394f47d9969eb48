/*
 * Turns a transcript into a JSON object keyed by its field names, with the quality map passed
 * through the shared JSONValue encoder.
 */
#include "ParlowenHotkeyCore/LocalWhisperServerTranscript.hpp"

#include <nlohmann/json.hpp>

namespace parlowen {

platform::Json LocalWhisperServerTranscript::encode() const {
  platform::Json out = platform::Json::object();
  out["text"] = text;
  out["rawText"] = rawText;
  out["engine"] = engine;
  out["processor"] = processor;
  out["fallbackReason"] = fallbackReason;
  out["route"] = route;
  out["seconds"] = seconds;
  out["quality"] = parlowen::encode(quality);
  return out;
}

}  // namespace parlowen
