#pragma once

#include <string>
#include <vector>

namespace parlowen {

/// One source's transcript of a meeting, under its label.
struct MeetingTranscriptSection {
  std::string label;
  std::string text;
};

namespace MeetingTranscriptCombiner {

/// Joins the sections with text into "[label]\ntext" blocks separated by one
/// empty line; sections whose text is blank are left out with their label.
std::string combinedText(const std::vector<MeetingTranscriptSection>& sections);

}  // namespace MeetingTranscriptCombiner

}  // namespace parlowen
