/*
 * vmScreenshot.cpp --
 *
 *    A guest screen's picture, at its own size or scaled to fit.
 */
#include "vmScreenshot.h"

#include "lui/scaleInterp.h"
#include "panic.h"

// Shows a picture in an event box, either at its own size or as the largest copy of the same shape
// that fits the allocation. A click with button 1 flips the mode, discards the child image, asks
// for a new layout and emits a signal; the next allocation then builds the image for the new mode.
// The child image is thus a cache that the allocation handler fills, while the source picture
// stays unchanged until the widget is destroyed.
static GtkEventBoxClass *vmScreenshotParent;

static void
VmScreenshotRealize(GtkWidget *widget)
{
   // The parent must go first: it creates the window on which the cursor is set.
   GTK_WIDGET_CLASS(vmScreenshotParent)->realize(widget);
   if (VM_SCREENSHOT(widget)->clickable) {
      GdkCursor *hand = gdk_cursor_new_for_display(gtk_widget_get_display(widget), GDK_HAND2);
      gdk_window_set_cursor(widget->window, hand);
      // The window keeps its own reference to the cursor.
      gdk_cursor_unref(hand);
   }
}

static gboolean
VmScreenshotButtonPress(GtkWidget *widget, GdkEventButton *event)
{
   if (!VM_SCREENSHOT(widget)->clickable) {
      return FALSE;
   }
   // GTK reports a double click as an extra event of another type after the second press; the type
   // test keeps that event from grabbing again. The grab directs the matching release to this
   // widget.
   if (event->type == GDK_BUTTON_PRESS && event->button == 1) {
      gtk_grab_add(widget);
   }
   // When clickable, presses of the other buttons are consumed too, without any effect.
   return TRUE;
}

static gboolean
VmScreenshotButtonRelease(GtkWidget *widget, GdkEventButton *event)
{
   VmScreenshot *self = VM_SCREENSHOT(widget);
   if (!self->clickable) {
      return FALSE;
   }
   if (event->button != 1) {
      return TRUE;
   }
   gtk_grab_remove(widget);
   if (self->image != NULL) {
      // The unscaled branch of VmScreenshotSizeAllocate builds an image only if there is none, so
      // a scaled copy left here would remain on show after switching to full size.
      gtk_container_remove(GTK_CONTAINER(self), self->image);   // clears the field
   }
   self->scaled = !self->scaled;
   gtk_widget_queue_resize(widget);
   // Emitted after the flip, so a handler calling VmScreenshot_GetScaled gets the new mode.
   g_signal_emit_by_name(self, "vm_scale_changed");
   return TRUE;
}

static void
VmScreenshotSizeRequest(GtkWidget *widget, GtkRequisition *req)
{
   VmScreenshot *self = VM_SCREENSHOT(widget);
   if (self->scaled) {
      if (self->image != NULL) {
         GtkRequisition unused;
         // Keeps the child's cached request current, because the scaled branch of the allocation
         // compares it with the wanted size.
         gtk_widget_size_request(self->image, &unused);
      }
      // Asking for nothing lets the container shrink the widget freely; the picture then adapts to
      // whatever size it is given.
      req->width = 0;
      req->height = 0;
   } else {
      req->width = self->pictureWidth;
      req->height = self->pictureHeight;
   }
}

/* Replaces the child by an image of `pixbuf` (which it references). */
static void
VmScreenshotSetImage(VmScreenshot *self, GdkPixbuf *pixbuf)
{
   GtkWidget *image = gtk_image_new_from_pixbuf(pixbuf);
   if (self->image != NULL) {
      gtk_container_remove(GTK_CONTAINER(self), self->image);
   }
   self->image = image;
   gtk_container_add(GTK_CONTAINER(self), image);
   gtk_widget_show(image);
   GtkRequisition req;
   // Fills the new child's cached request, from which the next allocation learns the size on show.
   gtk_widget_size_request(image, &req);
}

static void
VmScreenshotSizeAllocate(GtkWidget *widget, GtkAllocation *alloc)
{
   VmScreenshot *self = VM_SCREENSHOT(widget);
   widget->allocation = *alloc;
   int w = self->pictureWidth;
   int h = self->pictureHeight;
   if (self->picture == NULL) {
      return;   // destroyed
   }
   if (self->scaled) {
      /* The largest size of the picture's shape inside the allocation. */
      if ((gint64)alloc->width * self->pictureHeight <=
          (gint64)alloc->height * self->pictureWidth) {
         w = alloc->width;
         h = (int)((gint64)alloc->width * self->pictureHeight / self->pictureWidth);
      } else {
         h = alloc->height;
         w = (int)((gint64)alloc->height * self->pictureWidth / self->pictureHeight);
      }
      // Integer division can give 0 for a very flat or narrow picture: one of 1000x1 fitted to a
      // width of 100 gets height 0, which becomes 1.
      w = MAX(w, 1);
      h = MAX(h, 1);
      // Sizes are at least 1 here, so -1 never matches and a missing child always leads to a new
      // image.
      GtkRequisition req = {-1, -1};
      if (self->image != NULL) {
         gtk_widget_get_child_requisition(self->image, &req);
      }
      if (req.width != w || req.height != h) {
         GdkPixbuf *scaled =
            gdk_pixbuf_scale_simple(self->picture, w, h, lui::GetScaleInterp(w, h));
         if (scaled == NULL) {
            Warning("VmScreenshot: cannot scale a picture to %dx%d\n", w, h);
            return;
         }
         VmScreenshotSetImage(self, scaled);
         g_object_unref(scaled);
      }
   } else if (self->image == NULL) {
      // Shows the source itself without copying it. The image widget takes its own reference,
      // separate from the one VmScreenshotDestroy releases.
      VmScreenshotSetImage(self, self->picture);
   }
   if (gtk_widget_get_realized(widget)) {
      // The window gets the picture's size, not the allocation's, so the event box covers just the
      // picture, at the allocation's top left corner.
      gdk_window_move_resize(widget->window, alloc->x, alloc->y, w, h);
   }
   // The event box has its own window, so the child's position is relative to that window and
   // starts at 0, 0.
   GtkAllocation child = {0, 0, w, h};
   gtk_widget_size_allocate(self->image, &child);
}

static void
VmScreenshotRemove(GtkContainer *container, GtkWidget *child)
{
   VmScreenshot *self = VM_SCREENSHOT(container);
   if (child == self->image) {
      // Covers every way the child can leave, including its destruction with the widget, so the
      // field never points to a removed image.
      self->image = NULL;
   }
   GTK_CONTAINER_CLASS(vmScreenshotParent)->remove(container, child);
}

static void
VmScreenshotDestroy(GtkObject *object)
{
   VmScreenshot *self = VM_SCREENSHOT(object);
   if (self->picture != NULL) {
      // Drops the reference taken over in VmScreenshot_New; clearing the pointer makes a repeated
      // destroy harmless and stops later allocations early.
      g_object_unref(self->picture);
      self->picture = NULL;
   }
   GTK_OBJECT_CLASS(vmScreenshotParent)->destroy(object);
}

static void
VmScreenshotClassInit(gpointer klass, gpointer)
{
   vmScreenshotParent = GTK_EVENT_BOX_CLASS(g_type_class_peek_parent(klass));
   GTK_OBJECT_CLASS(klass)->destroy = VmScreenshotDestroy;
   GtkWidgetClass *widgetClass = GTK_WIDGET_CLASS(klass);
   widgetClass->realize = VmScreenshotRealize;
   widgetClass->button_press_event = VmScreenshotButtonPress;
   widgetClass->button_release_event = VmScreenshotButtonRelease;
   widgetClass->size_request = VmScreenshotSizeRequest;
   widgetClass->size_allocate = VmScreenshotSizeAllocate;
   GTK_CONTAINER_CLASS(klass)->remove = VmScreenshotRemove;
   // The signal carries no arguments, so handlers ask for the new mode themselves. The class's own
   // scaleChanged slot, if set, runs before connected handlers.
   g_signal_new("vm_scale_changed", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_FIRST,
                G_STRUCT_OFFSET(VmScreenshotClass, scaleChanged), NULL, NULL,
                g_cclosure_marshal_VOID__VOID, G_TYPE_NONE, 0);
}

GType
VmScreenshot_GetType(void)
{
   static gsize type = 0;
   if (g_once_init_enter(&type)) {
      GType t = g_type_register_static_simple(GTK_TYPE_EVENT_BOX, "VmScreenshot",
                                              sizeof(VmScreenshotClass), VmScreenshotClassInit,
                                              sizeof(VmScreenshot), NULL, (GTypeFlags)0);
      g_once_init_leave(&type, t);
   }
   return (GType)type;
}

// Takes over the caller's reference to the picture. The child image stays NULL, as GObject
// zero-fills new instances, until the first allocation builds it.
GtkWidget *
VmScreenshot_New(GdkPixbuf *picture, gboolean clickable, gboolean scaled)
{
   ASSERT(picture != NULL);
   VmScreenshot *self = VM_SCREENSHOT(g_object_new(VmScreenshot_GetType(), NULL));
   self->picture = picture;
   self->pictureWidth = gdk_pixbuf_get_width(picture);
   self->pictureHeight = gdk_pixbuf_get_height(picture);
   self->clickable = clickable;
   self->scaled = scaled;
   return GTK_WIDGET(self);
}

gboolean
VmScreenshot_GetScaled(VmScreenshot *screenshot)
{
   ASSERT(screenshot != NULL);
   return screenshot->scaled;
}
