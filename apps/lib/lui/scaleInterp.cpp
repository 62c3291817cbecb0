/*
 * scaleInterp.cpp --
 *
 *    The interpolation of scaled pictures.
 */
#include "lui/scaleInterp.h"

namespace lui {

/* Below this many pixels in either direction smoothing only blurs. */
static const int SCALE_SMOOTH_MIN = 11;

GdkInterpType
GetScaleInterp(int width, int height)
{
   return width < SCALE_SMOOTH_MIN || height < SCALE_SMOOTH_MIN ? GDK_INTERP_NEAREST
                                                               : GDK_INTERP_BILINEAR;
}

} // namespace lui
