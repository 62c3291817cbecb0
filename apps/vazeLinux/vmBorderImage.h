/*
 * vmBorderImage.h --
 *
 *    VmBorderImage: a picture framed by stretched copies of its own edge
 *    pixels, so that it blends into a larger area: its first and last pixel
 *    rows above and below, its first and last pixel columns left and right,
 *    its corner pixels in the corners.  Each border has a size (0 leaves it
 *    out) and may take spare space.
 */
#pragma once

#include <gtk/gtk.h>

typedef struct VmBorderImage {
   GtkTable table;
} VmBorderImage;

typedef struct VmBorderImageClass {
   GtkTableClass parentClass;
} VmBorderImageClass;

GType VmBorderImage_GetType(void);
/* The picture stays the caller's; the pieces hold references of their own. */
GtkWidget *VmBorderImage_New(GdkPixbuf *picture, int leftWidth, gboolean leftExpand,
                             int rightWidth, gboolean rightExpand, int topHeight,
                             gboolean topExpand, int bottomHeight, gboolean bottomExpand);
