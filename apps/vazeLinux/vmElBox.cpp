/*
 * vmElBox.cpp --
 *
 *    A box that gives way to a substitute when its child does not fit.
 */
#include "vmElBox.h"

#include "panic.h"

// Chooses at each allocation between showing the first child alone and showing it shortened with
// the second at its right. The size request measures both children but reports only the second's
// size; the allocation then compares the width it was given with the first child's cached request.
// Both slots are cleared in the remove handler, so they do not outlive the children's membership
// of the box.
static GtkBoxClass *vmElBoxParent;

static void
VmElBoxSizeRequest(GtkWidget *widget, GtkRequisition *req)
{
   VmElBox *self = VM_EL_BOX(widget);
   GtkRequisition firstReq;
   if (self->first != NULL) {
      // The result is dropped on purpose: the call refreshes the cached request that
      // VmElBoxSizeAllocate reads.
      gtk_widget_size_request(self->first, &firstReq);
   }
   req->width = 0;
   req->height = 0;
   if (self->second != NULL) {
      gtk_widget_size_request(self->second, req);
   }
}

static void
VmElBoxSizeAllocate(GtkWidget *widget, GtkAllocation *alloc)
{
   VmElBox *self = VM_EL_BOX(widget);
   widget->allocation = *alloc;
   GtkRequisition firstReq = {0, 0};
   if (self->first != NULL) {
      gtk_widget_get_child_requisition(self->first, &firstReq);
   }
   // With no first child the needed width stays 0, so the box counts as wide enough and the second
   // child is hidden. With no second child the first gets the whole area, even if it is too
   // narrow.
   if (alloc->width >= firstReq.width || self->second == NULL) {
      if (self->first != NULL) {
         gtk_widget_size_allocate(self->first, alloc);
      }
      if (self->second != NULL) {
         gtk_widget_hide(self->second);
      }
      return;
   }
   GtkRequisition secondReq;
   gtk_widget_get_child_requisition(self->second, &secondReq);
   // For a first child needing 200 and a second needing 12, a width of 150 gives the second 12
   // pixels at offset 138 and the first the 138 before it. In a width of 10 the second is cut to
   // 10 and the first gets 0.
   const int secondWidth = MIN(secondReq.width, alloc->width);
   GtkAllocation second = {alloc->x + alloc->width - secondWidth, alloc->y, secondWidth,
                           alloc->height};
   gtk_widget_show(self->second);
   gtk_widget_size_allocate(self->second, &second);
   if (self->first != NULL) {
      GtkAllocation first = {alloc->x, alloc->y, alloc->width - secondWidth, alloc->height};
      gtk_widget_size_allocate(self->first, &first);
   }
}

static void
VmElBoxRemove(GtkContainer *container, GtkWidget *child)
{
   VmElBox *self = VM_EL_BOX(container);
   // Clear the slot before chaining up, since the parent's remove may drop the last reference to
   // the child.
   if (child == self->first) {
      self->first = NULL;
   }
   if (child == self->second) {
      self->second = NULL;
   }
   GTK_CONTAINER_CLASS(vmElBoxParent)->remove(container, child);
}

static void
VmElBoxClassInit(gpointer klass, gpointer)
{
   vmElBoxParent = GTK_BOX_CLASS(g_type_class_peek_parent(klass));
   GTK_WIDGET_CLASS(klass)->size_request = VmElBoxSizeRequest;
   GTK_WIDGET_CLASS(klass)->size_allocate = VmElBoxSizeAllocate;
   GTK_CONTAINER_CLASS(klass)->remove = VmElBoxRemove;
}

GType
VmElBox_GetType(void)
{
   static gsize type = 0;
   if (g_once_init_enter(&type)) {
      GType t = g_type_register_static_simple(GTK_TYPE_BOX, "VmElBox", sizeof(VmElBoxClass),
                                              VmElBoxClassInit, sizeof(VmElBox), NULL,
                                              (GTypeFlags)0);
      g_once_init_leave(&type, t);
   }
   return (GType)type;
}

GtkWidget *
VmElBox_New(void)
{
   return GTK_WIDGET(g_object_new(VmElBox_GetType(), NULL));
}

static void
VmElBoxSetSlot(VmElBox *box, GtkWidget **slot, GtkWidget *widget)
{
   if (*slot != NULL) {
      gtk_container_remove(GTK_CONTAINER(box), *slot);   // clears the slot
   }
   *slot = widget;
   if (widget != NULL) {
      // Packing makes the widget a child that GtkBox draws and removes. The packing options do not
      // affect the layout, which this class's own allocation handler decides.
      gtk_box_pack_start(GTK_BOX(box), widget, FALSE, FALSE, 0);
   }
}

void
VmElBox_SetFirst(VmElBox *box, GtkWidget *widget)
{
   ASSERT(box != NULL);
   VmElBoxSetSlot(box, &box->first, widget);
}

void
VmElBox_SetSecond(VmElBox *box, GtkWidget *widget)
{
   ASSERT(box != NULL);
   VmElBoxSetSlot(box, &box->second, widget);
}
