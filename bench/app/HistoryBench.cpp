// The history reader's cost on long histories: `loadHistoryEntries(limit:
// 40)` (the window's refresh after every dictation) and the copy-latest
// lookup without a remembered transcript (the 12 newest rows), both reading
// from the end of the file, beside a whole-file parse (every line read and
// parsed, the last 40 kept). Histories of 1,000, 10,000 and 100,000 rows of
// about 2 KB each, as the writer builds them; the files are written once into
// the given folder and reused. Each figure is the best of several runs on a
// warm page cache; the main thread has 16 ms per frame.
//
// Then histories whose last row is one line of 1, 10 and 100 MB (a row
// written whole but never cut into lines, or a damaged file): the diagnostics
// summary (the last 500 lines), the event-log tail of the archive (the last
// 300 lines) and the window's load, each timed once, with the peak memory of
// a child process that ran only those three reads.
//
// Usage: bench_app_history --dir FOLDER [--runs N] [--rows 1000,10000,100000]
//                          [--single-line-mb 1,10,100]

#include "bench/Progress.hpp"
#include "ParlowenHotkey/AppDelegate.hpp"
#include "ParlowenHotkey/AppEntry.hpp"
#include "ParlowenHotkey/HistoryEntry.hpp"
#include "Platform/AppFakes/FakeServices.hpp"

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace parlowen;
using Clock = std::chrono::steady_clock;
using platform::Json;

namespace {

double best(int runs, const std::function<void()>& body) {
  double fastest = 1e300;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    body();
    fastest = std::min(fastest, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return fastest;
}

/// A row shaped as the history writer writes it, about 2 KB long.
std::string realisticRow(std::mt19937& random, int index) {
  static const char* const words[] = {"the",     "meeting", "moved",  "to",      "Thursday", "please",
                                      "send",    "notes",   "budget", "review",  "kubernetes", "deploy",
                                      "quarter", "numbers", "and",    "follow",  "up",       "tomorrow"};
  std::string text;
  while (text.size() < 110) {
    if (!text.empty()) text += ' ';
    text += words[random() % (sizeof words / sizeof *words)];
  }
  Json row = Json::object();
  row["run_id"] = "20260301-0905" + std::to_string(10 + index % 50) + "-ABC" + std::to_string(index % 1000);
  row["created_at"] = "2026-03-01T09:05:07Z";
  row["mode"] = "dictation";
  row["audio_path"] = "/home/user/.local/share/Parlowen/logs/hotkey_audio/20260301-090507-ABC123.wav";
  row["raw_text"] = text;
  row["corrected_text"] = text;
  row["pasted_text"] = text;
  row["asr_engine"] = "parakeet-tdt-0.6b-v2";
  row["processor"] = "local";
  row["route"] = "english_stream";
  row["fallback_reason"] = "";
  row["app_build"] = "1.4.0+20260301-090000";
  row["dictionary_version"] = "";
  row["quality_flags"] = {{"blank_or_no_speech", false}, {"audio_peak", 0.512}, {"audio_rms_max", 0.123},
                          {"audio_silent_window_ratio", 0.05}, {"word_count", 96}, {"stream_chunks", 3}};
  row["offline_mode"] = true;
  row["status"] = index % 17 == 0 ? "no_speech" : "paste_attempted";
  row["error_type"] = "";
  row["audio_retained"] = true;
  row["audio_retention_reason"] = "env_retain_audio";
  row["audio_retention_limit"] = 200;
  row["blank_or_no_speech"] = false;
  row["target_app"] = {{"pid", 4242}, {"bundle_id", "org.example.editor"}, {"name", "Editor"}};
  row["system_health"] = {{"pressure", "clear"}, {"thermal_state", "nominal"}, {"load_ratio_1m_per_cpu", 0.231},
                          {"cpu_count", 8}, {"sample_age_seconds", 12.5}, {"sample_cost_ms", 0.4},
                          {"sampling_enabled", true}};
  row["timings"] = {{"hotkey_down_at", "2026-03-01T09:05:00Z"}, {"audio_saved_at", "2026-03-01T09:05:05Z"},
                    {"asr_started_at", "2026-03-01T09:05:05Z"}, {"asr_ended_at", "2026-03-01T09:05:06Z"},
                    {"audio_duration_seconds", 5.012}, {"asr_wall_seconds", 0.412},
                    {"release_to_asr_ready_seconds", 0.433}, {"capture_startup_ms", 37},
                    {"paste_started_at", "2026-03-01T09:05:06Z"}, {"paste_ended_at", "2026-03-01T09:05:07Z"},
                    {"paste_wall_seconds", 0.25}, {"release_to_paste_seconds", 0.69},
                    {"release_to_first_output_seconds", 0.69}};
  row["streaming_capture"] = true;
  row["stream_chunk_dir"] = "/home/user/.local/share/Parlowen/logs/stream_chunks/20260301-090507-ABC123";
  row["stream_chunk_count"] = 3;
  row["paste_started_at"] = "2026-03-01T09:05:06Z";
  row["paste_ended_at"] = "2026-03-01T09:05:07Z";
  row["paste_success"] = true;
  row["asr_seconds"] = 0.41234;
  return row.dump();
}

/// Writes `rows` rows to `file` unless it already holds them; returns its size.
uintmax_t ensureHistory(const fs::path& file, int rows) {
  const fs::path marker = file.string() + ".complete";
  if (fs::exists(marker) && fs::exists(file)) return fs::file_size(file);
  fs::create_directories(file.parent_path());
  std::mt19937 random(rows);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (int i = 0; i < rows; ++i) out << realisticRow(random, i) << '\n';
  out.close();
  std::ofstream(marker) << rows;
  return fs::file_size(file);
}

/// Every line read and parsed; the last `limit` entries, newest first.
std::vector<HistoryEntry> wholeFileParse(const fs::path& file, size_t limit) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  std::vector<HistoryEntry> all;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    if (end > begin) {
      if (auto entry = historyEntryFromLine(std::string_view(text).substr(begin, end - begin))) {
        all.push_back(std::move(*entry));
      }
    }
    begin = end + 1;
  }
  std::vector<HistoryEntry> out;
  for (size_t i = all.size(); i > 0 && out.size() < limit; --i) out.push_back(std::move(all[i - 1]));
  return out;
}

long peakRSSKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

/// A history of 20 ordinary rows and then one row of `megabytes` MB on one line.
uintmax_t ensureSingleLineHistory(const fs::path& file, int megabytes) {
  const fs::path marker = file.string() + ".complete";
  if (fs::exists(marker) && fs::exists(file)) return fs::file_size(file);
  fs::create_directories(file.parent_path());
  std::mt19937 random(megabytes);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (int i = 0; i < 20; ++i) out << realisticRow(random, i) << '\n';
  const std::string chunk(1 << 20, 'x');
  out << "{\"status\":\"paste_attempted\",\"raw_text\":\"";
  for (int i = 0; i < megabytes; ++i) out << chunk;
  out << "\"}\n";
  out.close();
  std::ofstream(marker) << megabytes;
  return fs::file_size(file);
}

/// Times the three tail readers on `file` in a child process, so that the
/// peak memory is theirs alone: summary, tail and load seconds, peak MB.
std::optional<std::array<double, 4>> singleLineFigures(const fs::path& file) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(fds[0]);
    std::array<double, 3> seconds{};
    auto t0 = Clock::now();
    const std::string summary = AppDelegate::historyDiagnosticsSummary(file);
    seconds[0] = std::chrono::duration<double>(Clock::now() - t0).count();
    t0 = Clock::now();
    const std::string tail = AppDelegate::sanitizedJSONLinesTail(file, 300);
    seconds[1] = std::chrono::duration<double>(Clock::now() - t0).count();
    t0 = Clock::now();
    const auto entries = loadHistoryEntries(file, 40);
    seconds[2] = std::chrono::duration<double>(Clock::now() - t0).count();
    const bool ok = summary.find("history_rows_scanned: 2") != std::string::npos && !tail.empty() && entries.size() >= 20;
    if (!ok) std::fprintf(stderr, "unexpected result for %s\n", file.c_str());
    (void)!::write(fds[1], seconds.data(), sizeof seconds);
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  std::array<double, 3> seconds{};
  const bool got = ::read(fds[0], seconds.data(), sizeof seconds) == static_cast<ssize_t>(sizeof seconds);
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child || !got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return std::array<double, 4>{seconds[0], seconds[1], seconds[2], static_cast<double>(usage.ru_maxrss) / 1024};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  fs::path dir;
  std::vector<int> sizes = {1000, 10000, 100000};
  std::vector<int> singleLineMegabytes = {1, 10, 100};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--rows" && i + 1 < argc) {
      sizes.clear();
      std::stringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::stoi(item));
    } else if (arg == "--single-line-mb" && i + 1 < argc) {
      singleLineMegabytes.clear();
      std::stringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');) singleLineMegabytes.push_back(std::stoi(item));
    } else {
      std::fprintf(stderr, "usage: %s --dir FOLDER [--runs N] [--rows 1000,10000,100000] [--single-line-mb 1,10,100]\n",
                   argv[0]);
      return 2;
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "usage: %s --dir FOLDER [--runs N] [--rows 1000,10000,100000] [--single-line-mb 1,10,100]\n",
                 argv[0]);
    return 2;
  }

  benchprogress::begin();
  // First, while this process is small: the children start from its size.
  std::printf("%-12s %9s %12s %12s %12s %10s\n", "single line", "file MB", "summary s", "event tail s",
              "load(40) s", "peak MB");
  for (const int megabytes : singleLineMegabytes) {
    const fs::path file = dir / ("single-line-" + std::to_string(megabytes) + "mb") / "history.jsonl";
    benchprogress::note("one line of %d MB: writing the history unless it is there, then reading it", megabytes);
    const uintmax_t bytes = ensureSingleLineHistory(file, megabytes);
    const auto figures = singleLineFigures(file);
    if (!figures) {
      std::fprintf(stderr, "the single-line run of %d MB failed\n", megabytes);
      return 1;
    }
    std::printf("%-12s %9.1f %12.3f %12.3f %12.3f %10.1f\n", (std::to_string(megabytes) + " MB").c_str(),
                static_cast<double>(bytes) / 1e6, (*figures)[0], (*figures)[1], (*figures)[2], (*figures)[3]);
  }
  std::printf("\n");
  std::printf("%-8s %9s %14s %14s %14s %10s\n", "rows", "file MB", "load(40) ms", "copy-latest ms",
              "whole file ms", "entries");
  for (const int rows : sizes) {
    const fs::path root = dir / ("history-" + std::to_string(rows));
    benchprogress::note("%d rows: writing the history unless it is there", rows);
    const uintmax_t bytes = ensureHistory(root / "logs" / "history.jsonl", rows);

    platform::app::fake::FakeServices fakes;
    fakes.environment->set("PARLOWEN_APP_DATA_ROOT", root.string());
    fakes.environment->set("PARLOWEN_ROOT", root.string());
    const auto services = fakes.services();
    auto delegate = std::make_shared<AppDelegate>(services, makeAppGlobals(services), root);

    benchprogress::note("%d rows: load(40) and copy-latest, best of %d; the whole file, best of %d", rows, runs,
                        rows >= 100000 ? 2 : std::min(runs, 5));
    size_t loaded = 0;
    const double load = best(runs, [&] { loaded = delegate->loadHistoryEntries(40).size(); });
    std::optional<std::string> latest;
    const double copy = best(runs, [&] {
      delegate->pipeline.latestTranscript.reset();
      delegate->history.latestHistoryTranscriptCache.reset();
      latest = delegate->latestTranscriptFromMemoryOrHistory();
    });
    const int wholeRuns = rows >= 100000 ? 2 : std::min(runs, 5);
    size_t wholeLoaded = 0;
    const double whole = best(wholeRuns, [&] { wholeLoaded = wholeFileParse(delegate->historyFile(), 40).size(); });
    if (loaded != 40 || wholeLoaded != 40 || !latest) {
      std::fprintf(stderr, "unexpected result at %d rows\n", rows);
      return 1;
    }
    std::printf("%-8d %9.1f %14.3f %14.3f %14.1f %10zu\n", rows, static_cast<double>(bytes) / 1e6, load * 1e3,
                copy * 1e3, whole * 1e3, loaded);
  }
  std::printf("peak RSS %.1f MB (the whole-file parse holds the file)\n", static_cast<double>(peakRSSKilobytes()) / 1024);
  benchprogress::note("done");

  return 0;
}
