// The polyphone model's tokenizer and its disambiguation on a small model
// that scores a polyphone's readings by the character after it.
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.hpp"
#include "tools/FixtureModels/ModelBuilder.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace sonavek;
namespace fs = std::filesystem;

namespace {

fs::path g2pwTempDir() {
  const auto dir = platform::paths::temporaryDirectory() / ("g2pw-" + platform::uuidString());
  fs::create_directories(dir);
  return dir;
}

std::string g2pwLoadOutcome(const std::string& vocabText) {
  const auto file = g2pwTempDir() / "vocab.txt";
  platform::files::writeAtomically(file, vocabText);
  try {
    MandarinBertTokenizer::load(file);
    return "ok";
  } catch (const MandarinBertTokenizer::LoadError& e) {
    return e.message();
  }
}

// Vocabulary: [PAD] 0, [UNK] 1, [CLS] 2, [SEP] 3, then these characters.
const std::vector<std::string> g2pwChars = {"行", "长", "银", "走", "大", "城", "人", "了"};

std::string g2pwVocabText(const std::string& newline) {
  std::string out = "[PAD]" + newline + "[UNK]" + newline + "[CLS]" + newline + "[SEP]" + newline;
  for (const auto& c : g2pwChars) out += c + newline;
  return out;
}

const char* const g2pwCatalogText = "行\tㄒㄧㄥˊ\n行\tㄏㄤˊ\n长\tㄔㄤˊ\n长\tㄓㄤˇ\n";
// Labels in code-point order: 0 ㄏㄤˊ, 1 ㄒㄧㄥˊ, 2 ㄓㄤˇ, 3 ㄔㄤˊ.

/// Scores every label by the id of the token after the target: row `next id`
/// of a table.
fixtures::ModelBuilder nextCharacterModel(bool withLogits = true) {
  using fixtures::ArrayDataType;
  const int64_t vocabulary = 4 + static_cast<int64_t>(g2pwChars.size());
  const int64_t labels = 4;
  std::vector<float> table(static_cast<size_t>(vocabulary * labels), 0.0f);
  const auto row = [&](int64_t id, std::vector<float> scores) {
    for (int64_t k = 0; k < labels; ++k) table[static_cast<size_t>(id * labels + k)] = scores[static_cast<size_t>(k)];
  };
  const float nan = std::nanf("");
  row(4 + 3, {0, 5, 0, 0});        // before 走: 行 reads xing2
  row(4 + 2, {5, 0, 0, 0});        // before 银: 行 reads hang2 (as in 行银)
  row(4 + 4, {0, 0, 5, 0});        // before 大: 长 reads zhang3
  row(4 + 5, {0, 0, 0, 5});        // before 城: 长 reads chang2
  row(4 + 6, {1, nan, 0, 0});      // before 人: NaN never wins
  row(4 + 7, {nan, nan, nan, nan});  // before 了: no usable score
  fixtures::ModelBuilder b("g2pw");
  fixtures::ShapeConstraint ids;
  ids.kind = fixtures::ShapeConstraint::Kind::range;
  ids.sizeRanges = {{1, 1}, {1, 512}};
  b.input("input_ids", ArrayDataType::int32, {1, 8}, ids);
  b.input("attention_mask", ArrayDataType::int32, {1, 8}, ids);
  b.input("token_type_ids", ArrayDataType::int32, {1, 8}, ids);
  b.input("target_position", ArrayDataType::int32, {1});
  b.weight("scores_by_next", {vocabulary, labels}, table);
  b.op("scale", {"target_position"}, {"next_position"}, fixtures::Attributes({{"scale", 1.0}, {"bias", 1.0}}));
  b.op("gather", {"input_ids", "next_position"}, {"next_id"}, fixtures::Attributes({{"axis", int64_t{1}}}));
  const std::string out = withLogits ? "logits" : "scores";
  b.op("gather", {"scores_by_next", "next_id"}, {out}, fixtures::Attributes({{"axis", int64_t{0}}}));
  b.output(out, ArrayDataType::float32, {1, 1, labels});
  return b;
}

MandarinG2pwModel g2pwModel(int maxLength = 512, bool withLogits = true) {
  const auto dir = g2pwTempDir();
  nextCharacterModel(withLogits).writeCompiled(dir);
  platform::files::writeAtomically(dir / "vocab.txt", g2pwVocabText("\n"));
  return MandarinG2pwModel(platform::ml::Model::load(dir / "g2pw.mlmodelc"), MandarinBertTokenizer::load(dir / "vocab.txt"),
                           MandarinPolyphoneCatalog(g2pwCatalogText), maxLength);
}

std::vector<std::string> g2pwSplit(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size(); i += 3) out.push_back(s.substr(i, 3));  // Han characters only
  return out;
}

}  // namespace

TEST(MandarinBertTokenizerTest, VocabularyFiles) {
  EXPECT_EQ(g2pwLoadOutcome("[PAD]\n[CLS]\n[SEP]\n"), "BERT vocab is missing required special token '[UNK]'");
  EXPECT_EQ(g2pwLoadOutcome("[SEP]\n[UNK]\n"), "BERT vocab is missing required special token '[CLS]'");
  const auto dir = g2pwTempDir();
  platform::files::writeAtomically(dir / "vocab.txt", std::string());
  try {
    MandarinBertTokenizer::load(dir / "vocab.txt");
    ADD_FAILURE();
  } catch (const MandarinBertTokenizer::LoadError& e) {
    EXPECT_EQ(e.message(), "BERT vocab at " + (dir / "vocab.txt").string() + " is empty");
  }
  EXPECT_THROW(MandarinBertTokenizer::load(dir / "missing.txt"), platform::SystemError);

  platform::files::writeAtomically(dir / "lf.txt", g2pwVocabText("\n"));
  platform::files::writeAtomically(dir / "crlf.txt", g2pwVocabText("\r\n"));
  platform::files::writeAtomically(dir / "no-final.txt", g2pwVocabText("\n") + "末");
  const auto lf = MandarinBertTokenizer::load(dir / "lf.txt");
  EXPECT_EQ(lf.vocab, MandarinBertTokenizer::load(dir / "crlf.txt").vocab);
  EXPECT_EQ(lf.vocab.size(), 12u);
  EXPECT_EQ(MandarinBertTokenizer::load(dir / "no-final.txt").vocab.at("末"), 12);
  EXPECT_EQ(lf.clsId, 2);
  EXPECT_EQ(lf.vocab.at("行"), 4);
  // Empty lines keep their numbers; a repeated token takes its last line.
  platform::files::writeAtomically(dir / "gaps.txt", std::string("[PAD]\n\n[UNK]\n[CLS]\n[SEP]\n[UNK]\n"));
  const auto gaps = MandarinBertTokenizer::load(dir / "gaps.txt");
  EXPECT_EQ(gaps.unkId, 5);
  EXPECT_EQ(gaps.sepId, 4);
  EXPECT_EQ(gaps.vocab.at(""), 1);
}

TEST(MandarinBertTokenizerTest, Encoding) {
  const MandarinBertTokenizer t({{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"行", 4}, {"e\u0301", 5}});
  const auto three = t.encode({"行", "走", "e\u0301"}, 8);
  EXPECT_EQ(three.inputIds, (std::vector<int32_t>{2, 4, 1, 5, 3, 0, 0, 0}));
  EXPECT_EQ(three.attentionMask, (std::vector<int32_t>{1, 1, 1, 1, 1, 0, 0, 0}));
  EXPECT_EQ(three.tokenTypeIds, std::vector<int32_t>(8, 0));
  EXPECT_EQ(three.tokenPositionForChar, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(t.encode({"\u00E9"}, 4).inputIds, (std::vector<int32_t>{2, 1, 3, 0}));  // looked up as written

  const auto long_ = t.encode(std::vector<std::string>(600, "行"), 512);
  EXPECT_EQ(long_.inputIds.size(), 512u);
  EXPECT_EQ(long_.inputIds.back(), 3);  // [SEP] last: no padding
  EXPECT_EQ(long_.attentionMask, std::vector<int32_t>(512, 1));
  EXPECT_EQ(long_.tokenPositionForChar.size(), 510u);
  EXPECT_EQ(long_.tokenPositionForChar.back(), 510);
  EXPECT_EQ(t.encode({"行"}, 0).inputIds, (std::vector<int32_t>{2, 3}));  // below 2: room for the frame only
}

TEST(MandarinG2pwModelTest, DisambiguatesByContext) {
  auto model = g2pwModel();
  struct Case {
    std::string label, text;
    std::vector<int> targets;
    std::map<int, std::string> chosen;
  };
  const Case cases[] = {
      {"行 before 走", "行走", {0}, {{0, "ㄒㄧㄥˊ"}}},
      {"行 before 银", "行银", {0}, {{0, "ㄏㄤˊ"}}},
      {"长 before 大 and 城, one call", "长大长城", {0, 2}, {{0, "ㄓㄤˇ"}, {2, "ㄔㄤˊ"}}},
      {"a tie keeps the first candidate", "银行", {1}, {{1, "ㄒㄧㄥˊ"}}},
      {"NaN never wins", "行人", {0}, {{0, "ㄏㄤˊ"}}},
      {"no usable score: the first candidate", "行了", {0}, {{0, "ㄒㄧㄥˊ"}}},
      {"outside the text or the catalogue", "行走", {-1, 2, 7, 1}, {}},
      {"no targets", "行走", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(model.disambiguate(g2pwSplit(c.text), c.targets), c.chosen);
  }
  // Characters past the encoded window are never disambiguated; the last one
  // inside it sees [SEP] after it (a tie: the first candidate).
  std::vector<std::string> longText(600, "银");
  longText[507] = "行";  // before 银
  longText[509] = "行";  // the last one encoded
  longText[510] = "行";
  EXPECT_EQ(model.disambiguate(longText, {510, 509, 507}),
            (std::map<int, std::string>{{507, "ㄏㄤˊ"}, {509, "ㄒㄧㄥˊ"}}));
}

TEST(MandarinG2pwModelTest, AMissingLogitsOutputFailsOnlyWhenAPredictionRuns) {
  auto model = g2pwModel(512, false);
  EXPECT_TRUE(model.disambiguate(g2pwSplit("行走"), {}).empty());
  EXPECT_TRUE(model.disambiguate(g2pwSplit("银走"), {0, 1}).empty());  // no polyphone: nothing run
  try {
    model.disambiguate(g2pwSplit("行走"), {0});
    ADD_FAILURE();
  } catch (const MandarinG2pwModel::InferenceError& e) {
    EXPECT_EQ(e.message(), "g2pW model output 'logits' is missing");
  }
}
