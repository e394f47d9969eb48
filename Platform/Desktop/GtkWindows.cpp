/*
 * Builds windows and alerts with GTK 3 in two ways. Panels are undecorated popups whose content
 * tree is laid out and painted by hand with Cairo (layoutTree and drawTree) on a drawing area,
 * with button hit-testing on mouse release. Titled windows are toplevels whose content tree is
 * rebuilt as real GTK widgets by buildWidget each time the content changes. Frames use a
 * bottom-left origin and are flipped against the root window's height on every move.
 * GtkWindowServer numbers the windows, routes focus of any titled window to one shared activation
 * handler, and runs alerts as modal dialogs whose answer is posted back to the main loop.
 */
#include "Platform/Desktop/GtkWindows.hpp"

#include "Platform/App/CairoCanvas.hpp"
#include "Platform/Desktop/PanelRenderer.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cmath>
#include <cstdio>

namespace platform::desktop {

using namespace platform::app;

namespace {

// GTK is initialised once per process through a function-local static; if gtk_init_check fails,
// later calls do not retry. The pill and card rules apply to the whole screen at application
// priority, below the per-widget rules at priority +1, so those win.
void ensureGtk() {
  static const bool ready = [] {
    if (!gtk_init_check(nullptr, nullptr)) return false;
    // Pill buttons and cards of titled windows; colours come per widget.
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css,
                                    ".pill { border-radius: 999px; padding: 4px 14px; }\n"
                                    ".card { border-radius: 10px; }\n",
                                    -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    return true;
  }();
  (void)ready;
}

// Components from 0 to 1 are scaled to 0..255 and rounded, while alpha stays fractional. For
// example, red 0.5 with alpha 0.5 gives rgba(128,0,0,0.500).
std::string cssColor(const Color& c) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "rgba(%d,%d,%d,%.3f)", static_cast<int>(std::lround(c.red * 255)),
                static_cast<int>(std::lround(c.green * 255)), static_cast<int>(std::lround(c.blue * 255)), c.alpha);
  return buffer;
}

// Wraps the rules in a universal selector and adds them to this widget's own style context only,
// so children are unaffected. Empty rules add nothing.
void applyCss(GtkWidget* widget, const std::string& rules) {
  if (rules.empty()) return;
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string text = "* { " + rules + " }";
  gtk_css_provider_load_from_data(css, text.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  g_object_unref(css);
}

// Any weight other than bold, semibold or medium maps to 400. Size is printed in px with one
// decimal, so 13 becomes 13.0px.
std::string fontCss(const Font& font) {
  const char* weight = font.weight == Font::Weight::bold       ? "700"
                       : font.weight == Font::Weight::semibold ? "600"
                       : font.weight == Font::Weight::medium   ? "500"
                                                               : "400";
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, "font-family: %s; font-size: %.1fpx; font-weight: %s;",
                font.monospace ? "Monospace" : "Sans", font.size, weight);
  return buffer;
}

// Insets are truncated to whole pixels: 4.9 becomes a margin of 4.
void setMargins(GtkWidget* w, const EdgeInsets& insets) {
  gtk_widget_set_margin_top(w, static_cast<int>(insets.top));
  gtk_widget_set_margin_bottom(w, static_cast<int>(insets.bottom));
  gtk_widget_set_margin_start(w, static_cast<int>(insets.left));
  gtk_widget_set_margin_end(w, static_cast<int>(insets.right));
}

gboolean drawCustom(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* view = static_cast<CustomView*>(data);
  const Size size{static_cast<double>(gtk_widget_get_allocated_width(widget)),
                  static_cast<double>(gtk_widget_get_allocated_height(widget))};
  // The view keeps its own tree alive through the window's content.
  std::shared_ptr<View> alias(std::shared_ptr<View>{}, view);
  // alias aliases an empty shared_ptr, so it owns nothing and drawing cannot extend or end the
  // view's life. The view is drawn as one entry filling the allocation, with pulse 0.
  drawTree(cr, {{alias, Rect{{0, 0}, size}}}, size, 0);
  return FALSE;
}

/// A text view, or a box around one: the part of a stack that takes the room left.
bool holdsTextView(const View& view) {
  // Recurses through nested boxes, so a box inside a box around a text view counts. A box with no
  // content does not.
  if (view.kind() == View::Kind::textView) return true;
  if (view.kind() != View::Kind::box) return false;
  const auto& box = static_cast<const Box&>(view);
  return box.content && holdsTextView(*box.content);
}

/// GTK widgets for a view tree (titled windows).
GtkWidget* buildWidget(const std::shared_ptr<View>& view) {
  // Returns a new widget for the view, or null for a null view, and recurses through stacks and
  // boxes. The caller adds the result to a container.
  if (!view) return nullptr;
  GtkWidget* w = nullptr;
  switch (view->kind()) {
    // Spacing is truncated to whole pixels. Alignment works across the axis: valign for a
    // horizontal row, halign for a vertical column.
    case View::Kind::stack: {
      const auto& stack = static_cast<const StackView&>(*view);
      const bool horizontal = stack.axis == StackView::Axis::horizontal;
      w = gtk_box_new(horizontal ? GTK_ORIENTATION_HORIZONTAL : GTK_ORIENTATION_VERTICAL,
                      static_cast<int>(stack.spacing));
      setMargins(w, stack.insets);
      const GtkAlign align = stack.alignment == StackView::Alignment::fill     ? GTK_ALIGN_FILL
                             : stack.alignment == StackView::Alignment::center ? GTK_ALIGN_CENTER
                             : stack.alignment == StackView::Alignment::leading
                                 ? (horizontal ? GTK_ALIGN_START : GTK_ALIGN_START)
                                 : GTK_ALIGN_END;
      for (const auto& child : stack.arranged) {
        GtkWidget* c = buildWidget(child);
        if (!c) continue;
        if (horizontal) gtk_widget_set_valign(c, align);
        else gtk_widget_set_halign(c, align);
        // Only children that hold a text view expand into leftover room along the axis; fill makes
        // an expanded child use all of it.
        gtk_box_pack_start(GTK_BOX(w), c, holdsTextView(*child), TRUE, 0);
      }
      break;
    }
    case View::Kind::label: {
      const auto& label = static_cast<const Label&>(*view);
      w = gtk_label_new(label.text.c_str());
      GtkLabel* l = GTK_LABEL(w);
      // Alignment sets both the label's x position within its allocation (0, 0.5 or 1) and the
      // justification of wrapped lines.
      gtk_label_set_xalign(l, label.alignment == TextAlignment::center  ? 0.5f
                              : label.alignment == TextAlignment::right ? 1.0f
                                                                        : 0.0f);
      gtk_label_set_justify(l, label.alignment == TextAlignment::center  ? GTK_JUSTIFY_CENTER
                               : label.alignment == TextAlignment::right ? GTK_JUSTIFY_RIGHT
                                                                         : GTK_JUSTIFY_LEFT);
      if (label.lineBreak == Label::LineBreak::wrap) {
        gtk_label_set_line_wrap(l, TRUE);
        gtk_label_set_line_wrap_mode(l, PANGO_WRAP_WORD_CHAR);
        if (label.preferredMaxWidth > 0) {
          // Characters are a rough unit; the width request bounds the natural width in points.
          gtk_label_set_max_width_chars(l, 1);
          gtk_widget_set_size_request(w, static_cast<int>(label.preferredMaxWidth), -1);
        }
        // A line limit applies only to wrapping labels, together with ellipsizing at the end.
        if (label.maximumLines > 0) {
          gtk_label_set_lines(l, label.maximumLines);
          gtk_label_set_ellipsize(l, PANGO_ELLIPSIZE_END);
        }
      } else {
        // Single-line labels ellipsize at the start for truncateHead and at the end otherwise.
        gtk_label_set_single_line_mode(l, TRUE);
        gtk_label_set_ellipsize(l, label.lineBreak == Label::LineBreak::truncateHead ? PANGO_ELLIPSIZE_START
                                                                                     : PANGO_ELLIPSIZE_END);
        if (label.preferredMaxWidth > 0) gtk_widget_set_size_request(w, static_cast<int>(label.preferredMaxWidth), -1);
      }
      std::string css = fontCss(label.font) + " color: " + cssColor(label.color) + ";";
      // std::to_string prints six decimals, so a kerning of 0.5 becomes 0.500000px.
      if (label.kerning != 0) css += " letter-spacing: " + std::to_string(label.kerning) + "px;";
      applyCss(w, css);
      break;
    }
    case View::Kind::button: {
      const auto& button = static_cast<const Button&>(*view);
      // An untitled button shows one glyph for the arrow.uturn.backward symbol and another glyph
      // for any other symbol.
      const std::string title = button.title.empty() ? (button.symbolName == "arrow.uturn.backward" ? "\u21B6" : "\u2022")
                                                     : button.title;
      w = gtk_button_new_with_label(title.c_str());
      gtk_style_context_add_class(gtk_widget_get_style_context(w), "pill");
      gtk_widget_set_sensitive(w, button.enabled);
      // Buttons never take keyboard focus, so clicking one leaves the focus where it was.
      gtk_widget_set_can_focus(w, FALSE);
      std::string css = fontCss(button.font) + " color: " + cssColor(button.titleColor) + ";";
      if (button.backgroundColor)
        css += " background-image: none; background-color: " + cssColor(*button.backgroundColor) + ";";
      if (button.borderColor && button.borderWidth > 0)
        css += " border: " + std::to_string(button.borderWidth) + "px solid " + cssColor(*button.borderColor) + ";";
      if (button.cornerRadius > 0) css += " border-radius: " + std::to_string(button.cornerRadius) + "px;";
      applyCss(w, css);
      // The handler holds the view weakly: the window's content owns it.
      std::weak_ptr<Button> weak = std::static_pointer_cast<Button>(view);
      auto* holder = new std::weak_ptr<Button>(weak);
      // The heap-allocated weak_ptr is deleted by the destroy notify when the handler is released.
      // A click after the Button is gone does nothing.
      g_signal_connect_data(
          w, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
            if (auto b = static_cast<std::weak_ptr<Button>*>(data)->lock()) b->press();
          }),
          holder, [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Button>*>(data); },
          GConnectFlags(0));
      break;
    }
    case View::Kind::box: {
      const auto& box = static_cast<const Box&>(*view);
      w = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
      gtk_style_context_add_class(gtk_widget_get_style_context(w), "card");
      std::string css;
      if (box.backgroundColor) css += " background-color: " + cssColor(*box.backgroundColor) + ";";
      if (box.borderColor && box.borderWidth > 0)
        css += " border: " + std::to_string(box.borderWidth) + "px solid " + cssColor(*box.borderColor) + ";";
      // The radius is always written, so a radius of 0 overrides the card class's 10px.
      css += " border-radius: " + std::to_string(box.cornerRadius) + "px;";
      applyCss(w, css);
      if (GtkWidget* c = buildWidget(box.content)) {
        // The box's insets become margins on its single child, which expands to fill the box.
        setMargins(c, box.insets);
        gtk_box_pack_start(GTK_BOX(w), c, TRUE, TRUE, 0);
      }
      break;
    }
    case View::Kind::textView: {
      const auto& text = static_cast<const TextView&>(*view);
      // The text is read-only and shows no cursor. It wraps at words, falling back to characters,
      // inside a scrolled window that never scrolls horizontally and expands vertically.
      GtkWidget* textView = gtk_text_view_new();
      gtk_text_view_set_editable(GTK_TEXT_VIEW(textView), FALSE);
      gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(textView), FALSE);
      gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(textView), GTK_WRAP_WORD_CHAR);
      GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(textView));
      gtk_text_buffer_set_text(buffer, text.text.c_str(), -1);
      std::string css = fontCss(text.font) + " color: " + cssColor(text.color) + ";";
      if (text.backgroundColor) css += " background-color: " + cssColor(*text.backgroundColor) + ";";
      applyCss(textView, css);
      if (text.backgroundColor) {
        // The text area is a child node of the view; it draws its own background.
        GtkCssProvider* area = gtk_css_provider_new();
        const std::string rule = "text { background-color: " + cssColor(*text.backgroundColor) + "; }";
        gtk_css_provider_load_from_data(area, rule.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(textView), GTK_STYLE_PROVIDER(area),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
        g_object_unref(area);
      }
      // Insets become text-view margins, truncated to whole pixels.
      gtk_text_view_set_top_margin(GTK_TEXT_VIEW(textView), static_cast<int>(text.insets.top));
      gtk_text_view_set_bottom_margin(GTK_TEXT_VIEW(textView), static_cast<int>(text.insets.bottom));
      gtk_text_view_set_left_margin(GTK_TEXT_VIEW(textView), static_cast<int>(text.insets.left));
      gtk_text_view_set_right_margin(GTK_TEXT_VIEW(textView), static_cast<int>(text.insets.right));
      if (!text.selectable) gtk_widget_set_can_focus(textView, FALSE);
      w = gtk_scrolled_window_new(nullptr, nullptr);
      gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(w), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
      gtk_container_add(GTK_CONTAINER(w), textView);
      gtk_widget_set_vexpand(w, TRUE);
      if (text.scrollToEnd) {
        GtkTextIter end;
        gtk_text_buffer_get_end_iter(buffer, &end);
        GtkTextMark* mark = gtk_text_buffer_create_mark(buffer, nullptr, &end, FALSE);
        // With use_align FALSE, GTK scrolls only as far as needed to bring the end mark into view.
        gtk_text_view_scroll_to_mark(GTK_TEXT_VIEW(textView), mark, 0, FALSE, 0, 1);
      }
      break;
    }
    case View::Kind::custom: {
      auto& custom = static_cast<CustomView&>(*view);
      w = gtk_drawing_area_new();
      gtk_widget_set_size_request(w, static_cast<int>(custom.frame.size.width),
                                  static_cast<int>(custom.frame.size.height));
      // The drawing area asks for the view's frame size, and drawCustom receives the view itself
      // as its data.
      g_signal_connect(w, "draw", G_CALLBACK(drawCustom), &custom);
      break;
    }
  }
  // A minimum size only raises the size request: each side becomes the larger of the current
  // request and the minimum, and an unset request (-1) always loses. For example, -1 and 200 give
  // 200.
  if (w && view->minimumSize) {
    int cw = 0, ch = 0;
    gtk_widget_get_size_request(w, &cw, &ch);
    gtk_widget_set_size_request(w, std::max(cw, static_cast<int>(view->minimumSize->width)),
                                std::max(ch, static_cast<int>(view->minimumSize->height)));
  }
  // Hidden views are still built, but show_all skips them, so they stay invisible when the window
  // is shown.
  if (w && view->hidden) gtk_widget_set_no_show_all(w, TRUE);
  return w;
}

std::vector<uint8_t> surfacePNG(cairo_surface_t* surface) {
  std::vector<uint8_t> png;
  // The capture-free lambda converts to cairo's C write callback and appends each chunk. Callers
  // treat an empty result as failure.
  cairo_surface_write_to_png_stream(
      surface,
      [](void* closure, const unsigned char* data, unsigned int length) {
        auto* out = static_cast<std::vector<uint8_t>*>(closure);
        out->insert(out->end(), data, data + length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  return png;
}

}  // namespace

// The root window's height is the value that bottom-left frames are flipped against; it is 0
// without a root window. On a 1080-pixel screen, a frame with maxY 1000 is placed at X y 80.
double primaryScreenTop() {
  ensureGtk();
  GdkWindow* root = gdk_get_default_root_window();
  return root ? gdk_window_get_height(root) : 0;
}

// Panels draw placed, their laid-out content, on area; titled windows rebuild GTK widgets inside
// holder. visible and closed are tracked here rather than read from GTK. tick is the frame-clock
// callback id while something pulses, and pulse is its current phase.
struct GtkDesktopWindow::Impl {
  GtkDesktopWindow* self = nullptr;
  int64_t number = 0;
  WindowOptions options;
  std::shared_ptr<View> content;
  Rect frame;
  GtkWidget* window = nullptr;
  GtkWidget* area = nullptr;     ///< panels: the drawing surface
  GtkWidget* holder = nullptr;   ///< titled windows: holds the content's widgets
  bool composited = false;
  bool visible = false;
  bool closed = false;
  guint tick = 0;
  double pulse = 0;
  std::function<void()> willClose;
  std::function<void()> focusHandler;
  PangoTextMeasurer measurer;
  std::vector<PlacedView> placed;

  bool isPanel() const { return options.style == WindowOptions::Style::panel; }

  // Layout depends only on content and frame size.
  void relayout() { placed = layoutTree(content, frame.size, measurer); }

  // Sizes are rounded and kept at least 1 pixel. The window's X y is the screen height minus
  // frame.maxY, so its top edge lines up.
  void applyGeometry() {
    const int w = std::max(1, static_cast<int>(std::lround(frame.size.width)));
    const int h = std::max(1, static_cast<int>(std::lround(frame.size.height)));
    if (isPanel()) gtk_widget_set_size_request(area, w, h);
    gtk_window_resize(GTK_WINDOW(window), w, h);
    const double top = primaryScreenTop();
    gtk_window_move(GTK_WINDOW(window), static_cast<int>(std::lround(frame.origin.x)),
                    static_cast<int>(std::lround(top - frame.maxY())));
  }

  /// Without a compositor a panel is cut to what is drawn, so no dark corners show.
  void applyShape() {
    if (!isPanel()) return;
    // Without a compositor, the tree is drawn offscreen at pulse 1 and its non-transparent pixels
    // become the window's shape. With one, the RGBA visual leaves undrawn pixels transparent
    // instead.
    if (!composited) {
      const int w = std::max(1, static_cast<int>(std::lround(frame.size.width)));
      const int h = std::max(1, static_cast<int>(std::lround(frame.size.height)));
      cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
      cairo_t* cr = cairo_create(surface);
      drawTree(cr, placed, frame.size, 1);
      cairo_destroy(cr);
      cairo_region_t* region = gdk_cairo_region_create_from_surface(surface);
      gtk_widget_shape_combine_region(window, region);
      cairo_region_destroy(region);
      cairo_surface_destroy(surface);
    }
    applyInputShape();
  }

  // An empty input region lets clicks pass through the panel to whatever lies below. null restores
  // input over the whole window.
  void applyInputShape() {
    if (!isPanel()) return;
    if (options.ignoresMouseEvents) {
      cairo_region_t* empty = cairo_region_create();
      gtk_widget_input_shape_combine_region(window, empty);
      cairo_region_destroy(empty);
    } else {
      gtk_widget_input_shape_combine_region(window, nullptr);
    }
  }

  // Panels relayout, reshape, and start or stop a frame-clock tick depending on whether any placed
  // view pulses. Each tick computes the phase from the frame time in seconds and redraws. Titled
  // windows rebuild their widgets instead.
  void refresh() {
    if (isPanel()) {
      relayout();
      applyShape();
      const bool pulsing = anyPulsing(placed);
      if (pulsing && tick == 0) {
        tick = gtk_widget_add_tick_callback(
            area,
            [](GtkWidget* widget, GdkFrameClock* clock, gpointer data) -> gboolean {
              auto* impl = static_cast<Impl*>(data);
              impl->pulse = pulseAt(gdk_frame_clock_get_frame_time(clock) / 1e6);
              gtk_widget_queue_draw(widget);
              return G_SOURCE_CONTINUE;
            },
            this, nullptr);
      } else if (!pulsing && tick != 0) {
        gtk_widget_remove_tick_callback(area, tick);
        tick = 0;
      }
      gtk_widget_queue_draw(area);
    } else {
      rebuildWidgets();
    }
  }

  void rebuildWidgets() {
    // The previous widget tree is destroyed before the new one is added. New widgets are shown at
    // once only if the window is visible; otherwise orderFront's show_all shows them later.
    if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(holder))) gtk_widget_destroy(old);
    if (GtkWidget* w = buildWidget(content)) {
      gtk_container_add(GTK_CONTAINER(holder), w);
      if (visible) gtk_widget_show_all(holder);
    }
  }

  static gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // Transparent where nothing is drawn (a compositor shows what lies below).
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    // Returning TRUE stops other draw handlers from painting over the tree.
    drawTree(cr, impl->placed, impl->frame.size, impl->pulse);
    return TRUE;
  }

  static gboolean onRelease(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // Only primary-button releases count. GTK's y grows downward, so it is flipped against the
    // frame height: on a 40-high panel, a click at y 10 lands at 30 in layout coordinates.
    if (event->button != 1 || impl->options.ignoresMouseEvents) return FALSE;
    const Point p{event->x, impl->frame.size.height - event->y};
    if (auto button = buttonAt(impl->placed, p)) button->press();
    return TRUE;
  }

  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    // The window manager's close request goes through close(), so willClose runs as it would for
    // any other close.
    static_cast<Impl*>(data)->self->close();
    return TRUE;  // closing hid it; the window lives as long as its object
  }

  static gboolean onFocus(GtkWidget*, GdkEvent*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->focusHandler) impl->focusHandler();
    // FALSE lets GTK's own focus handling continue after the handler.
    return FALSE;
  }

  static gboolean onConfigure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // Only titled windows are tracked, and only while visible, so a configure event while hidden
    // does not overwrite the requested frame. On a 1080 screen, X y 100 with height 300 gives
    // origin y 680.
    if (impl->isPanel() || !impl->visible) return FALSE;
    // Titled windows follow where the window manager put them.
    const double top = primaryScreenTop();
    impl->frame = {{static_cast<double>(event->x), top - event->y - event->height},
                   {static_cast<double>(event->width), static_cast<double>(event->height)}};
    return FALSE;
  }
};

GtkDesktopWindow::GtkDesktopWindow(int64_t number, WindowOptions options) : impl_(std::make_unique<Impl>()) {
  ensureGtk();
  auto& i = *impl_;
  i.self = this;
  i.number = number;
  i.options = std::move(options);
  i.frame = {{0, 0}, i.options.size};
  // Panels are popups that never accept focus. They get the RGBA visual only if the screen has one
  // and is composited; otherwise applyShape cuts the window to its drawing. Titled windows are
  // toplevels with a shadowless frame as the content holder. The first frame sits at the origin
  // with the requested size.
  if (i.isPanel()) {
    i.window = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_set_accept_focus(GTK_WINDOW(i.window), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(i.window), FALSE);
    GdkScreen* screen = gtk_widget_get_screen(i.window);
    GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
    i.composited = visual && gdk_screen_is_composited(screen);
    if (i.composited) gtk_widget_set_visual(i.window, visual);
    gtk_widget_set_app_paintable(i.window, TRUE);
    i.area = gtk_drawing_area_new();
    gtk_widget_add_events(i.area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
    g_signal_connect(i.area, "draw", G_CALLBACK(Impl::onDraw), &i);
    g_signal_connect(i.area, "button-release-event", G_CALLBACK(Impl::onRelease), &i);
    gtk_container_add(GTK_CONTAINER(i.window), i.area);
    if (i.options.level == WindowLevel::floating) gtk_window_set_keep_above(GTK_WINDOW(i.window), TRUE);
  } else {
    i.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(i.window), i.options.title.c_str());
    i.holder = gtk_frame_new(nullptr);
    gtk_frame_set_shadow_type(GTK_FRAME(i.holder), GTK_SHADOW_NONE);
    gtk_container_add(GTK_CONTAINER(i.window), i.holder);
    g_signal_connect(i.window, "delete-event", G_CALLBACK(Impl::onDelete), &i);
    g_signal_connect(i.window, "focus-in-event", G_CALLBACK(Impl::onFocus), &i);
    g_signal_connect(i.window, "configure-event", G_CALLBACK(Impl::onConfigure), &i);
    gtk_window_set_keep_above(GTK_WINDOW(i.window), i.options.level == WindowLevel::floating);
    if (i.options.minimumSize) setMinimumSize(*i.options.minimumSize);
  }
  // Takes a reference of the object's own, so the GtkWidget stays valid until the destructor's
  // unref after gtk_widget_destroy.
  g_object_ref_sink(i.window);
  i.applyGeometry();
  i.applyInputShape();
}

GtkDesktopWindow::~GtkDesktopWindow() {
  auto& i = *impl_;
  // The tick callback and every handler given &i are removed before the window is destroyed, so no
  // signal emitted during destruction reaches the Impl.
  if (i.tick) gtk_widget_remove_tick_callback(i.area, i.tick);
  g_signal_handlers_disconnect_by_data(i.window, &i);
  if (i.area) g_signal_handlers_disconnect_by_data(i.area, &i);
  gtk_widget_destroy(i.window);
  g_object_unref(i.window);
}

int64_t GtkDesktopWindow::windowNumber() const { return impl_->number; }
const WindowOptions& GtkDesktopWindow::options() const { return impl_->options; }

void GtkDesktopWindow::setTitle(const std::string& title) {
  impl_->options.title = title;
  // Panels keep the title only in their options.
  if (!impl_->isPanel()) gtk_window_set_title(GTK_WINDOW(impl_->window), title.c_str());
}

void GtkDesktopWindow::setContent(std::shared_ptr<View> content) {
  impl_->content = std::move(content);
  // setContent and contentChanged both refresh: panels relayout and redraw, titled windows rebuild
  // every widget.
  impl_->refresh();
}

std::shared_ptr<View> GtkDesktopWindow::content() const { return impl_->content; }
void GtkDesktopWindow::contentChanged() { impl_->refresh(); }
Rect GtkDesktopWindow::frame() const { return impl_->frame; }

void GtkDesktopWindow::setFrame(Rect frame) {
  // Panels relayout only when the size changes, because layout depends on size alone. Titled
  // windows keep their widgets, and GTK lays them out.
  const bool resized = frame.size != impl_->frame.size;
  impl_->frame = frame;
  impl_->applyGeometry();
  if (resized && impl_->isPanel()) impl_->refresh();
}

void GtkDesktopWindow::setMinimumSize(Size size) {
  impl_->options.minimumSize = size;
  // Panels record the minimum size without applying it. Titled windows pass it to the window
  // manager as a geometry hint, truncated to whole pixels.
  if (impl_->isPanel()) return;
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(size.width);
  hints.min_height = static_cast<int>(size.height);
  gtk_window_set_geometry_hints(GTK_WINDOW(impl_->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
}

void GtkDesktopWindow::setLevel(WindowLevel level) {
  impl_->options.level = level;
  gtk_window_set_keep_above(GTK_WINDOW(impl_->window), level == WindowLevel::floating);
}

void GtkDesktopWindow::setIgnoresMouseEvents(bool ignores) {
  impl_->options.ignoresMouseEvents = ignores;
  // Takes effect at once on panels; titled windows only record it.
  impl_->applyInputShape();
}

// Alpha is clamped to 0..1 before it becomes the window's opacity.
void GtkDesktopWindow::setAlpha(double alpha) { gtk_widget_set_opacity(impl_->window, std::clamp(alpha, 0.0, 1.0)); }

void GtkDesktopWindow::center() {
  // Centres within the work area of the primary monitor, else the first monitor, else a default
  // 1440x900 area at the origin. The area's X bottom is flipped: on a 1080 screen, a work area at
  // y 0 with height 1040 has bottom 40, so a 200-high window gets origin y 40 + 420 = 460.
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle area{0, 0, 1440, 900};
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  const double top = primaryScreenTop();
  const double bottom = top - (area.y + area.height);
  setFrame({{area.x + (area.width - impl_->frame.size.width) / 2,
             bottom + (area.height - impl_->frame.size.height) / 2},
            impl_->frame.size});
}

void GtkDesktopWindow::orderFront() {
  auto& i = *impl_;
  // Clearing closed lets a reopened window be closed again. Geometry is applied before showing;
  // the shape is applied after, once the window exists.
  i.closed = false;
  i.visible = true;
  i.applyGeometry();
  gtk_widget_show_all(i.window);
  if (GdkWindow* w = gtk_widget_get_window(i.window)) gdk_window_raise(w);
  i.applyShape();
}

void GtkDesktopWindow::orderBack() {
  auto& i = *impl_;
  // The window is shown but lowered; closed is left as it was.
  i.visible = true;
  gtk_widget_show_all(i.window);
  if (GdkWindow* w = gtk_widget_get_window(i.window)) gdk_window_lower(w);
}

void GtkDesktopWindow::orderOut() {
  // Hides without running willClose; only close() does that.
  impl_->visible = false;
  gtk_widget_hide(impl_->window);
}

bool GtkDesktopWindow::isVisible() const { return impl_->visible; }

void GtkDesktopWindow::makeKeyAndOrderFront() {
  if (impl_->isPanel()) {
    orderFront();  // panels never take the focus
    return;
  }
  impl_->closed = false;
  impl_->visible = true;
  gtk_widget_show_all(impl_->window);
  // Titled windows are presented, which asks the window manager to give them the focus.
  gtk_window_present(GTK_WINDOW(impl_->window));
}

bool GtkDesktopWindow::isKey() const {
  // Panels are never key. Titled windows are key only while visible and while GTK reports them
  // active.
  return !impl_->isPanel() && impl_->visible && gtk_window_is_active(GTK_WINDOW(impl_->window));
}

void GtkDesktopWindow::close() {
  // willClose runs at most once per opening: closed stays set until orderFront or
  // makeKeyAndOrderFront clears it.
  if (impl_->closed) return;
  if (impl_->willClose) impl_->willClose();
  impl_->closed = true;
  orderOut();
}

void GtkDesktopWindow::setWillClose(std::function<void()> handler) { impl_->willClose = std::move(handler); }
void GtkDesktopWindow::setFocusHandler(std::function<void()> handler) { impl_->focusHandler = std::move(handler); }

unsigned long GtkDesktopWindow::xWindow() const {
  GdkWindow* w = gtk_widget_get_window(impl_->window);
  // Returns 0 until GTK has created the window's GdkWindow.
  return w ? GDK_WINDOW_XID(w) : 0;
}

Size GtkDesktopWindow::fittingSize() {
  auto& i = *impl_;
  // Panels, and windows without content, measure the view tree with the Pango measurer. Titled
  // windows report the natural size of their built widgets, which are shown first so their
  // children take part in the measurement.
  if (i.isPanel() || !i.content) return i.content ? platform::app::fittingSize(*i.content, i.measurer) : Size{};
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(i.holder));
  if (!child) return {};
  GtkRequisition minimum{}, natural{};
  gtk_widget_show_all(child);
  gtk_widget_get_preferred_size(child, &minimum, &natural);
  return {static_cast<double>(natural.width), static_cast<double>(natural.height)};
}

std::optional<std::vector<uint8_t>> GtkDesktopWindow::renderPNG() {
  auto& i = *impl_;
  const int w = static_cast<int>(std::lround(i.frame.size.width));
  const int h = static_cast<int>(std::lround(i.frame.size.height));
  // A frame that rounds to zero width or height renders nothing.
  if (w <= 0 || h <= 0) return std::nullopt;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(surface);
  // Panels are laid out and drawn directly. Titled windows get a fresh copy of their widgets in a
  // throwaway offscreen window, allocated the frame size or its minimum size if that is larger.
  if (i.isPanel()) {
    i.relayout();
    drawTree(cr, i.placed, i.frame.size, i.pulse);
  } else {
    // A copy of the content's widgets in an offscreen window at the window's size.
    GtkWidget* offscreen = gtk_offscreen_window_new();
    GtkWidget* background = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(offscreen), background);
    if (GtkWidget* content = buildWidget(i.content)) gtk_container_add(GTK_CONTAINER(background), content);
    gtk_window_set_default_size(GTK_WINDOW(offscreen), w, h);
    gtk_widget_show_all(offscreen);
    GtkRequisition minimum{}, natural{};
    gtk_widget_get_preferred_size(offscreen, &minimum, &natural);
    GtkAllocation allocation{0, 0, std::max(w, minimum.width), std::max(h, minimum.height)};
    gtk_widget_size_allocate(offscreen, &allocation);
    gtk_widget_draw(offscreen, cr);
    gtk_widget_destroy(offscreen);
  }
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  auto png = surfacePNG(surface);
  cairo_surface_destroy(surface);
  // Returns nullopt if PNG encoding produced no bytes.
  if (png.empty()) return std::nullopt;
  return png;
}

GtkWindowServer::GtkWindowServer(std::shared_ptr<MainLoop> loop)
    : loop_(std::move(loop)), activation_(std::make_shared<std::function<void()>>()) {
  ensureGtk();
}

void GtkWindowServer::setActivationHandler(std::function<void()> handler) { *activation_ = std::move(handler); }

std::shared_ptr<Window> GtkWindowServer::makeWindow(const WindowOptions& options) {
  // Each server numbers its windows from nextNumber_ upward.
  auto window = std::make_shared<GtkDesktopWindow>(nextNumber_++, options);
  std::weak_ptr<std::function<void()>> activation = activation_;
  window->setFocusHandler([activation] {
    if (auto handler = activation.lock(); handler && *handler) (*handler)();
  });
  return window;
}

void GtkWindowServer::runAlert(const Alert& alert, std::function<void(AlertResponse)> completion) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                             alert.message.c_str());
  if (!alert.informativeText.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.informativeText.c_str());
  // The first button answers 1 and is the default; the second answers 2.
  gtk_dialog_add_button(GTK_DIALOG(dialog), alert.secondButton.c_str(), 2);
  gtk_dialog_add_button(GTK_DIALOG(dialog), alert.firstButton.c_str(), 1);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 1);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  struct Pending {
    std::shared_ptr<MainLoop> loop;
    std::function<void(AlertResponse)> completion;
  };
  // Pending carries the loop and the completion to the response handler. The destroy notify
  // deletes it when that handler is released.
  auto* pending = new Pending{loop_, std::move(completion)};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        // Closing the dialog without choosing counts as the second button.
        const AlertResponse answer = response == 1 ? AlertResponse::firstButton : AlertResponse::secondButton;
        // The completion is moved out and cleared, so it runs at most once. The answer is posted
        // to the main loop instead of being called inside the response signal.
        auto completion = std::move(p->completion);
        p->completion = nullptr;
        gtk_widget_destroy(GTK_WIDGET(d));
        if (completion) p->loop->post([completion, answer] { completion(answer); });
      }),
      pending, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace platform::desktop
