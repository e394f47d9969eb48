/*
 * Runs the onboarding window: one card per permission the chosen push-to-talk key needs, a hotkey
 * picker and a start button. PermissionCard owns one card's views and its state: idle, waiting,
 * needsManual or granted. The controller decides when each state is shown. refresh reads
 * `isGranted` for every required permission, updates the cards and reveals the start button once
 * all are granted. A 0.6-second timer repeats refresh while anything is missing. Every callback
 * holds only weak references, so dropping the controller silences them. It must be created through
 * make, because start needs weak_from_this and so an owning shared_ptr.
 */
#include "ParlowenHotkey/OnboardingWindowController.hpp"

namespace parlowen {

namespace pa = platform::app;
using Permission = OnboardingPolicy::Permission;
using Hotkey = OnboardingPolicy::Hotkey;

namespace {

const pa::Color kGrantedTeal = pa::Color::rgb(0.09, 0.42, 0.475, 1);
const pa::Color kCardShadow = pa::Color::rgb(0.078, 0.11, 0.157, 1);
const pa::Color kWhite = pa::Color::rgb(1, 1, 1, 1);
// The nearest weight the platform's fonts offer to a heavy one.
const pa::Font kPillFont{13, pa::Font::Weight::bold, false};

std::shared_ptr<pa::Label> makeLabel(const std::string& text, pa::Font font, const pa::Color& color) {
  auto label = std::make_shared<pa::Label>();
  label->text = text;
  label->font = font;
  label->color = color;
  return label;
}

/// A label that wraps by word at the column's width.
std::shared_ptr<pa::Label> makeWrapping(const std::string& text, pa::Font font, const pa::Color& color, int lines) {
  auto label = makeLabel(text, font, color);
  label->lineBreak = pa::Label::LineBreak::wrap;
  // 436 is the 500-point window width less its left and right insets of 32 each.
  label->preferredMaxWidth = 436;
  label->maximumLines = lines;
  return label;
}

std::shared_ptr<pa::StackView> makeStack(pa::StackView::Axis axis, pa::StackView::Alignment alignment, double spacing,
                                         std::vector<std::shared_ptr<pa::View>> views) {
  auto stack = std::make_shared<pa::StackView>();
  stack->axis = axis;
  stack->alignment = alignment;
  stack->spacing = spacing;
  stack->arranged = std::move(views);
  return stack;
}

std::string allSetSubtitle(Hotkey hotkey) {
  return "All set. Hold " + std::string(OnboardingPolicy::label(hotkey)) + " and say something.";
}

const char* cardTitle(Permission permission) {
  // Each enumerator returns from the switch; the final "" only covers a value outside the enum.
  switch (permission) {
    case Permission::microphone: return "Microphone";
    case Permission::accessibility: return "Accessibility";
    case Permission::inputMonitoring: return "Input monitoring";
  }
  return "";
}

const char* cardDetail(Permission permission) {
  switch (permission) {
    case Permission::microphone: return "So we can hear you.";
    case Permission::accessibility: return "So we can paste what you said.";
    case Permission::inputMonitoring: return "So we know when you hold Fn.";
  }
  return "";
}

}  // namespace

// ---- Palette ------------------------------------------------------------------

#define PARLOWEN_ONBOARDING_COLOUR(name, r, g, b, a)                          \
  const pa::Color& OnboardingWindowController::Palette::name() {              \
    static const pa::Color colour = pa::Color::rgb(r, g, b, a);               \
    return colour;                                                            \
  }
// Each colour is built once, on its first call, and returned by reference for the program's
// lifetime.
PARLOWEN_ONBOARDING_COLOUR(paper, 0.957, 0.961, 0.937, 1)
PARLOWEN_ONBOARDING_COLOUR(ink, 0.063, 0.071, 0.086, 1)
PARLOWEN_ONBOARDING_COLOUR(muted, 0.373, 0.408, 0.459, 1)
PARLOWEN_ONBOARDING_COLOUR(line, 0.063, 0.071, 0.086, 0.13)
PARLOWEN_ONBOARDING_COLOUR(lime, 0.659, 0.929, 0.298, 1)
PARLOWEN_ONBOARDING_COLOUR(limeInk, 0.027, 0.063, 0.071, 1)
PARLOWEN_ONBOARDING_COLOUR(darkPill, 0.063, 0.078, 0.106, 1)
#undef PARLOWEN_ONBOARDING_COLOUR

// ---- Pills --------------------------------------------------------------------

std::shared_ptr<pa::Button> OnboardingWindowController::makePill(const std::string& title, PillStyle style,
                                                                 std::function<void()> action) {
  auto button = std::make_shared<pa::Button>();
  // The padding spaces widen the pill. retitle adds the same padding so changed titles keep that
  // width.
  button->title = "  " + title + "  ";
  button->action = std::move(action);
  button->cornerRadius = 15;
  button->minimumSize = pa::Size{140, 30};
  // restyle sets the font, colours, border and shadow, so a button can be switched between styles
  // any number of times.
  restyle(*button, style);
  return button;
}

void OnboardingWindowController::restyle(pa::Button& button, PillStyle style) {
  button.font = kPillFont;
  switch (style) {
    case PillStyle::dark:
      button.backgroundColor = Palette::darkPill();
      button.borderColor.reset();
      button.borderWidth = 0;
      button.shadow.reset();
      button.titleColor = kWhite;
      break;
    case PillStyle::accent:
      button.backgroundColor = Palette::lime();
      button.borderColor.reset();
      button.borderWidth = 0;
      // The negative y offset throws the shadow below the pill, since the origin is at the bottom
      // left.
      button.shadow = pa::Shadow{pa::Size{0, -6}, 14, pa::Color::rgb(0.475, 0.737, 0.165, 0.22)};
      button.titleColor = Palette::limeInk();
      break;
    case PillStyle::outline:
      button.backgroundColor = pa::Color::rgb(1, 1, 1, 0.7);
      button.borderColor = Palette::line();
      button.borderWidth = 1;
      button.shadow.reset();
      button.titleColor = Palette::ink();
      break;
  }
}

// ---- Cards --------------------------------------------------------------------

PermissionCard::PermissionCard(Permission permission, std::function<void()> onGrant,
                               std::function<void()> onOpenSettings)
    : permission_(permission), onGrant_(std::move(onGrant)), onOpenSettings_(std::move(onOpenSettings)) {
  view_ = std::make_shared<pa::Box>();
  // The identifier is "card." followed by the permission's raw value, one distinct identifier per
  // card.
  view_->identifier = "card." + std::string(OnboardingPolicy::rawValue(permission));
  view_->backgroundColor = kWhite;
  view_->cornerRadius = 14;
  view_->borderColor = OnboardingWindowController::Palette::line();
  view_->borderWidth = 1;
  view_->shadow = pa::Shadow{pa::Size{0, -6}, 18, kCardShadow.withAlpha(0.13)};
  view_->insets = pa::EdgeInsets{14, 16, 14, 16};
  // build must run before setState, which writes to the button and status label that build
  // creates.
  build();
  setState(State::idle);
}

void PermissionCard::build() {
  using Axis = pa::StackView::Axis;
  using Alignment = pa::StackView::Alignment;
  auto title = makeLabel(cardTitle(permission_), pa::Font{14, pa::Font::Weight::semibold, false},
                         OnboardingWindowController::Palette::ink());
  auto detail = makeLabel(cardDetail(permission_), pa::Font{12, pa::Font::Weight::regular, false},
                          OnboardingWindowController::Palette::muted());
  auto texts = makeStack(Axis::vertical, Alignment::leading, 2, {title, detail});
  statusLabel_ = makeLabel("", pa::Font{12, pa::Font::Weight::semibold, false}, kGrantedTeal);
  statusLabel_->hidden = true;
  // The card lives as long as its view; the button reaches it without owning it.
  button_ = OnboardingWindowController::makePill("Grant permission", OnboardingWindowController::PillStyle::dark,
                                                 nullptr);
  auto trailing = makeStack(Axis::horizontal, Alignment::center, 8, {statusLabel_, button_});
  auto spacer = std::make_shared<pa::StackView>();
  view_->content = makeStack(Axis::horizontal, Alignment::center, 8, {texts, spacer, trailing});
}

void PermissionCard::tapped() {
  // In needsManual the button opens System Settings. In idle it requests the permission; in
  // waiting and granted the button is hidden.
  if (state_ == State::needsManual) {
    if (onOpenSettings_) onOpenSettings_();
  } else if (onGrant_) {
    onGrant_();
  }
}

void PermissionCard::retitle(const std::string& text) {
  // Keeps the white title and pill font that the dark style set, whatever the new text.
  button_->title = "  " + text + "  ";
  button_->titleColor = kWhite;
  button_->font = kPillFont;
}

void PermissionCard::setState(State state) {
  state_ = state;
  switch (state) {
    case State::idle:
    case State::needsManual:
      // Idle and needsManual differ only in the button title.
      button_->hidden = false;
      button_->enabled = true;
      retitle(state == State::idle ? "Grant permission" : "Open System Settings");
      statusLabel_->hidden = true;
      break;
    case State::waiting:
      button_->hidden = true;
      statusLabel_->hidden = false;
      statusLabel_->text = "Waiting\u2026";
      statusLabel_->color = OnboardingWindowController::Palette::muted();
      break;
    case State::granted:
      button_->hidden = true;
      statusLabel_->hidden = false;
      statusLabel_->text = "\u2713 Granted";
      statusLabel_->color = kGrantedTeal;
      break;
  }
}

// ---- Controller ---------------------------------------------------------------

OnboardingWindowController::OnboardingWindowController(pa::AppServices services, Hotkey hotkey, IsGranted isGranted,
                                                       Request request, std::function<void(Hotkey)> onHotkeyChange,
                                                       std::function<void()> onFinish)
    : services_(std::move(services)),
      hotkey_(hotkey),
      isGranted_(std::move(isGranted)),
      request_(std::move(request)),
      onHotkeyChange_(std::move(onHotkeyChange)),
      onFinish_(std::move(onFinish)) {}

// The controller is owned by a shared_ptr before start runs; start registers callbacks through
// weak_from_this, which would be empty otherwise.
std::shared_ptr<OnboardingWindowController> OnboardingWindowController::make(
    pa::AppServices services, Hotkey hotkey, IsGranted isGranted, Request request,
    std::function<void(Hotkey)> onHotkeyChange, std::function<void()> onFinish) {
  std::shared_ptr<OnboardingWindowController> controller(new OnboardingWindowController(
      std::move(services), hotkey, std::move(isGranted), std::move(request), std::move(onHotkeyChange),
      std::move(onFinish)));
  controller->start();
  return controller;
}

OnboardingWindowController::~OnboardingWindowController() {
  // The timer and observer are released and the close handler is cleared. Their callbacks already
  // hold only weak references, so each also finds the controller gone.
  if (pollTimer_) pollTimer_->invalidate();
  didBecomeActiveObserver_.reset();
  if (window_) window_->setWillClose(nullptr);
}

// Wraps a member function so that a button or window handler does not keep the controller alive.
// Once the controller is gone, calling the wrapper does nothing.
std::function<void()> OnboardingWindowController::weakAction(void (OnboardingWindowController::*action)()) {
  std::weak_ptr<OnboardingWindowController> weak = weak_from_this();
  return [weak, action] {
    if (const auto self = weak.lock()) ((*self).*action)();
  };
}

void OnboardingWindowController::start() {
  pa::WindowOptions options;
  options.style = pa::WindowOptions::Style::titled;
  options.title = "Parlowen";
  options.size = pa::Size{480, 520};
  options.level = pa::WindowLevel::floating;
  // The window must exist before buildUI, which installs its content, and before refresh, which
  // signals content changes to it.
  window_ = services_.windows->makeWindow(options);
  window_->setTitle("Parlowen");
  window_->center();
  window_->setWillClose(weakAction(&OnboardingWindowController::windowWillClose));
  buildUI();
  refresh();

  // Back from System Settings: float again and show the current state.
  std::weak_ptr<OnboardingWindowController> weak = weak_from_this();
  // Without a process service the own pid is taken as 0.
  const int ownPid = services_.process ? services_.process->processIdentifier() : 0;
  didBecomeActiveObserver_ = services_.workspace->observe(
      pa::WorkspaceNotification::applicationDidActivate,
      [weak, ownPid](const std::optional<pa::RunningApplication>& app) {
        const auto self = weak.lock();
        // An activation with an application of another pid is ignored; one without an application
        // is treated as this one.
        if (!self || (app && app->pid != ownPid)) return;
        // Once the window is hidden or every permission is granted, coming back changes nothing.
        if (!self->window_->isVisible() || self->allGranted()) return;
        self->window_->setLevel(pa::WindowLevel::floating);
        self->window_->makeKeyAndOrderFront();
        self->refresh();
      });
}

void OnboardingWindowController::buildUI() {
  using Axis = pa::StackView::Axis;
  using Alignment = pa::StackView::Alignment;
  auto root = std::make_shared<pa::Box>();
  root->identifier = "onboarding";
  root->backgroundColor = Palette::paper();
  root->insets = pa::EdgeInsets{28, 32, 28, 32};
  root->minimumSize = pa::Size{500, 0};

  auto heading = makeWrapping("A couple of permissions", pa::Font{22, pa::Font::Weight::bold, false}, Palette::ink(), 3);
  subtitleLabel_ = makeWrapping("Parlowen runs entirely on your Mac. It needs these to hear you and to paste.",
                                pa::Font{13, pa::Font::Weight::regular, false}, Palette::muted(), 2);
  stack_ = makeStack(Axis::vertical, Alignment::fill, 10, {});
  auto hotkeyRow = buildHotkeyRow();
  // The start button stays hidden until refresh finds every permission granted.
  startButton_ = makePill("Start dictating", PillStyle::accent, weakAction(&OnboardingWindowController::finishTapped));
  startButton_->hidden = true;
  auto outer = makeStack(Axis::vertical, Alignment::leading, 16, {heading, subtitleLabel_, hotkeyRow, stack_,
                                                                   startButton_});
  outer->minimumSize = pa::Size{436, 0};
  root->content = outer;
  window_->setContent(root);
  // Cards are built after the content is set, because rebuildCards ends by sizing the window to
  // it.
  rebuildCards();
  fitWindowToContent();
}

std::shared_ptr<pa::View> OnboardingWindowController::buildHotkeyRow() {
  using Axis = pa::StackView::Axis;
  using Alignment = pa::StackView::Alignment;
  auto section = makeWrapping("PUSH-TO-TALK KEY", pa::Font{10, pa::Font::Weight::semibold, true}, Palette::muted(), 3);
  section->kerning = 0.6;
  // restyleHotkeyButtons relies on this order: Fn first, Control + Space second.
  hotkeyButtons_ = {makePill("Fn", PillStyle::dark, weakAction(&OnboardingWindowController::pickFn)),
                    makePill("Control + Space", PillStyle::outline, weakAction(&OnboardingWindowController::pickChord))};
  auto pills = makeStack(Axis::horizontal, Alignment::center, 8, {hotkeyButtons_[0], hotkeyButtons_[1]});
  // The pills start in fixed styles; this applies the dark style to whichever matches the current
  // hotkey.
  restyleHotkeyButtons();
  hotkeyNoteLabel_ = makeWrapping(std::string(OnboardingPolicy::note(hotkey_)),
                                  pa::Font{11, pa::Font::Weight::regular, false}, Palette::muted(), 2);
  return makeStack(Axis::vertical, Alignment::leading, 6, {section, pills, hotkeyNoteLabel_});
}

void OnboardingWindowController::restyleHotkeyButtons() {
  // Before buildHotkeyRow has filled the pair there is nothing to restyle.
  if (hotkeyButtons_.size() != 2) return;
  restyle(*hotkeyButtons_[0], hotkey_ == Hotkey::fn ? PillStyle::dark : PillStyle::outline);
  restyle(*hotkeyButtons_[1], hotkey_ == Hotkey::controlSpace ? PillStyle::dark : PillStyle::outline);
}

void OnboardingWindowController::rebuildCards() {
  // Old cards and their views are dropped together, so the stack never shows a card missing from
  // `cards_`.
  stack_->arranged.clear();
  cards_.clear();
  std::weak_ptr<OnboardingWindowController> weak = weak_from_this();
  for (const auto permission : OnboardingPolicy::requiredPermissions(hotkey_)) {
    auto card = std::make_shared<PermissionCard>(
        permission,
        [weak, permission] {
          if (const auto self = weak.lock()) self->grantTapped(permission);
        },
        [weak, permission] {
          if (const auto self = weak.lock()) self->openSettings(permission);
        });
    std::weak_ptr<PermissionCard> weakCard = card;
    // The card itself is reached through a weak pointer; `cards_` and the stack keep it alive.
    card->button()->action = [weakCard] {
      if (const auto c = weakCard.lock()) c->tapped();
    };
    cards_[permission] = card;
    stack_->arranged.push_back(card->view());
  }
  // New cards start idle; refresh moves those already granted to granted before the window is
  // resized.
  refresh();
  fitWindowToContent();
}

void OnboardingWindowController::fitWindowToContent() {
  const auto content = window_->content();
  if (!content) return;
  // Only the height follows the content; the width is always set to 500.
  const auto size = pa::fittingSize(*content, services_.drawing->textMeasurer());
  // A zero or negative fitted height leaves the frame as it was.
  if (size.height <= 0) return;
  auto frame = window_->frame();
  // Keep the top edge where it is (the origin is at the bottom left).
  frame.origin.y += frame.size.height - size.height;
  frame.size = pa::Size{500, size.height};
  window_->setFrame(frame);
}

bool OnboardingWindowController::allGranted() const {
  for (const auto permission : OnboardingPolicy::requiredPermissions(hotkey_)) {
    if (!isGranted_(permission)) return false;
  }
  return true;
}

void OnboardingWindowController::refresh() {
  for (const auto permission : OnboardingPolicy::requiredPermissions(hotkey_)) {
    const auto it = cards_.find(permission);
    if (it == cards_.end()) continue;
    auto& card = *it->second;
    // A card in waiting or needsManual changes only once its permission is granted. A card shown
    // granted whose permission was withdrawn returns to idle.
    if (isGranted_(permission)) {
      card.setState(PermissionCard::State::granted);
    } else if (card.state() == PermissionCard::State::granted) {
      card.setState(PermissionCard::State::idle);
    }
  }
  const bool granted = allGranted();
  if (startButton_) startButton_->hidden = !granted;
  // The subtitle is rewritten only on the all-granted path; it is not restored if a later hotkey
  // change adds a missing permission.
  if (granted) {
    stopPolling();
    if (subtitleLabel_) subtitleLabel_->text = allSetSubtitle(hotkey_);
  }
  window_->contentChanged();
}

void OnboardingWindowController::present() {
  services_.windows->activateApplication();
  window_->makeKeyAndOrderFront();
  refresh();
  // Polling starts only while something is missing; refresh stops it again once everything is
  // granted.
  if (!allGranted()) startPolling();
}

void OnboardingWindowController::startPolling() {
  // At most one timer runs, however many taps start polling.
  if (pollTimer_) return;
  std::weak_ptr<OnboardingWindowController> weak = weak_from_this();
  pollTimer_ = services_.mainLoop->scheduleRepeating(pa::Seconds(0.6), [weak](pa::Timer&) {
    if (const auto self = weak.lock()) self->refresh();
  });
}

void OnboardingWindowController::stopPolling() {
  if (!pollTimer_) return;
  pollTimer_->invalidate();
  pollTimer_.reset();
}

void OnboardingWindowController::grantTapped(Permission permission) {
  if (const auto it = cards_.find(permission); it != cards_.end()) it->second->setState(PermissionCard::State::waiting);
  window_->contentChanged();
  startPolling();
  std::weak_ptr<OnboardingWindowController> weak = weak_from_this();
  const std::weak_ptr<pa::MainLoop> loop = services_.mainLoop;
  // The completion may arrive off the main loop, so its work is posted there. The loop is held
  // weakly, so a completion after the loop is gone does nothing.
  request_(permission, [weak, loop, permission](bool granted) {
    const auto main = loop.lock();
    if (!main) return;
    main->post([weak, permission, granted] {
      const auto self = weak.lock();
      if (!self) return;
      if (granted) {
        self->refresh();
      } else if (const auto it = self->cards_.find(permission); it != self->cards_.end()) {
        // A denial sends the card to needsManual, whose button opens System Settings.
        it->second->setState(PermissionCard::State::needsManual);
        self->window_->contentChanged();
      }
    });
  });
}

void OnboardingWindowController::openSettings(Permission permission) {
  services_.workspace->openURL(std::string(OnboardingPolicy::settingsURLString(permission)));
  // The window is lowered so System Settings can be seen. The activation observer raises it again
  // when the application returns.
  window_->setLevel(pa::WindowLevel::normal);
  window_->orderBack();
  if (const auto it = cards_.find(permission); it != cards_.end()) it->second->setState(PermissionCard::State::waiting);
  window_->contentChanged();
  startPolling();
}

void OnboardingWindowController::setHotkey(Hotkey hotkey) {
  // Picking the current key again triggers neither the callback nor a rebuild.
  if (hotkey == hotkey_) return;
  hotkey_ = hotkey;
  restyleHotkeyButtons();
  // The callback runs before the note and the cards change to the new key's permissions.
  if (onHotkeyChange_) onHotkeyChange_(hotkey);
  hotkeyNoteLabel_->text = std::string(OnboardingPolicy::note(hotkey));
  rebuildCards();
}

void OnboardingWindowController::pickFn() { setHotkey(Hotkey::fn); }
void OnboardingWindowController::pickChord() { setHotkey(Hotkey::controlSpace); }

void OnboardingWindowController::finishTapped() {
  // `onFinish` may drop the application's reference to this controller.
  const auto self = shared_from_this();
  // Polling is stopped before onFinish, and the window is closed after it, while `self` still
  // holds the controller.
  stopPolling();
  if (onFinish_) onFinish_();
  window_->close();
}

// Also covers closing by the title bar; after finishTapped, this second stop does nothing.
void OnboardingWindowController::windowWillClose() { stopPolling(); }

void OnboardingWindowController::previewForceState(Permission permission, const std::string& state) {
  const auto it = cards_.find(permission);
  if (it == cards_.end()) return;
  using State = PermissionCard::State;
  // An unknown state string means idle. The forced state lasts only until refresh next changes
  // that card.
  it->second->setState(state == "waiting" ? State::waiting
                       : state == "granted" ? State::granted
                       : state == "manual"  ? State::needsManual
                                            : State::idle);
  window_->contentChanged();
}

}  // namespace parlowen
