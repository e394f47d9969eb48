// hud-render: draws each state of the HUD to a PNG file, without a desktop.
// The application's own delegate runs on in-memory services with the real
// Cairo canvas and Pango text measurement; each state is shown with
// `showHUD` as the application shows it and its panel is drawn over a
// plain backdrop (the glass is translucent), at a chosen scale.
//
// Usage: hud-render OUTDIR [--scale N] [--phase P]

#include "ParlowenHotkey/AppDelegate.hpp"
#include "ParlowenHotkey/PWHUDSignalView.hpp"
#include "ParlowenHotkey/PWTheme.hpp"
#include "Platform/App/CairoCanvas.hpp"
#include "Platform/App/StateWindow.hpp"
#include "Platform/AppFakes/FakeServices.hpp"
#include "tools/ToolUsage.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace fs = std::filesystem;
using namespace parlowen;
using platform::app::CairoCanvas;
using platform::app::Color;
using platform::app::Path;
using platform::app::Rect;
using platform::app::Size;

namespace {

struct State {
  const char* file;
  bool orb;
  std::function<void(AppDelegate&)> show;
};

constexpr std::string_view kUsage = "usage: hud-render OUTDIR [--scale N] [--phase P]\n";

int usage(const std::string& problem = {}) { return tools::usageError(kUsage, "hud-render", problem); }

}  // namespace

int main(int argc, char** argv) {
  if (tools::asksForHelp(argc, argv)) return tools::printHelp(kUsage);
  if (argc < 2) return usage();
  // The folder comes first; an option in its place is a slip, not a folder.
  if (argv[1][0] == '-') return usage("unknown option \"" + std::string(argv[1]) + "\"");
  const fs::path out = argv[1];
  double scale = 4, phase = 2.4;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--scale" && i + 1 < argc) {
      scale = std::atof(argv[++i]);
    } else if (arg == "--phase" && i + 1 < argc) {
      phase = std::atof(argv[++i]);
    } else {
      return usage("unexpected argument \"" + arg + "\"");
    }
  }
  if (!(scale > 0)) return usage("--scale needs a positive number");
  std::error_code ec;
  fs::create_directories(out, ec);

  const auto rec = [phase](int variant) {
    return [phase, variant](AppDelegate& d) {
      d.shell.hudColorShift = 0.52;
      d.shell.hudMotionVariant = variant;
      d.showHUD("", "", "REC", PWTheme::cyan, 0.62);
      d.shell.hudSignalView->phase = phase;
    };
  };
  const auto work = [phase](double shift, int variant, const Color& accent) {
    return [=](AppDelegate& d) {
      d.shell.hudColorShift = shift;
      d.shell.hudMotionVariant = variant;
      d.showHUD("", "", "WORK", accent);
      d.shell.hudSignalView->phase = phase;
    };
  };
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

  for (const auto& state : states) {
    platform::app::fake::FakeServices fakes;
    if (state.orb) fakes.environment->set("PARLOWEN_ORB_HUD", "1");
    auto services = fakes.services();
    services.drawing = std::make_shared<platform::app::CairoDrawingService>();
    PWHUDSignalView::setOrbSessionSeed(0.5);
    auto delegate = std::make_shared<AppDelegate>(services, AppGlobals{}, fs::temp_directory_path());
    delegate->random = std::make_shared<SystemRandomSource>(20);
    delegate->shell.hudRecipeSeed = 0.42;
    state.show(*delegate);

    auto& window = static_cast<platform::app::StateWindow&>(*delegate->shell.hudWindow);
    const Size size = window.frame().size;
    CairoCanvas canvas(size, scale);
    // A dark desktop behind the panel, so the translucent glass shows.
    Path backdrop;
    backdrop.addRect(Rect{{0, 0}, size});
    canvas.fillLinearGradient(backdrop, {{0, Color::rgb(0.16, 0.18, 0.24)}, {1, Color::rgb(0.32, 0.34, 0.42)}},
                              {0, 0}, {size.width, size.height});
    window.drawContent(canvas);
    const fs::path file = out / state.file;
    canvas.writePNG(file);
    std::printf("%s %gx%g points\n", file.c_str(), size.width, size.height);
  }
  return 0;
}
