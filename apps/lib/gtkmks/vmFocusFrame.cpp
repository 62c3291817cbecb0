/*
 * vmFocusFrame.cpp --
 *
 *    The focus frame around the guest display.
 */
#include "gtkmks/vmFocusFrame.h"

#include "panic.h"

namespace {

// Widens a one-child frame by the theme's focus ring. The size request adds the ring's room on
// both sides of each axis, and the child allocation takes the same amount off again, both through
// VmFocusFrame_GetFocusBorder, so the two stay in step. Focus handlers connected to the child
// queue a redraw of the frame, and the expose handler then decides whether to paint the ring.
GtkFrameClass *parentClass = NULL;

void
SizeRequest(GtkWidget *widget, GtkRequisition *requisition)
{
   GTK_WIDGET_CLASS(parentClass)->size_request(widget, requisition);
   int x = 0, y = 0;
   // With a focus line width of 1 and a padding of 1 the border is 2, so the request grows by 4 on
   // each axis.
   VmFocusFrame_GetFocusBorder(VM_FOCUS_FRAME(widget), &x, &y);
   requisition->width += 2 * x;
   requisition->height += 2 * y;
}

void
ComputeChildAllocation(GtkFrame *frame, GtkAllocation *allocation)
{
   parentClass->compute_child_allocation(frame, allocation);
   int x = 0, y = 0;
   VmFocusFrame_GetFocusBorder(VM_FOCUS_FRAME(frame), &x, &y);
   allocation->x += x;
   allocation->y += y;
   // GTK allocations must be at least 1 pixel: a width of 3 with a border of 2 would otherwise
   // give -1.
   allocation->width = MAX(allocation->width - 2 * x, 1);
   allocation->height = MAX(allocation->height - 2 * y, 1);
}

gboolean
Expose(GtkWidget *widget, GdkEventExpose *event)
{
   gboolean result = GTK_WIDGET_CLASS(parentClass)->expose_event(widget, event);
   GtkWidget *child = gtk_bin_get_child(GTK_BIN(widget));
   // The ring is painted after the parent's drawing, so it lies on top of it.
   if (VM_FOCUS_FRAME(widget)->showFocus && child != NULL && gtk_widget_has_focus(child)) {
      const GtkAllocation &a = widget->allocation;
      gtk_paint_focus(widget->style, widget->window, gtk_widget_get_state(widget), &event->area,
                      widget, "button", a.x, a.y, a.width, a.height);
   }
   return result;
}

gboolean
OnChildFocus(GtkWidget *, GdkEventFocus *, gpointer data)
{
   // The ring is drawn by the frame, so the frame itself has to be redrawn when the child gains or
   // loses focus.
   gtk_widget_queue_draw(GTK_WIDGET(data));
   // FALSE lets the child's other focus handlers run.
   return FALSE;
}

void
Add(GtkContainer *container, GtkWidget *child)
{
   VmFocusFrame *frame = VM_FOCUS_FRAME(container);
   ASSERT(frame != NULL);
   GTK_CONTAINER_CLASS(parentClass)->add(container, child);
   frame->focusInId = g_signal_connect(child, "focus_in_event", G_CALLBACK(OnChildFocus), frame);
   frame->focusOutId =
      g_signal_connect(child, "focus_out_event", G_CALLBACK(OnChildFocus), frame);
}

void
Remove(GtkContainer *container, GtkWidget *child)
{
   VmFocusFrame *frame = VM_FOCUS_FRAME(container);
   ASSERT(frame != NULL);
   // Disconnect while the child is still held by the container; its handlers carry this frame as
   // their data.
   g_signal_handler_disconnect(child, frame->focusInId);
   g_signal_handler_disconnect(child, frame->focusOutId);
   frame->focusInId = 0;
   frame->focusOutId = 0;
   GTK_CONTAINER_CLASS(parentClass)->remove(container, child);
}

void
ClassInit(gpointer klass, gpointer)
{
   parentClass = GTK_FRAME_CLASS(g_type_class_peek_parent(klass));
   GTK_WIDGET_CLASS(klass)->size_request = SizeRequest;
   GTK_WIDGET_CLASS(klass)->expose_event = Expose;
   GTK_CONTAINER_CLASS(klass)->add = Add;
   GTK_CONTAINER_CLASS(klass)->remove = Remove;
   GTK_FRAME_CLASS(klass)->compute_child_allocation = ComputeChildAllocation;
}

void
InstanceInit(GTypeInstance *instance, gpointer)
{
   VmFocusFrame *frame = VM_FOCUS_FRAME(instance);
   frame->focusInId = 0;
   frame->focusOutId = 0;
   frame->showFocus = 1;
}

} // namespace

GType
VmFocusFrame_GetType(void)
{
   static GType type = 0;
   if (type == 0) {
      static const GTypeInfo info = {
         sizeof(VmFocusFrameClass), NULL, NULL, ClassInit, NULL, NULL,
         sizeof(VmFocusFrame), 0, InstanceInit, NULL,
      };
      type = g_type_register_static(GTK_TYPE_FRAME, "VmFocusFrame", &info, (GTypeFlags)0);
   }
   return type;
}

GtkWidget *
VmFocusFrame_New(void)
{
   return GTK_WIDGET(g_object_new(VmFocusFrame_GetType(), NULL));
}

void
VmFocusFrame_GetFocusBorder(VmFocusFrame *frame, int *x, int *y)
{
   ASSERT(frame != NULL && x != NULL && y != NULL);
   *x = *y = 0;
   if (frame->showFocus) {
      gint lineWidth = 0, padding = 0;
      gtk_widget_style_get(GTK_WIDGET(frame), "focus-line-width", &lineWidth, "focus-padding",
                           &padding, NULL);
      *x = *y = lineWidth + padding;
   }
}

void
VmFocusFrame_SetShowFocus(VmFocusFrame *frame, gboolean on)
{
   ASSERT(frame != NULL);
   if ((on != 0) == (frame->showFocus != 0)) {
      return;
   }
   // Set before the style is changed, because "style_set" handlers may ask for the focus border
   // and must get the new one.
   frame->showFocus = on ? 1 : 0;
   GtkRcStyle *style = gtk_widget_get_modifier_style(GTK_WIDGET(frame));
   // In a modifier style -1 means "not set", which brings back the theme's border thickness; 0
   // removes the border.
   style->xthickness = on ? -1 : 0;
   style->ythickness = on ? -1 : 0;
   gtk_widget_modify_style(GTK_WIDGET(frame), style);
}
