/*
 * duzPattern.h --
 *
 *    What the display stand-in draws (tests/peers/duzdraw), as the console
 *    page's captures show it: four quadrants (red, green, blue, yellow)
 *    inside a 2-pixel white border, and a magenta frame counter above the
 *    bottom border.  The reference picture beside the tests is a 640 x 480
 *    frame with the counter masked (GuestFrame).
 */
#pragma once

#include <string>

#include <gdkmm/pixbuf.h>

#include "guiCapture.h"
#include "guiSession.h"

namespace duztest {

/* The session the display tests run in: a screen with room for a 1000 x
 * 700 guest beside the page's chrome.  False (and why) when it cannot be
 * had. */
inline bool
StartScreen(std::string *why)
{
   guitest::SessionOptions options;
   options.width = 1280;
   options.height = 1024;
   return guitest::Session::Start(options, why);
}

const guitest::Rgb kRed = {255, 0, 0};
const guitest::Rgb kGreen = {0, 255, 0};
const guitest::Rgb kBlue = {0, 0, 255};
const guitest::Rgb kYellow = {255, 255, 0};
const guitest::Rgb kMagenta = {255, 0, 255};

/* The frame counter of a guest whose frame is `height` high, relative to
 * the frame: 6 rows above the bottom border, from the left border, at most
 * 128 wide. */
inline guitest::Rect
CounterArea(int height)
{
   return {2, height - 2 - 6, 128, 6};
}

/*
 * The stand-in's frame of a `width` x `height` guest at (x, y) of `shot`,
 * its frame counter painted black (the bar changes with every frame).  A
 * copy; null when the frame is not inside the shot.
 */
inline Glib::RefPtr<Gdk::Pixbuf>
GuestFrame(const Glib::RefPtr<Gdk::Pixbuf> &shot, int x, int y, int width, int height)
{
   if (!shot || x < 0 || y < 0 || x + width > shot->get_width() ||
       y + height > shot->get_height()) {
      return Glib::RefPtr<Gdk::Pixbuf>();
   }
   Glib::RefPtr<Gdk::Pixbuf> frame =
      Gdk::Pixbuf::create_subpixbuf(shot, x, y, width, height)->copy();
   const guitest::Rect bar = CounterArea(height);
   Gdk::Pixbuf::create_subpixbuf(frame, bar.x, bar.y, bar.width, bar.height)->fill(0x000000ff);
   return frame;
}

/* The reference picture of a 640 x 480 frame, beside the tests. */
inline std::string
PatternReference()
{
   return guitest::ReferencePath(__FILE__, "duzStandinPattern.png");
}

/*
 * Checks the 640 x 480 frame at (x, y) of `shot`: each quadrant's bounds,
 * the frame counter over the blue, and the frame against the reference
 * (saved as artifact `name`).
 */
inline void
ExpectPattern(const Glib::RefPtr<Gdk::Pixbuf> &shot, int x, int y, const std::string &name)
{
   const struct {
      const char *name;
      guitest::Rgb colour;
      guitest::Rect bounds;   // relative to the frame
   } quadrants[] = {
      {"red", kRed, {2, 2, 318, 238}},
      {"green", kGreen, {320, 2, 318, 238}},
      {"blue", kBlue, {2, 240, 318, 238}},
      {"yellow", kYellow, {320, 240, 318, 238}},
   };
   for (const auto &q : quadrants) {
      guitest::Rect r = guitest::BoundsOfColour(shot, q.colour, 8);
      EXPECT_EQ(x + q.bounds.x, r.x) << q.name;
      EXPECT_EQ(y + q.bounds.y, r.y) << q.name;
      EXPECT_EQ(q.bounds.width, r.width) << q.name;
      EXPECT_EQ(q.bounds.height, r.height) << q.name;
   }
   guitest::Rect bar = CounterArea(480);
   bar.x += x;
   bar.y += y;
   EXPECT_GT(guitest::ShareOfColour(shot, bar, kMagenta, 8), 0.0) << "no frame counter";
   Glib::RefPtr<Gdk::Pixbuf> frame = GuestFrame(shot, x, y, 640, 480);
   ASSERT_TRUE(frame) << "the frame is not inside the capture";
   guitest::Comparison cmp = guitest::CompareWithReference(frame, PatternReference(), name);
   EXPECT_TRUE(cmp.same) << cmp.message;
}

} // namespace duztest
