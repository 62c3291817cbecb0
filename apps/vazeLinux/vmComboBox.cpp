/*
 * vmComboBox.cpp --
 *
 *    A caption and its widget, side by side or stacked.
 */
#include "vmComboBox.h"

#include "panic.h"

// Places a caption in the first cell of a table and, in a second call, its widget in the next
// column or the next row. The orientation chosen at creation is stored, since the widget's cell is
// picked only when it is set.
static const guint VMCOMBOBOX_SPACING = 10;

GType
VmComboBox_GetType(void)
{
   static gsize type = 0;
   if (g_once_init_enter(&type)) {
      GType t = g_type_register_static_simple(GTK_TYPE_TABLE, "VmComboBox",
                                              sizeof(VmComboBoxClass), NULL,
                                              sizeof(VmComboBox), NULL, (GTypeFlags)0);
      g_once_init_leave(&type, t);
   }
   return (GType)type;
}

GtkWidget *
VmComboBox_New(const char *caption, gboolean vertical)
{
   VmComboBox *self = VM_COMBO_BOX(g_object_new(VmComboBox_GetType(), NULL));
   self->vertical = vertical;
   GtkWidget *label = gtk_label_new(caption);
   // Left-aligned and vertically centred, so a caption beside a taller widget lines up with its
   // middle.
   gtk_misc_set_alignment(GTK_MISC(label), 0, 0.5);
   gtk_widget_show(label);
   gtk_table_attach(GTK_TABLE(self), label, 0, 1, 0, 1, GTK_FILL, GTK_FILL, 0, 0);
   return GTK_WIDGET(self);
}

// Attaches the widget without removing an earlier one, so call it once per box. The table grows to
// hold the new cell. Showing the widget is left to the caller.
void
VmComboBox_SetWidget(VmComboBox *box, GtkWidget *widget)
{
   ASSERT(box != NULL);
   const GtkAttachOptions x = (GtkAttachOptions)(GTK_EXPAND | GTK_FILL);
   if (box->vertical) {
      gtk_table_attach(GTK_TABLE(box), widget, 0, 1, 1, 2, x, GTK_FILL, 0, 0);
   } else {
      gtk_table_attach(GTK_TABLE(box), widget, 1, 2, 0, 1, x, GTK_FILL, 0, 0);
      // Needed only side by side: the stacked form has a single column and so no gap between
      // columns.
      gtk_table_set_col_spacings(GTK_TABLE(box), VMCOMBOBOX_SPACING);
   }
}
