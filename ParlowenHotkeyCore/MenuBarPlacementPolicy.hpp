#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace parlowen {

/// Keeps the menu-bar-only application reachable: the preferred-position
/// key, the position to seed before the status item is first created, and an
/// audit that classifies an observed status item.
struct MenuBarPlacementPolicy {
  MenuBarPlacementPolicy() = delete;

  /// A status item narrower than this has dropped its content.
  static constexpr double minimumVisibleWidth = 12;

  struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double minX() const { return x; }
    double maxX() const { return x + width; }
    double minY() const { return y; }
    friend bool operator==(const Rect&, const Rect&) = default;
  };

  /// A closed range of x positions.
  struct ClosedRange {
    double lower = 0;
    double upper = 0;
    friend bool operator==(const ClosedRange&, const ClosedRange&) = default;
  };

  struct ScreenGeometry {
    Rect frame;
    /// The x range hidden by the camera housing.
    std::optional<ClosedRange> notch;
    friend bool operator==(const ScreenGeometry&, const ScreenGeometry&) = default;
  };

  struct Observation {
    /// A status item with a button exists.
    bool exists = false;
    /// The item's frame in screen coordinates.
    std::optional<Rect> itemFrame;
    bool isVisibleFlag = false;
    bool hasImage = false;
    std::string title;
    friend bool operator==(const Observation&, const Observation&) = default;

    /// No item at all.
    static Observation absent() { return Observation{}; }
  };

  class Verdict {
   public:
    enum class Kind { visible, zeroWidth, offScreen, behindNotch, missing, blankContent, notPlaced, hiddenFlag };

    static Verdict visible(Rect frame) { return Verdict(Kind::visible, frame); }
    static Verdict zeroWidth(double width) { return Verdict(Kind::zeroWidth, width); }
    static Verdict offScreen(Rect frame) { return Verdict(Kind::offScreen, frame); }
    static Verdict behindNotch(Rect frame, ClosedRange notch) {
      return Verdict(Kind::behindNotch, std::pair<Rect, ClosedRange>{frame, notch});
    }
    static Verdict missing() { return Verdict(Kind::missing, std::monostate{}); }
    static Verdict blankContent() { return Verdict(Kind::blankContent, std::monostate{}); }
    static Verdict notPlaced() { return Verdict(Kind::notPlaced, std::monostate{}); }
    static Verdict hiddenFlag() { return Verdict(Kind::hiddenFlag, std::monostate{}); }

    Kind kind() const { return kind_; }
    /// The frame of `visible`, `offScreen` and `behindNotch`.
    std::optional<Rect> frame() const;
    /// The width of `zeroWidth`.
    std::optional<double> width() const;
    /// The notch of `behindNotch`.
    std::optional<ClosedRange> notch() const;

    bool isVisible() const { return kind_ == Kind::visible; }
    /// Worth measuring again later.
    bool isTransient() const { return kind_ == Kind::notPlaced; }

    friend bool operator==(const Verdict&, const Verdict&) = default;

   private:
    using Payload = std::variant<std::monostate, Rect, double, std::pair<Rect, ClosedRange>>;
    Verdict(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    Payload payload_;
  };

  /// "NSStatusItem Preferred Position " followed by the autosave name.
  static std::string defaultsKey(std::string_view autosaveName);
  static bool needsSeed(std::optional<double> existingPosition) { return !existingPosition.has_value(); }
  /// 0.75 × the screen width, or just right of the notch (upper bound + 32).
  static double seedPosition(const ScreenGeometry& screen);
  static Verdict audit(const Observation& observation, const ScreenGeometry& screen);
  static std::string message(const Verdict& verdict);
};

}  // namespace parlowen
