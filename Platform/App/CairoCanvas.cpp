#include "Platform/App/CairoCanvas.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <tuple>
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

  /// A device coordinate as a pixel index within 0 ... limit (shapes far
  /// off the canvas, or an absurd blur, give coordinates no int can hold).
  static int pixelIndex(double coordinate, int limit) {
    if (!(coordinate > 0)) return 0;
    return coordinate >= limit ? limit : static_cast<int>(coordinate);
  }

  /// The device extents of the path set on `cr`, filled or stroked with
  /// `style`: from the path's points, grown by how far a stroke can reach
  /// past them. Asking cairo for a stroke's extents runs its stroker over
  /// the whole path, as costly as drawing the stroke.
  void deviceExtents(const StrokeStyle* style, double& minX, double& minY, double& maxX, double& maxY) const {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    cairo_path_extents(cr, &x1, &y1, &x2, &y2);
    if (style) {
      double reach = style->width / 2;
      if (style->join == LineJoin::miter) reach *= std::max(1.0, cairo_get_miter_limit(cr));
      if (style->cap == LineCap::square) reach = std::max(reach, style->width / 2 * std::sqrt(2.0));
      x1 -= reach;
      y1 -= reach;
      x2 += reach;
      y2 += reach;
    }
    minX = minY = 1e300;
    maxX = maxY = -1e300;
    for (const auto& [px, py] : {std::pair{x1, y1}, std::pair{x2, y1}, std::pair{x1, y2}, std::pair{x2, y2}}) {
      double dx = px, dy = py;
      cairo_user_to_device(cr, &dx, &dy);
      minX = std::min(minX, dx);
      maxX = std::max(maxX, dx);
      minY = std::min(minY, dy);
      maxY = std::max(maxY, dy);
    }
  }

  /// Draws the current shadow of `path` (filled, or stroked with `style`).
  /// The blur: the shape is drawn into an alpha mask at a fraction of the
  /// resolution (one mask pixel per blur radius) and laid down scaled
  /// back up with a bilinear filter, which spreads its edge over about the
  /// blur radius, at the cost of one small extra drawing.
  void drawShadow(const Path& path, const StrokeStyle* style) {
    const auto& shadow = shadows.back();
    if (!shadow || shadow->color.alpha <= 0 || path.empty()) return;
    // A shadow moved by a non-number would put the context in cairo's
    // lasting error state, and nothing drawn after it would show.
    if (!std::isfinite(shadow->offset.width) || !std::isfinite(shadow->offset.height)) return;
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
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
    deviceExtents(style, minX, minY, maxX, maxY);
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
    // Mask pixel (0, 0) starts at device (originX, originY).
    const double originX = minX - k, originY = minY - k;
    cairo_matrix_t toDevice;
    cairo_get_matrix(cr, &toDevice);
    cairo_matrix_t toMask;  // device pixels to mask pixels
    cairo_matrix_init(&toMask, 1 / k, 0, 0, 1 / k, -originX / k, -originY / k);
    cairo_matrix_t userToMask;
    cairo_matrix_multiply(&userToMask, &toDevice, &toMask);

    cairo_t* m = smallMask.begin(maskWidth, maskHeight);
    if (!m) {
      cairo_restore(cr);
      return;
    }
    cairo_set_matrix(m, &userToMask);
    // A mask pixel spans the blur radius, so points closer together than one
    // of its pixels change nothing the blur leaves visible; a polyline of
    // many short segments (a wobbling ring) would otherwise cost the stroker
    // as much here as in the real drawing.
    setPathOn(m, thinnedForMask(path, userToMask));
    cairo_set_source_rgba(m, 0, 0, 0, 1);
    if (style) {
      setStrokeOn(m, *style);
      cairo_stroke(m);
    } else {
      cairo_fill(m);
    }
    cairo_surface_flush(smallMask.surface);

    // Laid down at device resolution, scaled up with a bilinear filter
    // (texel centres at half pixels, zero outside, as an image pattern with
    // a bilinear filter samples): done here, one axis at a time, because the
    // general transformed-pattern path samples each device pixel on its own
    // and cost more than drawing the shape.
    const int x0 = pixelIndex(std::floor(originX), pixelWidth);
    const int y0 = pixelIndex(std::floor(originY), pixelHeight);
    const int x1d = pixelIndex(std::ceil(originX + maskWidth * k), pixelWidth);
    const int y1d = pixelIndex(std::ceil(originY + maskHeight * k), pixelHeight);
    if (x1d > x0 && y1d > y0) {
      const int w = x1d - x0, h = y1d - y0;
      if (largeMask.ensure(w, h)) {
        upscale(smallMask.surface, maskWidth, maskHeight, largeMask.surface, w, h, x0, y0, originX, originY, k);
        cairo_identity_matrix(cr);
        // The buffer may be larger than this shadow: only its corner counts.
        cairo_new_path(cr);
        cairo_rectangle(cr, x0, y0, w, h);
        cairo_clip(cr);
        cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
        cairo_mask_surface(cr, largeMask.surface, x0, y0);
      }
    }
    cairo_restore(cr);
  }

  /// A reusable A8 surface of at least the size asked, cleared where used.
  struct MaskBuffer {
    cairo_surface_t* surface = nullptr;
    cairo_t* context = nullptr;
    int width = 0, height = 0;

    ~MaskBuffer() { release(); }
    void release() {
      if (context) cairo_destroy(context);
      if (surface) cairo_surface_destroy(surface);
      context = nullptr;
      surface = nullptr;
      width = height = 0;
    }
    bool ensure(int w, int h) {
      if (w <= width && h <= height && surface) return true;
      release();
      // Grown with some room, so that a view whose shapes change size a
      // little from frame to frame does not allocate every frame.
      const int nw = std::max(w, width) + 16, nh = std::max(h, height) + 16;
      surface = cairo_image_surface_create(CAIRO_FORMAT_A8, nw, nh);
      if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        release();
        return false;
      }
      width = nw;
      height = nh;
      return true;
    }
    /// Clears the top-left w x h and returns a context drawing into it,
    /// clipped to it, with a fresh state. Only that corner is read later.
    cairo_t* begin(int w, int h) {
      if (!ensure(w, h)) return nullptr;
      cairo_surface_flush(surface);
      unsigned char* data = cairo_image_surface_get_data(surface);
      const int stride = cairo_image_surface_get_stride(surface);
      for (int y = 0; y < h; ++y) std::memset(data + static_cast<size_t>(y) * stride, 0, static_cast<size_t>(w));
      cairo_surface_mark_dirty(surface);
      if (context) cairo_destroy(context);
      context = cairo_create(surface);
      cairo_rectangle(context, 0, 0, w, h);
      cairo_clip(context);
      return context;
    }
  };
  MaskBuffer smallMask, largeMask;

  /// The path with consecutive line ends that lie within one mask pixel of
  /// the last kept point dropped (curves, moves and closes are kept).
  static Path thinnedForMask(const Path& path, const cairo_matrix_t& userToMask) {
    const auto& elements = path.elements();
    size_t lines = 0;
    for (const auto& e : elements) lines += e.verb == Path::Verb::line;
    if (lines < 16) return path;
    Path out;
    double lastX = 0, lastY = 0;
    const auto toMask = [&](Point p) {
      double x = p.x, y = p.y;
      cairo_matrix_transform_point(&userToMask, &x, &y);
      return std::pair{x, y};
    };
    for (size_t i = 0; i < elements.size(); ++i) {
      const auto& e = elements[i];
      switch (e.verb) {
        case Path::Verb::move:
          out.moveTo(e.points[0]);
          std::tie(lastX, lastY) = toMask(e.points[0]);
          break;
        case Path::Verb::line: {
          const auto [x, y] = toMask(e.points[0]);
          // The last line before anything else is always kept, so a
          // subpath ends where it did.
          const bool lastOfRun = i + 1 == elements.size() || elements[i + 1].verb != Path::Verb::line;
          if (lastOfRun || std::hypot(x - lastX, y - lastY) >= 1) {
            out.lineTo(e.points[0]);
            lastX = x;
            lastY = y;
          }
          break;
        }
        case Path::Verb::curve:
          out.curveTo(e.points[0], e.points[1], e.points[2]);
          std::tie(lastX, lastY) = toMask(e.points[2]);
          break;
        case Path::Verb::close: out.close(); break;
      }
    }
    return out;
  }

  /// Writes into the top-left usedWidth x usedHeight of `full` (device
  /// pixels from (x0, y0)) the small mask scaled up by `k`, its pixel (0, 0)
  /// starting at device (originX, originY).
  static void upscale(cairo_surface_t* small, int smallWidth, int smallHeight, cairo_surface_t* full, int usedWidth,
                      int usedHeight, int x0, int y0, double originX, double originY, double k) {
    const unsigned char* in = cairo_image_surface_get_data(small);
    const int inStride = cairo_image_surface_get_stride(small);
    cairo_surface_flush(full);
    unsigned char* out = cairo_image_surface_get_data(full);
    const int outStride = cairo_image_surface_get_stride(full);
    // Per device column / row: the first of its two texels and the second's weight.
    struct Tap {
      int index;
      float weight;
    };
    const auto taps = [k](int first, int count, double origin) {
      std::vector<Tap> t(static_cast<size_t>(count));
      for (int i = 0; i < count; ++i) {
        const double u = (first + i + 0.5 - origin) / k - 0.5;
        const double f = std::floor(u);
        t[static_cast<size_t>(i)] = {static_cast<int>(f), static_cast<float>(u - f)};
      }
      return t;
    };
    const auto columns = taps(x0, usedWidth, originX);
    const auto rows = taps(y0, usedHeight, originY);
    const auto texel = [&](int x, int y) -> float {
      if (x < 0 || y < 0 || x >= smallWidth || y >= smallHeight) return 0;
      return in[static_cast<size_t>(y) * inStride + x];
    };
    // One pass along x for the two small rows each output row blends.
    std::vector<float> above(static_cast<size_t>(usedWidth)), below(static_cast<size_t>(usedWidth));
    int aboveRow = INT32_MIN;
    const auto horizontal = [&](int y, std::vector<float>& into) {
      for (int i = 0; i < usedWidth; ++i) {
        const Tap& t = columns[static_cast<size_t>(i)];
        into[static_cast<size_t>(i)] = texel(t.index, y) * (1 - t.weight) + texel(t.index + 1, y) * t.weight;
      }
    };
    for (int j = 0; j < usedHeight; ++j) {
      const Tap& r = rows[static_cast<size_t>(j)];
      if (r.index != aboveRow) {
        if (r.index == aboveRow + 1) {
          std::swap(above, below);
        } else {
          horizontal(r.index, above);
        }
        horizontal(r.index + 1, below);
        aboveRow = r.index;
      }
      unsigned char* line = out + static_cast<size_t>(j) * outStride;
      for (int i = 0; i < usedWidth; ++i) {
        const float v = above[static_cast<size_t>(i)] * (1 - r.weight) + below[static_cast<size_t>(i)] * r.weight;
        line[i] = static_cast<unsigned char>(std::clamp(v + 0.5f, 0.0f, 255.0f));
      }
    }
    cairo_surface_mark_dirty(full);
  }

  static void setDashOn(cairo_t* target, const StrokeStyle& style) {
    std::vector<double> dashes;
    for (double d : style.dashes)
      if (d >= 0) dashes.push_back(d);
    const bool usable = !dashes.empty() && std::any_of(dashes.begin(), dashes.end(), [](double d) { return d > 0; });
    cairo_set_dash(target, usable ? dashes.data() : nullptr, usable ? static_cast<int>(dashes.size()) : 0,
                   style.dashPhase);
  }

  static void paintOn(cairo_t* target, const Path& path, cairo_pattern_t* source, const StrokeStyle* style) {
    setPathOn(target, path);
    cairo_set_source(target, source);
    if (style) {
      setStrokeOn(target, *style);
      setDashOn(target, *style);
      cairo_stroke(target);
      cairo_set_dash(target, nullptr, 0, 0);
    } else {
      cairo_fill(target);
    }
  }

  // Views that lift their artwork off the background draw it twice a frame:
  // once with a shadow, then again on top. Each shape drawn with a shadow is
  // therefore rasterised once into a small layer of its own, laid down, and
  // kept for a while: the same shape with the same paint and transform is
  // laid down again from the layer instead of being rasterised a second
  // time. Laying a layer down over the canvas gives what drawing the shape
  // there would (painting over is associative), up to rounding.
  struct Drawn {
    std::vector<double> key;
    cairo_surface_t* layer = nullptr;
    int x = 0, y = 0;
  };
  std::vector<Drawn> drawn;  // the most recent last
  static constexpr size_t kDrawnKept = 8;
  static constexpr int kLayerMaxPixels = 256 * 256;

  ~Impl() {
    for (auto& d : drawn) cairo_surface_destroy(d.layer);
  }

  std::vector<double> keyFor(const Path& path, const StrokeStyle* style, const std::vector<double>& sourceKey) const {
    std::vector<double> key;
    key.reserve(16 + sourceKey.size() + path.elements().size() * 7);
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    key.insert(key.end(), {m.xx, m.yx, m.xy, m.yy, m.x0, m.y0, static_cast<double>(cairo_get_antialias(cr))});
    if (style) {
      key.insert(key.end(), {1.0, style->width, static_cast<double>(style->cap), static_cast<double>(style->join),
                             style->dashPhase, static_cast<double>(style->dashes.size())});
      key.insert(key.end(), style->dashes.begin(), style->dashes.end());
    } else {
      key.push_back(0);
    }
    key.push_back(static_cast<double>(sourceKey.size()));
    key.insert(key.end(), sourceKey.begin(), sourceKey.end());
    for (const auto& e : path.elements()) {
      key.push_back(static_cast<double>(e.verb));
      for (const auto& pt : e.points) key.insert(key.end(), {pt.x, pt.y});
    }
    return key;
  }

  void layDown(const Drawn& d) {
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_set_source_surface(cr, d.layer, d.x, d.y);
    cairo_paint(cr);
    cairo_restore(cr);
  }

  /// The shape rasterised alone into a layer covering its device pixels;
  /// false where it is too large to be worth keeping.
  bool rasterise(const Path& path, cairo_pattern_t* source, const StrokeStyle* style, Drawn& into) {
    setPath(path);
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
    deviceExtents(style, minX, minY, maxX, maxY);
    if (!(std::isfinite(minX) && std::isfinite(minY) && std::isfinite(maxX) && std::isfinite(maxY))) return false;
    const int x0 = pixelIndex(std::floor(minX) - 1, pixelWidth);
    const int y0 = pixelIndex(std::floor(minY) - 1, pixelHeight);
    const int xe = pixelIndex(std::ceil(maxX) + 1, pixelWidth);
    const int ye = pixelIndex(std::ceil(maxY) + 1, pixelHeight);
    if (xe <= x0 || ye <= y0 || static_cast<long>(xe - x0) * (ye - y0) > kLayerMaxPixels) return false;
    cairo_surface_t* layer = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, xe - x0, ye - y0);
    if (cairo_surface_status(layer) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(layer);
      return false;
    }
    cairo_t* l = cairo_create(layer);
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    m.x0 -= x0;
    m.y0 -= y0;
    cairo_set_matrix(l, &m);
    cairo_set_antialias(l, cairo_get_antialias(cr));
    cairo_set_miter_limit(l, cairo_get_miter_limit(cr));
    paintOn(l, path, source, style);
    cairo_destroy(l);
    into.layer = layer;
    into.x = x0;
    into.y = y0;
    return true;
  }

  /// Fills `path` (or strokes it with `style`) with `source`, whose
  /// description `sourceKey` tells paints apart, after its shadow.
  void draw(const Path& path, cairo_pattern_t* source, const StrokeStyle* style, const std::vector<double>& sourceKey) {
    const bool shadowed = shadows.back() && shadows.back()->color.alpha > 0 && !path.empty();
    drawShadow(path, style);
    if (shadowed || !drawn.empty()) {
      std::vector<double> key = keyFor(path, style, sourceKey);
      for (size_t i = drawn.size(); i-- > 0;) {
        if (drawn[i].key == key) {
          std::rotate(drawn.begin() + static_cast<std::ptrdiff_t>(i), drawn.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                      drawn.end());
          layDown(drawn.back());
          return;
        }
      }
      Drawn d;
      if (shadowed && rasterise(path, source, style, d)) {
        d.key = std::move(key);
        layDown(d);
        if (drawn.size() == kDrawnKept) {
          cairo_surface_destroy(drawn.front().layer);
          drawn.erase(drawn.begin());
        }
        drawn.push_back(std::move(d));
        return;
      }
    }
    paintOn(cr, path, source, style);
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
  impl_->draw(path, p, nullptr, {0, color.red, color.green, color.blue, color.alpha});
  cairo_pattern_destroy(p);
}

void CairoCanvas::stroke(const Path& path, const Color& color, const StrokeStyle& style) {
  cairo_pattern_t* p = cairo_pattern_create_rgba(color.red, color.green, color.blue, color.alpha);
  impl_->draw(path, p, &style, {0, color.red, color.green, color.blue, color.alpha});
  cairo_pattern_destroy(p);
}

namespace {
void addStops(cairo_pattern_t* p, const std::vector<GradientStop>& stops, std::vector<double>& key) {
  for (const auto& s : stops) {
    const double at = std::clamp(s.location, 0.0, 1.0);
    cairo_pattern_add_color_stop_rgba(p, at, s.color.red, s.color.green, s.color.blue, s.color.alpha);
    key.insert(key.end(), {at, s.color.red, s.color.green, s.color.blue, s.color.alpha});
  }
}
}  // namespace

void CairoCanvas::fillLinearGradient(const Path& path, const std::vector<GradientStop>& stops, Point start, Point end) {
  cairo_pattern_t* p = cairo_pattern_create_linear(start.x, start.y, end.x, end.y);
  std::vector<double> key{1, start.x, start.y, end.x, end.y};
  addStops(p, stops, key);
  impl_->draw(path, p, nullptr, key);
  cairo_pattern_destroy(p);
}

void CairoCanvas::fillRadialGradient(const Path& path, const std::vector<GradientStop>& stops, Point c0, double r0,
                                     Point c1, double r1) {
  cairo_pattern_t* p = cairo_pattern_create_radial(c0.x, c0.y, std::max(0.0, r0), c1.x, c1.y, std::max(0.0, r1));
  std::vector<double> key{2, c0.x, c0.y, r0, c1.x, c1.y, r1};
  addStops(p, stops, key);
  impl_->draw(path, p, nullptr, key);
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
