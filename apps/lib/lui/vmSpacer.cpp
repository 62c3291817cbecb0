/*
 * vmSpacer.cpp --
 *
 *    Fixed padding as an empty table.
 */
#include "lui/vmSpacer.h"

#include "panic.h"

// Implements padding through the gaps GtkTable puts between neighbouring cells, which the setters
// can change later. Two cells each way give exactly one gap per direction: spacings of 12 and 6
// request 12 x 6 pixels, whereas a single cell would have no gap at all.
static const guint VMSPACER_CELLS = 2;

GType
VmSpacer_GetType(void)
{
   static gsize type = 0;
   if (g_once_init_enter(&type)) {
      GType t = g_type_register_static_simple(GTK_TYPE_TABLE, "VmSpacer", sizeof(VmSpacerClass),
                                              NULL, sizeof(VmSpacer), NULL, (GTypeFlags)0);
      g_once_init_leave(&type, t);
   }
   return (GType)type;
}

GtkWidget *
VmSpacer_New(guint colSpacing, guint rowSpacing)
{
   return GTK_WIDGET(g_object_new(VmSpacer_GetType(), "n-rows", VMSPACER_CELLS, "n-columns",
                                  VMSPACER_CELLS, "column-spacing", colSpacing, "row-spacing",
                                  rowSpacing, NULL));
}

void
VmSpacer_SetColSpacing(VmSpacer *spacer, guint spacing)
{
   ASSERT(spacer != NULL);
   // Updates the existing gap and queues a resize, so a visible spacer changes width in place.
   gtk_table_set_col_spacings(GTK_TABLE(spacer), spacing);
}

void
VmSpacer_SetRowSpacing(VmSpacer *spacer, guint spacing)
{
   ASSERT(spacer != NULL);
   gtk_table_set_row_spacings(GTK_TABLE(spacer), spacing);
}
