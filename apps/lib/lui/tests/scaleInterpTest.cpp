/*
 * scaleInterpTest.cpp --
 *
 *    The interpolation of a scaled picture by its target size: the edge at
 *    11 pixels, in either direction.
 */
#include <gtest/gtest.h>

#include "lui/scaleInterp.h"

namespace {

TEST(ScaleInterp, NearestBelowElevenPixelsInEitherDirection)
{
   const struct Case {
      int width, height;
      GdkInterpType interp;
   } cases[] = {
      {10, 300, GDK_INTERP_NEAREST},
      {300, 10, GDK_INTERP_NEAREST},
      {10, 10, GDK_INTERP_NEAREST},
      {0, 0, GDK_INTERP_NEAREST},
      {1, 1000, GDK_INTERP_NEAREST},
      {11, 11, GDK_INTERP_BILINEAR},
      {11, 40, GDK_INTERP_BILINEAR},
      {800, 600, GDK_INTERP_BILINEAR},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.interp, lui::GetScaleInterp(c.width, c.height))
         << c.width << " by " << c.height;
   }
}

} // namespace
