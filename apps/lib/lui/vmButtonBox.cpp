/*
 * vmButtonBox.cpp --
 *
 *    The right-aligned button row of the C pages.
 */
#include "lui/vmButtonBox.h"

#include "panic.h"

// Registers a GTK alignment type that wraps a horizontal box and packs buttons into it. The
// instance setup aligns the inner box fully right with no horizontal stretch, but lets it fill the
// height. Only that inner box is shown here.
static void
VmButtonBoxInit(GTypeInstance *instance, gpointer)
{
   VmButtonBox *box = (VmButtonBox *)instance;
   gtk_alignment_set(GTK_ALIGNMENT(box), 1.0, 0.5, 0.0, 1.0);
   box->hbox = gtk_hbox_new(FALSE, VMBUTTONBOX_SPACING);
   gtk_widget_show(box->hbox);
   gtk_container_add(GTK_CONTAINER(box), box->hbox);
}

GType
VmButtonBox_GetType(void)
{
   // Zero means not yet registered; g_once_init_enter lets one thread register while others wait.
   static gsize type = 0;
   if (g_once_init_enter(&type)) {
      GType t = g_type_register_static_simple(GTK_TYPE_ALIGNMENT, "VmButtonBox",
                                              sizeof(VmButtonBoxClass), NULL,
                                              sizeof(VmButtonBox), VmButtonBoxInit,
                                              (GTypeFlags)0);
      g_once_init_leave(&type, t);
   }
   return (GType)type;
}

GtkWidget *
VmButtonBox_New(void)
{
   return GTK_WIDGET(g_object_new(VmButtonBox_GetType(), NULL));
}

void
VmButtonBox_Add(VmButtonBox *box, GtkWidget *button)
{
   ASSERT(box != NULL);
   ASSERT(button != NULL);
   // Without expand or fill a button keeps its natural width; showing it is left to the caller.
   gtk_box_pack_start(GTK_BOX(box->hbox), button, FALSE, FALSE, 0);
}
