/*
 * vmImage.h --
 *
 *    VmImage: a picture stretched to whatever size the widget is given.
 *    It asks for the picture's own size; at each allocation of a new size
 *    it shows a copy scaled to that size (the source picture is never
 *    changed), and an allocation of the size it already shows scales
 *    nothing.  The widget owns one reference of the picture, released once
 *    when it is destroyed.
 */
#pragma once

#include <gtk/gtk.h>

typedef struct VmImage {
   GtkBin bin;
   GdkPixbuf *picture;
   int width;
   int height;
   GtkWidget *image;   // the child showing the scaled copy, or NULL
} VmImage;

typedef struct VmImageClass {
   GtkBinClass parentClass;
} VmImageClass;

GType VmImage_GetType(void);
/* Takes over the caller's reference of `picture`. */
GtkWidget *VmImage_New(GdkPixbuf *picture);

#define VM_IMAGE(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), VmImage_GetType(), VmImage))
