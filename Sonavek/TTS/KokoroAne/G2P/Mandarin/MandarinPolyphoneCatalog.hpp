#pragma once

#include "Platform/Core/Error.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonavek {

/// The polyphonic characters the polyphone model knows and the order of all
/// their readings (labels), read from "POLYPHONIC_CHARS.txt": one line per
/// character and reading ("行<TAB>ㄒㄧㄥˊ"), "#" lines and blank lines
/// skipped. A label is bopomofo with a trailing tone mark (first tone
/// unmarked); its index is its place among all labels in code-point order.
class MandarinPolyphoneCatalog {
 public:
  class LoadError : public platform::Error {
   public:
    /// "POLYPHONIC_CHARS.txt parse error: <detail>"
    static LoadError malformed(const std::string& detail);

   private:
    using platform::Error::Error;
  };

  /// Throws `LoadError` at the first malformed line.
  explicit MandarinPolyphoneCatalog(std::string_view text);
  /// Reads the file (read and UTF-8 errors pass through) and parses it.
  static MandarinPolyphoneCatalog load(const std::filesystem::path& fileURL);

  const std::vector<std::string>& chars() const { return chars_; }
  const std::vector<std::string>& labels() const { return labels_; }
  const std::map<std::string, std::vector<int>>& candidatesByChar() const { return candidatesByChar_; }
  const std::map<std::string, int>& charIndex() const { return charIndex_; }

  /// The label indices of a character's readings, in the file's order
  /// (canonically equivalent characters match), or absent.
  std::optional<std::vector<int>> candidates(const std::string& character) const;
  std::optional<std::string> bopomofo(int labelIndex) const;
  std::optional<std::string> bopomofoDigitForm(int labelIndex) const;
  /// "ㄓㄨㄥˋ" → "ㄓㄨㄥ4", "ㄇㄚ˙" → "ㄇㄚ5", an unmarked label → tone 1.
  static std::string toneDigitForm(std::string_view label);

 private:
  std::vector<std::string> chars_;
  std::vector<std::string> labels_;
  std::map<std::string, std::vector<int>> candidatesByChar_;
  std::map<std::string, int> charIndex_;
};

}  // namespace sonavek
