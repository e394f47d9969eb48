/*
 * Paints a placed view tree into a cairo context and hit-tests buttons in it. Frames are in
 * bottom-left coordinates, so each helper flips y against the window height before drawing in
 * cairo's top-left space. drawTree paints in vector order, later views over earlier ones, and
 * buttonAt walks the vector backwards so the topmost button takes the click. pulseAt turns elapsed
 * seconds into the 0…1 value drawTree gives pulsing buttons, and anyPulsing tells whether that
 * animation is still needed.
 */
#include "Platform/Desktop/PanelRenderer.hpp"

#include "Platform/App/CairoCanvas.hpp"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>

namespace platform::desktop {

using namespace platform::app;

namespace {

void setColor(cairo_t* cr, const Color& c) { cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha); }

/// A rounded rectangle in cairo's top-left coordinates.
void roundedRect(cairo_t* cr, Rect r, double radius, double windowHeight) {
  // With a window 100 high, a rect at y 10 and height 20 has maxY 30, so its top edge in cairo
  // space is y 70.
  const double x = r.origin.x, y = windowHeight - r.maxY(), w = r.size.width, h = r.size.height;
  // Capped at half the shorter side so corner arcs never cross: a 40 by 10 rect asked for radius 8
  // gets 5; negative radii become 0.
  radius = std::clamp(radius, 0.0, std::min(w, h) / 2);
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - radius, y + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, x + w - radius, y + h - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, x + radius, y + h - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

PangoFontDescription* fontFor(const Font& font) {
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, font.monospace ? "Monospace" : "Sans");
  pango_font_description_set_absolute_size(d, font.size * PANGO_SCALE);
  PangoWeight weight = PANGO_WEIGHT_NORMAL;
  switch (font.weight) {
    case Font::Weight::medium: weight = PANGO_WEIGHT_MEDIUM; break;
    case Font::Weight::semibold: weight = PANGO_WEIGHT_SEMIBOLD; break;
    case Font::Weight::bold: weight = PANGO_WEIGHT_BOLD; break;
    default: break;
  }
  pango_font_description_set_weight(d, weight);
  return d;
}

enum class VerticalPlace { center, top, bottom };

void drawText(cairo_t* cr, const std::string& text, const Font& font, const Color& color, Rect r, double windowHeight,
              TextAlignment alignment, bool wrap, PangoEllipsizeMode ellipsize, int maxLines, VerticalPlace vertical) {
  // Empty text or a rect without width returns before any layout is created.
  if (text.empty() || r.size.width <= 0) return;
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* d = fontFor(font);
  pango_layout_set_font_description(layout, d);
  pango_font_description_free(d);
  pango_layout_set_text(layout, text.c_str(), -1);
  pango_layout_set_width(layout, static_cast<int>(r.size.width * PANGO_SCALE));
  if (wrap) {
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    if (maxLines > 0) {
      // A negative height is a line count to Pango; the last kept line ends in an ellipsis.
      pango_layout_set_height(layout, -maxLines);
      pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    }
  } else {
    pango_layout_set_ellipsize(layout, ellipsize);
    pango_layout_set_single_paragraph_mode(layout, TRUE);
  }
  pango_layout_set_alignment(layout, alignment == TextAlignment::center  ? PANGO_ALIGN_CENTER
                                     : alignment == TextAlignment::right ? PANGO_ALIGN_RIGHT
                                                                         : PANGO_ALIGN_LEFT);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  const double top = windowHeight - r.maxY();
  double y = top;
  // Center aligns the middles even when the text is taller, cutting overflow evenly. Bottom
  // centres text that fits; taller text is aligned to the rect's bottom, so text 60 high in a rect
  // 40 high starts 20 above the top and shows its last lines.
  if (vertical == VerticalPlace::center || h <= r.size.height) {
    if (vertical != VerticalPlace::top) y = top + (r.size.height - h) / 2;
  }
  if (vertical == VerticalPlace::bottom && h > r.size.height) y = top + r.size.height - h;
  cairo_save(cr);
  cairo_rectangle(cr, r.origin.x, top, r.size.width, r.size.height);
  cairo_clip(cr);
  setColor(cr, color);
  cairo_move_to(cr, r.origin.x, y);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
}

/// The text a symbol name stands for, drawn in the button's font.
std::string symbolText(const std::string& name) {
  if (name == "arrow.uturn.backward") return "\u21B6";
  if (name == "doc.on.doc") return "\u2398";
  if (name == "xmark") return "\u2715";
  if (name == "checkmark") return "\u2713";
  return "\u2022";
}

void drawButton(cairo_t* cr, const Button& b, Rect r, double H, double pulse) {
  double borderAlpha = 1, shadowAlpha = 1;
  if (b.pulsing) {
    // The emphasis breathes: border from 0.42 to 0.92 of its colour, shadow from 0.18 to 0.58.
    borderAlpha = (0.42 + 0.5 * pulse) / 0.92;
    shadowAlpha = (0.18 + 0.4 * pulse) / 0.58;
  }
  // Only drawn beneath a background or border, and not when its colour is fully transparent.
  if (b.shadow && b.shadow->color.alpha > 0 && (b.backgroundColor || b.borderColor)) {
    const auto& s = *b.shadow;
    // Three layers from largest to smallest, each at a third of the shadow alpha, overlap so the
    // shadow darkens toward the button; blur 6 grows them by 6, 4 and 2.
    for (int i = 3; i >= 1; --i) {
      const double grow = s.blurRadius * i / 3.0;
      Rect g{{r.origin.x + s.offset.width - grow, r.origin.y + s.offset.height - grow},
             {r.size.width + 2 * grow, r.size.height + 2 * grow}};
      roundedRect(cr, g, b.cornerRadius + grow, H);
      setColor(cr, s.color.withAlpha(s.color.alpha * shadowAlpha / 3.0));
      cairo_fill(cr);
    }
  }
  if (b.backgroundColor) {
    roundedRect(cr, r, b.cornerRadius, H);
    setColor(cr, *b.backgroundColor);
    cairo_fill(cr);
  }
  if (b.borderColor && b.borderWidth > 0) {
    roundedRect(cr, r, b.cornerRadius, H);
    setColor(cr, b.borderColor->withAlpha(std::min(1.0, b.borderColor->alpha * borderAlpha)));
    cairo_set_line_width(cr, b.borderWidth);
    cairo_stroke(cr);
  }
  const std::string text = b.title.empty() ? symbolText(b.symbolName) : b.title;
  Color color = b.titleColor;
  // Disabled buttons keep their title colour at 45 percent of its alpha.
  if (!b.enabled) color = color.withAlpha(color.alpha * 0.45);
  drawText(cr, text, b.font, color, r, H, TextAlignment::center, false, PANGO_ELLIPSIZE_END, 1, VerticalPlace::center);
}

}  // namespace

void drawTree(cairo_t* cr, const std::vector<PlacedView>& placed, Size window, double pulse) {
  const double H = window.height;
  for (const auto& [view, r] : placed) {
    switch (view->kind()) {
      case View::Kind::box: {
        const auto& box = static_cast<const Box&>(*view);
        // Box shadows are one offset copy without blur, drawn only under a background.
        if (box.shadow && box.backgroundColor) {
          roundedRect(cr, {{r.origin.x + box.shadow->offset.width, r.origin.y + box.shadow->offset.height}, r.size},
                      box.cornerRadius, H);
          setColor(cr, box.shadow->color);
          cairo_fill(cr);
        }
        if (box.backgroundColor) {
          roundedRect(cr, r, box.cornerRadius, H);
          setColor(cr, *box.backgroundColor);
          cairo_fill(cr);
        }
        if (box.borderColor && box.borderWidth > 0) {
          roundedRect(cr, r, box.cornerRadius, H);
          setColor(cr, *box.borderColor);
          cairo_set_line_width(cr, box.borderWidth);
          cairo_stroke(cr);
        }
        break;
      }
      case View::Kind::custom: {
        const auto& custom = static_cast<const CustomView&>(*view);
        if (!custom.draw || window.width <= 0 || window.height <= 0) break;
        // The view draws through the canvas in bottom-left points; its bitmap
        // is laid over the window's.
        CairoCanvas canvas(window, 1);
        canvas.save();
        Path clip;
        clip.addRect(r);
        canvas.clip(clip);
        custom.draw(canvas, r);
        canvas.restore();
        const Image image = canvas.image();
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width, image.height);
        const int stride = cairo_image_surface_get_stride(surface);
        unsigned char* px = cairo_image_surface_get_data(surface);
        // Flushed before writing pixels directly and marked dirty afterwards, as cairo needs for
        // direct access.
        cairo_surface_flush(surface);
        for (int y = 0; y < image.height; ++y) {
          auto* row = reinterpret_cast<uint32_t*>(px + static_cast<size_t>(y) * stride);
          for (int x = 0; x < image.width; ++x) {
            const uint8_t* s = &image.rgba[(static_cast<size_t>(y) * image.width + x) * 4];
            const uint32_t a = s[3];
            // Straight RGBA becomes cairo's premultiplied ARGB word: (255, 128, 0, 128) gives
            // alpha 128, red 128, green 64, blue 0.
            row[x] = (a << 24) | ((s[0] * a / 255) << 16) | ((s[1] * a / 255) << 8) | (s[2] * a / 255);
          }
        }
        cairo_surface_mark_dirty(surface);
        cairo_set_source_surface(cr, surface, 0, 0);
        cairo_paint(cr);
        cairo_surface_destroy(surface);
        break;
      }
      case View::Kind::label: {
        const auto& label = static_cast<const Label&>(*view);
        const bool wrap = label.lineBreak == Label::LineBreak::wrap;
        // The ellipsis mode is unused when wrapping; truncateHead ellipsizes at the start, other
        // modes at the end.
        drawText(cr, label.text, label.font, label.color, r, H, label.alignment, wrap,
                 label.lineBreak == Label::LineBreak::truncateHead ? PANGO_ELLIPSIZE_START : PANGO_ELLIPSIZE_END,
                 label.maximumLines, VerticalPlace::center);
        break;
      }
      case View::Kind::button:
        drawButton(cr, static_cast<const Button&>(*view), r, H, pulse);
        break;
      case View::Kind::textView: {
        const auto& text = static_cast<const TextView&>(*view);
        drawText(cr, text.text, text.font, text.color, r, H, TextAlignment::left, true, PANGO_ELLIPSIZE_NONE, 0,
                 text.scrollToEnd ? VerticalPlace::bottom : VerticalPlace::top);
        break;
      }
      default:
        break;
    }
  }
}

std::shared_ptr<Button> buttonAt(const std::vector<PlacedView>& placed, Point p) {
  // Edges count as inside. A disabled, hidden or actionless button does not end the search, so a
  // button beneath it can still take the click.
  for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
    if (it->view->kind() != View::Kind::button) continue;
    const auto& r = it->frame;
    if (p.x < r.minX() || p.x > r.maxX() || p.y < r.minY() || p.y > r.maxY()) continue;
    auto button = std::static_pointer_cast<Button>(it->view);
    if (button->enabled && !button->hidden && button->action) return button;
  }
  return nullptr;
}

// Hidden and disabled buttons count too.
bool anyPulsing(const std::vector<PlacedView>& placed) {
  for (const auto& p : placed)
    if (p.view->kind() == View::Kind::button && static_cast<const Button&>(*p.view).pulsing) return true;
  return false;
}

double pulseAt(double seconds) {
  const double period = 0.95;
  // One period each way: 0.475 s gives 0.5, 0.95 s gives 1, 1.425 s folds back to 0.5 and 1.9 s
  // returns to 0.
  double t = std::fmod(seconds, 2 * period) / period;  // 0…2: there and back
  if (t > 1) t = 2 - t;
  // t 0.25 gives about 0.15, so the value moves slowly near 0 and 1.
  return 0.5 - 0.5 * std::cos(M_PI * t);  // ease in and out
}

}  // namespace platform::desktop
