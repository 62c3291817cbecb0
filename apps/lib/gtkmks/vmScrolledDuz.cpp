/*
 * vmScrolledDuz.cpp --
 *
 *    The scrolled guest display.  Scrollbar visibility decided during an
 *    allocation is applied from a 0 ms timeout (showing a bar reallocates,
 *    which must not happen inside the allocation); an adjustment change
 *    applies it at once.
 */
#include "gtkmks/vmScrolledDuz.h"

#include "gtkmks/vmDuz.h"
#include "gtkmks/vmFocusFrame.h"
#include "panic.h"

namespace {

// Lays a guest display, in its focus frame, out beside two scrollbar boxes and decides which boxes
// show. The size request measures the frame's own share and, with the guest size from the
// adjustments' upper values, gives the needed size; the allocation is compared with that to choose
// the bars. The choice is kept in flags that ApplyBars carries out, directly or from the timeout.
// ApplyBars also emits the fit window signal, so a change found during a size request is only
// reported later.
enum { FIT_WINDOW_CHANGED, FIT_GUEST_CHANGED, LAST_SIGNAL };

guint signals[LAST_SIGNAL];
GtkTableClass *parentClass = NULL;

GtkWidgetClass *
ParentWidgetClass()
{
   return GTK_WIDGET_CLASS(parentClass);
}

/* An empty table is as large as its spacings: the room between the
 * display and a scrollbar. */
GtkWidget *
NewSpacer(guint colSpacing, guint rowSpacing)
{
   GtkWidget *spacer = gtk_table_new(2, 2, FALSE);
   gtk_table_set_col_spacings(GTK_TABLE(spacer), colSpacing);
   gtk_table_set_row_spacings(GTK_TABLE(spacer), rowSpacing);
   return spacer;
}

// Needed size is the frame's share plus the guest: 4 and 640 give 644. Without adjustments the
// guest counts as 0. A change only raises the pending flag; ApplyBars emits the signal.
void
ComputeNeeded(VmScrolledDuz *s)
{
   int width = s->chromeWidth + (s->hAdj != NULL ? (int)s->hAdj->upper : 0);
   int height = s->chromeHeight + (s->vAdj != NULL ? (int)s->vAdj->upper : 0);
   if (width != s->neededWidth || height != s->neededHeight) {
      s->neededWidth = width;
      s->neededHeight = height;
      s->fitWindowPending = TRUE;
   }
}

void
ApplyFocusFrame(VmScrolledDuz *s)
{
   // A visible bar forces the indicator on even when showFocus is off. Changing it changes the
   // frame's border and so, at the next size request, the chrome size.
   VmFocusFrame_SetShowFocus(VM_FOCUS_FRAME(s->frame),
                             s->showFocus || s->vBarShown || s->hBarShown);
}

void
ApplyBars(VmScrolledDuz *s)
{
   if (s->vBarShown) {
      gtk_widget_show(s->vBox);
   } else {
      gtk_widget_hide(s->vBox);
   }
   if (s->hBarShown) {
      gtk_widget_show(s->hBox);
   } else {
      gtk_widget_hide(s->hBox);
   }
   ApplyFocusFrame(s);
   if (s->fitWindowPending) {
      // Cleared before the emission, so that a handler that causes another size change can raise
      // it again.
      s->fitWindowPending = FALSE;
      g_signal_emit(s, signals[FIT_WINDOW_CHANGED], 0);
   }
}

gboolean
OnUpdateTimeout(gpointer data)
{
   VmScrolledDuz *s = VM_SCROLLED_DUZ(data);
   ASSERT(s->updatePending);
   // Both fields are reset before ApplyBars, since showing a bar can lead to a new allocation that
   // has to queue its own timeout. The source ends with the FALSE below, so its id must not be
   // kept for Finalize.
   s->updatePending = FALSE;
   s->updateTimeout = 0;
   ApplyBars(s);
   return FALSE;
}

GtkRequisition
BoxChildRequisition(GtkWidget *box)
{
   GtkRequisition r = {0, 0};
   // Reads the size from the last size request and does not start a new one.
   gtk_widget_get_child_requisition(box, &r);
   return r;
}

// Chooses the bars from the current allocation. An allocation equal to the needed size counts as
// fitting.
void
UpdateBars(VmScrolledDuz *s, bool deferred)
{
   ComputeNeeded(s);
   const GtkAllocation &a = GTK_WIDGET(s)->allocation;
   if (a.width < s->neededWidth) {
      s->hBarShown = TRUE;
      // A horizontal bar takes height from the display, so it can make the vertical one necessary.
      // With 644x484 needed, 640x490 allocated and a box 17 high, the width is short, and 490 is
      // less than 501, so both bars show.
      s->vBarShown = a.height < s->neededHeight + BoxChildRequisition(s->hBox).height;
   } else if (a.height < s->neededHeight) {
      s->vBarShown = TRUE;
      // The same the other way round: the vertical bar's width may push the guest over the
      // allocated width.
      s->hBarShown = a.width < s->neededWidth + BoxChildRequisition(s->vBox).width;
   } else {
      s->hBarShown = FALSE;
      s->vBarShown = FALSE;
   }
   if (!deferred) {
      ApplyBars(s);
   } else if (!s->updatePending) {
      // One timeout is enough for several allocations in a row: it reads the flags when it runs,
      // so the latest choice wins.
      s->updateTimeout = g_timeout_add(0, OnUpdateTimeout, s);
      s->updatePending = TRUE;
   }
}

// GTK emits "changed" for the bounds and page fields, not for the value, so plain scrolling does
// not get here.
void
OnAdjChanged(GtkAdjustment *, gpointer data)
{
   UpdateBars(VM_SCROLLED_DUZ(data), false);
}

void
OnFrameStyleSet(GtkWidget *, GtkStyle *, gpointer data)
{
   VmScrolledDuz *s = VM_SCROLLED_DUZ(data);
   int x = 0, y = 0;
   // The bars are inset by the room kept for the focus ring, so they line up with the display and
   // not with the frame's outer edge.
   VmFocusFrame_GetFocusBorder(VM_FOCUS_FRAME(s->frame), &x, &y);
   gtk_container_child_set(GTK_CONTAINER(s), s->hBox, "x_padding", (guint)x, NULL);
   gtk_container_child_set(GTK_CONTAINER(s), s->vBox, "y_padding", (guint)y, NULL);
}

// Clearing ids and pointers makes a second call do nothing, and lets the size functions count the
// guest as 0.
void
DisconnectAdjustments(VmScrolledDuz *s)
{
   if (s->hAdj != NULL && s->hChangedId != 0) {
      g_signal_handler_disconnect(s->hAdj, s->hChangedId);
   }
   if (s->vAdj != NULL && s->vChangedId != 0) {
      g_signal_handler_disconnect(s->vAdj, s->vChangedId);
   }
   s->hChangedId = s->vChangedId = 0;
   s->hAdj = s->vAdj = NULL;
}

// Connected to the frame's own "remove", so it also runs when the display leaves by being
// destroyed and not through Remove. The child is already out by then, but the scrollbars still
// hold references to the adjustments, which keeps them valid for the disconnect.
void
OnFrameRemove(GtkContainer *, GtkWidget *, gpointer data)
{
   DisconnectAdjustments(VM_SCROLLED_DUZ(data));
}

void
SizeRequest(GtkWidget *widget, GtkRequisition *requisition)
{
   VmScrolledDuz *s = VM_SCROLLED_DUZ(widget);
   // The parent's request comes first because it refreshes the children's requisitions read below.
   ParentWidgetClass()->size_request(widget, requisition);
   GtkRequisition frame = {0, 0};
   gtk_widget_get_child_requisition(s->frame, &frame);
   GtkRequisition child = {0, 0};
   GtkWidget *inner = gtk_bin_get_child(GTK_BIN(s->frame));
   // A hidden child adds nothing to the frame's request, so subtracting its size would make the
   // chrome too small.
   if (inner != NULL && gtk_widget_get_visible(inner)) {
      gtk_widget_get_child_requisition(inner, &child);
   }
   s->chromeWidth = frame.width - child.width;
   s->chromeHeight = frame.height - child.height;
   ComputeNeeded(s);
   // Replaces the table's own request, which would include any bar shown at the moment.
   if (s->fitWindow) {
      requisition->width = s->neededWidth;
      requisition->height = s->neededHeight;
   }
}

void
SizeAllocate(GtkWidget *widget, GtkAllocation *allocation)
{
   VmScrolledDuz *s = VM_SCROLLED_DUZ(widget);
   // The parent stores the new allocation in the widget, which UpdateBars then reads.
   ParentWidgetClass()->size_allocate(widget, allocation);
   UpdateBars(s, true);
   // The room for the guest with no bars taken off: 800 allocated with a chrome of 8 gives 792.
   int width = allocation->width - s->chromeWidth;
   int height = allocation->height - s->chromeHeight;
   if (width != s->availableWidth || height != s->availableHeight) {
      s->availableWidth = width;
      s->availableHeight = height;
      g_signal_emit(s, signals[FIT_GUEST_CHANGED], 0);
   }
}

void
Realize(GtkWidget *widget)
{
   VmScrolledDuz *s = VM_SCROLLED_DUZ(widget);
   ParentWidgetClass()->realize(widget);
   // Realized after the table, whose window they need. The boxes are done by hand because they may
   // be hidden, and showing the table would not realize them.
   gtk_widget_realize(s->frame);
   gtk_widget_realize(s->hBox);
   gtk_widget_realize(s->vBox);
}

// Lets callers use gtk_container_add on this widget: the display goes into the frame. The widget's
// own parts are put in with gtk_table_attach, which does not come through here. One VmDuz at a
// time is allowed.
void
Add(GtkContainer *container, GtkWidget *child)
{
   VmScrolledDuz *s = VM_SCROLLED_DUZ(container);
   ASSERT(VM_IS_DUZ(child));
   ASSERT(gtk_bin_get_child(GTK_BIN(s->frame)) == NULL);
   gtk_container_add(GTK_CONTAINER(s->frame), child);
   s->hAdj = VmDuz_GetHAdjustment(VM_DUZ(child));
   s->vAdj = VmDuz_GetVAdjustment(VM_DUZ(child));
   gtk_range_set_adjustment(GTK_RANGE(s->hBar), s->hAdj);
   gtk_range_set_adjustment(GTK_RANGE(s->vBar), s->vAdj);
   // Connected only after the bars have the adjustments; the call to UpdateBars below covers their
   // state so far.
   s->hChangedId = g_signal_connect(s->hAdj, "changed", G_CALLBACK(OnAdjChanged), s);
   s->vChangedId = g_signal_connect(s->vAdj, "changed", G_CALLBACK(OnAdjChanged), s);
   UpdateBars(s, false);
}

void
Remove(GtkContainer *container, GtkWidget *child)
{
   VmScrolledDuz *s = VM_SCROLLED_DUZ(container);
   if (s->frame == NULL || child == s->frame || child == s->hBox || child == s->vBox) {
      /* Our own parts, going at destroy. */
      GTK_CONTAINER_CLASS(parentClass)->remove(container, child);
      return;
   }
   ASSERT(gtk_bin_get_child(GTK_BIN(s->frame)) == child);
   // Emits the frame's "remove", through which OnFrameRemove lets go of the adjustments.
   gtk_container_remove(GTK_CONTAINER(s->frame), child);
}

void
Destroy(GtkObject *object)
{
   VmScrolledDuz *s = VM_SCROLLED_DUZ(object);
   GtkWidget *parts[] = {s->frame, s->hBox, s->vBox};
   for (GtkWidget *part : parts) {
      // Destroy can run more than once; a part already taken out no longer has this parent and is
      // skipped. The pointers stay valid through the references taken in VmScrolledDuz_New.
      if (part != NULL && part->parent == GTK_WIDGET(s)) {
         GTK_CONTAINER_CLASS(parentClass)->remove(GTK_CONTAINER(s), part);
         gtk_widget_destroy(part);
      }
   }
   GTK_OBJECT_CLASS(parentClass)->destroy(object);
}

void
Finalize(GObject *object)
{
   VmScrolledDuz *s = VM_SCROLLED_DUZ(object);
   if (s->updatePending) {
      // The timeout's data is this object, so it must not fire after the memory is gone.
      g_source_remove(s->updateTimeout);
   }
   g_object_unref(s->frame);
   g_object_unref(s->hBox);
   g_object_unref(s->vBox);
   G_OBJECT_CLASS(parentClass)->finalize(object);
}

void
ClassInit(gpointer klass, gpointer)
{
   parentClass = GTK_TABLE_CLASS(g_type_class_peek_parent(klass));
   G_OBJECT_CLASS(klass)->finalize = Finalize;
   GTK_OBJECT_CLASS(klass)->destroy = Destroy;
   GTK_WIDGET_CLASS(klass)->realize = Realize;
   GTK_WIDGET_CLASS(klass)->size_request = SizeRequest;
   GTK_WIDGET_CLASS(klass)->size_allocate = SizeAllocate;
   GTK_CONTAINER_CLASS(klass)->add = Add;
   GTK_CONTAINER_CLASS(klass)->remove = Remove;
   signals[FIT_WINDOW_CHANGED] =
      g_signal_new("vm_fit_window_changed", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_FIRST,
                   G_STRUCT_OFFSET(VmScrolledDuzClass, fitWindowChanged), NULL, NULL,
                   g_cclosure_marshal_VOID__VOID, G_TYPE_NONE, 0);
   signals[FIT_GUEST_CHANGED] =
      g_signal_new("vm_fit_guest_changed", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_FIRST,
                   G_STRUCT_OFFSET(VmScrolledDuzClass, fitGuestChanged), NULL, NULL,
                   g_cclosure_marshal_VOID__VOID, G_TYPE_NONE, 0);
}

void
InstanceInit(GTypeInstance *instance, gpointer)
{
   VmScrolledDuz *s = VM_SCROLLED_DUZ(instance);
   s->frame = s->hBox = s->hBar = s->vBox = s->vBar = NULL;
   s->hAdj = s->vAdj = NULL;
   s->hChangedId = s->vChangedId = 0;
   // The -1 here and in neededWidth stands for "nothing computed yet", so the first real width
   // counts as a change.
   s->availableWidth = -1;
   s->availableHeight = 0;
   s->neededWidth = -1;
   s->neededHeight = 0;
   s->fitWindow = FALSE;
   s->chromeWidth = s->chromeHeight = 0;
   s->showFocus = TRUE;
   s->vBarShown = s->hBarShown = s->fitWindowPending = FALSE;
   s->updatePending = FALSE;
   s->updateTimeout = 0;
}

} // namespace

GType
VmScrolledDuz_GetType(void)
{
   static GType type = 0;
   if (type == 0) {
      static const GTypeInfo info = {
         sizeof(VmScrolledDuzClass), NULL, NULL, ClassInit, NULL, NULL,
         sizeof(VmScrolledDuz), 0, InstanceInit, NULL,
      };
      type = g_type_register_static(GTK_TYPE_TABLE, "VmScrolledDuz", &info, (GTypeFlags)0);
   }
   return type;
}

// Builds a 2x2 table: frame top left, horizontal bar below it, vertical bar to its right, bottom
// right cell empty.
GtkWidget *
VmScrolledDuz_New(void)
{
   VmScrolledDuz *s = VM_SCROLLED_DUZ(g_object_new(VmScrolledDuz_GetType(), NULL));
   GtkTable *table = GTK_TABLE(s);
   gtk_table_resize(table, 2, 2);

   s->frame = VmFocusFrame_New();
   gtk_widget_show(s->frame);
   gtk_table_attach(table, s->frame, 0, 1, 0, 1,
                    (GtkAttachOptions)(GTK_EXPAND | GTK_FILL),
                    (GtkAttachOptions)(GTK_EXPAND | GTK_FILL), 0, 0);
   gtk_frame_set_shadow_type(GTK_FRAME(s->frame), GTK_SHADOW_IN);
   // An own reference, as for the two boxes below; Finalize drops them.
   g_object_ref(s->frame);
   g_signal_connect(s->frame, "remove", G_CALLBACK(OnFrameRemove), s);
   g_signal_connect(s->frame, "style_set", G_CALLBACK(OnFrameStyleSet), s);

   gint spacing = 0;
   // The spacing is a style property of GtkScrolledWindow, so a throwaway one is made to read the
   // theme's value. Sinking its floating reference makes the unref below the last one.
   GtkWidget *probe = gtk_scrolled_window_new(NULL, NULL);
   g_object_ref_sink(probe);
   gtk_widget_style_get(probe, "scrollbar_spacing", &spacing, NULL);
   gtk_widget_destroy(probe);
   g_object_unref(probe);

   // Neither this box nor vBox is shown here; ApplyBars does that when a bar is needed. Their
   // contents are shown now, so showing the box is enough.
   s->hBox = gtk_vbox_new(FALSE, 0);
   gtk_table_attach(table, s->hBox, 0, 1, 1, 2, (GtkAttachOptions)(GTK_EXPAND | GTK_FILL),
                    (GtkAttachOptions)0, 0, 0);
   g_object_ref(s->hBox);
   GtkWidget *hSpacer = NewSpacer(0, (guint)spacing);
   gtk_widget_show(hSpacer);
   gtk_box_pack_start(GTK_BOX(s->hBox), hSpacer, FALSE, FALSE, 0);
   s->hBar = gtk_hscrollbar_new(NULL);
   gtk_widget_show(s->hBar);
   gtk_box_pack_start(GTK_BOX(s->hBox), s->hBar, FALSE, FALSE, 0);

   s->vBox = gtk_hbox_new(FALSE, 0);
   gtk_table_attach(table, s->vBox, 1, 2, 0, 1, (GtkAttachOptions)0,
                    (GtkAttachOptions)(GTK_EXPAND | GTK_FILL), 0, 0);
   g_object_ref(s->vBox);
   GtkWidget *vSpacer = NewSpacer((guint)spacing, 0);
   gtk_widget_show(vSpacer);
   gtk_box_pack_start(GTK_BOX(s->vBox), vSpacer, FALSE, FALSE, 0);
   s->vBar = gtk_vscrollbar_new(NULL);
   gtk_widget_show(s->vBar);
   gtk_box_pack_start(GTK_BOX(s->vBox), s->vBar, FALSE, FALSE, 0);

   // Sets the first padding without waiting for a style change; the style argument is not used.
   OnFrameStyleSet(s->frame, NULL, s);
   return GTK_WIDGET(s);
}

// Gives 0x0 while no display is inside.
void
VmScrolledDuz_GetGuestSize(VmScrolledDuz *s, int *width, int *height)
{
   ASSERT(s != NULL && width != NULL && height != NULL);
   *width = s->hAdj != NULL ? (int)s->hAdj->upper : 0;
   *height = s->vAdj != NULL ? (int)s->vAdj->upper : 0;
}

// Gives -1 and 0 until the first allocation.
void
VmScrolledDuz_GetAvailableSize(VmScrolledDuz *s, int *width, int *height)
{
   ASSERT(s != NULL && width != NULL && height != NULL);
   *width = s->availableWidth;
   *height = s->availableHeight;
}

void
VmScrolledDuz_SetFitWindow(VmScrolledDuz *s, gboolean on)
{
   ASSERT(s != NULL);
   s->fitWindow = on;
   // SizeRequest reads the flag, so the new mode takes effect with the next layout.
   gtk_widget_queue_resize(GTK_WIDGET(s));
}

void
VmScrolledDuz_SetShowFocus(VmScrolledDuz *s, gboolean on)
{
   ASSERT(s != NULL);
   if ((on != 0) != (s->showFocus != 0)) {
      s->showFocus = on;
      // Nothing changes on screen while a bar is shown, since that keeps the indicator on.
      ApplyFocusFrame(s);
   }
}
