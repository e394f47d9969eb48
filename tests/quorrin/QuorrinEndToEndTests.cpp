// The built sidecar driven through pipes, as its caller drives it, against
// the Parakeet tone-language fixture model set written into the test's own
// application data folder.

#include "tests/support/AudioFiles.hpp"
#include "tests/support/ChildProcess.hpp"

#include "Platform/Core/Environment.hpp"
#include "Sonavek/Shared/ML/MLModelConfigurationUtils.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "quorrin/LineProtocol.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"
#include "tests/support/BuildFiles.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <limits>
#include <map>
#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using testsupport::ChildProcess;

namespace {

namespace parakeet = fixtures::parakeet;

const std::string kQuorrin = QUORRIN_PATH;

fs::path scratch() {
  const auto dir = platform::paths::temporaryDirectory() / "quorrin-e2e";
  fs::create_directories(dir);
  return dir;
}

/// A WAV of the tone words and the transcript the sidecar must give for it.
struct Utterance {
  fs::path wav;
  std::string text;
};

Utterance utterance(const std::string& name, const std::vector<std::string>& words) {
  Utterance u{scratch() / (name + ".wav"), ""};
  parakeet::writeWav(u.wav, parakeet::renderWords(words));
  for (const auto& w : words) u.text += (u.text.empty() ? "" : " ") + w;
  return u;
}

/// `count` words cycling through the number words.
std::vector<std::string> numberWords(size_t count) {
  static const std::vector<std::string> numbers{"zero", "one", "two", "three", "four",
                                                "five", "six", "seven", "eight", "nine"};
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) out.push_back(numbers[(i * 7 + 3) % numbers.size()]);
  return out;
}

/// The answer line as JSON, with its keys in their written order.
nlohmann::ordered_json parsed(const std::string& line) { return nlohmann::ordered_json::parse(line); }

std::vector<std::string> keysOf(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

class QuorrinEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Every sidecar started here inherits a hub address where nothing
    // listens: a missing model can never reach the network.
    setenv("REGISTRY_URL", ("http://127.0.0.1:" + std::to_string(testsupport::closedLocalPort())).c_str(), 1);
    // Where the package looks for the set: $XDG_DATA_HOME/Sonavek/Models/<folder>.
    modelFolder_ = sonavek::MLModelConfigurationUtils::defaultModelsDirectory(sonavek::Repo::parakeetV2);
    ASSERT_EQ(modelFolder_.parent_path(),
              fs::path(*platform::env::get("XDG_DATA_HOME")) / "Sonavek" / "Models");
    parakeet::writeModelSet(modelFolder_, parakeet::Version::v2);
    short_ = new Utterance(utterance("short", {"one", "two", "three"}));
  }
  static void TearDownTestSuite() {
    delete short_;
    short_ = nullptr;
    // Later suites of this process find the data home and the environment
    // as they were.
    std::error_code ec;
    fs::remove_all(modelFolder_, ec);
    unsetenv("REGISTRY_URL");
  }

  static const Utterance& shortUtterance() { return *short_; }

  /// Starts the sidecar and reads its first line, which must be "READY".
  std::unique_ptr<ChildProcess> startReady(const std::vector<std::string>& args = {}) {
    auto child = std::make_unique<ChildProcess>(kQuorrin, args);
    const auto first = child->readLine();
    EXPECT_EQ(first, std::optional<std::string>("READY")) << child->stderrText();
    return child;
  }

  /// Sends "QUIT", then expects no further output and exit status 0.
  static void quitCleanly(ChildProcess& child) {
    ASSERT_TRUE(child.write("QUIT\n"));
    EXPECT_EQ(child.readRest(), "");
    const auto exit = child.wait();
    EXPECT_TRUE(exit.exited) << "signal " << exit.signal;
    EXPECT_EQ(exit.code, 0);
  }

  static void expectSuccess(const std::string& line, const std::string& runId, const std::string& text) {
    SCOPED_TRACE(line);
    const auto json = parsed(line);
    EXPECT_EQ(keysOf(json), (std::vector<std::string>{"runid", "secs", "text"}));
    EXPECT_EQ(json["runid"], runId);
    EXPECT_EQ(json["text"], text);
    // "%.3f": fixed point, three decimals, no blanks anywhere in the line.
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(,"secs":[0-9]+\.[0-9]{3},"text":)")));
    EXPECT_EQ(line.find(": "), std::string::npos);
  }

  static std::string expectFailure(const std::string& line, const std::string& runId) {
    SCOPED_TRACE(line);
    const auto json = parsed(line);
    EXPECT_EQ(keysOf(json), (std::vector<std::string>{"runid", "secs", "text", "error"}));
    EXPECT_EQ(json["runid"], runId);
    EXPECT_NE(line.find(R"("secs":0,"text":"","error":")"), std::string::npos);
    EXPECT_FALSE(json["error"].get<std::string>().empty());
    return json["error"].get<std::string>();
  }

  static inline fs::path modelFolder_;
  static inline Utterance* short_ = nullptr;
};

TEST_F(QuorrinEndToEnd, ReadyThenOneJsonLinePerRequestThenQuit) {
  auto child = startReady();
  ASSERT_TRUE(child->write("r7\t" + shortUtterance().wav.string() + "\n"));
  const auto line = child->readLine();
  ASSERT_TRUE(line) << child->stderrText();
  expectSuccess(*line, "r7", shortUtterance().text);
  quitCleanly(*child);
}

TEST_F(QuorrinEndToEnd, WarmUpArgumentsThatNameNothingOrNoAudioStillGiveReadyAndNothingElse) {
  const auto notAudio = scratch() / "warm-not-audio.wav";
  std::ofstream(notAudio) << "this is not a WAV file at all";
  const auto tooShort = scratch() / "warm-short.wav";
  parakeet::writeWav(tooShort, std::vector<float>(1000, 0.0f));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {(scratch() / "no-such-warm-up.wav").string()}, {notAudio.string()},
        {tooShort.string()}, {shortUtterance().wav.string(), "ignored", "arguments"}}) {
    SCOPED_TRACE(args.empty() ? "(no argument)" : args.front());
    auto child = startReady(args);
    ASSERT_TRUE(child->write("w\t" + shortUtterance().wav.string() + "\n"));
    const auto line = child->readLine();
    ASSERT_TRUE(line) << child->stderrText();
    expectSuccess(*line, "w", shortUtterance().text);
    quitCleanly(*child);
  }
}

TEST_F(QuorrinEndToEnd, RequestLineRulesAnswerExactlyTheRequestsWithTwoFields) {
  const std::string wav = shortUtterance().wav.string();
  auto child = startReady();
  const std::string input = std::string("\n") +            // empty line
                            "no tab at all\n" +            // one field
                            "quit\n" + " QUIT\n" +         // not the quit word
                            "QUIT\t\n" +                   // one field
                            "\t\t\n" +                     // no field
                            "\tlead\t" + wav + "\n" +      // tabs before the run id are skipped
                            "two\t\t" + wav + "\n" +       // the path starts with a tab
                            "more\t" + wav + "\textra\n" + // the path is everything after the first tab
                            "crlf\t" + wav + "\r\n" +      // the carriage return is not in the path
                            "QUIT\t" + wav + "\n" +        // an ordinary request with run id QUIT
                            "same\t" + wav + "\n" + "same\t" + wav + "\n" +
                            "nul\t" + wav + std::string(1, '\0') + "tail\n";  // not the WAV before the NUL
  ASSERT_TRUE(child->write(input));
  std::vector<std::string> lines;
  for (int i = 0; i < 8; ++i) {
    auto line = child->readLine();
    ASSERT_TRUE(line) << child->stderrText();
    lines.push_back(*line);
  }
  expectSuccess(lines[0], "lead", shortUtterance().text);
  EXPECT_NE(expectFailure(lines[1], "two").find(wav), std::string::npos);
  expectFailure(lines[2], "more");
  expectSuccess(lines[3], "crlf", shortUtterance().text);
  expectSuccess(lines[4], "QUIT", shortUtterance().text);
  expectSuccess(lines[5], "same", shortUtterance().text);
  expectSuccess(lines[6], "same", shortUtterance().text);
  expectFailure(lines[7], "nul");
  quitCleanly(*child);
}

TEST_F(QuorrinEndToEnd, FailuresAnswerWithTheErrorAndServingGoesOn) {
  const auto missing = scratch() / "missing \"quoted\" \\ name.wav";
  const auto tooShort = scratch() / "too-short.wav";
  parakeet::writeWav(tooShort, std::vector<float>(4000, 0.1f));  // 250 ms: under the 300 ms minimum
  const auto notAudio = scratch() / "not-audio.wav";
  static const char bytes[] = "RIFF\x24\x00\x00\x00WAVEjunk\x10\x00\x00\x00 that is no audio at all";
  const std::string header(bytes, sizeof bytes - 1);
  std::ofstream(notAudio, std::ios::binary).write(header.data(), static_cast<std::streamsize>(header.size()));
  const auto folder = scratch();
  // A float WAV, long enough, with one NaN sample: refused, not heard as silence.
  std::vector<float> speechWithNaN(32000, 0.1f);
  speechWithNaN[16000] = std::numeric_limits<float>::quiet_NaN();
  const auto nonFinite = testaudio::writeFile(speechWithNaN, 1, 16000);

  auto child = startReady();
  ASSERT_TRUE(child->write("m\t" + missing.string() + "\n" + "s\t" + tooShort.string() + "\n" + "n\t" +
                           notAudio.string() + "\n" + "d\t" + folder.string() + "\n" + "f\t" +
                           nonFinite.string() + "\n" + "ok\t" + shortUtterance().wav.string() + "\n"));
  std::vector<std::string> errors;
  for (const char* id : {"m", "s", "n", "d", "f"}) {
    const auto line = child->readLine();
    ASSERT_TRUE(line) << child->stderrText();
    errors.push_back(expectFailure(*line, id));
  }
  // The error's diagnostic form, escaped: in the quoted path, \" becomes
  // " '" and \\ two blanks.
  EXPECT_NE(errors[0].find("missing  'quoted '    name.wav"), std::string::npos) << errors[0];
  EXPECT_EQ(errors[0].find('\\'), std::string::npos);
  EXPECT_EQ(errors[1], "invalidAudioData");
  EXPECT_EQ(errors[4], "invalidAudioData");
  const auto ok = child->readLine();
  ASSERT_TRUE(ok);
  expectSuccess(*ok, "ok", shortUtterance().text);
  quitCleanly(*child);
}

TEST_F(QuorrinEndToEnd, LongFilesAreTranscribedInChunks) {
  // 20 s goes through the in-memory chunked road, 40 s through the
  // disk-backed one (above 30 s).
  const auto medium = utterance("medium", numberWords(42));
  const auto longer = utterance("long", numberWords(84));
  auto child = startReady();
  ASSERT_TRUE(child->write("medium\t" + medium.wav.string() + "\nlong\t" + longer.wav.string() + "\n"));
  const auto first = child->readLine();
  ASSERT_TRUE(first) << child->stderrText();
  expectSuccess(*first, "medium", medium.text);
  const auto second = child->readLine();
  ASSERT_TRUE(second) << child->stderrText();
  expectSuccess(*second, "long", longer.text);
  quitCleanly(*child);
}

TEST_F(QuorrinEndToEnd, EndOfInputWithoutQuitEndsWithStatusZeroAfterTheLastAnswer) {
  auto child = startReady();
  // The last line has no line feed and still counts.
  ASSERT_TRUE(child->write("a\t" + shortUtterance().wav.string() + "\nb\t" + shortUtterance().wav.string()));
  child->closeStdin();
  const auto a = child->readLine();
  const auto b = child->readLine();
  ASSERT_TRUE(a && b) << child->stderrText();
  expectSuccess(*a, "a", shortUtterance().text);
  expectSuccess(*b, "b", shortUtterance().text);
  EXPECT_EQ(child->readRest(), "");
  const auto exit = child->wait();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0);
}

TEST_F(QuorrinEndToEnd, ModelsMissingAndHubUnreachableGiveInitFailedAndStatusZero) {
  const auto emptyData = scratch() / "empty-data-home";
  fs::create_directories(emptyData);
  const std::string hub = "http://127.0.0.1:" + std::to_string(testsupport::closedLocalPort());
  ChildProcess child(kQuorrin, {shortUtterance().wav.string()},
                     {{"XDG_DATA_HOME", emptyData.string()}, {"REGISTRY_URL", hub}});
  ASSERT_TRUE(child.write("r1\t" + shortUtterance().wav.string() + "\n"));
  EXPECT_EQ(child.readRest(), "INIT_FAILED\n");
  const auto exit = child.wait();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0);
  const std::string err = child.stderrText();
  const auto at = err.find("SIDECAR_INIT_ERROR: ");
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_GT(err.find('\n', at), at + 20) << "the message carries the error text";
}

TEST_F(QuorrinEndToEnd, ACallerThatStopsReadingEndsTheSidecarQuietly) {
  auto child = startReady();
  child->closeStdout();
  // The answer cannot be written: the sidecar ends by itself, without a signal.
  child->write("r1\t" + shortUtterance().wav.string() + "\n");
  const auto exit = child->wait();
  EXPECT_TRUE(exit.exited) << "ended by signal " << exit.signal;
  EXPECT_EQ(exit.code, 0);
  EXPECT_FALSE(exit.coreDumped);
}

TEST_F(QuorrinEndToEnd, ACallerKilledMidStreamEndsTheSidecarQuietly) {
  auto child = startReady();
  child->write("r1\t" + shortUtterance().wav.string() + "\nr2\t" + shortUtterance().wav.string() + "\n");
  // The caller dies: both of its pipe ends close at once.
  child->closeStdout();
  child->closeStdin();
  const auto exit = child->wait();
  EXPECT_TRUE(exit.exited) << "ended by signal " << exit.signal;
  EXPECT_EQ(exit.code, 0);
}

TEST_F(QuorrinEndToEnd, AThousandMixedRequestsGetExactlyTheirAnswersWithFlatMemory) {
  const auto second = utterance("second", {"seven", "eight"});
  const auto missing = (scratch() / "missing.wav").string();
  const std::string wav = shortUtterance().wav.string();

  struct Expected {
    std::string runId;
    std::optional<std::string> text;  // absent: a failure line
  };
  std::vector<std::string> lines;
  std::vector<Expected> expected;
  std::mt19937 random(1234);
  // The sanitizer builds transcribe ten to twenty times slower; a fifth of
  // the requests still mixes every kind many times over.
  const int kRequests = testsupport::sanitized() || testsupport::threadSanitized() ? 200 : 1000;
  for (int i = 0; i < kRequests; ++i) {
    const std::string id = "req" + std::to_string(i);
    switch (i % 10) {
      case 0: case 3: case 6:
        lines.push_back(id + "\t" + wav);
        expected.push_back({id, shortUtterance().text});
        break;
      case 1:
        lines.push_back(id + "\t" + second.wav.string() + "\r");
        expected.push_back({id, second.text});
        break;
      case 2:
        lines.push_back(id + "\t" + missing);
        expected.push_back({id, std::nullopt});
        break;
      case 4: {  // garbage without a tab
        std::string g;
        for (int k = 0; k < 200; ++k) {
          char c = static_cast<char>(random() % 256);
          if (c == '\n' || c == '\t') c = 'x';
          g.push_back(c);
        }
        lines.push_back(g);
        break;
      }
      case 5:  // a very long line: a path no file system accepts
        lines.push_back(id + "\t/" + std::string(200000, 'p') + ".wav");
        expected.push_back({id, std::nullopt});
        break;
      case 7: {  // ill-formed UTF-8 in the run id and the path
        const std::string badId = id + "\xff\xc3";
        lines.push_back(badId + "\t" + (scratch() / "\xfe\xfdnot-there.wav").string());
        expected.push_back({id + "\xEF\xBF\xBD\xEF\xBF\xBD", std::nullopt});
        break;
      }
      case 8:
        lines.push_back(i % 20 == 8 ? "" : "lonely-run-id\t");
        break;
      default:  // a run id with characters that need JSON escaping
        lines.push_back(id + "\"\\\x01\t" + wav);
        expected.push_back({id + "\"\\\x01", shortUtterance().text});
    }
  }

  auto child = startReady();
  std::thread writer([&] {
    for (const auto& line : lines) {
      if (!child->write(line + "\n")) return;
    }
    child->write("QUIT\n");
  });
  std::vector<long> rss;
  size_t answered = 0;
  for (const auto& want : expected) {
    const auto line = child->readLine();
    ASSERT_TRUE(line) << "answer " << answered << " missing; " << child->stderrText();
    ++answered;
    const auto json = parsed(*line);
    ASSERT_EQ(json["runid"], want.runId) << *line;
    if (want.text) {
      ASSERT_EQ(keysOf(json), (std::vector<std::string>{"runid", "secs", "text"})) << *line;
      ASSERT_EQ(json["text"], *want.text) << *line;
    } else {
      ASSERT_EQ(keysOf(json), (std::vector<std::string>{"runid", "secs", "text", "error"})) << *line;
    }
    if (answered == 100 || answered == expected.size()) {
      if (auto kb = child->residentKilobytes()) rss.push_back(*kb);
    }
  }
  writer.join();
  EXPECT_EQ(child->readRest(), "") << "nothing but one line per answered request";
  const auto exit = child->wait();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0);
  ASSERT_EQ(rss.size(), 2u);
  // Coarse: 600 more requests after the first 100 must not keep memory.
  // Not under the address sanitizer, whose quarantine holds freed memory
  // on purpose.
  if (!testsupport::sanitized()) {
    EXPECT_LT(rss[1], rss[0] + 16 * 1024) << "VmRSS after 100 answers " << rss[0] << " kB, at the end " << rss[1] << " kB";
  }
}

}  // namespace

namespace {

/// A data home of its own holding a copy of the v2 fixture set, for tests
/// that damage it.
fs::path dataHomeWithModelSet(const std::string& name, fs::path& modelFolder) {
  const auto home = scratch() / (name + "-" + platform::uuidString());
  modelFolder = home / "Sonavek" / "Models" / sonavek::folderName(sonavek::Repo::parakeetV2);
  parakeet::writeModelSet(modelFolder, parakeet::Version::v2);
  return home;
}

std::string unreachableHub() { return "http://127.0.0.1:" + std::to_string(testsupport::closedLocalPort()); }

/// Runs the sidecar on a data home; expects INIT_FAILED, status 0, and
/// returns the start-up failure message (after "SIDECAR_INIT_ERROR: ").
std::string initFailure(const fs::path& dataHome) {
  ChildProcess child(kQuorrin, {}, {{"XDG_DATA_HOME", dataHome.string()}, {"REGISTRY_URL", unreachableHub()}});
  EXPECT_EQ(child.readRest(), "INIT_FAILED\n");
  const auto exit = child.wait();
  EXPECT_TRUE(exit.exited) << "signal " << exit.signal;
  EXPECT_EQ(exit.code, 0);
  const std::string err = child.stderrText();
  const auto at = err.find("SIDECAR_INIT_ERROR: ");
  if (at == std::string::npos) {
    ADD_FAILURE() << err;
    return "";
  }
  return err.substr(at + 20, err.find('\n', at) - at - 20);
}

/// Every file under `folder` with its size.
std::map<std::string, uintmax_t> filesUnder(const fs::path& folder) {
  std::map<std::string, uintmax_t> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out[fs::relative(e.path(), folder).string()] = e.file_size();
  return out;
}

}  // namespace

TEST_F(QuorrinEndToEnd, HostileVocabulariesGiveInitFailedWithTheVocabularyError) {
  // A FIFO would block the start for ever, /dev/zero fill memory, a deeply
  // nested document overflow the parser's stack: each must end in the
  // vocabulary's own error instead.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> replace;
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"dev-zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"nested", [](const fs::path& p) { std::ofstream(p) << std::string(200000, '[') << std::string(200000, ']'); }},
      {"too-large", [](const fs::path& p) {
         std::ofstream(p) << "[";
         fs::resize_file(p, uintmax_t{64} << 20);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path models;
    const auto home = dataHomeWithModelSet(std::string("vocab-") + c.name, models);
    const auto vocabulary = models / parakeet::layout(parakeet::Version::v2).vocabularyFile;
    fs::remove(vocabulary);
    c.replace(vocabulary);
    const std::string reason = initFailure(home);
    EXPECT_NE(reason.find("Vocabulary parsing failed"), std::string::npos) << reason;
    // Over the cap the reason is the size, not damage.
    EXPECT_EQ(reason.find("is larger than 8388608 bytes") != std::string::npos, std::string(c.name) == "too-large")
        << reason;
  }
}

TEST_F(QuorrinEndToEnd, ACorruptModelSetWithTheHubUnreachableKeepsItsFilesAndReportsBothErrors) {
  fs::path models;
  const auto home = dataHomeWithModelSet("corrupt", models);
  const auto decoder = models / parakeet::layout(parakeet::Version::v2).decoderFile / "model.json";
  std::ofstream(decoder, std::ios::trunc) << "{\"format\": ";
  const auto before = filesUnder(models);

  const std::string reason = initFailure(home);
  // The load's error first (the broken manifest), then the download's.
  const auto load = reason.find("not valid JSON");
  const auto download = reason.find("127.0.0.1");
  EXPECT_EQ(reason.rfind("recoveryFailed(", 0), 0u) << reason;
  ASSERT_NE(load, std::string::npos) << reason;
  ASSERT_NE(download, std::string::npos) << reason;
  EXPECT_LT(load, download) << reason;
  // Nothing was deleted: the vocabulary and every model file are still there.
  EXPECT_EQ(filesUnder(models), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(models.parent_path()), fs::directory_iterator()), 1)
      << "no staging folder is left beside the set";
}

TEST_F(QuorrinEndToEnd, AnOverLongRequestLineGetsOneErrorLineWithBoundedMemory) {
  auto child = startReady();
  const long before = child->residentKilobytes().value_or(0);
  // 64 MB of path: far past the 64 KB a request line may hold.
  const std::string hugePath = "/" + std::string(64u << 20, 'p') + ".wav";
  std::thread writer([&] {
    child->write("big\t" + hugePath + "\n");
    child->write(std::string(100000, 'n') + "\n");  // over-long without a tab
    child->write("ok\t" + shortUtterance().wav.string() + "\nQUIT\n");
  });
  const auto big = child->readLine();
  ASSERT_TRUE(big) << child->stderrText();
  EXPECT_EQ(expectFailure(*big, "big"), "requestLineTooLong('the request line is longer than 65536 bytes')");
  const auto noTab = child->readLine();
  ASSERT_TRUE(noTab);
  expectFailure(*noTab, "");
  const long after = child->residentKilobytes().value_or(0);
  const auto ok = child->readLine();
  ASSERT_TRUE(ok);
  expectSuccess(*ok, "ok", shortUtterance().text);
  writer.join();
  EXPECT_EQ(child->readRest(), "");
  EXPECT_EQ(child->wait().code, 0);
  // The line is read in pieces and dropped: memory does not follow it.
  if (!testsupport::sanitized()) {
    EXPECT_LT(after, before + 32 * 1024) << "VmRSS " << before << " kB before, " << after << " kB after";
  }
}

TEST_F(QuorrinEndToEnd, AnswersQuoteAFailedPathOnceAndEscapeUnicodeLineBreaks) {
  const auto missing = scratch() / "gone\xE2\x80\xA8here\xC2\x85.wav";
  auto child = startReady();
  ASSERT_TRUE(child->write("r\xE2\x80\xA9" "1\t" + missing.string() + "\n"));
  const auto line = child->readLine();
  ASSERT_TRUE(line) << child->stderrText();
  for (const char* raw : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) EXPECT_EQ(line->find(raw), std::string::npos) << *line;
  const std::string error = expectFailure(*line, "r\xE2\x80\xA9" "1");
  const std::string name = "gone\xE2\x80\xA8here\xC2\x85.wav";
  const auto first = error.find(name);
  ASSERT_NE(first, std::string::npos) << error;
  EXPECT_EQ(error.find(name, first + 1), std::string::npos) << "the path is quoted once: " << error;
  quitCleanly(*child);
}

TEST_F(QuorrinEndToEnd, AbsurdSampleRatesAreAnsweredWithTheAudioError) {
  const auto oneHertz = scratch() / "one-hertz.wav";
  std::ofstream(oneHertz, std::ios::binary) << testaudio::pcm16WavBytes(1, 44000);
  auto child = startReady();
  ASSERT_TRUE(child->write("slow\t" + oneHertz.string() + "\n"));
  const auto line = child->readLine();
  ASSERT_TRUE(line) << child->stderrText();
  const std::string error = expectFailure(*line, "slow");
  EXPECT_NE(error.find("sample rate of 1 Hz"), std::string::npos) << error;
  quitCleanly(*child);
}

// A signal the caller ignored (nohup, a script's background job) stays
// ignored: the sidecar goes on answering. One it did not ignore ends it by
// that signal, as before.
TEST_F(QuorrinEndToEnd, AnEndingSignalTheCallerIgnoredLeavesItServing) {
  const struct {
    int signal;
    const char* name;
  } signals[] = {{SIGTERM, "TERM"}, {SIGINT, "INT"}, {SIGHUP, "HUP"}};
  for (const auto& s : signals) {
    for (const bool ignored : {true, false}) {
      SCOPED_TRACE(std::string(s.name) + (ignored ? " ignored" : " not ignored"));
      // The caller's disposition is set in the child before the sidecar is
      // run, whatever the test program's own is.
      ChildProcess child("/usr/bin/env",
                         {std::string(ignored ? "--ignore-signal=" : "--default-signal=") + s.name, kQuorrin});
      ASSERT_EQ(child.readLine(), std::optional<std::string>("READY")) << child.stderrText();
      EXPECT_EQ(child.ignoresSignal(s.signal), std::optional<bool>(ignored));
      child.kill(s.signal);
      if (!ignored) {
        const auto exit = child.wait();
        EXPECT_FALSE(exit.exited) << exit.code;
        EXPECT_EQ(exit.signal, s.signal);
        continue;
      }
      ASSERT_TRUE(child.write("after\t" + shortUtterance().wav.string() + "\n"));
      const auto line = child.readLine();
      ASSERT_TRUE(line) << child.stderrText();
      expectSuccess(*line, "after", shortUtterance().text);
      quitCleanly(child);
    }
  }
}

TEST_F(QuorrinEndToEnd, AnEndingSignalDuringALongRequestRemovesItsTemporaryFile) {
  // Long enough for the disk-backed road (over 30 s) and for the signal to
  // arrive while its temporary file exists.
  const auto longAudio = scratch() / "ten-minutes.wav";
  parakeet::writeWav(longAudio, std::vector<float>(16000 * 600, 0.0f));
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    const auto tmp = scratch() / ("tmp-" + platform::uuidString());
    fs::create_directories(tmp);
    ChildProcess child(kQuorrin, {}, {{"TMPDIR", tmp.string()}});
    ASSERT_EQ(child.readLine(), std::optional<std::string>("READY")) << child.stderrText();
    ASSERT_TRUE(child.write("long\t" + longAudio.string() + "\n"));
    bool seen = false;
    for (int polls = 0; !seen && polls < 200000; ++polls) {
      for (const auto& e : fs::directory_iterator(tmp))
        seen = seen || e.path().filename().string().rfind("sonavek-streaming-", 0) == 0;
      if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(seen) << "no temporary file appeared";
    child.kill(signal);
    const auto exit = child.wait();
    EXPECT_FALSE(exit.exited);
    EXPECT_EQ(exit.signal, signal);
    EXPECT_TRUE(fs::is_empty(tmp)) << "a temporary file was left behind";
  }
}
