/*
 * Implements the fake tool's command line. runCli journals every invocation and matches the
 * arguments against a fixed table of accepted argument lists; when none fits, it prints a usage
 * line and exits with 2. An accepted command first consults the scripted answers for its
 * subcommand, which can delay, print, flood, hang or set the exit code. Without a scripted answer,
 * it runs recognition on the audio or handles the learn commands, printing the JSON result between
 * two log lines.
 */
#include "tests/support/fake-kestrow/FakeKestrow.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

namespace fakekestrow {

namespace fs = std::filesystem;

namespace {

/// One argument list the tool accepts: the literal words and the places of
/// the values, in order. "<...>" is any non-empty value, "<number>" a decimal
/// number; "[--force]" an optional last word.
struct Grammar {
  std::string subcommand;
  std::vector<std::string> words;
  // Printed after the common prefix when the subcommand is known but its arguments do not match.
  std::string usage;
};

const std::vector<Grammar>& grammars() {
  static const std::vector<Grammar> all{
      {"dictate-audio", {"<audio>", "--json", "--no-cleanup", "--skip-process-fallback"},
       "dictate-audio AUDIO --json --no-cleanup --skip-process-fallback"},
      {"finalize-audio", {"<audio>", "--json"}, "finalize-audio AUDIO --json"},
      {"term-polish-audio", {"<audio>", "--draft-file", "<draft>", "--json"},
       "term-polish-audio AUDIO --draft-file DRAFT --json"},
      {"hindi-polish-audio", {"<audio>", "--draft-file", "<draft>", "--json", "[--force]"},
       "hindi-polish-audio AUDIO --draft-file DRAFT --json [--force]"},
      {"meeting-transcribe-audio",
       {"<audio>", "--json", "--output-dir", "<folder>", "--chunk-seconds", "<number>", "--mode", "<mode>"},
       "meeting-transcribe-audio AUDIO --json --output-dir FOLDER --chunk-seconds SECONDS --mode MODE"},
      {"learn-phrase", {"--note", "<note>", "--", "<source>", "<replacement>"},
       "learn-phrase --note NOTE -- SOURCE REPLACEMENT"},
      {"learn-from-history",
       {"--history", "<history>", "--limit", "<number>", "--min-count", "<number>", "--skip-if-busy",
        "--max-load-ratio", "<number>", "--json"},
       "learn-from-history --history FILE --limit N --min-count N --skip-if-busy --max-load-ratio R --json"},
  };
  return all;
}

bool isNumber(const std::string& s) {
  if (s.empty()) return false;
  char* end = nullptr;
  std::strtod(s.c_str(), &end);
  // strtod must consume the whole string, and only digits and dots are allowed. "12" and "0.5"
  // pass, while "-1", "1e3", "." and "1.2.3" fail.
  return end == s.c_str() + s.size() && s.find_first_not_of("0123456789.") == std::string::npos;
}

/// The values by name when `args` (after the subcommand) match the grammar.
/// As an argument parser does, a value that begins with "--" is taken for an
/// option (and refused in a value's place) until a "--" ends the options.
std::optional<std::map<std::string, std::string>> match(const Grammar& g, const std::vector<std::string>& args) {
  std::map<std::string, std::string> values;
  bool optionsEnded = false;
  size_t i = 0;
  for (const auto& w : g.words) {
    // The optional word is consumed when present, sets force to "1", and never fails the match.
    if (w == "[--force]") {
      if (i < args.size() && args[i] == "--force") {
        values["force"] = "1";
        ++i;
      }
      continue;
    }
    if (i >= args.size()) return std::nullopt;
    const std::string& a = args[i++];
    if (w.front() == '<') {
      // Before a "--" word, a value such as "--json" in AUDIO's place fails the match. After it,
      // as for learn-phrase's SOURCE and REPLACEMENT, such a value is accepted.
      if (a.empty() || (!optionsEnded && a.rfind("--", 0) == 0)) return std::nullopt;
      if (w == "<number>" && !isNumber(a)) return std::nullopt;
      values[w.substr(1, w.size() - 2)] = a;
    } else if (a != w) {
      return std::nullopt;
    } else if (w == "--") {
      optionsEnded = true;
    }
  }
  // Leftover arguments reject the list, so each grammar matches only its exact length, plus the
  // optional last word.
  if (i != args.size()) return std::nullopt;
  return values;
}

void writeOut(FILE* stream, const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

void writeMegabytes(FILE* stream, double megabytes) {
  // Zero, negative and NaN sizes all write nothing.
  if (!(megabytes > 0)) return;
  const std::string line(1023, 'x');
  // Each line is 1023 x's plus a newline, 1024 bytes, so 2.5 megabytes gives 2560 lines (2621440
  // bytes), each flushed on its own.
  const auto lines = static_cast<long long>(megabytes * 1024);
  for (long long i = 0; i < lines; ++i) writeOut(stream, line + "\n");
}

// Plays a scripted answer in a fixed order: delay, stdout text, stderr text, invalid UTF-8, bulk
// output, an endless hang if asked, and finally the exit code, 0 by default. delay, stdout and
// stderr are skipped when their value has the wrong type.
int scriptedAnswer(const Json& answer) {
  if (answer.contains("delay") && answer["delay"].is_number()) {
    std::this_thread::sleep_for(std::chrono::duration<double>(answer["delay"].get<double>()));
  }
  if (answer.contains("stdout") && answer["stdout"].is_string()) writeOut(stdout, answer["stdout"].get<std::string>());
  if (answer.contains("stderr") && answer["stderr"].is_string()) writeOut(stderr, answer["stderr"].get<std::string>());
  if (answer.value("invalid_utf8", false)) writeOut(stdout, invalidUtf8);
  writeMegabytes(stdout, answer.value("stdout_megabytes", 0.0));
  writeMegabytes(stderr, answer.value("stderr_megabytes", 0.0));
  // pause returns after each handled signal, so the loop keeps the process waiting until a signal
  // ends it.
  if (answer.value("hang", false)) {
    while (true) ::pause();
  }
  return answer.value("exit", 0);
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file reads as an empty string.
  if (!in) return "";
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/// The log line before and after the JSON, as the real tool prints them.
int printResult(const std::string& subcommand, const Json& result) {
  writeOut(stdout, "[kestrow] " + subcommand + ": loading models\n");
  writeOut(stdout, result.dump() + "\n");
  writeOut(stdout, "[kestrow] " + subcommand + ": done\n");
  return 0;
}

int recogniseAndPrint(const std::string& subcommand, const std::string& audio, const std::string& processor,
                      const std::string& route, bool safeUpdate, Json quality = Json::object()) {
  if (!fs::is_regular_file(audio)) {
    writeOut(stderr, "error: audio file not found: " + audio + "\n");
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::optional<std::string>> texts;
  try {
    // One file is passed and only the first result is read. A thrown error and an empty result
    // both end with exit code 1.
    texts = recognise({audio});
  } catch (const std::exception& e) {
    writeOut(stderr, std::string("error: ") + e.what() + "\n");
    return 1;
  }
  if (!texts[0]) {
    writeOut(stderr, "error: recognition failed for " + audio + "\n");
    return 1;
  }
  // Measured from just before recognition to just after it, and reported in the result.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return printResult(subcommand, resultObject(*texts[0], processor, route, safeUpdate, seconds, std::move(quality)));
}

}  // namespace

int runCli(const std::vector<std::string>& args) {
  // The journal entry is built before matching, so rejected invocations are recorded too, with
  // accepted false.
  Json entry = {{"kind", "cli"}, {"argv", args}, {"cwd", workingFolder()}, {"env", runtimeEnvironmentSnapshot()}};
  const Grammar* grammar = nullptr;
  std::optional<std::map<std::string, std::string>> values;
  if (!args.empty()) {
    // When no subcommand matches, grammar stays null and the usage line lists every subcommand.
    for (const auto& g : grammars()) {
      if (g.subcommand == args[0]) {
        grammar = &g;
        values = match(g, std::vector<std::string>(args.begin() + 1, args.end()));
      }
    }
  }
  // The draft file's content, read at call time, goes into the journal, not just its path.
  if (values && values->contains("draft")) entry["draft"] = readText(values->at("draft"));
  entry["accepted"] = values.has_value();
  journal(entry);
  if (!values) {
    std::string usage = "usage: python -m parlowen.cli ";
    usage += grammar ? grammar->usage : "{dictate-audio,finalize-audio,term-polish-audio,hindi-polish-audio,"
                                        "meeting-transcribe-audio,learn-phrase,learn-from-history} ...";
    writeOut(stderr, usage + "\n");
    return 2;
  }
  const std::string& sub = grammar->subcommand;
  // A scripted answer takes over entirely. The built-in behaviour below runs only when none is
  // returned for this subcommand.
  if (const auto answer = nextScriptedAnswer(sub)) return scriptedAnswer(*answer);

  const auto& v = *values;
  if (sub == "dictate-audio") return recogniseAndPrint(sub, v.at("audio"), "none", "cli_dictate", false);
  if (sub == "finalize-audio") return recogniseAndPrint(sub, v.at("audio"), "finalizer", "finalize", true);
  if (sub == "term-polish-audio") return recogniseAndPrint(sub, v.at("audio"), "term-polish", "term_polish", true);
  if (sub == "hindi-polish-audio") {
    return recogniseAndPrint(sub, v.at("audio"), "hindi-polish", "hindi_polish", true,
                             Json{{"forced", v.contains("force")}});
  }
  if (sub == "meeting-transcribe-audio") {
    const int rc = recogniseAndPrint(sub, v.at("audio"), "meeting", "meeting_" + v.at("mode"), false,
                                     Json{{"chunk_seconds", std::stod(v.at("number"))}});
    std::error_code ec;
    // The folder is created and transcript.done is written whatever rc is, holding rc itself, e.g.
    // 1 when the audio is missing. A failure to create the folder is ignored.
    fs::create_directories(v.at("folder"), ec);
    std::ofstream(fs::path(v.at("folder")) / "transcript.done") << rc << "\n";
    return rc;
  }
  if (sub == "learn-phrase") {
    return printResult(sub, Json{{"learned", true}, {"source", v.at("source")}, {"replacement", v.at("replacement")}});
  }
  // learn-from-history: counts the rows of the history it was given.
  const std::string& history = v.at("history");
  if (!fs::is_regular_file(history)) {
    writeOut(stderr, "error: history not found: " + history + "\n");
    return 1;
  }
  std::ifstream in(history);
  long rows = 0;
  // Only non-empty lines count as rows, and learned_terms is always reported as 0.
  for (std::string line; std::getline(in, line);) rows += !line.empty();
  return printResult(sub, Json{{"history_rows", rows}, {"learned_terms", 0}});
}

}  // namespace fakekestrow
