#pragma once

#include "ParlowenHotkey/DictationPayload.hpp"

#include <filesystem>
#include <string>

namespace parlowen {

/// One audio input of a meeting.
struct MeetingAudioSource {
  std::string label;  ///< "Meeting audio" (system audio) or "My mic"
  std::string kind;   ///< "system" or "mic"; also the name of its output folder
  std::filesystem::path audioURL;
  double durationSeconds = 0;
  bool operator==(const MeetingAudioSource&) const = default;
};

/// What the command-line tool made of one source.
struct MeetingSourceTranscript {
  MeetingAudioSource source;
  DictationPayload payload;
  bool operator==(const MeetingSourceTranscript&) const = default;
};

}  // namespace parlowen
