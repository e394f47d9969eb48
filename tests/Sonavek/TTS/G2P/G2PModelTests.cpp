// The English neural grapheme-to-phoneme model on the transliterating
// fixture: vocabulary rules, missing files with and without CI, decoding
// and its limits.
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonavek/TTS/G2P/G2PModel.hpp"
#include "Sonavek/TTS/KokoroAne/Pipeline/KokoroAneArrays.hpp"
#include "tests/Sonavek/Shared/Download/LogCapture.hpp"
#include "tools/FixtureModels/KokoroG2PFixture.hpp"

#include <gtest/gtest.h>

using namespace sonavek;
namespace fs = std::filesystem;
namespace fg = fixtures::kokoro_g2p;

namespace {

/// Sets (or unsets) an environment variable for a scope.
class ScopedVariable {
 public:
  // The old value is read before anything changes, so a variable that was unset is kept as nullopt
  // and unset again on destruction.
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name), previous_(platform::env::get(name)) {
    if (value) platform::env::set(name_, *value);
    else platform::env::unset(name_);
  }
  ~ScopedVariable() {
    if (previous_) platform::env::set(name_, *previous_);
    else platform::env::unset(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; every caller shown passes a
  // string literal.
  const char* name_;
  std::optional<std::string> previous_;
};

/// A fresh synthesis cache (through XDG_CACHE_HOME) and a fresh shared model.
class G2PModelTest : public ::testing::Test {
 protected:
  // Each test gets a unique cache home, so assets written by one test are never seen by another;
  // CI is unset so that failures throw by default, and the shared model is reset so nothing loaded
  // earlier carries over.
  void SetUp() override {
    cacheHome = platform::paths::temporaryDirectory() / ("g2p-cache-" + platform::uuidString());
    cache.emplace("XDG_CACHE_HOME", cacheHome.string());
    ci.emplace("CI", std::nullopt);
    folder = cacheHome / "sonavek" / "Models" / "kokoro";
    fs::create_directories(folder);
    G2PModel::shared().resetForTesting();
  }
  // The ScopedVariable members restore XDG_CACHE_HOME and CI only when the fixture is destroyed,
  // after this reset.
  void TearDown() override { G2PModel::shared().resetForTesting(); }
  void writeFixture() { fg::writeAssets(folder); }

  fs::path cacheHome, folder;
  std::optional<ScopedVariable> cache, ci;
  testkit::LogCapture logs;
};

// A missing result becomes "<absent>", so it can never compare equal to an empty spelling.
std::string join(const std::optional<std::vector<std::string>>& symbols) {
  if (!symbols) return "<absent>";
  std::string out;
  for (const auto& s : *symbols) out += s;
  return out;
}

// The fixture model spells a word letter by letter; letters with no phoneme in the fixture add
// nothing, so "o'é" is expected to give the same as "o".
std::string expectedSpelling(const std::string& word) {
  std::string out;
  for (char c : word)
    if (auto p = fg::letterPhoneme(c)) out += *p;
  return out;
}

}  // namespace

// Loading runs in a fixed order (vocabulary, encoder, decoder), and each step's error names the
// first file that is missing.
TEST_F(G2PModelTest, MissingFilesWithAndWithoutCI) {
  auto& model = G2PModel::shared();
  try {
    model.phonemize("hello");
    ADD_FAILURE();
  } catch (const G2PModel::G2PModelError& e) {
    EXPECT_EQ(e.message(), "Failed to load G2P g2p_vocab.json: g2p_vocab.json not found at " +
                               (folder / "g2p_vocab.json").string());
  }
  {
    // With CI set, each failed call returns nullopt and logs one warning naming its word, instead
    // of throwing.
    ScopedVariable set("CI", "true");
    EXPECT_EQ(model.phonemize("hello"), std::nullopt);
    EXPECT_EQ(model.phonemize("world"), std::nullopt);
    const auto warnings = logs.warnings("G2PModel");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[1], "G2P unavailable in CI, returning nil for word: world");
  }
  // The variable is read at each failure, not once.
  EXPECT_THROW(model.phonemize("hello"), G2PModel::G2PModelError);

  // Once the vocabulary is present, loading gets one step further and fails at the encoder.
  platform::files::writeAtomically(folder / "g2p_vocab.json", fg::vocabJson());
  try {
    model.loadIfNeeded();
    ADD_FAILURE();
  } catch (const G2PModel::G2PModelError& e) {
    EXPECT_EQ(e.message(), "Failed to load G2P CoreML model: G2PEncoder.mlmodelc not found at " +
                               (folder / "G2PEncoder.mlmodelc").string());
  }
  fg::encoderModel().writeCompiled(folder);
  try {
    model.loadIfNeeded();
    ADD_FAILURE();
  } catch (const G2PModel::G2PModelError& e) {
    // For the decoder only the error kind and a substring of the message are checked.
    EXPECT_EQ(e.kind(), G2PModel::G2PModelError::Kind::modelLoadFailed);
    EXPECT_NE(e.message().find("G2PDecoder.mlmodelc not found at "), std::string::npos);
  }
  fg::decoderModel().writeCompiled(folder);
  // The same shared instance, never reset after its failed loads, now loads and spells the word
  // once all three files exist.
  EXPECT_EQ(join(model.phonemize("cab")), expectedSpelling("cab"));
}

// No model files are written in this test, so even a valid vocabulary ends in a CoreML load error;
// each case is told apart by the start of its message.
TEST_F(G2PModelTest, VocabularyStructure) {
  struct Case {
    std::string label, json, outcome;
  };
  // grapheme_to_id must map to integers and id_to_phoneme to strings, and every id must fit in a
  // signed 32-bit integer: 4294967300 is past 2^32 and -2147483649 is one below the smallest
  // 32-bit value.
  const Case cases[] = {
      {"a list", "[1]", "Failed to load G2P g2p_vocab.json: invalid JSON structure"},
      {"no graphemes", R"({"id_to_phoneme": {}})", "Failed to load G2P g2p_vocab.json: invalid JSON structure"},
      {"text grapheme id", R"({"grapheme_to_id": {"a": "4"}, "id_to_phoneme": {}})",
       "Failed to load G2P g2p_vocab.json: invalid JSON structure"},
      {"number phoneme", R"({"grapheme_to_id": {}, "id_to_phoneme": {"4": 4}})",
       "Failed to load G2P g2p_vocab.json: invalid JSON structure"},
      {"grapheme id past 32 bits", R"({"grapheme_to_id": {"a": 4294967300}, "id_to_phoneme": {}})",
       "Failed to load G2P g2p_vocab.json: id 4294967300 of 'a' does not fit in 32 bits"},
      {"phoneme key past 32 bits", R"({"grapheme_to_id": {}, "id_to_phoneme": {"-2147483649": "x"}})",
       "Failed to load G2P g2p_vocab.json: id -2147483649 of phoneme key -2147483649 does not fit in 32 bits"},
      {"broken JSON", "{", "invalidJSON"},
      // Long keys and non-decimal keys are skipped; special ids that are not
      // integers keep the defaults.
      {"skipped entries",
       R"({"grapheme_to_id": {"ab": 9, "a": 4}, "id_to_phoneme": {"x1": "q", " 4": "q", "4": "ɑ"}, "eos_token_id": "2"})",
       "Failed to load G2P CoreML model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from a reset model, so it reads its own file rather than whatever the
    // previous case left behind.
    G2PModel::shared().resetForTesting();
    platform::files::writeAtomically(folder / "g2p_vocab.json", c.json);
    try {
      G2PModel::shared().loadIfNeeded();
      ADD_FAILURE() << "loaded";
    } catch (const platform::Error& e) {
      // Broken JSON is checked by its case name, because its message text is not fixed here.
      if (c.outcome == "invalidJSON") EXPECT_EQ(e.caseName(), "invalidJSON");
      else EXPECT_EQ(e.message().rfind(c.outcome, 0), 0u) << e.message();
    }
  }
  // Only the last case gets as far as the CoreML step: it counts 1 grapheme ("a", since "ab" is
  // skipped) and 1 phoneme ("4", since "x1" and " 4" are skipped).
  const auto infos = logs.infos("G2PModel");
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos.back(), "Loaded G2P vocab (1 graphemes, 1 phonemes)");
}

TEST_F(G2PModelTest, DecodingOnTheFixture) {
  // This writes the vocabulary, encoder and decoder together, so the first phonemize call loads
  // everything.
  writeFixture();
  auto& model = G2PModel::shared();
  struct Case {
    std::string word, expected;
  };
  const Case cases[] = {
      {"cab", expectedSpelling("cab")},
      {"Zoo", expectedSpelling("Zoo")},
      {"r2d2", expectedSpelling("r2d2")},
      // "'" is known but has no phoneme, "é" is unknown: both dropped.
      {"o'é", expectedSpelling("o")},
      // An empty word runs the encoder on start and end: the end id comes first.
      {"", "<absent>"},
      {"'", "<absent>"},
  };
  for (const auto& c : cases) EXPECT_EQ(join(model.phonemize(c.word)), c.expected) << c.word;
  // 64 steps at most: a 70-letter word gives 64 symbols.
  const auto longWord = std::string(70, 'b');
  const auto symbols = model.phonemize(longWord);
  ASSERT_TRUE(symbols);
  // The step cap, not the word length, fixes the count: the last 6 of the 70 letters are never
  // decoded.
  EXPECT_EQ(symbols->size(), 64u);
}

// The exported models are driven directly, so the decoder's input contract is checked without
// G2PModel in between.
TEST_F(G2PModelTest, TheFixtureDecoderNeedsTheRightPositionsAndMask) {
  writeFixture();
  const auto encoder = platform::ml::Model::load(folder / "G2PEncoder.mlmodelc");
  const auto decoder = platform::ml::Model::load(folder / "G2PDecoder.mlmodelc");
  namespace A = KokoroAneArrays;
  // Start is 1, end is 2, and letters begin at 4, so "a" is 4 + 0 and "c" is 4 + 2.
  const std::vector<int32_t> ids = {1, 4 + 2, 4 + 0, 2};  // start, "c", "a", end
  // The encoder sees all four ids at once; its hidden states are then reused for each decoder call
  // below.
  const auto hidden = *encoder->prediction(platform::ml::DictionaryFeatureProvider::fromArrays(
                                               {{"input_ids", A::int32Array({1, 4}, ids)}}))
                           .multiArray("encoder_hidden_states");
  // Step 2 (two ids in): the last row must read the frame of "a".
  const auto lastRowArgmax = [&](std::vector<int32_t> positions, std::vector<float> mask) {
    // Two decoder positions are fed, with per-position ids in position_ids and a 2×2 additive mask
    // in row-major order.
    const auto out = decoder->prediction(platform::ml::DictionaryFeatureProvider::fromArrays(
        {{"decoder_input_ids", A::int32Array({1, 2}, {1, 5})},
         {"encoder_hidden_states", hidden},
         {"position_ids", A::int32Array({1, 2}, positions)},
         {"causal_mask", A::float32Array({1, 2, 2}, mask)}}));
    // The logits are flattened row by row, so with two positions the second half of the array is
    // the last position's row.
    const auto logits = A::readFloats(*out.multiArray("logits"));
    const size_t width = logits.size() / 2;
    size_t best = 0;
    // Only a strictly greater score replaces the best, so on a tie the lowest id wins.
    for (size_t j = 1; j < width; ++j)
      if (logits[width + j] > logits[width + best]) best = j;
    return std::make_pair(best, logits[width + best]);
  };
  // Row-major {0, -10000, 0, 0} hides position 2 from position 1 and lets the last position see
  // both; with position ids {2, 3} the last row must pick the phoneme for "a".
  const auto right = lastRowArgmax({2, 3}, {0, -10000, 0, 0});
  EXPECT_EQ(static_cast<int32_t>(right.first), *fg::phonemeId('a'));
  EXPECT_GT(right.second, 0.5f);
  EXPECT_EQ(lastRowArgmax({2, 4}, {0, -10000, 0, 0}).second, 0.0f);      // wrong position id
  EXPECT_EQ(lastRowArgmax({2, 3}, {0, 0, -10000, 0}).second, 0.0f);      // transposed mask
  EXPECT_EQ(lastRowArgmax({2, 3}, {0, -10000, 0, -10000}).second, 0.0f);  // last row hides itself
}
