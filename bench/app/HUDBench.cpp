// The HUD's drawing costs, on the headless Cairo canvas at scales 1 and 2:
//   - one frame for the signal pill in every variant and for the orb,
//     against the fastest motion interval (0.06 s), which must stay under
//     2 %: the signal as the panel shows it (REC and WORK panels hide their
//     glass), the same with the glass overlay drawn under it, and the
//     signal's artwork alone (without its shadow pass);
//   - the refraction of an action-toast-sized backdrop (232 × 28 points at
//     twice the scale), beside a plain Cairo copy of the same image.
// Each figure is the best of several runs, in processor time of the drawing
// thread: a frame's cost is the work it takes, and wall time on a busy
// machine would add whatever else ran meanwhile.
//
// Usage: bench_app_hud [--runs N] [--frames N]

#include "bench/Progress.hpp"
#include "ParlowenHotkey/PWHUDSignalView.hpp"
#include "ParlowenHotkey/PWLiquidGlassOverlayView.hpp"
#include "ParlowenHotkey/PWRefractedBackdropGlassView.hpp"
#include "ParlowenHotkey/PWTheme.hpp"
#include "Platform/App/CairoCanvas.hpp"
#include "Platform/AppFakes/FakeShell.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

using namespace parlowen;
using platform::app::CairoCanvas;
using platform::app::Image;
using platform::app::Rect;
using platform::app::Size;

namespace {

constexpr double kFrameInterval = 0.06;

// Seconds of processor time the calling thread has used.
double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double best(int runs, const std::function<void()>& body) {
  double fastest = 1e300;
  for (int r = 0; r < runs; ++r) {
    const double t0 = threadSeconds();
    body();
    fastest = std::min(fastest, threadSeconds() - t0);
  }
  return fastest;
}

struct Signal {
  const char* name;
  std::string state;
  int variant;
  bool orb;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 5, frames = 300;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--frames" && i + 1 < argc) {
      frames = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: bench_app_hud [--runs N] [--frames N]\n");
      return 2;
    }
  }

  const Signal signals[] = {
      {"pill REC squiggle", "REC", 0, false}, {"pill REC bars", "REC", 1, false},
      {"pill REC mirror bars", "REC", 2, false}, {"pill REC dots", "REC", 3, false},
      {"pill WORK ribbon", "WORK", 0, false}, {"pill WORK Hindi line", "WORK", 8, false},
      {"orb REC", "REC", 0, true},            {"orb WORK", "WORK", 0, true},
      {"orb WORK dual", "WORK", 8, true},
  };
  benchprogress::begin();
  bool signalWithinBudget = true, withGlassWithinBudget = true;
  for (const double scale : {1.0, 2.0}) {
    std::printf("HUD frame at scale %g, best of %d runs of %d frames, in us of processor time and %% of the %.0f ms "
                "interval\n",
                scale, runs, frames, kFrameInterval * 1000);
    std::printf("  %-22s %22s %22s %14s\n", "", "signal (as shown)", "with glass overlay", "artwork alone");
    for (const auto& s : signals) {
      benchprogress::note("scale %g: %s", scale, s.name);
      auto environment = std::make_shared<platform::app::MapEnvironment>();
      if (s.orb) environment->set("PARLOWEN_ORB_HUD", "1");
      PWHUDSignalView::Context context;
      context.environment = environment;
      context.process = std::make_shared<platform::app::fake::FakeProcessFacts>();
      context.clock = &platform::Clock::system();
      context.random = std::make_shared<SystemRandomSource>(3);
      auto signal = makePWView<PWHUDSignalView>(context);
      signal->state = s.state;
      signal->variant = s.variant;
      signal->orbDualLanguage = s.variant == 8;
      signal->accent = PWTheme::cyan;
      signal->colorShift = 0.52;
      signal->recipeSeed = 0.4;
      signal->level = 0.6;
      auto overlay = makePWView<PWLiquidGlassOverlayView>();
      overlay->setIsCompact(false);

      const Size panel = s.orb ? Size{64, 64} : Size{96, 26};
      const Rect signalFrame = s.orb ? Rect{{0, 0}, {64, 64}} : Rect{{0, 3}, {96, 20}};
      CairoCanvas canvas(panel, scale);
      const auto perFrame = [&](const std::function<void()>& frame) {
        return best(runs, [&] {
                 for (int f = 0; f < frames; ++f) {
                   signal->phase += 0.18;
                   frame();
                 }
               }) /
               frames;
      };
      // REC and WORK panels hide the glass: the signal is the whole frame.
      const double signalOnly = perFrame([&] { signal->draw(canvas, signalFrame); });
      const double withGlass = perFrame([&] {
        overlay->draw(canvas, Rect{{0, 0}, panel});
        signal->draw(canvas, signalFrame);
      });
      const double artwork = perFrame([&] { signal->drawSignalArtwork(canvas, signalFrame); });
      const double signalShare = signalOnly / kFrameInterval * 100, glassShare = withGlass / kFrameInterval * 100;
      signalWithinBudget = signalWithinBudget && signalShare < 2;
      withGlassWithinBudget = withGlassWithinBudget && glassShare < 2;
      std::printf("  %-22s %10.1f (%6.3f %%) %10.1f (%6.3f %%) %14.1f\n", s.name, signalOnly * 1e6, signalShare,
                  withGlass * 1e6, glassShare, artwork * 1e6);
    }
  }

  // A busy backdrop for the refraction: every pixel different.
  const int W = 464, H = 56;
  Image image{W, H, std::vector<uint8_t>(static_cast<size_t>(W) * H * 4)};
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      uint8_t* p = &image.rgba[(static_cast<size_t>(y) * W + x) * 4];
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y * 4);
      p[2] = static_cast<uint8_t>(x + y);
      p[3] = 255;
    }
  }
  benchprogress::note("refraction of a busy backdrop");
  const int copies = 50;
  const double refraction = best(runs, [&] {
    for (int i = 0; i < copies; ++i) {
      auto out = PWRefractedBackdropGlassView::refractBackdrop(image, {232, 28});
      if (!out) std::abort();
    }
  }) / copies;
  CairoCanvas target({232, 28}, 2);
  const double plainCopy = best(runs, [&] {
    for (int i = 0; i < copies; ++i) target.drawImage(image, Rect{{0, 0}, {232, 28}});
  }) / copies;
  std::printf("Refraction of a %dx%d backdrop: %.3f ms; plain Cairo copy of the same image: %.3f ms (%.1fx)\n", W, H,
              refraction * 1000, plainCopy * 1000, refraction / plainCopy);
  std::printf("Frames within 2%% of the interval: as shown %s; with the glass overlay %s\n",
              signalWithinBudget ? "yes" : "NO", withGlassWithinBudget ? "yes" : "NO");
  benchprogress::note("done");
  return signalWithinBudget ? 0 : 1;
}
