/*
 * vmBox.cpp --
 *
 *    A bordered column of rows.
 */
#include "vmBox.h"

#include "panic.h"

// Lays its rows out in two nested vertical boxes inside a horizontal one and exposes its margin
// and row spacing as GObject properties. Creation runs in a fixed order: VMBoxInit makes the two
// inner boxes, the construct properties fill in border and space, and VMBoxConstructed then nests
// the boxes with the margin as padding. Rows added later go into the innermost box, whose spacing
// follows the "space" property.
enum {
   VMBOX_PROP_BORDER = 1,
   VMBOX_PROP_SPACE = 2,
};

static GtkHBoxClass *vmBoxParent;

static void
VMBoxSetProperty(GObject *object, guint id, const GValue *value, GParamSpec *spec)
{
   VMBox *self = VM_BOX(object);
   switch (id) {
   case VMBOX_PROP_BORDER:
      // Only stores the value: the padding is fixed when VMBoxConstructed packs the boxes, so
      // setting this later leaves the margin as it was.
      self->border = g_value_get_int(value);
      break;
   case VMBOX_PROP_SPACE:
      self->space = g_value_get_int(value);
      // The inner box exists already, because VMBoxInit runs before construct properties are set.
      // A later change moves the existing rows too.
      gtk_box_set_spacing(GTK_BOX(self->inner), self->space);
      break;
   default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
   }
}

static void
VMBoxGetProperty(GObject *object, guint id, GValue *value, GParamSpec *spec)
{
   VMBox *self = VM_BOX(object);
   switch (id) {
   case VMBOX_PROP_BORDER:
      g_value_set_int(value, self->border);
      break;
   case VMBOX_PROP_SPACE:
      g_value_set_int(value, self->space);
      break;
   default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
   }
}

/* After the construction arguments: the margin is known only now. */
static void
VMBoxConstructed(GObject *object)
{
   VMBox *self = VM_BOX(object);
   // Padding acts along a box's own direction, so two boxes are needed: the vertical one pads
   // above and below, the horizontal one left and right. With a border of 12, rows needing 100x50
   // make the whole box ask for 124x74.
   gtk_box_pack_start(GTK_BOX(self->outer), self->inner, TRUE, TRUE, self->border);
   gtk_box_pack_start(GTK_BOX(self), self->outer, TRUE, TRUE, self->border);
   if (G_OBJECT_CLASS(vmBoxParent)->constructed != NULL) {
      G_OBJECT_CLASS(vmBoxParent)->constructed(object);
   }
}

static void
VMBoxClassInit(gpointer klass, gpointer)
{
   vmBoxParent = GTK_HBOX_CLASS(g_type_class_peek_parent(klass));
   GObjectClass *objectClass = G_OBJECT_CLASS(klass);
   objectClass->set_property = VMBoxSetProperty;
   objectClass->get_property = VMBoxGetProperty;
   objectClass->constructed = VMBoxConstructed;
   // The construct flag makes GObject set both properties on each new instance, with the default 0
   // if the caller gives none, before VMBoxConstructed reads them.
   const GParamFlags flags =
      (GParamFlags)(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS);
   g_object_class_install_property(
      objectClass, VMBOX_PROP_BORDER,
      g_param_spec_int("border", "border", "margin around the rows", 0, G_MAXINT, 0, flags));
   g_object_class_install_property(
      objectClass, VMBOX_PROP_SPACE,
      g_param_spec_int("space", "space", "spacing between rows", 0, G_MAXINT, 0, flags));
}

static void
VMBoxInit(GTypeInstance *instance, gpointer)
{
   VMBox *self = VM_BOX(instance);
   self->outer = gtk_vbox_new(FALSE, 0);
   self->inner = gtk_vbox_new(FALSE, 0);
   gtk_widget_show(self->outer);
   gtk_widget_show(self->inner);
   self->border = 0;
   self->space = 0;
}

GType
VMBox_GetType(void)
{
   static gsize type = 0;
   if (g_once_init_enter(&type)) {
      GType t = g_type_register_static_simple(GTK_TYPE_HBOX, "VMBox", sizeof(VMBoxClass),
                                              VMBoxClassInit, sizeof(VMBox), VMBoxInit,
                                              (GTypeFlags)0);
      g_once_init_leave(&type, t);
   }
   return (GType)type;
}

GtkWidget *
VMBox_New(int border, int space)
{
   return gtk_widget_new(VMBox_GetType(), "VMBox::border", border, "VMBox::space", space,
                         NULL);
}

// Wraps the widget in a horizontal box of its own. Rows do not expand, so they keep their natural
// height and stack from the top, while the widget fills the row's width. Only the row is shown
// here; showing the widget is left to the caller.
void
VMBox_AddRow(VMBox *box, GtkWidget *widget)
{
   ASSERT(box != NULL);
   GtkWidget *row = gtk_hbox_new(FALSE, box->space);
   gtk_widget_show(row);
   gtk_box_pack_start(GTK_BOX(box->inner), row, FALSE, TRUE, 0);
   gtk_box_pack_start(GTK_BOX(row), widget, TRUE, TRUE, 0);
}
