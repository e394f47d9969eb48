/*
 * Tests an onboarding window controller built on fake platform services. The rig reads permission
 * checks from a set the test edits, records each permission request and answers it with a flag,
 * and counts hotkey changes and finishes. Tests present the window, press buttons by their title
 * through the fake window server, and advance the fake clock or run the loop until idle. They then
 * read card states, labels and the window level. Two preview tests render the window to PNG files
 * through the app delegate and check the files and their pixels against the layout.
 */
#include "ParlowenHotkey/OnboardingWindowController.hpp"
#include "ShellFixtures.hpp"

#include "Platform/App/CairoCanvas.hpp"
#include "Platform/App/ViewLayout.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <set>

using namespace parlowen;
using parlowen::testing::ShellRig;
namespace pa = platform::app;
using pa::fake::FakeWindowServer;
using Permission = OnboardingPolicy::Permission;
using Hotkey = OnboardingPolicy::Hotkey;
using State = PermissionCard::State;

namespace {

/// A controller on fakes whose permissions the test grants by hand.
struct OnboardingRig {
  // Every callback captures `this`, so a rig must stay where it was built: a copy or move would
  // leave the controller calling into the old object. The request callback calls its completion at
  // once with `answer`, and `answer` defaults to false, which means refused.
  explicit OnboardingRig(Hotkey hotkey = Hotkey::fn) {
    controller = OnboardingWindowController::make(
        rig.fakes.services(), hotkey, [this](Permission p) { return granted.count(p) > 0; },
        [this](Permission p, std::function<void(bool)> completion) {
          requests.push_back(p);
          completion(answer);
        },
        [this](Hotkey h) { hotkeyChanges.push_back(h); }, [this] { ++finishes; });
  }
  pa::Window& window() { return *controller->window(); }
  State stateOf(Permission p) { return controller->cards().at(p)->state(); }
  // Matches whole strings only, so button titles must include their padding spaces, as in "  Grant
  // permission  ".
  bool has(const std::string& text) {
    for (const auto& t : FakeWindowServer::texts(window()))
      if (t == text) return true;
    return false;
  }

  ShellRig rig;
  std::set<Permission> granted;
  bool answer = false;
  std::vector<Permission> requests;
  std::vector<Hotkey> hotkeyChanges;
  // Counts calls of the finish callback: one after "Start dictating", none after the window is
  // closed.
  int finishes = 0;
  std::shared_ptr<OnboardingWindowController> controller;
};

}  // namespace

TEST(OnboardingWindow, TextsAndCardsForFn) {
  OnboardingRig o;
  o.controller->present();
  EXPECT_TRUE(o.window().isVisible());
  EXPECT_EQ(o.window().options().level, pa::WindowLevel::floating);
  // With Fn there are three cards: microphone, accessibility and input monitoring.
  EXPECT_EQ(o.controller->cards().size(), 3u);
  for (const char* text : {"A couple of permissions",
                           "Parlowen runs entirely on your Mac. It needs these to hear you and to paste.",
                           "PUSH-TO-TALK KEY", "  Fn  ", "  Control + Space  ", "Microphone", "So we can hear you.",
                           "Accessibility", "So we can paste what you said.", "Input monitoring",
                           "So we know when you hold Fn.", "  Grant permission  "}) {
    EXPECT_TRUE(o.has(text)) << text;
  }
  // The Start button stays hidden, and polling runs, until all the shown permissions are granted.
  EXPECT_TRUE(o.controller->startButton()->hidden);
  EXPECT_TRUE(o.controller->isPolling());
  // The selected hotkey pill gets the dark pill colour; index 0 is Fn and index 1 is Control +
  // Space.
  EXPECT_EQ(o.controller->hotkeyButtons()[0]->backgroundColor, OnboardingWindowController::Palette::darkPill());
}

TEST(OnboardingWindow, SwitchingToControlSpaceDropsACardAndShrinks) {
  OnboardingRig o;
  const double tall = o.window().frame().size.height;
  EXPECT_EQ(o.window().frame().size.width, 500);
  // Switching to the chord reports the change once and removes the input monitoring card, so the
  // window gets shorter.
  o.controller->pickChord();
  EXPECT_EQ(o.hotkeyChanges, (std::vector<Hotkey>{Hotkey::controlSpace}));
  EXPECT_EQ(o.controller->cards().count(Permission::inputMonitoring), 0u);
  EXPECT_EQ(o.controller->hotkeyNoteLabel()->text,
            "Two permissions instead of three. Fn needs a third because it is a hardware key.");
  EXPECT_LT(o.window().frame().size.height, tall);
  EXPECT_EQ(o.controller->hotkeyButtons()[1]->backgroundColor, OnboardingWindowController::Palette::darkPill());
  // The chosen pill again changes nothing.
  o.controller->pickChord();
  EXPECT_EQ(o.hotkeyChanges.size(), 1u);
  // Back to Fn: three cards from a fresh refresh.
  o.granted = {Permission::microphone};
  o.controller->pickFn();
  EXPECT_EQ(o.controller->cards().size(), 3u);
  EXPECT_EQ(o.stateOf(Permission::microphone), State::granted);
  EXPECT_EQ(o.stateOf(Permission::inputMonitoring), State::idle);
  // The height returns exactly to its first value once the three cards are back.
  EXPECT_DOUBLE_EQ(o.window().frame().size.height, tall);
}

TEST(OnboardingWindow, RefusedRequestThenSettings) {
  OnboardingRig o;
  o.controller->present();
  ASSERT_TRUE(FakeWindowServer::pressButton(o.window(), "  Grant permission  "));  // the microphone's
  EXPECT_EQ(o.requests, (std::vector<Permission>{Permission::microphone}));
  EXPECT_EQ(o.stateOf(Permission::microphone), State::waiting);  // the answer waits for the main loop
  // Running the loop delivers the refused answer, which turns the card into a manual step with a
  // Settings button.
  o.rig.fakes.loop->runUntilIdle();
  EXPECT_EQ(o.stateOf(Permission::microphone), State::needsManual);
  EXPECT_TRUE(o.has("  Open System Settings  "));
  ASSERT_TRUE(FakeWindowServer::pressButton(o.window(), "  Open System Settings  "));
  // The button opens the Settings privacy pane for the card's own permission.
  EXPECT_EQ(o.rig.fakes.desktop->workspace().openedURLs,
            (std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"}));
  EXPECT_EQ(o.stateOf(Permission::microphone), State::waiting);
  EXPECT_TRUE(o.has("Waiting\u2026"));
  // While the user is sent to Settings, the window drops from floating to normal level.
  EXPECT_EQ(o.window().options().level, pa::WindowLevel::normal);
  // Coming back to the application floats the window again.
  o.rig.fakes.desktop->workspace().post(pa::WorkspaceNotification::applicationDidActivate,
                                        pa::RunningApplication{o.rig.fakes.process->pid, std::nullopt, "Parlowen"});
  o.rig.fakes.loop->runUntilIdle();
  EXPECT_EQ(o.window().options().level, pa::WindowLevel::floating);
}

TEST(OnboardingWindow, LastGrantFinishesThePollAndRevokesReturn) {
  OnboardingRig o;
  o.controller->present();
  o.granted = {Permission::microphone, Permission::accessibility};
  // 0.6 seconds of fake time is enough for at least one poll, which picks up the changed set.
  o.rig.advance(0.6);
  EXPECT_EQ(o.stateOf(Permission::accessibility), State::granted);
  EXPECT_TRUE(o.has("\u2713 Granted"));
  // Revoked while open: back to a grant button at the next poll.
  o.granted.erase(Permission::accessibility);
  o.rig.advance(0.6);
  EXPECT_EQ(o.stateOf(Permission::accessibility), State::idle);
  o.granted = {Permission::microphone, Permission::accessibility, Permission::inputMonitoring};
  o.rig.advance(0.6);
  // Once all three are granted, polling stops, the Start button appears and the subtitle names the
  // hotkey.
  EXPECT_FALSE(o.controller->isPolling());
  EXPECT_FALSE(o.controller->startButton()->hidden);
  EXPECT_EQ(o.controller->subtitleLabel()->text, "All set. Hold Fn and say something.");
  ASSERT_TRUE(FakeWindowServer::pressButton(o.window(), "  Start dictating  "));
  EXPECT_EQ(o.finishes, 1);
  // Finishing also hides the window.
  EXPECT_FALSE(o.window().isVisible());
}

TEST(OnboardingWindow, CloseButtonNeverFinishes) {
  OnboardingRig o;
  o.controller->present();
  EXPECT_TRUE(o.controller->isPolling());
  // Closing stops the poll but never calls the finish callback.
  o.window().close();
  EXPECT_FALSE(o.controller->isPolling());
  EXPECT_EQ(o.finishes, 0);
}

TEST(OnboardingWindow, PreviewForcesStates) {
  OnboardingRig o;
  const std::vector<std::pair<std::string, State>> cases = {
      {"waiting", State::waiting}, {"granted", State::granted}, {"manual", State::needsManual}, {"other", State::idle}};
  for (const auto& [name, state] : cases) {
    o.controller->previewForceState(Permission::accessibility, name);
    EXPECT_EQ(o.stateOf(Permission::accessibility), state) << name;
  }
  OnboardingRig chord(Hotkey::controlSpace);
  chord.controller->previewForceState(Permission::inputMonitoring, "waiting");  // no card: nothing
  EXPECT_EQ(chord.controller->cards().count(Permission::inputMonitoring), 0u);
}

TEST(OnboardingPreview, WritesFourPNGsAndQuits) {
  ShellRig rig;
  auto delegate = rig.make();
  // The nested folder does not exist yet, so the preview has to create the missing directories.
  const auto folder = rig.root / "preview" / "nested";
  ::testing::internal::CaptureStdout();
  delegate->runOnboardingPreview(folder.string());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "onboarding preview written to " + folder.string() + "\n");
  std::vector<std::string> files;
  // Directory iteration order is unspecified, so the names are sorted before comparing.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"01-fresh-fn.png", "02-control-space.png", "03-mid-flow.png",
                                             "04-all-granted.png"}));
  for (const auto& f : files) {
    const auto size = std::filesystem::file_size(folder / f);
    // A PNG signature alone is 8 bytes, so each file must hold more than that.
    EXPECT_GT(size, 8u);
  }
  // The preview ends by terminating the main loop.
  EXPECT_TRUE(rig.fakes.loop->isTerminated());
}

TEST(OnboardingPreview, ThePicturesDifferAndShowTheTextAndButtonsWhereTheLayoutPutsThem) {
  ShellRig rig;
  auto delegate = rig.make();
  const auto folder = rig.root / "preview";
  ::testing::internal::CaptureStdout();
  delegate->runOnboardingPreview(folder.string());
  (void)::testing::internal::GetCapturedStdout();
  const std::vector<std::string> names = {"01-fresh-fn.png", "02-control-space.png", "03-mid-flow.png",
                                          "04-all-granted.png"};
  std::vector<std::vector<uint8_t>> pictures;
  for (const auto& name : names) {
    std::ifstream in(folder / name, std::ios::binary);
    pictures.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (size_t i = 0; i < pictures.size(); ++i)
    for (size_t j = i + 1; j < pictures.size(); ++j) EXPECT_TRUE(pictures[i] != pictures[j]) << names[i] << " " << names[j] << " are the same picture";

  // The first picture is the window of a fresh controller for Fn: its
  // layout says where the heading and the Fn pill are.
  OnboardingRig fresh;
  // A fresh Fn rig has the same window as the first picture, so laying it out with the same text
  // measurer gives the rectangles drawn there.
  const auto size = fresh.window().frame().size;
  const pa::PangoTextMeasurer measurer{};
  std::optional<pa::Rect> heading, fnPill;
  for (const auto& placed : pa::layoutTree(fresh.window().content(), size, measurer)) {
    if (placed.view->kind() == pa::View::Kind::label &&
        static_cast<const pa::Label&>(*placed.view).text == "A couple of permissions")
      heading = placed.frame;
    if (placed.view == fresh.controller->hotkeyButtons()[0]) fnPill = placed.frame;
  }
  ASSERT_TRUE(heading && fnPill);
  const auto image = pa::decodePNG(pictures[0]);
  ASSERT_TRUE(image);
  // One pixel per point: the picture's size is the window size rounded up.
  ASSERT_EQ(image->width, static_cast<int>(std::ceil(size.width)));
  ASSERT_EQ(image->height, static_cast<int>(std::ceil(size.height)));
  // Pixels of a rectangle (window points, origin bottom left; the picture's
  // rows run from the top) that pass `test`.
  const auto count = [&](pa::Rect r, const std::function<bool(const uint8_t*)>& test) {
    int n = 0;
    // Flips y from window points to picture rows. For example, with a height of 600 and a rect
    // from y 500 to 540, the loop scans rows 60 to 99.
    for (int y = static_cast<int>(size.height - r.maxY()); y < static_cast<int>(size.height - r.minY()); ++y)
      for (int x = static_cast<int>(r.minX()); x < static_cast<int>(r.maxX()); ++x)
        if (x >= 0 && y >= 0 && x < image->width && y < image->height &&
            test(&image->rgba[(static_cast<size_t>(y) * image->width + x) * 4]))
          ++n;
    return n;
  };
  // Ink-coloured text on the paper.
  EXPECT_GT(count(*heading, [](const uint8_t* p) { return p[3] > 200 && p[0] < 90 && p[1] < 90 && p[2] < 90; }), 40);
  // The selected pill's dark background around its white title.
  const auto& dark = OnboardingWindowController::Palette::darkPill();
  EXPECT_GT(count(*fnPill,
                  [&](const uint8_t* p) {
                    // A pixel counts when each channel is within 12 of the palette colour scaled
                    // to 0–255.
                    return p[3] > 200 && std::abs(p[0] - dark.red * 255) < 12 && std::abs(p[1] - dark.green * 255) < 12 &&
                           std::abs(p[2] - dark.blue * 255) < 12;
                  }),
            static_cast<int>(fnPill->size.width * fnPill->size.height / 3));
  // A few near-white opaque pixels inside the pill show its title was drawn over the dark
  // background.
  EXPECT_GT(count(*fnPill, [](const uint8_t* p) { return p[3] > 200 && p[0] > 200 && p[1] > 200 && p[2] > 200; }), 5);
}
