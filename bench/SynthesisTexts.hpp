#pragma once

// Texts the synthesis benchmarks speak: words the fixture voices know, with
// a sentence end every ninth word.

#include <cstddef>
#include <string>
#include <vector>

namespace benchtexts {

/// The first `words` words of the repeating list, joined.
inline std::string wordText(std::size_t words) {
  static const std::vector<std::string> list = {"three", "two", "one", "yes", "no", "7", "the", "four", "five", "2nd"};
  std::string text;
  for (std::size_t i = 0; i < words; ++i) text += (text.empty() ? "" : (i % 9 == 0 ? ". " : " ")) + list[i % list.size()];
  return text;
}

/// Texts for the memory rows: 500, 2,000 and 8,000 characters of words,
/// then 2,000 nested prosody tags around one word.
inline std::vector<std::string> memoryTexts() {
  std::vector<std::string> texts;
  for (const std::size_t chars : {500, 2000, 8000}) {
    // Every word takes at least two characters with its separator.
    texts.push_back(wordText(chars).substr(0, chars));
  }
  std::string nested;
  for (int i = 0; i < 2000; ++i) nested += "<prosody rate=\"slow\">";
  nested += "yes";
  for (int i = 0; i < 2000; ++i) nested += "</prosody>";
  texts.push_back(nested);
  return texts;
}

}  // namespace benchtexts
