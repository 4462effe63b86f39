/*
 * Draws badges with two primitives that skip any pixel outside w × h, so a badge near an edge is
 * clipped. Every badge size scales from e, a fifth of the height with a floor of 4.
 */
#include "app/tray/tray_icon.h"

#include <algorithm>
#include <cstddef>

namespace vorlix::app {
namespace {

void set_pixel(std::vector<std::uint8_t>& pixels, std::int32_t w, std::int32_t h, std::int32_t x, std::int32_t y,
               std::uint8_t alpha) {
  if (x < 0 || x >= w || y < 0 || y >= h) return;
  const auto at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 4;
  pixels[at] = 255;
  pixels[at + 1] = 255;
  pixels[at + 2] = 255;
  pixels[at + 3] = alpha;
}

}  // namespace

void fill_disc(std::vector<std::uint8_t>& pixels, std::int32_t w, std::int32_t h, std::int32_t cx, std::int32_t cy,
               std::int32_t r, std::uint8_t alpha) {
  for (std::int32_t dy = -r; dy <= r; ++dy) {
    for (std::int32_t dx = -r; dx <= r; ++dx) {
      if (dx * dx + dy * dy <= r * r) set_pixel(pixels, w, h, cx + dx, cy + dy, alpha);
    }
  }
}

void fill_rect(std::vector<std::uint8_t>& pixels, std::int32_t w, std::int32_t h, std::int32_t x0, std::int32_t y0,
               std::int32_t x1, std::int32_t y1) {
  for (std::int32_t y = y0; y <= y1; ++y) {
    for (std::int32_t x = x0; x <= x1; ++x) set_pixel(pixels, w, h, x, y, 255);
  }
}

TrayImage tray_icon_image(TrayImage plain, TrayBadge badge) {
  if (badge == TrayBadge::None) return plain;
  auto& px = plain.pixels;
  const auto w = static_cast<std::int32_t>(plain.width);
  const auto h = static_cast<std::int32_t>(plain.height);
  // Example: a 32-pixel-high square icon gives e = 6, centre (23, 23), a cleared disc of radius 7
  // and v = 4.
  const std::int32_t e = std::max(4, h / 5);
  const std::int32_t cx = w - e - 3;
  const std::int32_t cy = h - e - 3;
  // Clearing to alpha 0 first keeps the plain image from showing through the gaps between the
  // badge's strokes.
  fill_disc(px, w, h, cx, cy, e + 1, 0);
  const std::int32_t v = (3 * e) / 4;
  switch (badge) {
    case TrayBadge::Dot:
      fill_disc(px, w, h, cx, cy, v, 255);
      break;
    case TrayBadge::Pause: {
      // For e = 6: q = 1 and p = 4, so the bars span cx − 4 to cx − 1 and cx + 1 to cx + 4, with a
      // one-pixel gap at cx.
      const std::int32_t q = e / 4;
      const std::int32_t p = e / 2 + e / 4;
      fill_rect(px, w, h, cx - p, cy - v, cx - q, cy + v);
      fill_rect(px, w, h, cx + q, cy - v, cx + p, cy + v);
      break;
    }
    case TrayBadge::Alert: {
      // For e = 6: t = 2 and o = 1, giving a three-pixel stroke from cy − 4 down to cy and a dot
      // of radius 2 centred at cy + 3.
      const std::int32_t t = std::max(2, e / 3);
      const std::int32_t o = t / 2;
      fill_rect(px, w, h, cx - o, cy - v, cx + o, cy);
      fill_disc(px, w, h, cx, cy + (5 * e) / 8, std::max(2, e / 4), 255);
      break;
    }
    case TrayBadge::None:
      break;
  }
  return plain;
}

}  // namespace vorlix::app
