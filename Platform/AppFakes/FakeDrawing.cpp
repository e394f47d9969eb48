/*
 * Implements the drawing fakes: a canvas that appends one text line per call to `ops` and keeps
 * each filled, stroked or clipped path in `paths`, and a measurer that sizes text from fixed
 * per-character metrics. `height` is built on `lines`, and both `lines` and `width` count UTF-8
 * code points rather than bytes.
 */
#include "Platform/AppFakes/FakeDrawing.hpp"

#include <cmath>
#include <cstdio>
#include <sstream>

namespace platform::app::fake {

namespace {
// Formats with %g, so whole numbers print without decimals (1 gives "1", 0.5 gives "0.5") and at
// most six significant digits are kept.
std::string num(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}
std::string color(const Color& c) {
  return "rgba(" + num(c.red) + "," + num(c.green) + "," + num(c.blue) + "," + num(c.alpha) + ")";
}
std::string path(const Path& p) { return "path(" + std::to_string(p.elements().size()) + ")"; }

/// Code points of a UTF-8 text (continuation bytes do not count).
size_t codePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}
}  // namespace

void RecordingCanvas::fill(const Path& p, const Color& c) {
  paths.push_back(p);
  ops.push_back("fill " + color(c) + " " + path(p));
}

void RecordingCanvas::stroke(const Path& p, const Color& c, const StrokeStyle& s) {
  paths.push_back(p);
  ops.push_back("stroke " + color(c) + " width " + num(s.width) + " " + path(p));
}

void RecordingCanvas::fillLinearGradient(const Path& p, const std::vector<GradientStop>& stops, Point a, Point b) {
  paths.push_back(p);
  ops.push_back("linear " + std::to_string(stops.size()) + " stops (" + num(a.x) + "," + num(a.y) + ")-(" + num(b.x) +
                "," + num(b.y) + ") " + path(p));
}

void RecordingCanvas::fillRadialGradient(const Path& p, const std::vector<GradientStop>& stops, Point c0, double r0,
                                         Point, double r1) {
  paths.push_back(p);
  ops.push_back("radial " + std::to_string(stops.size()) + " stops at (" + num(c0.x) + "," + num(c0.y) + ") r " +
                num(r0) + "-" + num(r1) + " " + path(p));
}

void RecordingCanvas::setShadow(const Shadow& s) {
  ops.push_back("shadow " + num(s.offset.width) + "," + num(s.offset.height) + " blur " + num(s.blurRadius) + " " +
                color(s.color));
}

void RecordingCanvas::clip(const Path& p) {
  paths.push_back(p);
  ops.push_back("clip " + path(p));
}

void RecordingCanvas::drawImage(const Image& image, Rect into, double opacity) {
  ops.push_back("image " + std::to_string(image.width) + "x" + std::to_string(image.height) + " into " +
                num(into.origin.x) + "," + num(into.origin.y) + " " + num(into.size.width) + "x" +
                num(into.size.height) + " alpha " + num(opacity));
}

int FixedMetricsMeasurer::lines(const std::string& text, const Font& font, double width) const {
  const double cw = characterWidth * font.size;
  // Characters per line, at least 1. A width or character width that is not positive gives the
  // maximum size_t, which turns wrapping off. Example: width 23, font size 10 and character width
  // 0.5 give 5 per character and floor(4.6) = 4 per line.
  const size_t perLine = width > 0 && cw > 0 ? std::max<size_t>(1, static_cast<size_t>(std::floor(width / cw)))
                                             : static_cast<size_t>(-1);
  int lines = 0;
  std::istringstream paragraphs(text);
  for (std::string paragraph; std::getline(paragraphs, paragraph);) {
    ++lines;
    size_t used = 0;
    std::istringstream words(paragraph);
    for (std::string word; words >> word;) {
      size_t len = codePoints(word);
      // A word after others needs one space. At 4 per line, "ab" then "cde" needs 6, so "cde"
      // starts a new line. A lone "abcdefghij" adds two lines in the loop below and leaves 2 used.
      const size_t need = used == 0 ? len : used + 1 + len;
      if (need <= perLine) {
        used = need;
        continue;
      }
      if (used > 0) ++lines;
      while (len > perLine) {  // a word longer than a line breaks
        len -= perLine;
        ++lines;
      }
      used = len;
    }
  }
  // getline yields no empty paragraph after a final newline, so that last empty line is counted
  // here. Empty text still reports one line.
  if (!text.empty() && text.back() == '\n') ++lines;
  return std::max(1, lines);
}

double FixedMetricsMeasurer::height(const std::string& text, const Font& font, double width) const {
  return lines(text, font, width) * lineHeight * font.size;
}

double FixedMetricsMeasurer::width(const std::string& text, const Font& font) const {
  size_t longest = 0;
  std::istringstream in(text);
  // Width ignores wrapping: the longest newline-separated line sets it.
  for (std::string line; std::getline(in, line);) longest = std::max(longest, codePoints(line));
  return static_cast<double>(longest) * characterWidth * font.size;
}

}  // namespace platform::app::fake
