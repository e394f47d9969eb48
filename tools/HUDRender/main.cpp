// hud-render: draws each state of the HUD to a PNG file, without a desktop.
// The application's own delegate runs on in-memory services with the real
// Cairo canvas and Pango text measurement; each state is shown with
// `showHUD` as the application shows it and its panel is drawn over a
// plain backdrop (the glass is translucent), at a chosen scale.
//
// Usage: hud-render [--scale N] [--phase P] OUTDIR (options in any order)

#include "ParlowenHotkey/AppDelegate.hpp"
#include "ParlowenHotkey/PWHUDSignalView.hpp"
#include "ParlowenHotkey/PWTheme.hpp"
#include "Platform/App/CairoCanvas.hpp"
#include "Platform/App/StateWindow.hpp"
#include "Platform/AppFakes/FakeServices.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Core/NumberText.hpp"
#include "tools/ToolUsage.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace parlowen;
using platform::app::CairoCanvas;
using platform::app::Color;
using platform::app::Path;
using platform::app::Rect;
using platform::app::Size;

namespace {

// One picture: its file name in the output folder, whether the orb HUD is switched on, and the
// call that brings the delegate into that state.
struct State {
  const char* file;
  bool orb;
  std::function<void(AppDelegate&)> show;
};

constexpr std::string_view kUsage =
    "usage: hud-render [--scale N] [--phase P] OUTDIR\n"
    "  --scale N   draw at N times the size (0.25 to 16, default 4)\n"
    "  --phase P   the animation's time in seconds (default 2.4)\n";

// Beyond these the text layout degenerates (and Pango warns) or one picture
// takes hundreds of megabytes.
constexpr double kMinScale = 0.25;
// The bounds are inclusive: 0.25 and 16 are accepted, while 0.2 is refused.
constexpr double kMaxScale = 16;

// Returns the exit status. With an empty problem, only the usage is printed.
int usage(const std::string& problem = {}) { return tools::usageError(kUsage, "hud-render", problem); }

// Text that does not parse gives no value, and so do NaN and infinities, so every option value is
// a real number.
std::optional<double> finiteNumber(const std::string& text) {
  const auto v = platform::numtext::parseFloat(text);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return *v;
}

// Always returns 1, so callers can return it as the exit status.
int writeFailure(const fs::path& folder, const std::string& reason) {
  std::fprintf(stderr, "hud-render: cannot write the pictures into the output folder \"%s\": %s\n",
               folder.c_str(), reason.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (tools::asksForHelp(args)) return tools::printHelp(kUsage);
  // These defaults match the ones kUsage states.
  double scale = 4, phase = 2.4;
  std::vector<std::string> positional;
  bool optionsEnded = false;
  // "--" ends option parsing, so a folder whose name starts with '-' can still be given. A lone
  // "-" counts as a folder name because of the size check.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && (arg == "--scale" || arg == "--phase")) {
      // The word after the option is taken even if it is not a number. A missing value and a bad
      // value give the same message, and a repeated option keeps its last value.
      const auto value = i + 1 < args.size() ? finiteNumber(args[++i]) : std::nullopt;
      if (!value) return usage(arg + " needs a number");
      (arg == "--scale" ? scale : phase) = *value;
    } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
      // An option in the folder's place is a slip, not a folder.
      return usage("unknown option " + arg);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.empty()) return usage("no output folder given");
  if (positional.size() > 1) return usage("one output folder only; unexpected \"" + positional[1] + "\"");
  if (!(scale >= kMinScale && scale <= kMaxScale)) {
    return usage(platform::numtext::format("--scale must be from %g to %g", kMinScale, kMaxScale));
  }
  const fs::path out = positional[0];
  std::error_code ec;
  // An existing folder is fine. A path that exists as a file is caught by the directory check
  // below.
  fs::create_directories(out, ec);
  if (ec) return writeFailure(out, ec.message());
  if (!fs::is_directory(out, ec)) return writeFailure(out, "not a folder");

  // Builds the show call for a recording state with the given motion variant. The phase is set
  // once the HUD is shown, so every picture uses the one chosen animation time.
  const auto rec = [phase](int variant) {
    return [phase, variant](AppDelegate& d) {
      d.shell.hudColorShift = 0.52;
      d.shell.hudMotionVariant = variant;
      d.showHUD("", "", "REC", PWTheme::cyan, 0.62);
      d.shell.hudSignalView->phase = phase;
    };
  };
  // shift, variant and accent are captured by value, since each returned function outlives this
  // call.
  const auto work = [phase](double shift, int variant, const Color& accent) {
    return [=](AppDelegate& d) {
      d.shell.hudColorShift = shift;
      d.shell.hudMotionVariant = variant;
      d.showHUD("", "", "WORK", accent);
      d.shell.hudSignalView->phase = phase;
    };
  };
  // The orb pictures reuse the rec and work calls; only their orb flag differs.
  const State states[] = {
      {"rec-squiggle.png", false, rec(0)},
      {"rec-bars.png", false, rec(1)},
      {"rec-mirror-bars.png", false, rec(2)},
      {"rec-dots.png", false, rec(3)},
      {"work.png", false, work(0.52, 0, PWTheme::cyan)},
      {"work-hindi.png", false, work(0.74, 8, PWTheme::violet)},
      {"orb-rec.png", true, rec(0)},
      {"orb-work.png", true, work(0.52, 0, PWTheme::cyan)},
      {"toast.png", false,
       [](AppDelegate& d) { d.showHUD("Pasted", "Cmd+Z to undo", "INFO", PWTheme::violet); }},
      {"action-toast.png", false,
       [](AppDelegate& d) {
         const std::string text = "Cursor not focused. Your dictation is ready to paste wherever you need it.";
         d.showHUD(text, "", "COPY", PWTheme::mint, std::nullopt, std::nullopt, text);
       }},
      {"undo-pill.png", false,
       [](AppDelegate& d) {
         d.showHUD("Structured", "", "UNDO", PWTheme::mint, std::nullopt, std::nullopt, std::nullopt,
                   std::string("Original text"), std::nullopt, "");
       }},
  };

  // Each state gets new fakes and a new delegate, so nothing carries over from one picture to the
  // next. The fixed seeds (orb 0.5, random 20, recipe 0.42) make repeated runs draw the same
  // pictures.
  for (const auto& state : states) {
    platform::app::fake::FakeServices fakes;
    // Set on the fake environment before the delegate is made from these services.
    if (state.orb) fakes.environment->set("PARLOWEN_ORB_HUD", "1");
    auto services = fakes.services();
    services.drawing = std::make_shared<platform::app::CairoDrawingService>();
    PWHUDSignalView::setOrbSessionSeed(0.5);
    auto delegate = std::make_shared<AppDelegate>(services, AppGlobals{}, fs::temp_directory_path());
    delegate->random = std::make_shared<SystemRandomSource>(20);
    delegate->shell.hudRecipeSeed = 0.42;
    state.show(*delegate);

    // Assumes the HUD window is a StateWindow; its frame gives the panel size in points.
    auto& window = static_cast<platform::app::StateWindow&>(*delegate->shell.hudWindow);
    const Size size = window.frame().size;
    // The canvas is the panel size in points times scale, for example 300 points at scale 4 gives
    // 1200 pixels.
    CairoCanvas canvas(size, scale);
    // A dark desktop behind the panel, so the translucent glass shows.
    Path backdrop;
    backdrop.addRect(Rect{{0, 0}, size});
    // The gradient runs from the top-left corner to the bottom-right one, from the darker color to
    // the lighter.
    canvas.fillLinearGradient(backdrop, {{0, Color::rgb(0.16, 0.18, 0.24)}, {1, Color::rgb(0.32, 0.34, 0.42)}},
                              {0, 0}, {size.width, size.height});
    window.drawContent(canvas);
    const fs::path file = out / state.file;
    try {
      canvas.writePNG(file);
    } catch (const std::exception& e) {
      // The first picture that cannot be written ends the run; pictures written before it stay.
      return writeFailure(out, platform::messageOf(e));
    }
    // Prints the size in points, not in pixels.
    std::printf("%s %gx%g points\n", file.c_str(), size.width, size.height);
  }
  return 0;
}
