/*
 * scaleInterp.h --
 *
 *    The interpolation every scaled picture of the console uses: a picture
 *    scaled to fewer than 11 pixels in either direction is too small for
 *    smoothing to help (it only blurs), so it takes nearest-neighbour
 *    sampling; anything larger is scaled bilinearly.
 */
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace lui {

GdkInterpType GetScaleInterp(int width, int height);

} // namespace lui
