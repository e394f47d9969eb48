#pragma once

#include "ParlowenHotkeyCore/SafeDraftReplacementPolicy.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace parlowen {

/// How a pasted draft may be replaced once the in-place route failed.
class DraftReplacementStrategy {
 public:
  enum class Kind { axSelectionRange, wholeFieldReplace, refuse, undoRepaste };

  static DraftReplacementStrategy axSelectionRange(UTF16Range range) { return {Kind::axSelectionRange, range, {}}; }
  static DraftReplacementStrategy wholeFieldReplace(UTF16Range range) { return {Kind::wholeFieldReplace, range, {}}; }
  static DraftReplacementStrategy refuse(std::string reason) { return {Kind::refuse, {}, std::move(reason)}; }
  static DraftReplacementStrategy undoRepaste() { return {Kind::undoRepaste, {}, {}}; }

  Kind kind() const { return kind_; }
  /// The range of `axSelectionRange` and `wholeFieldReplace`.
  std::optional<UTF16Range> range() const { return range_; }
  /// The reason of `refuse`.
  const std::string& refusalReason() const { return reason_; }

  /// The label the event log records for this outcome.
  std::string reasonLabel() const;
  bool isRefusal() const { return kind_ == Kind::refuse; }

  bool operator==(const DraftReplacementStrategy&) const = default;

 private:
  DraftReplacementStrategy(Kind kind, std::optional<UTF16Range> range, std::string reason)
      : kind_(kind), range_(range), reason_(std::move(reason)) {}
  Kind kind_;
  std::optional<UTF16Range> range_;
  std::string reason_;
};

/// Whether a second route (overwriting the whole field, or undoing the paste
/// and pasting again) is allowed after the in-place route failed.
struct DraftReplacementStrategyPolicy {
  DraftReplacementStrategyPolicy() = delete;

  static constexpr double defaultMaxSecondsAfterPaste = 8.0;
  static bool isUndoRepasteBundleID(const std::string& bundleID);

  static DraftReplacementStrategy strategy(const std::string& failureReason, const std::optional<std::string>& value,
                                           const std::string& draft, const std::string& final,
                                           const std::string& targetBundleID, double secondsAfterPaste,
                                           bool userInputAfterPaste, bool structureSafe, double maxSecondsAfterPaste);
};

}  // namespace parlowen
