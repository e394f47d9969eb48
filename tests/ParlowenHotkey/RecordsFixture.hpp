#pragma once
// A delegate with its real bodies on fakes, a working copy and a data root
// in fresh temporary folders, and small helpers to read JSON-lines files.

#include "ParlowenHotkey/AppDelegate.hpp"
#include "ParlowenHotkey/AppEntry.hpp"
#include "Platform/AppFakes/FakeServices.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace parlowen::testing {

inline std::filesystem::path freshRecordsFolder(const std::string& name) {
  std::string pattern = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

inline std::string readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

/// The lines of a JSON-lines file, each parsed; a line that does not parse
/// fails the test that reads it.
inline std::vector<platform::Json> readJSONLines(const std::filesystem::path& path) {
  std::vector<platform::Json> lines;
  std::istringstream in(readWholeFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(platform::Json::parse(line));
  return lines;
}

struct RecordsDelegate {
  RecordsDelegate() : project(freshRecordsFolder("project")), data(freshRecordsFolder("data")) {
    std::ofstream(project / "pyproject.toml") << "";
    std::filesystem::create_directories(project / "src/parlowen");
    std::ofstream(project / "src/parlowen/cli.py") << "";
    fakes.environment->set("PARLOWEN_ROOT", project.string());
    fakes.environment->set("PARLOWEN_APP_DATA_ROOT", data.string());
  }
  ~RecordsDelegate() {
    delegate.reset();
    std::error_code ec;
    std::filesystem::remove_all(project, ec);
    std::filesystem::remove_all(data, ec);
  }
  /// The delegate on `services` (the fakes' own unless a test replaced one).
  std::shared_ptr<AppDelegate> make() {
    delegate = std::make_shared<AppDelegate>(services, makeAppGlobals(services), project);
    return delegate;
  }
  std::filesystem::path logs() const { return data / "logs"; }

  std::filesystem::path project;
  std::filesystem::path data;
  platform::app::fake::FakeServices fakes;
  platform::app::AppServices services = fakes.services();
  std::shared_ptr<AppDelegate> delegate;
};

}  // namespace parlowen::testing
