#include "ParlowenHotkey/AppDelegate.hpp"

namespace parlowen {

// The constructors read the approved phrase fixes afresh each time, so a fix
// approved a moment ago applies to the very next result.

DictationPayload AppDelegate::payloadFromTranscript(const LocalWhisperServerTranscript& transcript) {
  return parlowen::payloadFromTranscript(transcript, approvedPhraseFixes());
}

std::optional<DictationPayload> AppDelegate::parsePayload(const std::string& output) {
  return parlowen::parsePayload(output, approvedPhraseFixes());
}

std::optional<DictationPayload> AppDelegate::payloadFromJSON(const LooseObject& object) {
  return parlowen::payloadFromJSON(object, approvedPhraseFixes());
}

}  // namespace parlowen
