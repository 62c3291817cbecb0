/*
 * vmImage.cpp --
 *
 *    A picture scaled to its allocation.
 */
#include "vmImage.h"

#include "lui/scaleInterp.h"
#include "panic.h"

// Keeps an unscaled source picture and shows it through a child image that is rebuilt whenever the
// allocated size changes. The size request always reports the source's size, so a scaled copy
// never feeds back into layout. The child's cached request serves as the record of the size now
// shown, and both the request and allocation handlers keep it current.
static GtkBinClass *vmImageParent;

static void
VmImageSizeRequest(GtkWidget *widget, GtkRequisition *req)
{
   VmImage *self = VM_IMAGE(widget);
   if (self->image != NULL) {
      GtkRequisition unused;
      // Refreshes the child's cached request for the comparison in VmImageSizeAllocate; the
      // widget's own answer does not depend on it.
      gtk_widget_size_request(self->image, &unused);
   }
   req->width = self->width;
   req->height = self->height;
}

static void
VmImageSizeAllocate(GtkWidget *widget, GtkAllocation *alloc)
{
   VmImage *self = VM_IMAGE(widget);
   widget->allocation = *alloc;
   if (self->image != NULL) {
      GtkRequisition req;
      gtk_widget_get_child_requisition(self->image, &req);
      // The child image asks for exactly its pixbuf's size, so an equal request means the copy on
      // show already fits and can be reused.
      if (req.width == alloc->width && req.height == alloc->height) {
         gtk_widget_size_allocate(self->image, alloc);
         return;
      }
   }
   if (self->picture == NULL || alloc->width <= 0 || alloc->height <= 0) {
      return;   // destroyed, or nothing to show
   }
   // Width and height are scaled independently, so the shape is not kept: a 1x50 picture given
   // 30x50 becomes a band 30 wide. Scaling comes before the old child is removed, so on failure
   // the old image stays.
   GdkPixbuf *scaled = gdk_pixbuf_scale_simple(self->picture, alloc->width, alloc->height,
                                               lui::GetScaleInterp(alloc->width,
                                                                   alloc->height));
   if (scaled == NULL) {
      Warning("VmImage: cannot scale a picture to %dx%d\n", alloc->width, alloc->height);
      return;
   }
   GtkWidget *image = gtk_image_new_from_pixbuf(scaled);
   // The image widget holds its own reference to the scaled copy.
   g_object_unref(scaled);
   if (self->image != NULL) {
      // Goes through VmImageRemove, which sets the field to NULL before the new child is stored.
      gtk_container_remove(GTK_CONTAINER(self), self->image);
   }
   self->image = image;
   gtk_container_add(GTK_CONTAINER(self), image);
   gtk_widget_show(image);
   /* The new child's request is what the next allocation compares with. */
   GtkRequisition req;
   gtk_widget_size_request(image, &req);
   gtk_widget_size_allocate(image, alloc);
}

static void
VmImageRemove(GtkContainer *container, GtkWidget *child)
{
   VmImage *self = VM_IMAGE(container);
   if (child == self->image) {
      self->image = NULL;
   }
   GTK_CONTAINER_CLASS(vmImageParent)->remove(container, child);
}

// A GTK object's destroy handler can run more than once, so the pointer is cleared after the
// reference is dropped. VmImageSizeAllocate also reads the NULL as "nothing left to scale".
static void
VmImageDestroy(GtkObject *object)
{
   VmImage *self = VM_IMAGE(object);
   if (self->picture != NULL) {
      g_object_unref(self->picture);
      self->picture = NULL;
   }
   GTK_OBJECT_CLASS(vmImageParent)->destroy(object);
}

static void
VmImageClassInit(gpointer klass, gpointer)
{
   vmImageParent = GTK_BIN_CLASS(g_type_class_peek_parent(klass));
   GTK_OBJECT_CLASS(klass)->destroy = VmImageDestroy;
   GTK_WIDGET_CLASS(klass)->size_request = VmImageSizeRequest;
   GTK_WIDGET_CLASS(klass)->size_allocate = VmImageSizeAllocate;
   GTK_CONTAINER_CLASS(klass)->remove = VmImageRemove;
}

static void
VmImageInit(GTypeInstance *instance, gpointer)
{
   // Without a window of its own the widget shares its parent's coordinates, so an allocation can
   // be handed to the child unchanged.
   gtk_widget_set_has_window(GTK_WIDGET(instance), FALSE);
}

GType
VmImage_GetType(void)
{
   static gsize type = 0;
   if (g_once_init_enter(&type)) {
      GType t = g_type_register_static_simple(GTK_TYPE_BIN, "VmImage", sizeof(VmImageClass),
                                              VmImageClassInit, sizeof(VmImage), VmImageInit,
                                              (GTypeFlags)0);
      g_once_init_leave(&type, t);
   }
   return (GType)type;
}

GtkWidget *
VmImage_New(GdkPixbuf *picture)
{
   ASSERT(picture != NULL);
   VmImage *self = VM_IMAGE(g_object_new(VmImage_GetType(), NULL));
   self->picture = picture;
   // Stored separately so that size requests can still be answered after the picture has been
   // released.
   self->width = gdk_pixbuf_get_width(picture);
   self->height = gdk_pixbuf_get_height(picture);
   return GTK_WIDGET(self);
}
