// The cost of `droppedProtectedWorkTerms` for a 200-word draft and its
// refined text against vocabularies of 100, 1,000 and 10,000 terms with
// three aliases each: on a cache hit (the files unchanged: two file
// examinations and the matching) and on a rebuild (the learned-terms file
// touched before every call: the files read, parsed and indexed again). The
// acceptance rules call it on the main thread several times per pass, so a
// cache hit must stay well inside a frame. Each figure is the best of several
// runs.
//
// Usage: bench_app_protected_terms --dir FOLDER [--runs N]

#include "bench/Progress.hpp"
#include "ParlowenHotkey/AppDelegate.hpp"
#include "ParlowenHotkey/AppEntry.hpp"
#include "Platform/AppFakes/FakeServices.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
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

std::string randomWord(std::mt19937& random, int minLength, int maxLength) {
  const int length = minLength + static_cast<int>(random() % static_cast<unsigned>(maxLength - minLength + 1));
  std::string word;
  for (int i = 0; i < length; ++i) word.push_back(static_cast<char>('a' + random() % 26));
  return word;
}

/// Terms of one or two words, each with three aliases of one to three words.
Json vocabulary(std::mt19937& random, int terms, std::vector<std::string>& spoken) {
  Json list = Json::array();
  for (int i = 0; i < terms; ++i) {
    std::string canonical = randomWord(random, 4, 10);
    if (random() % 4 == 0) canonical += " " + randomWord(random, 3, 8);
    Json aliases = Json::array();
    for (int a = 0; a < 3; ++a) {
      std::string alias = randomWord(random, 3, 9);
      for (unsigned w = random() % 3; w > 0; --w) alias += " " + randomWord(random, 2, 7);
      aliases.push_back(alias);
      if (i % 50 == 0) spoken.push_back(alias);
    }
    if (i % 40 == 0) spoken.push_back(canonical);
    list.push_back({{"canonical", canonical}, {"aliases", aliases}, {"status", "approved"}});
  }
  return {{"terms", list}};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  fs::path dir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s --dir FOLDER [--runs N]\n", argv[0]);
      return 2;
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "usage: %s --dir FOLDER [--runs N]\n", argv[0]);
    return 2;
  }

  benchprogress::begin();
  std::printf("%-8s %9s %14s %14s %8s\n", "terms", "entries", "cache hit ms", "rebuild ms", "dropped");
  for (const int terms : {100, 1000, 10000}) {
    benchprogress::note("%d terms: writing the vocabularies, then a cache hit and a rebuild", terms);
    const fs::path root = dir / ("terms-" + std::to_string(terms));
    fs::create_directories(root / "project" / "config");
    fs::create_directories(root / "data" / "config");
    std::mt19937 random(static_cast<unsigned>(terms));
    std::vector<std::string> spoken;
    const Json learned = vocabulary(random, terms, spoken);
    std::ofstream(root / "data" / "config" / "memory_terms.json") << learned.dump();
    std::ofstream(root / "project" / "config" / "dictionary.json") << vocabulary(random, 20, spoken).dump();

    // A 200-word draft with some terms and aliases and a few acronyms; the
    // refined text loses every other term.
    std::vector<std::string> draftWords;
    std::string draft, final;
    size_t spokenAt = 0;
    for (int w = 0; w < 200; ++w) {
      std::string word = w % 15 == 0 && spokenAt < spoken.size() ? spoken[spokenAt++] : randomWord(random, 2, 9);
      if (w % 37 == 0) word = "API";
      draft += (draft.empty() ? "" : " ") + word;
      if (!(w % 30 == 0)) final += (final.empty() ? "" : " ") + word;
    }

    platform::app::fake::FakeServices fakes;
    fakes.environment->set("PARLOWEN_APP_DATA_ROOT", (root / "data").string());
    fakes.environment->set("PARLOWEN_ROOT", (root / "project").string());
    const auto services = fakes.services();
    auto delegate = std::make_shared<AppDelegate>(services, makeAppGlobals(services), root / "project");

    size_t dropped = 0;
    const size_t entries = delegate->protectedTermAliases().size();
    const double hit = best(runs, [&] { dropped = delegate->droppedProtectedWorkTerms(draft, final).size(); });
    const fs::path learnedFile = root / "data" / "config" / "memory_terms.json";
    auto stamp = fs::last_write_time(learnedFile);
    const double rebuild = best(std::max(1, runs / 4), [&] {
      stamp += std::chrono::seconds(1);
      fs::last_write_time(learnedFile, stamp);
      dropped = delegate->droppedProtectedWorkTerms(draft, final).size();
    });
    std::printf("%-8d %9zu %14.3f %14.3f %8zu\n", terms, entries, hit * 1e3, rebuild * 1e3, dropped);
    fs::remove_all(root);
  }
  benchprogress::note("done");
  return 0;
}
