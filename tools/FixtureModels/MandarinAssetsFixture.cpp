/*
 * Builds the Mandarin grapheme-to-phoneme fixture assets: single-character and phrase readings,
 * jieba HMM tables derived from them, polyphone and user lexicon texts, and a g2pW model whose
 * logits depend only on the token after the target. singles() is the shared source. Its order
 * fixes the g2pW token ids (4 plus the index), and it seeds the HMM's states, which phrases() then
 * override. writeAssets writes everything into g2p and g2pw subfolders plus user_lexicon.txt, and
 * runCommand wraps it for the command line.
 */
#include "tools/FixtureModels/MandarinAssetsFixture.hpp"

#include "Platform/Core/Files.hpp"
#include "Platform/Text/Text.hpp"
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.hpp"
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>

namespace fixtures::mandarin_assets {

namespace {

// One length byte, then the raw bytes; the cast keeps only the low 8 bits of the size.
void putLengthPrefixed(std::vector<uint8_t>& out, const std::string& s) {
  out.push_back(static_cast<uint8_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

/// Log probabilities of the HMM: a known character of a phrase prefers its
/// place in the phrase, any other known character stands alone.
sonavek::MandarinJiebaHmmTables hmmTables() {
  constexpr double impossible = sonavek::MandarinJiebaHmmTables::unknownCharLogProb;
  // The order is B, M, E, S: a sentence can only start in B or S.
  const std::vector<double> start = {-0.26, impossible, impossible, -1.46};
  std::vector<std::vector<double>> trans(4, std::vector<double>(4, impossible));
  enum { B = 0, M = 1, E = 2, S = 3 };
  // Only these transitions are possible: B→M or E, M→M or E, E→B or S, and S→B or S.
  trans[B][M] = -0.92;
  trans[B][E] = -0.51;
  trans[M][M] = -1.26;
  trans[M][E] = -0.33;
  trans[E][B] = -0.59;
  trans[E][S] = -0.81;
  trans[S][B] = -0.72;
  trans[S][S] = -0.66;
  std::map<std::string, int> place;
  // Phrase positions override the single-character state, and a later phrase overrides an earlier
  // one: 行 is E in 银行 but ends up as B from 行走.
  for (const auto& s : singles()) place[s.character] = S;
  for (const auto& p : phrases()) {
    const auto chars = platform::text::graphemes(p.character);
    for (size_t i = 0; i < chars.size(); ++i) place[chars[i]] = i == 0 ? B : (i + 1 == chars.size() ? E : M);
  }
  std::map<std::string, std::vector<double>> emit;
  for (const auto& [character, state] : place) {
    // Each known character emits at -2 from its own state and at -12 from the other three;
    // characters outside these lists get no entry.
    std::vector<double> e(4, -12.0);
    e[static_cast<size_t>(state)] = -2.0;
    emit[character] = e;
  }
  return sonavek::MandarinJiebaHmmTables(start, trans, emit);
}

}  // namespace

// Order matters: single i gets token id 4 + i in g2pwVocab and in g2pwModel's idOf.
const std::vector<SingleReading>& singles() {
  static const std::vector<SingleReading> list = {
      {"零", {"líng"}},  {"一", {"yī"}},   {"二", {"èr"}},   {"三", {"sān"}},  {"四", {"sì"}},
      {"五", {"wǔ"}},    {"六", {"liù"}},  {"七", {"qī"}},   {"八", {"bā"}},   {"九", {"jiǔ"}},
      {"十", {"shí"}},   {"百", {"bǎi"}},  {"千", {"qiān"}}, {"万", {"wàn"}},  {"点", {"diǎn"}},
      {"年", {"nián"}},  {"月", {"yuè"}},  {"日", {"rì"}},   {"元", {"yuán"}}, {"我", {"wǒ"}},
      {"你", {"nǐ"}},    {"好", {"hǎo", "hào"}}, {"去", {"qù"}}, {"人", {"rén"}},
      {"中", {"zhōng", "zhòng"}}, {"国", {"guó"}}, {"行", {"xíng", "háng"}}, {"长", {"cháng", "zhǎng"}},
      {"大", {"dà"}},    {"了", {"le", "liǎo"}}, {"不", {"bù"}}, {"是", {"shì"}}, {"很", {"hěn"}},
      {"花", {"huā"}},   {"儿", {"ér"}},   {"然", {"rán"}},  {"而", {"ér"}},   {"走", {"zǒu"}},
      {"银", {"yín"}},   {"重", {"zhòng", "chóng"}}, {"庆", {"qìng"}}, {"城", {"chéng"}},
  };
  return list;
}

const std::vector<SingleReading>& phrases() {
  static const std::vector<SingleReading> list = {
      {"银行", {"yín", "háng"}}, {"中国", {"zhōng", "guó"}}, {"你好", {"nǐ", "hǎo"}}, {"长大", {"zhǎng", "dà"}},
      {"行走", {"xíng", "zǒu"}}, {"花儿", {"huā", "ér"}},   {"然而", {"rán", "ér"}}, {"不是", {"bù", "shì"}},
      {"十二", {"shí", "èr"}},
  };
  return list;
}

std::vector<uint8_t> singlesFile() {
  std::vector<uint8_t> out;
  for (const auto& s : singles()) {
    // Only the first code point is written, as 4 little-endian bytes: 一 (U+4E00) becomes 00 4E 00
    // 00.
    const uint32_t cp = static_cast<uint32_t>(platform::text::decode(s.character).front());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(cp >> (8 * i)));
    out.push_back(static_cast<uint8_t>(s.readings.size()));
    for (const auto& r : s.readings) putLengthPrefixed(out, r);
  }
  return out;
}

std::vector<uint8_t> phrasesFile() {
  std::vector<uint8_t> out;
  for (const auto& p : phrases()) {
    // The phrase's UTF-8 byte length as 2 little-endian bytes: 银行 is 6 bytes, written 06 00.
    out.push_back(static_cast<uint8_t>(p.character.size()));
    out.push_back(static_cast<uint8_t>(p.character.size() >> 8));
    out.insert(out.end(), p.character.begin(), p.character.end());
    out.push_back(static_cast<uint8_t>(p.readings.size()));
    for (const auto& r : p.readings) putLengthPrefixed(out, r);
  }
  return out;
}

std::string polyphonicChars() {
  // Tab-separated character and Zhuyin reading, one line per reading, after one comment line.
  return "# polyphonic characters of the fixture: one line per reading\n"
         "行\tㄒㄧㄥˊ\n"
         "行\tㄏㄤˊ\n"
         "长\tㄔㄤˊ\n"
         "长\tㄓㄤˇ\n"
         "了\tㄌㄜ˙\n"
         "了\tㄌㄧㄠˇ\n"
         "重\tㄓㄨㄥˋ\n"
         "重\tㄔㄨㄥˊ\n"
         "好\tㄏㄠˇ\n"
         "好\tㄏㄠˋ\n";
}

std::string userLexicon() {
  return "# the user's own words\n"
         "重庆\tchong2 qing4\n"
         "长城\t@ㄔㄤ2 cheng2\n";
}

std::string g2pwVocab() {
  // Four special tokens take ids 0 to 3, so single i gets id 4 + i, matching idOf in g2pwModel.
  std::string out = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n";
  for (const auto& s : singles()) out += s.character + "\n";
  return out;
}

const std::vector<PolyphoneContext>& polyphoneContexts() {
  // Each entry gives a polyphone, the character after it, and the reading that the model scores
  // highest when that character follows.
  static const std::vector<PolyphoneContext> list = {
      {"行", "长", "ㄏㄤˊ"}, {"行", "人", "ㄒㄧㄥˊ"}, {"长", "是", "ㄓㄤˇ"}, {"长", "大", "ㄓㄤˇ"},
      {"长", "城", "ㄔㄤˊ"}, {"了", "不", "ㄌㄧㄠˇ"}, {"重", "庆", "ㄔㄨㄥˊ"}, {"重", "大", "ㄓㄨㄥˋ"},
      {"好", "人", "ㄏㄠˇ"},
  };
  return list;
}

ModelBuilder g2pwModel() {
  const sonavek::MandarinPolyphoneCatalog catalog(polyphonicChars());
  const auto labelOf = [&](const std::string& reading) {
    const auto& labels = catalog.labels();
    const auto it = std::find(labels.begin(), labels.end(), reading);
    // A reading missing from the catalogue throws, so a mismatch between polyphonicChars and the
    // contexts fails the build.
    if (it == labels.end()) throw std::logic_error("g2pW fixture: no label " + reading);
    return static_cast<size_t>(it - labels.begin());
  };
  const size_t labels = catalog.labels().size();
  const size_t vocabulary = 4 + singles().size();
  std::vector<float> table(vocabulary * labels, 0.0f);
  // Every row starts by scoring each polyphone's first candidate label at 1.0.
  for (size_t row = 0; row < vocabulary; ++row)
    for (const auto& [character, candidates] : catalog.candidatesByChar())
      table[row * labels + static_cast<size_t>(candidates.front())] = 1.0f;
  const auto idOf = [](const std::string& character) {
    const auto& list = singles();
    const auto it = std::find_if(list.begin(), list.end(), [&](const SingleReading& s) { return s.character == character; });
    if (it == list.end()) throw std::logic_error("g2pW fixture: no token " + character);
    return 4 + static_cast<size_t>(it - list.begin());
  };
  for (const auto& c : polyphoneContexts()) {
    float* row = &table[idOf(c.next) * labels];
    const std::vector<int> candidates = catalog.candidates(c.polyphone).value();
    // A context clears only its own polyphone's candidates before scoring its reading at 5.0. So
    // 大, which follows both 长 and 重, keeps 5.0 on ㄓㄤˇ and on ㄓㄨㄥˋ.
    for (int k : candidates) row[k] = 0.0f;
    row[labelOf(c.reading)] = 5.0f;
  }
  ModelBuilder b("g2pw");
  for (const char* name : {"input_ids", "attention_mask", "token_type_ids"}) b.input(name, ArrayDataType::int32, {1, 512});
  b.input("target_position", ArrayDataType::int32, {1});
  b.weight("scores_by_next", {static_cast<int64_t>(vocabulary), static_cast<int64_t>(labels)}, table);
  // The logits depend only on the token right after the target: a target at position 1 reads
  // input_ids[2] and returns that token's row.
  b.op("scale", {"target_position"}, {"next_position"}, Attributes({{"scale", 1.0}, {"bias", 1.0}}));
  b.op("gather", {"input_ids", "next_position"}, {"next_id"}, Attributes({{"axis", int64_t{1}}}));
  b.op("gather", {"scores_by_next", "next_id"}, {"next_scores"}, Attributes({{"axis", int64_t{0}}}));
  b.op("reshape", {"next_scores"}, {"logits"}, Attributes({{"shape", std::vector<int64_t>{1, -1}}}));
  b.output("logits", ArrayDataType::float32, {1, static_cast<int64_t>(labels)});
  b.metadata("fixture", "g2pw-next-character");
  return b;
}

void writeAssets(const std::filesystem::path& folder) {
  const auto g2p = folder / "g2p";
  const auto g2pw = folder / "g2pw";
  std::filesystem::create_directories(g2p);
  std::filesystem::create_directories(g2pw);
  const auto write = [](const std::filesystem::path& file, const std::vector<uint8_t>& bytes) {
    platform::files::writeAtomically(file, bytes.data(), bytes.size());
  };
  write(g2p / "pinyin_single.bin", singlesFile());
  write(g2p / "pinyin_phrases.bin", phrasesFile());
  const auto tables = hmmTables().encoded();
  write(g2p / "jieba_hmm_start.bin", tables.start);
  write(g2p / "jieba_hmm_trans.bin", tables.trans);
  write(g2p / "jieba_hmm_emit.bin", tables.emit);
  platform::files::writeAtomically(g2pw / "POLYPHONIC_CHARS.txt", polyphonicChars());
  platform::files::writeAtomically(g2pw / "vocab.txt", g2pwVocab());
  // The compiled model goes into g2pw beside vocab.txt and POLYPHONIC_CHARS.txt.
  g2pwModel().writeCompiled(g2pw);
  platform::files::writeAtomically(folder / "user_lexicon.txt", userLexicon());
}

std::optional<int> runCommand(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "mandarin-assets") return std::nullopt;
  // Needs exactly one folder argument. Otherwise it prints the usage and returns 2; a failed write
  // returns 1.
  if (args.size() != 2) {
    std::cerr << "usage: fixture-models mandarin-assets <folder>\n";
    return 2;
  }
  try {
    writeAssets(args[1]);
  } catch (const std::exception& e) {
    std::cerr << "fixture-models mandarin-assets: " << e.what() << "\n";
    return 1;
  }
  std::cout << "wrote the Mandarin assets under " << args[1] << "\n";
  return 0;
}

}  // namespace fixtures::mandarin_assets
