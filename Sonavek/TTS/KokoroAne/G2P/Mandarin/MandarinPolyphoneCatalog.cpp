/*
 * Loads a text catalog of polyphonic characters, one character and one bopomofo label per line,
 * and answers which labels a character may take. The constructor gathers characters in file order,
 * sorts the distinct labels into one indexed list, and maps each character to the indices of its
 * labels. Lookups and label indices therefore refer to the same sorted list. Characters are keyed
 * by their NFC form, and `toneDigitForm` rewrites a label's trailing tone mark as a digit.
 */
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"

#include "Platform/Core/Files.hpp"
#include "Platform/Text/Text.hpp"

#include <algorithm>
#include <set>

namespace sonavek {

namespace {

namespace text = platform::text;

/// Tab and the Unicode space separators: the blanks trimmed off a line.
bool catalogBlank(char32_t c) { return c == U'\t' || text::generalCategory(c) == text::GeneralCategory::spaceSeparator; }

// Trims by code point, so blanks outside ASCII, such as the ideographic space, are removed too.
std::string trimmedCatalogLine(std::string_view line) {
  const auto cps = text::decode(line);
  size_t b = 0, e = cps.size();
  while (b < e && catalogBlank(cps[b])) ++b;
  while (e > b && catalogBlank(cps[e - 1])) --e;
  return text::encode(std::u32string_view(cps).substr(b, e - b));
}

}  // namespace

MandarinPolyphoneCatalog::LoadError MandarinPolyphoneCatalog::LoadError::malformed(const std::string& detail) {
  return LoadError("malformed", "POLYPHONIC_CHARS.txt parse error: " + detail, {platform::diag::quoted(detail)});
}

MandarinPolyphoneCatalog::MandarinPolyphoneCatalog(std::string_view input) {
  std::set<std::string> seen;
  std::set<std::string> labelSet;
  std::map<std::string, std::vector<std::string>> labelsOf;
  size_t at = 0;
  // Lines split at each CR or LF; a CRLF yields an empty line, which is skipped. The <= bound
  // reads a last line that has no newline, and empty input runs once on an empty line.
  while (at <= input.size()) {
    const size_t end = input.find_first_of("\r\n", at);
    const std::string_view raw = input.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Past the last line, `at` moves one beyond the end, which stops the loop.
    at = end == std::string_view::npos ? input.size() + 1 : end + 1;
    const std::string line = trimmedCatalogLine(raw);
    if (line.empty() || line[0] == '#') continue;
    const size_t sep = line.find_first_of(" \t");
    if (sep == std::string::npos)
      throw LoadError::malformed("expected '<hanzi><sep><bopomofo>', got '" + line + "'");
    const std::string column1 = line.substr(0, sep);
    // The line is already trimmed, so a non-blank always follows the separator. Any extra blanks
    // before the label are dropped.
    const std::string label = trimmedCatalogLine(line.substr(line.find_first_not_of(" \t", sep)));
    if (text::graphemeCount(column1) != 1)
      throw LoadError::malformed("expected single hanzi in column 1, got '" + column1 + "'");
    // One key per character up to canonical equivalence.
    const std::string character = text::nfc(column1);
    // A repeated character keeps its first position and adds its labels.
    if (seen.insert(character).second) chars_.push_back(character);
    labelSet.insert(label);
    labelsOf[character].push_back(label);
  }
  labels_.assign(labelSet.begin(), labelSet.end());  // byte order is code-point order in UTF-8
  std::map<std::string, int> labelIndex;
  // Each label's index is its rank in this sorted list, which has no duplicates.
  for (size_t i = 0; i < labels_.size(); ++i) labelIndex[labels_[i]] = static_cast<int>(i);
  for (const auto& [character, list] : labelsOf) {
    auto& candidates = candidatesByChar_[character];
    for (const auto& label : list) {
      const int index = labelIndex.at(label);
      // Indices follow the file order of the character's lines, each once. If a character's labels
      // are X and then Y, and Y sorts first, its candidates are [1, 0].
      if (std::find(candidates.begin(), candidates.end(), index) == candidates.end()) candidates.push_back(index);
    }
  }
  for (size_t i = 0; i < chars_.size(); ++i) charIndex_[chars_[i]] = static_cast<int>(i);
}

MandarinPolyphoneCatalog MandarinPolyphoneCatalog::load(const std::filesystem::path& fileURL) {
  // Capped at 64 MiB; read errors are not caught and reach the caller.
  const auto bytes = platform::files::readRegularText(fileURL, 64u << 20);
  if (!text::isValidUtf8(bytes))
    throw platform::SystemError(std::string(platform::domain::file), platform::filecode::readInapplicableStringEncoding,
                                "The file “" + fileURL.filename().string() +
                                    "” couldn’t be opened because the text encoding of its contents can’t be "
                                    "determined.",
                                fileURL.string());
  return MandarinPolyphoneCatalog(bytes);
}

std::optional<std::vector<int>> MandarinPolyphoneCatalog::candidates(const std::string& character) const {
  // NFC lets a decomposed spelling find its composed key.
  const auto it = candidatesByChar_.find(text::nfc(character));
  if (it == candidatesByChar_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofo(int labelIndex) const {
  // A negative or too-large index gives nullopt.
  if (labelIndex < 0 || static_cast<size_t>(labelIndex) >= labels_.size()) return std::nullopt;
  return labels_[static_cast<size_t>(labelIndex)];
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofoDigitForm(int labelIndex) const {
  const auto label = bopomofo(labelIndex);
  if (!label) return std::nullopt;
  return toneDigitForm(*label);
}

std::string MandarinPolyphoneCatalog::toneDigitForm(std::string_view label) {
  if (label.empty()) return std::string(label);
  const auto chars = text::graphemes(label);
  const std::string& last = chars.back();
  char digit = 0;
  // Only the final grapheme is checked: ˊ is 2, ˇ is 3, ˋ is 4 and ˙ is 5. A label with none of
  // these is first tone, so "ㄓㄨㄥ" becomes "ㄓㄨㄥ1" and "ㄏㄠˇ" becomes "ㄏㄠ3".
  if (last == "\u02CA") digit = '2';
  else if (last == "\u02C7") digit = '3';
  else if (last == "\u02CB") digit = '4';
  else if (last == "\u02D9") digit = '5';
  if (!digit) return std::string(label) + "1";
  // Drops the mark's bytes and puts the digit in their place.
  return std::string(label.substr(0, label.size() - last.size())) + digit;
}

}  // namespace sonavek
