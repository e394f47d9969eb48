/*
 * Tests the GTK window server, panel rendering and view layout on the private X display. Pump owns
 * a shared GLib loop and runs it until a condition holds, or for a fixed time. BackgroundWindow is
 * a blue window under the panel that counts presses. pixelAt, clickAt and near read and drive the
 * real screen through their own X connections. Panels are checked on screen for position, drawing,
 * rounded corners and click-through. Titled windows are checked offscreen for fitting size and PNG
 * output, followed by the alert dialog, the pulse curve, the service bundle and layoutTree.
 */
#include "Platform/App/CairoCanvas.hpp"
#include "Platform/Desktop/AppIndicatorStatusBar.hpp"
#include "Platform/Desktop/DesktopServices.hpp"
#include "Platform/Desktop/DesktopWorkspace.hpp"
#include "Platform/Desktop/GLibMainLoop.hpp"
#include "Platform/Desktop/GtkWindows.hpp"
#include "Platform/Desktop/PanelRenderer.hpp"
#include "Platform/Desktop/X11Workspace.hpp"
#include "Platform/Desktop/XConnection.hpp"
#include "tests/Platform/Desktop/DesktopSession.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gtk/gtk.h>

#include <cmath>

namespace app = platform::app;
using platform::desktop::GLibMainLoop;
using platform::desktop::GtkDesktopWindow;
using platform::desktop::GtkWindowServer;

namespace {

// Owned through a shared pointer because GtkWindowServer takes the loop that way.
struct Pump {
  std::shared_ptr<GLibMainLoop> loop = std::make_shared<GLibMainLoop>();
  bool until(const std::function<bool()>& done) {
    return desktoptest::waitUntil(done, std::chrono::seconds(10), [this] { loop->runPending(); });
  }
  // Used where no condition marks the end, such as waiting for a window to be mapped and painted.
  // Dispatches in 5 ms steps for ms milliseconds.
  void settle(int ms = 300) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      loop->runPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

/// A plain window under everything that counts the clicks it gets.
struct BackgroundWindow {
  GtkWidget* window = nullptr;
  int clicks = 0;
  // Undecorated, 1280×800 at the origin, so it lies under the panel and catches clicks that pass
  // through it.
  BackgroundWindow() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK);
    // Each press bumps the counter; returning TRUE stops further handling of the event.
    g_signal_connect(window, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       ++static_cast<BackgroundWindow*>(data)->clicks;
                       return TRUE;
                     }),
                     this);
    GtkCssProvider* css = gtk_css_provider_new();
    // This blue, 0x3050f0, is what pixelAt should read through the panel's rounded corner.
    gtk_css_provider_load_from_data(css, "* { background-color: #3050f0; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_widget_show_all(window);
  }
  ~BackgroundWindow() { gtk_widget_destroy(window); }
};

/// The colour at a screen point (top-left coordinates) as 0xRRGGBB.
unsigned long pixelAt(int x, int y) {
  platform::desktop::XConnection x11;
  // Reads one root-window pixel. Failure returns 0xFFFFFFFF, which a masked pixel can never equal
  // because masked values stay below 0x1000000.
  XImage* image = XGetImage(x11.display(), x11.root(), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return 0xFFFFFFFF;
  // Keeps the low 24 bits as RRGGBB.
  const unsigned long p = XGetPixel(image, 0, 0) & 0xFFFFFF;
  XDestroyImage(image);
  return p;
}

void clickAt(int x, int y) {
  platform::desktop::XConnection x11;
  // Screen -1 moves the pointer on the current screen. The press and release then go to whatever
  // lies under that point, and XSync waits until the server has them.
  XTestFakeMotionEvent(x11.display(), -1, x, y, 0);
  XTestFakeButtonEvent(x11.display(), 1, True, 0);
  XTestFakeButtonEvent(x11.display(), 1, False, 0);
  XSync(x11.display(), False);
}

bool near(unsigned long rgb, int r, int g, int b) {
  const int pr = static_cast<int>((rgb >> 16) & 0xFF), pg = static_cast<int>((rgb >> 8) & 0xFF),
            pb = static_cast<int>(rgb & 0xFF);
  // Each channel must be within 23. Red 0.85 × 255 ≈ 217 and 0.1 × 255 ≈ 26 give the expected
  // panel colour.
  return std::abs(pr - r) < 24 && std::abs(pg - g) < 24 && std::abs(pb - b) < 24;
}

}  // namespace

TEST(GtkPanel, sitsCentredAboveTheWorkAreaShowsItsDrawingAndLetsClicksThroughUntilItsButtonIsArmed) {
  REQUIRE_X_SESSION();
  Pump pump;
  GtkWindowServer server(pump.loop);
  BackgroundWindow below;
  pump.settle();

  const auto screens = platform::desktop::X11Workspace().screens();
  ASSERT_FALSE(screens.empty());
  const app::Rect work = screens.front().visibleFrame;
  // The frame centres this size in the work area and sits 26 above its bottom edge. For a
  // 1280-wide work area at x 0, minX is (1280 − 232) / 2 = 524.
  const app::Size size{232, 44};
  // Where the HUD goes: centred in the work area, 26 points above its bottom.
  const app::Rect frame{{std::round(work.minX() + (work.size.width - size.width) / 2), work.minY() + 26}, size};

  int pressed = 0;
  auto label = std::make_shared<app::Label>();
  label->text = "Copied to the clipboard";
  label->color = app::Color::rgb(1, 1, 1);
  label->font.size = 12;
  auto button = std::make_shared<app::Button>();
  button->title = "Copy";
  button->titleColor = app::Color::rgb(1, 1, 0);
  button->action = [&] { ++pressed; };
  auto row = std::make_shared<app::StackView>();
  row->axis = app::StackView::Axis::horizontal;
  row->spacing = 12;
  row->insets = {4, 14, 4, 14};
  row->arranged = {label, button};
  auto glass = std::make_shared<app::Box>();
  glass->backgroundColor = app::Color::rgb(0.85, 0.1, 0.1);
  glass->cornerRadius = 14;
  glass->content = row;

  // ignoresMouseEvents starts the panel in click-through mode.
  auto window = server.makeWindow({.style = app::WindowOptions::Style::panel,
                                   .title = "",
                                   .size = size,
                                   .minimumSize = std::nullopt,
                                   .level = app::WindowLevel::floating,
                                   .ignoresMouseEvents = true});
  window->setContent(glass);
  window->setFrame(frame);
  window->orderFront();
  auto* gtkWindow = dynamic_cast<GtkDesktopWindow*>(window.get());
  ASSERT_TRUE(gtkWindow);
  // The X window id stays 0 until GTK has realized the window.
  ASSERT_TRUE(pump.until([&] { return gtkWindow->xWindow() != 0; }));
  pump.settle();

  // The X window lies where the frame says, in top-left screen coordinates.
  platform::desktop::XConnection x11;
  ::Window child = 0;
  int rootX = -1, rootY = -1;
  // Translates the X window's top-left corner into root coordinates.
  XTranslateCoordinates(x11.display(), gtkWindow->xWindow(), x11.root(), 0, 0, &rootX, &rootY, &child);
  const double top = platform::desktop::primaryScreenTop();
  EXPECT_EQ(rootX, static_cast<int>(frame.minX()));
  // Frames use a bottom-left origin, so the X top edge is the primary screen top minus maxY. For
  // example, a top of 800 and maxY of 70 give rootY 730.
  EXPECT_EQ(rootY, static_cast<int>(top - frame.maxY()));
  EXPECT_DOUBLE_EQ(frame.minY() - work.minY(), 26);

  // A screenshot shows the drawing, and the rounded corners show what lies below.
  EXPECT_TRUE(near(pixelAt(rootX + 8, rootY + 22), 217, 26, 26)) << std::hex << pixelAt(rootX + 8, rootY + 22);
  // (1, 1) lies outside the 14-point corner radius, so it shows the blue window underneath rather
  // than black.
  EXPECT_TRUE(near(pixelAt(rootX + 1, rootY + 1), 0x30, 0x50, 0xf0)) << std::hex << pixelAt(rootX + 1, rootY + 1);
  EXPECT_FALSE(near(pixelAt(rootX + 1, rootY + 1), 0, 0, 0)) << "no dark corners";

  // Where the button is.
  platform::app::PangoTextMeasurer measurer;
  // Uses the same layout as drawing to find the button. Frames are bottom-left based, so `by`
  // flips the centre through size.height.
  const auto placed = platform::desktop::layoutTree(glass, size, measurer);
  app::Rect buttonFrame;
  for (const auto& p : placed)
    if (p.view == button) buttonFrame = p.frame;
  ASSERT_GT(buttonFrame.size.width, 0);
  const int bx = rootX + static_cast<int>(buttonFrame.minX() + buttonFrame.size.width / 2);
  const int by = rootY + static_cast<int>(size.height - (buttonFrame.minY() + buttonFrame.size.height / 2));

  // Letting the mouse through: the click lands in the window below.
  clickAt(bx, by);
  // While click-through is on, the press reaches the window below and the button's action does not
  // run.
  ASSERT_TRUE(pump.until([&] { return below.clicks == 1; }));
  EXPECT_EQ(pressed, 0);

  // Armed: the click runs the button's action and the window below gets nothing.
  window->setIgnoresMouseEvents(false);
  // Turning click-through off takes effect asynchronously; 100 ms of pumping lets it apply before
  // the click.
  pump.settle(100);
  clickAt(bx, by);
  ASSERT_TRUE(pump.until([&] { return pressed == 1; }));
  pump.settle(100);
  // The armed panel consumed the click, so the window below still has one.
  EXPECT_EQ(below.clicks, 1);

  // A click beside the button does nothing.
  clickAt(rootX + 20, rootY + 22);
  // (20, 22) is over the label, which has no action.
  pump.settle(200);
  EXPECT_EQ(pressed, 1);
  window->orderOut();
}

TEST(GtkPanel, rendersItsCustomViewsAndLabelsToPngWithoutShowing) {
  REQUIRE_X_SESSION();
  Pump pump;
  GtkWindowServer server(pump.loop);
  // A 20-point green square at (10, 10) inside a 64×40 panel.
  auto custom = std::make_shared<app::CustomView>();
  custom->frame = {{10, 10}, {20, 20}};
  custom->draw = [](app::Canvas& canvas, app::Rect bounds) {
    app::Path p;
    p.addRect(bounds);
    canvas.fill(p, app::Color::rgb(0, 1, 0));
  };
  app::WindowOptions options;
  options.style = app::WindowOptions::Style::panel;
  options.size = {64, 40};
  auto window = server.makeWindow(options);
  window->setContent(custom);
  const auto png = window->renderPNG();
  ASSERT_TRUE(png);
  const auto image = app::decodePNG(*png);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 64);
  ASSERT_EQ(image->height, 40);
  // Indexes the decoded image row by row from the top, four bytes per pixel.
  auto at = [&](int x, int y) { return &image->rgba[(static_cast<size_t>(y) * image->width + x) * 4]; };
  // (15, 15) from the bottom left is row 40 - 15 - 1 from the top.
  EXPECT_EQ(at(15, 24)[1], 255);
  EXPECT_EQ(at(15, 24)[0], 0);
  // Alpha 0 at (50, 5): the panel has no background, so everything outside the custom view is
  // transparent.
  EXPECT_EQ(at(50, 5)[3], 0) << "transparent outside";
  // renderPNG draws offscreen and leaves the window hidden.
  EXPECT_FALSE(window->isVisible());
}

TEST(GtkTitledWindow, reportsTheNaturalSizeOfItsViewTreeAndRendersItOffscreen) {
  REQUIRE_X_SESSION();
  Pump pump;
  GtkWindowServer server(pump.loop);
  auto heading = std::make_shared<app::Label>();
  heading->text = "Welcome to dictation";
  heading->font = {.size = 20, .weight = app::Font::Weight::bold};
  auto body = std::make_shared<app::Label>();
  body->text = "Hold the hotkey, speak, and let go: the words are typed where the cursor is.";
  body->lineBreak = app::Label::LineBreak::wrap;
  body->preferredMaxWidth = 300;
  auto cardText = std::make_shared<app::Label>();
  cardText->text = "Microphone: allowed";
  auto card = std::make_shared<app::Box>();
  card->backgroundColor = app::Color::rgb(0.9, 0.95, 1);
  card->cornerRadius = 10;
  card->insets = {12, 12, 12, 12};
  card->content = cardText;
  auto log = std::make_shared<app::TextView>();
  log->text = "first line\nsecond line\nthird line";
  log->minimumSize = app::Size{300, 80};
  int continued = 0;
  auto next = std::make_shared<app::Button>();
  next->title = "Continue";
  next->backgroundColor = app::Color::rgb(0.1, 0.4, 0.9);
  next->titleColor = app::Color::rgb(1, 1, 1);
  next->action = [&] { ++continued; };
  auto stack = std::make_shared<app::StackView>();
  stack->spacing = 10;
  stack->insets = {20, 20, 20, 20};
  stack->alignment = app::StackView::Alignment::fill;
  stack->arranged = {heading, body, card, log, next};

  app::WindowOptions options;
  options.title = "Setup";
  options.size = {420, 360};
  auto window = server.makeWindow(options);
  window->setContent(stack);
  auto* gtkWindow = dynamic_cast<GtkDesktopWindow*>(window.get());
  ASSERT_TRUE(gtkWindow);
  // Natural size of the view tree. Width is at least the 300-point wrap width plus 20 + 20 insets,
  // or 340. Height is at least the log's 80, plus 40 of insets, plus four 10-point gaps between
  // the five arranged views.
  const app::Size fitting = gtkWindow->fittingSize();
  EXPECT_GE(fitting.width, 300 + 40) << "the wrapped label's width and the insets";
  EXPECT_GE(fitting.height, 80 + 40 + 4 * 10);
  // An upper bound, so an unbounded natural height fails the test.
  EXPECT_LT(fitting.height, 1000);

  const auto png = window->renderPNG();
  ASSERT_TRUE(png);
  const auto image = app::decodePNG(*png);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 420);
  EXPECT_EQ(image->height, 360);
  // Text and the button's fill are drawn: many distinct colours, the button's blue among them.
  std::set<uint32_t> colours;
  bool blue = false;
  // Packs each pixel as RRGGBB. The blue range matches the button fill of about (25, 102, 230).
  for (size_t i = 0; i + 3 < image->rgba.size(); i += 4) {
    colours.insert(uint32_t(image->rgba[i]) << 16 | uint32_t(image->rgba[i + 1]) << 8 | image->rgba[i + 2]);
    if (image->rgba[i] < 40 && image->rgba[i + 1] > 80 && image->rgba[i + 1] < 120 && image->rgba[i + 2] > 210)
      blue = true;
  }
  EXPECT_GT(colours.size(), 20u);
  EXPECT_TRUE(blue);

  // Shown, it can take the focus, and closing runs the will-close handler once.
  int willClose = 0;
  window->setWillClose([&] { ++willClose; });
  window->center();
  window->makeKeyAndOrderFront();
  // Focus depends on the window manager, so the test waits for isKey.
  EXPECT_TRUE(pump.until([&] { return window->isKey(); }));
  window->close();
  // A second close must not run the will-close handler again.
  window->close();
  EXPECT_EQ(willClose, 1);
  EXPECT_FALSE(window->isVisible());
}

TEST(GtkAlert, theSecondButtonAnswersTheCompletionWithThatButton) {
  REQUIRE_X_SESSION();
  Pump pump;
  GtkWindowServer server(pump.loop);
  std::optional<app::AlertResponse> answer;
  server.runAlert({.message = "Share diagnostics?",
                   .informativeText = "Only counts, never audio or text.",
                   .firstButton = "Share",
                   .secondButton = "Later"},
                  [&](app::AlertResponse r) { answer = r; });
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(pump.until([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) dialog = GTK_WIDGET(l->data);
    g_list_free(all);
    return dialog != nullptr;
  }));
  // Response id 1 belongs to the first button and 2 to the second, as the label checks below
  // confirm.
  GtkWidget* later = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 2);
  GtkWidget* share = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 1);
  ASSERT_TRUE(later && share);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(later)), "Later");
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(share)), "Share");
  gtk_button_clicked(GTK_BUTTON(later));
  // The completion runs asynchronously after the click, so the test pumps until it has an answer.
  ASSERT_TRUE(pump.until([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, app::AlertResponse::secondButton);
}

TEST(PanelRenderer, pulseEasesBackAndForthEvery095Seconds) {
  const struct {
    double seconds, pulse;
  } cases[] = {{0, 0}, {0.475, 0.5}, {0.95, 1}, {1.425, 0.5}, {1.9, 0}, {2.85, 1}};
  for (const auto& c : cases) EXPECT_NEAR(platform::desktop::pulseAt(c.seconds), c.pulse, 1e-9) << c.seconds;
}

TEST(DesktopServices, showsWindowsThroughGtkAndTheTrayItemAsAnIndicator) {
  REQUIRE_X_SESSION();
  auto s = platform::desktop::makeDesktopServices();
  // Dynamic casts confirm the concrete types behind each service.
  EXPECT_TRUE(std::dynamic_pointer_cast<GtkWindowServer>(s.windows));
  EXPECT_TRUE(std::dynamic_pointer_cast<platform::desktop::AppIndicatorStatusBar>(s.statusBar));
  EXPECT_TRUE(std::dynamic_pointer_cast<platform::desktop::DesktopProcessFacts>(s.process));
}

TEST(PanelRenderer, placedViewsSitAtTheirRectangleOfTheParentAndStacksLayTheRestFromTheTop) {
  platform::app::PangoTextMeasurer measurer;
  auto label = std::make_shared<app::Label>();
  label->text = "Copied";
  label->placement = app::Rect{{10, 7}, {176, 14}};
  auto button = std::make_shared<app::Button>();
  button->title = "Copy";
  button->placement = app::Rect{{182, 3}, {40, 22}};
  auto flowing = std::make_shared<app::Label>();
  flowing->text = "Flows";
  auto stack = std::make_shared<app::StackView>();
  stack->alignment = app::StackView::Alignment::leading;
  stack->insets = {5, 6, 0, 0};
  stack->arranged = {label, button, flowing};
  auto box = std::make_shared<app::Box>();
  box->content = stack;
  box->insets = {2, 2, 2, 2};
  // A 232×60 box with 2-point insets gives the stack (2, 2) to (230, 58).
  const auto placed = platform::desktop::layoutTree(box, {232, 60}, measurer);
  auto frameOf = [&](const std::shared_ptr<app::View>& v) {
    for (const auto& p : placed)
      if (p.view == v) return p.frame;
    return app::Rect{};
  };
  // The stack fills the box's insets: (2, 2) to (230, 58).
  EXPECT_EQ(frameOf(label), (app::Rect{{12, 9}, {176, 14}}));
  EXPECT_EQ(frameOf(button), (app::Rect{{184, 5}, {40, 22}}));
  const auto flows = frameOf(flowing);
  EXPECT_EQ(flows.minX(), 2 + 6) << "leading, after the stack's left inset";
  // Insets read top, left, bottom, right. The first flowing view therefore ends 5 below the
  // stack's top, at 53, and starts 6 in, at x 8.
  EXPECT_DOUBLE_EQ(flows.maxY(), 58 - 5) << "first in the flow, under the top inset";
  // A click on the placed button finds it.
  button->action = [] {};
  // (200, 15) falls inside the button's (184, 5) to (224, 27). (100, 15) lies on the label, which
  // is not a button.
  EXPECT_EQ(platform::desktop::buttonAt(placed, {200, 15}), button);
  EXPECT_EQ(platform::desktop::buttonAt(placed, {100, 15}), nullptr);
}
