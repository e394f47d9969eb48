// Where `speak` writes, run as its users run it: a FIFO and standard output
// get the WAV as it is made, a symbolic link is written through, a signal
// leaves no hidden files behind, and errors name what the user gave (the
// output path, the option, the missing argument).
#include "Platform/Core/Environment.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "tests/Sonavek/TTS/Supertonic3/Supertonic3TestSupport.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tools/FixtureModels/KokoroFixture.hpp"
#include "tools/FixtureModels/PocketTtsFixture.hpp"
#include "tools/FixtureModels/Supertonic3Fixture.hpp"
#include "tests/support/BuildFiles.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using testsupport::ChildProcess;

#ifdef SPEAK_PATH
namespace {

/// A folder of the test's own with the Kokoro, Supertonic-3 and PocketTTS
/// fixture sets in its synthesis cache, and the hub out of reach.
struct SpeakFolder {
  fs::path root = platform::paths::temporaryDirectory() / ("speak-output-" + platform::uuidString());
  std::map<std::string, std::optional<std::string>> env;

  explicit SpeakFolder(bool withVoices = true) {
    const auto models = root / "cache" / "sonavek" / "Models";
    fs::create_directories(models);
    if (withVoices) {
      fixtures::kokoro::writeAll(models);
      fixtures::supertonic3::writeRepository(models / sonavek::folderName(sonavek::Repo::supertonic3));
      fixtures::pockettts::writePack(models / sonavek::folderName(sonavek::Repo::pocketTts) / "v2.1" / "english", 6);
    }
    env = {{"XDG_CACHE_HOME", (root / "cache").string()},
           {"REGISTRY_URL", "http://127.0.0.1:" + std::to_string(testsupport::closedLocalPort())}};
  }
  ~SpeakFolder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path folder(const std::string& name) const {
    fs::create_directories(root / name);
    return root / name;
  }
};

std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

/// The 16-bit samples after a WAV's 44-byte header, scaled to ±1.
std::vector<float> samplesOf(const std::string& wav) {
  std::vector<float> samples;
  for (std::size_t at = 44; at + 1 < wav.size(); at += 2) {
    std::int16_t v = 0;
    std::memcpy(&v, wav.data() + at, 2);
    samples.push_back(static_cast<float>(v) / 32767.0f);
  }
  return samples;
}

/// The names in `folder`, hidden ones included.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

/// Runs speak with `args` and then `output`; its status, standard output
/// and standard error.
struct SpeakRun {
  int code = -1;
  std::string out, err;
};
SpeakRun speakTo(const SpeakFolder& folder, std::vector<std::string> args, const std::string& output) {
  args.push_back(output);
  ChildProcess speak(SPEAK_PATH, args, folder.env);
  SpeakRun run;
  run.out = speak.readRest();
  const auto exit = speak.wait();
  run.code = exit.exited ? exit.code : -exit.signal;
  run.err = speak.stderrText();
  return run;
}

/// Reads a FIFO on a thread of its own until its writers are gone. The
/// test holds a writer of its own until the program has ended, so the
/// reader neither sees an end before the program opens the FIFO nor waits
/// for ever when it never does.
class FifoReader {
 public:
  explicit FifoReader(const fs::path& fifo) {
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + fifo.string() + " for reading");
    keeper_ = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    thread_ = std::thread([this, fd] {
      char chunk[65536];
      ssize_t n;
      while ((n = ::read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) bytes_.append(chunk, static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
  }
  /// The bytes read; call once the program has ended.
  std::string finish() {
    if (keeper_ >= 0) ::close(keeper_);
    keeper_ = -1;
    thread_.join();
    return bytes_;
  }
  ~FifoReader() {
    if (thread_.joinable()) finish();
  }

 private:
  int keeper_ = -1;
  std::string bytes_;
  std::thread thread_;
};

// A voice's WAV is the same in a regular file, a FIFO and standard output,
// but for the header's lengths where the voice streams its audio (they are
// not known when the header goes out): 0xFFFFFFFF, as streamed WAVs give
// them, which players read as "until the stream ends". Standard output
// holds the WAV alone: the length line goes to standard error. The FIFO
// stays a FIFO, and nothing is left beside it. (Supertonic-3 and PocketTTS
// draw random noise, so their samples differ from run to run: the header
// and length are compared, and Supertonic-3's text is heard back.)
TEST(SpeakOutput, AFifoAndStandardOutputGetTheWavAsItIsMade) {
  const SpeakFolder folder;
  const struct {
    std::string label;
    std::vector<std::string> args;
    bool streamed;       // the header is written before the audio's length is known
    bool deterministic;  // the same samples every run
  } cases[] = {
      {"supertonic3", {"supertonic3", "--voice", "F2", "--steps", "2", "--text", "Hi there, friend."}, true, false},
      {"kokoro text", {"kokoro", "--text", "3 2 1 yes"}, false, true},
      {"kokoro phonemes",
       {"kokoro", "--phonemes", fixtures::kokoro::wordSymbol(1) + fixtures::kokoro::wordSymbol(2)},
       false,
       true},
      {"pocket-tts", {"pocket-tts", "--text", "one two"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto dir = folder.folder("out-" + platform::uuidString());
    const SpeakRun regular = speakTo(folder, c.args, (dir / "regular.wav").string());
    ASSERT_EQ(regular.code, 0) << regular.err;
    const std::string expected = fileBytes(dir / "regular.wav");
    ASSERT_GT(expected.size(), 44u);
    ASSERT_EQ(expected.substr(0, 4), "RIFF");
    std::string streamedForm = expected;
    if (c.streamed) {
      std::memset(streamedForm.data() + 4, 0xFF, 4);
      std::memset(streamedForm.data() + 40, 0xFF, 4);
    }
    ASSERT_EQ(le32(expected, 40), expected.size() - 44);
    const auto sameWav = [&](const std::string& got) {
      if (c.deterministic) return got == streamedForm;
      if (got.size() != streamedForm.size() || got.compare(0, 44, streamedForm, 0, 44) != 0) return false;
      if (c.label != "supertonic3") return true;
      const auto ids = st3readback::idsOf("<en>Hi there, friend.</en>");
      return st3readback::hear(samplesOf(got), ids).ids == ids;
    };

    const auto fifo = dir / "fifo.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    FifoReader reader(fifo);
    const SpeakRun piped = speakTo(folder, c.args, fifo.string());
    const std::string read = reader.finish();
    EXPECT_EQ(piped.code, 0) << piped.err;
    EXPECT_EQ(piped.out, regular.out);
    EXPECT_TRUE(sameWav(read)) << read.size() << " bytes, " << streamedForm.size() << " expected";
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));

    // Standard output by a name that leads to it through /proc; a program
    // that wrongly replaced it would only fail there, never replace the
    // test machine's /dev/stdout.
    const SpeakRun out = speakTo(folder, c.args, "/proc/self/fd/1");
    EXPECT_EQ(out.code, 0) << out.err;
    EXPECT_TRUE(sameWav(out.out)) << out.out.size() << " bytes, " << streamedForm.size() << " expected";
    EXPECT_NE(out.err.find(regular.out), std::string::npos) << out.err;
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"fifo.wav", "regular.wav"}));
  }
}

// A models folder holds the whole English voice, the model for words outside
// the lexicon included: nothing is looked for in the empty cache. (CI is
// unset because the front end lets a missing model pass there.)
TEST(SpeakOutput, AModelsFolderHoldsTheWholeEnglishFrontEnd) {
  SpeakFolder folder(false);
  const auto models = folder.folder("models");
  fixtures::kokoro::writeAll(models);
  folder.env["CI"] = std::nullopt;
  const auto wav = folder.root / "out.wav";
  const SpeakRun run = speakTo(folder, {"kokoro", "--models", models.string(), "--text", "zebra 3 2 1 yes"}, wav.string());
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_GT(fs::file_size(wav), 44u);
}

// A symbolic link is written through: the file it points to gets the WAV
// (made beside it, so the rename stays on its file system), and the link
// stays a link. A dangling link makes its target, as a shell's redirection
// does.
TEST(SpeakOutput, ASymbolicLinkIsWrittenThrough) {
  const SpeakFolder folder;
  const auto links = folder.folder("links");
  const auto targets = folder.folder("targets");
  const std::vector<std::string> args = {"kokoro", "--text", "3 2 1 yes"};
  ASSERT_EQ(speakTo(folder, args, (links / "plain.wav").string()).code, 0);
  const std::string expected = fileBytes(links / "plain.wav");
  fs::remove(links / "plain.wav");
  {
    std::ofstream(targets / "old.wav") << "the old content";
  }
  fs::create_symlink("../targets/old.wav", links / "existing.wav");
  fs::create_symlink(targets / "new.wav", links / "dangling.wav");
  fs::create_symlink("existing.wav", links / "chain.wav");
  for (const std::string name : {"existing.wav", "dangling.wav", "chain.wav"}) {
    SCOPED_TRACE(name);
    const auto link = links / name;
    const auto pointsTo = fs::read_symlink(link);
    const SpeakRun run = speakTo(folder, args, link.string());
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_EQ(fs::read_symlink(link), pointsTo);
    EXPECT_TRUE(fileBytes(link) == expected);
  }
  EXPECT_EQ(entries(links), (std::vector<std::string>{"chain.wav", "dangling.wav", "existing.wav"}));
  EXPECT_EQ(entries(targets), (std::vector<std::string>{"new.wav", "old.wav"}));
}

// Ended by a signal while it speaks, speak removes the partial and scratch
// files it keeps beside the output and ends by that signal. The voice
// prints a line per frame as it goes, so the test knows it is mid-way;
// the text is longer than the pipe holds lines, so it cannot finish first.
TEST(SpeakOutput, AnEndingSignalLeavesNoHiddenFiles) {
  const SpeakFolder folder;
  std::string text;
  for (int i = 0; i < 1000; ++i) text += (i % 3 == 0 ? "one " : i % 3 == 1 ? "two " : "three ");
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    const auto dir = folder.folder("out-" + platform::uuidString());
    ChildProcess speak(SPEAK_PATH, {"pocket-tts", "--frames", "--text", text, (dir / "long.wav").string()},
                       folder.env);
    for (int frame = 0; frame < 3; ++frame) {
      const auto line = speak.readLine();
      ASSERT_TRUE(line && line->starts_with("frame ")) << speak.stderrText();
    }
    // The samples so far wait beside the output for their peak.
    EXPECT_FALSE(entries(dir).empty());
    speak.kill(signal);
    const auto exit = speak.wait();
    EXPECT_FALSE(exit.exited) << exit.code << ": " << speak.stderrText();
    EXPECT_EQ(exit.signal, signal);
    EXPECT_EQ(entries(dir), std::vector<std::string>{});
  }
}

// A signal the caller ignored (nohup, a script's background job) stays
// ignored: speak goes on and completes its WAV. One it did not ignore ends
// it by that signal, as before, and removes its scratch file. The output is
// a FIFO nobody reads yet, so speak waits at its end until the test opens
// it, after the signal.
TEST(SpeakOutput, AnEndingSignalTheCallerIgnoredLetsItFinish) {
  SpeakFolder folder;
  const auto scratch = folder.folder("tmp");
  folder.env["TMPDIR"] = scratch.string();
  const struct {
    int signal;
    const char* name;
  } signals[] = {{SIGTERM, "TERM"}, {SIGINT, "INT"}, {SIGHUP, "HUP"}};
  for (const auto& s : signals) {
    for (const bool ignored : {true, false}) {
      SCOPED_TRACE(std::string(s.name) + (ignored ? " ignored" : " not ignored"));
      const auto dir = folder.folder("out-" + platform::uuidString());
      const auto fifo = dir / "fifo.wav";
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      // The caller's disposition is set in the child before speak is run,
      // whatever the test program's own is.
      ChildProcess speak("/usr/bin/env",
                         {std::string(ignored ? "--ignore-signal=" : "--default-signal=") + s.name, SPEAK_PATH,
                          "pocket-tts", "--frames", "--text", "one two", fifo.string()},
                         folder.env);
      const auto line = speak.readLine();
      ASSERT_TRUE(line && line->starts_with("frame ")) << speak.stderrText();
      EXPECT_EQ(speak.ignoresSignal(s.signal), std::optional<bool>(ignored));
      speak.kill(s.signal);
      if (!ignored) {
        const auto exit = speak.wait();
        EXPECT_FALSE(exit.exited) << exit.code << ": " << speak.stderrText();
        EXPECT_EQ(exit.signal, s.signal);
      } else {
        FifoReader reader(fifo);
        const std::string rest = speak.readRest();
        const auto exit = speak.wait();
        const std::string wav = reader.finish();
        EXPECT_TRUE(exit.exited) << "signal " << exit.signal;
        EXPECT_EQ(exit.code, 0) << speak.stderrText();
        EXPECT_TRUE(rest.ends_with(" s\n")) << rest;
        ASSERT_GT(wav.size(), 44u);
        EXPECT_EQ(wav.substr(0, 4), "RIFF");
        EXPECT_EQ(le32(wav, 40), wav.size() - 44);
      }
      EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
      EXPECT_EQ(entries(dir), std::vector<std::string>{"fifo.wav"});
      EXPECT_EQ(entries(scratch), std::vector<std::string>{});
    }
  }
}

// A file written over keeps its permission bits, though not a set-user or
// set-group bit: a private file stays private, a shared one shared.
TEST(SpeakOutput, AFileWrittenOverKeepsItsPermissionBits) {
  const SpeakFolder folder;
  const auto dir = folder.folder("out");
  const struct {
    mode_t before, after;
  } cases[] = {{0600, 0600}, {0640, 0640}, {0664, 0664}, {04755, 0755}, {02750, 0750}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.before));
    const auto file = dir / ("mode-" + std::to_string(c.before) + ".wav");
    {
      std::ofstream(file) << "the old content";
    }
    ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
    const SpeakRun run = speakTo(folder, {"kokoro", "--phonemes", fixtures::kokoro::wordSymbol(1)}, file.string());
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(fileBytes(file).substr(0, 4), "RIFF");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after);
  }
}

// An output whose name is as long as a name may be is written: the hidden
// files made beside it while it is written have names that fit, and none
// is left.
TEST(SpeakOutput, AnOutputNameAtTheLengthLimitIsWritten) {
  const SpeakFolder folder;
  const auto dir = folder.folder("out");
  std::string twoByteName;
  while (twoByteName.size() + 2 <= 251) twoByteName += "\xC3\xA9";
  twoByteName += ".wav";
  const std::string asciiName = std::string(251, 'a') + ".wav";
  fs::create_symlink(twoByteName, dir / "link.wav");
  const struct {
    std::string given, written;
  } cases[] = {
      {asciiName, asciiName},
      {twoByteName, twoByteName},
      {"link.wav", twoByteName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    std::error_code ec;
    fs::remove(dir / c.written, ec);
    // The text voice keeps its samples in a scratch file beside the output.
    const SpeakRun run = speakTo(folder, {"kokoro", "--text", "3 2 1 yes"}, (dir / c.given).string());
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(fileBytes(dir / c.written).substr(0, 4), "RIFF");
  }
  EXPECT_EQ(entries(dir), (std::vector<std::string>{asciiName, "link.wav", twoByteName}));
}

// When the samples kept in the temporary folder cannot be written there (the
// folder is no folder, the disk is full), the error names that file, not the
// output, which was never opened; nothing is left behind.
TEST(SpeakOutput, AScratchFileThatFailsIsNamed) {
  SpeakFolder folder;
  const auto dir = folder.folder("out");
  const auto fifo = dir / "fifo.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto notAFolder = folder.root / "not-a-folder";
  {
    std::ofstream(notAFolder) << "x";
  }
  const auto tmp = folder.folder("tmp");
  const std::vector<std::string> speakArgs = {SPEAK_PATH, "kokoro", "--text", "3 2 1 yes", fifo.string()};
  const struct {
    std::string label;
    fs::path tmpdir;
    std::vector<std::string> prefix;  // run before speak
    std::string reason;
  } cases[] = {
      {"no folder", notAFolder, {}, "Not a directory"},
      // Files of more than 4 KB cannot be written (as on a full disk, the
      // write fails); the FIFO is not limited.
      {"writes fail", tmp, {"/usr/bin/prlimit", "--fsize=4096", "/usr/bin/env", "--ignore-signal=XFSZ"},
       "File too large"},
  };
  bool limitSkipped = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.prefix.empty() && testsupport::threadSanitized()) {
      limitSkipped = true;
      continue;
    }
    folder.env["TMPDIR"] = c.tmpdir.string();
    std::vector<std::string> args = c.prefix;
    args.insert(args.end(), speakArgs.begin(), speakArgs.end());
    const std::string program = args.front();
    args.erase(args.begin());
    ChildProcess speak(program, args, folder.env);
    const auto exit = speak.wait();
    ASSERT_TRUE(exit.exited) << "signal " << exit.signal;
    EXPECT_EQ(exit.code, 1);
    const std::string err = speak.stderrText();
    const std::string named = "speak: cannot write " + (c.tmpdir / "speak.").string();
    EXPECT_EQ(err.rfind(named, 0), 0u) << err;
    EXPECT_NE(err.find(".floats: " + c.reason + "\n"), std::string::npos) << err;
    EXPECT_EQ(err.find(fifo.string()), std::string::npos) << err;
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
  }
  EXPECT_EQ(entries(tmp), std::vector<std::string>{});
  EXPECT_EQ(entries(dir), std::vector<std::string>{"fifo.wav"});
  if (limitSkipped) GTEST_SKIP() << "the thread sanitizer's runtime itself fails under the file-size limit";
}

// A reader that goes away before the WAV is complete makes speak fail with
// the reason, not die of SIGPIPE: the samples it kept in the temporary
// folder until their peak was known are removed on the way out.
TEST(SpeakOutput, AReaderThatGoesAwayLeavesNoScratchFile) {
  SpeakFolder folder;
  const auto scratch = folder.folder("tmp");
  folder.env["TMPDIR"] = scratch.string();
  // Started with SIGPIPE's default action, as from a shell (the test
  // program ignores it, and children inherit that).
  ChildProcess speak("/usr/bin/env",
                     {"--default-signal=PIPE", SPEAK_PATH, "kokoro", "--text", "3 2 1 yes", "/proc/self/fd/1"},
                     folder.env);
  speak.closeStdout();
  const auto exit = speak.wait();
  ASSERT_TRUE(exit.exited) << "signal " << exit.signal;
  EXPECT_EQ(exit.code, 1);
  EXPECT_NE(speak.stderrText().find("speak: cannot write /proc/self/fd/1: Broken pipe"), std::string::npos)
      << speak.stderrText();
  EXPECT_EQ(entries(scratch), std::vector<std::string>{});
}

// An output that cannot be written is named as the user gave it, never by
// the hidden file written first.
TEST(SpeakOutput, ErrorsNameTheOutputPathGiven) {
  const SpeakFolder folder;
  const auto dir = folder.folder("out");
  const std::vector<fs::path> outputs = {dir / "missing" / "yes.wav", dir, dir / "dangling.wav"};
  fs::create_symlink(dir / "nowhere" / "yes.wav", dir / "dangling.wav");
  for (const auto& args : {std::vector<std::string>{"kokoro", "--text", "3 2 1 yes"},
                           std::vector<std::string>{"supertonic3", "--steps", "2", "--text", "Hi."}}) {
    for (const auto& output : outputs) {
      SCOPED_TRACE(args[0] + " " + output.string());
      const SpeakRun run = speakTo(folder, args, output.string());
      EXPECT_EQ(run.code, 1);
      EXPECT_EQ(run.err.rfind("speak: cannot write " + output.string() + ": ", 0), 0u) << run.err;
      EXPECT_EQ(run.err.find(".partial"), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find(".floats"), std::string::npos) << run.err;
    }
  }
  EXPECT_EQ(entries(dir), std::vector<std::string>{"dangling.wav"});
}

// Options are checked before anything loads (there are no models here and
// the hub is out of reach): what is wrong is named above the usage, with
// status 2.
TEST(SpeakOutput, OptionErrorsNameWhatIsWrong) {
  const SpeakFolder folder(false);
  const auto wav = (folder.folder("out") / "out.wav").string();
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--frobnicate"}, "unknown option --frobnicate"},
      {{"kokoro", "--frobnicate", "--text", "x", wav}, "unknown option --frobnicate"},
      {{"pocket-tts", "--text", "x", "-f", wav}, "unknown option -f"},
      {{"supertonic3", "--text", "x", wav, "--frobnicate"}, "unknown option --frobnicate"},
      {{"styletts2", "--reference", wav, "--text", "x", "--frobnicate", wav}, "unknown option --frobnicate"},
      {{"kokoro", "--speed", "0", "--text", "x", wav}, "--speed must be a number from 0.25 to 4, not \"0\""},
      {{"kokoro", "--speed", "-1", "--text", "x", wav}, "--speed must be a number from 0.25 to 4, not \"-1\""},
      {{"kokoro", "--speed", "nan", "--text", "x", wav}, "--speed must be a number from 0.25 to 4, not \"nan\""},
      {{"supertonic3", "--speed", "1e9", "--text", "x", wav}, "--speed must be a number from 0.25 to 4, not \"1e9\""},
      {{"supertonic3", "--steps", "0", "--text", "x", wav}, "--steps must be a whole number from 1 to 100, not \"0\""},
      {{"supertonic3", "--steps", "-3", "--text", "x", wav}, "--steps must be a whole number from 1 to 100, not \"-3\""},
      {{"supertonic3", "--steps", "1000000", "--text", "x", wav},
       "--steps must be a whole number from 1 to 100, not \"1000000\""},
      {{"supertonic3", "--steps", "2.5", "--text", "x", wav}, "--steps must be a whole number from 1 to 100, not \"2.5\""},
      {{"supertonic3", "--silence", "-1", "--text", "x", wav}, "--silence must be a number from 0 to 10, not \"-1\""},
      {{"supertonic3", "--silence", "3600", "--text", "x", wav}, "--silence must be a number from 0 to 10, not \"3600\""},
      {{"styletts2", "--reference", wav, "--alpha", "2", "--text", "x", wav}, "--alpha must be a number from 0 to 1, not \"2\""},
      {{"styletts2", "--reference", wav, "--beta", "inf", "--text", "x", wav}, "--beta must be a number from 0 to 1, not \"inf\""},
      // Checked as written: each of these would round to a bound as a float.
      {{"kokoro", "--speed", "4.00000001", "--text", "x", wav},
       "--speed must be a number from 0.25 to 4, not \"4.00000001\""},
      {{"supertonic3", "--speed", "0.249999999", "--text", "x", wav},
       "--speed must be a number from 0.25 to 4, not \"0.249999999\""},
      {{"supertonic3", "--silence", "10.0000001", "--text", "x", wav},
       "--silence must be a number from 0 to 10, not \"10.0000001\""},
      {{"supertonic3", "--silence", "-1e-50", "--text", "x", wav},
       "--silence must be a number from 0 to 10, not \"-1e-50\""},
      {{"styletts2", "--reference", wav, "--alpha", "1.00000001", "--text", "x", wav},
       "--alpha must be a number from 0 to 1, not \"1.00000001\""},
      {{"styletts2", "--reference", wav, "--beta", "-1e-50", "--text", "x", wav},
       "--beta must be a number from 0 to 1, not \"-1e-50\""},
      {{"pocket-tts", "--seed", "-1", "--text", "x", wav},
       "--seed must be a whole number from 0 to 18446744073709551615, not \"-1\""},
      {{"styletts2", "--text", "one", wav}, "missing --reference FILE, the recording whose speaking style the voice takes"},
      {{"kokoro", wav}, "missing --text TEXT or --phonemes PHONEMES"},
      {{"kokoro", "--text", "x"}, "missing the output file <out.wav>"},
      {{"supertonic3", "--text", "x", ""}, "missing the output file <out.wav>"},
      {{"kokoro", wav, "--text"}, "--text needs a value"},
      {{"kokoro", "--text", "x", wav, "second.wav"}, "one output file only: \"" + wav + "\" and \"second.wav\" were given"},
      {{"kokoro", "--lexicon", wav, "--text", "x", wav}, "--lexicon belongs to the mandarin variant only"},
      {{"pocket-tts", "--voice", "a", "--clone", wav, "--text", "x", wav}, "give --voice or --clone, not both"},
      {{"pocket-tts", "--language", "klingon", "--text", "x", wav}, "unknown language \"klingon\" (known: english, "},
      {{"pocket-tts", "--placement", "cpu", "--text", "x", wav},
       "unknown placement \"cpu\" (known: gpu, ane, ane-state)"},
  };
  for (const auto& c : cases) {
    ChildProcess speak(SPEAK_PATH, c.args, folder.env);
    const auto exit = speak.wait();
    ASSERT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 2) << c.message;
    const std::string errors = speak.stderrText();
    EXPECT_EQ(errors.rfind("speak: " + c.message, 0), 0u) << errors;
    EXPECT_NE(errors.find("\nusage: speak "), std::string::npos) << errors;
  }
  EXPECT_EQ(entries(fs::path(wav).parent_path()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(folder.root / "cache" / "sonavek" / "Models" / "kokoro")) << "nothing was fetched";
}

// The Japanese voice has no text front end: its own message stays as it is,
// and the tool says what to do instead on the next line.
TEST(SpeakOutput, JapaneseTextIsReferredToPhonemes) {
  const SpeakFolder folder(false);
  const auto wav = folder.folder("out") / "ja.wav";
  ChildProcess speak(SPEAK_PATH, {"kokoro", "--variant", "japanese", "--text", "こんにちは", wav.string()}, folder.env);
  const auto exit = speak.wait();
  ASSERT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 1);
  const std::string errors = speak.stderrText();
  EXPECT_NE(errors.find("Japanese variant has no text G2P frontend; call synthesizeFromPhonemes(_:voice:speed:) with "
                        "pre-computed IPA (see #698).\n"
                        "speak: the japanese variant speaks phonemes only: give its IPA with --phonemes\n"),
            std::string::npos)
      << errors;
  EXPECT_EQ(entries(wav.parent_path()), std::vector<std::string>{});
}

}  // namespace
#endif
