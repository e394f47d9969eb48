/*
 * Joins a meeting's per-source transcripts into one text, each trimmed section under its bracketed
 * label. For example, a section "Mic" with "hi" and a blank "System" section give just [Mic], a
 * line break and hi.
 */
#include "ParlowenHotkeyCore/MeetingTranscriptCombiner.hpp"

#include "ParlowenHotkeyCore/Settings.hpp"

namespace parlowen::MeetingTranscriptCombiner {

std::string combinedText(const std::vector<MeetingTranscriptSection>& sections) {
  std::string joined;
  for (const auto& section : sections) {
    const std::string text = Settings::trimmed(section.text);
    if (text.empty()) continue;
    // The separator goes only between kept sections, so blank sections add no stray empty lines.
    if (!joined.empty()) joined += "\n\n";
    joined += "[" + section.label + "]\n" + text;
  }
  return Settings::trimmed(joined);
}

}  // namespace parlowen::MeetingTranscriptCombiner
