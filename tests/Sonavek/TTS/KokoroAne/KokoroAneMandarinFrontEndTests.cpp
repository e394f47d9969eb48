// The Kokoro store's Mandarin pipeline (built once, optional segmentation
// tables and polyphone model, the user lexicon across rebuilds), the
// manager's Mandarin phonemes, and a sentence spoken from assets the fake hub
// serves and heard back by the tone detector.
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/Text/Text.hpp"
#include "Sonavek/TTS/KokoroAne/Assets/KokoroAneModelStore.hpp"
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneError.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneManager.hpp"
#include "tests/Sonavek/Shared/Download/HubTestFixture.hpp"
#include "tests/support/ToneDetector.hpp"
#include "tools/FixtureModels/KokoroFixture.hpp"
#include "tools/FixtureModels/MandarinAssetsFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace sonavek;
namespace fs = std::filesystem;

namespace {

/// A Mandarin model folder under the hub test's root: the fixture model set
/// with its Mandarin assets; the fake hub serves nothing, so whatever a case
/// removes stays unavailable.
class KokoroMandarinFrontEndTest : public testkit::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    folder = writeFolder("ANE-zh");
  }

  fs::path writeFolder(const std::string& name) const {
    const fs::path dir = root / name;
    fixtures::kokoro::writeModelSet(dir, KokoroAneVariant::mandarin);
    return dir;
  }

  std::shared_ptr<KokoroAneModelStore> makeStore(KokoroAneVariant variant = KokoroAneVariant::mandarin,
                                                 std::optional<fs::path> from = std::nullopt) {
    auto store = std::make_shared<KokoroAneModelStore>(root, KokoroAneComputeUnits::default_, variant);
    const fs::path modelFolder = from.value_or(folder);
    store->setModelFolderProviderForTesting([modelFolder] { return modelFolder; });
    return store;
  }

  std::vector<std::string> pipelineLines() const { return pipelineLines(logs); }
  static std::vector<std::string> pipelineLines(const testkit::LogCapture& capture) {
    std::vector<std::string> lines;
    for (const auto& line : capture.infos("KokoroAneModelStore"))
      if (line.rfind("Loaded Mandarin G2P (", 0) == 0) lines.push_back(line);
    return lines;
  }

  static std::string summary(bool jieba, bool g2pw) {
    return "Loaded Mandarin G2P (phrases=" + std::to_string(fixtures::mandarin_assets::phrases().size()) +
           ", singles=" + std::to_string(fixtures::mandarin_assets::singles().size()) +
           ", jieba=" + (jieba ? "true" : "false") + ", g2pw=" + (g2pw ? "on" : "off") + ")";
  }

  static std::string errorOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return platform::messageOf(e);
    }
    return "no error";
  }

  /// 重庆 as the fixture user lexicon reads it.
  static std::string lexiconReading() {
    MandarinG2P g2p(MandarinPinyinDict({}, {{U'重', {"zhòng"}}, {U'庆', {"qìng"}}}), userLexicon());
    return g2p.phonemize("重庆");
  }
  static MandarinCustomLexicon userLexicon() {
    return MandarinCustomLexicon::parse(fixtures::mandarin_assets::userLexicon());
  }

  fs::path folder;
};

}  // namespace

TEST_F(KokoroMandarinFrontEndTest, RefusedOnOtherVariantsAndBeforeLoading) {
  auto english = makeStore(KokoroAneVariant::english);
  EXPECT_EQ(errorOf([&] { english->mandarinG2PPipeline(); }),
            "KokoroAne input processing failed: Mandarin G2P requested on a non-mandarin store");
  auto mandarin = makeStore();
  EXPECT_EQ(errorOf([&] { mandarin->mandarinG2PPipeline(); }),
            "KokoroAne model 'Mandarin G2P (repo not initialized)' not loaded. Call initialize() first.");
  // The dictionaries are required: without them (and no hub) no pipeline.
  fs::remove(folder / "g2p" / "pinyin_single.bin");
  mandarin->loadIfNeeded();
  EXPECT_NE(errorOf([&] { mandarin->mandarinG2PPipeline(); }), "no error");
  EXPECT_TRUE(pipelineLines().empty());
}

TEST_F(KokoroMandarinFrontEndTest, BuiltOnceWithWhatIsAvailable) {
  struct Case {
    std::string name;
    std::vector<fs::path> removed;
    std::vector<std::pair<fs::path, std::string>> overwritten;
    bool jieba, g2pw;
    std::string warning;  ///< start of the one expected warning, if any
  };
  const std::vector<Case> cases = {
      {"everything", {}, {}, true, true, ""},
      {"no tables, no bundle", {"g2p/jieba_hmm_emit.bin", "g2pw/g2pw.mlmodelc"}, {}, false, false, ""},
      {"broken tables, vocabulary without special tokens",
       {},
       {{"g2p/jieba_hmm_start.bin", "xyz"}, {"g2pw/vocab.txt", "a\nb\n"}},
       false,
       false,
       "Jieba HMM tables failed to parse ("},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = writeFolder("case-" + std::to_string(n++));
    for (const auto& r : c.removed) fs::remove_all(dir / r);
    for (const auto& [file, data] : c.overwritten) writeFile(dir / file, data);
    testkit::LogCapture captured;
    auto store = makeStore(KokoroAneVariant::mandarin, dir);
    store->loadIfNeeded();
    const auto first = store->mandarinG2PPipeline();
    const auto second = store->mandarinG2PPipeline();
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->hasJiebaHmm(), c.jieba);
    EXPECT_EQ(first->hasG2pw(), c.g2pw);
    EXPECT_EQ(pipelineLines(captured), std::vector<std::string>{summary(c.jieba, c.g2pw)});
    const auto warnings = captured.warnings("KokoroAneModelStore");
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << warnings[0];
      EXPECT_NE(warnings[0].find("); HMM segmentation disabled."), std::string::npos);
    }
    const auto infos = captured.infos("KokoroAneModelStore");
    const bool tablesLine = std::any_of(infos.begin(), infos.end(), [](const std::string& l) {
      return l.rfind("Loaded jieba HMM tables (emit chars=", 0) == 0;
    });
    EXPECT_EQ(tablesLine, c.jieba);
    if (!c.overwritten.empty()) {
      EXPECT_TRUE(std::any_of(infos.begin(), infos.end(), [](const std::string& l) {
        return l.rfind("g2pW load failed (", 0) == 0 &&
               l.find(") \u2014 Mandarin G2P will run dict-only") != std::string::npos;
      }));
    }
  }
}

TEST_F(KokoroMandarinFrontEndTest, TheLexiconAppliesBeforeAfterAndAcrossCleanup) {
  fs::remove_all(folder / "g2pw" / "g2pw.mlmodelc");
  const std::string withLexicon = lexiconReading();
  auto store = makeStore();
  // Before the pipeline exists.
  store->setMandarinCustomLexicon(userLexicon());
  store->loadIfNeeded();
  const auto built = store->mandarinG2PPipeline();
  EXPECT_EQ(built->phonemize("重庆"), withLexicon);
  // After: the stored pipeline changes at once; one handed out earlier keeps
  // what it had.
  store->setMandarinCustomLexicon(MandarinCustomLexicon::empty());
  const std::string without = store->mandarinG2PPipeline()->phonemize("重庆");
  EXPECT_NE(without, withLexicon);
  EXPECT_EQ(built->phonemize("重庆"), withLexicon);
  store->setMandarinCustomLexicon(userLexicon());
  EXPECT_EQ(store->mandarinG2PPipeline()->phonemize("重庆"), withLexicon);
  // Across cleanup: the pipeline goes, the lexicon stays.
  store->cleanup();
  EXPECT_NE(errorOf([&] { store->mandarinG2PPipeline(); }), "no error");
  store->loadIfNeeded();
  const auto rebuilt = store->mandarinG2PPipeline();
  EXPECT_NE(rebuilt, built);
  EXPECT_EQ(rebuilt->phonemize("重庆"), withLexicon);
  EXPECT_EQ(pipelineLines().size(), 2u);
}

TEST_F(KokoroMandarinFrontEndTest, ManagerPhonemizesHanTextAndPassesTheRest) {
  fs::remove_all(folder / "g2pw" / "g2pw.mlmodelc");
  KokoroAneManager manager(KokoroAneVariant::mandarin, std::nullopt, std::nullopt, KokoroAneComputeUnits::default_,
                           makeStore());
  // No Han characters: a ready phoneme string, no pipeline built.
  for (const std::string text : {"ni3 hao3", "ㄋㄧ3", "かな"}) EXPECT_EQ(manager.phonemes(text), text);
  EXPECT_TRUE(pipelineLines().empty());
  const std::string plain = manager.phonemes("重庆");
  manager.setMandarinCustomLexicon(userLexicon());
  EXPECT_EQ(manager.phonemes("重庆"), lexiconReading());
  EXPECT_NE(plain, lexiconReading());
  EXPECT_EQ(errorOf([&] { manager.phonemes(""); }), "no error");
  EXPECT_EQ(pipelineLines().size(), 1u);
}

TEST_F(KokoroMandarinFrontEndTest, ASentenceFromHubAssetsIsHeardBackSymbolBySymbol) {
  // The hub lays the repository out as the real one does: the dictionaries
  // and tables under "ANE-zh/assets", the polyphone files under "ANE-zh/g2pw";
  // the cache starts empty.
  const fs::path hubTree = root / "hub";
  fixtures::kokoro::writeModelSet(hubTree / "ANE-zh", KokoroAneVariant::mandarin);
  fs::rename(hubTree / "ANE-zh" / "g2p", hubTree / "ANE-zh" / "assets");
  const std::string repo = "Quellmark/kokoro-82m-coreml";
  hub.addFolder(repo, "", hubTree.string());
  KokoroAneManager manager(KokoroAneVariant::mandarin, std::nullopt, root / "models");
  manager.setMandarinCustomLexicon(userLexicon());

  // A number (12 → 十二, a dictionary phrase), the phrase 银行, the
  // polyphones 行 and 长 read by the character after each (háng before 长,
  // zhǎng before 是) and the user's 重庆 (chóng, where the dictionary says
  // zhòng).
  const std::string text = "12人去银行，行长是重庆人";
  const std::string expected = "ㄕ十2ㄦ4ㄖㄣ2ㄑㄩ4阴2ㄏㄤ2,ㄏㄤ2ㄓㄤ3ㄕ十4ㄔ中2ㄑ应4ㄖㄣ2";
  EXPECT_EQ(manager.phonemes(text), expected);
  EXPECT_EQ(pipelineLines(), std::vector<std::string>{summary(true, true)});
  // The dictionaries and tables came one by one from "ANE-zh/assets".
  const auto infos = logs.infos("KokoroAneResourceDownloader");
  for (const char* file : {"pinyin_single.bin", "pinyin_phrases.bin", "jieba_hmm_emit.bin"}) {
    EXPECT_FALSE(hub.fileRequests(repo, std::string("ANE-zh/assets/") + file).empty()) << file;
    EXPECT_NE(std::find_if(infos.begin(), infos.end(),
                           [&](const std::string& l) {
                             return l.find("asset '" + std::string(file) + "' from " + repo + "/ANE-zh/assets/...") !=
                                    std::string::npos;
                           }),
              infos.end())
        << file;
  }
  // The same polyphone with another character after it.
  EXPECT_EQ(manager.phonemes("行人"), "ㄒㄧㄥ2ㄖㄣ2");

  const auto result = manager.synthesizeDetailed(text);
  const auto& symbols = fixtures::kokoro::symbols(KokoroAneVariant::mandarin);
  const auto frequencies = fixtures::kokoro::toneFrequencies(KokoroAneVariant::mandarin);
  std::vector<std::string> said, heard;
  for (const auto& g : platform::text::graphemes(expected)) {
    const auto it = std::find_if(symbols.begin(), symbols.end(), [&](const auto& s) { return s.text == g; });
    ASSERT_NE(it, symbols.end()) << g;
    if (it->frequencyHz > 0) said.push_back(g);
  }
  for (const auto& tone : testsupport::detectTones(result.samples, 24000, frequencies)) {
    const auto it = std::find_if(symbols.begin(), symbols.end(),
                                 [&](const auto& s) { return s.frequencyHz == frequencies[tone.index]; });
    heard.push_back(it->text);
    EXPECT_NEAR(tone.length, 0.24, 0.03) << it->text;
  }
  EXPECT_EQ(heard, said);
}
