// The tray icon's pictures: the plain tray image with a small white badge
// drawn into its lower-right corner. Pure computations on the caller's copy of
// the pixels; thread-safe. Decoding "tray.png" is the shell's (gdk-pixbuf).
#pragma once

#include <cstdint>
#include <vector>

#include "app/tray/tray_status.h"

namespace vorlix::app {

// Tight RGBA pixels, row by row from the top: pixel (x, y) starts at byte
// (y × width + x) × 4.
struct TrayImage {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const TrayImage&) const = default;
};

// `plain` (the decoded "tray.png") with `badge` drawn: None leaves it as it
// is; the others first clear a disc of radius e + 1 (e = max(4, h / 5)) around
// (w − e − 3, h − e − 3) to transparent white, then draw a dot, two bars or an
// exclamation mark in opaque white.
TrayImage tray_icon_image(TrayImage plain, TrayBadge badge);

// Sets every pixel of the disc (dx² + dy² ≤ r²) that lies inside the image to
// (255, 255, 255, alpha). `pixels` holds w × h × 4 bytes.
void fill_disc(std::vector<std::uint8_t>& pixels, std::int32_t w, std::int32_t h, std::int32_t cx, std::int32_t cy,
               std::int32_t r, std::uint8_t alpha);
// Sets every pixel of the inclusive rectangle that lies inside the image to
// opaque white; nothing when x0 > x1 or y0 > y1.
void fill_rect(std::vector<std::uint8_t>& pixels, std::int32_t w, std::int32_t h, std::int32_t x0, std::int32_t y0,
               std::int32_t x1, std::int32_t y1);

}  // namespace vorlix::app
