#pragma once

#include "ParlowenHotkeyCore/JSONValue.hpp"
#include "Platform/Core/Json.hpp"

#include <string>

namespace parlowen {

/// A server transcription as the application receives it.
struct LocalWhisperServerTranscript {
  std::string text;            ///< the reply's text, trimmed
  std::string rawText;         ///< the reply's "raw_text" as it came, else `text`
  std::string engine;
  std::string processor;       ///< the reply's "processor", else "none"
  std::string fallbackReason;  ///< empty, or why the text looks truncated
  std::string route;
  double seconds = 0;          ///< wall-clock seconds of the call, three decimals
  JSONValueMap quality;        ///< the client's quality fields, overridden by the server's

  /// One JSON object with the field names as keys.
  platform::Json encode() const;
};

}  // namespace parlowen
