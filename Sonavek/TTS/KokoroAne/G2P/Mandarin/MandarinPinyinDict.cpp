/*
 * Parses the two binary pronunciation files into maps of readings: single characters keyed by code
 * point, and phrases keyed by their UTF-8 text. A cursor walks each file record by record, and a
 * shared reader takes the length-prefixed readings that close every record. A record that ends
 * early or holds text that is not UTF-8 stops the parse with a `LoadError` naming the place. The
 * constructor also records the character count of the longest phrase.
 */
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.hpp"

#include "Platform/Core/Files.hpp"
#include "Platform/Text/Text.hpp"

#include <algorithm>

namespace sonavek {

namespace {

/// A forward reader over one dictionary file.
struct DictCursor {
  // Borrowed, so the vector must outlive the cursor. `u8` and `text` do not check bounds; every
  // caller tests `left()` first.
  const std::vector<uint8_t>& data;
  size_t p = 0;
  size_t left() const { return data.size() - p; }
  uint8_t u8() { return data[p++]; }
  std::string text(size_t n) {
    std::string s(reinterpret_cast<const char*>(data.data() + p), n);
    p += n;
    return s;
  }
};

/// `count` readings of a length byte and UTF-8 text; `what` names them in errors.
std::vector<std::string> readReadings(DictCursor& c, unsigned count, const std::string& what) {
  using LoadError = MandarinPinyinDict::LoadError;
  std::vector<std::string> out;
  for (unsigned k = 0; k < count; ++k) {
    if (c.left() < 1) throw LoadError::truncated(what);
    // A reading is at most 255 bytes. A zero count gives an empty list, and a zero length gives an
    // empty reading.
    const size_t length = c.u8();
    if (c.left() < length) throw LoadError::truncated(what + " payload");
    auto reading = c.text(length);
    // Places are named by suffix, for example "singles pinyin payload" or "phrases pinyin utf8".
    if (!platform::text::isValidUtf8(reading)) throw LoadError::truncated(what + " utf8");
    out.push_back(std::move(reading));
  }
  return out;
}

}  // namespace

MandarinPinyinDict::LoadError::LoadError(const std::string& place)
    : platform::Error("truncated", "Mandarin G2P dict " + place + " is truncated", {platform::diag::quoted(place)}),
      place_(place) {}

MandarinPinyinDict::LoadError MandarinPinyinDict::LoadError::truncated(const std::string& what) {
  return LoadError(what);
}

MandarinPinyinDict::MandarinPinyinDict(std::map<std::string, std::vector<std::string>> phrases_,
                                       std::map<uint32_t, std::vector<std::string>> singles_)
    : phrases(std::move(phrases_)), singles(std::move(singles_)) {
  // Counts grapheme clusters, so a two-character phrase counts 2. With no phrases, the value stays
  // at its initial 1.
  for (const auto& [phrase, syllables] : phrases)
    maxPhraseCharCount = std::max(maxPhraseCharCount, static_cast<int>(platform::text::graphemeCount(phrase)));
}

std::map<uint32_t, std::vector<std::string>> MandarinPinyinDict::parseSingles(const std::vector<uint8_t>& data) {
  std::map<uint32_t, std::vector<std::string>> out;
  DictCursor c{data};
  while (c.left() > 0) {
    // Five bytes cover the code point and the count; readReadings then checks each reading.
    if (c.left() < 5) throw LoadError::truncated("singles");
    uint32_t codePoint = 0;
    // Little-endian: the bytes 01 02 00 00 give 0x0201.
    for (int i = 0; i < 4; ++i) codePoint |= static_cast<uint32_t>(c.u8()) << (8 * i);
    const unsigned count = c.u8();
    // A repeated code point overwrites the earlier entry.
    out[codePoint] = readReadings(c, count, "singles pinyin");
  }
  return out;
}

std::map<std::string, std::vector<std::string>> MandarinPinyinDict::parsePhrases(const std::vector<uint8_t>& data) {
  std::map<std::string, std::vector<std::string>> out;
  DictCursor c{data};
  while (c.left() > 0) {
    if (c.left() < 3) throw LoadError::truncated("phrases");
    const size_t length = c.u8() | (static_cast<size_t>(c.u8()) << 8);
    // The + 1 keeps room for the count byte that follows the phrase text.
    if (c.left() < length + 1) throw LoadError::truncated("phrases payload");
    auto phrase = c.text(length);
    if (!platform::text::isValidUtf8(phrase)) throw LoadError::truncated("phrases utf8");
    const unsigned count = c.u8();
    out[std::move(phrase)] = readReadings(c, count, "phrases pinyin");
  }
  return out;
}

MandarinPinyinDict MandarinPinyinDict::load(const std::filesystem::path& singlesURL,
                                            const std::filesystem::path& phrasesURL) {
  // Downloaded files: a regular file of bounded size, read whole.
  constexpr size_t maxDictBytes = 256u << 20;
  // Singles are read and parsed first, so a failing singles file stops the load before the phrases
  // file is read. Each file is capped at 256 MiB.
  auto singles = parseSingles(platform::files::readRegularBytes(singlesURL, maxDictBytes));
  auto phrases = parsePhrases(platform::files::readRegularBytes(phrasesURL, maxDictBytes));
  return MandarinPinyinDict(std::move(phrases), std::move(singles));
}

}  // namespace sonavek
