/*
 * vmCheckBox.cpp --
 *
 *    Option blocks headed by a check or radio button.
 */
#include "lui/vmCheckBox.h"

#include "lui/vmSpacer.h"

namespace {

// Builds a GTK table whose first row holds a toggle button and whose later rows are indented
// beneath it and enabled only while it is active. SetButton and AddRow may come in either order,
// since both end in OnButtonChanged, which brings the whole block up to date. The button's signals
// lead to the same function. Each row starts with a spacer that the box keeps a reference to, so
// the indent can be changed later.
const int CHECK_BOX_SPACING = 10;

// Filled in by ClassInit and needed by Destroy to chain up.
GtkTableClass *parentClass = NULL;

void
OnButtonChanged(VmCheckBox *box)
{
   // Rows may be added before there is a button; SetButton catches up on them.
   if (box->button == NULL) {
      return;
   }
   const gboolean active = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(box->button));
   GList *children = gtk_container_get_children(GTK_CONTAINER(box));
   for (GList *l = children; l != NULL; l = l->next) {
      // The button must stay sensitive, or once switched off it could not be switched on again.
      if (l->data != box->button) {
         gtk_widget_set_sensitive(GTK_WIDGET(l->data), active);
      }
   }
   // Frees the list only; the widgets still belong to the table.
   g_list_free(children);

   guint indent = 0, gap = 0;
   if (gtk_widget_get_visible(box->button)) {
      gint indicatorSize = 0, indicatorSpacing = 0, focusWidth = 0, focusPadding = 0;
      gtk_widget_style_get(box->button, "indicator_size", &indicatorSize, "indicator_spacing",
                           &indicatorSpacing, "focus-line-width", &focusWidth, "focus-padding",
                           &focusPadding, NULL);
      // Lines the rows up with the button's label. An indicator of 13 with spacing 2, focus width
      // 1 and padding 1 gives 13 + 6 + 1 + 1 = 21. With the button hidden, indent and gap stay 0
      // and the rows move flush to the edge.
      indent = (guint)(indicatorSize + 3 * indicatorSpacing + focusWidth + focusPadding);
      gap = CHECK_BOX_SPACING;
   }
   // Spacing 0 lies between the button's row and the first added row, so it matters only once a
   // row exists.
   if (box->rowCount > 0) {
      gtk_table_set_row_spacing(GTK_TABLE(box), 0, gap);
   }
   for (int i = 0; i < box->rowCount; i++) {
      VmSpacer_SetColSpacing(VM_SPACER(box->spacers[i]), indent);
   }
}

void
OnButtonSignal(GtkWidget *, VmCheckBox *box)
{
   OnButtonChanged(box);
}

void
OnButtonStyleSet(GtkWidget *, GtkStyle *, VmCheckBox *box)
{
   OnButtonChanged(box);
}

// GTK may run destroy more than once on an object, so the row count and pointers are reset to make
// a repeat find nothing to release.
void
Destroy(GtkObject *object)
{
   VmCheckBox *box = VM_CHECK_BOX(object);
   for (int i = 0; i < box->rowCount; i++) {
      g_object_unref(box->spacers[i]);
      box->spacers[i] = NULL;
   }
   box->rowCount = 0;
   if (box->button != NULL) {
      // Matching on the data pointer removes all five handlers at once. It comes before chaining
      // up, where the table destroys its children and a late signal from the button would reach a
      // box being torn down.
      g_signal_handlers_disconnect_matched(box->button, G_SIGNAL_MATCH_DATA, 0, 0, NULL, NULL,
                                           box);
      box->button = NULL;
   }
   GTK_OBJECT_CLASS(parentClass)->destroy(object);
}

void
ClassInit(gpointer klass, gpointer)
{
   parentClass = GTK_TABLE_CLASS(g_type_class_peek_parent(klass));
   // The class structure starts as a copy of the parent's, so only this slot is replaced.
   GTK_OBJECT_CLASS(klass)->destroy = Destroy;
}

void
InstanceInit(GTypeInstance *instance, gpointer)
{
   VmCheckBox *box = (VmCheckBox *)instance;
   gtk_table_set_col_spacings(GTK_TABLE(box), CHECK_BOX_SPACING);
   gtk_table_set_row_spacings(GTK_TABLE(box), CHECK_BOX_SPACING);
   box->button = NULL;
   box->rowCount = 0;
}

} // namespace

GType
VmCheckBox_GetType(void)
{
   static GType type = 0;
   if (type == 0) {
      static const GTypeInfo info = {
         sizeof(VmCheckBoxClass), NULL, NULL, ClassInit, NULL, NULL,
         sizeof(VmCheckBox),      0,    InstanceInit, NULL,
      };
      type = g_type_register_static(GTK_TYPE_TABLE, "VmCheckBox", &info, (GTypeFlags)0);
   }
   return type;
}

GtkWidget *
VmCheckBox_New(void)
{
   return GTK_WIDGET(g_object_new(VmCheckBox_GetType(), NULL));
}

void
VmCheckBox_SetButton(VmCheckBox *box, GtkWidget *button, GtkWidget *extra)
{
   GtkTable *table = GTK_TABLE(box);
   if (extra != NULL) {
      gtk_table_attach(table, button, 0, 1, 0, 1, GTK_FILL, GTK_FILL, 0, 0);
      gtk_table_attach(table, extra, 1, 2, 0, 1, GtkAttachOptions(GTK_EXPAND | GTK_FILL),
                       GTK_FILL, 0, 0);
   } else {
      // With no second column in use, the button's cell takes the spare width instead.
      gtk_table_attach(table, button, 0, 1, 0, 1, GtkAttachOptions(GTK_EXPAND | GTK_FILL),
                       GTK_FILL, 0, 0);
   }
   g_signal_connect(button, "toggled", G_CALLBACK(OnButtonSignal), box);
   g_signal_connect(button, "realize", G_CALLBACK(OnButtonSignal), box);
   g_signal_connect(button, "show", G_CALLBACK(OnButtonSignal), box);
   g_signal_connect(button, "hide", G_CALLBACK(OnButtonSignal), box);
   // The indent is computed from style properties, so a theme change has to recompute it.
   g_signal_connect(button, "style-set", G_CALLBACK(OnButtonStyleSet), box);
   // Must be set before the call below, which returns at once without a button.
   box->button = button;
   OnButtonChanged(box);
}

void
VmCheckBox_AddRow(VmCheckBox *box, GtkWidget *widget, GtkWidget *extra)
{
   // A row past the limit is ignored, and neither widget is packed.
   if (box->rowCount >= VM_CHECK_BOX_MAX_ROWS) {
      return;
   }
   GtkWidget *row = gtk_hbox_new(FALSE, 0);
   GtkWidget *spacer = VmSpacer_New(0, 0);
   gtk_widget_show(spacer);
   gtk_box_pack_start(GTK_BOX(row), spacer, FALSE, FALSE, 0);
   gtk_box_pack_start(GTK_BOX(row), widget, TRUE, TRUE, 0);
   gtk_widget_show(row);
   // Row 0 is the button's, so the first added row, with rowCount 0, takes table row 1.
   const guint top = (guint)box->rowCount + 1;
   GtkTable *table = GTK_TABLE(box);
   if (extra != NULL) {
      gtk_table_attach(table, row, 0, 1, top, top + 1, GTK_FILL, GTK_FILL, 0, 0);
      gtk_table_attach(table, extra, 1, 2, top, top + 1, GtkAttachOptions(GTK_EXPAND | GTK_FILL),
                       GTK_FILL, 0, 0);
   } else {
      gtk_table_attach(table, row, 0, 1, top, top + 1, GtkAttachOptions(GTK_EXPAND | GTK_FILL),
                       GTK_FILL, 0, 0);
   }
   // This reference keeps the pointer valid even if the row goes first; Destroy releases it.
   box->spacers[box->rowCount] = GTK_WIDGET(g_object_ref(spacer));
   // Counted before the update so that the new spacer gets its indent too.
   box->rowCount++;
   OnButtonChanged(box);
}
