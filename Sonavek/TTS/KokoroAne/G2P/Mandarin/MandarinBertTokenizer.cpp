/*
 * Builds the character-level BERT tokenizer from a vocab.txt file and encodes a character list
 * into fixed-length model inputs. load assigns ids by line position, the constructor resolves the
 * four special-token ids from the map, and encode uses them to frame, fill and pad. The error
 * factories attach a code and the quoted token or path.
 */
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinBertTokenizer.hpp"

#include "Platform/Core/Files.hpp"
#include "Platform/Text/Text.hpp"

#include <algorithm>

namespace sonavek {

MandarinBertTokenizer::LoadError MandarinBertTokenizer::LoadError::missingSpecialToken(const std::string& token) {
  return LoadError("missingSpecialToken", "BERT vocab is missing required special token '" + token + "'",
                   {platform::diag::quoted(token)});
}

MandarinBertTokenizer::LoadError MandarinBertTokenizer::LoadError::emptyVocab(const std::filesystem::path& file) {
  return LoadError("emptyVocab", "BERT vocab at " + file.string() + " is empty", {platform::diag::quoted(file.string())});
}

MandarinBertTokenizer::MandarinBertTokenizer(std::map<std::string, int32_t> vocab_) : vocab(std::move(vocab_)) {
  // The tokens are checked in this order, so the error names the first one missing among [CLS],
  // [SEP], [PAD] and [UNK].
  for (const auto& [token, field] : {std::pair<const char*, int32_t*>{"[CLS]", &clsId}, {"[SEP]", &sepId},
                                     {"[PAD]", &padId}, {"[UNK]", &unkId}}) {
    const auto it = vocab.find(token);
    if (it == vocab.end()) throw LoadError::missingSpecialToken(token);
    *field = it->second;
  }
}

MandarinBertTokenizer MandarinBertTokenizer::load(const std::filesystem::path& vocabURL) {
  // Files above 64 MiB are refused by the reader before any parsing.
  const std::string text = platform::files::readRegularText(vocabURL, 64u << 20);
  if (!platform::text::isValidUtf8(text))
    throw platform::SystemError(std::string(platform::domain::file), platform::filecode::readInapplicableStringEncoding,
                                "The file “" + vocabURL.filename().string() +
                                    "” couldn’t be opened because the text encoding of its contents can’t be "
                                    "determined.",
                                vocabURL.string());
  // The empty check comes after the encoding check, so a zero-byte file reports emptyVocab.
  if (text.empty()) throw LoadError::emptyVocab(vocabURL);
  std::map<std::string, int32_t> vocab;
  int32_t id = 0;
  size_t at = 0;
  // Every line, blank lines and repeats included, takes the next id: "a\r\n\nb\n" gives a=0, ""=1
  // and b=2, and a repeated token keeps its later id.
  while (at < text.size()) {  // the empty line after a final line feed is not a token
    const size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    vocab[line] = id++;
  }
  return MandarinBertTokenizer(std::move(vocab));
}

MandarinBertTokenizer::Encoded MandarinBertTokenizer::encode(const std::vector<std::string>& chars,
                                                             int maxLength) const {
  // A maxLength below 2 is raised to 2 so that the two frame tokens always fit.
  const size_t length = static_cast<size_t>(std::max(maxLength, 2));
  // Example: 3 characters with maxLength 6 give ids [CLS, c1, c2, c3, SEP, PAD], mask 1,1,1,1,1,0
  // and positions 1, 2, 3. Characters past maxLength - 2 are cut and get no position.
  const size_t kept = std::min(chars.size(), length - 2);
  Encoded out;
  out.inputIds.push_back(clsId);
  for (size_t i = 0; i < kept; ++i) {
    out.tokenPositionForChar.push_back(static_cast<int>(i) + 1);
    const auto it = vocab.find(chars[i]);
    out.inputIds.push_back(it == vocab.end() ? unkId : it->second);
  }
  out.inputIds.push_back(sepId);
  // The mask is filled before padding, so only the real tokens, both frame tokens included, are
  // marked 1.
  out.attentionMask.assign(out.inputIds.size(), 1);
  out.inputIds.resize(length, padId);
  out.attentionMask.resize(length, 0);
  out.tokenTypeIds.assign(length, 0);
  return out;
}

}  // namespace sonavek
