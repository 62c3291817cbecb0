/*
 * vmScreenshot.h --
 *
 *    VmScreenshot: a picture of a guest's screen, shown at its own size or
 *    scaled (aspect kept) into the space it is given.  A clickable view
 *    switches between the two at each click of the first button and emits
 *    "vm_scale_changed"; it shows the hand cursor.  The widget owns one
 *    reference of the picture, released once when it is destroyed.
 */
#pragma once

#include <gtk/gtk.h>

typedef struct VmScreenshot {
   GtkEventBox box;
   GdkPixbuf *picture;
   int pictureWidth;
   int pictureHeight;
   gboolean clickable;
   gboolean scaled;
   GtkWidget *image;   // the current child image, or NULL
} VmScreenshot;

typedef struct VmScreenshotClass {
   GtkEventBoxClass parentClass;
   void (*scaleChanged)(VmScreenshot *screenshot);   // "vm_scale_changed"
} VmScreenshotClass;

GType VmScreenshot_GetType(void);
/* Takes over one reference of `picture`. */
GtkWidget *VmScreenshot_New(GdkPixbuf *picture, gboolean clickable, gboolean scaled);
gboolean VmScreenshot_GetScaled(VmScreenshot *screenshot);

#define VM_SCREENSHOT(obj) \
   (G_TYPE_CHECK_INSTANCE_CAST((obj), VmScreenshot_GetType(), VmScreenshot))
