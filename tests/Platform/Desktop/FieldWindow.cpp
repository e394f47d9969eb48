#include "tests/Platform/Desktop/FieldWindow.hpp"

#include "tests/Platform/Desktop/DesktopSession.hpp"
#include "tests/support/BuildFiles.hpp"

#include <atomic>
#include <csignal>
#include <filesystem>

namespace desktoptest {

FieldWindow::FieldWindow(const Options& options) {
  static std::atomic<int> counter{0};
  output_ = (std::filesystem::temp_directory_path() / ("field-" + std::to_string(++counter) + ".txt")).string();
  std::vector<std::string> args{"--output", output_, "--class", options.windowClass, "--text", options.text};
  if (options.multiline) args.push_back("--multiline");
  if (options.terminal) args.push_back("--terminal");
  process_ = std::make_unique<testsupport::ChildProcess>(PARLOWEN_TEXT_FIELD_PATH, args,
                                                         std::map<std::string, std::optional<std::string>>{
                                                             {"ASAN_OPTIONS", "detect_leaks=0"},
                                                             {"GTK_THEME", "Adwaita"},
                                                         });
  const auto line = process_->readLine(std::chrono::seconds(20));
  ready_ = line && *line == "ready";
}

void FieldWindow::close() {
  process_->kill(SIGTERM);
  process_->wait(std::chrono::seconds(10));
}

std::string FieldWindow::content() const { return readFile(output_); }

bool FieldWindow::waitForContent(const std::string& text) const {
  return waitUntil([&] { return content() == text; }, std::chrono::seconds(10));
}

}  // namespace desktoptest
