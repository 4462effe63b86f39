/*
 * Checks the tray's pure helpers: the status line and enabled flag chosen for each sync state, the
 * 60-character shortening of error text, character-counted prefixes, and the badge images. The
 * image tests paint an opaque white 44×44 square, draw a badge on it, then compare each pixel's
 * alpha against a shape predicate for that badge. The last test covers the fill primitives on
 * reversed rectangles, a zero-radius disc and shapes clipped at the image edges.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tray/tray_icon.h"
#include "app/tray/tray_status.h"

namespace vorlix::app {
namespace {

TEST(TrayStatusLineTest, EveryState) {
  // One row per input combination: the raw state name, the optional detail, guard and progress,
  // then the expected line (text and badge) and whether the status entry is enabled.
  struct Case {
    std::string state;
    std::optional<std::string> detail;
    std::optional<SyncGuard> guard;
    std::optional<SyncStatusProgress> progress;
    TrayStatusLine line;
    bool enabled;
  };
  // The third field is the message that the error rows expect after "Erreur : "; the maintenance
  // row shows that a guard is ignored outside "error".
  const SyncGuard guard{"acme", "Acme", "Suppression massive suspendue"};
  // The table pins these rules. Progress {0, 0} falls back to the bare "Synchronisation…", like no
  // progress at all. An error prefers a non-empty detail, then the guard's message, then the
  // generic text. signed_out ignores its detail. Matching is case-sensitive, so "Idle" and any
  // unknown state echo the state name with no badge. Only the error and signed_out rows enable the
  // entry.
  const Case cases[] = {
      {"idle", std::nullopt, std::nullopt, std::nullopt, {"À jour", TrayBadge::None}, false},
      {"syncing", std::nullopt, std::nullopt, SyncStatusProgress{3, 10, "a.txt"},
       {"Synchronisation 3/10", TrayBadge::Dot}, false},
      {"syncing", std::nullopt, std::nullopt, SyncStatusProgress{0, 0, std::nullopt},
       {"Synchronisation…", TrayBadge::Dot}, false},
      {"syncing", std::nullopt, std::nullopt, std::nullopt, {"Synchronisation…", TrayBadge::Dot}, false},
      {"paused", std::nullopt, std::nullopt, std::nullopt, {"En pause", TrayBadge::Pause}, false},
      {"error", "Réseau", std::nullopt, std::nullopt, {"Erreur : Réseau", TrayBadge::Alert}, true},
      // An empty detail is not replaced by the guard's message.
      {"error", "", guard, std::nullopt, {"Erreur de synchronisation", TrayBadge::Alert}, true},
      {"error", std::nullopt, guard, std::nullopt, {"Erreur : Suppression massive suspendue", TrayBadge::Alert}, true},
      {"error", std::nullopt, std::nullopt, std::nullopt, {"Erreur de synchronisation", TrayBadge::Alert}, true},
      {"signed_out", "Session expirée — reconnectez-vous.", std::nullopt, std::nullopt,
       {"Déconnecté — reconnexion requise", TrayBadge::Alert}, true},
      {"Idle", std::nullopt, std::nullopt, std::nullopt, {"Idle", TrayBadge::None}, false},
      {"maintenance", "x", guard, std::nullopt, {"maintenance", TrayBadge::None}, false},
  };
  for (const Case& c : cases) {
    // The state is streamed after each check so a failing row names itself.
    EXPECT_EQ(tray_status_line(c.state, c.detail, c.guard, c.progress), c.line) << c.state;
    EXPECT_EQ(tray_status_entry_enabled(c.state), c.enabled) << c.state;
  }
  // A 70-character guard message exceeds the limit: 59 characters survive and "…" makes 60. The
  // "Erreur : " prefix is added outside that count.
  const std::string long_message(70, 'm');
  EXPECT_EQ(tray_status_line("error", std::nullopt, SyncGuard{std::nullopt, "P", long_message}, std::nullopt).text,
            "Erreur : " + std::string(59, 'm') + "…");
}

TEST(ShortenErrorTextTest, SixtyCharacterRule) {
  const std::string sixty_accented = std::string(58, 'a') + "éé";  // 60 characters, 62 bytes
  std::string ten_words;                                            // 10 × "mot45" + 9 spaces = 59
  // Exactly the room left before the ellipsis, so adding any further word forces a cut.
  for (int i = 0; i < 10; ++i) ten_words += (i ? " " : "") + std::string("mot45");
  std::string double_spaced;  // 61 characters, 50 once single-spaced
  for (int i = 0; i < 11; ++i) double_spaced += (i ? "  " : "") + std::string("abcd");
  ASSERT_EQ(double_spaced.size(), 64u);
  // Eleven "abcd" joined by two spaces give 44 + 20 = 64 characters. Cutting to 61 leaves ten
  // "abcd  " groups and a lone "a".
  double_spaced.resize(61);

  struct Case {
    std::string in;
    std::string out;
  };
  // Up to 60 characters pass whole, as the 62-byte accented row shows, so the limit counts
  // characters, not bytes. Longer text keeps whole words while they fit in 59 characters, then
  // adds "…". A first word longer than 59 is cut at 59 characters. Once a word fails, later words
  // are not tried. Leading tabs and spaces are dropped, and a run of no-break spaces separates
  // words like one space.
  const Case cases[] = {
      {sixty_accented, sixty_accented},
      {"", ""},
      {ten_words + " z", ten_words + "…"},  // 61: the last word no longer fits
      {std::string(70, 'x') + " fin", std::string(59, 'x') + "…"},
      {std::string(70, 'x'), std::string(59, 'x') + "…"},
      {"\u00e9" + std::string(69, 'e'), "\u00e9" + std::string(58, 'e') + "…"},
      {"court " + std::string(70, 'y'), "court…"},  // no later word is tried
      {" \t" + std::string(30, 'a') + "\u00a0\u00a0" + std::string(30, 'b'),
       std::string(30, 'a') + "…"},
  };
  for (const Case& c : cases) EXPECT_EQ(shorten_error_text(c.in), c.out) << c.in;

  // Every word fits once the runs are collapsed, and "…" still follows.
  std::string single_spaced;
  for (int i = 0; i < 10; ++i) single_spaced += "abcd ";
  // The raw text's 61 characters trigger shortening, yet the collapsed words (51 characters) all
  // fit in 59. So every word is kept, with single spaces, before the "…".
  EXPECT_EQ(shorten_error_text(double_spaced), single_spaced + "a…");
}

TEST(TakeCharsTest, CountsScalarsNotBytes) {
  // é, € and the emoji take 2, 3 and 4 bytes in UTF-8, yet each counts as one, so a limit of 3
  // keeps all three and drops "z". A limit past the end returns the whole text, and 0 returns
  // nothing.
  EXPECT_EQ(take_chars("é€\U0001F600z", 3), "é€\U0001F600");
  EXPECT_EQ(take_chars("ab", 59), "ab");
  EXPECT_EQ(take_chars("ab", 0), "");
}

// An opaque white square: every pixel that a badge clears and does not redraw
// must come out transparent, none may stay white by accident.
TrayImage white_square(std::uint32_t side) {
  // Four bytes per pixel, the fourth being alpha, all set to 255.
  TrayImage image{std::vector<std::uint8_t>(side * side * 4, 255), side, side};
  return image;
}

std::uint8_t alpha(const TrayImage& image, int x, int y) {
  // Rows are width pixels long and each pixel takes 4 bytes, so byte 3 of a pixel is its alpha;
  // the index is computed in size_t.
  return image.pixels[(static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 4 + 3];
}

// The cleared area on a 44-pixel icon: a disc of radius 9 (81 = 9²) around (33, 33), edge
// included.
bool in_cleared_disc(int x, int y) { return (x - 33) * (x - 33) + (y - 33) * (y - 33) <= 81; }

// Every pixel of the cleared disc: opaque white where the badge draws, else
// (255, 255, 255, 0); every pixel outside it untouched.
void expect_badge(TrayBadge badge, bool (*drawn)(int x, int y)) {
  const TrayImage image = tray_icon_image(white_square(44), badge);
  // A badge must not change the buffer's size.
  ASSERT_EQ(image.pixels.size(), 44u * 44u * 4u);
  for (int y = 0; y < 44; ++y) {
    for (int x = 0; x < 44; ++x) {
      const auto at = (static_cast<std::size_t>(y) * 44 + static_cast<std::size_t>(x)) * 4;
      // ANDing the three colour bytes gives 255 only when each is 255, so cleared pixels keep a
      // white colour with zero alpha.
      EXPECT_EQ(image.pixels[at] & image.pixels[at + 1] & image.pixels[at + 2], 255);
      // For Dot, (33, 40) lies in the cleared disc (49 ≤ 81) but outside the dot (49 > 36), so its
      // alpha is 0; (0, 0) is outside the disc and stays 255.
      const int expected = !in_cleared_disc(x, y) || drawn(x, y) ? 255 : 0;
      EXPECT_EQ(alpha(image, x, y), expected) << "(" << x << ", " << y << ")";
    }
  }
}

TEST(TrayIconImageTest, BadgesOnA44Square) {
  // No badge returns the image byte for byte.
  EXPECT_EQ(tray_icon_image(white_square(44), TrayBadge::None), white_square(44));
  // Dot: radius 6 (36 = 6²) around the same centre.
  expect_badge(TrayBadge::Dot, [](int x, int y) { return (x - 33) * (x - 33) + (y - 33) * (y - 33) <= 36; });
  // Pause: two 5-pixel-wide bars, at x 27–31 and 35–39, over rows 27–39.
  expect_badge(TrayBadge::Pause, [](int x, int y) {
    return y >= 27 && y <= 39 && ((x >= 27 && x <= 31) || (x >= 35 && x <= 39));
  });
  // Alert: a 3-pixel bar at x 32–34 over rows 27–33, above a radius-2 dot at (33, 38).
  expect_badge(TrayBadge::Alert, [](int x, int y) {
    const bool bar = x >= 32 && x <= 34 && y >= 27 && y <= 33;
    return bar || (x - 33) * (x - 33) + (y - 38) * (y - 38) <= 4;
  });

  const TrayImage dot = tray_icon_image(white_square(44), TrayBadge::Dot);
  // Edges are inclusive: (33, 27) is 6 from the centre, 36 ≤ 36, so it is drawn; (33, 26) gives 49
  // and is cleared.
  EXPECT_EQ(alpha(dot, 33, 27), 255);
  EXPECT_EQ(alpha(dot, 33, 26), 0);
  EXPECT_EQ(alpha(dot, 39, 33), 255);
  EXPECT_EQ(alpha(dot, 40, 33), 0);
  const TrayImage alert = tray_icon_image(white_square(44), TrayBadge::Alert);
  // Rows 34 and 35 form the gap between the bar, which ends at 33, and the dot, which spans 36 to
  // 40. Row 41 gives 9 > 4 and is cleared.
  EXPECT_EQ(alpha(alert, 33, 34), 0);
  EXPECT_EQ(alpha(alert, 33, 35), 0);
  EXPECT_EQ(alpha(alert, 33, 36), 255);
  EXPECT_EQ(alpha(alert, 33, 40), 255);
  EXPECT_EQ(alpha(alert, 33, 41), 0);
}

TEST(TrayIconImageTest, SmallImagesStayInsideTheirPixels) {
  // e = 4 and the centre at (1, 1): most of the badge falls outside.
  for (TrayBadge badge : {TrayBadge::Dot, TrayBadge::Pause, TrayBadge::Alert}) {
    const TrayImage image = tray_icon_image(white_square(8), badge);
    // Only the buffer size is checked here; no pixel values are compared.
    EXPECT_EQ(image.pixels.size(), 8u * 8u * 4u);
  }
}

TEST(FillPrimitivesTest, EdgesAndEmptyShapes) {
  std::vector<std::uint8_t> pixels(4 * 4 * 4, 0);
  const auto untouched = pixels;
  // The arguments are the corners x0, y0, x1, y1. Reversing either pair draws nothing, so the
  // buffer still equals its copy.
  fill_rect(pixels, 4, 4, 2, 0, 1, 3);  // x0 > x1
  fill_rect(pixels, 4, 4, 0, 2, 3, 1);  // y0 > y1
  EXPECT_EQ(pixels, untouched);

  // Radius 0 paints only the centre (1, 2), index 2 × 4 + 1 = 9, with the given alpha 200 and
  // colour byte 255.
  fill_disc(pixels, 4, 4, 1, 2, 0, 200);
  for (int i = 0; i < 16; ++i) {
    const bool centre = i == 2 * 4 + 1;
    EXPECT_EQ(pixels[i * 4 + 3], centre ? 200 : 0) << i;
    EXPECT_EQ(pixels[i * 4], centre ? 255 : 0) << i;
  }

  // Reaching past the right and bottom edges (and the left one).
  std::vector<std::uint8_t> cut(4 * 4 * 4, 0);
  // Ends beyond the 4×4 image are clipped, leaving x and y 2–3 set. The disc centred at (-1, 0)
  // with radius 1 reaches only (0, 0), at squared distance 1.
  fill_rect(cut, 4, 4, 2, 2, 9, 9);
  fill_disc(cut, 4, 4, -1, 0, 1, 255);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      const bool set = (x >= 2 && y >= 2) || (x == 0 && y == 0);
      EXPECT_EQ(cut[(y * 4 + x) * 4 + 3], set ? 255 : 0) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace vorlix::app
