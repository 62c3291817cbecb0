/*
 * vmSlider.h --
 *
 *    VmSlider: a horizontal scale that shows its lower and upper bound as
 *    numbers under the trough, draws up to three coloured triangle marks
 *    pointing up at given values, and snaps changes made with the mouse to
 *    a multiple of the adjustment's step, towards the value the change
 *    started from.  Keyboard and scroll changes are not snapped.
 */
#pragma once

#include <gtk/gtk.h>

#define VM_SLIDER_MAX_MARKS 3

typedef struct VmSliderMark {
   double value;
   GdkColor color;
   int x;   // the slider's centre at `value`, from the allocation's left
} VmSliderMark;

typedef struct VmSlider {
   GtkHScale scale;
   GdkGC *gc;
   PangoLayout *lowLayout;
   PangoLayout *highLayout;
   unsigned int highWidth;
   int markSize;      // half a mark's width; a mark is twice as high
   int labelHeight;   // the band under the scale at the last allocation
   int extraHeight;   // the band under the scale at the last size request
   unsigned int markCount;
   VmSliderMark marks[VM_SLIDER_MAX_MARKS];
} VmSlider;

typedef struct VmSliderClass {
   GtkHScaleClass parentClass;
} VmSliderClass;

GType VmSlider_GetType(void);
/* The adjustment's step increment must be positive. */
GtkWidget *VmSlider_New(GtkAdjustment *adjustment);
/* The height the scale alone asks for, without the band of bounds and marks. */
int VmSlider_GetScaleHeight(VmSlider *slider);
/* A fourth mark is ignored; a colour that cannot be used is a warning. */
void VmSlider_SetMark(VmSlider *slider, double value, const char *color);
void VmSlider_ClearMarks(VmSlider *slider);
void VmSlider_SetMarkSize(VmSlider *slider, int size);
/* An image of one mark in `color`, for legends; null (with a warning)
 * when the slider is not realized or the colour cannot be used. */
GtkWidget *VmSlider_DrawMark(VmSlider *slider, const char *color);

#define VM_SLIDER(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), VmSlider_GetType(), VmSlider))
#define VM_IS_SLIDER(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), VmSlider_GetType()))
