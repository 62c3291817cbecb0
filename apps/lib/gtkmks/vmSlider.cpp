/*
 * vmSlider.cpp --
 *
 *    The scale with bounds, marks and mouse snapping.  The marks' places
 *    are found by letting the parent lay the scale out at each mark's
 *    value during allocation, so they sit exactly where the slider's
 *    centre will be at that value, whatever the theme.
 */
#include "gtkmks/vmSlider.h"

#include <stdio.h>

#include <algorithm>

#include "panic.h"
#include "runtimeHooks.h"

namespace {

// Draws a horizontal scale with an extra strip beneath it that holds coloured triangles at chosen
// values and the two bounds as text. The size request works out the strip's height, the allocation
// gives the parent the remaining height and records each mark's place, and the expose handler
// paints the strip at those places. Mouse events go through Snapped, which leaves the value on a
// step. The marks array and its count are shared by all of these, and changes to them queue a
// resize so that the places are computed again.
const int DEFAULT_MARK_SIZE = 7;
const int BOUND_TEXT_GAP = 10;
const size_t BOUND_TEXT_MAX = 32;

GtkHScaleClass *parentClass = NULL;
guint valueChangedId = 0;

GtkWidgetClass *
ParentWidgetClass()
{
   return GTK_WIDGET_CLASS(parentClass);
}

void
SetBoundText(PangoLayout *layout, double bound, int *width, int *height)
{
   char text[BOUND_TEXT_MAX];
   // The fraction is dropped, not rounded: 99.7 is shown as 99.
   snprintf(text, sizeof text, "%u", (unsigned int)(long long)bound);
   pango_layout_set_text(layout, text, -1);
   pango_layout_get_pixel_size(layout, width, height);
}

void
SizeRequest(GtkWidget *widget, GtkRequisition *requisition)
{
   VmSlider *slider = VM_SLIDER(widget);
   GtkAdjustment *adj = gtk_range_get_adjustment(GTK_RANGE(widget));
   ParentWidgetClass()->size_request(widget, requisition);

   // The strip must hold the taller of marks and text: a mark size of 7 needs 15 rows, so with
   // text 17 high the strip is 17.
   int extra = slider->markCount > 0 ? 2 * slider->markSize + 1 : 0;
   int lowWidth = 0, lowHeight = 0, highWidth = 0, highHeight = 0;
   SetBoundText(slider->lowLayout, adj->lower, &lowWidth, &lowHeight);
   SetBoundText(slider->highLayout, adj->upper, &highWidth, &highHeight);
   extra = std::max(extra, std::max(lowHeight, highHeight));
   // Kept for Expose, which aligns the upper bound to the right end.
   slider->highWidth = (unsigned int)highWidth;
   slider->extraHeight = extra;

   // Both texts stand on one line with a gap: 8 and 30 wide need at least 48, unless the scale
   // asks for more.
   requisition->width = std::max(lowWidth + highWidth + BOUND_TEXT_GAP, requisition->width);
   requisition->height += extra;
}

void
SizeAllocate(GtkWidget *widget, GtkAllocation *allocation)
{
   VmSlider *slider = VM_SLIDER(widget);
   GtkRange *range = GTK_RANGE(widget);
   GtkAdjustment *adj = gtk_range_get_adjustment(range);

   widget->allocation = *allocation;
   // The height this layout uses. A later size request may change extraHeight before the next
   // allocation, and Expose must go by what was laid out.
   slider->labelHeight = slider->extraHeight;
   GtkAllocation scale = *allocation;
   scale.height = std::max(1, scale.height - slider->labelHeight);

   // Trial layouts at each mark's value must not move the event window.
   bool realized = gtk_widget_get_realized(widget);
   // While the widget does not count as realized, the parent computes the layout but leaves its
   // windows alone.
   gtk_widget_set_realized(widget, FALSE);
   const double value = adj->value;
   for (unsigned int i = 0; i < slider->markCount; i++) {
      // Written straight into the field, so no "value_changed" goes out for these trial values.
      adj->value = slider->marks[i].value;
      ParentWidgetClass()->size_allocate(widget, &scale);
      // The slider's centre, relative to the allocation: edges at 40 and 70 give 55.
      slider->marks[i].x = (range->slider_start + range->slider_end) / 2;
   }
   // Restored before the last layout, which uses the true value and does have to move the event
   // window.
   gtk_widget_set_realized(widget, realized);
   adj->value = value;
   ParentWidgetClass()->size_allocate(widget, &scale);
   // The parent has stored the reduced height; the widget owns the strip too.
   widget->allocation.height = allocation->height;
}

void
DrawTriangle(GdkDrawable *drawable, GdkGC *fillGc, GdkGC *outlineGc, int size, int x, int y)
{
   // The tip is on top and the base 2 * size below it: size 7 at (20, 30) gives base corners (13,
   // 44) and (27, 44), a mark 15 pixels wide and high.
   GdkPoint points[3] = {{x, y}, {x - size, y + 2 * size}, {x + size, y + 2 * size}};
   gdk_draw_polygon(drawable, fillGc, TRUE, points, 3);
   gdk_draw_polygon(drawable, outlineGc, FALSE, points, 3);
}

/* One mark with its tip at (x, y); on the mask too when one is given. */
void
DrawMark(VmSlider *slider, GdkDrawable *drawable, GdkGC *gc, GdkDrawable *mask, GdkGC *maskGc,
         int x, int y, GdkColor *color)
{
   GtkWidget *widget = GTK_WIDGET(slider);
   gdk_gc_set_foreground(gc, color);
   DrawTriangle(drawable, gc, widget->style->fg_gc[gtk_widget_get_state(widget)],
                slider->markSize, x, y);
   if (mask != NULL) {
      int w = 0, h = 0;
      gdk_drawable_get_size(mask, &w, &h);
      // The mask is cleared to 0 and the triangle set to 1, so only the triangle shows in the
      // image.
      GdkColor clear = {};
      clear.pixel = 0;
      gdk_gc_set_foreground(maskGc, &clear);
      gdk_draw_rectangle(mask, maskGc, TRUE, 0, 0, w, h);
      GdkColor set = {};
      set.pixel = 1;
      gdk_gc_set_foreground(maskGc, &set);
      DrawTriangle(mask, maskGc, maskGc, slider->markSize, x, y);
   }
}

gboolean
Expose(GtkWidget *widget, GdkEventExpose *event)
{
   VmSlider *slider = VM_SLIDER(widget);
   GtkRange *range = GTK_RANGE(widget);
   // The parent draws with the height it was laid out for; the full height comes back right after.
   widget->allocation.height -= slider->labelHeight;
   ParentWidgetClass()->expose_event(widget, event);
   widget->allocation.height += slider->labelHeight;

   const GtkAllocation &a = widget->allocation;
   // Marks and bound texts share this top edge, just under the scale: an allocation at 100 with a
   // range of 20 rows at offset 0 gives 120.
   const int y = a.y + range->range_rect.y + range->range_rect.height;
   if (slider->markCount > 0 && slider->gc != NULL) {
      GdkRectangle clip = {a.x, a.y, a.width, a.height};
      // The scale draws in its parent's window, so the clip keeps marks near the ends from
      // painting over neighbours, and positions need the allocation's offset.
      gdk_gc_set_clip_rectangle(slider->gc, &clip);
      for (unsigned int i = 0; i < slider->markCount; i++) {
         DrawMark(slider, widget->window, slider->gc, NULL, NULL, a.x + slider->marks[i].x, y,
                  &slider->marks[i].color);
      }
   }
   GdkRectangle area = {a.x, a.y, a.width, a.height};
   GtkStateType state = gtk_widget_get_state(widget);
   gtk_paint_layout(widget->style, widget->window, state, FALSE, &area, widget, "hscale", a.x,
                    y, slider->lowLayout);
   // Right aligned to the range: from x 10, a range 200 wide and text 30 wide, the text starts at
   // 180.
   gtk_paint_layout(widget->style, widget->window, state, FALSE, &area, widget, "hscale",
                    a.x + range->range_rect.x + range->range_rect.width - (int)slider->highWidth,
                    y, slider->highLayout);
   return FALSE;
}

void
Realize(GtkWidget *widget)
{
   ParentWidgetClass()->realize(widget);
   // Needs the window, which the parent's realize sets; Unrealize frees it in the reverse order.
   VM_SLIDER(widget)->gc = gdk_gc_new(widget->window);
}

void
Unrealize(GtkWidget *widget)
{
   VmSlider *slider = VM_SLIDER(widget);
   if (slider->gc != NULL) {
      g_object_unref(slider->gc);
      slider->gc = NULL;
   }
   ParentWidgetClass()->unrealize(widget);
}

// Stands in for the adjustment's class handler. "value_changed" runs that handler first, so
// stopping the emission there keeps it from the connected listeners.
void
StopValueChanged(GtkAdjustment *adj)
{
   g_signal_stop_emission(adj, valueChangedId, 0);
}

/*
 * Runs the parent's handler of a mouse event with "value_changed" held
 * back, then snaps the new value to the step towards where the change
 * started and tells the adjustment's listeners once.
 */
template <typename Event>
gboolean
Snapped(GtkWidget *widget, Event *event, gboolean (*parent)(GtkWidget *, Event *))
{
   GtkAdjustment *adj = gtk_range_get_adjustment(GTK_RANGE(widget));
   const double before = adj->value;
   GtkAdjustmentClass *klass = GTK_ADJUSTMENT_GET_CLASS(adj);
   void (*saved)(GtkAdjustment *) = klass->value_changed;
   // The class structure is shared by the adjustments of this class, so the swap covers just the
   // parent's call. It must be undone before the emission below, or that would be stopped too.
   klass->value_changed = StopValueChanged;
   gboolean result = parent != NULL ? parent(widget, event) : FALSE;
   klass->value_changed = saved;

   const double v = adj->value;
   // Used as a divisor; VmSlider_New asserts that it is above 0.
   const double step = adj->step_increment;
   const double m = (double)(long long)(v / step) * step;
   // With a step of 4 and a value of 14.5, m is 12. Coming from 8 the result is 12, coming from 20
   // it is 16; a value already on a step stays.
   double snapped = v == m ? v : v > before ? m : m + step;
   // Set directly because gtk_adjustment_set_value would emit by itself. Listeners hear of it only
   // when the result differs from the value before the event, so small drags within a step stay
   // silent.
   adj->value = snapped;
   if (snapped != before) {
      g_signal_emit(adj, valueChangedId, 0);
   }
   return result;
}

gboolean
ButtonPress(GtkWidget *widget, GdkEventButton *event)
{
   return Snapped(widget, event, ParentWidgetClass()->button_press_event);
}

gboolean
ButtonRelease(GtkWidget *widget, GdkEventButton *event)
{
   return Snapped(widget, event, ParentWidgetClass()->button_release_event);
}

gboolean
Motion(GtkWidget *widget, GdkEventMotion *event)
{
   return Snapped(widget, event, ParentWidgetClass()->motion_notify_event);
}

void
Destroy(GtkObject *object)
{
   VmSlider *slider = VM_SLIDER(object);
   // Destroy can run more than once, hence the check and the reset to NULL.
   if (slider->lowLayout != NULL) {
      g_object_unref(slider->lowLayout);
      slider->lowLayout = NULL;
   }
   if (slider->highLayout != NULL) {
      g_object_unref(slider->highLayout);
      slider->highLayout = NULL;
   }
   GTK_OBJECT_CLASS(parentClass)->destroy(object);
}

void
ClassInit(gpointer klass, gpointer)
{
   parentClass = GTK_HSCALE_CLASS(g_type_class_peek_parent(klass));
   // The lookup finds the signal only once the adjustment class is loaded. VmSlider_New is handed
   // an existing adjustment, so that has happened by then.
   valueChangedId = g_signal_lookup("value_changed", GTK_TYPE_ADJUSTMENT);
   GtkWidgetClass *widgetClass = GTK_WIDGET_CLASS(klass);
   widgetClass->size_request = SizeRequest;
   widgetClass->size_allocate = SizeAllocate;
   widgetClass->expose_event = Expose;
   widgetClass->realize = Realize;
   widgetClass->unrealize = Unrealize;
   widgetClass->button_press_event = ButtonPress;
   widgetClass->button_release_event = ButtonRelease;
   widgetClass->motion_notify_event = Motion;
   GTK_OBJECT_CLASS(klass)->destroy = Destroy;
}

void
InstanceInit(GTypeInstance *instance, gpointer)
{
   VmSlider *slider = (VmSlider *)instance;
   GtkWidget *widget = GTK_WIDGET(instance);
   slider->lowLayout = gtk_widget_create_pango_layout(widget, NULL);
   slider->highLayout = gtk_widget_create_pango_layout(widget, NULL);
   slider->markSize = DEFAULT_MARK_SIZE;
   // The parent's own value text is off; the strip shows the bounds instead. Fields not set here
   // start as zero, since GObject clears new instances.
   gtk_scale_set_draw_value(GTK_SCALE(widget), FALSE);
}

/* Parses and allocates `spec` into `color`; false (with a warning) when it cannot. */
bool
ColorFromSpec(const char *who, const char *spec, GdkColor *color)
{
   char why[256];
   if (spec == NULL || !gdk_color_parse(spec, color)) {
      snprintf(why, sizeof why, "unable to parse color spec '%s'", spec != NULL ? spec : "");
      Warning("%s: %s\n", who, why);
      return false;
   }
   // Allocation fills in the pixel value that gdk_gc_set_foreground needs. The last argument
   // accepts the closest colour available.
   if (!gdk_colormap_alloc_color(gdk_colormap_get_system(), color, FALSE, TRUE)) {
      snprintf(why, sizeof why, "unable to alloc color from colormap for color '%s'", spec);
      Warning("%s: %s\n", who, why);
      return false;
   }
   return true;
}

} // namespace

GType
VmSlider_GetType(void)
{
   static GType type = 0;
   if (type == 0) {
      static const GTypeInfo info = {
         sizeof(VmSliderClass), NULL, NULL, ClassInit, NULL, NULL,
         sizeof(VmSlider),      0,    InstanceInit, NULL,
      };
      type = g_type_register_static(GTK_TYPE_HSCALE, "VmSlider", &info, (GTypeFlags)0);
   }
   return type;
}

GtkWidget *
VmSlider_New(GtkAdjustment *adjustment)
{
   ASSERT(adjustment != NULL && adjustment->step_increment > 0);
   return GTK_WIDGET(g_object_new(VmSlider_GetType(), "adjustment", adjustment, NULL));
}

int
VmSlider_GetScaleHeight(VmSlider *slider)
{
   ASSERT(slider != NULL);
   GtkRequisition requisition = {0, 0};
   // Asks the parent class directly, so the strip for marks and bounds is not included.
   ParentWidgetClass()->size_request(GTK_WIDGET(slider), &requisition);
   return requisition.height;
}

void
VmSlider_SetMark(VmSlider *slider, double value, const char *color)
{
   ASSERT(slider != NULL);
   // Marks beyond the maximum are dropped without a message.
   if (slider->markCount >= VM_SLIDER_MAX_MARKS) {
      return;
   }
   VmSliderMark *mark = &slider->marks[slider->markCount];
   if (!ColorFromSpec("VmSlider_SetMark", color, &mark->color)) {
      return;
   }
   mark->value = value;
   mark->x = 0;
   // Counted last, so a colour that cannot be used leaves the slot free for the next mark. The x
   // stays 0 until the resize below brings an allocation.
   slider->markCount++;
   gtk_widget_queue_resize(GTK_WIDGET(slider));
}

void
VmSlider_ClearMarks(VmSlider *slider)
{
   ASSERT(slider != NULL);
   // Old entries stay in the array but are not read; new marks overwrite them.
   slider->markCount = 0;
   gtk_widget_queue_resize(GTK_WIDGET(slider));
}

void
VmSlider_SetMarkSize(VmSlider *slider, int size)
{
   ASSERT(slider != NULL);
   slider->markSize = size;
   gtk_widget_queue_resize(GTK_WIDGET(slider));
}

GtkWidget *
VmSlider_DrawMark(VmSlider *slider, const char *color)
{
   ASSERT(slider != NULL);
   GtkWidget *widget = GTK_WIDGET(slider);
   // The pixmaps take their screen, and the first one its depth, from the widget's window.
   if (!gtk_widget_get_realized(widget)) {
      Warning("VmSlider_DrawMark: %s\n", "widget not realized");
      return NULL;
   }
   GdkColor c;
   if (!ColorFromSpec("VmSlider_DrawMark", color, &c)) {
      return NULL;
   }
   const int edge = 2 * slider->markSize + 1;
   GdkPixmap *pixmap = gdk_pixmap_new(widget->window, edge, edge, -1);
   GdkPixmap *mask = gdk_pixmap_new(widget->window, edge, edge, 1);
   GdkGC *gc = gdk_gc_new(pixmap);
   GdkGC *maskGc = gdk_gc_new(mask);
   // With the tip at (size, 0) the triangle just fills the square: size 7 gives corners (7, 0),
   // (0, 14) and (14, 14) in 15x15.
   DrawMark(slider, pixmap, gc, mask, maskGc, slider->markSize, 0, &c);
   g_object_unref(gc);
   g_object_unref(maskGc);
   GtkWidget *image = gtk_image_new_from_pixmap(pixmap, mask);
   // The image holds its own references to both pixmaps, so these can go.
   g_object_unref(pixmap);
   g_object_unref(mask);
   return image;
}
