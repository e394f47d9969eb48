#include "Platform/App/CairoCanvas.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace platform::app {

struct CairoCanvas::Impl {
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  int pixelWidth = 0;
  int pixelHeight = 0;
  // The shadow of each saved state; the last is current.
  std::vector<std::optional<Shadow>> shadows{std::nullopt};

  void setPath(const Path& path) { setPathOn(cr, path); }

  static void setPathOn(cairo_t* target, const Path& path) {
    cairo_new_path(target);
    for (const auto& e : path.elements()) {
      switch (e.verb) {
        case Path::Verb::move: cairo_move_to(target, e.points[0].x, e.points[0].y); break;
        case Path::Verb::line: cairo_line_to(target, e.points[0].x, e.points[0].y); break;
        case Path::Verb::curve:
          cairo_curve_to(target, e.points[0].x, e.points[0].y, e.points[1].x, e.points[1].y, e.points[2].x,
                         e.points[2].y);
          break;
        case Path::Verb::close: cairo_close_path(target); break;
      }
    }
  }

  static void setStrokeOn(cairo_t* target, const StrokeStyle& style) {
    cairo_set_line_width(target, style.width);
    cairo_set_line_cap(target, style.cap == LineCap::round    ? CAIRO_LINE_CAP_ROUND
                               : style.cap == LineCap::square ? CAIRO_LINE_CAP_SQUARE
                                                              : CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(target, style.join == LineJoin::round   ? CAIRO_LINE_JOIN_ROUND
                                : style.join == LineJoin::bevel ? CAIRO_LINE_JOIN_BEVEL
                                                                : CAIRO_LINE_JOIN_MITER);
  }

  /// Draws the current shadow of `path` (filled, or stroked with `style`).
  /// The blur: the shape is drawn into an alpha mask at a fraction of the
  /// resolution (one mask pixel per blur radius) and laid down scaled
  /// back up with a bilinear filter, which spreads its edge over about the
  /// blur radius, at the cost of one small extra drawing.
  void drawShadow(const Path& path, const StrokeStyle* style) {
    const auto& shadow = shadows.back();
    if (!shadow || shadow->color.alpha <= 0 || path.empty()) return;
    const Color c = shadow->color;
    cairo_save(cr);
    cairo_translate(cr, shadow->offset.width, shadow->offset.height);
    setPath(path);
    if (style) setStrokeOn(cr, *style);
    double ux = 1, uy = 0;
    cairo_user_to_device_distance(cr, &ux, &uy);
    const double blur = std::max(0.0, shadow->blurRadius) * std::hypot(ux, uy);
    if (blur < 1) {
      cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
      if (style) {
        cairo_stroke(cr);
      } else {
        cairo_fill(cr);
      }
      cairo_restore(cr);
      return;
    }
    // The shape's extents in device pixels, grown by the blur.
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    if (style) {
      cairo_stroke_extents(cr, &x1, &y1, &x2, &y2);
    } else {
      cairo_fill_extents(cr, &x1, &y1, &x2, &y2);
    }
    double minX = 1e300, minY = 1e300, maxX = -1e300, maxY = -1e300;
    for (const auto& [px, py] : {std::pair{x1, y1}, std::pair{x2, y1}, std::pair{x1, y2}, std::pair{x2, y2}}) {
      double dx = px, dy = py;
      cairo_user_to_device(cr, &dx, &dy);
      minX = std::min(minX, dx);
      maxX = std::max(maxX, dx);
      minY = std::min(minY, dy);
      maxY = std::max(maxY, dy);
    }
    minX = std::max(minX - blur, 0.0);
    minY = std::max(minY - blur, 0.0);
    maxX = std::min(maxX + blur, static_cast<double>(pixelWidth));
    maxY = std::min(maxY + blur, static_cast<double>(pixelHeight));
    if (!(maxX > minX && maxY > minY)) {
      cairo_restore(cr);
      return;
    }
    const double k = std::max(1.0, blur);
    const int maskWidth = static_cast<int>(std::ceil((maxX - minX) / k)) + 2;
    const int maskHeight = static_cast<int>(std::ceil((maxY - minY) / k)) + 2;
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, maskWidth, maskHeight);
    cairo_t* m = cairo_create(mask);
    cairo_matrix_t toDevice;
    cairo_get_matrix(cr, &toDevice);
    cairo_matrix_t toMask;  // device pixels to mask pixels
    cairo_matrix_init(&toMask, 1 / k, 0, 0, 1 / k, -(minX - k) / k, -(minY - k) / k);
    cairo_matrix_t userToMask;
    cairo_matrix_multiply(&userToMask, &toDevice, &toMask);
    cairo_set_matrix(m, &userToMask);
    setPathOn(m, path);
    cairo_set_source_rgba(m, 0, 0, 0, 1);
    if (style) {
      setStrokeOn(m, *style);
      cairo_stroke(m);
    } else {
      cairo_fill(m);
    }
    cairo_destroy(m);

    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(mask);
    cairo_pattern_set_matrix(pattern, &toMask);
    cairo_pattern_set_filter(pattern, CAIRO_FILTER_BILINEAR);
    cairo_identity_matrix(cr);
    cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
    cairo_mask(cr, pattern);
    cairo_pattern_destroy(pattern);
    cairo_surface_destroy(mask);
    cairo_restore(cr);
  }

  void fillWith(const Path& path, cairo_pattern_t* pattern) {
    drawShadow(path, nullptr);
    setPath(path);
    cairo_set_source(cr, pattern);
    cairo_fill(cr);
  }
};

CairoCanvas::CairoCanvas(Size size, double scale) : size_(size), impl_(std::make_unique<Impl>()) {
  if (!(scale > 0)) scale = 1;
  impl_->pixelWidth = std::max(1, static_cast<int>(std::ceil(size.width * scale)));
  impl_->pixelHeight = std::max(1, static_cast<int>(std::ceil(size.height * scale)));
  impl_->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, impl_->pixelWidth, impl_->pixelHeight);
  impl_->cr = cairo_create(impl_->surface);
  // Origin at the bottom left, y upwards, in points.
  cairo_translate(impl_->cr, 0, impl_->pixelHeight);
  cairo_scale(impl_->cr, scale, -scale);
}

CairoCanvas::~CairoCanvas() {
  cairo_destroy(impl_->cr);
  cairo_surface_destroy(impl_->surface);
}

void CairoCanvas::save() {
  cairo_save(impl_->cr);
  impl_->shadows.push_back(impl_->shadows.back());
}

void CairoCanvas::restore() {
  if (impl_->shadows.size() <= 1) return;  // unbalanced restore: nothing to undo
  cairo_restore(impl_->cr);
  impl_->shadows.pop_back();
}

void CairoCanvas::fill(const Path& path, const Color& color) {
  cairo_pattern_t* p = cairo_pattern_create_rgba(color.red, color.green, color.blue, color.alpha);
  impl_->fillWith(path, p);
  cairo_pattern_destroy(p);
}

void CairoCanvas::stroke(const Path& path, const Color& color, const StrokeStyle& style) {
  auto* cr = impl_->cr;
  impl_->drawShadow(path, &style);
  impl_->setPath(path);
  cairo_set_source_rgba(cr, color.red, color.green, color.blue, color.alpha);
  Impl::setStrokeOn(cr, style);
  std::vector<double> dashes;
  for (double d : style.dashes)
    if (d >= 0) dashes.push_back(d);
  const bool usable = !dashes.empty() && std::any_of(dashes.begin(), dashes.end(), [](double d) { return d > 0; });
  cairo_set_dash(cr, usable ? dashes.data() : nullptr, usable ? static_cast<int>(dashes.size()) : 0, style.dashPhase);
  cairo_stroke(cr);
  cairo_set_dash(cr, nullptr, 0, 0);
}

namespace {
void addStops(cairo_pattern_t* p, const std::vector<GradientStop>& stops) {
  for (const auto& s : stops)
    cairo_pattern_add_color_stop_rgba(p, std::clamp(s.location, 0.0, 1.0), s.color.red, s.color.green, s.color.blue,
                                      s.color.alpha);
}
}  // namespace

void CairoCanvas::fillLinearGradient(const Path& path, const std::vector<GradientStop>& stops, Point start, Point end) {
  cairo_pattern_t* p = cairo_pattern_create_linear(start.x, start.y, end.x, end.y);
  addStops(p, stops);
  impl_->fillWith(path, p);
  cairo_pattern_destroy(p);
}

void CairoCanvas::fillRadialGradient(const Path& path, const std::vector<GradientStop>& stops, Point c0, double r0,
                                     Point c1, double r1) {
  cairo_pattern_t* p = cairo_pattern_create_radial(c0.x, c0.y, std::max(0.0, r0), c1.x, c1.y, std::max(0.0, r1));
  addStops(p, stops);
  impl_->fillWith(path, p);
  cairo_pattern_destroy(p);
}

void CairoCanvas::setShadow(const Shadow& shadow) { impl_->shadows.back() = shadow; }

void CairoCanvas::clip(const Path& path) {
  impl_->setPath(path);
  cairo_clip(impl_->cr);
}

void CairoCanvas::drawImage(const Image& image, Rect into, double opacity) {
  if (image.empty() || image.rgba.size() < static_cast<size_t>(image.width) * image.height * 4) return;
  if (into.size.width <= 0 || into.size.height <= 0) return;
  cairo_surface_t* src = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width, image.height);
  cairo_surface_flush(src);
  unsigned char* data = cairo_image_surface_get_data(src);
  const int stride = cairo_image_surface_get_stride(src);
  for (int y = 0; y < image.height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < image.width; ++x) {
      const uint8_t* px = &image.rgba[(static_cast<size_t>(y) * image.width + x) * 4];
      const uint32_t a = px[3];
      const uint32_t r = px[0] * a / 255, g = px[1] * a / 255, b = px[2] * a / 255;
      row[x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  cairo_surface_mark_dirty(src);
  auto* cr = impl_->cr;
  cairo_save(cr);
  // Image rows run from the top: map the image's top-left to the rect's top-left.
  cairo_translate(cr, into.origin.x, into.origin.y + into.size.height);
  cairo_scale(cr, into.size.width / image.width, -into.size.height / image.height);
  cairo_set_source_surface(cr, src, 0, 0);
  // Edge pixels extend outwards, so a scaled image keeps solid borders.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_new_path(cr);
  cairo_rectangle(cr, 0, 0, image.width, image.height);
  cairo_clip(cr);
  cairo_paint_with_alpha(cr, std::clamp(opacity, 0.0, 1.0));
  cairo_restore(cr);
  cairo_surface_destroy(src);
}

Image CairoCanvas::image() const {
  cairo_surface_flush(impl_->surface);
  Image out;
  out.width = impl_->pixelWidth;
  out.height = impl_->pixelHeight;
  out.rgba.resize(static_cast<size_t>(out.width) * out.height * 4);
  const unsigned char* data = cairo_image_surface_get_data(impl_->surface);
  const int stride = cairo_image_surface_get_stride(impl_->surface);
  for (int y = 0; y < out.height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < out.width; ++x) {
      const uint32_t v = row[x];
      const uint32_t a = v >> 24;
      uint8_t* px = &out.rgba[(static_cast<size_t>(y) * out.width + x) * 4];
      const auto un = [a](uint32_t c) { return static_cast<uint8_t>(a == 0 ? 0 : std::min<uint32_t>(255, (c * 255 + a / 2) / a)); };
      px[0] = un((v >> 16) & 0xff);
      px[1] = un((v >> 8) & 0xff);
      px[2] = un(v & 0xff);
      px[3] = static_cast<uint8_t>(a);
    }
  }
  return out;
}

std::vector<uint8_t> CairoCanvas::pngData() const {
  std::vector<uint8_t> out;
  cairo_surface_flush(impl_->surface);
  cairo_surface_write_to_png_stream(
      impl_->surface,
      [](void* closure, const unsigned char* data, unsigned int length) -> cairo_status_t {
        auto* v = static_cast<std::vector<uint8_t>*>(closure);
        v->insert(v->end(), data, data + length);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  return out;
}

void CairoCanvas::writePNG(const std::filesystem::path& file) const {
  const auto data = pngData();
  platform::files::writeAtomically(file, data.data(), data.size());
}

std::optional<Image> decodePNG(const std::vector<uint8_t>& png) {
  struct Reader {
    const std::vector<uint8_t>* data;
    size_t offset = 0;
  } reader{&png};
  cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* out, unsigned int length) -> cairo_status_t {
        auto* r = static_cast<Reader*>(closure);
        if (r->data->size() - r->offset < length) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(out, r->data->data() + r->offset, length);
        r->offset += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return std::nullopt;
  }
  // Through a canvas of the same pixel size: its read-back gives RGBA.
  const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
  CairoCanvas canvas(Size{static_cast<double>(w), static_cast<double>(h)}, 1);
  Image out = [&] {
    cairo_surface_flush(surface);
    Image img;
    img.width = w;
    img.height = h;
    img.rgba.resize(static_cast<size_t>(w) * h * 4);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const auto format = cairo_image_surface_get_format(surface);
    for (int y = 0; y < h; ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
      for (int x = 0; x < w; ++x) {
        const uint32_t v = row[x];
        const uint32_t a = format == CAIRO_FORMAT_RGB24 ? 255 : v >> 24;
        uint8_t* px = &img.rgba[(static_cast<size_t>(y) * w + x) * 4];
        const auto un = [a](uint32_t c) {
          return static_cast<uint8_t>(a == 0 ? 0 : std::min<uint32_t>(255, (c * 255 + a / 2) / a));
        };
        px[0] = un((v >> 16) & 0xff);
        px[1] = un((v >> 8) & 0xff);
        px[2] = un(v & 0xff);
        px[3] = static_cast<uint8_t>(a);
      }
    }
    return img;
  }();
  cairo_surface_destroy(surface);
  return out;
}

// ---- text

namespace {

/// One Pango context per thread: Pango's font maps are not shared across threads.
PangoContext* threadContext() {
  thread_local struct Holder {
    PangoFontMap* map = nullptr;
    PangoContext* context = nullptr;
    Holder() {
      map = pango_cairo_font_map_new();
      context = pango_font_map_create_context(map);
      pango_cairo_context_set_resolution(context, 72.0);  // one point per pixel
    }
    ~Holder() {
      g_object_unref(context);
      g_object_unref(map);
    }
  } holder;
  return holder.context;
}

PangoLayout* makeLayout(const std::string& text, const Font& font) {
  PangoLayout* layout = pango_layout_new(threadContext());
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, font.monospace ? "Monospace" : "Sans");
  pango_font_description_set_absolute_size(desc, std::max(1.0, font.size) * PANGO_SCALE);
  PangoWeight weight = PANGO_WEIGHT_NORMAL;
  switch (font.weight) {
    case Font::Weight::regular: weight = PANGO_WEIGHT_NORMAL; break;
    case Font::Weight::medium: weight = PANGO_WEIGHT_MEDIUM; break;
    case Font::Weight::semibold: weight = PANGO_WEIGHT_SEMIBOLD; break;
    case Font::Weight::bold: weight = PANGO_WEIGHT_BOLD; break;
  }
  pango_font_description_set_weight(desc, weight);
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));  // invalid UTF-8 is replaced by Pango
  return layout;
}

}  // namespace

void CairoCanvas::drawText(const std::string& text, const Font& font, const Color& color, Rect in,
                           TextAlignment alignment, bool wrap) {
  if (text.empty() || in.size.width <= 0 || in.size.height <= 0) return;
  cairo_t* cr = impl_->cr;
  cairo_save(cr);
  // Pango lays out from the top left with y downwards.
  cairo_translate(cr, in.minX(), in.maxY());
  cairo_scale(cr, 1, -1);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  pango_cairo_context_set_resolution(pango_layout_get_context(layout), 72.0);
  pango_layout_context_changed(layout);
  PangoLayout* measured = makeLayout(text, font);
  pango_layout_set_font_description(layout, pango_layout_get_font_description(measured));
  g_object_unref(measured);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  pango_layout_set_width(layout, static_cast<int>(std::min(in.size.width, 1e6) * PANGO_SCALE));
  if (wrap) {
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  } else {
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  }
  pango_layout_set_alignment(layout, alignment == TextAlignment::center  ? PANGO_ALIGN_CENTER
                                     : alignment == TextAlignment::right ? PANGO_ALIGN_RIGHT
                                                                         : PANGO_ALIGN_LEFT);
  cairo_rectangle(cr, 0, 0, in.size.width, in.size.height);
  cairo_clip(cr);
  cairo_set_source_rgba(cr, color.red, color.green, color.blue, color.alpha);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
  cairo_restore(cr);
}

double PangoTextMeasurer::height(const std::string& text, const Font& font, double width) const {
  PangoLayout* layout = makeLayout(text, font);
  if (width > 0) {
    pango_layout_set_width(layout, static_cast<int>(std::min(width, 1e6) * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  }
  int w = 0, h = 0;
  pango_layout_get_size(layout, &w, &h);
  g_object_unref(layout);
  return static_cast<double>(h) / PANGO_SCALE;
}

double PangoTextMeasurer::width(const std::string& text, const Font& font) const {
  PangoLayout* layout = makeLayout(text, font);
  int w = 0, h = 0;
  pango_layout_get_size(layout, &w, &h);
  g_object_unref(layout);
  return static_cast<double>(w) / PANGO_SCALE;
}

}  // namespace platform::app
