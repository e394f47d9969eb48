#pragma once

#include <string>

namespace parlowen {

/// Whether structured text may be pasted over a draft right after a paste
/// whose focused element could not be read.
struct OptimisticStructureReplacementPolicy {
  OptimisticStructureReplacementPolicy() = delete;

  static constexpr double defaultMaxSecondsAfterPaste = 1.5;

  static bool shouldAttempt(const std::string& action, const std::string& safeReplaceReason,
                            const std::string& targetBundleID, double secondsAfterPaste, const std::string& draft,
                            const std::string& final, bool structureSafe, bool userInputAfterPaste,
                            double maxSecondsAfterPaste);
};

}  // namespace parlowen
