// The HUD: a small floating panel near the bottom of the main screen (the
// signal while recording and working, notices, a Copy or Undo button) and
// the caption panel above it. Everything here runs on the main thread;
// timers and delayed steps hold the delegate weakly.
#include "ParlowenHotkey/AppDelegate.hpp"

#include "ParlowenHotkey/HUDDrawing.hpp"
#include "ParlowenHotkey/HUDLayout.hpp"
#include "ParlowenHotkey/PWHUDSignalView.hpp"
#include "ParlowenHotkey/PWLiquidGlassOverlayView.hpp"
#include "ParlowenHotkey/PWRefractedBackdropGlassView.hpp"
#include "ParlowenHotkeyCore/OrbStatePolicy.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>

namespace parlowen {

using platform::app::Box;
using platform::app::Button;
using platform::app::Font;
using platform::app::Label;
using platform::app::Rect;
using platform::app::Seconds;
using platform::app::Size;
using platform::app::StackView;
using platform::app::Timer;
using platform::app::WindowOptions;

namespace {

// Distance between the bottom of the visible screen frame and the HUD's lower edge. Both
// positionHUD and positionHUDCaption start from it, so the caption always sits above the HUD.
constexpr double kHUDBottomMargin = 26;
constexpr double kCaptionGap = 8;
// Seconds the HUD stays up after a Copy or Undo click before copyHUDTranscript hides it.
constexpr double kCopiedHideDelay = 1.2;
// The desktop has no blur behind windows: the frosted material the glass
// tint sits on is stood in for by a light translucent fill, so the dark
// HUD text stays legible on any desktop.
const platform::app::Color kGlassMaterialFill{0.95, 0.96, 0.98, 0.8};

// Passes the glass tint at full opacity, plus the tint's own alpha, to blend over the material
// fill. The result then takes the material's alpha of 0.8, so the panel's translucency never
// follows the tint's alpha.
platform::app::Color glassBackground() {
  return huddrawing::blend(kGlassMaterialFill, PWTheme::glassFill.withAlpha(1), PWTheme::glassFill.alpha)
      .withAlpha(kGlassMaterialFill.alpha);
}

// Uses the first screen the workspace reports. With no screens it falls back to a 1440×900 frame
// at the origin, so positioning still gets usable coordinates.
Rect hudVisibleFrame(platform::app::Workspace& workspace) {
  const auto screens = workspace.screens();
  if (!screens.empty()) return screens.front().visibleFrame;
  return Rect{{0, 0}, {1440, 900}};
}

Rect fullBounds(Size size) { return Rect{{0, 0}, size}; }

// Accepts an empty reference. Afterwards the reference is always empty, so a later start check
// sees no timer.
void invalidate(AppDelegate::TimerRef& timer) {
  if (timer) timer->invalidate();
  timer.reset();
}

/// A colour shift `center` ± `jitter`, reduced to its fractional part.
double drawColorShift(RandomSource& random, double center, double jitter) {
  // The draw is uniform over center ± jitter. For center 0.98 and jitter 0.025 the range is
  // 0.955–1.005, and draws above 1 wrap to just above 0.
  return huddrawing::hueWrap(random.uniform(center - jitter, center + jitter));
}

// Every state other than nominal counts, so fair already counts as pressure here.
bool isPressure(platform::app::ThermalState state) { return state != platform::app::ThermalState::nominal; }

/// The panel's content tree: every view placed at its frame.
void buildHUDPanel(AppDelegate& d, const HUDLayout& layout, const std::string& state, const platform::app::Color& accent,
                   std::optional<double> level) {
  // showHUD calls this only while shell.hudWindow is empty. Every view made here is stored in
  // shell at the end, and showHUD reconfigures them on each call.
  auto& shell = d.shell;
  const auto& services = d.services();
  const Size size = layout.size;

  WindowOptions options;
  options.style = WindowOptions::Style::panel;
  options.size = size;
  options.level = platform::app::WindowLevel::floating;
  // Starts click-through; showHUD turns clicks on only when the layout carries an action.
  options.ignoresMouseEvents = true;
  auto window = services.windows->makeWindow(options);

  auto content = std::make_shared<StackView>();
  content->identifier = "hud.content";

  auto background = std::make_shared<Box>();
  background->identifier = "hud.background";
  background->placement = fullBounds(size);
  // Half the height gives fully round ends: a 64-high panel gets radius 32.
  background->cornerRadius = size.height / 2;
  background->backgroundColor = glassBackground();
  background->borderWidth = 0;

  std::weak_ptr<platform::app::Window> weakWindow = window;
  // Holds the window weakly, so the views storing this callback do not keep the window alive. Once
  // the window is gone the callback does nothing.
  const auto redraw = [weakWindow] {
    if (const auto w = weakWindow.lock()) w->contentChanged();
  };

  auto overlay = makePWView<PWLiquidGlassOverlayView>();
  overlay->view()->identifier = "hud.glassOverlay";
  overlay->setFrame(fullBounds(size));
  overlay->onNeedsDisplay = redraw;

  auto refracted = makePWView<PWRefractedBackdropGlassView>(services.workspace, services.clock());
  refracted->view()->identifier = "hud.refractedGlass";
  refracted->setFrame(fullBounds(size));
  // Starts hidden; refreshHUDBackdropIfNeeded shows it only after a capture yields a backdrop.
  refracted->setHidden(true);
  refracted->onNeedsDisplay = redraw;

  PWHUDSignalView::Context context;
  context.environment = services.environment;
  context.process = services.process;
  context.clock = &services.clock();
  context.random = d.random;
  context.hueSpan = d.globals().hudHueSpan;
  context.motionVariantCount = d.globals().hudMotionVariantCount;
  auto signal = makePWView<PWHUDSignalView>(std::move(context));
  signal->view()->identifier = "hud.signal";
  // Inset 2 at the top and the bottom, so the signal is 4 shorter than the panel.
  signal->setFrame(Rect{{0, 2}, {size.width, size.height - 4}});
  signal->state = state;
  signal->accent = accent;
  // Without a level the signal starts at 0.35. Later showHUD calls without a level keep whatever
  // level it has.
  signal->level = level.value_or(0.35);
  signal->orbSecondaryAccent = platform::app::Color{1.0, 0.6, 0.15, 1};
  signal->onNeedsDisplay = redraw;

  auto stateLabel = std::make_shared<Label>();
  stateLabel->identifier = "hud.state";
  stateLabel->text = state;
  stateLabel->hidden = true;
  // Hidden with an empty frame; showHUD only keeps its text current.
  stateLabel->placement = Rect{};

  auto title = std::make_shared<Label>();
  title->identifier = "hud.title";
  title->placement = layout.labelFrame;
  title->font = hudTitleFont();
  title->color = PWTheme::toastText;
  title->lineBreak = Label::LineBreak::truncateTail;
  title->maximumLines = 1;

  auto subtitle = std::make_shared<Label>();
  subtitle->identifier = "hud.subtitle";
  subtitle->placement = Rect{};
  subtitle->font = Font{12, Font::Weight::regular};
  subtitle->color = PWTheme::toastAction;
  subtitle->lineBreak = Label::LineBreak::truncateTail;
  subtitle->hidden = true;

  auto button = std::make_shared<Button>();
  button->identifier = "hud.action";
  button->title = "Copy";
  button->font = Font{12, Font::Weight::semibold};
  button->titleColor = PWTheme::toastAction;
  button->placement = layout.buttonFrame;
  // The button holds the delegate weakly; a click after the delegate is gone does nothing.
  std::weak_ptr<AppDelegate> weak = d.weak_from_this();
  button->action = [weak] {
    if (const auto self = weak.lock()) self->copyHUDTranscript();
  };

  content->arranged = {background, overlay->view(), refracted->view(), signal->view(), stateLabel, title, subtitle,
                       button};
  window->setContent(content);

  shell.hudWindow = window;
  shell.hudContentView = content;
  shell.hudBackgroundView = background;
  shell.hudGlassOverlayView = overlay;
  shell.hudRefractedGlassView = refracted;
  shell.hudSignalView = signal;
  shell.hudStateLabel = stateLabel;
  shell.hudTitleLabel = title;
  shell.hudSubtitleLabel = subtitle;
  shell.hudActionButton = button;
  // No native glass view is made, so each later use of it sits behind a null check and is skipped.
  shell.hudNativeGlassView.reset();
}

}  // namespace

void AppDelegate::showHUD(const std::string& title, const std::string& subtitle, const std::string& state,
                          const Color& accent, std::optional<double> level, std::optional<double> autoHide,
                          std::optional<std::string> copyText, std::optional<std::string> undoText,
                          std::optional<int32_t> undoTargetPID, const std::string& undoTargetBundleID) {
  // Only REC and WORK are orb states. Any other state, such as WAIT, COPY or UNDO, shows the glass
  // panel with a title.
  const bool orbState = state == "REC" || state == "WORK";
  // Read on every call in an orb state, so the switch takes effect at once.
  const bool orbMode = orbState && OrbStatePolicy::isEnabled(services_.environment->variables());
  // The layout decides size, frames, display text and whether there is an action; every step below
  // reads from it.
  const HUDLayout layout = computeHUDLayout(title, subtitle, state, copyText, undoText, orbMode,
                                            services_.drawing->textMeasurer());
  const double W = layout.size.width, H = layout.size.height;

  // 2. The panel is built once and only resized afterwards.
  if (!shell.hudWindow) {
    buildHUDPanel(*this, layout, state, accent, level);
  } else if (shell.hudWindow->frame().size != layout.size) {
    // The old origin is kept only until positionHUD recentres the panel in step 15.
    const Rect old = shell.hudWindow->frame();
    shell.hudWindow->setFrame(Rect{old.origin, layout.size});
    const Rect bounds = fullBounds(layout.size);
    shell.hudBackgroundView->placement = bounds;
    shell.hudBackgroundView->cornerRadius = H / 2;
    if (shell.hudNativeGlassView) shell.hudNativeGlassView->placement = bounds;
    shell.hudGlassOverlayView->setFrame(bounds);
    shell.hudRefractedGlassView->setFrame(bounds);
    // Dropping the key makes refreshHUDBackdropIfNeeded capture a new backdrop for the new size.
    shell.hudBackdropCaptureKey.reset();
  }

  // 3. The button's texts and target (a call without texts clears them).
  shell.hudCopyText = copyText;
  shell.hudUndoText = undoText;
  shell.hudUndoTargetPID = undoTargetPID;
  shell.hudUndoTargetBundleID = undoTargetBundleID;

  // 4.
  configureHUDActionButton(layout.undoPill, undoText ? "Undo" : "Copy");

  // 5. The panel takes clicks only while a button is armed.
  shell.hudWindow->setIgnoresMouseEvents(!layout.hasAction);

  // 6, 7.
  configureHUDGlassFallback(orbState, H, accent);
  auto& refracted = *shell.hudRefractedGlassView;
  refracted.accent = accent;
  // Compact whenever the panel is an orb or an undo pill.
  refracted.isCompact = orbState || layout.undoPill;
  refracted.setNeedsDisplay();

  // 8. The signal.
  auto& signal = *shell.hudSignalView;
  signal.setHidden(!orbState);
  signal.setFrame(layout.signalFrame);
  signal.state = state;
  signal.accent = accent;
  if (level) signal.level = *level;
  signal.colorShift = shell.hudColorShift;
  signal.variant = shell.hudMotionVariant;
  signal.recipeSeed = shell.hudRecipeSeed;
  // Variant 8, set for second-pass and Hindi polish work, always draws as dual language.
  signal.orbDualLanguage = shell.hudDualLanguageRoute || shell.hudMotionVariant == 8;
  // Each REC call nudges the phase by 0.18. The recording timer calls every 0.08 s, which keeps
  // the REC signal moving without the motion timer.
  if (state == "REC") signal.phase += 0.18;
  signal.setNeedsDisplay();

  // 9. State label.
  shell.hudStateLabel->hidden = true;
  shell.hudStateLabel->text = state;

  // 10. Title label: kept (for the auto-hide comparison) even where hidden.
  auto& titleLabel = *shell.hudTitleLabel;
  // Hidden for orbs and undo pills, but its text is still set below.
  titleLabel.hidden = orbState || layout.undoPill;
  if (layout.kind == HUDLayoutKind::actionToast) {
    titleLabel.lineBreak = Label::LineBreak::wrap;
    titleLabel.maximumLines = 0;
    // Action toasts wrap with no line limit within a width of 166; other kinds stay on one
    // truncated line.
    titleLabel.preferredMaxWidth = 166;
  } else {
    titleLabel.lineBreak = Label::LineBreak::truncateTail;
    titleLabel.maximumLines = 1;
    titleLabel.preferredMaxWidth = 0;
  }
  titleLabel.placement = layout.labelFrame;
  titleLabel.font = hudTitleFont();
  titleLabel.color = PWTheme::toastText;
  // The auto-hide in step 16 compares against this text.
  titleLabel.text = layout.displayText;

  // 11. Subtitle label.
  shell.hudSubtitleLabel->hidden = true;
  shell.hudSubtitleLabel->placement = Rect{};
  shell.hudSubtitleLabel->text = subtitle;

  // 12. Button.
  auto& button = *shell.hudActionButton;
  // Shown only outside orb states and only when the layout has an action; placement and colours
  // are set either way.
  button.hidden = orbState || !layout.hasAction;
  button.placement = layout.buttonFrame;
  button.titleColor = layout.undoPill ? PWTheme::textOnInk : PWTheme::toastAction;
  // For an undo pill the arrow path leaves the title colour set above untouched. A text button
  // gets toastAction again.
  if (layout.hasAction) configureHUDActionButton(layout.undoPill, undoText ? "Undo" : "Copy");

  // 13.
  configureUndoActionButtonAppearance(accent, layout.undoPill);

  // 14. Motion.
  if (state == "WORK" || layout.undoPill) {
    startHUDMotionTimer();
  } else {
    invalidate(shell.hudMotionTimer);
  }

  // 15.
  positionHUD();
  refreshHUDBackdropIfNeeded(state, W, H, orbState, accent);
  shell.hudWindow->contentChanged();
  shell.hudWindow->orderFront();

  // 16. A later HUD with another text cancels this auto-hide.
  if (autoHide) {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    const std::string displayText = layout.displayText;
    // The check runs when the delay ends. The panel hides only if the title still shows this
    // call's display text, so a later HUD with the same text does not cancel it.
    services_.mainLoop->postAfter(Seconds(*autoHide), [weak, displayText] {
      const auto self = weak.lock();
      if (!self || !self->shell.hudWindow || self->shell.hudTitleLabel->text != displayText) return;
      self->shell.hudWindow->orderOut();
      self->shell.hudBackdropCaptureKey.reset();
      self->shell.hudRefractedGlassView->resetBackdrop();
    });
  }
}

// Both paths clear the symbol. The undo pill shows a 15-point arrow character; any other button
// shows its title at 12 points.
void AppDelegate::configureHUDActionButton(bool undoOnly, const std::string& title) {
  auto& button = *shell.hudActionButton;
  if (!undoOnly) {
    button.symbolName.clear();
    setHUDActionButtonTitle(title);
    return;
  }
  // No system symbol set here: the arrow character stands in for the image.
  button.symbolName.clear();
  button.title = "\u21B6";
  button.font = Font{15, Font::Weight::semibold};
}

void AppDelegate::setHUDActionButtonTitle(const std::string& title) {
  auto& button = *shell.hudActionButton;
  button.title = title;
  button.font = Font{12, Font::Weight::semibold};
  // Each text title also resets the colour to toastAction, so a Copied title drops any undo
  // colouring.
  button.titleColor = PWTheme::toastAction;
}

void AppDelegate::configureUndoActionButtonAppearance(const Color& accent, bool undoOnly) {
  auto& button = *shell.hudActionButton;
  // Pulsing is switched off first, so only an undo pill ever pulses.
  button.pulsing = false;
  if (undoOnly) {
    const Rect frame = button.placement.value_or(Rect{});
    // Half the shorter side: a 28×28 button gets radius 14 and reads as a circle. A button with no
    // placement gets 0.
    button.cornerRadius = std::min(frame.size.width, frame.size.height) / 2;
    button.backgroundColor = PWTheme::ink.withAlpha(0.56);
    button.borderWidth = 1.25;
    button.borderColor = accent.withAlpha(0.92);
    button.shadow = platform::app::Shadow{{0, 0}, 7, accent.withAlpha(0.58)};
    // The shadow and the border breathe between 0.18/0.42 and 0.58/0.92.
    button.pulsing = true;
  } else {
    // Any other button loses fill, border, shadow and rounding entirely.
    button.backgroundColor = platform::app::Color{0, 0, 0, 0};
    button.borderWidth = 0;
    button.borderColor = platform::app::Color{0, 0, 0, 0};
    button.shadow.reset();
    button.cornerRadius = 0;
  }
}

// Hides every background layer and drops the cached backdrop and its key, leaving a fully
// transparent panel. Each view is checked first, since some may not exist.
void AppDelegate::clearHUDVisualBackground() {
  if (shell.hudRefractedGlassView) {
    shell.hudRefractedGlassView->setHidden(true);
    shell.hudRefractedGlassView->resetBackdrop();
  }
  if (shell.hudNativeGlassView) shell.hudNativeGlassView->hidden = true;
  if (shell.hudBackgroundView) shell.hudBackgroundView->hidden = true;
  if (shell.hudGlassOverlayView) shell.hudGlassOverlayView->setHidden(true);
  shell.hudBackdropCaptureKey.reset();
}

// The orb path clears everything. Otherwise the tinted box and the overlay are the default, and
// the refracted and native glass are hidden. refreshHUDBackdropIfNeeded comes back here when
// refraction is off or no backdrop was captured.
void AppDelegate::configureHUDGlassFallback(bool visualOnly, double height, const Color& accent) {
  if (visualOnly) {
    clearHUDVisualBackground();
    return;
  }
  if (shell.hudRefractedGlassView) shell.hudRefractedGlassView->setHidden(true);
  if (shell.hudNativeGlassView) shell.hudNativeGlassView->hidden = true;
  if (shell.hudBackgroundView) {
    auto& background = *shell.hudBackgroundView;
    background.hidden = false;
    background.cornerRadius = height / 2;
    background.backgroundColor = glassBackground();
    background.borderWidth = 0;
    background.borderColor.reset();
  }
  if (shell.hudGlassOverlayView) {
    shell.hudGlassOverlayView->setHidden(false);
    shell.hudGlassOverlayView->setAccent(accent);
    shell.hudGlassOverlayView->setIsCompact(false);
  }
}

void AppDelegate::refreshHUDBackdropIfNeeded(const std::string& state, double width, double height, bool visualOnly,
                                             const Color& accent) {
  // The orb states show their signal on a fully transparent panel.
  if (visualOnly) {
    clearHUDVisualBackground();
    return;
  }
  // Without a panel or a refracted view there is nothing to capture or swap.
  if (!shell.hudWindow || !shell.hudRefractedGlassView) return;
  if (!globals_.hudScreenRefractionEnabled) {
    configureHUDGlassFallback(false, height, accent);
    return;
  }
  const Rect frame = shell.hudWindow->frame();
  // Rounds to whole numbers, so sub-point jitter does not count as a move. For example, state
  // WORK, size 300.4×64 at origin 570,26 gives WORK|300x64|570|26|toast.
  const auto whole = [](double v) { return std::to_string(static_cast<long long>(std::lround(v))); };
  const std::string key = state + "|" + whole(width) + "x" + whole(height) + "|" + whole(frame.minX()) + "|" +
                          whole(frame.minY()) + "|toast";
  auto& refracted = *shell.hudRefractedGlassView;
  // Captured again only when the tag, size or position changed.
  if (shell.hudBackdropCaptureKey != key) {
    shell.hudBackdropCaptureKey = key;
    refracted.refreshBackdrop(*shell.hudWindow, accent, false);
  }
  // With a backdrop the refracted glass replaces the box and the overlay. Without one the plain
  // fallback is restored, even when the key was unchanged.
  if (refracted.hasBackdrop) {
    refracted.setHidden(false);
    if (shell.hudNativeGlassView) shell.hudNativeGlassView->hidden = true;
    shell.hudBackgroundView->hidden = true;
    shell.hudGlassOverlayView->setHidden(true);
  } else {
    configureHUDGlassFallback(false, height, accent);
  }
}

// Centres horizontally and keeps the bottom edge 26 above the visible frame: a 300-wide panel on a
// 1440-wide frame at x 0 lands at x 570. The size comes from the window, so this must run after
// any resize.
void AppDelegate::positionHUD() {
  if (!shell.hudWindow) return;
  const Rect visible = hudVisibleFrame(*services_.workspace);
  const Size size = shell.hudWindow->frame().size;
  shell.hudWindow->setFrame(Rect{{visible.minX() + visible.size.width / 2 - size.width / 2,
                                  visible.minY() + kHUDBottomMargin},
                                 size});
}

void AppDelegate::positionHUDCaption() {
  if (!shell.hudCaptionWindow) return;
  const Rect visible = hudVisibleFrame(*services_.workspace);
  const Size size = shell.hudCaptionWindow->frame().size;
  // Without a HUD window a height of 64 is assumed. With a 64-high HUD the caption's bottom sits
  // 26 + 64 + 8 = 98 above the visible frame's bottom.
  const double hudHeight = shell.hudWindow ? shell.hudWindow->frame().size.height : 64;
  shell.hudCaptionWindow->setFrame(Rect{{visible.minX() + visible.size.width / 2 - size.width / 2,
                                         visible.minY() + kHUDBottomMargin + hudHeight + kCaptionGap},
                                        size});
}

void AppDelegate::startHUDMotionTimer() {
  // A timer that is still valid is kept, so repeated showHUD calls never stack timers.
  if (shell.hudMotionTimer && shell.hudMotionTimer->isValid()) return;
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // The interval is read now; a later change applies from the next start.
  shell.hudMotionTimer =
      services_.mainLoop->scheduleRepeating(Seconds(shell.hudMotionFrameInterval), [weak](Timer&) {
        const auto self = weak.lock();
        if (!self || !self->shell.hudSignalView) return;
        // Each tick adds hudMotionSpeed to the phase. The speed comes from
        // configureSystemHUDSignals, backgroundPolishAccent or the preview.
        self->shell.hudSignalView->phase += self->shell.hudMotionSpeed;
        self->shell.hudSignalView->setNeedsDisplay();
      });
}

// Stops the motion timer but not the recording timer. The HUD window and its views are kept for
// reuse and only ordered out.
void AppDelegate::hideHUD() {
  invalidate(shell.hudMotionTimer);
  if (shell.hudCaptionLabel) shell.hudCaptionLabel->text.clear();
  if (shell.hudCaptionWindow) shell.hudCaptionWindow->orderOut();
  if (shell.hudActionButton) configureUndoActionButtonAppearance(PWTheme::cyan, false);
  if (shell.hudWindow) shell.hudWindow->orderOut();
  // Clearing the copy text also lifts the guard in showBackgroundPolishHUD.
  shell.hudCopyText.reset();
  shell.hudUndoText.reset();
  shell.hudUndoTargetPID.reset();
  shell.hudUndoTargetBundleID.clear();
  shell.hudBackdropCaptureKey.reset();
  if (shell.hudRefractedGlassView) shell.hudRefractedGlassView->resetBackdrop();
}

void AppDelegate::renderHUDCaption(const std::string& text) {
  // An empty string also counts as blank, because all_of over no characters is true.
  const bool blank = std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
  if (blank) {
    if (shell.hudCaptionLabel) shell.hudCaptionLabel->text.clear();
    if (shell.hudCaptionWindow) shell.hudCaptionWindow->orderOut();
    return;
  }
  // Built on the first non-blank text and reused afterwards; unlike the HUD, it is never resized.
  if (!shell.hudCaptionWindow) {
    WindowOptions options;
    options.style = WindowOptions::Style::panel;
    options.size = Size{420, 26};
    options.level = platform::app::WindowLevel::floating;
    options.ignoresMouseEvents = true;
    auto window = services_.windows->makeWindow(options);
    auto content = std::make_shared<StackView>();
    content->identifier = "caption.content";
    auto glass = std::make_shared<Box>();
    glass->identifier = "caption.background";
    glass->placement = Rect{{0, 0}, {420, 26}};
    glass->cornerRadius = 13;
    glass->backgroundColor = glassBackground();
    auto label = std::make_shared<Label>();
    label->identifier = "caption.label";
    label->placement = Rect{{12, 6}, {396, 14}};
    label->font = Font{12, Font::Weight::regular};
    label->color = PWTheme::toastText;
    label->alignment = platform::app::TextAlignment::center;
    // Truncating the head keeps the end of a long caption visible.
    label->lineBreak = Label::LineBreak::truncateHead;
    label->maximumLines = 1;
    content->arranged = {glass, label};
    window->setContent(content);
    shell.hudCaptionWindow = window;
    shell.hudCaptionLabel = label;
  }
  shell.hudCaptionLabel->text = text;
  // Positioned on every call, since the HUD height it stacks on may have changed.
  positionHUDCaption();
  shell.hudCaptionWindow->contentChanged();
  shell.hudCaptionWindow->orderFront();
}

void AppDelegate::startRecordingHUDTimer(const std::string& runID) {
  // Stops any earlier recording timer and the live partial timer first, so only one timer drives
  // the REC HUD.
  invalidate(shell.hudTimer);
  stopLivePartialTimer();
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // Every 0.08 s. The captured runID makes a timer left over from another run return without
  // drawing.
  shell.hudTimer = services_.mainLoop->scheduleRepeating(Seconds(0.08), [weak, runID](Timer&) {
    const auto self = weak.lock();
    if (!self) return;
    auto& pipeline = self->pipeline;
    if (!pipeline.activeRun || pipeline.activeRun->runID != runID) return;
    double level = 0;
    if (pipeline.recorder) {
      pipeline.recorder->updateMeters();
      const double power = pipeline.recorder->averagePower(0);
      // Maps power linearly from −55..−10 onto 0..1: −55 or below gives 0, −32.5 gives 0.5, −10 or
      // above gives 1.
      level = std::clamp((power + 55) / 45, 0.0, 1.0);
    } else if (pipeline.streamingRecorder) {
      level = pipeline.streamingRecorder->latestNormalizedLevel();
    } else {
      // With neither recorder there is no sample, and the HUD is left as it is.
      return;
    }
    self->updateCaptureSignal(level);
    // Passes the level so step 8 of showHUD updates it. Empty texts in REC keep the orb without a
    // title.
    self->showHUD("", "", "REC", self->shell.recordingHUDAccent, level);
  });
}

// Sets colour shift, motion speed and frame interval, and returns an accent, from thermal state,
// system load and, optionally, weak capture. The first matching check wins.
platform::app::Color AppDelegate::configureSystemHUDSignals(bool includeWeakCapture) {
  using platform::app::ThermalState;
  const ThermalState thermal = history.latestThermalState;
  const double load = history.latestSystemLoadRatio;
  const double pressureInterval = globals_.hudPressureMotionFrameInterval;
  const double defaultInterval = globals_.hudDefaultMotionFrameInterval;
  auto& r = *random;
  const auto set = [&](double shift, double jitter, double speedLow, double speedHigh, double interval,
                       const Color& accent) {
    shell.hudColorShift = drawColorShift(r, shift, jitter);
    shell.hudMotionSpeed = r.uniform(speedLow, speedHigh);
    shell.hudMotionFrameInterval = interval;
    return accent;
  };
  // Weak capture needs more than two samples and either a peak below 0.22 or a mean below 0.09.
  const bool weakCapture = includeWeakCapture && pipeline.captureLevelSamples > 2 &&
                           (pipeline.capturePeakLevel < 0.22 || pipeline.captureMeanLevel < 0.09);
  if (thermal == ThermalState::serious || thermal == ThermalState::critical) {
    return set(0.98, 0.025, 0.14, 0.22, pressureInterval, PWTheme::coral);
  }
  if (thermal == ThermalState::fair) return set(0.12, 0.035, 0.16, 0.26, pressureInterval, PWTheme::amber);
  // Load at or above 1.15 is treated like serious heat. Thermal checks come first, so fair heat
  // with high load still gets amber.
  if (load >= 1.15) return set(0.98, 0.025, 0.14, 0.22, pressureInterval, PWTheme::coral);
  if (weakCapture) return set(0.12, 0.04, 0.18, 0.28, defaultInterval, PWTheme::amber);
  if (load < 0.75) return set(0.52, 0.035, 0.22, 0.42, defaultInterval, PWTheme::cyan);
  // Example: nominal heat, load 0.9 and good capture miss every check above and end here with
  // amber and the default interval.
  return set(0.12, 0.035, 0.16, 0.28, defaultInterval, PWTheme::amber);
}

platform::app::Color AppDelegate::backgroundPolishAccent(BackgroundPolishAction action) {
  // Samples health first so the checks below see fresh values. configureSystemHUDSignals has
  // already written shift, speed and interval by the time it returns.
  sampleSystemHealth();
  const Color systemAccent = configureSystemHUDSignals(true);
  const bool weakCapture = pipeline.captureLevelSamples > 2 &&
                           (pipeline.capturePeakLevel < 0.22 || pipeline.captureMeanLevel < 0.09);
  // Any non-nominal heat, load of 0.75 or more, or weak capture keeps the system signals. In every
  // other case the system accent is cyan, which the default branch returns.
  if (isPressure(history.latestThermalState) || history.latestSystemLoadRatio >= 0.75 || weakCapture) {
    return systemAccent;
  }
  auto& r = *random;
  switch (action) {
    case BackgroundPolishAction::processSecondPass:
    case BackgroundPolishAction::hindiPolish:
      shell.hudColorShift = drawColorShift(r, 0.74, 0.035);
      shell.hudMotionSpeed = r.uniform(0.20, 0.36);
      shell.hudMotionFrameInterval = globals_.hudDefaultMotionFrameInterval;
      return PWTheme::violet;
    case BackgroundPolishAction::structure:
      shell.hudColorShift = drawColorShift(r, 0.48, 0.04);
      shell.hudMotionSpeed = r.uniform(0.24, 0.42);
      shell.hudMotionFrameInterval = globals_.hudDefaultMotionFrameInterval;
      return PWTheme::cyan;
    default:
      return systemAccent;
  }
}

void AppDelegate::showBackgroundPolishHUD(BackgroundPolishAction action, const ActiveRun& run) {
  // A copy offer on screen is never covered.
  if (shell.hudCopyText) return;
  const Color accent = backgroundPolishAccent(action);
  const bool secondPass =
      action == BackgroundPolishAction::processSecondPass || action == BackgroundPolishAction::hindiPolish;
  // Variant 8 marks second-pass and Hindi polish, which showHUD turns into dual-language drawing.
  shell.hudMotionVariant = secondPass ? 8 : 0;
  // Each polish run gets a new seed drawn from 0.05–0.95.
  shell.hudRecipeSeed = random->uniform(0.05, 0.95);
  // processSecondPass and structure run without a HUD but are still logged. Their accent call
  // above still updates the shared signal fields.
  const bool visible =
      action != BackgroundPolishAction::processSecondPass && action != BackgroundPolishAction::structure;
  appendNativeEvent("background_polish_started", EventFields{
                                                     {"run_id", run.runID},
                                                     {"action", std::string(rawValue(action))},
                                                     {"visible", visible},
                                                 });
  if (visible) showHUD("", "", "WORK", accent);
}

void AppDelegate::slowProcessingFeedbackFired(const std::string& runID, platform::SteadyClock::time_point armedAt) {
  if (shell.slowProcessingRunID != runID || !pipeline.isTranscribing) return;
  // Fires only if the run is unchanged, still transcribing and armed at least 5 s ago; otherwise
  // it returns without touching the HUD.
  if (services_.clock().monotonicNow() - armedAt < std::chrono::seconds(5)) return;
  sampleSystemHealth();
  const Color accent = configureSystemHUDSignals(true);
  applyMenuBarSymbol(shell.statusItem, MenuBarState::processing);
  // WAIT is not an orb state, so this shows the glass panel with a title and no motion timer.
  showHUD("Still working", "Computer busy; keeping audio.", "WAIT", accent);
}

void AppDelegate::stopSlowProcessingFeedback() {
  invalidate(shell.slowProcessingFeedbackTimer);
  // Clearing the run id also makes a firing already queued return at its first check.
  shell.slowProcessingRunID.reset();
}

void AppDelegate::copyHUDTranscript() {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // Called synchronously on both paths. The delayed hide holds the delegate weakly and, unlike
  // auto-hide, does not check what the HUD shows by then.
  const auto hideLater = [this, weak] {
    services_.mainLoop->postAfter(Seconds(kCopiedHideDelay), [weak] {
      const auto self = weak.lock();
      if (!self || !self->shell.hudWindow) return;
      self->shell.hudWindow->orderOut();
      self->shell.hudBackdropCaptureKey.reset();
      self->shell.hudRefractedGlassView->resetBackdrop();
    });
  };
  auto& pasteboard = *services_.pasteboard;
  // An undo text takes precedence over a copy text. With neither, or only empty ones, a click does
  // nothing.
  if (shell.hudUndoText && !shell.hudUndoText->empty()) {
    const std::string text = *shell.hudUndoText;
    const auto pid = shell.hudUndoTargetPID;
    const std::string bundleID = shell.hudUndoTargetBundleID;
    bool success = false;
    // The original text is pasted only after the undo keystroke is sent. Success needs a paste
    // with no recommended copy fallback.
    if (sendCommandZ(pid, bundleID)) {
      const PasteAttemptResult result = pasteWithResult(text, pid, bundleID, "");
      success = result.pasted && !result.copyFallbackRecommended;
    }
    appendNativeEvent("optimistic_structure_undo", EventFields{
                                                       {"success", success},
                                                       {"target_pid", int64_t{pid.value_or(0)}},
                                                       {"target_bundle_id", bundleID},
                                                   });
    if (success) {
      pipeline.latestTranscript = text;
      playPasteDoneSound();
    } else {
      // Left for the user to paste by hand.
      pasteboard.clearContents();
      pasteboard.setString(text);
      pipeline.latestTranscript = text;
    }
    hideLater();
    return;
  }
  if (shell.hudCopyText && !shell.hudCopyText->empty()) {
    const std::string text = *shell.hudCopyText;
    pasteboard.clearContents();
    pasteboard.setString(text);
    pipeline.latestTranscript = text;
    shell.hudActionButton->symbolName.clear();
    // The button reads Copied until the delayed hide.
    setHUDActionButtonTitle("Copied");
    if (shell.hudWindow) shell.hudWindow->contentChanged();
    playPasteDoneSound();
    hideLater();
  }
}

}  // namespace parlowen
