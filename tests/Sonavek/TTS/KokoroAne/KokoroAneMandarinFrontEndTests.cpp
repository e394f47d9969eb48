// The Kokoro store's Mandarin pipeline (built once, optional segmentation
// tables and polyphone model, the user lexicon across rebuilds) and the
// manager's Mandarin phonemes, on the fixture model set and Mandarin assets.
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "Sonavek/TTS/KokoroAne/Assets/KokoroAneModelStore.hpp"
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneError.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneManager.hpp"
#include "tests/Sonavek/Shared/Download/HubTestFixture.hpp"
#include "tools/FixtureModels/KokoroFixture.hpp"
#include "tools/FixtureModels/MandarinAssetsFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace sonavek;
namespace fs = std::filesystem;

namespace {

/// A Mandarin model folder under the hub test's root: the fixture model set,
/// the Mandarin assets and a g2pW vocabulary; the fake hub serves nothing,
/// so whatever a case removes stays unavailable.
class KokoroMandarinFrontEndTest : public testkit::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    folder = writeFolder("ANE-zh");
  }

  fs::path writeFolder(const std::string& name) const {
    const fs::path dir = root / name;
    fixtures::kokoro::writeModelSet(dir, KokoroAneVariant::mandarin);
    fixtures::mandarin_assets::writeAssets(dir);
    platform::files::writeAtomically(dir / "g2pw" / "vocab.txt", std::string("[PAD]\n[UNK]\n[CLS]\n[SEP]\n"));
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
