#pragma once

// A window of the test text-field program (tests/support/desktop), which
// writes its field's content to a file at every change.

#include "tests/support/ChildProcess.hpp"

#include <memory>
#include <string>

namespace desktoptest {

class FieldWindow {
 public:
  struct Options {
    std::string windowClass = "ParlowenField";
    bool multiline = false;
    std::string text;
    bool terminal = false;  ///< the field's accessible role is terminal
  };
  explicit FieldWindow(const Options& options);
  /// Whether the window came up (it printed "ready").
  bool ready() const { return ready_; }
  int pid() const { return process_->pid(); }
  /// Ends the program (the window and its field vanish).
  void close();
  /// The field's content as the program last wrote it.
  std::string content() const;
  /// Waits until the content is `text`; false when it does not come.
  bool waitForContent(const std::string& text) const;

 private:
  std::string output_;
  std::unique_ptr<testsupport::ChildProcess> process_;
  bool ready_ = false;
};

}  // namespace desktoptest
